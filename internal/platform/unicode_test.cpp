#include "internal/platform/unicode.h"

#include <gtest/gtest.h>

namespace platform::unicode {
namespace {

TEST(Unicode, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n abc \r\n", "abc"},
      {"\xc2\xa0"
       "abc\xe3\x80\x80",
       "abc"},                         // U+00A0 and U+3000
      {"\xc2\x85x\xe2\x80\xa9", "x"},  // U+0085, U+2029
      {"\xe2\x80\x8b"
       "abc",
       "\xe2\x80\x8b"
       "abc"},  // zero-width space is not white space
      {" a b ", "a b"},
      {" \xff"
       "a\xc3 ",
       "\xff"
       "a\xc3"},                         // invalid bytes are not space
      {"\xe2\x80\x83\xe1\x9a\x80", ""},  // em space, ogham space mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(Unicode, CaseMappingPerCodePoint) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"ABC xyz", "abc xyz", "ABC XYZ"},
      {"\xc4\xb0", "i", "\xc4\xb0"},                 // İ lowers to plain i
      {"\xc4\xb1", "\xc4\xb1", "I"},                 // dotless ı
      {"\xc3\x9f", "\xc3\x9f", "\xc3\x9f"},          // ß has no simple upper case
      {"\xe1\xba\x9e", "\xc3\x9f", "\xe1\xba\x9e"},  // ẞ lowers to ß
      {"\xce\x91\xce\x92\xce\x93 \xce\xa3", "\xce\xb1\xce\xb2\xce\xb3 \xcf\x83",
       "\xce\x91\xce\x92\xce\x93 \xce\xa3"},  // ΑΒΓ Σ: no final-sigma rule
      {"\xcf\x82", "\xcf\x82", "\xce\xa3"},   // ς uppers to Σ
      {"\xe2\x84\xaa", "k", "\xe2\x84\xaa"},  // Kelvin sign
      {"a\xff"
       "B",
       "a\xef\xbf\xbd"
       "b",
       "A\xef\xbf\xbd"
       "B"},  // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(ToTitleRune(0x01C6), 0x01C5u);  // ǆ -> ǅ
  EXPECT_EQ(ToUpperRune(0x01C6), 0x01C4u);
  EXPECT_EQ(ToTitleRune('q'), static_cast<char32_t>('Q'));
}

TEST(Unicode, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "ab", false},
      {"\xcf\x83", "\xcf\x82", true},      // σ ς
      {"\xce\xa3", "\xcf\x82", true},      // Σ ς
      {"K", "\xe2\x84\xaa", true},         // K and the Kelvin sign
      {"\xc3\x9f", "ss", false},           // no full folding
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß ẞ
      {"\xc4\xb0", "i", false},            // İ folds only to itself
      {"Stra\xc3\x9f"
       "e",
       "STRA\xe1\xba\x9e"
       "E",
       true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(Unicode, CutUTF8) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"a\xc3\xa9", 2, "a"},  // é straddles the cap
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"a\xc3\xa9"
       "b",
       3, "a\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"\xe2\x82\xac", 2, ""},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
  }
}

TEST(Unicode, DecodeRune) {
  struct Case {
    std::string in;
    char32_t want;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    size_t n = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &n), c.want) << c.in;
    EXPECT_EQ(n, c.len) << c.in;
  }
}

TEST(Unicode, ValidAndRepaired) {
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // Long ASCII runs are checked a word at a time: a bad byte after, inside or at the end of one.
  EXPECT_TRUE(ValidUTF8("plain ASCII text, longer than one word: caf\xc3\xa9 and more text"));
  EXPECT_FALSE(ValidUTF8("sixteen bytes ok\xff"));
  EXPECT_FALSE(ValidUTF8("seven b\xffytes then more ASCII text"));
  EXPECT_FALSE(ValidUTF8("a split sequence at the end of a word \xc3"));
  EXPECT_FALSE(ValidUTF8(std::string(64, 'a') + "\x80" + std::string(64, 'b')));
  // One replacement per bad byte ...
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  // ... or one per run of bad bytes.
  EXPECT_EQ(ToValidUTF8Runs("a\xff\xfe"
                            "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8Runs("a\xff"
                            "b",
                            ""),
            "ab");
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, 0x10FFFF);
  EXPECT_EQ(out, "\xef\xbf\xbd\xf4\x8f\xbf\xbf");
}

TEST(Unicode, Classes) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0x200B));
  EXPECT_TRUE(IsPrint(0xE9));
  EXPECT_TRUE(IsPrint(0x20AC));
  EXPECT_FALSE(IsPrint('\n'));
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_FALSE(IsControl(0x200B));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_TRUE(IsLetter(0x05D0));
  EXPECT_TRUE(IsDigit(0x0663));   // Arabic-Indic three
  EXPECT_FALSE(IsDigit(0x00B2));  // superscript two is a number, not a digit
  EXPECT_TRUE(IsNumber(0x00B2));
  EXPECT_FALSE(IsLetter(0x110000));
}

}  // namespace
}  // namespace platform::unicode
