#include "internal/tools/heal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/export/zipwriter.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/tesseract_path.h"
#include "internal/tools/universal.h"
#include "pdf/testbuilder.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// Advice names the command and the package, never another system's download page; the
// package only where Tesseract is not installed.
const bool kTesseractHere = tools::extract::findTesseractExecutable().ok();
const std::string kRunOCR =
    kTesseractHere ? "Run OCR: 'vasquil parse' reads scanned pages with Tesseract"
                   : "Run OCR: 'vasquil parse' reads scanned pages with Tesseract once it is installed";
// The advice for a picture: the install line only where Tesseract is not installed.
const std::vector<std::string> kPictureActions = [] {
  std::vector<std::string> a = {
      "Run 'vasquil parse' or 'vasquil text' on this path to read the image with Tesseract OCR"};
  if (!kTesseractHere) a.emplace_back("Tesseract must be installed: apt install tesseract-ocr");
  a.emplace_back("If the image is low-resolution or handwritten, OCR quality will be limited");
  return a;
}();

// What heal says of its OCR step where Tesseract is here to run it: a file in which no page was
// found, and whose pages pdftoppm draws nothing on, is not read; a page found without text is
// read, and a drawing holds none.
const char* const kNothingDrawn = "its pages draw nothing when rendered either, so OCR had nothing to read";
Strings plusOCRNote(Strings issues, const char* note) {
  if (kTesseractHere) issues.emplace_back(note);
  return issues;
}
const Strings kDrawingActions =
    kTesseractHere ? Strings{"No text layer found, and OCR read no text on the pages: if the pages show text, "
                             "get a fresh copy of the file from its source"}
                   : Strings{"No text layer found — this may be a scanned image PDF", kRunOCR};

// The advice for a PDF in which no page was found.
const std::string kNoPage =
    "The PDF's structure could not be read: no page was found. Get a fresh copy of the file from its source";

// Every test gets its own folder and its own TMPDIR inside it, so that "no temporary file left"
// can be checked by listing that folder.
class HealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/heal-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ + "/tmp";
    out_ = root_ + "/out";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = root_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static Strings list(const std::string& dir) {
    Strings names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_, tmp_, out_, oldTmp_;
  bool hadTmp_ = false;
};

// A one-page PDF whose startxref number points `back` bytes before its xref table.
std::string offsetPDF(const std::string& text, int back, int64_t* claimed, int64_t* actual) {
  std::string pdf = pdf::testing::onePagePDF(text);
  size_t at = pdf.rfind("startxref\n") + 10;
  size_t end = pdf.find('\n', at);
  *actual = std::stoll(pdf.substr(at, end - at));
  *claimed = *actual - back;
  pdf.replace(at, end - at, std::to_string(*claimed));
  return pdf;
}

std::string noTextPDF() {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.stream(4, "", "0 0 m 100 100 l S");
  return b.finishTable("/Root 1 0 R");
}

std::string docx(const std::string& body) {
  xport::ZipWriter z;
  EXPECT_TRUE(z.Add("word/document.xml",
                    "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                    "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
                        body + "</w:t></w:r></w:p></w:body></w:document>")
                  .ok());
  auto bytes = z.Finish();
  EXPECT_TRUE(bytes.ok());
  return bytes ? *bytes : "";
}

struct HealCase {
  std::string label;
  std::string name;  // file name inside the test folder; empty: a path that does not exist
  std::string bytes;
  std::string fileType;
  std::string strategy;
  bool succeeded;
  Strings issues;
  Strings autoFixed;
  Strings userActions;
  std::string summary;
  std::string textHas;  // text_extracted contains this ("" : no text)
};

