// Rebuilding a page's text from its positioned glyphs.
#include "internal/tools/extract/pdflayout.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "internal/platform/unicode.h"
#include "pdf/lex.h"

namespace tools::extract {

double spaceRatio(std::string_view text) {
  size_t total = 0, spaces = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    // An ASCII byte is its own character; only the others need decoding.
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t r = b < 0x80 ? b : platform::unicode::DecodeRune(text, i, &len);
    i += len;
    if (r == '\n' || r == '\r') continue;
    total++;
    if (r == ' ' || r == '\t') spaces++;
  }
  if (total == 0) return 0;
  return static_cast<double>(spaces) / static_cast<double>(total);
}

bool layoutWordBreak(double gap, double letterGap, double size) {
  if (gap < -0.05 * size) return false;
  return std::max(gap, 0.0) - std::max(letterGap, 0.0) > 0.12 * size;
}

double layoutLetterGap(const std::vector<pdf::Text>& lineItems, const std::vector<double>& gaps,
                       size_t start) {
  bool counted = false;
  double best = 0;
  for (size_t i = 1; i < lineItems.size() && start + i < gaps.size(); i++) {
    double m = std::max(lineItems[i - 1].FontSize, lineItems[i].FontSize);
    double gap = gaps[start + i];
    if (gap < -0.05 * m) continue;
    gap = std::max(gap, 0.0);
    if (!counted || gap < best) best = gap;
    counted = true;
  }
  return counted ? best : 0;
}

namespace {

// Only white space, with a line break among it.
bool isBlankLineBreak(std::string_view s) {
  if (!platform::unicode::TrimSpace(s).empty()) return false;
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

namespace {

// One positioned glyph as the join reads it: its place, size and width, and a view of its text
// (in the glyphs it came from), so that a page of millions of glyphs is not copied into
// millions of records of its own.
struct layoutItem {
  double size, x, y, w;
  std::string_view s;
};

// layoutLetterGap over items [begin, end) of one line; `at(k)` gives item k.
template <typename At>
double letterGapOf(const At& at, const std::vector<double>& gaps, size_t begin, size_t end) {
  bool counted = false;
  double best = 0;
  for (size_t i = begin + 1; i < end; i++) {
    double m = std::max(at(i - 1).size, at(i).size);
    double gap = gaps[i];
    if (gap < -0.05 * m) continue;
    gap = std::max(gap, 0.0);
    if (!counted || gap < best) best = gap;
    counted = true;
  }
  return counted ? best : 0;
}

// joinLayoutItems over the n items that carry text, in order; `at(k)` gives item k.
template <typename At>
std::string joinItems(size_t n, const At& at) {
  if (n == 0) return {};

  // gaps[j] is the gap before item j; lineStart[j] marks the first item of a line.
  std::vector<double> gaps(n, 0);
  std::vector<bool> lineStart(n, false);
  lineStart[0] = true;
  for (size_t j = 1; j < n; j++) {
    const layoutItem p = at(j - 1);
    const layoutItem t = at(j);
    double size = std::max(p.size, t.size);
    double dy = p.y - t.y;
    if (dy > 0.9 * size || dy < -1.5 * size || (t.x < p.x - 2 * size && std::fabs(dy) > 0.3 * size)) {
      lineStart[j] = true;
      continue;
    }
    double w = p.w > 0 ? p.w : 0;
    gaps[j] = t.x - (p.x + w);
  }

  std::string out;
  size_t begin = 0;
  while (begin < n) {
    size_t end = begin + 1;
    while (end < n && !lineStart[end]) end++;
    double g = letterGapOf(at, gaps, begin, end);
    if (begin > 0) out.push_back('\n');
    for (size_t k = begin; k < end; k++) {
      const layoutItem t = at(k);
      if (k > begin) {
        double size = std::max(at(k - 1).size, t.size);
        if (layoutWordBreak(gaps[k], g, size) && t.s[0] != ' ' && (out.empty() || out.back() != ' ')) {
          out.push_back(' ');
        }
      }
      out += t.s;
    }
    begin = end;
  }
  return out;
}

// Whether a glyph's text takes part: not empty, and not only a line break.
bool kept(std::string_view s) { return !s.empty() && !isBlankLineBreak(s); }

layoutItem itemOf(double size, double x, double y, double w, std::string_view s) {
  return {size <= 0 ? 10 : size, x, y, w, s};
}

}  // namespace

std::string joinLayoutItems(std::vector<pdf::Text> all) {
  std::vector<uint32_t> keep;
  for (size_t i = 0; i < all.size(); i++) {
    if (kept(all[i].S)) keep.push_back(static_cast<uint32_t>(i));
  }
  return joinItems(keep.size(), [&](size_t k) {
    const pdf::Text& t = all[keep[k]];
    return itemOf(t.FontSize, t.X, t.Y, t.W, t.S);
  });
}

std::pair<std::string, bool> pageTextByLayout(const pdf::PageGlyphs& glyphs) {
  if (!glyphs.ok()) return {std::string(), false};
  // The glyphs are read where they are kept: only the numbers of those that carry text are
  // noted.
  std::vector<uint32_t> keep;
  for (size_t i = 0; i < glyphs.glyphs(); i++) {
    if (kept(glyphs.glyphAt(i).text)) keep.push_back(static_cast<uint32_t>(i));
  }
  std::string text = joinItems(keep.size(), [&](size_t k) {
    pdf::PageGlyphs::view g = glyphs.glyphAt(keep[k]);
    return itemOf(g.size, g.x, g.y, g.w, g.text);
  });
  bool ok = !text.empty();
  return {std::move(text), ok};
}

std::pair<std::string, bool> pageTextByLayout(const pdf::Page& page) {
  try {
    std::string text = joinLayoutItems(page.Content().Text);
    bool ok = !text.empty();
    return {std::move(text), ok};
  } catch (const pdf::Failure&) {
    return {std::string(), false};
  }
}

}  // namespace tools::extract
