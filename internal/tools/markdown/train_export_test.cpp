#include "internal/tools/markdown/train_export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/markdown/markdown_test_pdf.h"
#include "internal/tools/markdown/pdf_lines.h"
#include "internal/tools/testsupport_pdf.h"

namespace tools::markdown {
namespace {

// n distinct readable words.
std::string words(int n, int seed = 0) {
  static const char* pool[] = {"river", "stone", "apple", "light", "garden", "market", "yellow", "window"};
  std::string out;
  CORVALEN_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < n; i++) out += (i ? " " : "") + std::string(pool[(i + seed) % 8]);
  CORVALEN_FALSE_RESTRICT_END
  return out;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::string data = platform::ReadFile(path).value_or("");
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  size_t start = 0;
  for (size_t p = data.find('\n'); p != std::string::npos; p = data.find('\n', start)) {
    auto v = platform::json::Parse(data.substr(start, p - start));
    EXPECT_TRUE(v) << data.substr(start, p - start);
    if (v) {
      EXPECT_EQ(v->size(), 1u);
      out.push_back(platform::json::StringField(*v, "text"));
    }
    start = p + 1;
  }
  return out;
}

TEST(TrainExport, ParagraphChunks) {
  std::string text;
  for (int i = 0; i < 30; i++) text += (i ? "\n\n" : "") + words(100, i);
  auto chunks = chunkTrainingText(text, 800);
  ASSERT_EQ(chunks.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(wordCount(chunks[i]), 800);
  EXPECT_EQ(wordCount(chunks[3]), 600);
}

TEST(TrainExport, HeadingsJoinTheNextParagraph) {
  std::string text = "# First\n\n## Second\n\n" + words(60) + "\n\n# Dangling";
  auto chunks = chunkTrainingText(text, 800);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "## Second\n\n" + words(60));
}

// Only heading lines are headings: the text that follows a heading line in the same paragraph
// stays, and a "#" that opens no heading line is text.
TEST(TrainExport, HeadingLinesKeepTheirParagraph) {
  struct Case {
    std::string text;
    std::string chunk;
  };
  const std::vector<Case> cases = {
      {"# Title\n" + words(60), "# Title\n" + words(60)},
      {"# Title\n## Part\n" + words(60), "# Title\n## Part\n" + words(60)},
      {"# Dropped\n\n# Title\n" + words(60), "# Title\n" + words(60)},
      {"## Lead\n\n" + words(30) + "\n# Inner\n" + words(30),
       "## Lead\n\n" + words(30) + "\n# Inner\n" + words(30)},
      {"#hashtag " + words(60), "#hashtag " + words(60)},
  };
  for (const auto& c : cases) {
    auto chunks = chunkTrainingText(c.text, 800);
    ASSERT_EQ(chunks.size(), 1u) << c.text.substr(0, 30);
    EXPECT_EQ(chunks[0], c.chunk);
  }
  // Two sections of a note: every word reaches the chunks.
  std::string note = "# One\nIntro line.\n\n" + words(150) + "\n\n# Two\n" + words(150, 3);
  int total = 0;
  for (const auto& c : chunkTrainingText(note, 800)) total += wordCount(c);
  EXPECT_EQ(total, wordCount(note));
}

// A one-page PDF whose first line is its title: the page is one paragraph that opens with a
// heading line, and its body reaches the training file.
TEST(TrainExport, OnePagePDFWithATitle) {
  platform::TempDir dir("train");
  std::vector<testing::TestLine> lines{{20, 72, 720, "Annual Report"}};
  for (int i = 0; i < 8; i++) lines.push_back({10, 72, 690.0 - 14 * i, words(10, i)});
  std::string pdf = dir.Join("report.pdf");
  ASSERT_TRUE(platform::WriteFile(pdf, testing::pdfWithPages({{testing::textContent(lines), ""}})));
  std::string out = dir.Join("data.jsonl");
  ASSERT_TRUE(BuildTrainingJSONLOpts({pdf}, out, 800, true, true));
  auto chunks = readLines(out);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].rfind("# Annual Report\n", 0), 0u) << chunks[0];
  EXPECT_EQ(wordCount(chunks[0]), 82);
}

