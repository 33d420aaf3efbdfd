#include "internal/tools/agent/render.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/registry.h"
#include "pdf/page.h"
#include "pdf/read.h"

namespace tools::agent {
namespace {

base::ToolResult run(const char* tool, base::ToolArgs args) {
  return NewRegistry()->Dispatch(tool, std::move(args));
}

// The renderers write beneath the workspace root, which is fixed when the program starts: these
// tests run in a child copy of the test program (RenderChild.Runs) whose workspace root is
// ./workspace of its working folder; each test starts without it.
bool inRenderChild() { return std::getenv("CORVALEN_RENDER_CHILD") != nullptr; }

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inRenderChild()) GTEST_SKIP() << "runs in the child of RenderChild.Runs";
    ASSERT_TRUE(platform::RemoveAll("workspace").ok());
    ASSERT_TRUE(platform::RemoveAll("outside").ok());
  }

  // The path from "PDF created at <path>" / "DOCX created at <path>": absolute, beneath the
  // workspace root, so every tool takes it as it is.
  std::string createdPath(const base::ToolResult& r, const std::string& kind, const std::string& name,
                          const std::string& ext) {
    platform::Regex re("^" + kind + " created at (" + platform::Regex::QuoteMeta(base::workspaceRoot()) +
                       "/outputs/\\d{8}-\\d{6}-" + platform::Regex::QuoteMeta(name) + "\\." + ext +
                       ")(\n|$)");
    platform::Match m;
    EXPECT_TRUE(re.FindFirst(r.output, &m)) << r.output << r.error;
    return m.group(1);
  }

  std::string pdfText(const std::string& path) {
    auto r = platform::RunProgram("pdftotext", {"-layout", path, "-"});
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return r->out;
  }

  platform::TempDir dir_{"render"};  // documents the tests read, outside the workspace
};

