/*
 * Tests the Markdown export's PDF line handling: word counts and size guesses, lines built from
 * glyph runs, the quality tests and scores that choose among candidate line sets, chart-label
 * stripping, rejoining of numbers set apart, captions and warnings, and the collection of a
 * document's pages with the pdftotext cache. Small helpers turn string lists into line sets and
 * back, so most cases compare only the texts. Tests that must find no Poppler tools empty PATH
 * through NoPoppler. Tests that fake pdftotext put a shell script first on PATH and restore PATH
 * before they check results. Tests that need the real program skip when it is absent.
 */
#include "internal/tools/markdown/pdf_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "internal/platform/files.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/markdown/markdown_test_pdf.h"
#include "pdf/testbuilder.h"

namespace tools::markdown {
namespace {

using testing::pdfWithPages;
using testing::textContent;

// Gives every line the same size and a baseline of 0, as lines read from plain text have; the size
// defaults to 10, the size plain lines get when nothing marks them.
std::vector<layoutLine> linesOf(const std::vector<std::string>& texts, double size = 10) {
  std::vector<layoutLine> out;
  for (const auto& t : texts) out.push_back(layoutLine{t, size, 0});
  return out;
}

// Drops sizes and baselines, so a comparison checks only the wording and the order of the lines.
std::vector<std::string> textsOf(const std::vector<layoutLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Runs the body with PATH emptied, so no pdftotext or pdftoppm is found.
class NoPoppler {
 public:
  // An unset PATH is saved as empty. Emptying PATH lets popplerPdftotextAvailable find nothing
  // while the object lives.
  NoPoppler() {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    setenv("PATH", "", 1);
  }
  // A PATH that was unset at construction comes back set, but empty.
  ~NoPoppler() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Runs break at anything that is not a letter or a number: the apostrophe in "don't", the dot in
// "3.5" and the hyphen in "A-4" each split a run. "Straße café 12" counts 3, so letters outside
// ASCII stay inside their runs.
TEST(PdfLines, WordCount) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"don't", 2}, {"3.5", 2}, {"A-4", 2}, {"", 0}, {"  hello   world ", 2}, {"Straße café 12", 3}};
  for (const auto& c : cases) EXPECT_EQ(wordCount(c.text), c.want) << c.text;
}

// The cases follow the order of the checks. "2. Methods" is a numbered heading (14). " Contents "
// still matches a section word (16) despite its spaces. "SUMMARY OF ACCOUNT" is capitals only
// (14). The long capitals line gets 10, so length is tested before capitals. "123 456" has no
// letters and gets 10.
TEST(PdfLines, PlainLineFontSize) {
  struct Case {
    const char* line;
    double want;
  } cases[] = {{"2. Methods", 14},
               {" Contents ", 16},
               {"GUARDRAILS", 16},
               {"SUMMARY OF ACCOUNT", 14},
               {"A line of ordinary words", 10},
               {"THIS LINE IS WRITTEN ONLY IN CAPITALS AND IS LONG", 10},
               {"123 456", 10}};
  for (const auto& c : cases) EXPECT_EQ(plainLineFontSize(c.line), c.want) << c.line;
}

// The glyphs carry no width (0). Letters a to e stand 5 apart, which sets the letter gap at 5. The
// f at x 30 is 10 past the e at 20, twice that gap, so a space goes in before it.
TEST(PdfLines, GlyphsWithoutWidthsJoinByTheLetterGap) {
  std::vector<pdf::Text> items;
  const char* letters = "abcde";
  for (int i = 0; i < 5; i++)
    items.push_back(pdf::Text{"F", 10, 5.0 * i, 700, 0, std::string(1, letters[i])});
  items.push_back(pdf::Text{"F", 10, 30, 700, 0, "f"});
  auto lines = layoutLinesFromItems(items);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "abcde f");
  EXPECT_EQ(lines[0].fontSize, 10);
  EXPECT_EQ(lines[0].y, 700);
}