TEST(TrainExport, PageChunks) {
  std::string text;
  const int sizes[] = {300, 300, 300, 3000, 300, 300};
  for (int p = 1; p <= 6; p++) {
    if (p > 1) text += fmt::format("\n\n<!-- page {} -->\n\n", p);
    text += words(sizes[p - 1], p);
  }
  auto chunks = chunkTrainingText(text, 800);
  // Pages gather until a chunk reaches 800; the long page is never cut.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(wordCount(chunks[0]), 900);
  EXPECT_EQ(wordCount(chunks[1]), 3000);
  EXPECT_EQ(wordCount(chunks[2]), 600);
  // A chunk at the 400-word floor closes before a page that would take it past 1000; one
  // below the floor takes the long page in.
  auto floorCase = chunkTrainingFromPages({words(400), words(3000), words(200), words(3000)}, 800);
  ASSERT_EQ(floorCase.size(), 3u);
  EXPECT_EQ(wordCount(floorCase[0]), 400);
  EXPECT_EQ(wordCount(floorCase[1]), 3000);
  EXPECT_EQ(wordCount(floorCase[2]), 3200);
  // A target of 300 has the floor 200: 250 words already close before a page that passes 375.
  auto small = chunkTrainingFromPages({words(250), words(300)}, 300);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(wordCount(small[0]), 250);
}

TEST(TrainExport, Garbage) {
  EXPECT_TRUE(mostlyGarbageText("too short"));
  EXPECT_FALSE(mostlyGarbageText(words(60)));
  std::string codes;
  CORVALEN_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < 60; i++) codes += (i ? " " : "") + std::string(i % 2 ? "XKCD" : "river");
  CORVALEN_FALSE_RESTRICT_END
  EXPECT_TRUE(mostlyGarbageText(codes));
  std::string bad = words(60) + std::string(40, '\\');
  EXPECT_TRUE(mostlyGarbageText(bad));
  EXPECT_TRUE(chunkTrainingText(codes, 800).empty());
  std::string longCodes;
  CORVALEN_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < 450; i++) longCodes += (i ? " " : "") + std::string(i % 2 ? "XKCD" : "river");
  CORVALEN_FALSE_RESTRICT_END
  EXPECT_EQ(chunkTrainingText(longCodes, 800).size(), 1u);
}

TEST(TrainExport, PictureLinksAreDropped) {
  std::string md =
      "![Figure on page 1](x/page-001-img-1.png)\n> Text in this picture: Total \u00b7 12.00\n\n"
      "3 pictures could not be read in the survey\nBody.";
  EXPECT_EQ(
      stripMarkdownPictureLinks(md),
      "> Text in this picture: Total \u00b7 12.00\n\n3 pictures could not be read in the survey\nBody.");
}

TEST(TrainExport, WritesOneJSONObjectPerLine) {
  platform::TempDir dir("train-test");
  std::string a = dir.Join("a.txt");
  std::string text;
  for (int i = 0; i < 12; i++) text += (i ? "\n\n" : "") + words(100, i) + " <tag> & more";
  ASSERT_TRUE(platform::WriteFile(a, text));
  std::string out = dir.Join("data.jsonl");
  ASSERT_TRUE(BuildTrainingJSONLOpts({" ", a}, out, 50, true, true));
  auto lines = readLines(out);
  ASSERT_EQ(lines.size(), 2u);  // a target of 50 means 800
  EXPECT_NE(lines[0].find("<tag> & more"), std::string::npos);
  std::string raw = platform::ReadFile(out).value_or("");
  EXPECT_NE(raw.find("\\u003ctag\\u003e \\u0026 more"), std::string::npos);
  EXPECT_NE(raw.find("\\n\\n"), std::string::npos);

  ASSERT_TRUE(BuildTrainingJSONLOpts({a}, out, 100, false, true));
  EXPECT_EQ(readLines(out).size(), 12u);  // each paragraph is over the target
}

