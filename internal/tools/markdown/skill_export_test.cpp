/*
 * Checks the skill export in two layers: the text helpers (slugs, table cells, first sentences,
 * word and page splitting, section merging) on strings built in place, and BuildSkillFolder end to
 * end in a fresh TempDir per test, reading back SKILL.md, the reference files, images/index.json
 * and the ".corvalen-skill" marker. Tests share no state. Where a build must be refused, a
 * FolderManifest snapshot taken before it is compared with one taken after, which proves that no
 * byte changed and that no private build folder was left beside the output.
 */
#include "internal/tools/markdown/skill_export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/testmanifest.h"
#include "internal/tools/markdown/markdown_test_pdf.h"
#include "internal/tools/markdown/pdf_lines.h"

namespace tools::markdown {
namespace {

// n copies of w joined by single spaces, so wordCount of the result is n; words(3) is "word word
// word" and words(0) is empty.
std::string words(int n, const std::string& w = "word") {
  std::string out;
  for (int i = 0; i < n; i++) out += (i ? " " : "") + w;
  return out;
}

TEST(SkillExport, Slugs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  My Docs! ", "my-docs"}, {"!!!", "section"}, {"Über 2024 -- Plan", "ber-2024-plan"}};
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
  // The full slug is 59 "a", "-" and "bcd", 63 bytes; the cut at 60 leaves 59 "a" and a trailing
  // "-", which is trimmed again, so the result is 59 bytes.
  std::string longTitle = std::string(59, 'a') + " bcd";
  std::string s = slugify(longTitle);
  EXPECT_LE(s.size(), 60u);
  EXPECT_NE(s.back(), '-');
  EXPECT_EQ(s, std::string(59, 'a'));
  // Without the "section" fallback an unusable name is empty, which is how BuildSkillFolder knows
  // to answer "skill name is required".
  EXPECT_EQ(sanitizeSkillName("!!!"), "");
  EXPECT_EQ(sanitizeSkillName("My Docs"), "my-docs");
}

TEST(SkillExport, TableCells) {
  // The "|" becomes "/", the line feed and tab collapse with their spaces into single spaces, and
  // both ends are trimmed.
  EXPECT_EQ(tableCellOneLine("  a |\n b\t c "), "a / b c");
  // 170 bytes are cut to 160 and the three-byte "…" is added.
  std::string cut = tableCellOneLine(std::string(170, 'x'));
  EXPECT_EQ(cut, std::string(160, 'x') + "\u2026");
}

TEST(SkillExport, FirstSentence) {
  // Every line before the wanted sentence is passed over: a heading, the title alone, the title
  // with a number, a bare link, a bare number and a one-word line. The sentence ends at its own
  // ".", not at the "!" of the next one.
  std::string body =
      "# Pricing\nPricing\nPricing 12\nhttps://example.com/prices\n7.\nShort.\n"
      "Our plans start small. They grow with you as the team gets bigger!";
  EXPECT_EQ(firstSentenceFromRef("Pricing", body), "Our plans start small.");
  EXPECT_EQ(
      firstSentenceFromRef("Introduction", "Contents\nWhat is an agent?\nAgents act on their own behalf."),
      "Agents act on their own behalf.");
  // A picture line (a logo above the invoice) is no sentence, as headings are not.
  EXPECT_EQ(firstSentenceFromRef("Invoice",
                                 "![Figure on page 1](images/azureinterior/page-001-img-1.png)\n"
                                 "Azure Interior invoice for the office chairs. Paid in full."),
            "Azure Interior invoice for the office chairs.");
  // An empty body gives an empty sentence; a line without a terminator comes back whole.
  EXPECT_EQ(firstSentenceFromRef("T", ""), "");
  EXPECT_EQ(firstSentenceFromRef("T", "no terminator in this line at all"),
            "no terminator in this line at all");
}

TEST(SkillExport, WordLimitSplit) {
  EXPECT_EQ(splitByWordLimit("  short text  ", 10), std::vector<std::string>{"short text"});
  // Paragraphs of 6, 6, 3 and 20 words, one gap holding four line feeds, cut at a limit of 10
  // words.
  std::string text = words(6) + "\n\n" + words(6) + "\n\n\n\n" + words(3) + "\n\n" + words(20);
  auto pieces = splitByWordLimit(text, 10);
  // 6 + 6 = 12 exceeds 10, so the second paragraph starts a piece; 6 + 3 = 9 fits, joined by one
  // blank line although the source had two; 9 + 20 exceeds it, so the 20 stand alone.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], words(6));
  EXPECT_EQ(pieces[1], words(6) + "\n\n" + words(3));
  EXPECT_EQ(pieces[2], words(20));  // over the limit on its own, uncut
}

TEST(SkillExport, MergeSmallFirstSection) {
  // Minimum 500 and maximum 5000 words: "Start" has 200, too few, so it takes in "Big" beneath a
  // "## Big" heading; "Tail" has 600 and stays on its own.
  std::vector<MarkdownSection> s = {{"Start", words(200)}, {"Big", words(6000)}, {"Tail", words(600)}};
  auto merged = mergeSkillSections(s, 500, 5000);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Title, "Start");
  EXPECT_NE(merged[0].Body.find("\n\n## Big\n\n"), std::string::npos);
  // The same merge from Markdown: 200 + 3000 + 3000 words come to over 5000, so the merged section
  // is cut at the blank line into two references named "(part 1)" and "(part 2)".
  auto refs = skillRefsFromMarkdown(
      "# Start\n" + words(200) + "\n# Big\n" + words(3000) + "\n\n" + words(3000) + "\n# Tail\n" + words(600),
      "doc");
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].title, "Start (part 1)");
  EXPECT_EQ(refs[1].title, "Start (part 2)");
  EXPECT_EQ(refs[2].title, "Tail");
  EXPECT_EQ(refs[2].slug, "tail");
}