// A running header drawn page number first, then its title back at the left margin on the same
// baseline, is two lines, not one glued word.
TEST(PdfLines, AJumpBackOnABaselineStartsALine) {
  // Each character is a glyph 5 wide, and x moves 5 per glyph on baseline 760; the space in
  // "Chapter 8" is a glyph of its own.
  std::vector<pdf::Text> items;
  auto word = [&](const std::string& w, double x) {
    for (char c : w) {
      items.push_back(pdf::Text{"F", 10, x, 760, 5, std::string(1, c)});
      x += 5;
    }
  };
  // "91" ends near x 550, then "Chapter 8" starts back at x 72 on the same baseline. That jump
  // back starts a new line; without it the result would be "91Chapter 8".
  word("91", 540);
  word("Chapter 8", 72);
  auto lines = layoutLinesFromItems(items);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "91");
  EXPECT_EQ(lines[1].text, "Chapter 8");
  EXPECT_EQ(lines[1].y, 760);
}

// The first baseline holds sizes 20, 10 and 12, whose median is 12. On the second baseline x and
// the "\n" glyph have size 0, which counts as 10, and the "\n" adds no text. The third baseline
// holds only a space; it gives no line, since lines are never empty.
TEST(PdfLines, LayoutLinesBreakAtBaselinesAndTakeTheMedianSize) {
  std::vector<pdf::Text> items = {
      {"F", 20, 0, 700, 10, "A"}, {"F", 10, 10, 700, 5, "b"}, {"F", 12, 15, 700, 5, "c"},
      {"F", 0, 0, 680, 5, "x"},   {"F", 0, 5, 680, 5, "\n"},  {"F", 10, 0, 660, 5, " "},
  };
  auto lines = layoutLinesFromItems(items);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Abc");
  EXPECT_EQ(lines[0].fontSize, 12);
  EXPECT_EQ(lines[1].text, "x");
  EXPECT_EQ(lines[1].fontSize, 10);  // size 0 counts as 10
}

// The 50-byte field with no space counts as merged. Its score is 100 - 60 - 25 - 20 = -5: three
// penalties land on the same single line.
TEST(PdfLines, QualityTests) {
  EXPECT_TRUE(linesMergedTogether(linesOf({"Thisisonefieldthatismuchlongerthanfortycharacters"})));
  // Three fields with eight words: merged when the first line has no space.
  EXPECT_FALSE(linesMergedTogether(linesOf({"one-two-three four-five-six seven-eight"})));
  // The same three fields as three lines, the first with no space, are merged.
  EXPECT_TRUE(linesMergedTogether(linesOf({"one-two-three", "four-five-six", "seven-eight"})));
  EXPECT_FALSE(linesMergedTogether({}));
  EXPECT_EQ(pageLineScore(linesOf({"Thisisonefieldthatismuchlongerthanfortycharacters"})),
            100 - 60 - 25 - 20);

  EXPECT_TRUE(linesRunTogether(linesOf({"abcdefghijklmnopqrstuvwxyzab"})));
  EXPECT_FALSE(linesRunTogether(linesOf({"https://abcdefghijklmnopqrstuvwxyzab"})));

  // An empty set is low quality. Two one-letter lines out of three are low quality; one out of
  // three is not.
  EXPECT_TRUE(linesLowQuality({}));
  EXPECT_TRUE(linesLowQuality(linesOf({"a", "b", "long line"})));
  EXPECT_FALSE(linesLowQuality(linesOf({"a", "long line", "another line"})));

  std::vector<std::string> frag;
  // Twelve lines of short pieces ("ab cd efgh") count as splintered fragments and as a splintered
  // set.
  for (int i = 0; i < 12; i++) frag.push_back("ab cd efgh");
  EXPECT_TRUE(pageHasSplinteredFragments(linesOf(frag)));
  EXPECT_TRUE(linesSplintered(linesOf(frag)));
  // The numbers of a contents page are whole, however short.
  std::vector<std::string> contents;
  // Lines such as "1 Chapter 2" hold short numbers, yet they do not make the set splintered.
  for (int i = 1; i <= 10; i++) contents.push_back(std::to_string(i) + " Chapter " + std::to_string(2 * i));
  EXPECT_FALSE(linesSplintered(linesOf(contents)));

  EXPECT_TRUE(type3LayoutHasSpacerNoise(
      linesOf({"the operating systemi", "b line here", "c line here", "d line here", "e line here"})));
}