TEST_F(Render, PDFLayoutReadsBack) {
  const std::string content =
      "# Visit summary\n"
      "## Findings\n"
      "Plain line with **bold words** and __underscored bold__ text.\n"
      "- first bullet\n"
      "  - indented is text\n"
      "#### four signs stay\n"
      "---\n"
      "\n"
      "| Name | Amount |\n"
      "|------|--------|\n"
      "| **Tea** | 3 |\n"
      "After the table, café — “quoted”.\r\n"
      "Unclosed **bold runs to the end";
  base::ToolResult r =
      run("render_pdf", {{"content", content}, {"title", "Clinic Report"}, {"filename", "report"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "render_pdf");
  std::string path = createdPath(r, "PDF", "report", "pdf");
  ASSERT_TRUE(platform::IsRegularFile(path));

  std::string text = pdfText(path);
  for (const char* want :
       {"Clinic Report", "Visit summary", "Findings", "Plain line with bold words and underscored bold text.",
        "• first bullet", "- indented is text", "#### four signs stay", "Name", "Amount", "Tea",
        "After the table, café — “quoted”.", "Unclosed bold runs to the end"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
  }
  EXPECT_EQ(text.find("**"), std::string::npos) << text;

  auto doc = pdf::Open(path);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ((*doc)->NumPage(), 1);
}

// Text in any script comes out as given, set in the embedded Unicode font; a character that
// font has no glyph for is named in the answer, never lost in silence.
TEST_F(Render, PDFKeepsTextInOtherScripts) {
  struct Case {
    std::string content;
    std::vector<std::string> shown;  // what the PDF's text holds
    std::string note;                // the answer's second line, "" for none
  };
  const Case cases[] = {
      {"✓ Grüße, Ωμέγα, Ёлка, café — “ok” ½", {"✓ Grüße, Ωμέγα, Ёлка, café — “ok” ½"}, ""},
      {"# Zoë Łukasiewicz\n- Ñandú **Đorđe**", {"Zoë Łukasiewicz", "• Ñandú Đorđe"}, ""},
      {"Patient: 日本語 ✓",
       {"Patient: ??? ✓"},
       "Could not show 3 characters (written as \"?\"): 日 (U+65E5), 本 (U+672C), 語 (U+8A9E)"},
      {"smile 😀", {"smile ?"}, "Could not show 1 character (written as \"?\"): 😀 (U+1F600)"},
      {"| Név | Ár |\n|---|---|\n| Ōsaka | 3 € |", {"Név", "Ōsaka", "€"}, ""},
      // Right-to-left text is drawn, but not laid out: the answer says so.
      {"שלום and مرحبا",
       {"and"},
       "Could not lay out right-to-left text: 9 letters of Arabic and Hebrew script are drawn left to right "
       "and unjoined"},
      {"Shalom: שלום",
       {"Shalom:"},
       "Could not lay out right-to-left text: 4 letters of Hebrew script are drawn left to right and "
       "unjoined"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "script" + std::to_string(n++);
    base::ToolResult r = run("render_pdf", {{"content", c.content}, {"filename", name}});
    ASSERT_TRUE(r.success) << r.error;
    size_t nl = r.output.find('\n');
    EXPECT_EQ(nl == std::string::npos ? "" : r.output.substr(nl + 1), c.note) << c.content;
    std::string path = createdPath(r, "PDF", name, "pdf");
    // The fonts are embedded once per document (bold only when used): a page stays small.
    auto size = platform::FileSize(path);
    ASSERT_TRUE(size.ok());
    EXPECT_LT(*size, 400000u) << path;
    std::printf("%s: %llu bytes\n", name.c_str(), static_cast<unsigned long long>(*size));
    std::string text = pdfText(path);
    for (const std::string& want : c.shown)
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Wrapping keeps whole characters: a long line of two-byte letters reads back whole.
  std::string longLine;
  for (int i = 0; i < 40; ++i) longLine += "Ωμέγα" + std::to_string(i) + " ";
  base::ToolResult wrapped = run("render_pdf", {{"content", longLine}, {"filename", "wrapped"}});
  ASSERT_TRUE(wrapped.success);
  std::string text = pdfText(createdPath(wrapped, "PDF", "wrapped", "pdf"));
  EXPECT_NE(text.find("Ωμέγα39"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a character was cut\n" << text;
}

// A table cell longer than its column wraps inside it: no cell runs over the next column or off
// the page, and every word of every cell reads back.
TEST_F(Render, PDFTableCellsWrapWithinTheirColumns) {
  std::string longCell;
  for (int i = 0; i < 30; ++i) longCell += "word" + std::to_string(i) + " ";
  const std::string content = "| Description | Amount |\n|---|---|\n| " + longCell + "| 12.50 |\n| Tea | 3 |";
  base::ToolResult r = run("render_pdf", {{"content", content}, {"filename", "table"}});
  ASSERT_TRUE(r.success) << r.error;
  std::string path = createdPath(r, "PDF", "table", "pdf");
  auto plain = platform::RunProgram("pdftotext", {path, "-"});
  ASSERT_TRUE(plain.ok());
  const std::string& text = plain->out;
  for (const char* want : {"Description", "Amount", "12.50", "Tea", "word0", "word29"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Each word is whole on its line, none cut at a column's edge or the page's.
  for (int i = 0; i < 30; ++i) {
    std::string w = "word" + std::to_string(i);
    EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  }
  // Every piece of text lies inside the page's margins.
  auto bbox = platform::RunProgram("pdftotext", {"-bbox", path, "-"});
  ASSERT_TRUE(bbox.ok());
  platform::Regex word(R"re(<word xMin="([0-9.]+)" yMin="[0-9.]+" xMax="([0-9.]+)")re");
  size_t words = 0;
  for (const platform::Match& m : word.FindAll(bbox->out)) {
    ++words;
    EXPECT_LE(std::stod(m.group(2)), 612.0 - 56.0) << m.group(0);
  }
  EXPECT_GT(words, 30u);

  // Narrow columns beside wide ones keep their short tokens whole: a header word, a dose, an
  // amount, a date break at spaces or not at all, never inside.
  const std::string wide = "a long description of the item that fills its column";
  const std::string narrow =
      "| Item | Note | Remark | Dose | Qty | Amount | Date | Route |\n|---|---|---|---|---|---|---|---|\n| " +
      wide + " | " + wide + " | " + wide + " | 25 mg | 3 | 1,234.56 | 2024-03-15 | oral |";
  base::ToolResult tight = run("render_pdf", {{"content", narrow}, {"filename", "narrow"}});
  ASSERT_TRUE(tight.success) << tight.error;
  auto lines = platform::RunProgram("pdftotext", {"-raw", createdPath(tight, "PDF", "narrow", "pdf"), "-"});
  ASSERT_TRUE(lines.ok());
  std::vector<std::string> tokens;
  for (const std::string& line : platform::SplitOn(lines->out, "\n")) {
    for (const std::string& w : platform::SplitOn(line, " ")) tokens.push_back(w);
  }
  for (const char* whole : {"Dose", "Amount", "Route", "25", "mg", "1,234.56", "2024-03-15", "oral"}) {
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), whole), tokens.end()) << whole << "\n" << lines->out;
  }
  EXPECT_EQ(lines->out.find("Dos\n"), std::string::npos) << lines->out;

  // A cell longer than a whole page goes on over the next pages; no word is lost.
  std::string huge;
  CORVALEN_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < 900; ++i) huge += "w" + std::to_string(i) + " ";
  CORVALEN_FALSE_RESTRICT_END
  base::ToolResult big =
      run("render_pdf", {{"content", "| A | B |\n|---|---|\n| " + huge + "| end |"}, {"filename", "big"}});
  ASSERT_TRUE(big.success) << big.error;
  std::string all = pdfText(createdPath(big, "PDF", "big", "pdf"));
  for (const char* w : {"w0 ", "w450 ", "w899", "end"}) EXPECT_NE(all.find(w), std::string::npos) << w;
}

// An outputs folder that is a link leading out of the workspace is refused: nothing is written
// through it, by either renderer.
TEST_F(Render, OutputsLinkLeadingOutIsRefused) {
  ASSERT_TRUE(platform::MkdirAll("outside").ok());
  ASSERT_TRUE(platform::MkdirAll("workspace").ok());
  ASSERT_EQ(::symlink("../outside", "workspace/outputs"), 0);
  for (const char* tool : {"render_pdf", "render_docx"}) {
    base::ToolResult r = run(tool, {{"content", "hello"}});
    EXPECT_FALSE(r.success) << tool;
    EXPECT_EQ(r.error,
              "mkdir outputs: the folder is a link that leads out of the workspace; nothing was written")
        << tool;
  }
  auto left = platform::ReadDir("outside");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  // A link that stays inside the workspace is followed.
  ASSERT_EQ(::unlink("workspace/outputs"), 0);
  ASSERT_TRUE(platform::MkdirAll("workspace/real").ok());
  ASSERT_EQ(::symlink("real", "workspace/outputs"), 0);
  base::ToolResult inside = run("render_pdf", {{"content", "hello"}, {"filename", "in"}});
  EXPECT_TRUE(inside.success) << inside.error;
  auto made = platform::ReadDir("workspace/real");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->size(), 1u);
}

// The dark pixels of the first page of a rendered PDF, as pdftoppm draws it in grey.
long inkOf(const std::string& pdf) {
  auto r = platform::RunProgram("pdftoppm", {"-r", "100", "-gray", "-f", "1", "-l", "1", pdf});
  EXPECT_TRUE(r.ok());
  if (!r.ok() || r->exit_code != 0) return -1;
  // PGM: "P5\n<w> <h>\n255\n" then one byte a pixel.
  const std::string& img = r->out;
  size_t at = 0;
  for (int fields = 0; fields < 4 && at < img.size();) {
    while (at < img.size() && std::isspace(static_cast<unsigned char>(img[at]))) ++at;
    while (at < img.size() && !std::isspace(static_cast<unsigned char>(img[at]))) ++at;
    ++fields;
  }
  ++at;
  long dark = 0;
  for (size_t i = at; i < img.size(); ++i) dark += static_cast<unsigned char>(img[i]) < 128 ? 1 : 0;
  return dark;
}

// A letter built from parts (a base and its accents) is drawn whole: rendered alone, it has more
// ink than its base letter alone, and as much as the same letter drawn together with its base.
TEST_F(Render, PDFDrawsTheAccentsOfCompositeLetters) {
  struct Pair {
    const char* letter;
    const char* base;
  };
  const Pair pairs[] = {{"ễ", "e"}, {"ầ", "a"}, {"ố", "o"}, {"ό", "ο"}, {"ї", "і"}, {"đ", "d"}};
  auto render = [&](const std::string& text, const std::string& name) {
    base::ToolResult r = run("render_pdf", {{"content", text}, {"filename", name}});
    EXPECT_TRUE(r.success) << r.error;
    return createdPath(r, "PDF", name, "pdf");
  };
  int n = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.letter);
    std::string word = std::string(p.letter) + p.letter + p.letter + p.letter;
    std::string baseWord = std::string(p.base) + p.base + p.base + p.base;
    long alone = inkOf(render(word, "alone" + std::to_string(n)));
    long base = inkOf(render(baseWord, "base" + std::to_string(n)));
    long together = inkOf(render(word + "\n" + baseWord, "both" + std::to_string(n)));
    ++n;
    ASSERT_GT(base, 0);
    EXPECT_GT(alone, base) << "the accents of " << p.letter << " are missing";
    // Drawn with its base letter on the page, the letter is no different.
    EXPECT_NEAR(static_cast<double>(together), static_cast<double>(alone + base), 0.1 * (alone + base));
  }
}

TEST_F(Render, PDFBreaksPagesAndWrapsLongLines) {
  std::string content;
  for (int i = 1; i <= 80; ++i) content += "Line number " + std::to_string(i) + "\n";
  std::string words;
  for (int i = 0; i < 60; ++i) words += "wrapword" + std::to_string(i) + " ";
  content += words + "\n" + std::string(300, 'x');
  base::ToolResult r = run("render_pdf", {{"content", content}});
  ASSERT_TRUE(r.success) << r.error;
  std::string path = createdPath(r, "PDF", "document", "pdf");
  auto doc = pdf::Open(path);
  ASSERT_TRUE(doc.ok());
  EXPECT_GE((*doc)->NumPage(), 2);
  std::string text = pdfText(path);
  EXPECT_NE(text.find("Line number 80"), std::string::npos);
  EXPECT_NE(text.find("wrapword59"), std::string::npos);
  EXPECT_NE(text.find("\f"), std::string::npos);
}

TEST_F(Render, FileNamesAndFailures) {
  struct Case {
    std::string filename, want;
  };
  const Case cases[] = {{"a/b:c", "a_b_c"}, {"   ", "document"}, {"..", "document"}, {"notes", "notes"}};
  for (const Case& c : cases) {
    base::ToolResult pdf = run("render_pdf", {{"content", "x"}, {"filename", c.filename}});
    ASSERT_TRUE(pdf.success) << pdf.error;
    EXPECT_TRUE(platform::IsRegularFile(createdPath(pdf, "PDF", c.want, "pdf")));
    base::ToolResult docx = run("render_docx", {{"content", "x"}, {"filename", c.filename}});
    ASSERT_TRUE(docx.success) << docx.error;
    EXPECT_TRUE(platform::IsRegularFile(createdPath(docx, "DOCX", c.want, "docx")));
    // Two cases give "document": the second would be numbered, so each starts afresh.
    ASSERT_TRUE(platform::RemoveAll("workspace/outputs").ok());
  }
  for (const char* tool : {"render_pdf", "render_docx"}) {
    base::ToolResult r = run(tool, {{"content", ""}, {"title", "t"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "content is required");
    EXPECT_EQ(r.output, "");
  }
  // The output folder cannot be made where a file stands.
  ASSERT_TRUE(platform::RemoveAll("workspace").ok());
  ASSERT_TRUE(platform::WriteFile("workspace", "not a folder").ok());
  base::ToolResult blocked = run("render_docx", {{"content", "x"}});
  EXPECT_FALSE(blocked.success);
  EXPECT_EQ(blocked.error.substr(0, 7), "mkdir: ");
}

// The names a rendering now or in the next seconds would take first.
std::vector<std::string> stemsFromNow(const std::string& name, int seconds) {
  std::vector<std::string> out;
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < seconds; ++i) {
    std::time_t t = now + i;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    out.push_back(std::string("workspace/outputs/") + stamp + "-" + name);
  }
  return out;
}

TEST_F(Render, NeverOverwriteAnOutput) {
  ASSERT_TRUE(platform::MkdirAll("workspace/outputs").ok());
  ASSERT_TRUE(platform::MkdirAll(dir_.Join("elsewhere")).ok());
  struct Case {
    const char* tool;
    const char* kind;
    const char* ext;
  };
  const Case cases[] = {{"render_pdf", "PDF", "pdf"}, {"render_docx", "DOCX", "docx"}};
  for (const Case& c : cases) {
    // The first two names of the next seconds are taken: one by a file, one by a dangling
    // link that must not be written through.
    for (const std::string& stem : stemsFromNow("taken", 30)) {
      ASSERT_TRUE(platform::WriteFile(stem + "." + c.ext, "earlier").ok());
      std::string target = dir_.Join("elsewhere/" + platform::BaseName(stem) + "." + c.ext);
      ASSERT_EQ(::symlink(target.c_str(), (stem + "-2." + c.ext).c_str()), 0);
    }
    base::ToolResult r = run(c.tool, {{"content", "new text"}, {"filename", "taken"}});
    ASSERT_TRUE(r.success) << r.error;
    std::string path = createdPath(r, c.kind, "taken-3", c.ext);
    EXPECT_TRUE(platform::IsRegularFile(path)) << path;
    auto listed = platform::ReadDir(dir_.Join("elsewhere"));
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty()) << "a link was written through";
    ASSERT_TRUE(platform::RemoveAll("workspace/outputs").ok());
    ASSERT_TRUE(platform::MkdirAll("workspace/outputs").ok());
  }

  // Seven renderings at once, of each kind, leave seven files.
  for (const Case& c : cases) {
    std::vector<std::thread> threads;
    std::vector<base::ToolResult> results(7);
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = run(c.tool, {{"content", "same " + std::to_string(i)}, {"filename", "same"}});
      });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> paths;
    for (const base::ToolResult& r : results) {
      ASSERT_TRUE(r.success) << r.error;
      paths.insert(r.output);
    }
    EXPECT_EQ(paths.size(), 7u);
    auto listed = platform::ReadDir("workspace/outputs");
    ASSERT_TRUE(listed.ok());
    size_t files = 0;
    for (const platform::DirEntry& e : *listed)
      files += platform::LowerExt(e.name) == std::string(".") + c.ext;
    EXPECT_EQ(files, 7u) << c.tool;
  }
}

