#include "internal/tools/extract/pdfrepair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/unicode.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

// TMPDIR pointed at a private folder for the life of the object.
class PrivateTmpDir {
 public:
  PrivateTmpDir() : dir_("pdfrepair-tmpdir") {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmpDir() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  const std::string& path() const { return dir_.path(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    auto list = platform::ReadDir(dir_.path());
    if (list)
      for (const auto& e : *list) out.push_back(e.name);
    return out;
  }

 private:
  platform::TempDir dir_;
  bool had_ = false;
  std::string old_;
};

// The last startxref number moved by `delta`.
std::string shiftLastStartXRef(std::string file, int delta) {
  size_t at = file.rfind("startxref\n");
  size_t digits = at + 10;
  size_t end = file.find('\n', digits);
  long v = std::stol(file.substr(digits, end - digits));
  file.replace(digits, end - digits, std::to_string(v + delta));
  return file;
}

std::string xrefStreamPDF() {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf (Streamed) Tj ET");
  return b.finishStream(9, "/Root 1 0 R");
}

TEST(PdfDiagnosis, EmptyFile) {
  pdfDiagnosis d = diagnosePDFBytes("");
  EXPECT_EQ(d.issues,
            (std::vector<std::string>{"missing %PDF- header", "missing %%EOF marker", "missing trailer block",
                                      "missing startxref pointer", "missing xref table"}));
  EXPECT_EQ(d.recoverableFragments, 0);
  EXPECT_EQ(d.recommendedAction(),
            "This PDF is structurally incomplete. Re-export it as a standard PDF from the source app, or "
            "print it to "
            "PDF again.");
  EXPECT_EQ(
      d.summary("/x/empty.pdf"),
      "PDF diagnostics for /x/empty.pdf\n- header: no\n- trailer: no\n- %EOF: no\n- startxref: no\n"
      "- xref table found: no\n- recoverable text fragments: 0\n- issues:\n  - missing %PDF- header\n"
      "  - missing %%EOF marker\n  - missing trailer block\n  - missing startxref pointer\n"
      "  - missing xref table\n- recommended action: This PDF is structurally incomplete. Re-export it as a "
      "standard PDF from the source app, or print it to PDF again.");
}

TEST(PdfDiagnosis, ValidFilesHaveNoIssues) {
  for (const std::string& file : {pdf::testing::onePagePDF("Hello"), xrefStreamPDF()}) {
    pdfDiagnosis d = diagnosePDFBytes(file);
    EXPECT_TRUE(d.issues.empty()) << d.failureMessage();
    EXPECT_TRUE(d.hasTrailer);
    EXPECT_EQ(d.xrefOffset, d.declaredXRefOffset);
    EXPECT_EQ(d.recoverableFragments, 1);
  }
  // Real files: a table after a stream (hybrid), several cross-reference streams, a table and
  // an update.
  const std::string dir = std::string(CORVALEN_CORPUS_DIR) + "/pdf-text/";
  for (const char* name :
       {"pdfminer-simple4.pdf", "pdfminer-simple5.pdf", "pdfminer-issue-449-vertical.pdf",
        "pdfminer-issue-886-xref-stream-widths.pdf", "qpdf-object-stream.pdf", "qpdf-minimal.pdf",
        // linearized: a dummy "startxref 0" in the first-page trailer
        "qpdf-lin5.pdf", "ocrmypdf-epson.pdf"}) {
    SCOPED_TRACE(name);
    auto d = diagnosePDFFile(dir + name);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->diagnosis.issues.empty()) << d->diagnosis.failureMessage();
  }
}

TEST(PdfDiagnosis, MessagesForAShiftedPointer) {
  std::string file = shiftLastStartXRef(pdf::testing::onePagePDF("Hello"), 3);
  pdfDiagnosis d = diagnosePDFBytes(file);
  int64_t real = static_cast<int64_t>(file.find("\nxref\n") + 1);
  std::string issue =
      "startxref points to " + std::to_string(real + 3) + " but xref starts at " + std::to_string(real);
  EXPECT_EQ(d.issues, std::vector<std::string>{issue});
  EXPECT_TRUE(hasIssueContaining(d.issues, "startxref points"));
  EXPECT_FALSE(hasIssueContaining(d.issues, "Startxref"));
  EXPECT_EQ(d.failureMessage(),
            "Detected issues: " + issue +
                ". Recommended action: Corvalen can usually repair this kind of broken xref pointer "
                "automatically; if "
                "extraction still looks incomplete, re-export the PDF from the source app.");
  EXPECT_EQ(d.noTextMessage(),
            "the normal parser found no text, but raw text fragments still exist in the file. Corvalen "
            "should salvage "
            "those first");

  pdfDiagnosis marker = diagnosePDFBytes("%PDF-1.4\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\ntrailer\n%%EOF");
  EXPECT_TRUE(hasIssueContaining(marker.issues, "binary marker looks UTF-8 expanded"));
  EXPECT_EQ(marker.noTextMessage(),
            "This file appears to have no usable text layer. If it is visually readable, run OCR or export "
            "it again "
            "with text preserved.");
}

TEST(PdfRepair, StartXRefBytes) {
  const std::string filler(456, '.');
  struct Case {
    std::string name;
    std::string data;
    std::string want;  // empty: no change
  };
  const std::vector<Case> cases = {
      {"ten digits keep their width", filler + "xref\nstartxref\n0000000123\n%%EOF\n",
       filler + "xref\nstartxref\n0000000456\n%%EOF\n"},
      {"one digit grows", std::string(12345, '.') + "xref\nstartxref\n5\n%%EOF\n",
       std::string(12345, '.') + "xref\nstartxref\n12345\n%%EOF\n"},
      {"far beyond the end searches the whole file", filler + "xref\nstartxref 99999999\n",
       filler + "xref\nstartxref 00000456\n"},
      {"the last startxref is the one corrected",
       filler + "xref\nstartxref\n400\n" + "..xref\nstartxref\n400\n",
       filler + "xref\nstartxref\n400\n" + "..xref\nstartxref\n456\n"},
      {"already right", filler + "xref\nstartxref\n456\n", ""},
      {"no startxref", filler + "xref\n", ""},
      {"only the startxref keyword", "startxref\n12\n%%EOF", ""},
      {"number beyond 64 bits", filler + "xref\nstartxref\n99999999999999999999\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repairPDFStartXRefBytes(c.data);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(diagnosePDFBytes(filler + "xref\nstartxref\n99999999999999999999\n").declaredXRefOffset, 0);
}

TEST(PdfRepair, FindActualXRefOffset) {
  std::string data =
      std::string(100, '.') + "startxref" + std::string(5000, '.') + "xref" + std::string(10, '.') + "xref";
  EXPECT_EQ(findActualXRefOffset(data, 5100), 5109);       // first in the window
  EXPECT_EQ(findActualXRefOffset(data, 0), 5109);          // none in the window: first in the file
  EXPECT_EQ(findActualXRefOffset(data, 1LL << 62), 5109);  // window beyond the end
  EXPECT_EQ(findActualXRefOffset("startxref 0", 0), -1);
  std::string stream = xrefStreamPDF();
  auto match = diagnosePDFBytes(stream);
  EXPECT_EQ(findActualXRefOffset(stream, match.declaredXRefOffset + 2), match.declaredXRefOffset);
}

TEST(PdfRepair, OpenRepairsTheNewestRevision) {
  platform::TempDir work("pdfrepair-work");
  PrivateTmpDir tmp;

  // An incremental update whose newest startxref is 2 bytes off; the older one stays as it was.
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.stream(4, "", "BT (Old) Tj ET");
  std::string first = b.finishTable("/Root 1 0 R");
  b.stream(4, "", "BT (New) Tj ET");
  std::string file = shiftLastStartXRef(b.finishTable("/Root 1 0 R"), 2);
  std::string path = work.Join("updated.pdf");
  ASSERT_TRUE(platform::WriteFile(path, file).ok());

  auto repaired = repairPDFStartXRefBytes(file);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->substr(0, first.size()), first);

  {
    auto opened = openPDFWithRepair(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened->repaired());
    EXPECT_NE(opened->path, path);
    EXPECT_EQ(platform::ReadFile(opened->path).value(), *repaired);
    EXPECT_EQ(opened->reader->NumPage(), 1);
    EXPECT_EQ(tmp.entries().size(), 1u);
  }
  EXPECT_TRUE(tmp.entries().empty());
  EXPECT_EQ(platform::ReadFile(path).value(), file);

  // A file that opens as it is uses no copy.
  std::string good = work.Join("good.pdf");
  ASSERT_TRUE(platform::WriteFile(good, first).ok());
  auto plain = openPDFWithRepair(good);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->repaired());
  EXPECT_EQ(plain->path, good);
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(PdfRepair, CopyThatStillFailsLeavesNothing) {
  platform::TempDir work("pdfrepair-work");
  PrivateTmpDir tmp;
  std::string file = pdf::testing::onePagePDF("Hello");
  size_t size = file.find("/Size");
  file.replace(size, 5, "/Sz  ");
  file = shiftLastStartXRef(file, 3);
  std::string path = work.Join("still-bad.pdf");
  ASSERT_TRUE(platform::WriteFile(path, file).ok());

  auto first = pdf::Open(path);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("cross-reference table not found"), std::string::npos);
  auto opened = openPDFWithRepair(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "malformed PDF: trailer missing /Size entry");
  EXPECT_TRUE(tmp.entries().empty());

  // Errors of other kinds are not repaired.
  auto other = repairPDFStartXRefOffset(path, platform::Error("malformed PDF: something else"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "malformed PDF: something else");
}

TEST(PdfSalvage, Fragments) {
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"escaped parentheses lose the backslash", R"(x (see \(note\) here) y)", {"see (note) here"}},
      {"nested parentheses stay", "(outer (inner) text)", {"outer (inner) text"}},
      {"octal letter", R"((\101BCD))", {"ABCD"}},
      {"octal above 255 reads as code points", R"((Caf\351 \400))", {"Caf\u00e9 \u0100"}},
      {"invalid UTF-8 reads as Latin-1", "(\xE9t\xE9 ok)", {"\u00e9t\u00e9 ok"}},
      {"valid UTF-8 stays", "(caf\xC3\xA9 au lait)", {"caf\u00e9 au lait"}},
      {"escapes and continuation", "(line\\nbreak\\\ncontinued)", {"line\nbreakcontinued"}},
      {"short, digits only, duplicates",
       "(abc) (12345) (Total) (Total) (  spaced out  )",
       {"Total", "spaced out"}},
      {"mostly control bytes", "(a\x01\x02\x03\x04)", {}},
      {"unclosed string at the end", "(Hello there) (never closed", {"Hello there"}},
      {"a literal that reaches endstream is none",
       "stream\n(x\x9c\x01 binary bytes\nendstream\nendobj\n(Real text)",
       {"Real text"}},
      {"endobj ends a literal too", "(abc def endobj ghi) (Next one)", {"Next one"}},
      {"a literal closed before the barrier stays", "(Kept text) endstream", {"Kept text"}},
      {"C1 control characters are not printable", "(ab\xC2\x80\xC2\x85\xC2\x9F)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findPDFLiteralStrings(c.data), c.want);
  }
  // The salvage keeps only what page content shows: the operands of Tj, ' and ", and a TJ
  // array's strings as one fragment (a word gap is a space); never the document's other strings.
  EXPECT_EQ(salvagePDFTextFromBytes("<< /Producer (GPL Ghostscript 9.18) >> BT (First line) Tj junk "
                                    "[(Sec) 20 (ond) -300 <0102> (line)] TJ (Info string) ET"),
            "First line\nSecond line");
  EXPECT_EQ(countSalvagedPDFStrings("(First line) Tj (Second line) ' (First line) Tj 1 2 (Third line) \" "
                                    "(not shown) [(no TJ after)] (Title text)"),
            3);
  struct Shown {
    std::string name;
    std::string data;
    std::vector<std::string> want;
  };
  const std::vector<Shown> shown = {
      {"an operator glued to a name is none", "(Some words) Tjx (More words) Tj", {"More words"}},
      {"an array that does not end in TJ", "[(Some words) (more)] Tf", {}},
      {"an array broken by a name keeps what follows the name",
       "[(Some words) /F1 (more words)] TJ",
       {"more words"}},
      {"an array that runs into the barrier", "[(Some words) 5 endobj ] TJ", {}},
      {"form defaults and metadata", "<< /DV (Default answer) /DA (/Helv 0 Tf 0 g) /Lang (de-DE) >>", {}},
      // What a page shows is text however short: figures alone, a page number.
      {"figures shown", "BT (1,234.56) Tj (7) ' (12345) Tj ET", {"1,234.56", "7", "12345"}},
      // A hex string shown is salvaged as a literal is, in the order of the bytes; codes that
      // read as control bytes are no text.
      {"hex strings shown",
       "(First) Tj <48656C6C6F20776F 726C64> Tj <0102> Tj [(La) <7374>] TJ << /Type /Page >> <4E6F74> Tf",
       {"First", "Hello world", "Last"}},
  };
  for (const Shown& c : shown) EXPECT_EQ(findShownPDFStrings(c.data), c.want) << c.name;
  // A long array of strings and numbers that no TJ ends is scanned once, not once per string.
  std::string longArray = "[";
  for (int i = 0; i < 300000; i++) longArray += "(Some words) 12 ";
  EXPECT_EQ(findShownPDFStrings(longArray + "] Tf (Last words) Tj"), std::vector<std::string>{"Last words"});

  std::string raw;
  size_t next = 0;
  ASSERT_TRUE(readPDFLiteralString("ab(c\\)d(e))f", 2, &raw, &next));
  EXPECT_EQ(raw, "c\\)d(e)");
  EXPECT_EQ(next, 11u);
  EXPECT_FALSE(readPDFLiteralString("ab(c", 2, &raw, &next));
  EXPECT_FALSE(readPDFLiteralString("ab(c)", 1, &raw, &next));
  EXPECT_FALSE(readPDFLiteralString("(c endstream)", 0, &raw, &next));
  EXPECT_FALSE(readPDFLiteralString("(c \\endobj)", 0, &raw, &next));
  ASSERT_TRUE(readPDFLiteralString("(c end obj)", 0, &raw, &next));
  EXPECT_EQ(raw, "c end obj");
}

// The walk exactly as described: a scan from every "(" that is not inside an earlier string.
std::vector<std::string> naiveFragments(std::string_view data) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (size_t pos = 0; pos < data.size();) {
    if (data[pos] != '(') {
      pos++;
      continue;
    }
    std::string raw;
    size_t next = 0;
    if (!readPDFLiteralString(data, pos, &raw, &next)) {
      pos++;
      continue;
    }
    std::string text(platform::unicode::TrimSpace(decodePDFLiteralString(raw)));
    if (looksLikeHumanText(text) && seen.insert(text).second) out.push_back(text);
    pos = next;
  }
  return out;
}