TEST(PdfLines, ScoreAndChoice) {
  auto good = linesOf({"A healthy line of ordinary text here", "and another line of it"});
  // Two clean lines score 115: the base of 100 plus the bonus, with no penalty.
  EXPECT_EQ(pageLineScore(good), 115);
  EXPECT_EQ(pageLineScore({}), -1);
  // Equal scores: the earlier candidate wins; empty candidates are passed over.
  auto also = linesOf({"Another healthy line of ordinary text", "with a second line too"});
  // The empty candidate is passed over. good and also score the same, so good wins by coming
  // first.
  auto best = pickBestLayoutLines({{}, good, also});
  EXPECT_EQ(textsOf(best), textsOf(good));
  // Nothing above -1: the first non-empty candidate.
  auto bad = linesOf({"Thisisonefieldthatismuchlongerthanfortycharacters"});
  EXPECT_LT(pageLineScore(bad), -1);
  auto worse = linesOf({"Anotheronefieldthatismuchlongerthanfortycharacters"});
  // bad is chosen only because it is the first non-empty candidate; neither candidate reaches -1.
  EXPECT_EQ(textsOf(pickBestLayoutLines({{}, bad, worse})), textsOf(bad));
}

// Each line is checked by both predicates. "12" has one field, under the two-field minimum, so it
// is no chart line, yet it is number-only. In "# 3", three quarters of 2 rounded down is 1, so the
// one label "3" is enough. "0 GHz 10 GHz" needs 3 labels out of 4 but has 2. "dB 10" is a chart
// line, but "dB" is no label token, so it is not number-only.
TEST(PdfLines, ChartLabelLines) {
  struct Case {
    const char* line;
    bool chart;
    bool numberOnly;
  } cases[] = {
      {"0 10 20 30", true, true},
      {"S11 S21", true, true},
      {"12", false, true},
      {"12.", false, true},
      {"# 3", true, true},
      {"#", false, true},
      // A word of three letters or more is text, never a chart label.
      {"Total 12", false, false},
      {"2 Release 0.3.12", false, false},
      {"0 GHz 10 GHz", false, false},
      {"dB 10", true, false},
      {"Total 12 items", false, false},
      {"1/2/2024 3/4/2024", true, true},
      {"Frequency (GHz)", false, false},
      {"- 1.2.3", true, true},
      {"", false, false},
      // A section number followed by words is a numbered heading, and a date is text.
      {"4.1 Grouping", false, false},
      {"2.3.1 Setting the grid 14", false, false},
      {"1 August 17, 2001", false, false},
      {"Aug. 17 2001", false, false},
      {"17 May 2001", false, false},
      // Labels are short; a long word among numbers is text.
      {"10 Internationalization 20", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isChartLabelLine(c.line), c.chart) << c.line;
    EXPECT_EQ(isNumberOnlyHeadingLine(c.line), c.numberOnly) << c.line;
  }
}