TEST(SkillExport, PageSplit) {
  std::string md;
  // Nineteen pages of 1000 words and a last one of 100, each after the first opened by a page
  // marker.
  for (int p = 1; p <= 20; p++) {
    if (p > 1) md += fmt::format("\n\n<!-- page {} -->\n\n", p);
    md += words(p == 20 ? 100 : 1000);
  }
  EXPECT_TRUE(skillMarkdownUsePageSplit(md));
  auto refs = skillRefsFromMarkdown(md, "report");
  // Pages are grouped at up to 5000 words, five pages a group: 1–5, 6–10, 11–15 and 16–20.
  ASSERT_EQ(refs.size(), 4u);
  // The title uses an en dash; the slug turns it into "-".
  EXPECT_EQ(refs[0].title, "report (pages 1\u20135)");
  EXPECT_EQ(refs[0].slug, "report-pages-1-5");
  EXPECT_EQ(refs[3].title, "report (pages 16\u201320)");
  // 4 × 1000 + 100 = 4100: the page markers inside the body add nothing to the count.
  EXPECT_EQ(wordCount(refs[3].body), 4100);
  // A short run at the end joins the last reference without renaming it.
  std::string eleven;
  // Ten full pages and a last page of 100 words.
  for (int p = 1; p <= 11; p++) {
    if (p > 1) eleven += fmt::format("\n\n<!-- page {} -->\n\n", p);
    eleven += words(p == 11 ? 100 : 1000);
  }
  // Page 11 alone would be a short run, so its 100 words join pages 6–10, giving 5100 words, over
  // the 5000 limit, while the title still reads "pages 6–10".
  auto joined = splitByPagesOrSize(eleven, "report");
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1].title, "report (pages 6\u201310)");
  EXPECT_EQ(wordCount(joined[1].body), 5100);
  // Text without any page marker is one reference, named as page 1 through page 1.
  auto single = splitByPagesOrSize(words(30), "report");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].title, "report (pages 1\u20131)");
  // The last marker in md is page 20; text with no marker gives "unknown".
  EXPECT_EQ(missingPageRangeFromMarkdown(md), "pages after 20");
  EXPECT_EQ(missingPageRangeFromMarkdown("none"), "unknown");
}

