/*
 * Converts one document file to Markdown, choosing a route by its lower-cased extension. Plain
 * text, DOCX bodies and document_parse raw text go through textBodyToMarkdown, and Touchstone
 * files have their own renderer. PDFs go through per-page layout lines in
 * finishMarkdownPagesWithFigures, which drops lines repeated at page edges, picks heading prefixes
 * from font size against the page's body size, adds figure blocks and page markers, then cleans
 * the whole text. Every route except Touchstone ends in formatMarkdownTablesOnly, which turns runs
 * of aligned-column lines into Markdown tables. Failures come back as Results, and
 * DocumentToMarkdown also turns exceptions into errors.
 */
#include "internal/tools/markdown/markdown_export.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/pdftextclean.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::markdown {
namespace {

namespace uc = platform::unicode;

// Letter, hyphen, line break, lower-case letter; replacing with "$1$2" turns "exam-\nple" into
// "example", while "X-\nRay" stays because the second letter is upper case.
const platform::Regex& brokenWordRe() {
  static const platform::Regex re(R"((?m)([A-Za-z])-\n([a-z]))");
  return re;
}

const platform::Regex& numberedTitleRe() {
  static const platform::Regex re(R"(^\d+(\.\d+)*\s+.+)");
  return re;
}

const platform::Regex& spaceRunRe() {
  static const platform::Regex re(R"(\s+)");
  return re;
}

// Two or more white-space characters mark a column gap, so single spaces inside a cell survive the
// split.
const platform::Regex& wideGapRe() {
  static const platform::Regex re(R"(\s{2,})");
  return re;
}

// A private-use character put before each figure link while the page text is cleaned.
constexpr std::string_view kFigureGuard = "\uE000";

// The search resumes past each match, so four spaces hold two "  " gaps but three spaces hold only
// one.
size_t countNonOverlapping(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string_view::npos; p = s.find(sub, p + sub.size())) n++;
  return n;
}

bool hasASCIICapital(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

// Decodes one rune at a time and copies its original bytes unless it is a control character; tab
// and line feed are kept, so line and column structure survives.
std::string removeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, i, &len);
    bool control = uc::IsControl(r) && r != '\t' && r != '\n';
    if (!control) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// The tool's JSON output is parsed and only its "raw_text" field is used; a failed dispatch
// returns the tool's error text as is.
platform::Result<std::string> parseToolMarkdown(const std::string& path) {
  auto reg = NewRegistry();
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  args["include_raw"] = "true";
  base::ToolResult r = reg->Dispatch("document_parse", args);
  if (!r.success) return platform::Error(r.error);
  auto parsed = platform::json::Parse(r.output);
  if (!parsed) return parsed.error();
  return textBodyToMarkdown(platform::json::StringField(*parsed, "raw_text"));
}

namespace {

// The input check runs before any reader is chosen, and any extension not listed here falls
// through to document_parse.
platform::Result<std::string> documentToMarkdownUnguarded(const std::string& rawPath) {
  std::string path = platform::Trimmed(rawPath);
  if (path.empty()) return platform::Error("path is required");
  if (auto st = checkDocumentInput(path); !st) return st.error();
  std::string ext = platform::LowerExt(path);
  if (ext == ".md" || ext == ".txt" || ext == ".csv" || ext == ".log" || ext == ".xml" || ext == ".json") {
    return plainFileToMarkdown(path);
  }
  if (ext == ".pdf") return pdfToMarkdown(path);
  if (ext == ".s1p" || ext == ".s2p" || ext == ".s3p" || ext == ".s4p") {
    auto f = extract::ParseTouchstoneFile(path);
    if (!f) return f.error();
    return extract::touchstoneToMarkdown(*f);
  }
  if (ext == ".docx") return docxToMarkdown(path);
  return parseToolMarkdown(path);
}

}  // namespace

