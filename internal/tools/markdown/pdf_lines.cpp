#include "internal/tools/markdown/pdf_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/pdf_glyph_gap.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdflayout.h"
#include "internal/tools/extract/pdftextclean.h"
#include "internal/tools/extract/poppler_path.h"
#include "pdf/content.h"
#include "pdf/lex.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"

namespace tools::markdown {
namespace {

namespace uc = platform::unicode;

size_t runeCount(std::string_view s) { return uc::RuneCount(s); }

bool containsSpaceChar(std::string_view s) { return s.find(' ') != std::string_view::npos; }

std::string joinedText(const std::vector<layoutLine>& lines) {
  std::string all;
  for (const auto& l : lines) {
    all += l.text;
    all += '\n';
  }
  return all;
}

std::vector<std::string_view> allFields(const std::vector<layoutLine>& lines) {
  std::vector<std::string_view> out;
  for (const auto& l : lines) {
    auto f = textFields(l.text);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

size_t nonBlankCount(const std::vector<layoutLine>& lines, size_t* single) {
  size_t n = 0, s = 0;
  for (const auto& l : lines) {
    std::string_view t = uc::TrimSpace(l.text);
    if (t.empty()) continue;
    n++;
    if (runeCount(t) == 1) s++;
  }
  if (single) *single = s;
  return n;
}

// Items with text, their sizes defaulted to 10 (step a of the layout lines).
std::vector<pdf::Text> filterLayoutItems(const std::vector<pdf::Text>& all) {
  std::vector<pdf::Text> items;
  for (const auto& t : all) {
    if (t.S.empty()) continue;
    if (uc::TrimSpace(t.S).empty() && t.S.find_first_of("\r\n") != std::string::npos) continue;
    pdf::Text c = t;
    if (c.FontSize <= 0) c.FontSize = 10;
    items.push_back(std::move(c));
  }
  return items;
}

double median(std::vector<double> v) {
  if (v.empty()) return 10;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string joinLineItems(const std::vector<pdf::Text>& items, const std::vector<double>& gaps) {
  // The line's letter gap: the smallest non-negative gap between neighbours.
  double letter = 0;
  bool have = false;
  for (size_t i = 1; i < items.size(); i++) {
    double s = std::max(items[i - 1].FontSize, items[i].FontSize);
    if (gaps[i] < -0.05 * s) continue;
    double g = std::max(gaps[i], 0.0);
    if (!have || g < letter) letter = g;
    have = true;
  }
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) {
      double s = std::max(items[i - 1].FontSize, items[i].FontSize);
      if (extract::layoutWordBreak(gaps[i], letter, s) && items[i].S[0] != ' ' &&
          !(!out.empty() && out.back() == ' ')) {
        out += ' ';
      }
    }
    out += items[i].S;
  }
  return out;
}

const platform::Regex& numberedHeadingRe() {
  static const platform::Regex re(R"(^\d+\.\s+[A-Za-z])");
  return re;
}

const platform::Regex& labelTokenRe() {
  static const platform::Regex re(R"(^[0-9]+(\.[0-9]+)?$|^[sS]\d{2}$|^\d{1,2}/\d{1,2}/\d{2,4}$)");
  return re;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(s, i, &len);
    i += len;
    if (r != '.' && r != '-' && !uc::IsDigit(r)) return false;
  }
  return true;
}

bool isLetters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(s, i, &len);
    i += len;
    if (!uc::IsLetter(r)) return false;
  }
  return true;
}

}  // namespace

int wordCount(std::string_view text) {
  int n = 0;
  bool in = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, i, &len);
    i += len;
    bool w = uc::IsLetter(r) || uc::IsNumber(r);
    if (w && !in) n++;
    in = w;
  }
  return n;
}

