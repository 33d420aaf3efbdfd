// Positioned page content: every glyph a page shows, placed in page space with its font, size,
// width and text, and every rectangle operator, forms painted with "Do" included (at most ten
// levels deep, never into a form that is already being painted). This is the input of all
// layout work: page rebuilds from glyph positions, styled runs, lines and headings.
//
//   pdf::Content c = page.Content();          // may raise pdf::Failure: callers catch it
//   for (const pdf::Text& t : c.Text) use(t.X, t.Y, t.S);
#pragma once

#include <array>
#include <string>
#include <vector>

#include "pdf/page.h"

namespace pdf {

// One shown glyph.
struct Text {
  std::string Font;     // BaseFont without its subset prefix (up to the first "+")
  double FontSize = 0;  // element [0][0] of the text rendering matrix (0 when turned 90°)
  double X = 0;         // glyph origin in page space
  double Y = 0;
  double W = 0;   // font width / 1000 × FontSize (no character or word spacing)
  std::string S;  // the glyph's text in UTF-8: usually one character, maybe several or none
  friend bool operator==(const Text&, const Text&) = default;
};

struct Point {
  double X = 0;
  double Y = 0;
};

// A rectangle operator's corners in the stream's own coordinates (no matrix applied); a negative
// width or height leaves Min beyond Max on that axis.
struct Rect {
  Point Min;
  Point Max;
};

// The glyphs in the order they were shown (forms' glyphs at the point of their "Do") and the
// rectangles.
struct Content {
  std::vector<pdf::Text> Text;
  std::vector<pdf::Rect> Rect;
};

// A 3×3 matrix laid out as PDF writes [a b c d e f]: rows [a b 0], [c d 0], [e f 1].
using matrix = std::array<std::array<double, 3>, 3>;
// The ordinary product x × y.
matrix mul(const matrix& x, const matrix& y);

// A page stops collecting after this many glyphs or rectangles, or this many bytes of glyph
// text (a hostile stream cannot exhaust memory); what was collected is kept.
inline constexpr size_t kMaxContentItems = 2'000'000;
inline constexpr size_t kMaxContentTextBytes = 64'000'000;

// The work one page may ask for, whatever its content says: forms painted in total (a form that
// paints another several times, ten levels deep, would otherwise ask for millions), and saved
// graphics states ("q" past this depth is not saved, just as an unmatched "Q" restores
// nothing). The decoded bytes of the page and all its forms together are capped at
// kMaxContentBytes (pdf/ps.h). A form that the page paints itself and whose painting would run
// it out of kMaxFormPaints is left out of that page whole once that is known (the first page
// to find it out keeps the paintings up to the limit, unless it is read keeping what decoded,
// which reads the page again without it); another page with forms enough left paints it. A
// document has budgets over all its pages too: past each page's own allowance, it paints at most
// kMaxDocumentFormPaints forms and reads at most kMaxDocumentContentBytes in all
// (pdf/docbudget.h).
inline constexpr int kMaxFormPaints = 10'000;
inline constexpr size_t kMaxStateDepth = 1024;

}  // namespace pdf