TEST(PdfSalvage, LinearWalkFindsTheSameFragments) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"(",  "(",  "(", "(", ")",      ")",         ")",
                                             "\\", "\\", "a", "b", "c",      "d",         "e",
                                             "f",  "g",  "h", " ", "endobj", "endstream", "end"};
  for (int round = 0; round < 5000; round++) {
    std::string data;
    size_t n = 1 + rng() % 60;
    for (size_t i = 0; i < n; i++) data += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(findPDFLiteralStrings(data), naiveFragments(data)) << data;
  }
  // Many unclosed "(" before a real string: one scan to the end is enough.
  std::string many = std::string(200000, '(') + "(Hello there)";
  EXPECT_EQ(findPDFLiteralStrings(many), std::vector<std::string>{"Hello there"});
}

// Every damaged file of the corpus salvages either to text its pages show or to nothing
// readable: never to the bytes of a compressed stream (a "(" inside one used to start a
// "literal" that ran on across endstream and endobj), nor to its Info, outline or metadata
// strings. The qpdf files' pages show "Potato" (numbered on the pages of the longer ones), and
// a few other words (qpdf-issue-149's pages show "foo" and "bar", short strings a page shows
// being text); every line of a readable salvage is one of those.
TEST(PdfSalvage, DamagedCorpusGivesPageTextOrNothing) {
  const std::map<std::string, std::string> phrase = {
      {"qpdf-append-page-content-damaged.pdf", "Potato 28\nPotato 29"},
      {"qpdf-append-xref-loop.pdf", "Potato 28\nPotato 29"},
      {"qpdf-bad11.pdf", "Salad"},
      {"qpdf-bad12.pdf", "Sandwiches"},
      {"qpdf-bad2.pdf", "Potato"},
      {"qpdf-badlin1.pdf", "Potato 0\nPotato 1"},
      {"qpdf-page-labels-num-tree-damaged.pdf", "Potato 0\nPotato 1"},
      {"qpdf-recover-xref-stream.pdf", "Potato"},
  };
  const std::regex pageLine(
      R"((Potato|potato|Salad|Sandwiches|blank|orig|override|foo|bar)([ -]\d+)?( new)?)");
  const std::string dir = std::string(CORVALEN_CORPUS_DIR) + "/pdf-damaged";
  auto entries = platform::ReadDir(dir);
  ASSERT_TRUE(entries.ok()) << dir;
  size_t readable = 0, phrases = 0;
  for (const auto& e : *entries) {
    if (!e.is_regular) continue;
    auto data = platform::ReadFile(dir + "/" + e.name);
    ASSERT_TRUE(data.ok()) << e.name;
    std::string text = salvagePDFTextFromBytes(*data);
    auto it = phrase.find(e.name);
    if (it != phrase.end()) {
      ++phrases;
      EXPECT_NE(text.find(it->second), std::string::npos) << e.name << ": " << text;
    }
    if (!salvageLooksReadable(text)) {
      EXPECT_EQ(it, phrase.end()) << e.name << " salvaged to:\n" << text;
      continue;
    }
    ++readable;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, pageLine)) << e.name << ": " << line;
    }
  }
  EXPECT_EQ(phrases, phrase.size());
  EXPECT_GE(readable, 50u);
}