TEST_F(HealTest, ReportPerKindOfFile) {
  std::string binHead(100, '\0');
  std::string body = "\n  Quarterly notes: the pump was serviced and the filter replaced.\n";
  std::string fallback = binHead;
  for (int i = 0; i < 40; i++) fallback += body;
  fallback += "\n\n";

  const std::vector<HealCase> cases = {
      {"text file",
       "notes.txt",
       "  Hello there\n\n",
       "text",
       "direct_read",
       true,
       {},
       {},
       {},
       "Read 15 bytes of plain text",
       "Hello there"},
      {"image",
       "scan.png",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "image",
       "image_ocr_required",
       false,
       {"image files do not have an embedded text layer"},
       {},
       kPictureActions,
       "Image detected — OCR needed to extract text",
       ""},
      {"TIFF picture",
       "scan.tif",
       std::string("II*\0\x08\0\0\0\0\0", 10),
       "image",
       "image_ocr_required",
       false,
       {"image files do not have an embedded text layer"},
       {},
       kPictureActions,
       "Image detected — OCR needed to extract text",
       ""},
      {"short binary",
       "blob.BIN",
       std::string("\x00\x01\x02\xff\x7f", 5),
       "unknown",
       "type_detection_failed",
       false,
       {"unrecognized file type (extension=\".bin\" magic=00 01 02 ff 7f)"},
       {},
       {"Verify the file extension matches its actual format",
        "Supported: PDF (.pdf), Word (.docx), HL7 (.hl7 or .txt), images (.png/.jpg/.tiff/.bmp), plain text "
        "(.txt/.csv/.json/.xml/.md)",
        "Magic bytes: 00 01 02 ff 7f",
        "If this is an image scan, save it as .png, .jpg or .tiff and run 'vasquil parse' on it (OCR needs "
        "the "
        "tesseract-ocr package)",
        "If this is an encrypted or signed file, decrypt it before processing"},
       "File type not recognized — cannot auto-heal",
       ""},
      {"binary head, text body",
       "dump.xyz",
       fallback,
       "unknown",
       "text_fallback",
       true,
       {"unrecognized file type (extension=\".xyz\" magic=" +
        [] {
          std::string m;
          for (int i = 0; i < 32; i++) m += i ? " 00" : "00";
          return m;
        }() +
        ")"},
       {"file classified as text despite unknown extension"},
       {},
       "Read as plain text (" + std::to_string(fallback.size()) + " bytes)",
       "the filter replaced."},
      {"good PDF",
       "good.pdf",
       pdf::testing::onePagePDF("Hello heal"),
       "pdf",
       "pdf_parser",
       true,
       {},
       {},
       {},
       "Extracted 1 page of text",
       "Hello heal"},
      {"PDF without text",
       "drawing.pdf",
       noTextPDF(),
       "pdf",
       "all_repair_failed",
       false,
       plusOCRNote({}, "OCR drew the pages and read no text on them"),
       {},
       kDrawingActions,
       "Could not recover text from this PDF",
       ""},
      {"PDF beyond repair with strings its page shows",
       "broken.pdf",
       "%PDF-1.4\n1 0 obj\n<< /Producer (GPL Ghostscript 9.18) >>\nendobj\n4 0 obj\n<< /Length 60 "
       ">>\nstream\n"
       "BT /F1 12 Tf (Total amount due for March) Tj (ab) Tj ET\n",
       "pdf",
       "byte_salvage",
       true,
       // The open's failure is named; the short string the page shows ("ab") is text too.
       {"missing %%EOF marker", "missing trailer block", "missing startxref pointer", "missing xref table",
        "the PDF could not be opened: not a PDF file: missing %%EOF"},
       {"salvaged text from raw PDF byte stream"},
       {"Salvaged text may be incomplete or out of reading order",
        "Re-export from the source application for a clean copy"},
       "Recovered 29 chars via raw salvage — may be incomplete or out of order",
       "Total amount due for March\nab"},
      // What a salvage finds in the raw bytes is only resource names, operators and numbers:
      // no readable text, so no recovery; the repair advice stays.
      {"PDF beyond repair whose strings are only PDF names",
       "names.pdf",
       "%PDF-1.4\n1 0 obj\n(/e/f/h/n/o/p/period/t/underscore/zero/one) Tj\nendobj\n[(0 0 612 792 re)] TJ\n"
       "(/Helvetica-Bold /F1 12 Tf) '\n",
       "pdf",
       "all_repair_failed",
       false,
       plusOCRNote({"missing %%EOF marker", "missing trailer block", "missing startxref pointer",
                    "missing xref table", "the PDF could not be opened: not a PDF file: missing %%EOF",
                    "raw salvage found 82 chars of PDF names, operators or numbers, but no readable text"},
                   kNothingDrawn),
       {},
       {"Structural issues: missing %%EOF marker; missing trailer block; missing startxref pointer; missing "
        "xref table; the PDF could not be opened: not a PDF file: missing %%EOF; raw salvage found 82 chars "
        "of PDF names, operators or numbers, but no readable text",
        kNoPage},
       "Could not recover text from this PDF: no readable text was found",
       ""},
      // The document's Info, metadata and form strings are no page text.
      {"PDF beyond repair whose strings no page shows",
       "info.pdf",
       "%PDF-1.4\n1 0 obj\n<< /Producer (GPL Ghostscript 9.18) /Title (quarterly report.pdf) >>\nendobj\n"
       "2 0 obj\n<< /FT /Tx /DV (Default answer here) /DA (/Helv 0 Tf 0 g) >>\nendobj\n",
       "pdf",
       "all_repair_failed",
       false,
       plusOCRNote({"missing %%EOF marker", "missing trailer block", "missing startxref pointer",
                    "missing xref table", "the PDF could not be opened: not a PDF file: missing %%EOF"},
                   kNothingDrawn),
       {},
       {"Structural issues: missing %%EOF marker; missing trailer block; missing startxref pointer; missing "
        "xref table; the PDF could not be opened: not a PDF file: missing %%EOF",
        kNoPage},
       "Could not recover text from this PDF",
       ""},
      // One real word that a page shows is text.
      {"PDF beyond repair whose page shows one word",
       "potato.pdf",
       "%PDF-1.4\n4 0 obj\n<< /Length 30 >>\nstream\nBT /F1 24 Tf 72 700 Td [(Pot) -20 (ato)] TJ ET\n",
       "pdf",
       "byte_salvage",
       true,
       {"missing %%EOF marker", "missing trailer block", "missing startxref pointer", "missing xref table",
        "the PDF could not be opened: not a PDF file: missing %%EOF"},
       {"salvaged text from raw PDF byte stream"},
       {"Salvaged text may be incomplete or out of reading order",
        "Re-export from the source application for a clean copy"},
       "Recovered 6 chars via raw salvage — may be incomplete or out of order",
       "Potato"},
      {"PDF beyond repair without text",
       "empty.pdf",
       "%PDF-1.4\n%%EOF\n",
       "pdf",
       "all_repair_failed",
       false,
       plusOCRNote({"missing trailer block", "missing startxref pointer", "missing xref table",
                    "the PDF could not be opened: not a PDF file: missing %%EOF"},
                   kNothingDrawn),
       {},
       // No page was found, and pdftoppm draws none: OCR has nothing to read.
       {"Structural issues: missing trailer block; missing startxref pointer; missing xref table; the PDF "
        "could not be opened: not a PDF file: missing %%EOF",
        kNoPage},
       "Could not recover text from this PDF",
       ""},
      {"Word document",
       "letter.docx",
       docx("Dear Ms Vale"),
       "docx",
       "docx_parser",
       true,
       {},
       {},
       {},
       "Successfully extracted Word document text",
       "Dear Ms Vale"},
      {"HL7 message",
       "lab.hl7",
       "MSH|^~\\&|LAB|HOSP|||20240101||ORU^R01|42|P|2.5\rPID|1||12345||Doe^Jane\r",
       "hl7",
       "hl7_parser",
       true,
       {},
       {},
       {},
       "Successfully parsed HL7 message",
       "ORU^R01"},
      {"HL7 message after a byte-order mark",
       "bom.hl7",
       "\xEF\xBB\xBFMSH|^~\\&|LAB|HOSP|||20240101||ORU^R01|43|P|2.5\rPID|1||12345||Doe^Jane\r",
       "hl7",
       "hl7_parser",
       true,
       {},
       {},
       {},
       "Successfully parsed HL7 message",
       "ORU^R01"},
      {"HL7 batch with file and batch headers",
       "batch.txt",
       "FHS|^~\\&|LAB\rBHS|^~\\&|LAB\rMSH|^~\\&|LAB|HOSP|||20240101||ADT^A01|44|P|2.5\rPID|1||9||Roe^Ann\r",
       "hl7",
       "hl7_parser",
       true,
       {},
       {},
       {},
       "Successfully parsed HL7 message",
       "ADT^A01"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = write(c.name, c.bytes);
    HealReport r = HealDocument(path, out_);
    EXPECT_EQ(r.file_path, path);
    EXPECT_EQ(r.file_type, c.fileType);
    EXPECT_EQ(r.file_size_bytes, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(r.strategy, c.strategy);
    EXPECT_EQ(r.succeeded, c.succeeded);
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.auto_fixed, c.autoFixed);
    EXPECT_EQ(r.user_actions, c.userActions);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.output_path, "");
    EXPECT_EQ(r.error, "");
    if (c.textHas.empty()) {
      EXPECT_EQ(r.text_extracted, "");
    } else {
      EXPECT_THAT(r.text_extracted, HasSubstr(c.textHas));
    }
    EXPECT_EQ(read(path), c.bytes) << "the input must not change";
  }
  EXPECT_FALSE(fs::exists(out_)) << "only a repaired PDF creates the output folder";
  EXPECT_THAT(list(tmp_), IsEmpty());
}

