#include "internal/tools/markdown/markdown_export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/platform/files.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/markdown/markdown_test_pdf.h"
#include "internal/tools/universal.h"
#include "pdf/testbuilder.h"

namespace tools::markdown {
namespace {

using testing::pdfWithPages;
using testing::TestLine;
using testing::textContent;

class NoPoppler {
 public:
  NoPoppler() {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    setenv("PATH", "", 1);
  }
  ~NoPoppler() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::vector<layoutLine> sized(const std::vector<std::pair<std::string, double>>& lines) {
  std::vector<layoutLine> out;
  for (const auto& [t, s] : lines) out.push_back(layoutLine{t, s, 0});
  return out;
}

TEST(MarkdownExport, Tables) {
  EXPECT_EQ(formatMarkdownTablesOnly("Item\tPrice\nTea\t2.50"),
            "| Item | Price |\n| --- | --- |\n| Tea | 2.50 |");
  EXPECT_EQ(formatMarkdownTablesOnly("Some prose.\nItem\tPrice\nMore prose."),
            "Some prose.\nItem Price\nMore prose.");
  EXPECT_EQ(formatMarkdownTablesOnly("Name    Qty    Total\nBolts    12    4.80\nNuts  3\n\n  after  "),
            "| Name | Qty | Total |\n| --- | --- | --- |\n| Bolts | 12 | 4.80 |\nNuts  3\n\nafter");
  // Short rows are padded to the widest row.
  EXPECT_EQ(renderMarkdownTable({{"a", "b", "c"}, {"d", "e"}}),
            "| a | b | c |\n| --- | --- | --- |\n| d | e |  |");
  EXPECT_TRUE(splitTableRow("one  two").empty());  // a single double space is no row
}

TEST(MarkdownExport, TextFileToMarkdown) {
  platform::TempDir dir("mdexport");
  std::string path = dir.Join("notes.txt");
  ASSERT_TRUE(platform::WriteFile(
      path, "Shopping list\n\nItem\tQty\nApples\t4\nPears\t2\n\nA line with a hyphen-\nated word.\n"));
  auto md = DocumentToMarkdown("  " + path + "  ");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(*md,
            "Shopping list\n\n| Item | Qty |\n| --- | --- |\n| Apples | 4 |\n| Pears | 2 |\n\nA line with a "
            "hyphenated word.");
  EXPECT_EQ(DocumentToMarkdown(" ").error().message(), "path is required");
  auto missing = DocumentToMarkdown(dir.Join("none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
}

TEST(MarkdownExport, TextBodyPagesAreJoinedWithoutMarkers) {
  std::string text = "Page one text" + std::string(extract::pageSeparator) + "Page two text";
  EXPECT_EQ(textBodyToMarkdown(text), "Page one text\n\nPage two text");
  EXPECT_EQ(textBodyToMarkdown(""), "");
}

TEST(MarkdownExport, OtherExtensionsGoThroughTheParseTool) {
  platform::TempDir dir("mdexport");
  std::string path = dir.Join("readme.markdown");
  ASSERT_TRUE(platform::WriteFile(path, "Plain words in a file with a long extension.\n"));
  auto md = DocumentToMarkdown(path);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_NE(md->find("Plain words in a file with a long extension."), std::string::npos);
  auto missing = DocumentToMarkdown(dir.Join("gone.bin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("file not found at ", 0), 0u) << missing.error().message();
}

TEST(MarkdownExport, CorpusDocx) {
  // Table cells arrive tab-separated and come out as Markdown tables.
  auto md = DocumentToMarkdown(CORVALEN_CORPUS_DIR "/docx/python-docx-tbl-cell-access.docx");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->rfind("| 1 | 2 | 3 |\n| --- | --- | --- |\n| 4 | 5 | 6 |", 0), 0u) << *md;
  auto empty = DocumentToMarkdown(CORVALEN_CORPUS_DIR "/docx/python-docx-doc-default.docx");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "docx contained no text");
  EXPECT_EQ(md->find("<!-- page"), std::string::npos);
}

TEST(MarkdownExport, BodySizeAndHeadings) {
  std::vector<std::pair<std::string, double>> lines;
  for (int i = 0; i < 4; i++) lines.push_back({"ten words of body text in this line right here ok", 10});
  lines.push_back({"twelve words set large", 18});
  lines.push_back({"on two lines of the heading that is big here", 18});
  EXPECT_EQ(pageBodyFontSize(sized(lines)), 10);
  EXPECT_EQ(pageBodyFontSize(sized({{"one", 17.6}})), 17.5);
  EXPECT_EQ(pageBodyFontSize({}), 10);

  struct Case {
    std::string text;
    double size;
    const char* want;
  } cases[] = {
      {"2.1 Safety Rules", 18, "# "},
      {"Overview of the results", 18, "# "},
      {std::string(95, 'x'), 18, ""},
      {"A long subtitle " + std::string(84, 'y'), 13, "## "},
      {"Ended.", 11, ""},
      {"Small caption", 11, "### "},
      {"Body text", 10, ""},
      {"12", 30, ""},
      // A word and a number is a heading ("Chapter 12"), a pair of labels is not.
      {"Chapter 12", 30, "# "},
      {"dB 12", 30, ""},
      {"This is a sentence with more than nine words in it.", 20, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headingPrefix(c.text, c.size, 10), c.want) << c.text;
  EXPECT_EQ(headingPrefix("Overview of the results", 18, 0), "# ");
}

TEST(MarkdownExport, RepeatedEdgeLines) {
  auto page = [](int n, std::vector<std::pair<std::string, double>> l) { return mdPage{n, sized(l)}; };
  std::vector<mdPage> three = {
      page(1, {{"Body one", 10}, {"ACME  Corp   confidential", 8}}),
      page(2, {{"Body two", 10}, {"acme corp confidential", 8}}),
      page(3, {{"Body three", 10}, {"ACME Corp confidential", 8}}),
  };
  EXPECT_EQ(repeatedEdgeLines(three), std::vector<std::string>{"acme corp confidential"});
  std::vector<mdPage> two = {page(1, {{"Body", 10}, {"Footer", 8}}),
                             page(2, {{"Body two", 10}, {"Other", 8}})};
  EXPECT_TRUE(repeatedEdgeLines(two).empty());
  EXPECT_TRUE(repeatedEdgeLines({three[0]}).empty());
}

TEST(MarkdownExport, PdfPagesWithHeadingsMarkersAndFooters) {
  NoPoppler np;
  platform::TempDir dir("mdexport");
  std::string path = dir.Join("Report.PDF");
  std::vector<testing::TestPage> pages;
  const char* bodies[] = {"The first page tells the story.", "The second page goes on.",
                          "The third page ends it."};
  for (int i = 0; i < 3; i++) {
    std::vector<TestLine> lines;
    if (i == 0) lines.push_back({24, 72, 740, "Annual Report"});
    lines.push_back({10, 72, 700, bodies[i]});
    lines.push_back({10, 72, 686, "More words on this page for the body size."});
    lines.push_back({8, 72, 40, "Company Confidential"});
    pages.push_back({textContent(lines), ""});
  }
  ASSERT_TRUE(platform::WriteFile(path, pdfWithPages(pages)));
  auto md = DocumentToMarkdown(path);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(
      *md,
      "# Annual Report\nThe first page tells the story.\nMore words on this page for the body size.\n\n\n"
      "<!-- page 2 -->\n\nThe second page goes on.\nMore words on this page for the body size.\n\n\n"
      "<!-- page 3 -->\n\nThe third page ends it.\nMore words on this page for the body size.");
}

// A contents page as producers write it: a typesetter puts each line in one shown array with
// the gaps as offsets (number, title, leader dots for a subsection only, page number); an office
// program shows the section number, the title, the leader and the page number as runs of their
// own on one baseline. Then a page whose heading's number and title are two runs on one
// baseline.
std::string contentsAndHeadingPDF(bool oneArray) {
  std::string contents = "BT /F1 16 Tf 72 720 Td (Contents) Tj ET\n";
  const struct {
    const char* number;
    const char* title;
    const char* page;
  } entries[] = {{"1", "Introduction", "1"}, {"2", "Release 0.3.12", "2"}, {"2.1", "Fixes", "3"},
                 {"3", "Install", "4"},      {"4", "Usage", "5"},          {"5", "Options", "7"},
                 {"6", "Errors", "9"},       {"7", "Index", "11"}};
  double y = 690;
  for (const auto& e : entries) {
    const bool sub = std::string_view(e.number).find('.') != std::string_view::npos;
    if (oneArray) {
      contents += fmt::format("BT /F1 10 Tf 72 {} Td [({})-1500({}){}({})] TJ ET\n", y, e.number, e.title,
                              sub ? "-2000(. . . . . .)-6000" : "-30000", e.page);
    } else {
      contents += fmt::format("BT /F1 10 Tf 72 {0} Td ({1}) Tj ET\nBT /F1 10 Tf 100 {0} Td ({2}) Tj ET\n", y,
                              e.number, e.title);
      if (sub) contents += fmt::format("BT /F1 10 Tf 260 {} Td (. . . . . .) Tj ET\n", y);
      contents += fmt::format("BT /F1 10 Tf 520 {} Td ({}) Tj ET\n", y, e.page);
    }
    y -= 20;
  }
  const std::string heading =
      "BT /F1 16 Tf 72 720 Td (2) Tj ET\nBT /F1 16 Tf 100 720 Td (Release 0.3.12) Tj ET\n" +
      textContent({{10, 72, 690, "This release fixes the reading of long files and adds a few words."},
                   {10, 72, 676, "Every user of the earlier release should take this one."},
                   {10, 300, 40, "2"}});
  return pdfWithPages({{contents, ""}, {heading, ""}});
}

// Contents lines keep their numbers and a numbered heading is one heading, whether pdftotext is
// there to be asked about the page or not: short numbers are no splinters of words.
TEST(MarkdownExport, ContentsLinesAndNumberedHeadingsKeepTheirNumbers) {
  for (bool oneArray : {true, false}) {
    for (bool poppler : {true, false}) {
      SCOPED_TRACE(std::string(oneArray ? "one array a line" : "runs of their own") +
                   (poppler ? ", pdftotext" : ", no pdftotext"));
      std::optional<NoPoppler> np;
      if (!poppler) np.emplace();
      platform::TempDir dir("mdexport");
      const std::string path = dir.Join("manual.pdf");
      ASSERT_TRUE(platform::WriteFile(path, contentsAndHeadingPDF(oneArray)));
      auto md = DocumentToMarkdown(path);
      ASSERT_TRUE(md) << md.error().message();
      EXPECT_EQ(*md,
                "# Contents\n1 Introduction 1\n2 Release 0.3.12 2\n2.1 Fixes......3\n3 Install 4\n4 Usage 5\n"
                "5 Options 7\n6 Errors 9\n7 Index 11\n\n\n<!-- page 2 -->\n\n# 2 Release 0.3.12\n"
                "This release fixes the reading of long files and adds a few words.\n"
                "Every user of the earlier release should take this one.\n2");
    }
  }
  // A real contents page written by a typesetter: each entry keeps its page number on its line,
  // and the heading below it its number.
  auto md = DocumentToMarkdown(CORVALEN_CORPUS_DIR "/pdf-text/pdfminer-pagelabels.pdf");
  ASSERT_TRUE(md) << md.error().message();
  const std::string page1 = md->substr(0, md->find("<!-- page 2 -->"));
  EXPECT_EQ(page1,
            "## Contents\n1 First section iii\n2 Second section iv\n3 Third section 1\n"
            "4 Heading on Level 1 (section) 1\n## 1 First section\nSome text here...\niii\n\n\n");
}

// A page whose own lines are flawed (a word run together) is read again by pdftotext, which
// sets a heading's number and a contents line's page number on lines of their own: they are
// put back beside their words where the page's own reading found them on one baseline.
TEST(MarkdownExport, NumbersPdftotextSetsApartAreJoinedBack) {
  if (!popplerPdftotextAvailable()) GTEST_SKIP() << "pdftotext is not installed";
  platform::TempDir dir("mdexport");
  const std::string path = dir.Join("flawed.pdf");
  const std::string page =
      "BT /F1 16 Tf 72 720 Td [(2)-1200(Release 0.3.12)] TJ ET\n" +
      textContent({{10, 72, 690, "The release notes follow on the next pages of this manual."},
                   {10, 72, 676, "Thisreleasefixesthereadingoflongfiles in every reader."},
                   {10, 72, 650, "Contents of the release"}}) +
      "BT /F1 10 Tf 72 630 Td [(2.1)-1500(Fixes)-30000(iv)] TJ ET\n";
  ASSERT_TRUE(platform::WriteFile(path, pdfWithPages({{page, ""}})));
  auto md = DocumentToMarkdown(path);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(*md,
            "# 2 Release 0.3.12\nThe release notes follow on the next pages of this manual.\n"
            "Thisreleasefixesthereadingoflongfiles in every reader.\nContents of the release\n2.1 Fixes iv");
}

// A manual's running header drawn page number first (at the right), then its chapter title back
// at the left margin on the same baseline, and a footer that places the page among the pages:
// neither becomes a heading glued to its number ("91Chapter 8") nor a quote of chart labels,
// whether pdftotext is there to be asked or not.
TEST(MarkdownExport, RunningHeadersAndPagePlacesStayText) {
  for (bool poppler : {true, false}) {
    SCOPED_TRACE(poppler ? "pdftotext" : "no pdftotext");
    std::optional<NoPoppler> np;
    if (!poppler) np.emplace();
    platform::TempDir dir("mdexport");
    const std::string path = dir.Join("manual.pdf");
    std::vector<testing::TestPage> pages;
    for (int i = 0; i < 3; i++) {
      std::string content = textContent({{9, 530, 760, std::to_string(91 + i)},
                                         {9, 72, 760, "Chapter 8. Using the Tool"},
                                         {16, 72, 720, i == 0 ? "8.1 Getting started" : "8.2 Going on"},
                                         {10, 72, 690, "The words of this page tell the reader what to do."},
                                         {10, 72, 676, "More words on this page keep the body size plain."},
                                         {10, 72, 60, "6"},
                                         {10, 280, 40, fmt::format("{} / 32", 2 + i)}});
      pages.push_back({content, ""});
    }
    ASSERT_TRUE(platform::WriteFile(path, pdfWithPages(pages)));
    auto md = DocumentToMarkdown(path);
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_EQ(md->find("91Chapter"), std::string::npos) << *md;
    EXPECT_EQ(md->find("Chart labels"), std::string::npos) << *md;
    EXPECT_EQ(md->find("918.1"), std::string::npos) << *md;
    EXPECT_NE(md->find("# 8.1 Getting started\n"), std::string::npos) << *md;
    EXPECT_NE(md->find("The words of this page tell the reader what to do."), std::string::npos) << *md;
  }
}

TEST(MarkdownExport, FigureBlocksAndPictureMarkers) {
  NoPoppler np;
  platform::TempDir dir("mdexport");
  std::string path = dir.Join("pics.pdf");
  std::string pdf = pdfWithPages(
      {{textContent({{10, 72, 700, "Page with a picture."}}), "/Im1 100 0 R"},
       {textContent({{10, 72, 700, "Page with two figures."}}), ""}},
      [](pdf::testing::PdfBuilder& b) {
        b.stream(
            100,
            "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
            std::string(1, '\0'));
      });
  ASSERT_TRUE(platform::WriteFile(path, pdf));
  auto md = DocumentToMarkdown(path);
  ASSERT_TRUE(md);
  EXPECT_EQ(
      *md, "<!-- image on page 1 -->\n\nPage with a picture.\n\n\n<!-- page 2 -->\n\nPage with two figures.");

  PageFigure a;
  a.Page = 2;
  a.RelLink = "pics_images/page-002-img-1.png";
  a.OCRQuote = formatPictureOCRQuote("Total  due\n12.00");
  PageFigure b = a;
  b.RelLink = "pics_images/page-002-img-2.png";
  b.OCRQuote.clear();
  EXPECT_EQ(a.OCRQuote, "> Text in this picture: Total \u00b7 due \u00b7 12.00");
  EXPECT_EQ(markdownFigureBlock(a),
            "![Figure on page 2](pics_images/page-002-img-1.png)\n> Text in this picture: Total \u00b7 due "
            "\u00b7 12.00\n\n");
  EXPECT_EQ(formatPictureOCRQuote("  "), "");
}

// Lines of a PDF page as Markdown: a quote line never becomes a heading, body text that opens
// with "#" is escaped, and control characters other than tab and line feed are removed.
TEST(MarkdownExport, QuotesHashesAndControlCharacters) {
  EXPECT_EQ(headingPrefix("> Chart labels: 0, 10, 20", 9, 6), "");
  NoPoppler np;
  platform::TempDir dir("mdexport");
  std::string path = dir.Join("notes.pdf");
  std::vector<TestLine> lines = {{10, 72, 700, "#5 is the number of items in this list today"},
                                 {10, 72, 686, "\\000 First item of the list"},
                                 {10, 72, 672, "More words on this page for the body size."}};
  ASSERT_TRUE(platform::WriteFile(path, pdfWithPages({{textContent(lines), ""}})));
  auto md = DocumentToMarkdown(path);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(*md,
            "\\#5 is the number of items in this list today\nFirst item of the list\n"
            "More words on this page for the body size.");
  const std::string body("NUL\x00 and C1\xc2\x85 gone\x7f", 19);
  EXPECT_EQ(textBodyToMarkdown(body), "NUL and C1 gone");
}

// A one-page document showing `text`, with room for an update and for an object of `extra`.
std::string hostileBase(pdf::testing::PdfBuilder& b, const std::string& text,
                        const std::string& pageExtra = "") {
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R" +
            pageExtra + " >>");
  b.stream(4, "", "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return text;
}

// Damaged and hostile PDFs that the text reader reads: markdown reads them too, and says what
// the text reader found.
TEST(MarkdownExport, OpensWhatTheTextReaderOpens) {
  platform::TempDir dir("mdexport-hostile");
  struct Case {
    std::string name;
    std::string bytes;
    std::string phrase;
  };
  std::vector<Case> cases;
  {
    // Junk before the header (a picture or an archive that is a PDF too): every offset is off.
    std::string junk = "GIF89a" + std::string(600, '\x01') + "\n";
    cases.push_back(
        {"polyglot.pdf", junk + pdf::testing::onePagePDF("Polyglot page text"), "Polyglot page text"});
  }
  {
    // A cross-reference stream whose data does not inflate.
    pdf::testing::PdfBuilder b;
    std::string phrase = hostileBase(b, "Broken xref stream text");
    std::string f = b.finishStream(6, "/Root 1 0 R", true);
    size_t data = f.find("stream\n", f.rfind("/Type /XRef")) + 7;
    for (size_t i = data + 2; i < data + 12; i++) f[i] = '\xff';
    cases.push_back({"broken-xref-stream.pdf", f, phrase});
  }
  {
    // An update whose Prev points at itself.
    pdf::testing::PdfBuilder b;
    std::string phrase = hostileBase(b, "Prev loop page text");
    b.finishTable("/Root 1 0 R");
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Lang (en) >>");
    std::string f = b.finishTable("/Root 1 0 R");
    size_t newest = f.rfind("\nxref\n") + 1;
    size_t prev = f.rfind("/Prev ") + 6;
    f.replace(prev, f.find(' ', prev) - prev, std::to_string(newest));
    cases.push_back({"prev-loop.pdf", f, phrase});
  }
  {
    // Arrays nested far deeper than any document needs, in the page and in the catalog.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    pdf::testing::PdfBuilder b;
    std::string phrase = hostileBase(b, "Deep arrays page text", " /Deep " + deep);
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Deep " + deep + " >>");
    cases.push_back({"deep-arrays.pdf", b.finishTable("/Root 1 0 R"), phrase});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    ASSERT_TRUE(platform::WriteFile(path, c.bytes).ok());
    extract::extractedText text = extractRawText(path);
    ASSERT_TRUE(text.ok()) << text.error->message();
    EXPECT_NE(text.text.find(c.phrase), std::string::npos) << text.text;
    auto md = DocumentToMarkdown(path);
    EXPECT_TRUE(md) << md.error().message();
    if (md) {
      EXPECT_NE(md->find(c.phrase), std::string::npos) << *md;
    }
    // The export with pictures reads the same text.
    auto withPictures =
        DocumentToMarkdownOpts(path, {false, true, dir.Join(c.name + "-pictures"), "pictures"});
    EXPECT_TRUE(withPictures) << withPictures.error().message();
    if (withPictures) {
      EXPECT_NE(withPictures->markdown.find(c.phrase), std::string::npos) << withPictures->markdown;
    }
  }
}

TEST(MarkdownExport, Sections) {
  auto none = MarkdownTopLevelSections("## only second level\ntext");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Title, "Introduction");
  auto doc = MarkdownTopLevelSections("# ");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0].Title, "Document");
  auto s = MarkdownTopLevelSections("\n# One \nfirst body\n\n# Two\nsecond\n#not a heading");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Title, "Introduction");
  EXPECT_EQ(s[0].Body, "");
  EXPECT_EQ(s[1].Title, "One");
  EXPECT_EQ(s[1].Body, "first body");
  EXPECT_EQ(s[2].Title, "Two");
  EXPECT_EQ(s[2].Body, "second\n#not a heading");
  EXPECT_EQ(stripMarkdownComments("a\n  <!-- page 2 -->\nb"), "a\nb");
}

}  // namespace
}  // namespace tools::markdown
