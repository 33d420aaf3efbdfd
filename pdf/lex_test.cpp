#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdf/syntax.h"

namespace pdf {
namespace {

// Runs f on a buffer over s; returns the failure text, or "" when nothing was raised.
template <typename F>
std::string failureOf(const std::string& s, bool allowEOF, F f) {
  buffer b(bytesReader(s), 0);
  b.allowEOF = allowEOF;
  try {
    f(b);
  } catch (const Failure& e) {
    return e.error().message();
  }
  return "";
}

object parseOne(const std::string& s, bool allowEOF = true) {
  buffer b(bytesReader(s), 0);
  b.allowEOF = allowEOF;
  return b.readObject();
}

TEST(Tokenizer, ObjectsReadAsTheirTextForm) {
  struct Case {
    std::string in;
    std::string want;  // objfmt of the object
  };
  const std::vector<Case> cases = {
      {"<>", "\"\""},
      {"<4 1>", "\"A\""},
      {"<414>", "\"A@\""},  // odd digit count: the last digit is completed with 0
      {"<41", "\"A\""},     // end of data inside a hex string ends it
      {"(a(b)c)", "\"a(b)c\""},
      {"(a\\\nb)", "\"ab\""},
      {"(a\\\r\nb)", "\"ab\""},
      {"(a\r\nb)", "\"a\\r\\nb\""},
      {"(\\101)", "\"A\""},
      {"(\\0612)", "\"12\""},
      {"(\\400)", "\"\\x00\""},  // low 8 bits of 0400
      {"(\\q)", "\"q\""},        // unknown escape: the backslash is dropped
      {"(\\n\\r\\t\\b\\f\\(\\)\\\\)", "\"\\n\\r\\t\\b\\f()\\\\\""},
      {"(unterminated", "\"unterminated\""},
      {"/A#20B", "/A B"},
      {"/", "/"},
      {"+5", "5"},
      {"-0", "0"},
      {"5.", "5"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"true", "true"},
      {"null", "<nil>"},
      {"12 0 R", "12 0 R"},
      {"4294967296 0 R", "4294967296"},
      {"5 70000 R", "5"},
      {"[1 2", "[1 2]"},
      {"<< /A 1", "<</A 1>>"},
      {"[ 1 >> 2 ]", "[1 <nil> 2]"},
      {"<< /A ] >>", "<</A <nil>>>"},
      {"<< /Type /XRef /Length 12 >>", "<</Length 12 /Type /XRef>>"},
      {"<< /A 1 /A 2 >>", "<</A 2>>"},
      {"[0.00001 1000000.0 123456 612.0]", "[1e-05 1e+06 123456 612]"},
      {"% comment\n 7", "7"},
      // A "#" that two hex digits do not follow stays in the name as it is.
      {"/Tag#zz", "/Tag#zz"},
      {"/A#2 x", "/A#2"},
      {"/A#", "/A#"},
      {"/A#41#4", "/AA#4"},
      // A number beyond what its kind holds reads as the nearest real, however long it is.
      {"9223372036854775808", "9.223372036854776e+18"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {std::string(400, '9'), "1.7976931348623157e+308"},
      {fmt::format("-{}.5", std::string(400, '9')), "-1.7976931348623157e+308"},
      {fmt::format("0.{}1", std::string(400, '0')), "0"},
      {std::string(4 << 20, '1'), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    object o;
    std::string err = failureOf(c.in, true, [&](buffer& b) { o = b.readObject(); });
    EXPECT_EQ(err, "") << c.in;
    EXPECT_EQ(objfmt(o), c.want) << c.in;
  }
}

TEST(Tokenizer, WordsThatAreNotNumbersAreKeywords) {
  for (const std::string w : {"1.2.3", "1e5", "R", "BT", "+-1"}) {
    buffer b(bytesReader(w), 0);
    b.allowEOF = true;
    token t = b.readToken();
    EXPECT_EQ(typeName(t), "keyword") << w;
    EXPECT_EQ(objfmt(t), w);
  }
}

TEST(Tokenizer, SyntaxErrorsRaiseTheirTexts) {
  struct Case {
    std::string in;
    bool allowEOF;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<4G>", true, "malformed hex string 4 G >"},
      {"<41G2>", true, "malformed hex string G 2 >"},
      {".", true, "invalid real ."},
      {"-.", true, "invalid real -."},
      {">", true, "unexpected delimiter '>'"},
      {")", true, "unexpected delimiter ')'"},
      {"BT", true, "unexpected keyword \"BT\" parsing object"},
      // A long word is quoted cut, with its length.
      {std::string(1 << 20, 'x'), true,
       fmt::format("unexpected keyword \"{}... (1048576 bytes)\" parsing object", std::string(40, 'x'))},
      {"<< 1 2 >>", true, "unexpected non-name key integer(1) parsing dictionary"},
      {"<< /A 1 >> stream x", true, "stream keyword not followed by newline"},
      {"1 0 obj 5 foo", true, "missing endobj after indirect object definition"},
      {"<< /A 1", false, "malformed PDF: reading at offset 7: EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.in, c.allowEOF, [](buffer& b) { b.readObject(); }), c.want) << c.in;
  }
}

TEST(Tokenizer, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string in;
    bool ok;
  };
  // The definition is level 1 and its body level 2: 999 arrays fit, 1000 do not.
  const std::vector<Case> cases = {
      {"1 0 obj " + nested(999) + " endobj", true},
      {"1 0 obj " + nested(1000) + " endobj", false},
      {nested(1000), true},  // a content operand starts at level 1
      {nested(1001), false},
  };
  for (const auto& c : cases) {
    std::string err = failureOf(c.in, true, [](buffer& b) { b.readObject(); });
    EXPECT_EQ(err, c.ok ? "" : "object nesting exceeds maximum depth 1000") << c.in.size();
  }
}

TEST(Tokenizer, ContentModeKeepsReferencesAsTokens) {
  buffer b(bytesReader("1 0 R BT stream"), 0);
  b.allowEOF = true;
  b.allowObjptr = false;
  b.allowStream = false;
  std::vector<std::string> got;
  for (int i = 0; i < 10; i++) {
    object o = b.readToken();
    if (isEOF(o)) break;
    got.push_back(typeName(o) + ":" + objfmt(o));
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{"integer:1", "integer:0", "keyword:R", "keyword:BT", "keyword:stream"}));
}

TEST(Tokenizer, IndirectDefinitionAndStream) {
  object o = parseOne("7 2 obj << /Length 3 >> stream\r\nabc", false);
  const auto* d = std::get_if<objdefPtr>(&o);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)->ptr, (objptr{7, 2}));
  const auto* s = std::get_if<streamPtr>(&(*d)->obj);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)->offset, 32);
  EXPECT_EQ((*s)->ptr, (objptr{7, 2}));
}

