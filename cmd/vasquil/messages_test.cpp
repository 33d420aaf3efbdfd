// What a user reads when a command cannot do its work: each message is one plain sentence of
// what happened and what to do, with no system-call word, no doubled prefix, no internal status
// word and no reader's name. Each case runs the built program and reads its standard error (or,
// for heal, the report it prints) and its exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/export/zipwriter.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "pdf/testbuilder.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working folder is the canonical path, as the program sees it.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/afolder");
    testsupport::PutFile(root_ + "/receipts/Orlen.txt", "ORLEN station\nTotal: 12.00 PLN\n");
    testsupport::PutFile(root_ + "/plain.txt", "Dear landlord, the heating is off again.\n");
    testsupport::PutFile(root_ + "/empty.txt", "   \n");
  }

  platform::RunResult run(const std::vector<std::string>& args) {
    auto r = testsupport::RunVasquil(
        args, root_,
        {"HOME=" + root_ + "/home", "CORVALEN_NO_OPEN_BROWSER=1",
         "CORVALEN_PACKS=", "CORVALEN_WATCH_STATE_FILE=" + root_ + "/home/watch.json"},
        std::chrono::seconds(300));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : platform::RunResult{};
  }

  platform::TempDir dir_{"messages"};
  std::string root_;
};

// No message holds a word of the system's calls, an internal status or a doubled prefix.
void expectPlain(const std::string& text) {
  for (const char* word :
       {"stat ", "open ", "open: ", "list folder", "mkdir", "listen tcp", "bind:", "status=", "parse error",
        "Usage of", "read input dir", "docx_extract", "image_extract"}) {
    EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
  }
}

TEST_F(Messages, EachSaysWhatHappenedAndWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {{"text", "-q", "afolder"},
       "text: afolder is a folder; text reads one file, and batch reads a folder: vasquil batch --in afolder "
       "--out "
       "RESULTS\n",
       1},
      {{"text", "-q", "empty.txt"},
       "text: no text could be read from empty.txt\nno usable text was extracted\n",
       1},
      // A Word file with nothing in it (from the corpus) is empty, not a scan.
      {{"text", "-q", std::string(CORVALEN_CORPUS_DIR) + "/docx/python-docx-doc-coreprops.docx"},
       "text: no text could be read from " + std::string(CORVALEN_CORPUS_DIR) +
           "/docx/python-docx-doc-coreprops.docx\nThis Word file is empty: it holds no text.\n",
       1},
      {{"batch", "-q", "--in", "nothere", "--out", "o1"},
       "batch: the folder nothere does not exist; give --in a folder of documents\n",
       1},
      {{"batch", "-q", "--in", "receipts/Orlen.txt", "--out", "o2"},
       "batch: receipts/Orlen.txt is a file, not a folder; give --in a folder of documents (one file reads "
       "with: "
       "vasquil parse receipts/Orlen.txt)\n",
       1},
      {{"batch", "-q", "--in", "receipts", "--out", "plain.txt/o"},
       "batch: the output folder plain.txt/o could not be made: a file stands in its path; give --out "
       "another "
       "folder\n",
       1},
      {{"watch", "-q", "nothere"},
       "watch: the folder " + root_ + "/nothere does not exist; create it or watch another folder\n",
       1},
      {{"watch", "-q", "plain.txt"},
       "watch: " + root_ + "/plain.txt is a file, not a folder; watch a folder\n",
       1},
      {{"check", "-q", "nothere"}, "check: the folder nothere does not exist; give a folder of PDFs\n", 1},
      {{"form", "-q", "plain.txt"},
       "form: plain.txt is not a PDF Corvalen can read; name the PDF of the form\n",
       1},
      {{"serve", "-q", "--port", "99999"},
       "serve: 99999 is not a port; choose one from 1 to 65535 with --port\n",
       1},
      {{"taxpack", "-q", "--year", "20x2", "receipts"},
       "taxpack: --year takes a whole number, and \"20x2\" is not one; vasquil taxpack -h lists its flags\n",
       2},
      {{"markdown", "-q", "plain.txt", "-o", "md/plain.md"},
       "markdown: the folder md does not exist; create it, or give -o a file in a folder that exists\n",
       1},
      {{"train", "-q", "-o", "out/data.jsonl", "plain.txt"},
       "train: the folder out does not exist; create it, or give -o a file in a folder that exists\n",
       1},
      {{"tidy", "-q", "--undo", "nothere.json"},
       "tidy: undo file \"nothere.json\" does not exist; give the undo file that tidy --apply wrote\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    platform::RunResult r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.code);
    expectPlain(r.err);
  }
}