// std::bad_alloc derives from std::exception, so it lands in the first handler with its message.
platform::Result<std::string> DocumentToMarkdown(const std::string& rawPath) {
  // Running out of memory on one document is that document's error, never an abort.
  try {
    return documentToMarkdownUnguarded(rawPath);
  } catch (const std::exception& e) {
    return platform::Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return platform::Error("internal error: unknown exception");
  }
}

bool isNoTextError(const platform::Error& error) { return platform::Is(error, platform::ErrorKind::kNoText); }

// Comment lines are removed first, so Markdown holding only page or image markers counts as blank.
bool isBlankMarkdown(std::string_view markdown) {
  return platform::unicode::TrimSpace(stripMarkdownComments(markdown)).empty();
}

std::string textlessDocumentWarning(const std::string& path) {
  return fmt::format("warning: {}: no text could be read from it; it is left out\n", path);
}

// Reader warnings are logged, not returned, and line endings are normalised before the text is
// split into lines and pages.
platform::Result<std::string> plainFileToMarkdown(const std::string& path) {
  extract::extractedText read = readPlainText(path, "read text file", "read_file");
  if (!read.ok()) return *read.error;
  for (const auto& w : read.warnings)
    platform::log::Message(fmt::format("warning: {}: {}\n", path.c_str(), w.text.c_str()));
  platform::unicode::NormalizeLineEnds(read.text);
  return textBodyToMarkdown(read.text);
}

// The truncation warning, when the body was cut, is logged ahead of the reader's own warnings.
platform::Result<std::string> docxToMarkdown(const std::string& path) {
  bool cut = false;
  std::vector<std::string> warnings;
  auto text = extract::readDocxBodyText(path, &cut, &warnings);
  if (!text) return text.error();
  if (cut) warnings.insert(warnings.begin(), std::string(extract::kDocxTextCutWarning));
  for (const auto& w : warnings) platform::log::Message(fmt::format("warning: {}: {}\n", path, w));
  return textBodyToMarkdown(*text);
}

platform::Result<std::string> unopenedPDFToMarkdown(const std::string& path,
                                                    const platform::Error& openError) {
  // The router repairs what it can and salvages the text of the rest; a locked file fails there
  // too, and keeps the open error that says so.
  extract::extractedText read = extractRawText(path);
  // Text that trims to nothing counts as a failure too, and the caller's open error is returned
  // instead of the router's.
  if (!read.ok() || uc::TrimSpace(read.text).empty()) return openError;
  for (const auto& w : read.warnings) platform::log::Message(fmt::format("warning: {}: {}\n", path, w.text));
  return textBodyToMarkdown(read.text);
}

// No figures are passed, but image markers are on; the reader is closed only after the Markdown is
// built, because building it reads pages from the reader.
platform::Result<std::string> pdfToMarkdown(const std::string& path) {
  auto opened = extract::openPDFWithRepair(path);
  if (!opened) return unopenedPDFToMarkdown(path, opened.error());
  std::vector<std::string> warnings;
  std::vector<mdPage> pages = collectPDFPages(*opened->reader, path, &warnings);
  for (const auto& w : warnings) platform::log::Message(fmt::format("warning: {}\n", w.c_str()));
  std::string md = finishMarkdownPagesWithFigures(*opened->reader, pages, path, {}, true);
  opened->Close();
  return md;
}

// Any entry in the page's XObject dictionary counts; a pdf::Failure while looking it up counts as
// none.
bool pdfPageHasXObjectImage(const pdf::Page& page) {
  try {
    return !page.Resources().Key("XObject").Keys().empty();
  } catch (const pdf::Failure&) {
    return false;
  }
}

// Example: a 10-word line ending in "." is body text; a 12-word line with ", " and no final period
// is not, since that rule needs more than 14 words.
bool looksLikeBodySentence(std::string_view text) {
  std::string t = platform::Trimmed(text);
  int wc = wordCount(t);
  if (wc <= 9) return false;
  bool endsDot = !t.empty() && t.back() == '.';
  return endsDot || (t.find(", ") != std::string::npos && wc > 14);
}