TEST_F(HealTest, TextBodyIsTrimmedButTheBinaryHeadStays) {
  std::string content = std::string(60, '\0') + "\n body \n" + std::string(600, 'x') + "  \r\n";
  HealReport r = HealDocument(write("odd.dat", content), out_);
  ASSERT_EQ(r.strategy, "text_fallback");
  EXPECT_EQ(r.text_extracted, std::string(60, '\0') + "\n body \n" + std::string(600, 'x'));
}

// A path heal cannot read is said in plain words by what is there: nothing, a folder, or a FIFO
// (refused before anything opens it: opening it would wait for a writer forever).
TEST_F(HealTest, APathThatIsNoFileIsSaidPlainly) {
  const std::string missing = root_ + "/nope.pdf";
  const std::string folder = root_ + "/receipts";
  fs::create_directories(folder);
  const std::string fifo = root_ + "/pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, error, summary;
    Strings actions;
  };
  const Case cases[] = {
      {missing,
       "there is no file at " + missing,
       "No file named nope.pdf was found: check the path",
       {"Verify the file path is correct", "Expected file at: " + missing}},
      {folder,
       folder + " is a folder, not a file",
       "receipts is a folder: heal repairs one file at a time",
       {"Name one file of the folder",
        "To read every file of a folder, use: vasquil batch --in " + folder + " --out RESULTS"}},
      {fifo,
       fifo + " is not a file Corvalen can read (a device, pipe or socket)",
       "Cannot read pipe.pdf: it is not a regular file",
       {"Name a document file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::alarm(120);
    HealReport r = HealDocument(c.path, out_);
    ::alarm(0);
    EXPECT_EQ(r.file_path, c.path);
    EXPECT_EQ(r.file_type, "");
    EXPECT_EQ(r.file_size_bytes, 0);
    EXPECT_THAT(r.issues, ElementsAre(c.error));
    EXPECT_EQ(r.user_actions, c.actions);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.strategy, "");
  }

  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = missing;
  args["output_dir"] = out_;
  base::ToolResult t = toolHealDocument(args);
  EXPECT_EQ(t.tool_name, "heal_document");
  EXPECT_FALSE(t.success);
  EXPECT_EQ(t.error, "there is no file at " + missing);
  EXPECT_EQ(t.output,
            "{\n"
            "  \"file_path\": \"" +
                missing +
                "\",\n"
                "  \"file_type\": \"\",\n"
                "  \"file_size_bytes\": 0,\n"
                "  \"issues\": [\n"
                "    \"there is no file at " +
                missing +
                "\"\n"
                "  ],\n"
                "  \"succeeded\": false,\n"
                "  \"strategy\": \"\",\n"
                "  \"user_actions\": [\n"
                "    \"Verify the file path is correct\",\n"
                "    \"Expected file at: " +
                missing +
                "\"\n"
                "  ],\n"
                "  \"summary\": \"No file named nope.pdf was found: check the path\",\n"
                "  \"error\": \"there is no file at " +
                missing +
                "\"\n"
                "}");
}

