/*
 * Checks that glyphNameRune maps listed glyph names to their code points and everything else to 0,
 * then spot-checks entries of the WinAnsi and MacRoman code tables from pdf/encodings.h.
 */
#include "pdf/glyph_names.h"

#include <gtest/gtest.h>

#include "pdf/encodings.h"

namespace pdf {
namespace {

TEST(GlyphNames, MapsTheListedNames) {
  struct Case {
    const char* name;
    char32_t rune;
  };
  // Near-twin names such as Delta and Deltagreek give different code points, and a "uniXXXX" form,
  // the empty name or a trailing space gives 0.
  const Case cases[] = {
      {"Delta", 0x2206},
      {"Deltagreek", 0x0394},
      {"Omega", 0x2126},
      {"Omegagreek", 0x03A9},
      {"mu", 0x00B5},
      {"mugreek", 0x03BC},
      {"hyphen", 0x002D},
      {"sfthyphen", 0x00AD},
      {"space", 0x0020},
      {"nbspace", 0x00A0},
      {"Tcommaaccent", 0x0162},
      {"dotlessj", 0xF6BE},
      {"apple", 0xF8FF},
      {"dalethatafpatah", 0x05D3},
      {"A", 0x41},
      {"zukatakana", 0x30BA},
      {"uni0041", 0},
      {"", 0},
      {"notaglyph", 0},
      {"a ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(glyphNameRune(c.name), c.rune) << c.name;
  // A lower bound, so adding names keeps passing.
  EXPECT_GE(glyphNameCount(), 4280u);
}

TEST(CodeTables, WinAnsiAndMacRoman) {
  EXPECT_EQ(kWinAnsiEncoding[0x80], 0x20ACu);
  // Slots 0x81 and 0x9D read as U+FFFD, while 0x7F and low controls keep their own value.
  EXPECT_EQ(kWinAnsiEncoding[0x81], 0xFFFDu);
  EXPECT_EQ(kWinAnsiEncoding[0x9D], 0xFFFDu);
  EXPECT_EQ(kWinAnsiEncoding[0x93], 0x201Cu);
  EXPECT_EQ(kWinAnsiEncoding[0x7F], 0x7Fu);
  EXPECT_EQ(kWinAnsiEncoding[0x05], 0x05u);
  EXPECT_EQ(kWinAnsiEncoding[0xE9], 0xE9u);
  EXPECT_EQ(kMacRomanEncoding[0xDB], 0x20ACu);
  EXPECT_EQ(kMacRomanEncoding[0xF0], 0xF8FFu);
  EXPECT_EQ(kMacRomanEncoding[0x80], 0xC4u);
  EXPECT_EQ(kMacRomanEncoding[0xBD], 0x03A9u);
  EXPECT_EQ(kMacRomanEncoding[0x41], 0x41u);
}

}  // namespace
}  // namespace pdf