// The ASCII capital check keeps lines like "2024" (unchanged by upper-casing) out of the all-caps
// rule; they fall through to the word and period test.
bool shortTitleLine(std::string_view text) {
  std::string t = platform::Trimmed(text);
  if (t.size() > 72) return false;
  if (uc::ToUpper(t) == t && hasASCIICapital(t)) return true;
  return wordCount(t) < 13 && t.find('.') == std::string::npos;
}

// Example with body size 10: size 15 gives ratio 1.5, so "# " for "2.3 Results" or a short title
// and "## " otherwise; 12.5 gives 1.25, so "## "; 11 gives 1.1, so "### " only when under 80 bytes
// with no period.
std::string headingPrefix(std::string_view text, double fontSize, double bodySize) {
  std::string t = platform::Trimmed(text);
  // A quote line (the chart labels) stays a quote, whatever its size.
  if (!t.empty() && t[0] == '>') return "";
  if (t.size() < 3 || isNumberOnlyHeadingLine(t) || isChartLabelLine(t) || looksLikeBodySentence(t))
    return "";
  // A page without a known body size is measured against 10.
  double body = bodySize <= 0 ? 10 : bodySize;
  double r = fontSize / body;
  if (r >= 1.45) {
    if (t.size() > 90) return "";
    return (numberedTitleRe().Matches(t) || shortTitleLine(t)) ? "# " : "## ";
  }
  if (r >= 1.22) return t.size() <= 120 ? "## " : "";
  if (r >= 1.08) return (t.size() < 80 && t.find('.') == std::string::npos) ? "### " : "";
  return "";
}

// "  Page   Header " and "page header" both become "page header", so edge lines compare equal
// despite spacing or case.
std::string normalizeEdgeLine(std::string_view line) {
  return uc::ToLower(spaceRunRe().ReplaceAllLiteral(uc::TrimSpace(line), " "));
}

// Only the first and last line of each page are candidates. A first line that is large (at least
// 1.3 times the next line or 1.45 times body size) is taken as a title and not counted, and a last
// line at or above that limit is skipped. The per-page set counts each text once per page.
std::vector<std::string> repeatedEdgeLines(const std::vector<mdPage>& pages) {
  if (pages.size() < 2) return {};
  std::map<std::string, int> counts;
  for (const auto& p : pages) {
    double limit = 1.45 * pageBodyFontSize(p.lines);
    std::set<std::string> seen;
    auto add = [&](const layoutLine& l) {
      std::string n = normalizeEdgeLine(l.text);
      if (n.empty() || n.size() > 120) return;
      if (seen.insert(n).second) counts[n]++;
    };
    if (!p.lines.empty()) {
      const auto& first = p.lines.front();
      bool big =
          (p.lines.size() >= 2 && first.fontSize >= 1.3 * p.lines[1].fontSize) || first.fontSize >= limit;
      if (!big) add(first);
    }
    if (p.lines.size() >= 2 && p.lines.back().fontSize < limit) add(p.lines.back());
  }
  // Example: 3 pages need 2 matches, 10 pages need 6 (20/3 truncated); fewer than 2 pages return
  // nothing earlier.
  int threshold = std::max<int>(2, static_cast<int>(2 * pages.size() / 3));
  std::vector<std::string> out;
  for (const auto& [k, n] : counts) {
    if (n >= threshold) out.push_back(k);
  }
  return out;
}

