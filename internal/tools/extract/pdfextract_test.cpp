#include "internal/tools/extract/pdfextract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"
#include "pdf/plaintext.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

const std::string kCorpus = CORVALEN_CORPUS_DIR;
const std::string kPdfTestdata = std::string(CORVALEN_SOURCE_DIR) + "/pdf/testdata";
const std::string kSep(pageSeparator);

// A Helvetica font whose every glyph is 500 units wide (5 units at size 10).
std::string fixedWidthFont() {
  std::string widths;
  for (int c = 32; c <= 126; c++) widths += "500 ";
  return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [" +
         widths + "] >>";
}

// A document with one page per content stream, all using the font F1.
std::string pagesPDF(const std::vector<std::string>& contents) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < contents.size(); i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
  b.obj(3, fixedWidthFont());
  for (size_t i = 0; i < contents.size(); i++) {
    uint32_t n = 10 + 2 * static_cast<uint32_t>(i);
    b.obj(n,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
          "/Contents " +
              std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", contents[i], true);
  }
  return b.finishTable("/Root 1 0 R");
}

// An environment variable set for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A folder of its own for the test's files.
class PdfExtractTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_.Join(name);
    EXPECT_TRUE(platform::WriteFile(p, bytes).ok());
    return p;
  }
  base::ToolResult extract(const std::string& path) {
    base::ToolArgs args = base::ToolArgs::object();
    args["path"] = path;
    return toolPDFExtract(args);
  }
  platform::TempDir dir_{"pdftext-test"};
};

// A page that reads empty after its stream's end was guessed says how the stream was read.
TEST_F(PdfExtractTest, AnEmptyPageSaysWhereItsStreamWasCut) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.obj(4, "<< >>\nstream\n");
  std::string p = write("cut.pdf", b.finishTable("/Root 1 0 R"));
  extractedText routed = extractPDFRoute(p);
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(
      routed.error->message(),
      "PDF text extraction failed: page 1 is empty; page 1: content stream 4 0 R had no usable length; it "
      "was read up to the end of its object");
}

// A page tree without pages leaves nothing to read, as text or as pictures: the answer says so.
TEST_F(PdfExtractTest, APDFWithoutPagesSaysSo) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  std::string p = write("nopages.pdf", b.finishTable("/Root 1 0 R"));
  extractedText routed = extractPDFRoute(p);
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(routed.error->message(), "PDF text extraction failed: this PDF has no pages");
}

// A stream read past its missing length that several pages share is said once, with the count
// of pages that use it; a stream of one page is said of that page.
TEST_F(PdfExtractTest, AStreamSharedByPagesIsWarnedOfOnce) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 11 0 R 12 0 R 13 0 R] /Count 4 >>");
  b.obj(4, "<< >>\nstream\nBT /F1 12 Tf (Shared words) Tj ET");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.obj(6, "<< >>\nstream\nBT /F1 12 Tf (Own words) Tj ET\nendstream");
  const std::string res = "/Resources << /Font << /F1 5 0 R >> >>";
  for (uint32_t n : {10, 11, 12}) b.obj(n, "<< /Type /Page /Parent 2 0 R " + res + " /Contents 4 0 R >>");
  b.obj(13, "<< /Type /Page /Parent 2 0 R " + res + " /Contents 6 0 R >>");
  base::ToolResult r = extract(write("shared.pdf", b.finishTable("/Root 1 0 R")));
  ASSERT_TRUE(r.success) << r.error;
  auto [body, warnings] = splitExtractWarnings(r.output);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "content stream 4 0 R had no usable length; it was read up to the end of its object; 3 pages "
                "use it",
                "page 4: content stream 6 0 R had no usable length; it was read up to its end marker",
                "4 pages read from the PDF text layer"}));
}

TEST_F(PdfExtractTest, OnePageTextLayer) {
  std::string p = write("hello.pdf", pdf::testing::onePagePDF("Hello world"));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "pdf_extract");
  EXPECT_EQ(r.output, "Hello world\n\n[corvalen_warnings]\n- 1 page read from the PDF text layer\n");

  extractedText routed = extractRawText(p);
  ASSERT_TRUE(routed.ok()) << routed.error->message();
  EXPECT_EQ(routed.text, "Hello world");
  EXPECT_EQ(routed.method, "pdf_extract");
  EXPECT_EQ(base::WarningTexts(routed.warnings),
            std::vector<std::string>{"1 page read from the PDF text layer"});
}

// The note counts the pages read, whatever the page tree's Count claims.
TEST_F(PdfExtractTest, PagesReadNoteCountsThePagesRead) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 2147483648 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf 72 720 Td (Only page) Tj ET");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  base::ToolResult r = extract(write("lying-count.pdf", b.finishTable("/Root 1 0 R")));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "Only page\n\n[corvalen_warnings]\n- 1 page read from the PDF text layer\n");
}

