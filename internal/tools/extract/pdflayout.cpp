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
    char32_t r = platform::unicode::DecodeRune(text, i, &len);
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

std::string joinLayoutItems(std::vector<pdf::Text> all) {
  std::vector<pdf::Text> items;
  items.reserve(all.size());
  for (pdf::Text& t : all) {
    if (t.S.empty() || isBlankLineBreak(t.S)) continue;
    if (t.FontSize <= 0) t.FontSize = 10;
    items.push_back(std::move(t));
  }
  if (items.empty()) return {};

  // gaps[j] is the gap before item j; lineStart[j] marks the first item of a line.
  std::vector<double> gaps(items.size(), 0);
  std::vector<bool> lineStart(items.size(), false);
  lineStart[0] = true;
  for (size_t j = 1; j < items.size(); j++) {
    const pdf::Text& p = items[j - 1];
    const pdf::Text& t = items[j];
    double size = std::max(p.FontSize, t.FontSize);
    double dy = p.Y - t.Y;
    if (dy > 0.9 * size || dy < -1.5 * size || (t.X < p.X - 2 * size && std::fabs(dy) > 0.3 * size)) {
      lineStart[j] = true;
      continue;
    }
    double w = p.W > 0 ? p.W : 0;
    gaps[j] = t.X - (p.X + w);
  }

  std::string out;
  size_t begin = 0;
  while (begin < items.size()) {
    size_t end = begin + 1;
    while (end < items.size() && !lineStart[end]) end++;
    std::vector<pdf::Text> line(items.begin() + static_cast<long>(begin),
                                items.begin() + static_cast<long>(end));
    double g = layoutLetterGap(line, gaps, begin);
    if (begin > 0) out.push_back('\n');
    for (size_t k = begin; k < end; k++) {
      const pdf::Text& t = items[k];
      if (k > begin) {
        double size = std::max(items[k - 1].FontSize, t.FontSize);
        if (layoutWordBreak(gaps[k], g, size) && t.S[0] != ' ' && (out.empty() || out.back() != ' ')) {
          out.push_back(' ');
        }
      }
      out += t.S;
    }
    begin = end;
  }
  return out;
}

std::pair<std::string, bool> pageTextByLayout(const pdf::PageGlyphs& glyphs) {
  if (!glyphs.ok()) return {std::string(), false};
  try {
    std::string text = joinLayoutItems(glyphs.Content().Text);
    bool ok = !text.empty();
    return {std::move(text), ok};
  } catch (const pdf::Failure&) {
    return {std::string(), false};
  }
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