TEST_F(HealTest, ToolNeedsATextPath) {
  base::ToolArgs none = base::ToolArgs::object();
  base::ToolArgs number = base::ToolArgs::object();
  number["path"] = 7;
  base::ToolArgs empty = base::ToolArgs::object();
  empty["path"] = "";
  for (const base::ToolArgs* a : {&none, &number, &empty}) {
    base::ToolResult t = toolHealDocument(*a);
    EXPECT_EQ(t.tool_name, "heal_document");
    EXPECT_FALSE(t.success);
    EXPECT_EQ(t.error, "path is required");
    EXPECT_EQ(t.output, "");
  }
}

TEST_F(HealTest, ToolAnswersTheReportAsIndentedJSON) {
  std::string path = write("good.pdf", pdf::testing::onePagePDF("Hello tool"));
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  args["output_dir"] = out_;
  base::ToolResult t = toolHealDocument(args);
  EXPECT_TRUE(t.success);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.output, platform::json::MarshalIndent(HealDocument(path, out_).ToJSON()));
  auto v = platform::json::Parse(t.output);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["strategy"], "pdf_parser");
  EXPECT_EQ((*v)["succeeded"], true);
  EXPECT_FALSE(v->contains("auto_fixed"));
  EXPECT_FALSE(v->contains("output_path"));
  EXPECT_FALSE(v->contains("user_actions"));
}

// The pages come apart at the page break `text` prints, never at the reader's own separator.
TEST_F(HealTest, PagesAreSeparatedAsTextPrintsThem) {
  std::string path = write("two.pdf", pdf::testing::largeFlatPDF(2, false, 1));
  HealReport r = HealDocument(path, out_);
  EXPECT_TRUE(r.succeeded);
  EXPECT_EQ(r.strategy, "pdf_parser");
  EXPECT_THAT(r.text_extracted, HasSubstr("Page 1 line 1"));
  EXPECT_THAT(r.text_extracted, HasSubstr(std::string(extract::printedPageBreak) + "Page 2 line 1"));
  EXPECT_EQ(r.text_extracted.find('\x1e'), std::string::npos);
  EXPECT_EQ(r.text_extracted.find("corvalen-page"), std::string::npos);
}

TEST_F(HealTest, RepairsStartXRefIntoAHealedCopy) {
  int64_t claimed = 0, actual = 0;
  std::string bytes = offsetPDF("Invoice 7 total 42.00", 7, &claimed, &actual);
  std::string path = write("Invoice 7.pdf", bytes);

  HealReport r = HealDocument(path, out_);
  EXPECT_EQ(r.file_type, "pdf");
  EXPECT_EQ(r.strategy, "pdf_xref_repair");
  EXPECT_TRUE(r.succeeded);
  EXPECT_THAT(r.issues, ElementsAre("startxref points to " + std::to_string(claimed) +
                                    " but xref starts at " + std::to_string(actual)));
  EXPECT_THAT(r.auto_fixed,
              ElementsAre("repaired startxref offset", "wrote repaired PDF to Invoice 7-healed.pdf"));
  EXPECT_EQ(r.output_path, out_ + "/Invoice 7-healed.pdf");
  EXPECT_THAT(r.user_actions, IsEmpty());
  EXPECT_EQ(r.summary, "Extracted 1 page of text");
  EXPECT_THAT(r.text_extracted, HasSubstr("Invoice 7 total 42.00"));
  EXPECT_EQ(r.error, "");

  EXPECT_EQ(read(path), bytes) << "the input must not change";
  std::string healed = read(r.output_path);
  EXPECT_EQ(healed.size(), bytes.size());
  EXPECT_THAT(healed, HasSubstr("startxref\n" + std::to_string(actual) + "\n"));
  EXPECT_THAT(list(out_), ElementsAre("Invoice 7-healed.pdf"));
  EXPECT_THAT(list(tmp_), IsEmpty()) << "the temporary repaired copy must be removed";

  // The healed copy is a sound PDF now, and healing again never replaces a file already there
  // (the earlier copy, or the user's own file of that name): the copy takes the first free name.
  HealReport again = HealDocument(r.output_path, out_);
  EXPECT_EQ(again.strategy, "pdf_parser");
  EXPECT_THAT(again.issues, IsEmpty());
  HealReport twice = HealDocument(path, out_);
  EXPECT_TRUE(twice.succeeded);
  EXPECT_EQ(twice.output_path, out_ + "/Invoice 7-healed (2).pdf");
  EXPECT_EQ(read(r.output_path), healed);
  ASSERT_TRUE(platform::WriteFile(out_ + "/Invoice 7-healed (3).pdf", "my own notes").ok());
  fs::create_directories(out_ + "/Invoice 7-healed (4).pdf/inside");
  HealReport third = HealDocument(path, out_);
  EXPECT_EQ(third.output_path, out_ + "/Invoice 7-healed (5).pdf");
  EXPECT_THAT(third.auto_fixed,
              ElementsAre("repaired startxref offset", "wrote repaired PDF to Invoice 7-healed (5).pdf"));
  EXPECT_EQ(read(out_ + "/Invoice 7-healed (3).pdf"), "my own notes");
  EXPECT_THAT(list(out_ + "/Invoice 7-healed (4).pdf"), ElementsAre("inside"));
  EXPECT_THAT(list(out_),
              ElementsAre("Invoice 7-healed (2).pdf", "Invoice 7-healed (3).pdf", "Invoice 7-healed (4).pdf",
                          "Invoice 7-healed (5).pdf", "Invoice 7-healed.pdf"));
  EXPECT_THAT(list(tmp_), IsEmpty());
}