std::vector<std::string_view> textFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, i, &len);
    if (uc::IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trimRunes(std::string_view text, std::string_view cutset) {
  auto inSet = [&](char32_t r) {
    for (size_t i = 0; i < cutset.size();) {
      size_t len = 1;
      char32_t c = uc::DecodeRune(cutset, i, &len);
      i += len;
      if (c == r) return true;
    }
    return false;
  };
  size_t b = 0;
  while (b < text.size()) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, b, &len);
    if (!inSet(r)) break;
    b += len;
  }
  size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) s--;
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, s, &len);
    if (s + len != e || !inSet(r)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = text.find('\n', start);
    if (p == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

double plainLineFontSize(std::string_view line) {
  std::string t = platform::Trimmed(line);
  if (numberedHeadingRe().Matches(t)) return 14;
  std::string lower = uc::ToLower(t);
  if (lower == "contents" || lower == "introduction" || lower == "conclusion" || lower == "guardrails")
    return 16;
  if (t.size() >= 48) return 10;
  if (uc::ToUpper(t) == t && std::any_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return 14;
  return 10;
}

std::vector<layoutLine> layoutLinesFromItems(const std::vector<pdf::Text>& all) {
  std::vector<layoutLine> out;
  std::vector<pdf::Text> items = filterLayoutItems(all);
  if (items.empty()) return out;
  std::vector<double> gaps(items.size(), 0);
  std::vector<size_t> starts{0};
  for (size_t i = 1; i < items.size(); i++) {
    const auto& p = items[i - 1];
    const auto& c = items[i];
    double s = std::max(p.FontSize, c.FontSize);
    double dy = p.Y - c.Y;
    // A jump back to the left starts a line too, on the same baseline as well: a running
    // header drawn page number first, then its title at the left margin, is two pieces of text,
    // never one word ("91Chapter 8").
    if (dy > 0.9 * s || dy < -1.5 * s || c.X < p.X - 2 * s) {
      starts.push_back(i);
      gaps[i] = -1;
      continue;
    }
    gaps[i] = c.X - (p.X + extract::glyphAdvance(p));
  }
  starts.push_back(items.size());
  for (size_t k = 0; k + 1 < starts.size(); k++) {
    std::vector<pdf::Text> line(items.begin() + starts[k], items.begin() + starts[k + 1]);
    std::vector<double> lineGaps(gaps.begin() + starts[k], gaps.begin() + starts[k + 1]);
    std::string text = platform::Trimmed(joinLineItems(line, lineGaps));
    if (text.empty()) continue;
    std::vector<double> sizes;
    for (const auto& t : line) sizes.push_back(t.FontSize);
    out.push_back(layoutLine{text, median(sizes), line.front().Y});
  }
  return out;
}

std::vector<layoutLine> layoutLinesFromPlainText(std::string_view text) {
  std::vector<layoutLine> out;
  if (uc::TrimSpace(text).empty()) return out;
  for (auto l : splitLines(text)) {
    std::string t = platform::Trimmed(l);
    if (t.empty()) continue;
    double size = plainLineFontSize(t);
    out.push_back(layoutLine{std::move(t), size, 0});
  }
  return out;
}

bool plainTextMostlySingleRuneLines(std::string_view text) {
  size_t n = 0, single = 0;
  for (auto l : splitLines(text)) {
    std::string_view t = uc::TrimSpace(l);
    if (t.empty()) continue;
    n++;
    if (runeCount(t) == 1) single++;
  }
  return n >= 8 && static_cast<double>(single) > 0.45 * static_cast<double>(n);
}

namespace {

// plainLayoutLines of a page whose plain text is `text`.
std::vector<layoutLine> plainTextLayoutLines(const std::string& text);

}  // namespace

std::vector<layoutLine> plainLayoutLines(const pdf::Page& page) {
  std::string text;
  try {
    auto r = page.GetPlainText();
    if (!r) return {};
    text = *r;
  } catch (const pdf::Failure&) {
    return {};
  }
  return plainTextLayoutLines(text);
}

namespace {

std::vector<layoutLine> plainTextLayoutLines(const std::string& text) {
  if (uc::TrimSpace(text).empty()) return {};
  if (!plainTextMostlySingleRuneLines(text)) return layoutLinesFromPlainText(text);
  std::string rebuilt;
  for (auto l : splitLines(text)) {
    std::string_view t = uc::TrimSpace(l);
    if (t.empty()) {
      rebuilt += '\n';
    } else if (runeCount(t) == 1) {
      rebuilt += t;
    } else {
      if (!rebuilt.empty() && rebuilt.back() != '\n') rebuilt += ' ';
      rebuilt += t;
    }
  }
  std::string collapsed = extract::collapseLetterSpacedWords(uc::TrimSpace(rebuilt));
  if (uc::TrimSpace(collapsed).empty()) return {};
  return layoutLinesFromPlainText(collapsed);
}

}  // namespace

bool linesLowQuality(const std::vector<layoutLine>& lines) {
  if (lines.empty()) return true;
  size_t single = 0;
  size_t n = nonBlankCount(lines, &single);
  if (n == 0) return true;
  return static_cast<double>(single) > 0.35 * static_cast<double>(n);
}

bool linesSplintered(const std::vector<layoutLine>& lines) {
  auto fields = allFields(lines);
  if (fields.size() < 20) return false;
  // A number is whole however short: the section and page numbers of a contents page, or the
  // cells of a table, are no fragments of words.
  size_t shortOnes = 0;
  for (auto f : fields) {
    if (runeCount(f) < 4 && f.find('.') == std::string_view::npos && !isChartLabelToken(f)) shortOnes++;
  }
  return static_cast<double>(shortOnes) > 0.38 * static_cast<double>(fields.size());
}

bool linesMergedTogether(const std::vector<layoutLine>& lines) {
  auto fields = allFields(lines);
  if (fields.empty()) return false;
  for (auto f : fields) {
    if (runeCount(f) > 40) return true;
  }
  if (fields.size() <= 3 && wordCount(joinedText(lines)) >= 8 && !lines.empty() &&
      !containsSpaceChar(lines.front().text)) {
    return true;
  }
  return false;
}

bool linesRunTogether(const std::vector<layoutLine>& lines) {
  for (auto f : allFields(lines)) {
    std::string lower = uc::ToLower(f);
    if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
        lower.find("www.") != std::string::npos) {
      continue;
    }
    int run = 0;
    for (size_t i = 0; i < f.size();) {
      size_t len = 1;
      char32_t r = uc::DecodeRune(f, i, &len);
      i += len;
      run = uc::IsLetter(r) ? run + 1 : 0;
      if (run > 25) return true;
    }
  }
  return false;
}

bool pageHasSplinteredFragments(const std::vector<layoutLine>& lines) {
  size_t n = 0, shortOnes = 0;
  for (auto f : allFields(lines)) {
    std::string_view t = trimRunes(f, ".,;:!?()[]{}\"'\u201c\u201d\u2018\u2019");
    if (t.empty() || !isLetters(t)) continue;
    n++;
    if (runeCount(t) < 3) shortOnes++;
  }
  return n >= 20 && shortOnes >= 10 && static_cast<double>(shortOnes) > 0.35 * static_cast<double>(n);
}

bool type3LayoutHasSpacerNoise(const std::vector<layoutLine>& lines) {
  size_t n = 0, noisy = 0;
  for (const auto& l : lines) {
    std::string_view t = uc::TrimSpace(l.text);
    if (t.empty()) continue;
    n++;
    std::string lower = uc::ToLower(t);
    if ((t.ends_with("i") && t.find("system") != std::string_view::npos) ||
        (t.ends_with("I") && lower.find("introduction") != std::string::npos) ||
        (t.ends_with("n") && wordCount(t) < 4)) {
      noisy++;
    }
  }
  return n >= 5 && static_cast<double>(noisy) > 0.08 * static_cast<double>(n);
}

int pageLineScore(const std::vector<layoutLine>& lines) {
  if (lines.empty()) return -1;
  int score = linesLowQuality(lines) ? 50 : 100;
  if (linesSplintered(lines)) score -= 40;
  if (linesMergedTogether(lines) || linesRunTogether(lines)) score -= 60;
  std::string all = joinedText(lines);
  double ratio = extract::spaceRatio(all);
  if (ratio >= 0.08 && ratio <= 0.28) score += 15;
  if (ratio < 0.04) score -= 25;
  if (wordCount(all) < 3) score -= 20;
  return score;
}

double pageBodyFontSize(const std::vector<layoutLine>& lines) {
  if (lines.empty()) return 10;
  std::map<long long, int> buckets;
  for (const auto& l : lines) {
    int w = std::max(wordCount(l.text), 1);
    buckets[static_cast<long long>(std::round(l.fontSize * 2))] += w;
  }
  // Equal weights: the smallest size wins.
  long long key = 0;
  int best = -1;
  for (const auto& [k, w] : buckets) {
    if (w > best) {
      best = w;
      key = k;
    }
  }
  return static_cast<double>(key) / 2;
}

std::vector<layoutLine> pickBestLayoutLines(const std::vector<std::vector<layoutLine>>& candidates) {
  const std::vector<layoutLine>* best = nullptr;
  int bestScore = -1;
  const std::vector<layoutLine>* first = nullptr;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (!first) first = &c;
    int s = pageLineScore(c);
    if (s > bestScore) {
      best = &c;
      bestScore = s;
    }
  }
  if (best) return *best;
  if (first) return *first;
  return {};
}

bool pageHasType3Font(const pdf::Page& page) {
  try {
    pdf::Value fonts = page.Resources().Key("Font");
    for (const auto& k : fonts.Keys()) {
      if (fonts.Key(k).Key("Subtype").Name() == "Type3") return true;
    }
  } catch (const pdf::Failure&) {
    return false;
  }
  return false;
}

std::vector<layoutLine> pdfPageLines(const pdf::Page& page) {
  pdf::PageGlyphs glyphs;
  return pdfPageLines(page, glyphs, nullptr);
}

std::vector<layoutLine> pdfPageLines(const pdf::Page& page, pdf::PageGlyphs& glyphs, bool* readFailed) {
  if (readFailed != nullptr) *readFailed = false;
  try {
    // One reading of the page gives its plain text and keeps its glyphs, from which the
    // positioned lines and the joined text are built without reading the page again.
    auto plainText = page.Read(glyphs);
    if (readFailed != nullptr) *readFailed = !plainText.ok();
    std::vector<std::vector<layoutLine>> candidates;
    candidates.push_back(glyphs.ok() ? layoutLinesFromItems(glyphs.Content().Text)
                                     : std::vector<layoutLine>{});
    std::vector<layoutLine> joined;
    if (auto [text, ok] = extract::pageTextByLayout(glyphs); ok && !uc::TrimSpace(text).empty())
      joined = layoutLinesFromPlainText(text);
    candidates.push_back(std::move(joined));
    candidates.push_back(plainText ? plainTextLayoutLines(*plainText) : std::vector<layoutLine>{});
    std::vector<layoutLine> chosen = pickBestLayoutLines(candidates);
    if (pageHasType3Font(page) && type3LayoutHasSpacerNoise(chosen)) {
      std::vector<layoutLine>& plain = candidates[2];
      if (!plain.empty() && pageLineScore(plain) > pageLineScore(chosen)) chosen = std::move(plain);
    }
    return chosen;
  } catch (const pdf::Failure&) {
    if (readFailed != nullptr) *readFailed = true;
    return {};
  }
}

bool popplerPdftotextAvailable() { return platform::LookPath("pdftotext").ok(); }

popplerTextCache::popplerTextCache(std::string path, std::chrono::milliseconds deadline)
    : path_(std::move(path)), until_(std::chrono::steady_clock::now() + deadline) {
  active_ = !path_.empty() && popplerPdftotextAvailable();
}

namespace {

// One pdftotext run for page n with the time left; "" for a failed run. `timedOut` tells a run
// that reached its deadline.
std::string runPdftotext(const std::string& path, int n, std::chrono::milliseconds left, bool* timedOut) {
  platform::RunOptions o;
  o.timeout = left;
  o.max_memory = extract::kOCRChildMemory;
  auto r =
      platform::RunProgram("pdftotext", {"-f", std::to_string(n), "-l", std::to_string(n), path, "-"}, o);
  *timedOut = r && r->timed_out;
  if (r && r->exit_code == 0 && !r->timed_out) return platform::Trimmed(r->out);
  return "";
}

}  // namespace

std::string popplerTextCache::pageText(int n) {
  // A page already run answers from the cache, also once the cache has turned itself off.
  for (const auto& [k, v] : by_) {
    if (k == n) return v;
  }
  if (!active_ || n < 1) return "";
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    active_ = false;
    return "";
  }
  bool timedOut = false;
  std::string text = runPdftotext(path_, n, left, &timedOut);
  if (timedOut) active_ = false;
  by_.emplace_back(n, text);
  return text;
}