TEST(Tokenizer, SeekForwardAndBack) {
  std::string data(10000, ' ');
  data.replace(5000, 3, "abc");
  buffer b(bytesReader(data), 0);
  b.allowEOF = true;
  b.seekForward(5000);
  EXPECT_EQ(objfmt(b.readToken()), "abc");
  EXPECT_EQ(failureOf(data, true,
                      [](buffer& b) {
                        b.seekForward(9000);
                        b.seekForward(10);
                      }),
            "malformed PDF: offset 10 lies before the data still buffered");
  buffer e(bytesReader("x"), 0);
  e.allowEOF = true;
  e.seekForward(100);  // past the end: stays at the end
  EXPECT_TRUE(isEOF(e.readToken()));
}

// Hands out its data one byte a read, so that every token runs past the end of what the buffer
// holds.
class byteAtATime : public ByteReader {
 public:
  explicit byteAtATime(std::string data) : data_(std::move(data)) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (pos_ >= data_.size()) {
      *st = platform::Error("EOF", platform::ErrorKind::kEOF);
      return 0;
    }
    if (n == 0) return 0;
    *p = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Every token of the buffer as "type:text", with the failure text at the end when one is raised.
std::vector<std::string> tokensOf(buffer b) {
  b.allowEOF = true;
  b.allowObjptr = false;
  b.allowStream = false;
  std::vector<std::string> got;
  try {
    for (;;) {
      object o = b.readToken();
      if (isEOF(o)) break;
      got.push_back(typeName(o) + ":" + objfmt(o));
    }
  } catch (const Failure& e) {
    got.push_back("failure:" + e.error().message());
  }
  return got;
}

TEST(Tokenizer, TokensReadTheSameWhereverTheDataIsCut) {
  const std::string tokens =
      "BT /F1 12 Tf -333 0.5 true false (plain) (a\\)b\\\\c(d)) /Name#20x /Plain <41 42> Tj <4142434> % "
      "note\n"
      "[(word) -20 (more)] TJ 1.2.3 +7 ET";
  // Padding moves every token across the 4096-byte pieces the buffer reads; the reader that hands
  // out one byte a read makes every token run past the buffered bytes.
  const std::vector<std::string> want = tokensOf(buffer(std::make_unique<byteAtATime>(tokens), 0));
  ASSERT_EQ(want.size(), 24u);
  EXPECT_EQ(want[9], "string:\"a)b\\\\c(d)\"");
  for (size_t pad = 4096 - tokens.size(); pad <= 4096; pad++) {
    std::string data = std::string(pad, ' ') + tokens;
    EXPECT_EQ(tokensOf(buffer(bytesReader(data), 0)), want) << pad;
  }
  for (const std::string& bad : {std::string("/A#2"), std::string("(open"), std::string("<4142")}) {
    EXPECT_EQ(tokensOf(buffer(bytesReader(std::string(4094, ' ') + bad), 0)),
              tokensOf(buffer(std::make_unique<byteAtATime>(bad), 0)))
        << bad;
  }
}

}  // namespace
}  // namespace pdf