TEST(PdfSalvage, Filters) {
  EXPECT_FALSE(looksLikeHumanText("abc"));
  EXPECT_TRUE(looksLikeHumanText("abcd"));
  EXPECT_FALSE(looksLikeHumanText("1234"));
  EXPECT_FALSE(looksLikeHumanText("a\x01\x02\x03"));
  EXPECT_FALSE(looksLikeHumanText("ab\x01\x02\x03\x04\x05\x06"));  // 2 of 8 printable
  EXPECT_TRUE(looksLikeHumanText("abc\x01"));                      // 3 of 4 printable
  EXPECT_FALSE(looksLikeHumanText("ab\u0080\u0085\u009f"));        // C1 controls: 2 of 5 printable
  EXPECT_TRUE(looksLikeHumanText("ab\u0085cd"));                   // 4 of 5 printable
  EXPECT_TRUE(looksLikeHumanText("ab\u00a0\u00e9"));               // no-break space and letters print
}

TEST(PdfSalvage, Readable) {
  EXPECT_FALSE(salvageLooksReadable("ab cd"));
  EXPECT_FALSE(salvageLooksReadable(""));
  // The salvage takes only what pages show: one real word is text.
  EXPECT_TRUE(salvageLooksReadable("Potato"));
  EXPECT_FALSE(salvageLooksReadable("Potato x1 x2 x3"));  // 1 word of 4 fields
  EXPECT_TRUE(salvageLooksReadable("hello world"));
  EXPECT_FALSE(salvageLooksReadable("hello x1 x2 x3 x4 x5 x6 world"));  // 2 words of 8 fields
  EXPECT_TRUE(salvageLooksReadable("hello x1 x2 x3 x4 world"));         // 2 words of 6 fields
  EXPECT_FALSE(salvageLooksReadable("abc12 abc12"));                    // letters are 60% of each field
  EXPECT_TRUE(salvageLooksReadable("abc1 abc2"));                       // letters are 75% of each field
}

