/*
 * Table-driven tests of the text decoders. Each case runs its input through DecodeTextFile,
 * DecodeWindows1252, NormalizeLineEnds or DecodeISO8859 and compares the exact bytes, with the
 * case's name or input streamed into the failure message. The cases cover byte-order marks, UTF-16
 * surrogates, zero padding, text mixing UTF-8 with code-page bytes, the five control bytes and the
 * warning built from their report, line ends, and ISO 8859 parts, including parts the decoder
 * refuses.
 */
#include "internal/platform/text_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::unicode {
namespace {

// Builds a string from byte values, so a case can hold zeros and high bytes without hex escapes
// swallowing the letters that follow. Each int is narrowed to char, so 0xFF becomes that byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// The odd padding case after the mark is "o\0k\0\0\0\0", seven bytes. The last nonzero byte is at
// index 2, which cuts half a unit, so one zero is given back: "o\0k\0" gives "ok". In the unpaired
// case, D83D is followed by 'a' rather than a low surrogate, so D83D becomes U+FFFD and the lone
// 'b' byte becomes another.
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
      // Zero bytes that pad the end of a file are no text; a file of zeros alone stays as it is.
      {"zero padding dropped", std::string("Total 12.00\n\0\0\0\0", 16), "Total 12.00\n"},
      {"zero padding after a mark", std::string("\xEF\xBB\xBFok\0\0", 7), "ok"},
      {"UTF-16LE zero padding, odd", bytes({0xFF, 0xFE, 'o', 0, 'k', 0, 0, 0, 0}), "ok"},
      {"UTF-16BE zero padding", bytes({0xFE, 0xFF, 0, 'o', 0, 'k', 0, 0}), "ok"},
      {"zeros inside are kept", std::string("a\0b\0", 4), std::string("a\0b", 3)},
      {"only zeros", std::string("\0\0\0", 3), std::string("\0\0\0", 3)},
  };
  // EXPECT_EQ rather than ASSERT, so one failing case still lets the rest run.
  for (const Case& c : cases) EXPECT_EQ(DecodeTextFile(c.in), c.want) << c.name;
}

// A lone 0xC3 has no continuation byte, so it is read as the code-page letter U+00C3 and written
// as C3 83. A literal EF BF BD decodes to U+FFFD but is still counted as one kept UTF-8 character.
TEST(DecodeWindows1252, LegacyTextBecomesUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    // Cases that omit these two fields expect no control bytes and no kept UTF-8 characters.
    size_t controls = 0;  // bytes with no character, read as control characters
    size_t keptUTF8 = 0;
  } cases[] = {
      {"accented letters", "Caf\xE9 M\xFCller", "Caf\xC3\xA9 M\xC3\xBCller"},
      {"euro sign and quotes", "\x80 12,50 \x93ok\x94", "\xE2\x82\xAC 12,50 \xE2\x80\x9Cok\xE2\x80\x9D"},
      {"German statement line",
       "05.02.2024;\xDC"
       "berweisung Stra\xDF"
       "e;-750,00",
       "05.02.2024;\xC3\x9C"
       "berweisung Stra\xC3\x9F"
       "e;-750,00"},
      {"plain ASCII", "abc", "abc"},
      // A UTF-8 file with one line from a Windows program keeps its own letters.
      {"UTF-8 with one legacy line", "Caf\xC3\xA9 M\xC3\xBCller\nCaf\xE9 M\xFCller\n",
       "Caf\xC3\xA9 M\xC3\xBCller\nCaf\xC3\xA9 M\xC3\xBCller\n", 0, 2},
      {"a replacement character stays one", "\xEF\xBF\xBD\xE9", "\xEF\xBF\xBD\xC3\xA9", 0, 1},
      {"a cut UTF-8 character is legacy bytes", "\xC3", "\xC3\x83"},
      // The five bytes without a character read as web browsers read them.
      {"a byte with no character",
       "a\x81"
       "b",
       "a\xC2\x81"
       "b",
       1},
      {"all five", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", 5},
  };
  for (const Case& c : cases) {
    // Starts non-empty so the check shows the output was replaced rather than appended to.
    std::string out = "untouched";
    Windows1252Report seen;
    EXPECT_TRUE(DecodeWindows1252(c.in, &out, &seen)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(seen.controlBytes, c.controls) << c.name;
    EXPECT_EQ(seen.keptUTF8, c.keptUTF8) << c.name;
  }
  // The warning counts the bytes and names the codes that were there, with a verb that agrees.
  const std::pair<std::string, std::string> warnings[] = {
      {"a\x81"
       "b",
       "1 byte (0x81) names no character in Windows-1252 and was read as a control character"},
      {"\x9D\x9D", "2 bytes (0x9D) name no character in Windows-1252 and were read as control characters"},
      {"\x81\x8D\x8F\x90\x9D",
       "5 bytes (0x81, 0x8D, 0x8F, 0x90 and 0x9D) name no character in Windows-1252 and were read as control "
       "characters"},
  };
  // "\x9D\x9D" sets one bit in controlCodes but counts two bytes, so the code is named once while
  // the plural wording is chosen.
  for (const auto& [in, want] : warnings) {
    std::string out;
    Windows1252Report seen;
    DecodeWindows1252(in, &out, &seen);
    EXPECT_EQ(Windows1252ControlBytesWarning(seen), want);
  }
}

// In "a\r\r\nb" the first CR is lone and the second is paired with the LF, which gives two line
// feeds.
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

// Part 3 leaves 0xA5 without a character, so the converter's error is met with U+FFFD and decoding
// goes on. Empty input never enters the loop and still returns true. Parts 12 and 17 fail the
// range check before the converter is opened. ASSERT keeps the test from comparing an unspecified
// output when this system's converter lacks a part.
TEST(DecodeISO8859, EachPartItsOwnLetters) {
  struct Case {
    int part;
    std::string in, want;
  } cases[] = {
      {2, "\xA3UKASIEWICZ \xB1", "ŁUKASIEWICZ ą"},
      {5, "\xB8\xD2\xD0\xDD", "Иван"},
      {7, "\xC1\xE8\xEC", "Αθμ"},
      {3,
       "a\xA5"
       "b",
       "a\uFFFD"
       "b"},  // a byte part 3 gives no character
      {9, "", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(DecodeISO8859(c.in, c.part, &out)) << c.part;
    EXPECT_EQ(out, c.want) << c.part;
  }
  std::string out;
  EXPECT_FALSE(DecodeISO8859("a", 12, &out));
  EXPECT_FALSE(DecodeISO8859("a", 17, &out));
}

}  // namespace
}  // namespace platform::unicode