// A pipe or a device named to a command is said as what it is, in one sentence, without the
// system call that found it; nothing waits on the pipe.
TEST_F(Messages, APipeOrADeviceIsSaidAsWhatItIs) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe.pdf").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe.txt").c_str(), 0600), 0);
  const std::string pipePDF = root_ + "/pipe.pdf is a pipe, not a regular file, and was not read\n";
  const std::string device = "/dev/zero is a device, not a regular file, and was not read\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"text", "-q", "pipe.pdf"}, "text: no text could be read from pipe.pdf\n" + pipePDF},
      {{"text", "-q", "/dev/zero"}, "text: no text could be read from /dev/zero\n" + device},
      {{"markdown", "-q", "pipe.txt"},
       "markdown: pipe.txt is a pipe, not a regular file, and was not read\n"},
      {{"markdown", "-q", "afolder"},
       "markdown: afolder is a folder, not a regular file, and was not read\n"},
      {{"train", "-q", "-o", "data.jsonl", "pipe.txt"},
       "train: pipe.txt is a pipe, not a regular file, and was not read\n"},
      {{"form", "-q", "pipe.pdf"}, "form: pipe.pdf is a pipe, not a regular file, and was not read\n"},
      {{"form", "-q", "/dev/zero"}, "form: " + device},
      {{"tidy", "-q", "--rules", "/dev/zero", "receipts"}, "tidy: " + device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    platform::RunResult r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1);
    expectPlain(r.err);
  }
  // The parse answers with the same sentence among its warnings.
  platform::RunResult parsed = run({"parse", "-q", "pipe.pdf"});
  EXPECT_EQ(parsed.exit_code, 1);
  auto answer = platform::json::Parse(parsed.out);
  ASSERT_TRUE(answer.ok()) << parsed.out;
  EXPECT_EQ((*answer)["warnings"],
            nlohmann::json::array({root_ + "/pipe.pdf is a pipe, not a regular file, and was not read"}));
}