// A blank page (it draws no text) stays as an empty page, so the third page is still the third
// where the parse numbers its pages.
TEST_F(PdfExtractTest, BlankMiddlePage) {
  std::string p = write("three.pdf", pagesPDF({"BT /F1 12 Tf 72 720 Td (First page text) Tj ET", "",
                                               "BT /F1 12 Tf 72 720 Td (Third page text) Tj ET"}));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "First page text" + kSep + kSep +
                          "Third page text\n\n[corvalen_warnings]\n- 3 pages read from the PDF text layer\n");
  // The router's text holds the pages as they print, and their places apart from it.
  extractedText routed = extractRawText(p);
  EXPECT_EQ(routed.text, "First page text\n\f\n\n\f\nThird page text");
  EXPECT_EQ(pageViews(routed.text, routed.pages),
            (std::vector<std::string_view>{"First page text", "", "Third page text"}));

  // The parse answer numbers the pages as the file does; a blank first or last page counts too.
  auto reg = NewRegistry();
  std::string edges =
      write("edges.pdf", pagesPDF({"", "BT /F1 12 Tf 72 720 Td (Second page text) Tj ET", ""}));
  for (const auto& [file, pages] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {p, {"First page text", "", "Third page text"}}, {edges, {"", "Second page text", ""}}}) {
    SCOPED_TRACE(file);
    base::ToolArgs args = base::ToolArgs::object();
    args["path"] = file;
    base::ToolResult parsed = reg->Dispatch("document_parse", args);
    ASSERT_TRUE(parsed.success) << parsed.error;
    auto rec = platform::json::Parse(parsed.output);
    ASSERT_TRUE(rec.ok());
    ASSERT_TRUE((*rec)["pages"].is_array()) << parsed.output;
    std::vector<std::string> got;
    for (size_t i = 0; i < (*rec)["pages"].size(); i++) {
      EXPECT_EQ((*rec)["pages"][i]["number"], static_cast<int>(i) + 1);
      got.push_back((*rec)["pages"][i]["text"].get<std::string>());
    }
    EXPECT_EQ(got, pages);
    const std::string want = pages[0].empty() ? "Second page text" : "Third page text";
    for (const auto& block : (*rec)["text_blocks"]) {
      if (block["text"] == want) {
        EXPECT_EQ(block["page"], pages[0].empty() ? 2 : 3);
      }
    }
  }
}

// What the reader did not read is not text: a last page that is blank or failed, or a first one,
// leaves no mark of the reader's in the raw text, which holds the pages as they print (a form
// feed on a line of its own between them); the page list keeps every page's place.
TEST_F(PdfExtractTest, ABlankOrFailedPageLeavesNoMarkInTheRawText) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 12 0 R] /Count 2 >>");
  b.obj(3, fixedWidthFont());
  const std::string res = "/Resources << /Font << /F1 3 0 R >> >>";
  b.obj(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + res + " /Contents 11 0 R >>");
  b.stream(11, "", "BT /F1 12 Tf 72 720 Td (First page text) Tj ET");
  b.obj(12, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + res + " /Contents 13 0 R >>");
  b.stream(13, "/Filter /NoSuchFilter", "BT /F1 12 Tf (Lost) Tj ET");
  struct Case {
    std::string file, raw;
    std::vector<std::string> pages;
  } cases[] = {
      {write("blank-last.pdf", pagesPDF({"BT /F1 12 Tf 72 720 Td (First page text) Tj ET", ""})),
       "First page text",
       {"First page text", ""}},
      {write("failed-last.pdf", b.finishTable("/Root 1 0 R")), "First page text", {"First page text", ""}},
      {write("blank-ends.pdf", pagesPDF({"", "BT /F1 12 Tf 72 720 Td (Middle) Tj ET", ""})),
       "\n\f\nMiddle",
       {"", "Middle", ""}},
  };
  auto reg = NewRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    base::ToolResult parsed =
        reg->Dispatch("document_parse", base::ToolArgs{{"path", c.file}, {"include_raw", "true"}});
    ASSERT_TRUE(parsed.success) << parsed.error;
    auto rec = platform::json::Parse(parsed.output);
    ASSERT_TRUE(rec.ok());
    const std::string raw = (*rec)["raw_text"].get<std::string>();
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(raw.find('\x1e'), std::string::npos);
    EXPECT_EQ(raw.find("corvalen-page"), std::string::npos);
    std::vector<std::string> pages;
    for (const auto& page : (*rec)["pages"]) pages.push_back(page["text"].get<std::string>());
    EXPECT_EQ(pages, c.pages);
    // The text a command prints holds each page's place, the blank last one too.
    auto read = reg->documentTextOrParse(c.file);
    auto* text = std::get_if<Registry::documentText>(&read);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, c.raw);
    EXPECT_EQ(text->pages.size(), c.pages.size());
  }
}

// A page whose text cleans to nothing (only blanks) stays as an empty page between its
// separators, so the third page is still the third.
TEST_F(PdfExtractTest, PageThatCleansToNothingStaysAnEmptyPage) {
  std::string p = write("blanks.pdf", pagesPDF({"BT /F1 12 Tf 72 720 Td (First page text) Tj ET",
                                                "BT /F1 12 Tf 72 720 Td (      ) Tj ET",
                                                "BT /F1 12 Tf 72 720 Td (Third page text) Tj ET"}));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "First page text" + kSep + kSep +
                          "Third page text\n\n[corvalen_warnings]\n- 3 pages read from the PDF text layer\n");
}