// Two files with the same bytes (one upload made twice) give their lines once; a file that only
// reads alike is its own document.
TEST(TrainExport, TheSameBytesGiveTheirLinesOnce) {
  platform::TempDir dir("train-test");
  const std::string a = dir.Join("a.txt"), copy = dir.Join("a copy.txt"), b = dir.Join("b.txt");
  ASSERT_TRUE(platform::WriteFile(a, words(120)));
  ASSERT_TRUE(platform::WriteFile(copy, words(120)));
  ASSERT_TRUE(platform::WriteFile(b, words(120) + "\n"));
  const std::string out = dir.Join("data.jsonl");
  ASSERT_TRUE(BuildTrainingJSONLOpts({a, copy}, out, 800, true, true));
  EXPECT_EQ(readLines(out), std::vector<std::string>{words(120)});
  ASSERT_TRUE(BuildTrainingJSONLOpts({a, copy, b}, out, 800, true, true));
  EXPECT_EQ(readLines(out).size(), 2u);
}

TEST(TrainExport, ErrorsWriteNothing) {
  platform::TempDir dir("train-test");
  std::string out = dir.Join("data.jsonl");
  std::string tiny = dir.Join("tiny.txt");
  ASSERT_TRUE(platform::WriteFile(tiny, "only a few words"));
  // One short document: the error says why it gave no line.
  EXPECT_EQ(BuildTrainingJSONLOpts({tiny}, out, 800, true, true).error().message(),
            tiny + ": too short for a training line: 4 words, 50 needed");
  // The words counted are the document's own, not the marks of its pages.
  std::string pages = dir.Join("pages.pdf");
  ASSERT_TRUE(platform::WriteFile(
      pages,
      tools::testsupport::TextPDF({"one two three four five six", "seven eight nine ten eleven twelve"})));
  EXPECT_EQ(BuildTrainingJSONLOpts({pages}, out, 800, true, true).error().message(),
            pages + ": too short for a training line: 12 words, 50 needed");
  EXPECT_FALSE(platform::FileExists(out));
  auto st = BuildTrainingJSONLOpts({dir.Join("gone.txt")}, out, 800, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(dir.Join("gone.txt") + ": ", 0), 0u);
  EXPECT_FALSE(platform::FileExists(out));
}

// A document without text (a Word file of pictures only) is left out of a folder's training
// file; only when no document has text does the build fail.
TEST(TrainExport, ADocumentWithoutTextIsLeftOut) {
  platform::TempDir dir("train-test");
  const std::string pictures = CORVALEN_CORPUS_DIR "/docx/python-docx-having-images.docx";
  std::string a = dir.Join("a.txt");
  ASSERT_TRUE(platform::WriteFile(a, words(300)));
  std::string out = dir.Join("data.jsonl");
  ASSERT_TRUE(BuildTrainingJSONLOpts({pictures, a}, out, 800, true, true));
  EXPECT_EQ(readLines(out), std::vector<std::string>{words(300)});
  std::string alone = dir.Join("alone.jsonl");
  auto st = BuildTrainingJSONLOpts({pictures}, alone, 800, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no text extracted");
  EXPECT_FALSE(platform::FileExists(alone));
}

// A document cut at the text cap keeps its mark: the chunking once dropped it as a piece too
// short to keep.
TEST(TrainExport, ACutDocumentKeepsItsMark) {
  platform::TempDir dir("train-test");
  std::string a = dir.Join("cut.txt");
  ASSERT_TRUE(platform::WriteFile(a, words(100) + "\n\n... [truncated]"));
  std::string out = dir.Join("data.jsonl");
  ASSERT_TRUE(BuildTrainingJSONLOpts({a}, out, 100, true, true));
  EXPECT_EQ(readLines(out), std::vector<std::string>{words(100) + "\n\n... [truncated]"});
}

TEST(TrainExport, CollectDocumentPaths) {
  platform::TempDir dir("train-test");
  ASSERT_TRUE(platform::WriteFile(dir.Join("b.txt"), "b"));
  ASSERT_TRUE(platform::WriteFile(dir.Join("a.pdf"), "a"));
  ASSERT_TRUE(platform::WriteFile(dir.Join(".hidden"), "h"));
  ASSERT_TRUE(platform::MkdirAll(dir.Join("sub")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("sub/c.txt"), "c"));
  auto paths = CollectDocumentPaths(" " + dir.path() + " ");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{dir.Join("a.pdf"), dir.Join("b.txt")}));
  EXPECT_EQ(*CollectDocumentPaths(dir.Join("b.txt")), std::vector<std::string>{dir.Join("b.txt")});
  auto missing = CollectDocumentPaths(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir.Join("none") + ": no such file or directory");
}

}  // namespace
}  // namespace tools::markdown