// A copy whose startxref offset was mended but that reads no better than the file (its page
// tree is broken too) is not kept, and the report says why instead of announcing a repair.
TEST_F(HealTest, AMendedCopyThatReadsNoBetterIsNotKept) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [9 0 R] /Count 1 >>");
  b.obj(3, "<< /Length 0 >>");
  std::string bytes = b.finishTable("/Root 1 0 R");
  size_t at = bytes.rfind("startxref\n") + 10;
  size_t end = bytes.find('\n', at);
  bytes.replace(at, end - at, std::to_string(std::stoll(bytes.substr(at, end - at)) - 7));
  const std::string path = write("tree.pdf", bytes);
  HealReport r = HealDocument(path, out_);
  EXPECT_EQ(r.file_type, "pdf");
  EXPECT_FALSE(r.succeeded) << r.ToJSON().dump();
  EXPECT_EQ(r.output_path, "");
  EXPECT_THAT(r.auto_fixed, IsEmpty());
  EXPECT_THAT(r.issues,
              Contains(HasSubstr("the mended copy reads no better (no page or text), so no copy was "
                                 "kept")));
  EXPECT_THAT(list(out_), IsEmpty());
  EXPECT_THAT(list(tmp_), IsEmpty());
  EXPECT_EQ(read(path), bytes);
}

// A locked PDF is said to be locked, as the text command says it, and not as damage.
TEST_F(HealTest, ALockedPDFIsSaidToBeLocked) {
  const std::string path = std::string(CORVALEN_CORPUS_DIR) + "/pdf-encrypted/qpdf-c-r5-in.pdf";
  HealReport r = HealDocument(path, out_);
  EXPECT_EQ(r.file_type, "pdf");
  EXPECT_FALSE(r.succeeded);
  EXPECT_EQ(r.strategy, "pdf_locked");
  EXPECT_EQ(r.summary, "This PDF is locked with a password");
  EXPECT_THAT(r.user_actions, ElementsAre(std::string(extract::kPDFPasswordLocked)));
  EXPECT_THAT(r.issues, ElementsAre("the PDF is locked with a password"));
  EXPECT_EQ(r.output_path, "");
}

// A PDF whose structure gives no page, but whose pages can be drawn, is read by OCR, as the text
// command reads it, and heal says so instead of sending the user for a fresh copy.
TEST_F(HealTest, APDFWithoutPagesToTheReaderIsReadByOCR) {
  if (!extract::findTesseractExecutable()) GTEST_SKIP() << "tesseract is not installed";
  const std::string path = std::string(CORVALEN_CORPUS_DIR) + "/pdf-damaged/qpdf-invalid-id-xref.pdf";
  HealReport r = HealDocument(path, out_);
  EXPECT_TRUE(r.succeeded) << r.ToJSON().dump();
  EXPECT_EQ(r.strategy, "ocr");
  EXPECT_EQ(r.summary, "The PDF's structure could not be read, but OCR read its pages");
  EXPECT_THAT(r.text_extracted, HasSubstr("Potato"));
  ASSERT_FALSE(r.user_actions.empty());
  EXPECT_THAT(r.user_actions[0], HasSubstr("OCR read the pictures of the pages"));
  for (const std::string& a : r.user_actions) EXPECT_THAT(a, Not(HasSubstr("no page was found")));
}

// An OCR step that reads nothing is no recovery: a file whose structure gives no page, whose one
// page pdftoppm still draws (a thick line and a box, no text), fails with what OCR did said, and
// the tool answers no success.
TEST_F(HealTest, AnOCRReadingOfNothingIsNoRecovery) {
  if (!kTesseractHere) GTEST_SKIP() << "tesseract is not installed";
  const std::string drawn =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
      "/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      ">>\nendobj\n4 0 obj\n<< /Length 44 >>\nstream\n40 w 100 100 m 500 700 l S 50 400 300 80 re "
      "f\nendstream\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\nstartxref\n999\n%%EOF\n";
  const std::string path = write("drawn.pdf", drawn);
  HealReport r = HealDocument(path, out_);
  EXPECT_FALSE(r.succeeded) << r.ToJSON().dump();
  EXPECT_EQ(r.strategy, "all_repair_failed");
  EXPECT_EQ(r.text_extracted, "");
  EXPECT_THAT(r.issues, ::testing::Contains("OCR drew the pages and read no text on them"));
  for (const std::string& a : r.user_actions) EXPECT_THAT(a, Not(HasSubstr("Run OCR")));
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  args["output_dir"] = out_;
  base::ToolResult tool = toolHealDocument(args);
  EXPECT_FALSE(tool.success);
  EXPECT_THAT(list(tmp_), IsEmpty());
}

// Heal reads what the text command reads: a scanned page found without a text layer is read by
// OCR, in a plain file and in one locked with AES-256 (revision 6) that the empty password opens.
TEST_F(HealTest, AScannedPageIsReadByOCRAsTheTextCommandReadsIt) {
  if (!kTesseractHere) GTEST_SKIP() << "tesseract is not installed";
  const std::string scan = std::string(CORVALEN_CORPUS_DIR) + "/pdf-scanned/ocrmypdf-aspect.pdf";
  const std::string locked = root_ + "/locked-r6.pdf";
  auto qpdf = platform::RunProgram("qpdf", {"--encrypt", "", "owner", "256", "--", scan, locked}, {});
  ASSERT_TRUE(qpdf.ok() && qpdf->exit_code == 0) << (qpdf.ok() ? qpdf->err : qpdf.error().message());
  for (const std::string& path : {scan, locked}) {
    SCOPED_TRACE(path);
    extract::extractedText text = extractRawText(path);
    ASSERT_TRUE(text.ok());
    HealReport r = HealDocument(path, out_);
    EXPECT_TRUE(r.succeeded) << r.ToJSON().dump();
    EXPECT_EQ(r.strategy, "ocr");
    EXPECT_EQ(r.summary, "The PDF's pages have no text layer, but OCR read them");
    EXPECT_THAT(r.text_extracted, HasSubstr("perfect circle"));
    EXPECT_THAT(text.text, HasSubstr("perfect circle"));
    EXPECT_THAT(r.auto_fixed, ::testing::Contains(StartsWith("read the pages by OCR")));
  }
  EXPECT_THAT(list(tmp_), IsEmpty());
}