void popplerTextCache::prefetch(const std::vector<int>& pages) {
  std::vector<int> wanted;
  for (int n : pages) {
    bool known = false;
    for (const auto& [k, v] : by_) known = known || k == n;
    if (!known && n >= 1) wanted.push_back(n);
  }
  if (!active_ || wanted.empty()) return;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    active_ = false;
    return;
  }
  // One run over the pages from the first asked to the last: pdftotext ends each page with a
  // form feed, so its output splits into the pages in order. Starting it once costs far less
  // than a run for every page, even with the pages between read for nothing.
  const auto [lo, hi] = std::minmax_element(wanted.begin(), wanted.end());
  const int first = *lo, last = *hi;
  platform::RunOptions o;
  o.timeout = left;
  o.max_memory = extract::kOCRChildMemory;
  auto r = platform::RunProgram("pdftotext",
                                {"-f", std::to_string(first), "-l", std::to_string(last), path_, "-"}, o);
  if (platform::StopRequested()) return;
  if (r && r->timed_out) active_ = false;
  const bool ran = r && r->exit_code == 0 && !r->timed_out;
  std::vector<std::string_view> texts;
  if (ran) {
    std::string_view rest = r->out;
    while (!rest.empty() && texts.size() < static_cast<size_t>(last - first + 1)) {
      size_t ff = rest.find('\f');
      texts.push_back(rest.substr(0, ff));
      rest = ff == std::string_view::npos ? std::string_view() : rest.substr(ff + 1);
    }
  }
  // A failed run answers "" for the pages asked, as a failed run of each would.
  for (int n : wanted) {
    size_t at = static_cast<size_t>(n - first);
    by_.emplace_back(n, at < texts.size() ? platform::Trimmed(texts[at]) : std::string());
  }
}