// A long document is read by several threads; its text is the pages' texts in page order,
// blank pages, pages that clean to nothing and rebuilt pages where they stand, the same on
// every read.
TEST_F(PdfExtractTest, ManyPagesComeOutInPageOrder) {
  std::vector<std::string> contents;
  std::string want;
  for (int i = 1; i <= 41; i++) {
    std::string text = "Page " + std::to_string(i) + " says hello";
    if (i > 1) want += kSep;
    if (i % 10 == 0) {
      contents.push_back("");  // blank: an empty page
      continue;
    }
    if (i % 7 == 0) {
      contents.push_back("BT /F1 12 Tf 72 720 Td (      ) Tj ET");  // cleans to nothing
      continue;
    }
    contents.push_back("BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET");
    want += text;
  }
  std::string p = write("many.pdf", pagesPDF(contents));
  for (int round = 0; round < 5; round++) {
    auto opened = openPDFWithRepair(p);
    ASSERT_TRUE(opened) << opened.error().message();
    pdfTextLayer layer = extractPDFText(*opened->reader);
    EXPECT_EQ(layer.pages, 41);
    ASSERT_EQ(layer.text, want) << "round " << round;
  }

  // Pages in object streams, read concurrently from the document's one cache.
  std::string flat = write("flat.pdf", pdf::testing::largeFlatPDF(60, true, 3));
  auto opened = openPDFWithRepair(flat);
  ASSERT_TRUE(opened) << opened.error().message();
  pdfTextLayer layer = extractPDFText(*opened->reader);
  std::vector<std::string> pages = splitPageTexts(layer.text);
  ASSERT_EQ(pages.size(), 60u);
  for (int i = 0; i < 60; i++) {
    EXPECT_EQ(pages[static_cast<size_t>(i)].rfind("Page " + std::to_string(i + 1) + " line 1: the quick", 0),
              0u)
        << pages[static_cast<size_t>(i)];
  }
}

// A page that does not parse ends a long document's text layer in the guard, as it ends a
// short one's, whichever thread meets it.
TEST_F(PdfExtractTest, ABrokenPageAmongManyEndsInTheGuard) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < 20; i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count 20 >>");
  b.obj(3, fixedWidthFont());
  for (uint32_t i = 0; i < 20; i++) {
    uint32_t n = 10 + 2 * i;
    std::string dict = "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                       std::to_string(n + 1) + " 0 R";
    b.obj(n, i == 12 ? dict : dict + " >>");  // page 13's dictionary never closes
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (Page text " + std::to_string(i + 1) + ") Tj ET");
  }
  base::ToolResult r = extract(write("broken-page.pdf", b.finishTable("/Root 1 0 R")));
  // The guard's salvage reads the literal strings of every page.
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output.rfind("Page text 1\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("Page text 20"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("- this PDF was damaged; the text was recovered\n"), std::string::npos) << r.output;
}

// Each glyph placed on its own, 0.5 units after the previous one and 3 units between words.
std::string glyphByGlyph(const std::string& text, double y) {
  std::string content = "BT /F1 10 Tf ";
  double x = 72;
  for (char c : text) {
    if (c == ' ') {
      x += 3;
      continue;
    }
    content +=
        "1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm (" + std::string(1, c) + ") Tj ";
    x += 5.5;
  }
  return content + "ET";
}

TEST_F(PdfExtractTest, GlyphByGlyphPageIsRebuiltWithSpaces) {
  std::string p =
      write("glyphs.pdf",
            pagesPDF({glyphByGlyph("Total due for March", 700) + "\n" + glyphByGlyph("Paid in full", 680)}));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(
      r.output,
      "Total due for March\nPaid in full\n\n[corvalen_warnings]\n- 1 page read from the PDF text layer\n");
}

// A page with almost no spaces whose rebuild would glue words the plain text keeps apart (turned
// strings one above the other read as one line by the rebuild) keeps its plain text, though the
// rebuild has more spaces (it sees a word gap the plain text takes for none).
TEST_F(PdfExtractTest, RebuildThatGluesWordsIsNotUsed) {
  const std::string a(40, 'a');
  std::string turned;
  for (const char* w : {"cd 100", "ef 115", "gh 130"}) {
    std::string s(w);
    turned += "BT /F1 10 Tf 0 1 -1 0 300 " + s.substr(3) + " Tm (" + s.substr(0, 2) + ") Tj ET ";
  }
  std::string p = write("turned.pdf", pagesPDF({"BT /F1 10 Tf 1 0 0 1 10 700 Tm (" + a +
                                                ") Tj 1 0 0 1 211.3 700 Tm (b) Tj ET " + turned}));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, a + "b\ncd\nef\ngh\n\n[corvalen_warnings]\n- 1 page read from the PDF text layer\n");
}

TEST_F(PdfExtractTest, PunctuationAtPageStartKeepsTheSeparator) {
  std::string p =
      write("punct.pdf", pagesPDF({"BT /F1 12 Tf 72 720 Td (Page one ends) Tj ET",
                                   "BT /F1 12 Tf 72 720 Td (. page two starts with a dot) Tj ET"}));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output,
            "Page one ends" + kSep +
                ". page two starts with a dot\n\n[corvalen_warnings]\n- 2 pages read from the PDF text "
                "layer\n");
}

// The startxref number of the one table moved by `delta`.
std::string shiftStartXRef(std::string file, int delta) {
  size_t at = file.rfind("startxref\n");
  size_t digits = at + 10;
  size_t end = file.find('\n', digits);
  long v = std::stol(file.substr(digits, end - digits));
  file.replace(digits, end - digits, std::to_string(v + delta));
  return file;
}

