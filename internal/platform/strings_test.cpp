#include "internal/platform/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, SplitOnKeepsEmptyPieces) {
  struct Case {
    std::string text, sep;
    Pieces want;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},           {"", ",", {""}},  {"a**b**", "**", {"a", "b", ""}},
      {"no separator", "|", {"no separator"}}, {"x", "", {"x"}},  // an empty separator never loops
  };
  for (const auto& c : cases) EXPECT_EQ(SplitOn(c.text, c.sep), c.want) << c.text;
}

TEST(Strings, SplitCommaListTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string text;
    Pieces want;
  } cases[] = {
      {" medical , ,x ", {"medical", "x"}}, {"", {}}, {" ", {}}, {",,", {}},
      {"a,\u00a0b\u00a0", {"a", "b"}},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaList(c.text), c.want) << c.text;
}

TEST(Strings, FieldsSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    Pieces want;
  } cases[] = {
      {"  Ada   Lovelace ", {"Ada", "Lovelace"}},
      {"", {}},
      {" \t\n", {}},
      {"a\u2003b", {"a", "b"}},     // em space
      {"a\xff b", {"a\xff", "b"}},  // an invalid byte is part of a field
  };
  for (const auto& c : cases) {
    auto views = Fields(c.text);
    EXPECT_EQ(Pieces(views.begin(), views.end()), c.want) << c.text;
    EXPECT_EQ(CountFields(c.text), c.want.size()) << c.text;
  }
}

TEST(Strings, ReplaceAllAndCountOf) {
  struct Case {
    std::string text, from, to, want;
    size_t count;
  } cases[] = {
      {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n", 2},
      {"aaa", "aa", "b", "ba", 1},  // no overlap, left to right
      {"abc", "x", "y", "abc", 0},
      {"abc", "", "y", "abc", 0},    // an empty pattern replaces and counts nothing
      {"aa", "a", "aa", "aaaa", 2},  // replaced text is not scanned again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text;
    EXPECT_EQ(CountOf(c.text, c.from), c.count) << c.text;
  }
}

TEST(Strings, CountedTakesTheSingularForOneOnly) {
  EXPECT_EQ(Counted(0, "file", "files"), "0 files");
  EXPECT_EQ(Counted(1, "file", "files"), "1 file");
  EXPECT_EQ(Counted(2, "category", "categories"), "2 categories");
  EXPECT_EQ(Counted(11, "page", "pages"), "11 pages");
}

TEST(Strings, ASCIIHelpers) {
  EXPECT_TRUE(EqualFoldASCII("January", "jANUARY"));
  EXPECT_FALSE(EqualFoldASCII("Jan", "Janu"));
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9"));  // only ASCII letters fold
  EXPECT_EQ(LowerASCII("S1P.Touchstone \u00c9"), "s1p.touchstone \u00c9");
  EXPECT_TRUE(HasASCIIDigit("INV-7"));
  EXPECT_FALSE(HasASCIIDigit("\u0663"));  // an Arabic-Indic digit is not an ASCII one
  EXPECT_TRUE(IsASCIIDigit('0'));
  EXPECT_FALSE(IsASCIIDigit('a'));
  for (char c : std::string(" \t\n\r\f\v")) EXPECT_TRUE(IsASCIISpace(c)) << int(c);
  EXPECT_FALSE(IsASCIISpace('\0'));
}

TEST(Strings, JoinAndPadRight) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, "\n"), "a\n\nb");
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("\u00e9t\u00e9", 4), "\u00e9t\u00e9 ");  // code points, not bytes
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
}

TEST(Strings, LeadingNumber) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"98.6 F", 98.6}, {" \t\n\r\f\v-2.5e2x", -250},
      {"1e", 1},  // an exponent without digits is not part of the number
      {".5", 0.5},      {"5.", 5},
      {"+7", 7},        {"0x10", 0},  // hexadecimal is not read: the 0 before the x is the number
      {"inf", 0},       {"nan", 0},
      {"", 0},          {"-", 0},
      {"\u00a012", 0},  // only ASCII white space is skipped
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(LeadingNumber(c.text), c.want) << c.text;
}

TEST(Strings, AppendLittleEndian) {
  std::string out;
  AppendLE16(out, 0x4949);
  AppendLE32(out, 0x01020304);
  EXPECT_EQ(out, std::string("II\x04\x03\x02\x01", 6));
}

}  // namespace
}  // namespace platform