namespace {

// What the text layer left out of page n (a stream that ended badly, a form that failed, a font
// whose text may not be decoded), one warning each, worded as the `text` command words them.
void pageTextLayerWarnings(const pdf::Page& page, int64_t n, pdf::PageGlyphs& glyphs,
                           std::vector<std::string>& warnings) {
  try {
    pdf::PageLeftOut leftOut;
    auto r = page.Read(glyphs, nullptr, &leftOut);
    if (!r) {
      platform::log::Printf("markdown: page {} error: {}", n, r.error().message());
      warnings.push_back(
          fmt::format("page {} could not be read: {}", n, extract::pageFailureReason(r.error())));
      return;
    }
    for (const auto* list : {&leftOut.forms, &leftOut.fonts, &leftOut.repaired, &leftOut.streams}) {
      for (const std::string& line : *list) warnings.push_back(fmt::format("page {}: {}", n, line));
    }
  } catch (const pdf::Failure& f) {
    platform::log::Printf("markdown: page {} error: {}", n, f.error().message());
    warnings.push_back(
        fmt::format("page {} could not be read: {}", n, extract::pageFailureReason(f.error())));
  }
}

}  // namespace

namespace {

// A page number in small roman numerals, as a book's front matter has them ("iii", "xiv").
bool isRomanPageNumber(std::string_view field) {
  if (field.empty() || field.size() > 8) return false;
  return field.find_first_not_of("ivxlcdm") == std::string_view::npos;
}

bool isLoneNumberLine(std::string_view text) {
  auto fields = textFields(uc::TrimSpace(text));
  return fields.size() == 1 && (isChartLabelToken(fields[0]) || isRomanPageNumber(fields[0]));
}

// The fields of a text joined by one space each: lines compare alike whatever their spacing.
std::string fieldsKey(std::string_view text) {
  std::string out;
  for (auto f : textFields(text)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

}  // namespace

std::vector<layoutLine> rejoinNumbersSetApart(const std::vector<layoutLine>& plain,
                                              const std::vector<layoutLine>& own) {
  std::map<std::string, const layoutLine*> ownByKey;
  for (const layoutLine& l : own) ownByKey.emplace(fieldsKey(l.text), &l);
  const double ownBody = pageBodyFontSize(own);
  const double scale = ownBody > 0 ? pageBodyFontSize(plain) / ownBody : 1;
  std::vector<layoutLine> out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size();) {
    size_t took = 0;
    for (size_t k = 3; k >= 2 && took == 0; k--) {
      if (i + k > plain.size()) continue;
      std::string key;
      size_t numbers = 0;
      for (size_t j = i; j < i + k; j++) {
        if (!key.empty()) key += ' ';
        key += fieldsKey(plain[j].text);
        numbers += isLoneNumberLine(plain[j].text) ? 1 : 0;
      }
      auto found = ownByKey.find(key);
      if (found == ownByKey.end() || numbers + 1 < k) continue;
      out.push_back(layoutLine{key, found->second->fontSize * scale, 0});
      took = k;
    }
    if (took == 0) {
      out.push_back(plain[i]);
      took = 1;
    }
    i += took;
  }
  return out;
}

std::vector<mdPage> collectPDFPages(const pdf::Reader& reader, const std::string& path,
                                    std::vector<std::string>* warnings) {
  popplerTextCache cache(path);
  pdf::PageGlyphs glyphs;  // one store for every page, so its memory serves them all
  std::vector<mdPage> pages;
  std::vector<size_t> flawedPages;  // indexes into pages
  int64_t count = 0;
  try {
    count = reader.NumPage();
  } catch (const pdf::Failure&) {
    count = 0;
  }
  int missing = 0;
  for (int64_t n = 1; n <= count && missing < kMaxMissingPagesInARow; n++) {
    pdf::Page page;
    try {
      page = reader.Page(n);
    } catch (const pdf::Failure&) {
      missing++;
      continue;
    }
    if (page.V.IsNull()) {
      missing++;
      continue;
    }
    missing = 0;
    bool readFailed = false;
    std::vector<layoutLine> lines = pdfPageLines(page, glyphs, &readFailed);
    if (warnings != nullptr) pageTextLayerWarnings(page, n, glyphs, *warnings);
    // pdftotext is asked only about a page whose own lines are flawed, or that failed to read:
    // a clean page, or one with nothing on it, costs no run.
    bool flawed = lines.empty()
                      ? readFailed
                      : linesMergedTogether(lines) || linesRunTogether(lines) || linesSplintered(lines);
    if (flawed) flawedPages.push_back(pages.size());
    pages.push_back(mdPage{static_cast<int>(n), std::move(lines)});
  }
  if (cache.active() && !flawedPages.empty()) {
    std::vector<int> nums;
    for (size_t i : flawedPages) nums.push_back(pages[i].num);
    cache.prefetch(nums);
  }
  for (size_t i : flawedPages) {
    std::vector<layoutLine>& lines = pages[i].lines;
    std::vector<layoutLine> p = layoutLinesFromPlainText(cache.pageText(pages[i].num));
    if (p.empty()) continue;
    if (!lines.empty()) p = rejoinNumbersSetApart(p, lines);
    if (lines.empty() || linesMergedTogether(lines) || linesRunTogether(lines) || linesSplintered(lines)) {
      lines = std::move(p);
    } else if (pageLineScore(p) > pageLineScore(lines) + 5) {
      lines = std::move(p);
    }
  }
  std::string w = warnRunTogetherPages(pages, popplerPdftotextAvailable());
  if (warnings && !w.empty()) warnings->push_back(w);
  return pages;
}

std::string warnRunTogetherPages(const std::vector<mdPage>& pages, bool pdftotextInstalled) {
  std::vector<int> bad;
  for (const auto& p : pages) {
    if (linesRunTogether(p.lines) || pageHasSplinteredFragments(p.lines)) bad.push_back(p.num);
  }
  if (bad.empty()) return "";
  std::string list = "[";
  for (size_t i = 0; i < bad.size() && i < 12; i++) {
    if (i > 0) list += ' ';
    list += std::to_string(bad[i]);
  }
  list += "]";
  std::string w =
      fmt::format("pages {} may have words run together or split into fragments in the PDF text layer", list);
  if (bad.size() > 12) w += fmt::format(" (and {} more)", bad.size() - 12);
  if (!pdftotextInstalled) w += "; installing optional Poppler tools (pdftotext) may improve these pages";
  return w;
}

bool isChartLabelToken(std::string_view field) {
  std::string_view t = trimRunes(field, ".,;:");
  return labelTokenRe().Matches(t) || allDigits(t);
}

namespace {

// A section number: digits, or digits joined by dots ("4", "4.1", "2.3.1."), at most 4 levels.
bool isSectionNumber(std::string_view field) {
  static const platform::Regex re(R"(^[0-9]{1,3}(\.[0-9]{1,3}){0,3}\.?$)");
  return re.Matches(field);
}

// A word of letters (two or more), as a heading or a sentence has them.
bool isWord(std::string_view field) {
  std::string_view t = trimRunes(field, ".,;:()");
  size_t letters = 0;
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(t, i, &len);
    if (uc::IsLetter(r)) letters++;
    i += len;
  }
  return letters >= 2;
}

// The name of a month, in full or shortened ("Aug", "Aug."), any case.
bool isMonthName(std::string_view field) {
  std::string t = uc::ToLower(trimRunes(field, ".,;:"));
  static const char* const kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};
  for (const char* m : kMonths) {
    std::string_view full(m);
    if (t == full || (t.size() >= 3 && full.starts_with(t) && t.size() <= 4 && t != "ma")) return true;
  }
  return false;
}