TEST_F(PdfExtractTest, StartXRefFewBytesOffReadsThroughTemporaryCopy) {
  std::string p = write("offset.pdf", shiftStartXRef(pdf::testing::onePagePDF("Repaired text here"), 3));
  std::string before = platform::ReadFile(p).value();

  platform::TempDir tmp("pdftext-tmpdir");
  const char* old = std::getenv("TMPDIR");
  std::string oldValue = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    auto opened = openPDFWithRepair(p);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened->repaired());
    EXPECT_EQ(opened->path.rfind(tmp.path() + "/corvalen-pdf-repair-", 0), 0u) << opened->path;
    EXPECT_TRUE(platform::FileExists(opened->path));
    std::string copy = opened->path;
    opened->Close();
    EXPECT_FALSE(platform::FileExists(copy));
  }
  base::ToolResult r = extract(p);
  auto left = platform::ReadDir(tmp.path());
  if (old)
    setenv("TMPDIR", oldValue.c_str(), 1);
  else
    unsetenv("TMPDIR");

  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "Repaired text here\n\n[corvalen_warnings]\n- 1 page read from the PDF text layer\n");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty()) << (*left)[0].name;
  EXPECT_EQ(platform::ReadFile(p).value(), before) << "the input must never change";
}

// Runs a program the test needs (qpdf, pdfunite) and fails the test when it does not end well.
void runTool(const std::string& program, const std::vector<std::string>& args) {
  auto run = platform::RunProgram(program, args);
  ASSERT_TRUE(run.ok()) << program << ": " << run.error().message();
  EXPECT_EQ(run->ErrorText(), "") << program << ": " << run->err;
}

// Two files merged by pdfunite keep the first file's trailer, whose Size is below the objects
// the merged table lists (the catalog among them): the table's entries are read, as the text
// layer of both pages.
TEST_F(PdfExtractTest, AFileMergedByPdfuniteReadsBothPages) {
  std::string a = write("a.pdf", pagesPDF({"BT /F1 12 Tf 72 720 Td (Invoice 4471 for garden tools) Tj ET",
                                           "BT /F1 12 Tf 72 720 Td (Delivery note for the tools) Tj ET"}));
  std::string b = write("b.pdf", pdf::testing::onePagePDF("Receipt for the second order"));
  std::string merged = dir_.path() + "/merged.pdf";
  runTool("pdfunite", {a, b, merged});
  auto bytes = platform::ReadFile(merged);
  ASSERT_TRUE(bytes.ok());
  const std::string tail = bytes->substr(bytes->rfind("trailer"));
  auto number = [&](const std::string& key) {
    size_t at = tail.find(key);
    return at == std::string::npos ? -1 : std::stoll(tail.substr(at + key.size()));
  };
  ASSERT_GT(number("/Root "), 0) << tail;
  ASSERT_LT(number("/Size "), number("/Root ")) << tail;

  extractedText routed = extractPDFRoute(merged);
  ASSERT_TRUE(routed.ok()) << routed.error->message();
  EXPECT_EQ(routed.method, "pdf_extract");
  EXPECT_EQ(pageViews(routed.text, routed.pages),
            (std::vector<std::string_view>{"Invoice 4471 for garden tools", "Delivery note for the tools",
                                           "Receipt for the second order"}));
  EXPECT_EQ(base::WarningTexts(routed.warnings),
            std::vector<std::string>{"3 pages read from the PDF text layer"});
  EXPECT_FALSE(routed.incomplete);
}

// A linearized file cut short (a download that stopped) ends with its first page's section,
// whose startxref is 0 and whose older section is not in the file: the objects that are there
// are read, and the answer says the file ends early, and which pages it lacks.
TEST_F(PdfExtractTest, ALinearizedFileCutShortReadsWhatIsThere) {
  // The first 90% of qpdf's linearized file of 30 pages: every page is there.
  auto whole = platform::ReadFile(kCorpus + "/pdf-text/qpdf-lin5.pdf");
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 27464u);
  std::string cut = write("lin-cut.pdf", whole->substr(0, whole->size() * 9 / 10));
  extractedText routed = extractPDFRoute(cut);
  ASSERT_TRUE(routed.ok()) << routed.error->message();
  EXPECT_EQ(routed.method, "pdf_extract");
  std::string want;
  for (int i = 0; i < 30; i++)
    want += (i > 0 ? std::string(printedPageBreak) : "") + fmt::format("Potato {}", i);
  EXPECT_EQ(routed.text, want);
  EXPECT_EQ(routed.pages.size(), 30u);
  EXPECT_EQ(base::WarningTexts(routed.warnings),
            (std::vector<std::string>{"this PDF ends early (perhaps an unfinished download): it has 24717 of "
                                      "the 27464 bytes it says it has, and what is there was read",
                                      "30 pages read from the PDF text layer"}));
  EXPECT_FALSE(routed.incomplete);

  // Pages in object streams, cut in its last pages: those before the cut are read, and the pages
  // past it are counted lost.
  std::vector<std::string> pages;
  for (int i = 1; i <= 12; i++) {
    std::string lines;
    for (int l = 0; l < 30; l++)
      lines += fmt::format("BT /F1 10 Tf 72 {} Td (Page {} line {} of the long report) Tj ET\n", 750 - 20 * l,
                           i, l);
    pages.push_back(lines);
  }
  std::string plain = write("report.pdf", pagesPDF(pages));
  std::string lin = dir_.path() + "/report-lin.pdf";
  runTool("qpdf", {"--linearize", "--object-streams=generate", "--compress-streams=n", plain, lin});
  auto linBytes = platform::ReadFile(lin);
  ASSERT_TRUE(linBytes.ok());
  std::string part = write("report-cut.pdf", linBytes->substr(0, linBytes->size() * 3 / 4));
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = part;
  pdfExtractAnswer answer = runPDFExtract(args);
  ASSERT_TRUE(answer.result.success) << answer.result.error;
  auto [body, warnings] = splitExtractWarnings(answer.result.output);
  EXPECT_NE(body.find("Page 1 line 0 of the long report"), std::string::npos) << body;
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("this PDF ends early (perhaps an unfinished download): it has ", 0), 0u)
      << warnings[0];
  EXPECT_GT(answer.pagesLost, 0);
  EXPECT_EQ(warnings[1], fmt::format("{} of the 12 pages the PDF lists {} not in the file", answer.pagesLost,
                                     answer.pagesLost == 1 ? "is" : "are"));
}