TEST_F(Render, DOCXPackage) {
  base::ToolResult r = run(
      "render_docx", {{"content", "# Head\n### Small\n- item\n**not bold** & <tag>\ttab\n\n| a | b |\n---"},
                      {"title", "Letter"},
                      {"filename", "letter"}});
  ASSERT_TRUE(r.success) << r.error;
  std::string path = createdPath(r, "DOCX", "letter", "docx");
  auto body = extract::readDocxBodyText(path);
  ASSERT_TRUE(body.ok()) << body.error().message();
  for (const char* want : {"Letter", "Head", "Small", "• item", "**not bold** & <tag>", "| a | b |", "---"}) {
    EXPECT_NE(body->find(want), std::string::npos) << want << "\n" << *body;
  }

  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 3);
  const std::pair<const char*, zip_uint64_t> sizes[] = {{"[Content_Types].xml", 434}, {"_rels/.rels", 300}};
  for (int i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_STREQ(st.name, sizes[i].first);
    EXPECT_EQ(st.size, sizes[i].second) << st.name;
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  zip_close(z);

  std::string xml = docxDocumentXML("Letter", "# Head\n- item\n**b** & <t>\ttab\n\n");
  EXPECT_NE(xml.find("<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"32\"/><w:szCs w:val=\"32\"/></w:rPr><w:t "
                     "xml:space=\"preserve\">Letter</w:t></w:r></w:p>"),
            std::string::npos);
  EXPECT_NE(xml.find("<w:b/><w:sz w:val=\"30\"/>"), std::string::npos);
  EXPECT_NE(xml.find(">• item<"), std::string::npos);
  EXPECT_NE(xml.find(">**b** &amp; &lt;t&gt;&#x9;tab<"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<w:p/><w:p/><w:sectPr>"), std::string::npos) << xml;
  EXPECT_EQ(xml.substr(xml.size() - 22), "</w:body></w:document>");
}

TEST_F(Render, PathOnlyRendersTheParseReport) {
  ASSERT_TRUE(platform::WriteFile(dir_.Join("visit.txt"), "Invoice INV-1001\nTotal: $42.00\n").ok());
  base::ToolResult pdf = run("render_pdf", {{"path", dir_.Join("visit.txt")}});
  ASSERT_TRUE(pdf.success) << pdf.error;
  std::string text = pdfText(createdPath(pdf, "PDF", "parsed-document", "pdf"));
  EXPECT_NE(text.find("Parsed Document"), std::string::npos) << text;
  EXPECT_NE(text.find("Document parse status"), std::string::npos) << text;

  // Given content wins over the path.
  base::ToolResult given = run("render_docx", {{"path", dir_.Join("visit.txt")}, {"content", "mine"}});
  auto mine = extract::readDocxBodyText(createdPath(given, "DOCX", "document", "docx"));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*mine, "mine");

  base::ToolResult missing = run("render_docx", {{"path", dir_.Join("gone.txt")}, {"filename", "gone"}});
  ASSERT_TRUE(missing.success) << missing.error;
  auto body = extract::readDocxBodyText(createdPath(missing, "DOCX", "gone", "docx"));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->rfind("Document parse failed for " + dir_.Join("gone.txt") + ":\n", 0), 0u) << *body;
}