// Image link, optional quote line, then a blank line that ends the block.
std::string markdownFigureBlock(const PageFigure& f) {
  std::string out = fmt::format("![Figure on page {}]({})\n", f.Page, f.RelLink);
  if (!f.OCRQuote.empty()) {
    out += f.OCRQuote;
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string formatPictureOCRQuote(std::string_view text) {
  auto words = textFields(text);
  if (words.empty()) return "";
  std::string out = "> Text in this picture: ";
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += " \u00b7 ";
    out += words[i];
  }
  return out;
}

// Only the line's trimmed start is tested, which matches the one-line page and image markers
// written in this file.
std::string stripMarkdownComments(std::string_view markdown) {
  std::string out;
  bool first = true;
  for (auto l : splitLines(markdown)) {
    if (uc::TrimSpace(l).substr(0, 4) == "<!--") continue;
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

std::string finishMarkdownPagesWithFigures(const pdf::Reader& reader, const std::vector<mdPage>& rawPages,
                                           const std::string& path, const std::vector<PageFigure>& figures,
                                           bool imageMarkers) {
  // Chart labels are stripped before edge detection, so edges are measured on the same lines that
  // get written.
  std::vector<mdPage> pages = stripChartLabelsFromPages(rawPages);
  std::vector<std::string> edgeList = repeatedEdgeLines(pages);
  std::set<std::string> edges(edgeList.begin(), edgeList.end());
  std::string md;
  for (size_t i = 0; i < pages.size(); i++) {
    const mdPage& p = pages[i];
    // Every page but the first is preceded by a page marker.
    if (i > 0) md += fmt::format("\n\n<!-- page {} -->\n\n", p.num);
    bool anyFigure = false;
    for (const auto& f : figures) {
      if (f.Page != p.num) continue;
      // The cleaning below removes white space before "!", which would glue a figure link to
      // the line above it; a marker in front of the link keeps the block as it was written.
      md += kFigureGuard;
      md += markdownFigureBlock(f);
      anyFigure = true;
    }
    // The image marker is written only for pages with no figure block.
    if (!anyFigure && imageMarkers) {
      bool has = false;
      try {
        // Page lookup can throw as well as the XObject check, so both failures leave the page
        // without a marker.
        has = pdfPageHasXObjectImage(reader.Page(p.num));
      } catch (const pdf::Failure&) {
        has = false;
      }
      if (has) md += fmt::format("<!-- image on page {} -->\n\n", p.num);
    }
    double body = pageBodyFontSize(p.lines);
    for (const auto& l : p.lines) {
      // Letter spacing is collapsed and control characters are removed before the edge test and
      // heading choice, so both see the cleaned text.
      std::string t = removeControlCharacters(extract::collapseLetterSpacedWords(l.text));
      if (edges.count(normalizeEdgeLine(t))) continue;
      std::string prefix = headingPrefix(t, l.fontSize, body);
      // Body text that opens with "#" would read as a heading.
      CORVALEN_FALSE_RESTRICT_BEGIN
      if (prefix.empty() && !t.empty() && t[0] == '#') prefix = "\\";
      CORVALEN_FALSE_RESTRICT_END
      md += prefix;
      md += t;
      md += '\n';
    }
  }
  // The steps run in order: rejoin hyphen-broken words, clean, drop the figure guards that still
  // sit before "![", then remove control characters and build tables.
  md = brokenWordRe().ReplaceAll(md, "$1$2");
  md = extract::CleanPDFExtractedText(md).first;
  md = platform::ReplaceAll(md, std::string(kFigureGuard) + "![", "![");
  md = formatMarkdownTablesOnly(removeControlCharacters(md));
  // Only a result with no text beyond comments, for a known path, falls back. A failed dispatch,
  // bad JSON or blank raw text keeps the marker-only Markdown.
  if (uc::TrimSpace(stripMarkdownComments(md)).empty() && !path.empty()) {
    auto reg = NewRegistry();
    base::ToolArgs args = base::ToolArgs::object();
    args["path"] = path;
    args["include_raw"] = "true";
    base::ToolResult r = reg->Dispatch("document_parse", args);
    if (r.success) {
      auto parsed = platform::json::Parse(r.output);
      if (parsed) {
        std::string raw = platform::json::StringField(*parsed, "raw_text");
        if (!uc::TrimSpace(raw).empty()) return textBodyToMarkdown(raw);
      }
    }
  }
  return md;
}

// Each page's tables are formed on their own, so a table never spans a page break; pages are
// joined by one blank line.
std::string textBodyToMarkdown(std::string_view text) {
  std::string body = extract::CleanExtractionBody(text).first;
  body = brokenWordRe().ReplaceAll(body, "$1$2");
  std::string out;
  bool first = true;
  for (const auto& page : extract::splitPageTexts(body)) {
    if (!first) out += "\n\n";
    out += formatMarkdownTablesOnly(removeControlCharacters(page));
    first = false;
  }
  return out;
}

// Any tab makes the line tab-separated. Otherwise it needs at least two double-space gaps: "Name
// Age  City" gives three cells, "a  b" gives none. Empty cells are dropped, and fewer than two
// cells means the line is not a row.
std::vector<std::string> splitTableRow(std::string_view line) {
  std::vector<std::string> raw;
  if (line.find('\t') != std::string_view::npos) {
    size_t start = 0;
    while (true) {
      size_t p = line.find('\t', start);
      raw.emplace_back(line.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
  } else {
    if (countNonOverlapping(line, "  ") < 2) return {};
    raw = wideGapRe().Split(line);
  }
  std::vector<std::string> cells;
  for (const auto& c : raw) {
    std::string t = platform::Trimmed(c);
    if (!t.empty()) cells.push_back(std::move(t));
  }
  if (cells.size() < 2) return {};
  return cells;
}

// The width is the longest row and shorter rows are padded: rows {a,b} and {c} give "| a | b |",
// "| --- | --- |", "| c |  |". The separator follows the first row, and trailing newlines are
// removed.
std::string renderMarkdownTable(const std::vector<std::vector<std::string>>& rows) {
  size_t cols = 0;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  std::string out;
  for (size_t i = 0; i < rows.size(); i++) {
    out += "| ";
    for (size_t c = 0; c < cols; c++) {
      if (c > 0) out += " | ";
      if (c < rows[i].size()) out += rows[i][c];
    }
    out += " |\n";
    if (i == 0) {
      out += "|";
      for (size_t c = 0; c < cols; c++) out += " --- |";
      out += "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Consecutive row lines collect into a run; a blank or non-row line ends it. A run of two or more
// becomes a table, and a lone row is rejoined with single spaces, losing its gaps. Lines are
// trimmed and so is the result.
std::string formatMarkdownTablesOnly(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> run;
  auto flush = [&] {
    if (run.size() >= 2) {
      out.push_back(renderMarkdownTable(run));
    } else if (run.size() == 1) {
      std::string joined;
      for (size_t i = 0; i < run[0].size(); i++) {
        if (i > 0) joined += ' ';
        joined += run[0][i];
      }
      out.push_back(joined);
    }
    run.clear();
  };
  for (auto raw : splitLines(text)) {
    std::string line = platform::Trimmed(raw);
    std::vector<std::string> cells = line.empty() ? std::vector<std::string>{} : splitTableRow(line);
    if (!cells.empty()) {
      run.push_back(std::move(cells));
      continue;
    }
    flush();
    out.push_back(line);
  }
  flush();
  std::string joined;
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return platform::Trimmed(joined);
}

// Only lines that start exactly with "# " split sections, so "## " stays in the body. Text before
// the first heading, or under an empty heading, is titled "Introduction".
std::vector<MarkdownSection> MarkdownTopLevelSections(std::string_view markdown) {
  std::vector<MarkdownSection> out;
  std::string title;
  std::vector<std::string_view> lines;
  auto emit = [&] {
    if (title.empty() && lines.empty()) return;
    std::string body;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i > 0) body += '\n';
      body += lines[i];
    }
    out.push_back(MarkdownSection{title.empty() ? "Introduction" : title, platform::Trimmed(body)});
  };
  for (auto l : splitLines(markdown)) {
    if (l.substr(0, 2) == "# ") {
      emit();
      title = platform::Trimmed(l.substr(2));
      lines.clear();
      continue;
    }
    lines.push_back(l);
  }
  emit();
  // When nothing was emitted, the whole trimmed input becomes one section titled "Document".
  if (out.empty()) out.push_back(MarkdownSection{"Document", platform::Trimmed(markdown)});
  return out;
}

}  // namespace tools::markdown
