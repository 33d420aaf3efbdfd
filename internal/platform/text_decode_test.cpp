#include "internal/platform/text_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::unicode {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

TEST(DecodeTextFile, ByteOrderMarks) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain UTF-8 unchanged", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFMSH|", "MSH|"},
      {"UTF-16LE", bytes({0xFF, 0xFE, 'h', 0, 0xE9, 0, '\r', 0, '\n', 0}), "h\xC3\xA9\r\n"},
      {"UTF-16BE", bytes({0xFE, 0xFF, 0, 'h', 0, 'i'}), "hi"},
      {"UTF-16LE surrogate pair", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
      {"unpaired surrogate and odd byte", bytes({0xFF, 0xFE, 0x3D, 0xD8, 'a', 0, 'b'}),
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {"invalid UTF-8 kept as it is",
       "a\xFF"
       "b",
       "a\xFF"
       "b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTextFile(c.in), c.want) << c.name;
}

TEST(DecodeWindows1252, LegacyTextBecomesUTF8) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"accented letters", "Caf\xE9 M\xFCller", true, "Caf\xC3\xA9 M\xC3\xBCller"},
      {"euro sign and quotes", "\x80 12,50 \x93ok\x94", true,
       "\xE2\x82\xAC 12,50 \xE2\x80\x9Cok\xE2\x80\x9D"},
      {"German statement line",
       "05.02.2024;\xDC"
       "berweisung Stra\xDF"
       "e;-750,00",
       true,
       "05.02.2024;\xC3\x9C"
       "berweisung Stra\xC3\x9F"
       "e;-750,00"},
      {"plain ASCII", "abc", true, "abc"},
      {"a byte with no character",
       "a\x81"
       "b",
       false, "untouched"},
      {"0x9D neither", "\x9D", false, "untouched"},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(DecodeWindows1252(c.in, &out), c.ok) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(NormalizeLineEnds, EveryLineEndBecomesLineFeed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb", "a\nb"},       {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb", "a\n\nb"}, {"\r\n\r\n", "\n\n"},     {"", ""},
  };
  for (Case& c : cases) {
    std::string s = c.in;
    NormalizeLineEnds(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

}  // namespace
}  // namespace platform::unicode
