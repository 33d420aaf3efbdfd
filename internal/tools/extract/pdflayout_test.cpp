#include "internal/tools/extract/pdflayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tools/extract/pdf_glyph_gap.h"

namespace tools::extract {
namespace {

pdf::Text item(std::string s, double x, double y, double size = 10, double w = 5) {
  pdf::Text t;
  t.S = std::move(s);
  t.X = x;
  t.Y = y;
  t.FontSize = size;
  t.W = w;
  return t;
}

TEST(JoinLayoutItems, Cases) {
  struct Case {
    std::string name;
    std::vector<pdf::Text> items;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"letters 0.5 apart, words 3 apart",
       {item("a", 0, 700), item("b", 5.5, 700), item("c", 13.5, 700), item("d", 19, 700)},
       "ab cd"},
      {"an item that begins with a space gets no second one",
       {item("a", 0, 700), item("b", 5.5, 700), item(" c", 13.5, 700)},
       "ab c"},
      {"1.0 x size lower starts a line", {item("a", 0, 700), item("b", 5, 690)}, "a\nb"},
      {"0.9 x size lower does not", {item("a", 0, 700), item("b", 5, 691)}, "ab"},
      {"1.5 x size higher does not, more does",
       {item("a", 0, 700), item("b", 5, 715), item("c", 10, 731)},
       "ab\nc"},
      {"back left with a vertical move starts a line", {item("a", 100, 700), item("b", 70, 696)}, "a\nb"},
      {"back left on the same baseline does not", {item("a", 100, 700), item("b", 70, 698)}, "ab"},
      {"size 0 counts as 10", {item("a", 0, 700, 0), item("b", 5, 690, 0)}, "a\nb"},
      {"blank items with a line feed are dropped, spaces kept",
       {item("a", 0, 700), item(" \n", 5, 700), item(" ", 5, 700), item("b", 10, 700)},
       "a b"},
      {"nothing", {item("", 0, 0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joinLayoutItems(c.items), c.want);
  }
}

TEST(LayoutWordBreak, Threshold) {
  EXPECT_FALSE(layoutWordBreak(3, 0, 25));  // exactly 0.12 x size above the letter gap
  EXPECT_TRUE(layoutWordBreak(3.5, 0, 25));
  EXPECT_FALSE(layoutWordBreak(-1.5, -5, 25));  // overlapping glyphs
  EXPECT_TRUE(layoutWordBreak(5, -2, 25));      // a negative letter gap counts as 0
}

TEST(LayoutLetterGap, SmallestCountedGap) {
  std::vector<pdf::Text> line = {item("a", 0, 0), item("b", 0, 0), item("c", 0, 0), item("d", 0, 0)};
  EXPECT_EQ(layoutLetterGap(line, {0, 2, -3, 0.75}, 0), 0.75);  // -3 < -0.5 is ignored
  EXPECT_EQ(layoutLetterGap(line, {0, 2, -0.25, 0.75}, 0), 0);  // small overlap counts as 0
  EXPECT_EQ(layoutLetterGap({item("a", 0, 0)}, {0}, 0), 0);
}

TEST(LayoutGapBefore, MissingWidths) {
  std::vector<pdf::Text> items = {item("a", 0, 700, 10, 0), item("bc", 10, 700, 10, 0), item("d", 20, 700),
                                  item("e", 0, 680)};
  EXPECT_EQ(layoutGapBefore(items, 0), -1);
  EXPECT_DOUBLE_EQ(layoutGapBefore(items, 1), 10 - 4.5);  // one character: 0.45 x size
  EXPECT_DOUBLE_EQ(layoutGapBefore(items, 2), 10);        // several characters: 0
  EXPECT_EQ(layoutGapBefore(items, 3), -1);               // new line
  EXPECT_EQ(layoutGapBefore(items, 4), -1);
}

TEST(SpaceRatio, Cases) {
  EXPECT_EQ(spaceRatio(""), 0);
  EXPECT_EQ(spaceRatio("\n\r\n"), 0);
  EXPECT_DOUBLE_EQ(spaceRatio("a b\n"), 1.0 / 3);
  EXPECT_DOUBLE_EQ(spaceRatio("\u00e9\t"), 0.5);
}

}  // namespace
}  // namespace tools::extract
