/*
 * Checks each formatter of strfmt.h against fixed tables of inputs and the exact text expected:
 * Quote and QuoteRune escaping, FormatNumber's switch between plain and exponent form,
 * FormatFloat's three forms, FormatFixed's rounding of the binary value, and FormatList's
 * brackets. Each table loop streams the wanted text on failure, so the failing case is named even
 * when its input holds unprintable bytes.
 */
#include "internal/platform/strfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

// The wanted texts are raw literals where Quote writes backslashes; the cases whose non-ASCII
// bytes pass through unescaped use ordinary literals so those bytes stay bytes.
TEST(Quote, LikeStrconvQuote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\x80z", R"("\x80z")"},
      {"\xc3", R"("\xc3")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol, printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"C:\\docs\\a.pdf", R"("C:\\docs\\a.pdf")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(Quote, Rune) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  // A zero code point has no letter escape, so it takes the \xNN form.
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune(0x200B), R"('\u200b')");
  // A value past the last Unicode code point comes out as the same bytes the Quote table keeps for
  // a real U+FFFD.
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
}

// The cases sit on the switch points: 999999 has decimal exponent 5 and stays plain, 1234567 has 6
// and switches; 0.0001 has -4 and stays, 0.00001 has -5 and switches; 0.1 + 0.2 needs 17 digits to
// read back; 1e100 shows a three-digit exponent.
TEST(FormatNumber, ShortestGeneralForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e-7, "1e-07"},
      {3.5, "3.5"},
      {123456.7, "123456.7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {-0.0, "-0"},
      {-12.25, "-12.25"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
  }
}

TEST(FormatFloat, Forms) {
  // Form 'f' writes every digit even for 1e20, and 0.000001234 gets no exponent either.
  EXPECT_EQ(FormatFloat(1e20, 'f'), "100000000000000000000");
  EXPECT_EQ(FormatFloat(0.000001234, 'f'), "0.000001234");
  EXPECT_EQ(FormatFloat(1500000, 'e'), "1.5e+06");
  // Zero in form 'e' still gets a signed two-digit exponent.
  EXPECT_EQ(FormatFloat(0, 'e'), "0e+00");
  EXPECT_EQ(FormatFloat(1e-7, 'e'), "1e-07");
}

TEST(FormatFixed, RoundsTheBinaryValue) {
  struct Case {
    double in;
    int decimals;
    const char* want;
  } cases[] = {
      {1.005, 2, "1.00"},  // 1.005 is just below 1.005 in binary
      {0.125, 2, "0.12"},  // an exact tie rounds to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-1.5, 0, "-2"},
      {1234.5678, 2, "1234.57"},
      {12, 1, "12.0"},
      {-0.001, 2, "-0.00"},
      {std::nan(""), 2, "NaN"},
      {std::numeric_limits<double>::infinity(), 2, "+Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFixed(c.in, c.decimals), c.want) << c.want;
  }
}

TEST(FormatList, Brackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // An empty item still gets its separating space, and "b c" cannot be told from two items in the
  // result.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace platform