// Lines that each hold a word and a number (a contents page, a "Total 12") stand in the text:
// only a run with a line of labels and numbers alone, an axis, is a chart's.
TEST(PdfLines, OnlyRunsThatStandApartBecomeQuotes) {
  // Pages 1 and 2 hold words on every line and stay as they are. On page 3 the line "0 10 20 30"
  // holds only numbers, so that line becomes a quote. On page 4 "dB 10" is a chart-label line but
  // holds a word, so its run stays text.
  std::vector<mdPage> in{
      mdPage{1, linesOf({"Contents", "Introduction 5", "Installation 7", "Release notes follow."})},
      mdPage{2, linesOf({"4.1 Grouping", "Objects can be grouped together.", "August 17, 2001"})},
      mdPage{3, linesOf({"Sales 12", "0 10 20 30", "Quarter"})},
      mdPage{4, linesOf({"Sales 12", "dB 10", "Quarter"})}};
  auto out = stripChartLabelsFromPages(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(textsOf(out[0].lines), textsOf(in[0].lines));
  EXPECT_EQ(textsOf(out[1].lines), textsOf(in[1].lines));
  EXPECT_EQ(textsOf(out[2].lines),
            (std::vector<std::string>{"Sales 12", "> Chart labels: 0, 10, 20, 30", "Quarter"}));
  EXPECT_EQ(textsOf(out[3].lines), textsOf(in[3].lines));
}

// Headings stay headings: a heading's number drawn apart from its words is joined to them (on
// one baseline, or as a dotted section number right above them in lines without positions), a
// heading line holding a word is text, and a lone date or number is text, above text or at the
// head or foot of a page. A number among numbers is still a label.
TEST(PdfLines, HeadingsAndDatesStayText) {
  // Every line gets size 12 and the given baseline; a baseline of 0 marks lines read without
  // positions.
  auto at = [](std::vector<std::pair<std::string, double>> lines) {
    std::vector<layoutLine> out;
    for (auto& [t, y] : lines) out.push_back(layoutLine{t, 12, y});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<layoutLine> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"a number drawn apart on the words' baseline",
       at({{"4.10", 700}, {"Spline to/from Straight Line Segment", 700}, {"Text below it.", 680}}),
       {"4.10 Spline to/from Straight Line Segment", "Text below it."}},
      {"an integer heading number on the words' baseline",
       at({{"2", 700}, {"Release 0.3.12", 700}, {"Changes in this release of the reader.", 680}}),
       {"2 Release 0.3.12", "Changes in this release of the reader."}},
      {"a dotted number above its words, without positions",
       at({{"4.10", 0}, {"Spline to/from Straight Line Segment", 0}}),
       {"4.10 Spline to/from Straight Line Segment"}},
      {"a plain number above words, without positions, is text of its own",
       at({{"2", 0}, {"Release 0.3.12", 0}}),
       {"2", "Release 0.3.12"}},
      {"a cover date above the title",
       at({{"2023-03-06", 0}, {"Release Notes", 0}}),
       {"2023-03-06", "Release Notes"}},
      {"a contents line",
       at({{"2 Release 0.3.12 5", 0}, {"3 Release 0.3.11 9", 0}}),
       {"2 Release 0.3.12 5", "3 Release 0.3.11 9"}},
      {"a page number at the foot", at({{"Some text here.", 0}, {"12", 0}}), {"Some text here.", "12"}},
      {"a page number at the head", at({{"7", 0}}), {"7"}},
      {"a chapter number above a page's place among the pages",
       at({{"Body text of the manual goes on here.", 0}, {"6", 0}, {"2 / 32", 0}}),
       {"Body text of the manual goes on here.", "6", "2 / 32"}},
      {"a page's place among the pages, in words",
       at({{"Body text of the manual goes on here.", 0}, {"6", 0}, {"2 of 32", 0}}),
       {"Body text of the manual goes on here.", "6", "2 of 32"}},
      {"a date at the foot of a cover",
       at({{"Release Notes", 0}, {"2023-03-06", 0}}),
       {"Release Notes", "2023-03-06"}},
      {"a number among numbers",
       at({{"10", 0}, {"0 10 20 30", 0}, {"Quarter", 0}}),
       {"> Chart labels: 0, 10, 20, 30", "Quarter"}},
      {"a contents page: the column of numbers drawn before the column of titles",
       at({{"3.1", 700},
           {"3.2", 680},
           {"4", 660},
           {"ASN.1 syntax....2", 700},
           {"Naming....3", 680},
           {"Function reference....8", 660}}),
       {"3.1 ASN.1 syntax....2", "3.2 Naming....3", "4 Function reference....8"}},
      {"numbers on another baseline are not joined",
       at({{"4.10", 700}, {"Words further down", 650}}),
       {"4.10", "Words further down"}},
  };
  // Each case is a one-page document, so its first and last lines are the page's head and foot. In
  // the axis case, the lone "10" above "0 10 20 30" joins its run: the quote's labels are distinct
  // and sorted, so 10 shows once. In the contents case, the numbers drawn at 700, 680 and 660 pair
  // with the titles on the same baselines, though they were drawn as a column before them.
  for (const auto& c : cases) {
    auto out = stripChartLabelsFromPages({mdPage{1, c.lines}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(textsOf(out[0].lines), c.want) << c.name;
  }
}

// Lines pdftotext set apart are joined again only where the page's own lines hold them on one
// line and all but one of them are a lone number; the joined line is sized as the page's own.
TEST(PdfLines, NumbersSetApartAreRejoined) {
  // Lines get the given size and a baseline of 0, as pdftotext's lines have.
  auto sizedLines = [](std::vector<std::pair<std::string, double>> lines) {
    std::vector<layoutLine> out;
    for (auto& [t, s] : lines) out.push_back(layoutLine{t, s, 0});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<layoutLine> plain, own;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"a heading's number",
       sizedLines({{"2", 10}, {"Release 0.3.12", 10}, {"Changes in this release of the reader.", 10}}),
       sizedLines({{"2 Release 0.3.12", 16}, {"Changes in this release of the reader.", 8}}),
       {{"2 Release 0.3.12", 20}, {"Changes in this release of the reader.", 10}}},
      {"contents lines and their page numbers",
       sizedLines({{"1 First section", 10}, {"iii", 10}, {"1.1", 10}, {"Scope", 10}, {"4", 10}}),
       sizedLines({{"1 First section  iii", 10}, {"1.1 Scope 4", 10}}),
       {{"1 First section iii", 10}, {"1.1 Scope 4", 10}}},
      {"words the page holds apart stay apart",
       sizedLines({{"2", 10}, {"Release 0.3.12", 10}}),
       sizedLines({{"2", 10}, {"Release 0.3.12", 10}}),
       {{"2", 10}, {"Release 0.3.12", 10}}},
      {"two lines of words are pdftotext's to split",
       sizedLines({{"Total", 10}, {"Amount", 10}}),
       sizedLines({{"Total Amount", 10}}),
       {{"Total", 10}, {"Amount", 10}}},
  };
  // The cases trace the sizing. In the first case the own set's body size is 8: the seven-word
  // line outweighs the heading's five words ("0.3.12" counts 3). The heading is 16, twice the
  // body, so the joined line gets twice the plain body of 10, that is 20. The contents case shows
  // that joined lines are spaced with single spaces. "Total" and "Amount" hold no lone number, so
  // they stay two lines.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, double>> got;
    for (const auto& l : rejoinNumbersSetApart(c.plain, c.own)) got.emplace_back(l.text, l.fontSize);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The chart runs become quotes of size 9, while "Frequency (GHz)" between them keeps size 11. Page
// 2's "7 8" stands alone and is replaced as well.
TEST(PdfLines, ChartLabelRunsBecomeQuotes) {
  mdPage page{1, linesOf({"0 10 20 30", "Frequency (GHz)", "S11 S21"}, 11)};
  std::vector<mdPage> in{page, mdPage{2, linesOf({"7 8"})}};
  auto out = stripChartLabelsFromPages(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(textsOf(out[0].lines), (std::vector<std::string>{"> Chart labels: 0, 10, 20, 30",
                                                             "Frequency (GHz)", "> Chart labels: S11, S21"}));
  EXPECT_EQ(out[0].lines[0].fontSize, 9);
  EXPECT_EQ(out[0].lines[1].fontSize, 11);
  EXPECT_EQ(textsOf(out[1].lines), std::vector<std::string>{"> Chart labels: 7, 8"});
  EXPECT_EQ(in[0].lines.size(), 3u);  // the input is untouched
  // Labels are trimmed, and empty ones and duplicates dropped: " 2 " and "2" are one label. They
  // are sorted as text, so "10" comes before "2".
  EXPECT_EQ(formatChartLabelQuote({" 2 ", "10", "2", ""}), "> Chart labels: 10, 2");
  // Labels made only of punctuation ("/" and "-") are dropped.
  EXPECT_EQ(formatChartLabelQuote({"/", "2", "-", "32"}), "> Chart labels: 2, 32");
  EXPECT_EQ(formatChartLabelQuote({"", " "}), "");
}

// Case is ignored and the match is trimmed. The first caption wins over "Figure 4". Neither
// "Figures below" nor "see figure" starts with "Figure N".
TEST(PdfLines, FigureCaption) {
  EXPECT_EQ(figureCaptionOnPage(linesOf({"Intro", "  FIGURE 3: Return loss", "Figure 4"})),
            "FIGURE 3: Return loss");
  EXPECT_EQ(figureCaptionOnPage(linesOf({"Figures below", "see figure"})), "");
}

// Fifteen pages each hold one 29-letter run and page 16 is clean. The warning lists the first
// twelve pages, says "(and 3 more)" for the rest, and adds the Poppler hint because pdftotext is
// reported missing.
TEST(PdfLines, WarningListsTwelvePagesAndTheRest) {
  std::vector<mdPage> pages;
  for (int i = 1; i <= 15; i++) pages.push_back(mdPage{i, linesOf({"abcdefghijklmnopqrstuvwxyzabc"})});
  pages.push_back(mdPage{16, linesOf({"A healthy line"})});
  EXPECT_EQ(
      warnRunTogetherPages(pages, false),
      "pages [1 2 3 4 5 6 7 8 9 10 11 12] may have words run together or split into fragments in the PDF "
      "text layer (and 3 more); installing optional Poppler tools (pdftotext) may improve these pages");
  // With pdftotext installed the hint is left out, and the clean page 16 is not listed.
  std::vector<mdPage> three{pages[1], pages[4], pages[15]};
  EXPECT_EQ(warnRunTogetherPages(three, true),
            "pages [2 5] may have words run together or split into fragments in the PDF text layer");
  EXPECT_EQ(warnRunTogetherPages({pages[15]}, false), "");
}

TEST(PdfLines, CollectPagesFromTheReader) {
  NoPoppler np;
  // Confirms that the emptied PATH hides pdftotext before the pages are collected.
  EXPECT_FALSE(popplerPdftotextAvailable());
  platform::TempDir dir("pdflines");
  std::string path = dir.Join("doc.pdf");
  std::string pdf =
      pdfWithPages({{textContent({{24, 72, 720, "Annual Report"}, {10, 72, 690, "First body line here."}})},
                    {textContent({{10, 72, 720, "Second page text."}})}});
  ASSERT_TRUE(platform::WriteFile(path, pdf));
  auto opened = extract::openPDFWithRepair(path);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::string> warnings;
  // The chosen lines keep the sizes drawn in the content (24 and 10), top to bottom, and a
  // readable document gives no warning.
  auto pages = collectPDFPages(*opened->reader, path, &warnings);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].num, 1);
  EXPECT_EQ(textsOf(pages[0].lines), (std::vector<std::string>{"Annual Report", "First body line here."}));
  EXPECT_EQ(pages[0].lines[0].fontSize, 24);
  EXPECT_EQ(pages[0].lines[1].fontSize, 10);
  EXPECT_EQ(pages[1].num, 2);
  EXPECT_EQ(textsOf(pages[1].lines), std::vector<std::string>{"Second page text."});
  EXPECT_TRUE(warnings.empty());
}

TEST(PdfLines, PdftotextCacheRunsEachPageOnce) {
  if (!popplerPdftotextAvailable()) GTEST_SKIP() << "pdftotext not installed";
  platform::TempDir dir("pdflines");
  std::string path = dir.Join("doc.pdf");
  ASSERT_TRUE(
      platform::WriteFile(path, pdfWithPages({{textContent({{12, 72, 720, "Hello from pdftotext"}})}})));
  popplerTextCache cache(path);
  ASSERT_TRUE(cache.active());
  EXPECT_EQ(cache.pageText(1), "Hello from pdftotext");
  // Page 0 and page 7 of a one-page file each give "", as a failed run does.
  EXPECT_EQ(cache.pageText(0), "");
  EXPECT_EQ(cache.pageText(7), "");  // a failed run
  // A cache made with an empty path is inactive and answers "" without a run.
  popplerTextCache none("");
  EXPECT_FALSE(none.active());
  EXPECT_EQ(none.pageText(1), "");
}

// The pages asked for at once take one pdftotext run, from the first to the last of them, whose
// output splits on form feeds into the pages; they then answer without another run.
TEST(PdfLines, PdftotextPrefetchRunsOnceForThePages) {
  platform::TempDir dir("pdflines");
  std::string log = dir.Join("runs.txt");
  ASSERT_TRUE(platform::WriteFile(
      dir.Join("pdftotext"), "#!/bin/sh\necho \"$@\" >> '" + log + "'\nprintf 'page 3\\f\\fpage 5\\n\\f'\n"));
  ASSERT_EQ(::chmod(dir.Join("pdftotext").c_str(), 0755), 0);
  const char* p = std::getenv("PATH");
  std::string old = p ? p : "";
  setenv("PATH", (dir.path() + ":" + old).c_str(), 1);
  // PATH is changed before the cache is made and restored only after the last pageText call, so
  // every run finds the fake.
  popplerTextCache cache(dir.Join("doc.pdf"));
  // The pages are given out of order; the run still covers 3 to 5.
  cache.prefetch({5, 3});
  std::string three = cache.pageText(3), five = cache.pageText(5);
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(three, "page 3");
  EXPECT_EQ(five, "page 5");
  // One log line shows a single run, and that both pageText calls were answered from the prefetch.
  EXPECT_EQ(platform::ReadFile(log).value_or(""), "-f 3 -l 5 " + dir.Join("doc.pdf") + " -\n");
}

// The real pdftotext's pages, read in one run, are the ones it gives page by page.
TEST(PdfLines, PdftotextPrefetchAgreesWithPageRuns) {
  if (!popplerPdftotextAvailable()) GTEST_SKIP() << "pdftotext not installed";
  platform::TempDir dir("pdflines");
  std::string path = dir.Join("doc.pdf");
  ASSERT_TRUE(platform::WriteFile(path, pdfWithPages({{textContent({{12, 72, 720, "First page"}})},
                                                      {textContent({{12, 72, 720, "Second page"}})},
                                                      {textContent({{12, 72, 720, "Third page"}})}})));
  popplerTextCache together(path);
  // Pages 1 and 3 come from one run over pages 1 to 3, while apart runs pdftotext once per page.
  together.prefetch({1, 3});
  popplerTextCache apart(path);
  for (int n : {1, 3}) EXPECT_EQ(together.pageText(n), apart.pageText(n)) << n;
  EXPECT_EQ(together.pageText(3), "Third page");
}

// A pdftotext that passes its deadline once is not run again for the rest of the document.
TEST(PdfLines, PdftotextTimeoutTurnsTheCacheOff) {
  platform::TempDir dir("pdflines");
  std::string log = dir.Join("runs.txt");
  ASSERT_TRUE(
      platform::WriteFile(dir.Join("pdftotext"), "#!/bin/sh\necho run >> '" + log + "'\nexec sleep 30\n"));
  ASSERT_EQ(::chmod(dir.Join("pdftotext").c_str(), 0755), 0);
  const char* p = std::getenv("PATH");
  std::string old = p ? p : "";
  setenv("PATH", (dir.path() + ":" + old).c_str(), 1);
  popplerTextCache cache(dir.Join("doc.pdf"), std::chrono::milliseconds(300));
  bool activeAtStart = cache.active();
  std::string first = cache.pageText(1);
  bool activeAfter = cache.active();
  // The cache turned itself off after the first timeout, so this call starts no run; the log holds
  // one "run".
  std::string second = cache.pageText(2);
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(activeAtStart);
  EXPECT_EQ(first, "");
  EXPECT_FALSE(activeAfter);
  EXPECT_EQ(second, "");
  EXPECT_EQ(platform::ReadFile(log).value_or(""), "run\n");
}

// pdftotext is not asked about a page whose own lines are clean, nor about a page with nothing on
// it: a document of such pages runs it not once.
TEST(PdfLines, PdftotextRunsOnlyForPagesThatNeedIt) {
  platform::TempDir dir("pdflines");
  std::string log = dir.Join("runs.txt");
  ASSERT_TRUE(
      platform::WriteFile(dir.Join("pdftotext"), "#!/bin/sh\necho run >> '" + log + "'\necho Other\n"));
  ASSERT_EQ(::chmod(dir.Join("pdftotext").c_str(), 0755), 0);
  const char* p = std::getenv("PATH");
  std::string old = p ? p : "";
  setenv("PATH", (dir.path() + ":" + old).c_str(), 1);
  std::string path = dir.Join("doc.pdf");
  ASSERT_TRUE(
      platform::WriteFile(path, pdfWithPages({{textContent({{12, 72, 720, "A clean first page."}})},
                                              {""},
                                              {textContent({{12, 72, 720, "A clean third page."}})}})));
  auto opened = extract::openPDFWithRepair(path);
  ASSERT_TRUE(opened.ok());
  std::vector<std::string> warnings;
  auto pages = collectPDFPages(*opened->reader, path, &warnings);
  setenv("PATH", old.c_str(), 1);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(textsOf(pages[0].lines), std::vector<std::string>{"A clean first page."});
  EXPECT_TRUE(pages[1].lines.empty());
  EXPECT_EQ(textsOf(pages[2].lines), std::vector<std::string>{"A clean third page."});
  // An empty log shows pdftotext never ran: pages 1 and 3 were clean, and page 2 had nothing on
  // it.
  EXPECT_EQ(platform::ReadFile(log).value_or(""), "");
}

// What the text layer left out of a page is said, as `text` says it: a stream whose data ends
// badly is named.
TEST(PdfLines, CollectPagesSaysWhatTheTextLayerLeftOut) {
  NoPoppler np;
  platform::TempDir dir("pdflines");
  std::string filler;
  // The filler lengthens the stream, so cutting its compressed bytes in half leaves data that ends
  // partway through.
  for (int i = 0; i < 400; i++)
    filler += "BT /F1 12 Tf 72 " + std::to_string(100 + i % 500) + " Td (line) Tj ET\n";
  std::string z = pdf::testing::flate("BT /F1 12 Tf 72 720 Td (Kept words here) Tj ET\n" + filler);
  z.resize(z.size() / 2);
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>");
  b.stream(4, "/Filter /FlateDecode", z);
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string path = dir.Join("cut.pdf");
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")));
  auto opened = extract::openPDFWithRepair(path);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::string> warnings;
  auto pages = collectPDFPages(*opened->reader, path, &warnings);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_FALSE(warnings.empty());
  // The warning names the page and the stream object, in the form the `text` command uses.
  EXPECT_TRUE(warnings[0].starts_with("page 1: content stream 4 0 R ends badly (")) << warnings[0];
}

TEST(PdfLines, MissingPagesAreSkipped) {
  NoPoppler np;
  platform::TempDir dir("pdflines");
  std::string path = dir.Join("doc.pdf");
  // The page tree claims three pages but holds two.
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // Count claims 3 pages, but Kids holds two; each page object n has its content in object n + 1.
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 12 0 R] /Count 3 >>");
  b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (uint32_t n : {10u, 12u}) {
    b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                 std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 700 Td (Page text) Tj ET");
  }
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")));
  auto opened = extract::openPDFWithRepair(path);
  ASSERT_TRUE(opened);
  auto pages = collectPDFPages(*opened->reader, path, nullptr);
  ASSERT_EQ(pages.size(), 2u);
  // The pages are numbered by their place in the tree, so the second page is numbered 2 though the
  // count claims more.
  EXPECT_EQ(pages[1].num, 2);
}

TEST(PdfLines, AForgedPageCountEndsTheWalk) {
  NoPoppler np;
  platform::TempDir dir("pdflines");
  std::string path = dir.Join("doc.pdf");
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // A count of two billion with a single kid. The walk stops after kMaxMissingPagesInARow missing
  // page numbers in a row instead of trying them all.
  b.obj(2, "<< /Type /Pages /Kids [10 0 R] /Count 2000000000 >>");
  b.obj(10, "<< /Type /Page /Parent 2 0 R /Contents 11 0 R >>");
  b.stream(11, "", "");
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")));
  auto opened = extract::openPDFWithRepair(path);
  ASSERT_TRUE(opened);
  auto pages = collectPDFPages(*opened->reader, path, nullptr);
  ASSERT_EQ(pages.size(), 1u);
  // The page has an empty content stream and no fonts, so it is kept with no lines. A null
  // warnings pointer is accepted.
  EXPECT_TRUE(pages[0].lines.empty());
}

}  // namespace
}  // namespace tools::markdown