// The encrypted fixtures of the reader (pdf/testdata: "-user" files need a user password) and the
// encrypted corpus files, split by whether the empty user password opens them.
std::vector<std::string> lockedFiles() {
  std::vector<std::string> out;
  const auto entries = platform::ReadDir(kPdfTestdata).value();
  for (const auto& e : entries) {
    if (e.name.size() > 9 && e.name.substr(e.name.size() - 9) == "-user.pdf")
      out.push_back(kPdfTestdata + "/" + e.name);
  }
  for (const char* name :
       {"qpdf-c-r5-in.pdf", "qpdf-c-r6-in.pdf", "qpdf-enc-R2_V1_U-view_O-master.pdf",
        "qpdf-enc-R3_V2_U-view_O-view.pdf", "qpdf-enc-XI-R6_V5_U-view_O-master.pdf",
        "qpdf-enc-XI-R6_V5_U-view_attachments_cleartext-metadata.pdf", "qpdf-enc-XI-long-password.pdf",
        "qpdf-enc-long-password.pdf", "qpdf-encrypted-40-bit-R3.pdf", "qpdf-job-json-encrypt-128.pdf",
        "qpdf-job-json-encrypt-40.pdf", "qpdf-short-O-U.pdf"}) {
    out.push_back(kCorpus + "/pdf-encrypted/" + name);
  }
  return out;
}

TEST_F(PdfExtractTest, UserPasswordIsLocked) {
  auto reg = NewRegistry();
  for (const std::string& p : lockedFiles()) {
    SCOPED_TRACE(p);
    base::ToolResult r = extract(p);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(
        r.error,
        "This PDF is locked with a password. Open it, save a copy without the password, and try again.");
    // The router stops on the lock by its kind, not by the sentence.
    base::ToolArgs pathOnly = base::ToolArgs::object();
    pathOnly["path"] = p;
    EXPECT_EQ(runPDFExtract(pathOnly).lock, pdf::kInvalidPasswordKind);
    extractedText routed = extractPDFRoute(p);
    ASSERT_FALSE(routed.ok());
    EXPECT_TRUE(pdf::IsInvalidPassword(*routed.error));

    base::ToolArgs args = base::ToolArgs::object();
    args["path"] = p;
    base::ToolResult parsed = reg->Dispatch("document_parse", args);
    ASSERT_TRUE(parsed.success) << parsed.error;
    auto rec = platform::json::Parse(parsed.output);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ((*rec)["status"], "failed");
    EXPECT_EQ((*rec)["method"], "pdf_extract");
  }
}

TEST_F(PdfExtractTest, EmptyPasswordFilesRead) {
  std::vector<std::pair<std::string, std::string>> files;
  const auto entries = platform::ReadDir(kPdfTestdata).value();
  for (const auto& e : entries) {
    bool user = e.name.size() > 9 && e.name.substr(e.name.size() - 9) == "-user.pdf";
    if (!user && platform::Ext(e.name) == ".pdf")
      files.push_back({kPdfTestdata + "/" + e.name, "Hello encrypted world"});
  }
  ASSERT_GE(files.size(), 8u);
  for (const char* name :
       {"qpdf-V4-aes-clearmeta.pdf", "qpdf-V4-aes.pdf", "qpdf-V4-clearmeta.pdf", "qpdf-V4.pdf",
        "qpdf-enc-R2_V1.pdf", "qpdf-enc-R2_V1_O-master.pdf", "qpdf-enc-R3_V2.pdf",
        "qpdf-enc-R3_V2_O-master.pdf", "qpdf-enc-XI-R6_V5_O-master.pdf", "qpdf-metadata-crypt-filter.pdf"}) {
    files.push_back({kCorpus + "/pdf-encrypted/" + name, "Potato 5"});
  }
  files.push_back({kCorpus + "/pdf-encrypted/qpdf-bad-encryption-length.pdf", "Potato"});
  files.push_back({kCorpus + "/pdf-encrypted/qpdf-encrypted-positive-P.pdf", "Potato"});
  for (const auto& [p, phrase] : files) {
    SCOPED_TRACE(p);
    base::ToolResult r = extract(p);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NE(r.output.find(phrase), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("damaged"), std::string::npos) << r.output;
  }
}