// The longest field a line of chart labels holds besides its numbers.
constexpr size_t kShortLabel = 15;

// A field holding three letters or more is a word of the text ("Release", "GHz"): a line that
// has one is never a chart label.
bool holdsAWord(std::string_view field) {
  size_t letters = 0;
  for (size_t i = 0; i < field.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(field, i, &len);
    if (uc::IsLetter(r) && ++letters >= 3) return true;
    i += len;
  }
  return false;
}

// Whether the text holds a letter or a digit.
bool holdsLetterOrDigit(std::string_view field) {
  for (size_t i = 0; i < field.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(field, i, &len);
    if (uc::IsLetter(r) || uc::IsDigit(r)) return true;
    i += len;
  }
  return false;
}

// A line of one field that is a label token: a lone number or date.
bool isLoneLabel(std::string_view line) {
  auto fields = textFields(uc::TrimSpace(line));
  return fields.size() == 1 && isChartLabelToken(fields[0]);
}

// A line that begins with a letter: the words a heading number stands before.
bool startsWithLetter(std::string_view line) {
  std::string_view t = uc::TrimSpace(line);
  if (t.empty()) return false;
  size_t len = 1;
  return uc::IsLetter(uc::DecodeRune(t, 0, &len));
}

// A heading's number drawn apart from its words comes as a line of its own: the number line and
// the words line on the same baseline (found among the next lines: a contents page draws its
// column of numbers before its column of titles) are one heading line again, at the words'
// place. For lines without positions, a dotted section number such as "4.10" right above
// words is joined to them.
std::vector<layoutLine> joinHeadingNumbers(const std::vector<layoutLine>& lines) {
  constexpr size_t kLookAhead = 64;
  auto isNumberLine = [](std::string_view t) {
    t = uc::TrimSpace(t);
    return textFields(t).size() == 1 && isSectionNumber(t);
  };
  auto takesANumber = [&](const layoutLine& l) {
    return startsWithLetter(l.text) && !isChartLabelLine(l.text) && !isNumberOnlyHeadingLine(l.text) &&
           !isNumberLine(l.text);
  };
  std::vector<int> numberOf(lines.size(), -1);  // the number line joined to each words line
  std::vector<char> joined(lines.size(), 0);
  for (size_t i = 0; i < lines.size(); i++) {
    const layoutLine& l = lines[i];
    if (!isNumberLine(l.text)) continue;
    if (l.y != 0) {
      for (size_t j = i + 1; j < lines.size() && j <= i + kLookAhead; j++) {
        const layoutLine& w = lines[j];
        if (w.y == 0 || numberOf[j] >= 0) continue;
        if (std::abs(l.y - w.y) > 0.3 * std::max({l.fontSize, w.fontSize, 1.0})) continue;
        if (takesANumber(w)) {
          numberOf[j] = static_cast<int>(i);
          joined[i] = 1;
        }
        break;
      }
    } else if (i + 1 < lines.size() && lines[i + 1].y == 0 && numberOf[i + 1] < 0) {
      std::string_view num = uc::TrimSpace(l.text);
      if (num.find('.') != std::string_view::npos && num.back() != '.' && takesANumber(lines[i + 1])) {
        numberOf[i + 1] = static_cast<int>(i);
        joined[i] = 1;
      }
    }
  }
  std::vector<layoutLine> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    if (joined[i]) continue;
    if (numberOf[i] < 0) {
      out.push_back(lines[i]);
      continue;
    }
    const layoutLine& num = lines[static_cast<size_t>(numberOf[i])];
    out.push_back(
        layoutLine{std::string(uc::TrimSpace(num.text)) + " " + std::string(uc::TrimSpace(lines[i].text)),
                   lines[i].fontSize, lines[i].y});
  }
  return out;
}

}  // namespace