// heal answers with its report: a missing path and a folder are each said as what they are.
TEST_F(Messages, HealSaysWhatIsAtThePath) {
  struct Case {
    std::string arg, error, summary;
  };
  const Case cases[] = {
      {"nothere.pdf", "there is no file at " + root_ + "/nothere.pdf",
       "No file named nothere.pdf was found: check the path"},
      {"receipts", root_ + "/receipts is a folder, not a file",
       "receipts is a folder: heal repairs one file at a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    platform::RunResult r = run({"heal", "-q", c.arg});
    EXPECT_EQ(r.exit_code, 1);
    auto report = platform::json::Parse(r.out);
    ASSERT_TRUE(report.ok()) << r.out;
    EXPECT_EQ(platform::json::StringField(*report, "error"), c.error);
    EXPECT_EQ(platform::json::StringField(*report, "summary"), c.summary);
    expectPlain(r.out);
  }
}

// An OLE container of one directory sector that names `streams` after its root: the start of
// every Word 97-2003 file, and of an Office file saved with a password.
std::string oleFile(const std::vector<std::string>& streams) {
  auto le16 = [](std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
  };
  auto le32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  std::string header(512, '\0'), fat(512, '\xFF'), dir(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  le16(header, 0x1A, 3);
  le16(header, 0x1C, 0xFFFE);
  le16(header, 0x1E, 9);  // 512-byte sectors
  le16(header, 0x20, 6);
  le32(header, 0x2C, 1);  // one allocation-table sector...
  le32(header, 0x30, 1);  // ...then the directory, in sector 1
  le32(header, 0x3C, 0xFFFFFFFE);
  for (size_t i = 0; i < 109; ++i) le32(header, 0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  le32(fat, 0, 0xFFFFFFFD);
  le32(fat, 4, 0xFFFFFFFE);
  std::vector<std::string> names = {"Root Entry"};
  names.insert(names.end(), streams.begin(), streams.end());
  for (size_t i = 0; i < names.size() && i < 4; ++i) {
    for (size_t c = 0; c < names[i].size(); ++c) dir[i * 128 + 2 * c] = names[i][c];
    le16(dir, i * 128 + 0x40, uint16_t(2 * names[i].size() + 2));
  }
  return header + fat + dir;
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members) {
  xport::ZipWriter z;
  for (const auto& [name, data] : members) EXPECT_TRUE(z.Add(name, data).ok()) << name;
  return z.Finish().value_or("");
}

// Each kind of file no reader reads is told by its own bytes, whatever its name, and said in one
// sentence that names it and what to do: by text (and parse, which says the same) and by heal.
TEST_F(Messages, EachBadFileIsSaidAsWhatItIs) {
  const std::string linearized =
      platform::ReadFile(CORVALEN_CORPUS_DIR "/pdf-text/pdfminer-dmca.pdf").value_or("");
  ASSERT_GT(linearized.size(), 44000u);
  ASSERT_NE(linearized.substr(0, 1024).find("/Linearized"), std::string::npos);
  const std::string heic = std::string(
                               "\0\0\0\x18"
                               "ftypheic\0\0\0\0mif1heic",
                               24) +
                           std::string(600, '\x5A');
  struct Case {
    std::string file, bytes, said;
  };
  const Case cases[] = {
      // The first 44,000 bytes of a web-optimized PDF: a download that did not finish.
      {"invoice.pdf", linearized.substr(0, 44000),
       "the file ends early (perhaps an unfinished download): download or copy it again"},
      {"empty.pdf", "", "the file is empty (0 bytes): copy or download it again"},
      {"statement.pdf",
       "\n<!DOCTYPE html>\n<html lang=\"en\"><head><title>Sign in to your bank</title></head>\n<body><form>"
       "<input type=\"password\"></form></body></html>\n",
       "this file is a web page, not a PDF: download it again from the site"},
      {"locked.docx", oleFile({"EncryptionInfo", "EncryptedPackage"}),
       "this Word file is locked with a password: save a copy without the password in Word, and read that"},
      {"letter.doc", oleFile({"WordDocument", "1Table"}),
       "this is an old Word file (.doc): save it as .docx in Word, and read that"},
      {"letter.docx", oleFile({"WordDocument", "1Table"}),
       "this is an old Word file (.doc): save it as .docx in Word, and read that"},
      {"IMG_0042.heic", heic, "HEIC photos are not read: save it as JPEG"},
      {"IMG_0043.jpg", heic, "HEIC photos are not read: save it as JPEG"},
      {"note.jpg", "Call the plumber on Monday about the boiler.\n",
       "this file holds text, not a picture: rename it to .txt to read its text"},
      {"sums.xlsx", zipOf({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}),
       "this is an Excel workbook (.xlsx), which is not read: save it as CSV and read that"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::PutFile(root_ + "/" + c.file, c.bytes);
    platform::RunResult r = run({"text", "-q", c.file});
    EXPECT_EQ(r.err, "text: no text could be read from " + c.file + "\n" + c.said + "\n");
    EXPECT_EQ(r.exit_code, 1);
    expectPlain(r.err);
  }
  // parse gives the same sentence as its record's warning.
  platform::RunResult parsed = run({"parse", "-q", "locked.docx"});
  auto record = platform::json::Parse(parsed.out);
  ASSERT_TRUE(record.ok()) << parsed.out << parsed.err;
  EXPECT_EQ(
      (*record)["warnings"],
      nlohmann::json::array({"this Word file is locked with a password: save a copy without the password in "
                             "Word, and read that"}));
  // heal names the kind and what to do, and no bytes of the file.
  struct Healed {
    std::string file, issue, action;
  };
  const Healed healed[] = {
      {"locked.docx", "this Word file is locked with a password",
       "Save a copy without the password in Word, and read that"},
      {"IMG_0042.heic", "HEIC photos are not read", "Save it as JPEG"},
      {"empty.pdf", "the file is empty (0 bytes)", "Copy or download it again"},
      {"statement.pdf", "this file is a web page, not a PDF", "Download it again from the site"},
  };
  for (const Healed& h : healed) {
    SCOPED_TRACE("heal " + h.file);
    platform::RunResult r = run({"heal", "-q", h.file});
    EXPECT_EQ(r.exit_code, 1);
    auto report = platform::json::Parse(r.out);
    ASSERT_TRUE(report.ok()) << r.out;
    EXPECT_EQ((*report)["issues"], nlohmann::json::array({h.issue}));
    EXPECT_EQ((*report)["user_actions"], nlohmann::json::array({h.action}));
    EXPECT_EQ(r.out.find("Magic bytes"), std::string::npos) << r.out;
  }
  platform::RunResult cut = run({"heal", "-q", "invoice.pdf"});
  auto report = platform::json::Parse(cut.out);
  ASSERT_TRUE(report.ok()) << cut.out;
  EXPECT_EQ(platform::json::StringField(*report, "summary"),
            "The file ends early (perhaps an unfinished download): download or copy it again");
}

// A byte with no character in the legacy code page is counted with its own code and a verb that
// agrees, once.
TEST_F(Messages, AStrayByteIsNamedByItsCode) {
  testsupport::PutFile(root_ + "/stray.txt", "Caf\xE9 \x81 Bistro\nTotal Due: $12.00\n");
  platform::RunResult r = run({"text", "-q", "stray.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.err.find("1 byte (0x81) names no character in Windows-1252 and was read as a control character"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("0x8D"), std::string::npos) << r.err;
}

// One page that draws a line and no text, its content stream with a true Length or with none.
std::string lineDrawingPDF(bool withLength) {
  const std::string content = "0 0 m 300 300 l S";
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R >>");
  if (withLength) {
    b.stream(7, "", content);
  } else {
    b.obj(7, "<< >>\nstream\n" + content + "\nendstream");
  }
  return b.finishTable("/Root 1 0 R");
}

// What `check` and `text` say of a page is what became of it, in plain words: a page the reader
// failed on is damaged (the reader's own words go to the log), and a stream read whole past a
// wrong length is a warning about that stream, never a page that could not be read.
TEST_F(Messages, APageIsSaidAsWhatBecameOfIt) {
  const std::string corpus = std::string(CORVALEN_CORPUS_DIR) + "/pdf-damaged/";
  fs::create_directories(root_ + "/pdfs");
  // Object 4 holds an integer where it should begin (bad26), another object's header (bad32), a
  // stray keyword (bad25).
  const std::vector<std::string> damaged = {"qpdf-bad25.pdf", "qpdf-bad26.pdf", "qpdf-bad32.pdf"};
  for (const std::string& name : damaged) fs::copy_file(corpus + name, root_ + "/pdfs/" + name);
  testsupport::PutFile(root_ + "/pdfs/drawing-length.pdf", lineDrawingPDF(true));
  testsupport::PutFile(root_ + "/pdfs/drawing-no-length.pdf", lineDrawingPDF(false));
  platform::RunResult r = run({"check", "-q", "pdfs"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const std::string& name : damaged) {
    EXPECT_NE(r.out.find("\n  " + name +
                         ": PDF text extraction failed: page 1 could not be read: its content is "
                         "damaged\n"),
              std::string::npos)
        << r.out;
  }
  auto reasonOf = [&](const std::string& name) {
    const size_t at = r.out.find("\n  " + name + ": ");
    if (at == std::string::npos) return std::string("(no line)");
    const size_t from = at + 4 + name.size();
    return r.out.substr(from, r.out.find('\n', from) - from);
  };
  // A drawing is a page OCR found no text on, whatever its stream's length said.
  for (const char* name : {"drawing-no-length.pdf", "drawing-length.pdf"}) {
    EXPECT_TRUE(reasonOf(name).ends_with("page 1 holds no text OCR could read; no usable text was extracted"))
        << r.out;
    EXPECT_EQ(reasonOf(name).find("could not be read"), std::string::npos) << r.out;
  }
  for (const char* word : {"objdef", "{4 0}", "loading", "endstream", "/Length", "keyword"})
    EXPECT_EQ(r.out.find(word), std::string::npos) << word << " in: " << r.out;

  // A page whose stream was read past its length keeps its text, and the stream is warned of.
  platform::RunResult text = run({"text", "-q", corpus + "qpdf-bad22.pdf"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err,
            "text: warning: page 1: content stream 4 0 R had no usable length; it was read up to its end "
            "marker\n");
  EXPECT_FALSE(text.out.empty());
}

// A PDF of scanned pages, each painting one picture: the invoice photo (JPEG), or a gray picture
// of `side` x `side` white pixels with a dark dot (`dot`) or without one; `shared` pages paint
// the first page's picture.
struct scannedPage {
  enum { invoice, white } kind = invoice;
  uint32_t side = 0;
  bool dot = false;
  bool shared = false;
};

std::string scannedPDF(const std::vector<scannedPage>& pages) {
  const std::string jpeg =
      platform::ReadFile(CORVALEN_SOURCE_DIR "/internal/tools/extract/testdata/invoice-total.jpg")
          .value_or("");
  pdf::testing::PdfBuilder b;
  std::string kids;
  for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(3 + 3 * i) + " 0 R ";
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (size_t i = 0; i < pages.size(); i++) {
    const scannedPage& p = pages[i];
    const size_t n = 3 + 3 * i;
    b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 " +
                 std::to_string(p.shared ? 5 : n + 2) + " 0 R >> >> /Contents " + std::to_string(n + 1) +
                 " 0 R >>");
    b.stream(n + 1, "", "q 612 0 0 792 0 0 cm /Im0 Do Q");
    if (p.shared) {
      b.obj(n + 2, "null");
    } else if (p.kind == scannedPage::invoice) {
      b.stream(n + 2,
               "/Type /XObject /Subtype /Image /Width 563 /Height 92 /ColorSpace /DeviceRGB "
               "/BitsPerComponent 8 /Filter /DCTDecode",
               jpeg);
    } else {
      std::string px(size_t{p.side} * p.side, '\xff');
      if (p.dot) {
        for (uint32_t y = p.side / 2; y < p.side / 2 + 4; y++)
          for (uint32_t x = p.side / 2; x < p.side / 2 + 4; x++) px[size_t{y} * p.side + x] = '\x80';
      }
      const std::string side = std::to_string(p.side);
      b.stream(n + 2,
               "/Type /XObject /Subtype /Image /Width " + side + " /Height " + side +
                   " /ColorSpace /DeviceGray /BitsPerComponent 8",
               px, true);
    }
  }
  return b.finishTable("/Root 1 0 R");
}

// A scanned page OCR reads and finds empty (the blank back of a duplex scan) is an empty page,
// and the document a clean read; a page that shows only a blank or tiny picture is not read at
// all, so 60 pages of one 1 x 1 picture cost no OCR.
TEST_F(Messages, ABlankScannedPageIsAnEmptyPage) {
  testsupport::PutFile(root_ + "/duplex.pdf", scannedPDF({{}, {scannedPage::white, 850, true}}));
  testsupport::PutFile(root_ + "/white-back.pdf", scannedPDF({{}, {scannedPage::white, 850, false}}));
  std::vector<scannedPage> sixty(60, scannedPage{scannedPage::white, 1, false, true});
  sixty[0].shared = false;
  testsupport::PutFile(root_ + "/sixty.pdf", scannedPDF(sixty));
  struct Case {
    std::string file, err;
    int code;
  };
  const Case cases[] = {
      {"duplex.pdf", "text: warning: page 2 holds no text OCR could read\n", 0},
      {"white-back.pdf", "text: warning: page 2 is empty\n", 0},
      {"sixty.pdf",
       "text: no text could be read from sixty.pdf\nPDF text extraction failed: all 60 pages are empty\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    platform::RunResult r = run({"text", "-q", c.file});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(r.out, "Invoice total 1,234.56\n");
    }
  }
}

// The header of a PNG picture of w x h pixels (the picture check reads no further).
std::string pngHeader(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) +
         std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}

// What a picture's reading says is what Tesseract said of it: its language data did not load
// (an empty TESSDATA_PREFIX folder), it ended well and wrote nothing (a stand-in that exits 0),
// the picture's decoder failed (a PNG cut short), or the picture is over the pixel limit (its
// size, the limit, and what helps). One sentence each, naming no temporary file and no reader.
TEST_F(Messages, APicturesReadingSaysWhatTesseractSaid) {
  const std::string invoice = CORVALEN_SOURCE_DIR "/internal/tools/extract/testdata/invoice-total.png";
  fs::copy_file(invoice, root_ + "/invoice.png");
  const std::string png = platform::ReadFile(invoice).value_or("");
  testsupport::PutFile(root_ + "/cut.png", png.substr(0, 400));
  testsupport::PutFile(root_ + "/photo.png", pngHeader(8000, 7500));
  fs::create_directories(root_ + "/no-tessdata");
  testsupport::PutFile(root_ + "/bin/tesseract-silent", "#!/bin/sh\nexit 0\n");
  fs::permissions(root_ + "/bin/tesseract-silent", fs::perms::owner_all);
  struct Case {
    std::string file, env, said;
  };
  const Case cases[] = {
      {"invoice.png", "TESSDATA_PREFIX=" + root_ + "/no-tessdata",
       "Tesseract could not load its English language data: check TESSDATA_PREFIX or install its language "
       "package"},
      {"invoice.png", "TESSERACT_CMD=" + root_ + "/bin/tesseract-silent",
       "Tesseract gave no reading of this picture"},
      {"cut.png", "",
       "this picture is damaged: save it again from the program that made it, then read the file again"},
      {"photo.png", "",
       "this picture of 8000 x 7500 pixels is larger than the 50 million pixel limit: save a smaller copy of "
       "it "
       "and read that"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.env);
    std::vector<std::string> env = {"HOME=" + root_ + "/home", "CORVALEN_NO_OPEN_BROWSER=1",
                                    "CORVALEN_PACKS=", "LM_STUDIO_BASE_URL=http://127.0.0.1:1/v1"};
    if (!c.env.empty()) env.push_back(c.env);
    auto r = testsupport::RunVasquil({"text", "-q", c.file}, root_, env, std::chrono::seconds(300));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->err, "text: no text could be read from " + c.file + "\n" + c.said + "\n");
    EXPECT_EQ(r->exit_code, 1);
    expectPlain(r->err);
    EXPECT_EQ(r->err.find("/tmp"), std::string::npos) << r->err;
  }
}

// The first half of a PDF or of a Word file (a download that did not finish) is said in one
// sentence; the diagnosis and the renderer's own lines go to the log.
TEST_F(Messages, AFileCutShortIsSaidInOneSentence) {
  const std::string corpus = CORVALEN_CORPUS_DIR;
  for (const std::string& name : {std::string("pdf-text/") + "ocrmypdf-graph_ocred.pdf",
                                  std::string("docx/") + "python-docx-test.docx"}) {
    const std::string bytes = platform::ReadFile(corpus + "/" + name).value_or("");
    ASSERT_GT(bytes.size(), 1000u) << name;
    const std::string half = "half" + name.substr(name.rfind('.'));
    testsupport::PutFile(root_ + "/" + half, bytes.substr(0, bytes.size() / 2));
    SCOPED_TRACE(half);
    platform::RunResult r = run({"text", "-q", half});
    EXPECT_EQ(r.err,
              "text: no text could be read from " + half +
                  "\nthe file ends early (perhaps an unfinished download): download or copy it again\n");
    EXPECT_EQ(r.exit_code, 1);
    expectPlain(r.err);
  }
}

// The problem lines of `check` are the diagnosis in plain words: no bytes of the file, and a long
// line is cut where a word ends.
TEST_F(Messages, CheckLinesEndAtAWordAndQuoteNoBytes) {
  const std::string corpus = CORVALEN_CORPUS_DIR;
  fs::create_directories(root_ + "/pdfs");
  const std::vector<std::string> names = {"qpdf-bad-content.pdf", "qpdf-issue-101.pdf", "qpdf-issue-147.pdf"};
  for (const std::string& name : names)
    fs::copy_file(corpus + "/pdf-damaged/" + name, root_ + "/pdfs/" + name);
  platform::RunResult r = run({"check", "-q", "pdfs"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const size_t at = r.out.find("\n  " + name + ": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at + 3, r.out.find('\n', at + 1) - at - 3);
    EXPECT_EQ(line.find("cannot open PDF ("), std::string::npos) << line;
    EXPECT_EQ(line.find("already tried parser repair"), std::string::npos) << line;
    // The whole reason is the parse's warnings; the line shown is it, or its start up to a
    // word's end.
    auto parsed = platform::json::Parse(run({"parse", "-q", "pdfs/" + name}).out);
    ASSERT_TRUE(parsed.ok());
    std::string whole = name + ":";
    const char* sep = " ";
    for (const auto& w : (*parsed)["warnings"]) {
      whole += sep + w.get<std::string>();
      sep = "; ";
    }
    if (!line.ends_with("...")) {
      EXPECT_EQ(line, whole);
      continue;
    }
    const std::string shown = line.substr(0, line.size() - 3);
    ASSERT_EQ(whole.rfind(shown, 0), 0u) << line << "\n" << whole;
    ASSERT_GT(whole.size(), shown.size());
    const char next = whole[shown.size()];
    EXPECT_TRUE(next == ' ' || next == '.' || next == ',' || next == ';') << line << "\n" << whole;
  }
}

}  // namespace
}  // namespace vasquil
