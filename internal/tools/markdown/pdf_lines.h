// PDF pages as ordered text lines for the Markdown export: up to three line sets per page from
// the reader (positioned glyphs, the glyph-rebuilt text, the plain text), scored with the same
// quality tests, weighed against pdftotext when it is installed; plus the chart-label lines that
// are lifted out of the running text, figure captions, and the word count every export uses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/content.h"
#include "pdf/page.h"
#include "pdf/read.h"

namespace tools::markdown {

// One text line of a page: trimmed, never empty; `y` is the first glyph's baseline (0 for lines
// read from plain text).
struct layoutLine {
  std::string text;
  double fontSize = 0;
  double y = 0;
};

// One page for Markdown: its number in the document (from 1) and its lines, top to bottom.
struct mdPage {
  int num = 0;
  std::vector<layoutLine> lines;
};

// The number of maximal runs of Unicode letters or numbers ("don't" and "3.5" count 2).
int wordCount(std::string_view text);

// White-space-separated pieces of a text (Unicode white space), as views into it.
std::vector<std::string_view> textFields(std::string_view text);
// The text without the characters of `cutset` (code points) at either end.
std::string_view trimRunes(std::string_view text, std::string_view cutset);
// Lines of a text split at line feeds (an empty text gives one empty line).
std::vector<std::string_view> splitLines(std::string_view text);

// Estimated font size of a line read without glyph sizes: 14 for a numbered heading, 16 for a
// few fixed section words, 10 for long lines, 14 for capitals-only lines, else 10.
double plainLineFontSize(std::string_view line);

// The layout lines of a page's glyph runs in content order: a new line at each vertical jump,
// a space where a gap is clearly wider than the line's letter gap.
std::vector<layoutLine> layoutLinesFromItems(const std::vector<pdf::Text>& items);
// The lines of the page's plain text; empty when the page gives none (a reader failure counts as
// no text).
std::vector<layoutLine> plainLayoutLines(const pdf::Page& page);
// Every trimmed non-empty line with its estimated size.
std::vector<layoutLine> layoutLinesFromPlainText(std::string_view text);
// Whether at least 8 non-blank lines exist and more than 45% of them are one character.
bool plainTextMostlySingleRuneLines(std::string_view text);

// The quality tests and the score of a line set.
bool linesLowQuality(const std::vector<layoutLine>& lines);
bool linesSplintered(const std::vector<layoutLine>& lines);
bool linesMergedTogether(const std::vector<layoutLine>& lines);
bool linesRunTogether(const std::vector<layoutLine>& lines);
bool pageHasSplinteredFragments(const std::vector<layoutLine>& lines);
bool type3LayoutHasSpacerNoise(const std::vector<layoutLine>& lines);
// -1 for an empty set; otherwise 100 (50 when low quality) with the penalties and bonus.
int pageLineScore(const std::vector<layoutLine>& lines);
// The size of a page's body text: the font size (to half a point) that holds the most words,
// the smallest on ties; 10 for no lines.
double pageBodyFontSize(const std::vector<layoutLine>& lines);
// The best of the non-empty candidates (earliest on ties); empty when there is none.
std::vector<layoutLine> pickBestLayoutLines(const std::vector<std::vector<layoutLine>>& candidates);
// Whether a font of the page's inherited resources has Subtype Type3 (a failure counts as no).
bool pageHasType3Font(const pdf::Page& page);

// The best lines the reader alone gives for the page; empty when it yields no text. Never throws.
std::vector<layoutLine> pdfPageLines(const pdf::Page& page);
// The same with the glyph store the page is read into (one store may serve page after page);
// `readFailed` (when given) tells whether the page's own reading failed, rather than found
// nothing on the page.
std::vector<layoutLine> pdfPageLines(const pdf::Page& page, pdf::PageGlyphs& glyphs, bool* readFailed);

// Whether a program named pdftotext is on the search path.
bool popplerPdftotextAvailable();

// pdftotext gets a generous deadline per page: a page that takes longer is a failed run.
inline constexpr std::chrono::milliseconds kPdftotextDeadline = std::chrono::seconds(120);

// pdftotext's trimmed text of each page of one PDF, each page run at most once ("" for a failed
// run). A cache made with an empty path, or without pdftotext, answers "" for every page. The
// runs of one document share one deadline, and each run may take kOCRChildMemory of address
// space, as pdftoppm may; once the deadline has passed, or one run passed it, the cache turns
// itself off: a pdftotext that hangs on one page of a document would hang on the others too.
class popplerTextCache {
 public:
  explicit popplerTextCache(std::string path, std::chrono::milliseconds deadline = kPdftotextDeadline);
  bool active() const { return active_; }
  std::string pageText(int n);
  // Runs pdftotext once for the pages not yet known (from the first of them to the last),
  // under the same deadline; pageText then answers them without a run.
  void prefetch(const std::vector<int>& pages);

 private:
  std::string path_;
  std::chrono::steady_clock::time_point until_;
  bool active_ = false;
  std::vector<std::pair<int, std::string>> by_;
};

// A page tree whose Count claims far more pages than it holds is read until this many page
// numbers in a row are missing, so a forged count cannot keep the export busy.
inline constexpr int kMaxMissingPagesInARow = 1000;

// pdftotext's lines of a page (`plain`, without positions) with the numbers it set on lines of
// their own put back beside their words, where the page's own lines (`own`) hold them on one
// baseline: two or three lines in a row are one line again when `own` holds them joined and all
// but one of them are a lone number (a section number, a page number, "iv"). The joined line is
// sized as the page's own line, relative to the body text of each set, so a numbered heading
// stays a heading.
std::vector<layoutLine> rejoinNumbersSetApart(const std::vector<layoutLine>& plain,
                                              const std::vector<layoutLine>& own);

// The pages of an open document with their chosen lines (pages that cannot be found are left
// out), with what the text layer left out of each page ("page N: ...", as the `text` command
// says it) and at most one reading warning. `path` is only used for pdftotext (empty: none).
std::vector<mdPage> collectPDFPages(const pdf::Reader& reader, const std::string& path,
                                    std::vector<std::string>* warnings);
// The warning for pages whose lines are run together or splintered; empty when none are.
std::string warnRunTogetherPages(const std::vector<mdPage>& pages, bool pdftotextInstalled);

// Whether a field (trimmed of ".,;:") is a chart label: a number, an S-parameter name, a short
// date, or only digits, dots and hyphens.
bool isChartLabelToken(std::string_view field);
// Two to twelve fields of which at least three quarters (rounded down) are label tokens, the
// others short (at most 15 bytes); never a line that starts with a section number and goes on
// with words ("4.1 Grouping"), nor one that names a month (a date).
bool isChartLabelLine(std::string_view line);
// A line whose every field is a label token (or only punctuation).
bool isLabelsOnlyLine(std::string_view line);
// A line made only of label tokens, optionally after heading marks; a lone "#" counts.
bool isNumberOnlyHeadingLine(std::string_view line);
// "> Chart labels: " and the distinct labels sorted; empty when none is left.
std::string formatChartLabelQuote(const std::vector<std::string>& labels);
// The pages with every run of chart-label and number-only lines replaced by one quote line
// (font size 9), when the run stands apart from the text: one of its lines holds only labels and
// numbers. A run whose every line holds a word stays as text. The input is not changed.
std::vector<mdPage> stripChartLabelsFromPages(const std::vector<mdPage>& pages);

// The first line that reads "Figure N..." (any case), trimmed; empty when none does.
std::string figureCaptionOnPage(const std::vector<layoutLine>& lines);

}  // namespace tools::markdown
