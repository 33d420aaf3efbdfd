// The one-byte code tables of simple fonts: WinAnsiEncoding and MacRomanEncoding, each mapping
// a shown byte to the Unicode code point it stands for. (PDFDocEncoding lives in pdf/text.h.)
#pragma once

#include <array>

namespace pdf {

using CodeTable = std::array<char32_t, 256>;

// Windows code page 1252; the five codes it leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// read U+FFFD, and 0x00-0x1F and 0x7F map to themselves.
extern const CodeTable kWinAnsiEncoding;

// Mac OS Roman as Apple publishes it: 0xDB is U+20AC (euro sign), 0xF0 U+F8FF (Apple logo);
// 0x00-0x7F map to themselves.
extern const CodeTable kMacRomanEncoding;

}  // namespace pdf
