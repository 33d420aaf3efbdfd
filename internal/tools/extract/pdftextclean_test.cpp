/*
 * Table-driven tests of the text cleaning. Each case runs the full CleanPDFExtractedText pipeline
 * and compares both the text and the warning strings. The mojibake repair, readability check,
 * replacement-character stripping, ligature table and letter-spacing collapse each get their own
 * cases.
 */
#include "internal/tools/extract/pdftextclean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::extract {
namespace {

TEST(CleanPDFExtractedText, Cases) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
    std::vector<std::string> warnings;
  };
  // "invalid bytes count too": \xff and \xfe are not valid UTF-8, so stripping runs and each
  // counts one, giving (2). In the "no drop capital" case, the final "H\n" loses its line feed
  // only to the closing trim.
  const std::vector<Case> cases = {
      {"replacement characters are dropped and counted",
       "a\ufffdb\ufffd c\ufffd",
       "ab c",
       {"some symbols in this PDF couldn't be read as text (3)"}},
      {"invalid bytes count too",
       "ok\xff then\xfe",
       "ok then",
       {"some symbols in this PDF couldn't be read as text (2)"}},
      {"mojibake apostrophe", "It\u00e2\u20ac\u2122s done", "It\u2019s done", {}},
      {"mojibake e acute", "caf\u00c3\u00a9", "caf\u00e9", {}},
      {"drop capital", "H\nELLO world", "HELLO world", {}},
      {"drop capital with blanks, on a later line", "Intro\nW \t\n  ORLD", "Intro\nWORLD", {}},
      {"no drop capital: text before it, one capital after it, or none",
       "a H\nELLO\nH\nEllo\nH\n\nELLO\nH\n",
       "a H\nELLO\nH\nEllo\nH\n\nELLO\nH",
       {}},
      {"blanks and punctuation", "word  ,  next \t one .", "word, next one.", {}},
      {"line feeds before punctuation", "end\n\n.", "end.", {}},
      {"line and paragraph separators, soft hyphen",
       "a\u2028b\u2029c soft\u00adhyphen",
       "a\nb\nc softhyphen",
       {}},
      {"trimmed", "  \n text \n ", "text", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, warnings] = CleanPDFExtractedText(c.in);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(base::WarningTexts(warnings), c.warnings);
  }
}

TEST(RepairUTF8ReadAsLatin1, Cases) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // "code points as bytes give a dash": U+00E2 U+0080 U+0094 matches no table pair, which needs
  // U+20AC. As bytes it becomes E2 80 94, the UTF-8 form of U+2014, which is a marker. "no â at
  // all": with neither U+00E2 nor U+00C3 present, the input returns at once.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"table first", "\u00e2\u20ac\u201d dash", "\u2014 dash"},
      {"code points as bytes give a dash", "a \u00e2\u0080\u0094 b", "a \u2014 b"},
      {"code points as bytes read better", "it\u00e2\u0080\u0099s", "it\u2019s"},
      {"never re-decoded with a character above U+00FF", "\u00e2\u0080\u0094 \u0100",
       "\u00e2\u0080\u0094 \u0100"},
      {"not valid UTF-8 as bytes", "\u00e2 plain", "\u00e2 plain"},
      {"no \u00e2 at all", "\u00c5\u0082", "\u00c5\u0082"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUTF8ReadAsLatin1(c.in), c.want);
  }
}

TEST(LooksMoreReadable, Cases) {
  // "ł" (U+0142) falls in the Latin range 0xf8..0x2b8, so it counts as readable. The CJK character
  // is not Latin, and its â/€ count ties with the source at 0.
  EXPECT_TRUE(looksMoreReadable("x", "\u00e2"));
  EXPECT_TRUE(looksMoreReadable("\u0142", "\u0142"));
  EXPECT_FALSE(looksMoreReadable("\u4e2d", "abc"));
  EXPECT_FALSE(looksMoreReadable("plain", "plain"));
}

TEST(StripReplacementChars, Counts) {
  // n starts at 1 to show the counter is added to, not reset: U+FFFD and the lone \xc3 add one
  // each, giving 3.
  int n = 1;
  EXPECT_EQ(stripReplacementChars("a\ufffd\xc3", &n), "a");
  EXPECT_EQ(n, 3);
}

TEST(ReplaceLigatures, AllSeven) {
  EXPECT_EQ(replaceLigatures("\ufb00 \ufb01 \ufb02 \ufb03 \ufb04 \ufb05 \ufb06"), "ff fi fl ffi ffl st st");
}

TEST(CollapseLetterSpacedWords, Cases) {
  // "I N V O I C E\nnumber 12" has 9 fields, 7 of them single, so it collapses and loses the line
  // feed. "a normal sentence with words" has 1 single in 5 fields (0.2 < 0.35), so it stays
  // unchanged.
  EXPECT_EQ(collapseLetterSpacedWords("H E L L O S world"), "HELLOS world");
  EXPECT_EQ(collapseLetterSpacedWords("I N V O I C E\nnumber 12"), "INVOICE number 12");
  EXPECT_EQ(collapseLetterSpacedWords("a b"), "a b");
  EXPECT_EQ(collapseLetterSpacedWords("a normal sentence with words"), "a normal sentence with words");
}

}  // namespace
}  // namespace tools::extract