// Bytes after the last %%EOF, however many, leave the file as it was: 70 KiB of NULs after an
// encrypted file.
TEST_F(PdfExtractTest, ALongTailAfterTheEndStillOpens) {
  for (const char* name : {"qpdf-V4-aes.pdf", "qpdf-enc-R3_V2.pdf", "qpdf-enc-XI-R6_V5_O-master.pdf"}) {
    SCOPED_TRACE(name);
    auto bytes = platform::ReadFile(kCorpus + "/pdf-encrypted/" + name);
    ASSERT_TRUE(bytes.ok());
    base::ToolResult r = extract(write(name, *bytes + std::string(70 << 10, '\0')));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NE(r.output.find("Potato 5"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("damaged"), std::string::npos) << r.output;
  }
}

TEST_F(PdfExtractTest, TruncatedFileIsSalvaged) {
  std::string full = pdf::testing::onePagePDF("Invoice number 4471 for garden tools");
  // Cut before the cross-reference table: no xref, no trailer, no startxref.
  std::string cut = full.substr(0, full.find("xref\n"));
  std::string p = write("cut.pdf", cut);
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.output.find("Invoice number 4471 for garden tools"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n\n[corvalen_warnings]\n- this PDF was damaged; the text was recovered\n"),
            std::string::npos)
      << r.output;

  std::string garbled =
      write("garbled.pdf", "%PDF-1.4\n garbage (Dear customer, your order has shipped) Tj junk\n");
  r = extract(garbled);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(
      r.output,
      "Dear customer, your order has shipped\n\n[corvalen_warnings]\n- this PDF was damaged; the text was "
      "recovered\n");

  // Strings that no page shows (Info, metadata) are not the document's text: with none shown,
  // the answer is the diagnosis, here a file that ends before the end a PDF's writer puts last.
  std::string info = write("info.pdf",
                           "%PDF-1.4\n1 0 obj << /Producer (GPL Ghostscript 9.18) /Lang (de-DE) "
                           "/Title (Dear customer, your order has shipped) >> endobj\n");
  r = extract(info);
  EXPECT_FALSE(r.success) << r.output;
  EXPECT_EQ(r.error, "the file ends early (perhaps an unfinished download): download or copy it again");
  EXPECT_EQ(r.kind, platform::ErrorKind::kUnexpectedEOF);
}

TEST_F(PdfExtractTest, PrevLoopIsSalvagedNotRendered) {
  // An incremental update whose Prev points at itself: the page tree lies only in the older
  // section, which the chain never reaches. The open fails, and the text comes from the salvage
  // (with its damage warning) instead of from rendering the pages.
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf 72 720 Td (Invoice number 4471 for garden tools) Tj ET");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.finishTable("/Root 1 0 R");
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Lang (en) >>");
  std::string f = b.finishTable("/Root 1 0 R");
  size_t newest = f.rfind("\nxref\n") + 1;
  size_t prev = f.rfind("/Prev ") + 6;
  f.replace(prev, f.find(' ', prev) - prev, std::to_string(newest));
  // (The newest table lies before its trailer, so the edit moves nothing that startxref names.)
  base::ToolResult r = extract(write("prev-loop.pdf", f));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output.rfind("Invoice number 4471 for garden tools\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\n\n[corvalen_warnings]\n- this PDF was damaged; the text was recovered\n"),
            std::string::npos)
      << r.output;
}

TEST_F(PdfExtractTest, ReaderFailureEndsInTheGuard) {
  // qpdf's bad3: the repaired pointer reaches a table whose catalog does not parse, so the
  // repaired copy does not open either; the copy is gone afterwards, and the one word its page
  // shows is the salvaged text.
  platform::TempDir tmp("pdftext-tmpdir");
  const char* old = std::getenv("TMPDIR");
  std::string oldValue = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  base::ToolResult r = extract(kCorpus + "/pdf-damaged/qpdf-bad3.pdf");
  auto left = platform::ReadDir(tmp.path());
  if (old)
    setenv("TMPDIR", oldValue.c_str(), 1);
  else
    unsetenv("TMPDIR");

  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "Potato\n\n[corvalen_warnings]\n- this PDF was damaged; the text was recovered\n");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());

  // A document that opens but whose page object does not parse: reading the pages raises
  // inside the reader, and the guard answers.
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R");
  b.stream(4, "", "BT (x) Tj ET");
  r = extract(write("bad-page.pdf", b.finishTable("/Root 1 0 R")));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.rfind("PDF parser crashed on this file (unexpected non-name key keyword(endobj) parsing "
                          "dictionary). Corvalen already tried parser recovery first. ",
                          0),
            0u)
      << r.error;
}

TEST_F(PdfExtractTest, UnreadableFailures) {
  base::ToolResult r = toolPDFExtract(base::ToolArgs::object());
  EXPECT_EQ(r.error, "path is required");
  r = extract(dir_.Join("missing.pdf"));
  EXPECT_EQ(r.error,
            "file not found at " + dir_.Join("missing.pdf") +
                " \u2014 check the path. Try list_dir on workspace/uploads to see what's actually there.");
  r = extract(write("empty.pdf", ""));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(
      r.error.rfind("this PDF could not be opened, even after repair. Detected issues: missing %PDF- header; "
                    "missing %%EOF marker; missing trailer block; missing startxref pointer; missing xref "
                    "table. Recommended action: This PDF is structurally incomplete.",
                    0),
      0u)
      << r.error;
}

TEST_F(PdfExtractTest, NoTextLayerHandsOverAndExplains) {
  // A valid page that draws only a rectangle: no text and no fragments. Without Tesseract the
  // OCR hand-off fails, and the answer explains.
  platform::TempDir emptyBin("pdftext-nobin");
  ScopedEnv path("PATH", emptyBin.path());
  ScopedEnv tesseract("TESSERACT_CMD", "");
  std::string p = write("drawing.pdf", pagesPDF({"0 0 100 100 re f"}));
  base::ToolResult r = extract(p);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(
      r.output,
      "(no text found \u2014 This file appears to have no usable text layer. If it is visually readable, run "
      "OCR or export it again with text preserved.)");
}