// What a damaged page shows is salvaged when its strings are figures alone, or hex strings.
TEST_F(HealTest, FiguresAndHexStringsAreSalvaged) {
  const std::pair<std::string, std::string> cases[] = {
      {"%PDF-1.4\n4 0 obj\n<< /Length 60 >>\nstream\nBT /F1 12 Tf (1,234.56) Tj (2024-03-05) Tj (17) Tj ET\n",
       "1,234.56\n2024-03-05\n17"},
      {"%PDF-1.4\n4 0 obj\n<< /Length 60 >>\nstream\nBT /F1 12 Tf <546F74616C20647565> Tj ET\n", "Total due"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want);
    HealReport r = HealDocument(write("salvage.pdf", bytes), out_);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.strategy, "byte_salvage");
    EXPECT_EQ(r.text_extracted, want);
  }
}

// The reader's warnings about the text it read are the heal's issues, and text it doubts is no
// plain recovery; a file with no page to read gets no OCR advice, a page without text does.
TEST_F(HealTest, TheReadersWarningsAreIssues) {
  const std::string corpus = std::string(CORVALEN_CORPUS_DIR) + "/pdf-damaged/";
  HealReport length = HealDocument(corpus + "qpdf-bad22.pdf", out_);
  EXPECT_TRUE(length.succeeded);
  EXPECT_THAT(
      length.issues,
      ::testing::Contains("page 1: content stream 4 0 R had no usable length; it was read up to its end "
                          "marker"));
  EXPECT_THAT(length.summary, HasSubstr("the reader warned of damage"));
  EXPECT_THAT(length.user_actions,
              ::testing::Contains(StartsWith("The reader warned of damage (see issues)")));

  // The open's own failure is named when the salvage reads the text instead.
  HealReport unopened = HealDocument(corpus + "qpdf-bad10.pdf", out_);
  EXPECT_EQ(unopened.strategy, "byte_salvage");
  EXPECT_THAT(unopened.issues, ::testing::Contains(StartsWith("the PDF could not be opened: ")));

  // Fifteen bytes hold no page: the structure could not be read, and OCR is no help.
  HealReport tiny = HealDocument(write("tiny.pdf", "%PDF-1.4\n%%EOF\n"), out_);
  EXPECT_FALSE(tiny.succeeded);
  EXPECT_THAT(tiny.user_actions, ::testing::Contains(StartsWith("The PDF's structure could not be read")));
  for (const std::string& a : tiny.user_actions) EXPECT_EQ(a.find("OCR"), std::string::npos) << a;
  // A page lost to a filter the reader lacks is named; OCR is no help either.
  HealReport lzw = HealDocument(corpus + "qpdf-broken-lzw.pdf", out_);
  EXPECT_FALSE(lzw.succeeded);
  EXPECT_THAT(lzw.issues, ::testing::Contains(StartsWith("page 1 could not be read: ")));
  for (const std::string& a : lzw.user_actions) EXPECT_EQ(a.find("Run OCR"), std::string::npos) << a;
  // A page found without text may be a scan: OCR reads it (and finds none on a drawing).
  HealReport drawing = HealDocument(write("drawing.pdf", noTextPDF()), out_);
  EXPECT_EQ(drawing.user_actions, kDrawingActions);
}