TEST(SkillExport, BuildsAFolderFromTextAndTouchstone) {
  platform::TempDir dir("skill-test");
  std::string doc = dir.Join("Guide Book.md");
  ASSERT_TRUE(
      platform::WriteFile(doc, "# Setup\n\nInstall the tool before the first run starts. " + words(600) +
                                   "\n\n# Usage\n\nRun it every morning for best results. " + words(600)));
  std::string ts = CORVALEN_CORPUS_DIR "/touchstone/skrf-data__ntwk1.s2p";
  // The blank first path is skipped, not treated as an unreadable document, since the build
  // succeeds. The two booleans set noImages and noOCR.
  auto out = BuildSkillFolder({"  ", doc, ts}, "My Docs", "", dir.Join("out"), true, true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, dir.Join("out/my-docs"));
  // noImages is set, so no images folder is made.
  EXPECT_FALSE(platform::FileExists(*out + "/images"));
  EXPECT_TRUE(platform::IsRegularFile(*out + "/references/01-setup.md"));
  EXPECT_TRUE(platform::IsRegularFile(*out + "/references/02-usage.md"));
  // Reference numbers run across all documents: the Markdown's two sections are 01 and 02, and the
  // Touchstone summary follows as 03.
  EXPECT_TRUE(platform::IsRegularFile(*out + "/references/03-measurements-summary.md"));
  EXPECT_TRUE(platform::IsRegularFile(*out + "/data/skrf-data__ntwk1.md"));
  std::string skill = platform::ReadFile(*out + "/SKILL.md").value_or("");
  // rfind(x, 0) == 0 is a starts-with check. With no description given, one is made from the
  // document stem "Guide Book", and the contents table takes each reference's first sentence.
  EXPECT_EQ(
      skill.rfind(
          "---\nname: my-docs\ndescription: Reference material from Guide Book. Use this when questions "
          "are about Guide Book.\n---\n\nBuilt from: Guide Book.\n\n## Contents\n\n### Guide Book\n\n"
          "| File | Section | First sentence |\n| --- | --- | --- |\n"
          "| [01-setup.md](references/01-setup.md) | Setup | Install the tool before the first run starts. "
          "|\n",
          0),
      0u)
      << skill;
  EXPECT_NE(skill.find("\n### Touchstone measurements\n"), std::string::npos);
  EXPECT_NE(skill.find("\nRead only the reference file you need.\n"), std::string::npos);
  // An empty description leaves a note in SKILL.md asking for one; the second build below shows
  // that a given description removes it.
  EXPECT_NE(skill.find("_A one-line description in the skill header"), std::string::npos);
  std::string summary = platform::ReadFile(*out + "/references/03-measurements-summary.md").value_or("");
  EXPECT_EQ(summary.rfind("| file | ports |", 0), 0u);
  EXPECT_NE(summary.find("\n\nThe measurements are in data/."), std::string::npos);

  // The description is trimmed of its outer spaces before it goes into the front matter.
  auto described = BuildSkillFolder({doc}, "two", "  Answers setup questions. ", dir.Join("out"), true, true);
  ASSERT_TRUE(described);
  std::string s2 = platform::ReadFile(*described + "/SKILL.md").value_or("");
  EXPECT_NE(s2.find("description: Answers setup questions.\n"), std::string::npos);
  EXPECT_EQ(s2.find("_A one-line description"), std::string::npos);
}