// With the workspace set elsewhere, the renders go beneath it and the answer's path is one the
// file tools read.
TEST(RenderElsewhere, OutputsGoBeneathTheWorkspaceRoot) {
  if (std::getenv("CORVALEN_RENDER_ELSEWHERE") == nullptr) GTEST_SKIP() << "runs in the child";
  const std::string root = base::workspaceRoot();
  for (const char* tool : {"render_pdf", "render_docx"}) {
    base::ToolResult r = run(tool, {{"content", "hello"}, {"filename", "away"}});
    ASSERT_TRUE(r.success) << r.error;
    std::string path = r.output.substr(r.output.find(" created at ") + 12);
    EXPECT_EQ(path.rfind(root + "/outputs/", 0), 0u) << path;
    EXPECT_TRUE(platform::IsRegularFile(path)) << path;
    // The printed path works in the next tool, whichever way that tool reads a path.
    for (const char* next : {"read_file", "document_parse"}) {
      base::ToolResult back = run(next, {{"path", path}});
      EXPECT_TRUE(back.success) << next << ": " << back.error;
    }
    if (std::string_view(tool) == "render_pdf") {
      for (const char* next : {"pdf_extract", "heal_document"}) {
        base::ToolResult back = run(next, {{"path", path}});
        EXPECT_EQ(back.error.find("file not found"), std::string::npos) << next << ": " << back.error;
      }
    }
  }
  EXPECT_FALSE(platform::FileExists("workspace")) << "nothing is written in the working folder";
}

void runChild(const std::string& filter, const std::string& flag, const std::string& wsName, int tests) {
  platform::TempDir dir("renderws");
  ASSERT_TRUE(platform::MkdirAll(dir.Join("cwd")).ok());
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  platform::RunOptions o;
  o.dir = dir.Join("cwd");
  o.timeout = std::chrono::seconds(300);
  o.env = {"CORVALEN_WORKSPACE=" + std::string(real) + "/" + wsName, "DROVEL_WORKSPACE=", flag + "=1"};
  auto r = platform::RunProgram("/proc/self/exe", {"--gtest_filter=" + filter}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] " + std::to_string(tests) + " test"), std::string::npos) << r->out;
}

TEST(RenderChild, Runs) {
  if (inRenderChild() || std::getenv("CORVALEN_RENDER_ELSEWHERE") != nullptr)
    GTEST_SKIP() << "this is the child";
  runChild("Render.*", "CORVALEN_RENDER_CHILD", "cwd/workspace", 10);
  runChild("RenderElsewhere.*", "CORVALEN_RENDER_ELSEWHERE", "ws", 1);
}

}  // namespace
}  // namespace tools::agent