// A repaired copy that cannot be written (the output path names a file) fails the heal with the
// reason in the issues and the error, while the text and the diagnosis stay in the report.
// A page the text layer could not read keeps heal from succeeding, and is named.
TEST_F(HealTest, ALostPageIsNoSuccess) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 12 0 R] /Count 2 >>");
  b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.obj(10, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 11 0 R >>");
  b.stream(11, "", "BT /F1 12 Tf 72 720 Td (Invoice 8 total 10.00) Tj ET");
  b.obj(12, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents 13 0 R >>");
  b.stream(13, "/Filter /NoSuchFilter", "BT /F1 12 Tf (lost) Tj ET");
  HealReport r = HealDocument(write("Invoice 8.pdf", b.finishTable("/Root 1 0 R")), out_);
  EXPECT_FALSE(r.succeeded);
  EXPECT_EQ(r.strategy, "pdf_parser");
  EXPECT_EQ(r.summary, "Extracted text from 1 of 2 pages; 1 page could not be read");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_THAT(r.issues[0], ::testing::StartsWith("page 2 could not be read: "));
  EXPECT_THAT(r.text_extracted, HasSubstr("Invoice 8 total 10.00"));
}

TEST_F(HealTest, RepairedCopyThatCannotBeWrittenFailsTheHeal) {
  int64_t claimed = 0, actual = 0;
  std::string path = write("Invoice 8.pdf", offsetPDF("Invoice 8", 5, &claimed, &actual));
  std::string blocker = write("not-a-folder", "x");
  fs::create_directories(root_ + "/taken/Invoice 8-healed.pdf/inside");
  struct Case {
    const char* what;
    std::string outDir;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file on the way", blocker + "/out", "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HealReport r = HealDocument(path, c.outDir);
    const std::string copy = c.outDir + "/Invoice 8-healed.pdf";
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.strategy, "pdf_xref_repair");
    EXPECT_EQ(r.summary, "Extracted 1 page of text");
    EXPECT_THAT(r.text_extracted, HasSubstr("Invoice 8"));
    EXPECT_THAT(r.auto_fixed, ElementsAre("repaired startxref offset"));
    EXPECT_EQ(r.output_path, "");
    ASSERT_EQ(r.issues.size(), 2u);
    EXPECT_EQ(r.issues[1].rfind("could not write repaired PDF to " + copy + ": ", 0), 0u) << r.issues[1];
    EXPECT_THAT(r.issues[1], HasSubstr(c.reason));
    EXPECT_EQ(r.error, r.issues[1]);
    EXPECT_THAT(list(root_ + "/taken/Invoice 8-healed.pdf"), ElementsAre("inside"));
    if (fs::exists(c.outDir) && fs::is_directory(c.outDir)) {
      for (const auto& name : list(c.outDir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
  EXPECT_THAT(list(tmp_), IsEmpty());
}

TEST_F(HealTest, UnknownFileLargerThanTheTextCapIsCutAtACharacter) {
  // The first 512 bytes are mostly NUL, so the kind is unknown; the whole file is text.
  std::string content(200, '\0');
  content += std::string(extract::maxOutputBytes - 1 - content.size(), 'a');
  content += "\xC3\xA9";  // é straddles the cap: its second byte is at index maxOutputBytes
  content += std::string(50, 'b');
  HealReport r = HealDocument(write("big.log1", content), out_);
  ASSERT_EQ(r.strategy, "text_fallback");
  ASSERT_EQ(r.text_extracted.size(), extract::maxOutputBytes - 1 + std::string("\n... [truncated]").size());
  EXPECT_EQ(r.text_extracted.substr(0, extract::maxOutputBytes - 1),
            content.substr(0, extract::maxOutputBytes - 1));
  EXPECT_THAT(r.text_extracted, testing::EndsWith("a\n... [truncated]"));
}

TEST_F(HealTest, UnknownFileExactlyAtTheCapIsWhole) {
  std::string content(200, '\0');
  content += std::string(extract::maxOutputBytes - content.size(), 'z');
  content += " \n\t";  // trailing white space does not count towards the cap
  HealReport r = HealDocument(write("exact.log1", content), out_);
  ASSERT_EQ(r.strategy, "text_fallback");
  EXPECT_EQ(r.text_extracted.size(), extract::maxOutputBytes);
}

TEST_F(HealTest, HugeBinaryIsStreamedWithBoundedMemory) {
  // A sparse file of 256 MiB of zero bytes: reading it whole would show in the peak memory.
  std::string path = root_ + "/huge.img";
  const uint64_t size = uint64_t{256} << 20;
  {
    std::ofstream f(path, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put('\0');
  }
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  HealReport r = HealDocument(path, out_);
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.strategy, "type_detection_failed");
  EXPECT_EQ(r.file_size_bytes, static_cast<int64_t>(size));
  EXPECT_THAT(r.user_actions.at(2), StartsWith("Magic bytes: 00 00 00"));
  // How much the peak grew is a figure for bench/test_memory.py, not a verdict here.
  RecordProperty("grown_kib", std::to_string(after.ru_maxrss - before.ru_maxrss));
}

TEST_F(HealTest, BrokenWordDocument) {
  HealReport r = HealDocument(write("bad.docx", std::string("PK\x03\x04garbage", 11)), out_);
  EXPECT_EQ(r.file_type, "docx");
  EXPECT_EQ(r.strategy, "docx_parser_failed");
  EXPECT_FALSE(r.succeeded);
  ASSERT_EQ(r.issues.size(), 1u);
  // It begins as a ZIP archive and has no end record: a file cut short.
  EXPECT_EQ(r.issues[0], "the file ends early (perhaps an unfinished download): download or copy it again");
  EXPECT_EQ(r.summary, "Could not read Word document");
  EXPECT_THAT(
      r.user_actions,
      ElementsAre("The .docx file may be corrupted or password-protected",
                  "Try opening in Microsoft Word or LibreOffice — if it opens, do File → Save As to create a "
                  "clean copy",
                  "If password-protected, remove the password before processing",
                  "Last resort: open in Word, select all text (Ctrl+A), and paste into a plain .txt file"));
}

TEST(HealGuard, ExceptionFromAReaderEndsInTheReport) {
  // No reader of this build can be made to throw on purpose, so the guard runs a body that does.
  HealReport r = runHealGuarded([](HealReport& rep) {
    rep.file_path = "/docs/x.pdf";
    rep.file_type = "pdf";
    rep.issues.push_back("missing xref table");
    rep.succeeded = true;
    rep.strategy = "pdf_parser";
    throw std::runtime_error("index out of range");
  });
  EXPECT_EQ(r.file_path, "/docs/x.pdf");
  EXPECT_EQ(r.file_type, "pdf");
  EXPECT_EQ(r.strategy, "pdf_parser");
  EXPECT_FALSE(r.succeeded);
  EXPECT_THAT(r.issues, ElementsAre("missing xref table", "internal panic: index out of range"));
  EXPECT_EQ(r.summary, "heal_document crashed unexpectedly — see issues");

  HealReport odd = runHealGuarded([](HealReport&) { throw 42; });
  EXPECT_THAT(odd.issues, ElementsAre("internal panic: unknown exception"));
  EXPECT_FALSE(odd.succeeded);
}

TEST(HealNames, SegmentNames) {
  EXPECT_THAT(extractHL7SegmentNames("MSH|a\nPID|1\r\r\nOBX|1\nPID|2\nob|x\nZ1\n9A9|y"),
              ElementsAre("MSH", "PID", "OBX", "9A9"));
  // Carriage returns alone do not end a line here.
  EXPECT_THAT(extractHL7SegmentNames("MSH|a\rPID|1\rOBX|2"), ElementsAre("MSH"));
  EXPECT_THAT(extractHL7SegmentNames(""), IsEmpty());
}

TEST(HealNames, OutputPath) {
  struct {
    std::string input, want;
  } cases[] = {
      {"/in/Invoice 7.PDF", "/out/Invoice 7-healed.pdf"},
      {"/in/Invoice 7.pdf", "/out/Invoice 7-healed.pdf"},
      {"/in/a:b*c.pdf", "/out/a_b_c-healed.pdf"},
      {"/in/noext", "/out/noext-healed.pdf"},
      {"/in/archive.tar.gz", "/out/archive.tar-healed.pdf"},
      {"/in/.pdf", "/out/-healed.pdf"},
      {"/in/ tab\there.pdf", "/out/tabhere-healed.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildHealOutputPath("/out", c.input, ".pdf"), c.want) << c.input;
  EXPECT_EQ(buildHealOutputPath("workspace/outputs", "x.pdf", ".pdf"), "workspace/outputs/x-healed.pdf");
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// Every damaged PDF of the corpus heals without a crash, leaves its input and the temporary
// folder as they were, and reports a strategy that agrees with its outcome.
// Every damaged PDF of the corpus: a reader failure inside the open or text step never ends the
// heal; it goes on to the byte salvage, and the table printed shows what each file gave.
TEST_F(HealTest, DamagedCorpusPDFs) {
  const std::string dir = std::string(CORVALEN_CORPUS_DIR) + "/pdf-damaged";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  const std::map<std::string, bool> outcome = {{"pdf_parser", true},   {"pdf_xref_repair", true},
                                               {"byte_salvage", true}, {"all_repair_failed", false},
                                               {"ocr", true},          {"pdf_locked", false}};
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pdf") paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  std::map<std::string, int> counts;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string before = read(path);
    HealReport r = HealDocument(path, out_);
    bool crashed = std::any_of(r.issues.begin(), r.issues.end(),
                               [](const std::string& i) { return i.rfind("internal panic: ", 0) == 0; });
    EXPECT_FALSE(crashed) << r.ToJSON().dump();
    EXPECT_EQ(r.summary.find("crashed"), std::string::npos) << r.summary;
    counts[r.strategy]++;
    std::printf("%-48s %-18s %s\n", fs::path(path).filename().c_str(), r.strategy.c_str(),
                r.succeeded ? "recovered" : "not recovered");
    if (r.file_type == "pdf") {
      ASSERT_TRUE(outcome.count(r.strategy)) << r.strategy;
      EXPECT_EQ(r.succeeded, outcome.at(r.strategy));
      bool copyOnly = r.strategy == "pdf_xref_repair" && !r.output_path.empty();
      EXPECT_EQ(r.succeeded, !r.text_extracted.empty() || copyOnly);
      if (!r.output_path.empty()) {
        EXPECT_TRUE(fs::exists(r.output_path));
      }
    }
    EXPECT_EQ(read(path), before);
    EXPECT_THAT(list(tmp_), IsEmpty());
  }
  for (const auto& [strategy, n] : counts) std::printf("%-18s %d\n", strategy.c_str(), n);
  EXPECT_GT(paths.size(), 0u);
}

// Junk before the header (a mail or download wrapper) does not make a PDF plain text: heal takes
// it as a PDF by its name or by "%PDF-" in the first kilobyte.
// An updated file with a long tail is read as its last revision: the reader opens it, and
// neither the replaced text nor a missing %%EOF is reported.
TEST_F(HealTest, TheLastRevisionPastALongTail) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.stream(4, "", "BT /F1 12 Tf (The invoice was withdrawn) Tj ET");
  b.finishTable("/Root 1 0 R");
  b.stream(4, "", "BT /F1 12 Tf (The invoice was paid) Tj ET");
  std::string path = root_ + "/updated.pdf";
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R") + std::string(70 << 10, '\0')).ok());
  HealReport r = HealDocument(path, out_);
  EXPECT_TRUE(r.succeeded) << r.ToJSON().dump();
  EXPECT_EQ(r.strategy, "pdf_parser") << r.ToJSON().dump();
  EXPECT_EQ(r.text_extracted, "The invoice was paid") << r.ToJSON().dump();
  EXPECT_EQ(r.ToJSON().dump().find("%%EOF"), std::string::npos) << r.ToJSON().dump();
}

TEST_F(HealTest, JunkBeforeTheHeaderIsStillAPDF) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"
      "2 0 obj\n<< /Length 44 >>\nstream\nBT /F1 12 Tf (Dear customer, your order shipped) Tj ET\n"
      "endstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  for (const std::string name : {"wrapped.pdf", "wrapped.bin"}) {
    SCOPED_TRACE(name);
    std::string path = root_ + "/" + name;
    ASSERT_TRUE(platform::WriteFile(path, std::string(300, 'x') + "\n" + pdf).ok());
    HealReport r = HealDocument(path, out_);
    EXPECT_EQ(r.file_type, "pdf");
    EXPECT_NE(r.strategy, "direct_read");
    EXPECT_TRUE(r.succeeded) << r.ToJSON().dump();
    EXPECT_NE(r.text_extracted.find("Dear customer"), std::string::npos) << r.ToJSON().dump();
    fs::remove(path);
  }
}

}  // namespace
}  // namespace tools