TEST(SkillExport, PicturesAndTheirIndex) {
  platform::TempDir dir("skill-test");
  std::string pdfPath = dir.Join("scan.pdf");
  std::string px;
  // 64 × 64 pixels of three bytes each, 12288 bytes of RGB, as the image dictionary below
  // declares.
  for (int i = 0; i < 64 * 64; i++) px += std::string{char(i % 200), char(40), char(90)};
  ASSERT_TRUE(platform::WriteFile(
      pdfPath, testing::pdfWithPages(
                   {{testing::textContent({{10, 72, 700, "A page with one photo on it."}}), "/Im1 100 0 R"}},
                   [&](pdf::testing::PdfBuilder& b) {
                     // Object 100 is the image that the page's "/Im1 100 0 R" resource names.
                     b.stream(100,
                              "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace "
                              "/DeviceRGB /BitsPerComponent 8",
                              px, true);
                   })));
  // Pictures are on (noImages false); with one document they lie straight in images/, with no
  // per-document folder and no "source" field in the index.
  auto out = BuildSkillFolder({pdfPath}, "scans", "", dir.Join("out"), false, true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(platform::IsRegularFile(*out + "/images/page-001-img-1.png"));
  auto index = platform::json::Parse(platform::ReadFile(*out + "/images/index.json").value_or(""));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(platform::json::StringField((*index)[0], "file"), "page-001-img-1.png");
  EXPECT_EQ((*index)[0]["width"], 64);
  EXPECT_FALSE((*index)[0].contains("source"));
  // A PDF's text is split by pages, hence the "pages-1-1" reference name.
  std::string ref = platform::ReadFile(*out + "/references/01-scan-pages-1-1.md").value_or("");
  // The picture's link comes first in the reference, before the page's words.
  EXPECT_EQ(ref.rfind("![Figure on page 1](images/page-001-img-1.png)", 0), 0u) << ref;
  std::string skill = platform::ReadFile(*out + "/SKILL.md").value_or("");
  EXPECT_NE(skill.find("The `images/` folder holds pictures"), std::string::npos);
  // The picture above the words is no first sentence: the table gives the page's own words.
  EXPECT_NE(skill.find("| A page with one photo on it. |"), std::string::npos) << skill;
  EXPECT_EQ(skill.find("[Figure on page"), std::string::npos) << skill;
}

// A picture that cannot be decoded is said to the person who builds the skill, not written into
// it: the reference and SKILL.md's first sentence hold the document's own words.
TEST(SkillExport, TheExportsNotesAreNotContent) {
  platform::TempDir dir("skill-test");
  std::string pdfPath = dir.Join("manual.pdf");
  ASSERT_TRUE(platform::WriteFile(
      pdfPath, testing::pdfWithPages(
                   {{testing::textContent({{10, 72, 700, "The sequencer keeps its songs in memory."}}),
                     "/Im1 100 0 R"}},
                   [&](pdf::testing::PdfBuilder& b) {
                     // The stream claims FlateDecode but holds no such data, so the picture cannot
                     // be decoded.
                     b.stream(100,
                              "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace "
                              "/DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                              "not zlib data at all");
                   })));
  auto out = BuildSkillFolder({pdfPath}, "manual", "", dir.Join("out"), false, true);
  ASSERT_TRUE(out) << out.error().message();
  std::string ref = platform::ReadFile(*out + "/references/01-manual-pages-1-1.md").value_or("");
  // The failure to decode must not show up as text in the reference or in SKILL.md.
  EXPECT_EQ(ref.find("could not be read"), std::string::npos) << ref;
  EXPECT_NE(ref.find("The sequencer keeps its songs in memory."), std::string::npos) << ref;
  std::string skill = platform::ReadFile(*out + "/SKILL.md").value_or("");
  EXPECT_EQ(skill.find("could not be read"), std::string::npos) << skill;
  EXPECT_NE(skill.find("| The sequencer keeps its songs in memory. |"), std::string::npos) << skill;
}

// A skill of two PDFs with drawn charts and a stored picture: every picture link of every
// reference file leads to a file inside the skill folder.
TEST(SkillExport, MultiDocumentLinksLeadToTheirFiles) {
  platform::TempDir dir("skill-test");
  std::string px;
  for (int i = 0; i < 64 * 64; i++) px += std::string{char(i % 200), char(40), char(90)};
  // Each PDF holds a title, axis numbers, a caption and line-drawing operators (m, l, S) for a
  // chart, plus the same stored 64 × 64 picture as above.
  auto chartPDF = [&](const std::string& title) {
    std::string content =
        testing::textContent({{14, 72, 740, title},
                              {9, 100, 600, "0 10 20 30"},
                              {9, 100, 580, "40 50 60 70"},
                              {9, 100, 560, "1.5 2.5 3.5"},
                              {9, 100, 540, "S11 S21"},
                              {10, 72, 500, "Figure 1 Return loss of the filter."}}) +
        "100 530 m 400 530 l 100 530 m 100 620 l 100 600 m 200 580 l 300 560 l 400 555 l S\n";
    return testing::pdfWithPages({{content, "/Im1 100 0 R"}}, [&](pdf::testing::PdfBuilder& b) {
      b.stream(
          100,
          "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8",
          px, true);
    });
  };
  ASSERT_TRUE(platform::WriteFile(dir.Join("alpha.pdf"), chartPDF("Alpha filter")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("beta.pdf"), chartPDF("Beta filter")));
  // Two documents with pictures, so each document's pictures go into a folder of their own under
  // images/.
  auto out = BuildSkillFolder({dir.Join("alpha.pdf"), dir.Join("beta.pdf")}, "charts", "", dir.Join("out"),
                              false, true);
  ASSERT_TRUE(out) << out.error().message();
  auto refs = platform::ReadDir(*out + "/references");
  ASSERT_TRUE(refs);
  int links = 0, drawn = 0;
  for (const auto& e : *refs) {
    std::string body = platform::ReadFile(*out + "/references/" + e.name).value_or("");
    // Each link runs from "](" to the next ")", and its target is checked as a file relative to
    // the skill folder.
    for (size_t p = body.find("]("); p != std::string::npos; p = body.find("](", p + 2)) {
      std::string link = body.substr(p + 2, body.find(')', p) - p - 2);
      EXPECT_TRUE(platform::IsRegularFile(*out + "/" + link)) << e.name << ": " << link;
      links++;
      // Links whose names hold "-img-9000" are the ones counted as drawn.
      if (link.find("-img-9000") != std::string::npos) drawn++;
    }
  }
  // Two links per document, one for the stored picture and one for the drawn chart, and two of the
  // four are drawn.
  EXPECT_EQ(links, 4);
  EXPECT_EQ(drawn, 2);
  auto index = platform::json::Parse(platform::ReadFile(*out + "/images/index.json").value_or(""));
  ASSERT_TRUE(index);
  // The index lists all four pictures, each with a path that resolves under images/.
  ASSERT_EQ(index->size(), 4u);
  for (const auto& e : *index) {
    EXPECT_TRUE(platform::IsRegularFile(*out + "/images/" + platform::json::StringField(e, "file")));
  }
}

TEST(SkillExport, Errors) {
  platform::TempDir dir("skill-test");
  // An empty path list is refused before anything else.
  EXPECT_EQ(BuildSkillFolder({}, "x", "", dir.path(), true, true).error().message(),
            "at least one document path is required");
  // "!!" sanitises to nothing, and the name error comes before "a.txt" is read at all, although
  // that file does not exist.
  EXPECT_EQ(BuildSkillFolder({"a.txt"}, "!!", "", dir.path(), true, true).error().message(),
            "skill name is required");
  // Blank paths are skipped; when only those are given, no document remains.
  EXPECT_EQ(BuildSkillFolder({" ", ""}, "x", "", dir.path(), true, true).error().message(),
            "no readable documents");
  auto missing = BuildSkillFolder({dir.Join("gone.txt")}, "x", "", dir.path(), true, true);
  ASSERT_FALSE(missing);
  // An unreadable document's error starts with its path and ": ".
  EXPECT_EQ(missing.error().message().rfind(dir.Join("gone.txt") + ": ", 0), 0u);
}

// A document without text is left out, named in SKILL.md; only when no document has text does
// the build fail.
TEST(SkillExport, ADocumentWithoutTextIsLeftOut) {
  platform::TempDir dir("skill-test");
  // A document holding pictures and no text.
  const std::string pictures = CORVALEN_CORPUS_DIR "/docx/python-docx-having-images.docx";
  std::string doc = dir.Join("Guide.md");
  ASSERT_TRUE(
      platform::WriteFile(doc, "# Setup\n\nInstall the tool before the first run starts. " + words(300)));
  // Pictures off, so the document has no text to give and is left out instead of failing the
  // build.
  auto out = BuildSkillFolder({pictures, doc}, "mixed", "", dir.Join("out"), true, true);
  ASSERT_TRUE(out) << out.error().message();
  std::string skill = platform::ReadFile(*out + "/SKILL.md").value_or("");
  // Only the document with text is named in "Built from"; the other is listed under "Left out"
  // with its reason.
  EXPECT_NE(skill.find("Built from: Guide.\n"), std::string::npos) << skill;
  EXPECT_NE(skill.find("\n## Left out\n\n- python-docx-having-images.docx: no text could be read from it\n"),
            std::string::npos)
      << skill;
  // With no document holding text, the build fails and nothing appears at out/none.
  auto none = BuildSkillFolder({pictures}, "none", "", dir.Join("out"), true, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no readable documents");
  EXPECT_FALSE(platform::FileExists(dir.Join("out/none")));
}

// A description or a document name with line feeds stays one front-matter value.
TEST(SkillExport, FrontMatterValuesStayOnOneLine) {
  platform::TempDir dir("skill");
  // A document name holding a line feed, so the default description built from its stem must not
  // break the front matter.
  std::string doc = dir.Join("notes\nallowed-tools: Bash.txt");
  ASSERT_TRUE(platform::WriteFile(doc, "Some notes about the setup of the team."));
  struct Case {
    std::string description;
    std::string line;
  };
  // A trailing "\r\n" is trimmed. Tab, escape (0x1b) and the two-byte U+0085 each become one space
  // and are not collapsed with neighbouring spaces, hence the double spaces. An empty description
  // falls back to the stem, without ".txt", its line feed turned into a space.
  const std::vector<Case> cases = {
      {"Setup help\nallowed-tools: Bash\r\n", "description: Setup help allowed-tools: Bash"},
      {"Tabs\tand\x1b escapes\xc2\x85 too", "description: Tabs and  escapes  too"},
      {"",
       "description: Reference material from notes allowed-tools: Bash. Use this when questions are about "
       "notes allowed-tools: Bash."},
  };
  for (const auto& c : cases) {
    auto out = BuildSkillFolder({doc}, "guide", c.description, dir.Join("out"), true, true);
    ASSERT_TRUE(out) << out.error().message();
    std::string skill = platform::ReadFile(*out + "/SKILL.md").value_or("");
    // The header runs up to and including the closing "---" line: find gives the position of
    // "\n---\n" and 5 adds its length.
    std::string header = skill.substr(0, skill.find("\n---\n") + 5);
    EXPECT_EQ(header, "---\nname: guide\n" + c.line + "\n---\n");
  }
}

using platform::testfiles::FolderManifest;

// A rebuild under the same name replaces the whole folder: nothing of the earlier build stays,
// a failed rebuild leaves the earlier one as it was, and no build folder is left beside it. A
// file put into the built folder afterwards is not the build's: the rebuild refuses while it is
// there and changes nothing.
TEST(SkillExport, RebuildReplacesTheFolder) {
  platform::TempDir dir("skill");
  std::string first = dir.Join("first.md"), second = dir.Join("second.md");
  ASSERT_TRUE(platform::WriteFile(first, "# Alpha\n\nAlpha text here.\n\n# Beta\n\n" + words(600)));
  ASSERT_TRUE(platform::WriteFile(second, "Only one short note about the second document."));
  std::string out = dir.Join("out");
  // The first build: two sections, so references/01-alpha.md exists.
  ASSERT_TRUE(BuildSkillFolder({first}, "guide", "", out, true, true));
  ASSERT_TRUE(platform::IsRegularFile(out + "/guide/references/01-alpha.md"));

  // Files added by hand, at the top and inside the build's own folders.
  for (const char* added : {"stray.txt", "references/09-my-notes.md", "references/extra/"}) {
    SCOPED_TRACE(added);
    std::string p = out + "/guide/" + added;
    ASSERT_TRUE(p.back() == '/' ? platform::MkdirAll(p) : platform::WriteFile(p, "left by hand"));
    auto before = FolderManifest(out);
    auto refused = BuildSkillFolder({second}, "guide", "", out, true, true);
    ASSERT_FALSE(refused);
    std::string rel = std::string(added);
    // The message names the added entry relative to the skill folder, without its trailing "/".
    if (rel.back() == '/') rel.pop_back();
    EXPECT_EQ(refused.error().message(),
              out + "/guide holds \"" + rel +
                  "\", which the build of that skill did not write; nothing was changed (move it out of the "
                  "skill folder, or choose another --name or output folder)");
    EXPECT_EQ(FolderManifest(out), before);
    // Each added entry is removed before the next case, so only one foreign entry is there at a
    // time.
    ASSERT_TRUE(platform::RemoveAll(p));
  }

  // With the folder back to just the build's own files, the rebuild is taken; second.md has no
  // headings, and the earlier build's references are all gone.
  auto again = BuildSkillFolder({second}, "guide", "", out, true, true);
  ASSERT_TRUE(again) << again.error().message();
  auto refs = platform::ReadDir(out + "/guide/references");
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].name, "01-second-pages-1-1.md");

  // gone.txt fails the whole build: the earlier folder keeps its reference, and out holds only
  // "guide", so the private build folder was removed.
  auto failed = BuildSkillFolder({second, dir.Join("gone.txt")}, "guide", "", out, true, true);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(platform::IsRegularFile(out + "/guide/references/01-second-pages-1-1.md"));
  auto entries = platform::ReadDir(out);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "guide");
}

