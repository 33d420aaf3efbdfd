// A page rebuilt from its positioned glyphs: items cut into lines by their baselines, and a space
// written where the gap between two items is clearly wider than the line's letter spacing. Used
// for pages whose plain text has almost no spaces.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/content.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"

namespace tools::extract {

// Spaces and tabs over all characters but line feeds and carriage returns; 0 for no characters.
double spaceRatio(std::string_view text);

// Whether a gap is a word space given the line's letter gap: false below -0.05 × size, else
// true when max(gap,0) - max(letterGap,0) > 0.12 × size.
bool layoutWordBreak(double gap, double letterGap, double size);

// The smallest non-negative-clamped gap of one line (gaps below -0.05 × size ignored), 0 when
// none counts. `gaps` is indexed like the page's items; the line starts at item `start`.
double layoutLetterGap(const std::vector<pdf::Text>& lineItems, const std::vector<double>& gaps,
                       size_t start);

// Lines and spaces from a page's items in content order (empty when no item has text).
std::string joinLayoutItems(std::vector<pdf::Text> items);

// The page's Content joined by joinLayoutItems; false when the text is empty or reading the
// content failed (every exception is caught here).
std::pair<std::string, bool> pageTextByLayout(const pdf::Page& page);
// The same from the glyphs that Page::Read kept, without reading the page again.
std::pair<std::string, bool> pageTextByLayout(const pdf::PageGlyphs& glyphs);

}  // namespace tools::extract
