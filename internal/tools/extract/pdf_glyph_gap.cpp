// The gap measure shared by the layout join and the Markdown export.
#include "internal/tools/extract/pdf_glyph_gap.h"

#include <algorithm>
#include <cmath>

#include "internal/platform/unicode.h"

namespace tools::extract {

double glyphAdvance(const pdf::Text& t) {
  if (t.W > 0) return t.W;
  // A multi-character item without a width gets no estimated advance, so the gap is measured from
  // its start X.
  if (platform::unicode::RuneCount(t.S) > 1) return 0;
  double size = t.FontSize > 0 ? t.FontSize : 10;
  return 0.45 * size;
}

double layoutGapBefore(const std::vector<pdf::Text>& items, int i) {
  if (i <= 0 || static_cast<size_t>(i) >= items.size()) return -1;
  const pdf::Text& p = items[static_cast<size_t>(i) - 1];
  const pdf::Text& t = items[static_cast<size_t>(i)];
  double size = std::max(p.FontSize, t.FontSize);
  double dy = p.Y - t.Y;
  // With a size of 10, item i starts another line when p.Y exceeds t.Y by more than 9 or falls
  // short of it by more than 15.
  if (dy > 0.9 * size || dy < -1.5 * size) return -1;
  // A jump left of more than twice the size that also shifts by more than 0.3 size vertically
  // counts as a new line.
  if (t.X < p.X - 2 * size && std::fabs(dy) > 0.3 * size) return -1;
  return t.X - (p.X + glyphAdvance(p));
}

}  // namespace tools::extract