// What the user closed stays closed across a re-export: every entry of the new skill folder
// that replaces one takes its mode, and the new ones the narrowest mode of their kind in the
// folder they replace.
TEST(SkillExport, ARebuildKeepsTheModesTheUserGave) {
  // umask 022 makes new entries default to 644 or 755, so the 600 and 700 checked below can only
  // come from the earlier folder's modes.
  const mode_t mask = ::umask(022);
  platform::TempDir dir("skill-modes");
  std::string doc = dir.Join("notes.md");
  ASSERT_TRUE(platform::WriteFile(doc, "# Alpha\n\nAlpha text here.\n\n# Beta\n\n" + words(600)));
  std::string out = dir.Join("out");
  ASSERT_TRUE(BuildSkillFolder({doc}, "notes", "", out, true, true));
  const std::string skill = out + "/notes";
  auto entries = FolderManifest(skill);
  ASSERT_FALSE(entries.empty());
  // The user closes the whole folder: 700 for the folders, 600 for the files.
  std::vector<std::string> files, folders{skill};
  std::error_code ec;
  // The iterator yields everything under skill but not skill itself, which is why folders starts
  // with it.
  for (auto it = std::filesystem::recursive_directory_iterator(skill, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (it->is_directory() ? folders : files).push_back(it->path().string());
  }
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) ::chmod(f.c_str(), 0600);
  for (const auto& d : folders) ::chmod(d.c_str(), 0700);

  // Again, now with one more document: new references come in beside the replaced ones.
  std::string more = dir.Join("more.md");
  ASSERT_TRUE(platform::WriteFile(more, "# Gamma\n\nGamma text here.\n"));
  // The added document brings a new reference that replaces no earlier entry.
  auto again = BuildSkillFolder({doc, more}, "notes", "", out, true, true);
  ASSERT_TRUE(again) << again.error().message();
  int seen = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(skill, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    // Only the permission bits (07777) are compared: entries that replace one keep 600 or 700, and
    // new ones take the narrowest mode of their kind.
    EXPECT_EQ(st.st_mode & 07777, it->is_directory() ? 0700u : 0600u) << it->path();
    seen++;
  }
  EXPECT_GT(seen, static_cast<int>(files.size()));
  // The top folder is checked on its own, as the iteration above does not visit it.
  struct stat top {};
  ASSERT_EQ(::lstat(skill.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  ::umask(mask);
}

// A folder of the user's at OUT/NAME is refused with one sentence and left byte for byte as it
// was, however much it looks like a build: the name is only slugged ("Documents" names
// "documents"), a hand-written skill has the usual front matter and a build's folders, and a
// build whose marker file was taken away is no longer known as ours. An empty folder is taken.
TEST(SkillExport, NeverReplacesAFolderItDidNotBuild) {
  platform::TempDir dir("skill");
  std::string doc = dir.Join("doc.md");
  ASSERT_TRUE(platform::WriteFile(doc, "# Alpha\n\nAlpha text here.\n"));
  std::string out = dir.Join("out");
  // A user folder named "documents", which is what the skill name "Documents" sanitises to.
  ASSERT_TRUE(platform::MkdirAll(out + "/documents/drafts"));
  ASSERT_TRUE(platform::WriteFile(out + "/documents/journal.txt", "my journal"));
  ASSERT_TRUE(platform::WriteFile(out + "/documents/drafts/d1.txt", "draft one"));
  // A hand-written skill in exactly the layout of a build.
  for (const char* sub : {"references", "images", "data"})
    ASSERT_TRUE(platform::MkdirAll(out + "/myskill/" + sub));
  ASSERT_TRUE(platform::WriteFile(out + "/myskill/SKILL.md",
                                  "---\nname: myskill\ndescription: my own notes\n---\n\nMine.\n"));
  ASSERT_TRUE(platform::WriteFile(out + "/myskill/references/01-my-notes.md", "# My notes\n"));
  ASSERT_TRUE(platform::WriteFile(out + "/myskill/images/holiday.jpg", "\xff\xd8\xff pretend jpeg"));
  ASSERT_TRUE(platform::WriteFile(out + "/myskill/data/precious.csv", "a,b\n1,2\n"));
  // A build of ours whose marker went.
  ASSERT_TRUE(BuildSkillFolder({doc}, "old", "", out, true, true));
  // A real build whose marker is removed is no longer known as a build and is refused like any
  // other folder.
  ASSERT_TRUE(platform::Remove(out + "/old/.corvalen-skill"));
  // A plain file under the name.
  ASSERT_TRUE(platform::WriteFile(out + "/plain", "a file"));

  auto before = FolderManifest(out);
  // All three are refused with the same sentence, naming the sanitised path.
  for (const char* name : {"Documents", "myskill", "old"}) {
    auto built = BuildSkillFolder({doc}, name, "", out, true, true);
    ASSERT_FALSE(built) << name;
    EXPECT_EQ(built.error().message(),
              out + "/" + sanitizeSkillName(name) +
                  " already exists and is not a skill folder built by Corvalen; nothing was changed (choose "
                  "another --name or output folder)");
  }
  // A plain file at the name is refused too; its message is not checked.
  EXPECT_FALSE(BuildSkillFolder({doc}, "plain", "", out, true, true));
  EXPECT_EQ(FolderManifest(out), before);  // no byte changed, no build folder left beside them

  // An empty folder is the one existing folder a build may take.
  ASSERT_TRUE(platform::MkdirAll(out + "/empty"));
  ASSERT_TRUE(BuildSkillFolder({doc}, "empty", "", out, true, true));
  EXPECT_TRUE(platform::IsRegularFile(out + "/empty/SKILL.md"));
}

// A folder built before the marker listed its files (the marker holds its first line alone) is
// replaced only while it holds nothing but what that build shows as its own: the reference files
// its SKILL.md links, the pictures its index names and the data files of the Touchstone files its
// measurement summary lists. Files that merely look like a build's are the user's.
TEST(SkillExport, AnEarlierBuildIsReplacedOnlyWithItsOwnFiles) {
  platform::TempDir dir("skill");
  std::string doc = dir.Join("doc.md");
  ASSERT_TRUE(platform::WriteFile(doc, "# Alpha\n\nAlpha text here.\n"));
  std::string out = dir.Join("out");
  const std::string early = out + "/early";
  for (const char* sub : {"references", "images/first-doc", "data"})
    ASSERT_TRUE(platform::MkdirAll(early + "/" + sub));
  // The marker holds only its first line, the form written before the marker listed files, so
  // ownership comes from SKILL.md's links, the picture index and the measurement summary.
  ASSERT_TRUE(
      platform::WriteFile(early + "/.corvalen-skill",
                          "Built by Corvalen. A rebuild of this skill replaces this folder whole.\n"));
  ASSERT_TRUE(platform::WriteFile(
      early + "/SKILL.md",
      "---\nname: early\n---\n\n| [01-alpha.md](references/01-alpha.md) | Alpha | x |\n"
      "| [02-measurements-summary.md](references/02-measurements-summary.md) | M | x |\n"));
  ASSERT_TRUE(platform::WriteFile(early + "/references/01-alpha.md", "# Alpha\n"));
  // The summary's row for sweep.s2p makes data/sweep.md the build's own.
  ASSERT_TRUE(platform::WriteFile(early + "/references/02-measurements-summary.md",
                                  "| file | ports |\n| --- | --- |\n| sweep.s2p | 2 |\n"));
  ASSERT_TRUE(platform::WriteFile(early + "/images/index.json",
                                  "[{\"file\": \"first-doc/page-001-img-1.png\", \"page\": 1}]"));
  ASSERT_TRUE(platform::WriteFile(early + "/images/first-doc/page-001-img-1.png", "png"));
  ASSERT_TRUE(platform::WriteFile(early + "/data/sweep.md", "| f |"));

  // Each added file is refused and named, even where it fits the build's naming (99-my-notes.md,
  // data/budget.md, page-002) but no link, index entry or summary row claims it.
  for (const char* added :
       {"images/holiday.jpg", "data/precious.csv", "references/my notes.md", "notes.txt",
        "references/99-my-notes.md", "data/budget.md", "images/first-doc/page-002-img-1.png"}) {
    SCOPED_TRACE(added);
    ASSERT_TRUE(platform::WriteFile(early + "/" + added, "the user's"));
    auto before = FolderManifest(out);
    auto refused = BuildSkillFolder({doc}, "early", "", out, true, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(std::string("holds \"") + added + "\""), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(FolderManifest(out), before);
    ASSERT_TRUE(platform::Remove(early + "/" + added));
  }
  // A picture folder of the user's beside the build's.
  ASSERT_TRUE(platform::MkdirAll(early + "/images/holiday"));
  ASSERT_TRUE(platform::WriteFile(early + "/images/holiday/page-001-img-1.jpg", "the user's"));
  EXPECT_FALSE(BuildSkillFolder({doc}, "early", "", out, true, true));
  ASSERT_TRUE(platform::RemoveAll(early + "/images/holiday"));
  // With only what the early build claims left, the rebuild goes ahead; data/sweep.md goes with
  // it, as this document has no Touchstone file.
  auto rebuilt = BuildSkillFolder({doc}, "early", "", out, true, true);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_FALSE(platform::FileExists(early + "/data/sweep.md"));
  auto marker = platform::ReadFile(early + "/.corvalen-skill");
  ASSERT_TRUE(marker);
  // The new marker lists each entry it wrote, one per line, folders with a trailing "/"; pictures
  // are off and there is no Touchstone file, so images/ and data/ are not listed.
  EXPECT_EQ(*marker,
            "Built by Corvalen. A rebuild of this skill replaces this folder whole.\n"
            "Written by the build (a rebuild refuses while the folder holds anything else):\n"
            "SKILL.md\nreferences/\nreferences/01-alpha.md\n");
}

// Names that no line could hold as they are (a Touchstone stem with a line feed or a "%") are
// listed so that they read back exactly: the rebuild knows them as the build's own.
TEST(SkillExport, TheMarkerListsOddNamesExactly) {
  platform::TempDir dir("skill");
  // A Touchstone stem holding a line feed and a "%"; the data file keeps that exact name on disk.
  std::string odd = dir.Join("sweep\n100%.s2p");
  ASSERT_TRUE(platform::WriteFile(odd, "# GHZ S RI R 50\n1.0 0.1 0.0 0.9 0.0 0.9 0.0 0.1 0.0\n"));
  std::string out = dir.Join("out");
  auto first = BuildSkillFolder({odd}, "rf", "", out, true, true);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(platform::IsRegularFile(out + "/rf/data/sweep\n100%.md"));
  auto marker = platform::ReadFile(out + "/rf/.corvalen-skill");
  ASSERT_TRUE(marker);
  // In the marker, the line feed is written as %0A and the "%" as %25, so the name stays on one
  // line and reads back unchanged.
  EXPECT_NE(marker->find("\ndata/sweep%0A100%25.md\n"), std::string::npos) << *marker;
  // The rebuild succeeds only if the decoded name matches the file on disk, which shows it is
  // known as the build's own.
  auto again = BuildSkillFolder({odd}, "rf", "", out, true, true);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace tools::markdown