// A page that fails is named in a warning and stays as an empty page, so the page after it is
// still the third; a form that fails is named on its page, and what the page shows besides stays.
TEST_F(PdfExtractTest, AFailedPageIsNamedAndKeepsItsPlace) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 12 0 R 14 0 R] /Count 3 >>");
  b.obj(3, fixedWidthFont());
  const std::string res = "/Resources << /Font << /F1 3 0 R >> /XObject << /Fm 20 0 R >> >>";
  b.obj(10, "<< /Type /Page /Parent 2 0 R " + res + " /Contents 11 0 R >>");
  b.stream(11, "", "BT /F1 12 Tf 72 720 Td (First page text) Tj ET /Fm Do");
  b.obj(12, "<< /Type /Page /Parent 2 0 R " + res + " /Contents 13 0 R >>");
  b.stream(13, "/Filter /NoSuchFilter", "BT /F1 12 Tf (Lost) Tj ET");
  b.obj(14, "<< /Type /Page /Parent 2 0 R " + res + " /Contents 15 0 R >>");
  b.stream(15, "", "BT /F1 12 Tf 72 720 Td (Third page text) Tj ET");
  b.stream(20, "/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Filter /NoSuchFilter", "x");
  auto reader = pdf::NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(reader.ok());
  pdfTextLayer layer = extractPDFText(**reader);
  EXPECT_EQ(layer.text, "First page text" + kSep + kSep + "Third page text");
  EXPECT_EQ(layer.failed, std::vector<int64_t>{2});
  ASSERT_EQ(layer.warnings.size(), 2u);
  EXPECT_EQ(
      layer.warnings[0].text,
      "page 1: form Fm: content stream 20 0 R could not be read (unknown filter NoSuchFilter); it was left "
      "out");
  EXPECT_EQ(
      layer.warnings[1].text,
      "page 2 could not be read: content stream 13 0 R could not be read (unknown filter NoSuchFilter); it "
      "was left out");
  EXPECT_EQ(splitPageTexts(layer.text, true),
            (std::vector<std::string>{"First page text", "", "Third page text"}));
}

// What the reader passed over or could not decode reaches the layer's warnings: a page-tree
// node listed among its own kids, a font whose text looks undecoded.
TEST_F(PdfExtractTest, TreeLoopsAndUndecodedFontsAreSaid) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [2 0 R 10 0 R 2 0 R] /Count 3 >>");
  b.obj(3, fixedWidthFont());
  b.obj(4, "<< /Type /Font /Subtype /TrueType /BaseFont /SimSun /Encoding /WinAnsiEncoding >>");
  b.obj(10,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R /F2 4 0 R "
        ">> >> /Contents 11 0 R >>");
  b.stream(11, "", "BT /F1 12 Tf 72 700 Td (Real page) Tj /F2 12 Tf ( \xC4\xE3\xBA\xC3\xCA\xC0) Tj ET", true);
  auto reader = pdf::NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(reader.ok());
  pdfTextLayer layer = extractPDFText(**reader);
  EXPECT_EQ(layer.text.rfind("Real page", 0), 0u) << layer.text;
  EXPECT_EQ(base::WarningTexts(layer.warnings),
            (std::vector<std::string>{"the page tree lists its own node 2 0 R among its kids; it was skipped",
                                      "page 1: the text of font F2 may not be decoded right"}));
}

// The page-text cap marks its cut and says so; a tree claiming more pages than the reader takes
// says how many were left out.
TEST_F(PdfExtractTest, CapsThatCutSaySo) {
  {
    // Without advance (0 Tz), so that every glyph stays on the page.
    std::string content = "BT /F1 12 Tf 0 Tz (";
    content.append(pdf::kMaxPageTextBytes + 1000, 'A');
    content += ") Tj ET";
    auto reader = pdf::NewReaderFromBytes(pagesPDF({content}));
    ASSERT_TRUE(reader.ok());
    pdfTextLayer layer = extractPDFText(**reader);
    EXPECT_GT(layer.text.size(), pdf::kMaxPageTextBytes - 100);
    EXPECT_TRUE(layer.text.ends_with("AAAA\n\n... [truncated]"));
    EXPECT_EQ(base::WarningTexts(layer.warnings),
              std::vector<std::string>{"page 1: the text is over the 20000000-byte page limit "
                                       "and was cut"});
  }
  {
    // 100,001 kids naming one page: the reader takes 100,000 of them.
    std::string kids;
    for (int i = 0; i < 100001; i++) kids += "3 0 R ";
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count 100001 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
    b.stream(4, "", "BT /F1 12 Tf 72 720 Td (p) Tj ET");
    b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    auto reader = pdf::NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
    ASSERT_TRUE(reader.ok());
    pdfTextLayer layer = extractPDFText(**reader);
    EXPECT_EQ(layer.pages, pdf::kMaxPages);
    EXPECT_EQ(base::WarningTexts(layer.warnings),
              std::vector<std::string>{"this PDF claims 100001 pages; only the first 100000 "
                                       "were read (1 page left out)"});
  }
}

// A clean file with nothing on its pages is not called damaged: its metadata strings are not
// its text.
TEST_F(PdfExtractTest, ACleanFileWithEmptyPagesIsNotDamaged) {
  platform::TempDir emptyBin("pdftext-nobin");
  ScopedEnv path("PATH", emptyBin.path());
  ScopedEnv tesseract("TESSERACT_CMD", "");
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.stream(4, "", "");
  b.obj(5,
        "<< /Producer (Adobe Illustrator 19.0 for Macintosh) /Creator (Adobe Illustrator 19.0) "
        "/Title (A blank scanned page of the quarterly report) >>");
  base::ToolResult r = extract(write("blank.pdf", b.finishTable("/Root 1 0 R /Info 5 0 R")));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output.rfind("(no text found", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("damaged"), std::string::npos) << r.output;
}

