// The horizontal gap between two positioned glyphs of a page, as the layout join and the Markdown
// export's line join measure it.
#pragma once

#include <vector>

#include "pdf/content.h"

namespace tools::extract {

// The advance of a glyph: its width W when positive; else 0 for an item of several characters,
// and 0.45 × FontSize (FontSize 10 when it is 0 or negative) for a single character.
double glyphAdvance(const pdf::Text& t);

// The gap before item i (its X minus the end of the item before it, glyphAdvance for a missing
// width), or -1 where item i starts a new line (or i is 0 or out of range).
double layoutGapBefore(const std::vector<pdf::Text>& items, int i);

}  // namespace tools::extract