bool isChartLabelLine(std::string_view line) {
  auto fields = textFields(uc::TrimSpace(line));
  if (fields.size() < 2 || fields.size() > 12) return false;
  // "2 / 32" and "2 of 32" number a page among the pages.
  if (fields.size() == 3 && (fields[1] == "/" || fields[1] == "of") && allDigits(fields[0]) &&
      allDigits(fields[2]))
    return false;
  // A line that starts with a section number and goes on with words is a numbered heading or
  // text ("4.1 Grouping"), and a date is text ("August 17, 2001").
  if (isSectionNumber(fields[0])) {
    for (size_t i = 1; i < fields.size(); i++) {
      if (!isChartLabelToken(fields[i]) && isWord(fields[i])) return false;
    }
  }
  size_t tokens = 0;
  for (auto f : fields) {
    if (isMonthName(f) || holdsAWord(f)) return false;
    if (isChartLabelToken(f)) {
      tokens++;
    } else if (f.size() > kShortLabel) {
      return false;  // labels are short
    }
  }
  return tokens >= fields.size() * 3 / 4;
}

bool isLabelsOnlyLine(std::string_view line) {
  auto fields = textFields(uc::TrimSpace(line));
  if (fields.empty()) return false;
  for (auto f : fields) {
    if (!isChartLabelToken(f) && !trimRunes(f, ".,;:").empty()) return false;
  }
  return true;
}

