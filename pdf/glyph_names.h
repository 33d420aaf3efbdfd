// The glyph-name table: the Adobe Glyph List, which names the glyphs of simple fonts whose
// Encoding carries a Differences array. Built into the program (pdf/glyph_names.cpp is generated).
#pragma once

#include <cstddef>
#include <string_view>

namespace pdf {

// The code point the Adobe Glyph List gives a glyph name (the first of several, where the list
// maps a name to a sequence), or 0 for a name outside the list ("uni0041" forms included).
char32_t glyphNameRune(std::string_view name);

// The number of names in the table.
size_t glyphNameCount();

}  // namespace pdf