// A text file that mentions a PDF header near its start is read as the text it is.
TEST_F(PdfExtractTest, TextMentioningAPDFHeaderIsText) {
  const std::string note = "Notes on the old export: files began with %PDF-1.4 and a comment line.\n";
  for (const std::string name : {"notes.txt", "notes.md", "table.csv", "data.json", "notes.log"}) {
    extractedText routed = extractRawText(write(name, note));
    ASSERT_TRUE(routed.ok()) << name << ": " << routed.error->message();
    EXPECT_EQ(routed.text, note) << name;
    if (name == "notes.log") continue;  // no name says what it is: the PDF reader is tried first
    auto kind = detectFileType(dir_.Join(name));
    ASSERT_TRUE(kind.ok());
    EXPECT_EQ(*kind, "text") << name;
  }
  // A header after a mail wrapper still makes a PDF.
  std::string wrapped = "From: someone\r\n\r\n" + pdf::testing::onePagePDF("Hello world");
  extractedText routed = extractRawText(write("attachment", wrapped));
  ASSERT_TRUE(routed.ok()) << routed.error->message();
  EXPECT_EQ(routed.text, "Hello world");
  EXPECT_EQ(routed.method, "pdf_extract");
}

TEST(PdfTextCap, CutBeforeACharacter) {
  // The byte at the cut position is the second byte of "é".
  std::string text(maxOutputBytes - 1, 'a');
  text += "\u00e9";
  ASSERT_EQ(text.size(), maxOutputBytes + 1);
  EXPECT_EQ(capPDFTextLayer(text, 7),
            std::string(maxOutputBytes - 1, 'a') + "\n\n... [truncated, 7 pages total]");
  std::string exact(maxOutputBytes, 'b');
  EXPECT_EQ(capPDFTextLayer(exact, 1), exact);
  EXPECT_EQ(formatSalvagedPDFText(text),
            std::string(maxOutputBytes - 1, 'a') +
                "\n\n... [truncated]\n\n[corvalen_warnings]\n- this PDF was damaged; the "
                "text was recovered\n");
}

TEST(PdfExtractCorpus, DamagedFilesAlwaysAnswerARecord) {
  // Many of these files have no readable text layer; reading their page pictures is the OCR
  // reader's business and takes minutes, so Tesseract is kept out of reach here.
  platform::TempDir emptyBin("pdftext-nobin");
  ScopedEnv path("PATH", emptyBin.path());
  ScopedEnv tesseract("TESSERACT_CMD", "");
  auto entries = platform::ReadDir(kCorpus + "/pdf-damaged");
  ASSERT_TRUE(entries.ok());
  ASSERT_FALSE(entries->empty());
  auto reg = NewRegistry();
  for (const platform::DirEntry& e : *entries) {
    std::string p = kCorpus + "/pdf-damaged/" + e.name;
    SCOPED_TRACE(p);
    base::ToolArgs args = base::ToolArgs::object();
    args["path"] = p;
    base::ToolResult r = reg->Dispatch("document_parse", args);
    ASSERT_TRUE(r.success) << r.error;
    auto rec = platform::json::Parse(r.output);
    ASSERT_TRUE(rec.ok());
    EXPECT_TRUE((*rec)["status"].is_string());
  }
}

TEST(PdfExtractCorpus, TextPDFsParseWithTheirPhrases) {
  struct Case {
    std::string file;
    std::vector<std::string> phrases;
  };
  const std::vector<Case> cases = {
      {"qpdf-minimal.pdf", {"Potato"}},
      {"pdfminer-simple4.pdf", {"Text1", "Text2", "Text3"}},
      {"pdfminer-simple5.pdf", {"Heading", "Link to heading that is working with vim-pandoc."}},
      {"pdfminer-issue-886-xref-stream-widths.pdf", {"Hello"}},
      {"pdfminer-issue-625-identity-cmap.pdf",
       {"Termin płatności:\n2021-05-03", "sto czterdzieści osiem złotych"}},
      {"pdfminer-dmca.pdf", {"Copyright"}},
      {"qpdf-hybrid-xref.pdf", {"Potato"}},
      {"qpdf-object-stream.pdf", {"Potato"}},
  };
  auto reg = NewRegistry();
  for (const Case& c : cases) {
    std::string p = kCorpus + "/pdf-text/" + c.file;
    SCOPED_TRACE(p);
    base::ToolArgs args = base::ToolArgs::object();
    args["path"] = p;
    base::ToolResult r = reg->Dispatch("document_parse", args);
    ASSERT_TRUE(r.success) << r.error;
    auto rec = platform::json::Parse(r.output);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ((*rec)["status"], "ok") << r.output;
    EXPECT_EQ((*rec)["method"], "pdf_extract");
    std::string all;
    if ((*rec)["pages"].is_array()) {
      for (const auto& page : (*rec)["pages"]) all += page["text"].get<std::string>() + "\n";
    }
    for (const std::string& phrase : c.phrases)
      EXPECT_NE(all.find(phrase), std::string::npos) << phrase << "\n" << all;
  }
}

}  // namespace
}  // namespace tools::extract

namespace tools::extract {
namespace {}  // namespace
}  // namespace tools::extract