bool isNumberOnlyHeadingLine(std::string_view line) {
  std::string_view t = uc::TrimSpace(line);
  if (t.empty()) return false;
  if (t.front() == '#') {
    size_t i = 0;
    while (i < t.size() && t[i] == '#') i++;
    t = uc::TrimSpace(t.substr(i));
    if (t.empty()) return true;
  }
  for (auto f : textFields(t)) {
    if (trimRunes(f, ".,;:").empty()) continue;
    if (!isChartLabelToken(f)) return false;
  }
  return true;
}

std::string formatChartLabelQuote(const std::vector<std::string>& labels) {
  std::set<std::string> uniq;
  for (const auto& l : labels) {
    std::string t = platform::Trimmed(l);
    // A field of punctuation alone ("/", "-") labels nothing.
    if (!t.empty() && holdsLetterOrDigit(t)) uniq.insert(t);
  }
  if (uniq.empty()) return "";
  std::string out = "> Chart labels: ";
  bool first = true;
  for (const auto& l : uniq) {
    if (!first) out += ", ";
    out += l;
    first = false;
  }
  return out;
}

std::vector<mdPage> stripChartLabelsFromPages(const std::vector<mdPage>& pages) {
  std::vector<mdPage> out;
  out.reserve(pages.size());
  for (const auto& p : pages) {
    mdPage np{p.num, {}};
    std::vector<std::string> pending;
    auto flush = [&] {
      if (pending.empty()) return;
      std::string q = formatChartLabelQuote(pending);
      pending.clear();
      if (!q.empty()) np.lines.push_back(layoutLine{q, 9, 0});
    };
    // A run of label lines stands apart from the text when one of its lines holds only labels
    // and numbers (an axis); a run of lines that each hold a word ("Introduction 5", "Total 12")
    // is text, a contents page or a table, and stays as it is.
    std::vector<const layoutLine*> run;
    bool standsApart = false;
    auto endRun = [&] {
      if (run.empty()) return;
      // A lone date or number is text wherever it stands: above text (a cover's date, a
      // heading's number), or at the head or foot of a page (a page number).
      if (run.size() == 1 && isLoneLabel(run[0]->text)) standsApart = false;
      if (standsApart) {
        for (const layoutLine* l : run) {
          for (auto f : textFields(uc::TrimSpace(l->text))) pending.emplace_back(trimRunes(f, ".,;:"));
        }
        flush();
      } else {
        for (const layoutLine* l : run) np.lines.push_back(*l);
      }
      run.clear();
      standsApart = false;
    };
    const std::vector<layoutLine> lines = joinHeadingNumbers(p.lines);
    for (const auto& l : lines) {
      std::string_view t = uc::TrimSpace(l.text);
      if (isChartLabelLine(t) || isNumberOnlyHeadingLine(t)) {
        run.push_back(&l);
        if (isNumberOnlyHeadingLine(t) || isLabelsOnlyLine(t)) standsApart = true;
        continue;
      }
      endRun();
      np.lines.push_back(l);
    }
    endRun();
    out.push_back(std::move(np));
  }
  return out;
}

std::string figureCaptionOnPage(const std::vector<layoutLine>& lines) {
  static const platform::Regex re(R"((?i)^figure\s+\d+)");
  for (const auto& l : lines) {
    std::string t = platform::Trimmed(l.text);
    if (re.Matches(t)) return t;
  }
  return "";
}

}  // namespace tools::markdown