TEST(PdfDiagnoseTool, Answers) {
  platform::TempDir work("pdfrepair-work");
  base::ToolResult r = toolPDFDiagnose(base::ToolArgs::object());
  EXPECT_EQ(r.tool_name, "pdf_diagnose");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "path is required");

  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = 12;
  EXPECT_EQ(toolPDFDiagnose(args).error, "path is required");

  args["path"] = work.Join("missing.pdf");
  EXPECT_EQ(toolPDFDiagnose(args).error, "file not found at " + work.Join("missing.pdf"));

  std::string p = work.Join("text.txt");
  ASSERT_TRUE(platform::WriteFile(p, "").ok());
  args["path"] = p;
  r = toolPDFDiagnose(args);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, diagnosePDFBytes("").summary(p));
}

TEST(PdfSalvage, StreamBodiesWithAFilterAreNoText) {
  // Bytes of compressed or encoded streams that happen to hold a "(...)" run: before, salvage
  // showed them as text. The literals of a stream without a filter are still found.
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> want;
  };
  const std::string shown =
      "4 0 obj\n<< /Length 30 >>\nstream\nBT (Shown words here) Tj ET\nendstream\nendobj\n";
  const std::vector<Case> cases = {
      {"flate body",
       "5 0 obj\n<< /Length 40 /Filter /FlateDecode >>\nstream\nx\x9c\x01(Hidden words in "
       "here)\x02\nendstream\nendobj\n" +
           shown,
       {"Shown words here"}},
      {"filter array, CR LF",
       "5 0 obj\r\n<< /Filter [/ASCII85Decode /FlateDecode] /Length 9 >>\r\nstream\r\n(Encoded words "
       "too)\r\nendstream\r\nendobj\r\n" +
           shown,
       {"Shown words here"}},
      {"no endstream",
       shown + "5 0 obj\n<< /Filter /FlateDecode >>\nstream\n(Runs to the end of the file)",
       {"Shown words here"}},
      {"plain stream", shown, {"Shown words here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(findPDFLiteralStrings(c.data), c.want) << c.name;
}

// An object that an incremental update replaced is no longer the document's: its text is not
// salvaged beside the new one. A second document put after the first replaces none of it.
TEST(PdfSalvage, AReplacedRevisionIsNotSalvaged) {
  auto revisions = [](const std::string& first, const std::string& second) {
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 5 0 R] >>");
    b.stream(4, "", "BT (" + first + ") Tj ET");
    b.stream(5, "", "BT (Kept in every revision) Tj ET");
    b.finishTable("/Root 1 0 R");
    b.stream(4, "", "BT (" + second + ") Tj ET");
    return b.finishTable("/Root 1 0 R");
  };
  const std::string updated = revisions("The old words", "The new words");
  EXPECT_EQ(salvagePDFTextFromBytes(updated), "Kept in every revision\nThe new words");
  EXPECT_EQ(salvagePDFTextFromBytes(updated + std::string(70 << 10, '\0')),
            "Kept in every revision\nThe new words");
  const std::string two =
      pdf::testing::onePagePDF("The first document") + pdf::testing::onePagePDF("The second one");
  EXPECT_EQ(salvagePDFTextFromBytes(two), "The first document\nThe second one");
}

TEST(PdfDiagnosis, AHugeFileIsReadOnlyWhereItNeeds) {
  // A 3 GiB sparse file with a PDF's head and tail: the diagnosis reads its first 256 MiB and its
  // last MiB, finds the markers of both ends, and keeps no more than that.
  platform::TempDir dir("diagnose");
  std::string path = dir.Join("huge.pdf");
  const std::string head = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  const std::string tail = "\ntrailer\n<< /Root 1 0 R >>\nstartxref\n2000000000\n%%EOF\n";
  ASSERT_TRUE(platform::WriteFile(path, head).ok());
  const uint64_t size = uint64_t{3} << 30;
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(size - tail.size()), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    std::fclose(f);
  }
  auto d = diagnosePDFFile(path);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->bytes.size(), kMaxDiagnosedBytes);
  EXPECT_TRUE(d->diagnosis.hasHeader);
  EXPECT_TRUE(d->diagnosis.hasEOF);
  EXPECT_TRUE(d->diagnosis.hasTrailer);
  EXPECT_EQ(d->diagnosis.declaredXRefOffset, 2000000000);
  // The section startxref names lies in the part not read: no issue is made up about it.
  EXPECT_EQ(d->diagnosis.issues, std::vector<std::string>{"missing xref table"});
}

}  // namespace
}  // namespace tools::extract
