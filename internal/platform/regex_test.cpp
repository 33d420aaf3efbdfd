/*
 * Tests the Regex wrapper over whole texts: match spans and limits, invalid UTF-8 treated as
 * replacement characters, submatch accessors, template, literal and callback replacement,
 * splitting with limits, metacharacter quoting, named groups and compile failures. The
 * table-driven tests compile one pattern per case and compare whole results, naming the pattern
 * and text on failure.
 */
#include "internal/platform/regex.h"

#include <gtest/gtest.h>

#include "internal/platform/compiler.h"
#include "internal/platform/unicode.h"

namespace platform {
namespace {

using Spans = std::vector<std::pair<long, long>>;

// Keeps only each match's whole [start, end) offsets, so a result list compares against a Spans
// literal in one EXPECT_EQ.
Spans WholeSpans(const std::vector<Match>& ms) {
  Spans out;
  for (const auto& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

// A limit of -1 means no limit, 0 yields nothing and 2 stops after two matches. For a* on "baaab":
// empty at 0, "aaa" at 1..4, the empty match at 4 right after it skipped, then empty at 5.
TEST(Regex, FindAllSeesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    long limit;
    Spans want;
  } cases[] = {
      {R"(^\w+)", "ab cd", -1, {{0, 2}}},  // ^ does not match after the first match
      {R"((?m)^\w+)", "ab\ncd", -1, {{0, 2}, {3, 5}}},
      {R"(\bcat\b)", "cat concat cat.", -1, {{0, 3}, {11, 14}}},
      {R"(\Bcat)", "cat concat", -1, {{7, 10}}},
      {R"(\Ax)", "xxx", -1, {{0, 1}}},
      {R"(x$)", "xx", -1, {{1, 2}}},
      {R"(\d)", "a1b2c3", 2, {{1, 2}, {3, 4}}},
      {R"(\d)", "a1b2c3", 0, {}},
      {R"(a*)", "baaab", -1, {{0, 0}, {1, 4}, {5, 5}}},  // empty match after a match is skipped
      {R"()",
       "\xc3\xa9"
       "a",
       -1,
       {{0, 0}, {2, 2}, {3, 3}}},  // steps by whole characters
      {R"(x*)", "", -1, {{0, 0}}},
      {R"(z)", "abc", -1, {}},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern);
    EXPECT_EQ(WholeSpans(re.FindAll(c.text, c.limit)), c.want) << c.pattern << " on " << c.text;
    // ForEachMatch takes no limit, so only the unlimited cases are checked against it, and they
    // must yield the same spans.
    if (c.limit >= 0) continue;
    // One at a time, the same matches.
    std::vector<Match> each;
    re.ForEachMatch(c.text, [&](const Match& m) { each.push_back(m); });
    EXPECT_EQ(WholeSpans(each), c.want) << "ForEachMatch " << c.pattern << " on " << c.text;
  }
}

// Each invalid byte counts as one one-byte character: `.` gives six spans over seven bytes, the
// valid two-byte sequence at 2..4 being one of them.
TEST(Regex, InvalidBytesMatchAsReplacementCharacters) {
  const std::string text =
      "\xff"
      "a\xc3\xa9x\xfey";
  Regex dot(".");
  EXPECT_EQ(WholeSpans(dot.FindAll(text)), (Spans{{0, 1}, {1, 2}, {2, 4}, {4, 5}, {5, 6}, {6, 7}}));
  Regex xy("x(.)y");
  Match m;
  ASSERT_TRUE(xy.FindFirst(text, &m));
  EXPECT_EQ(m.start(), 4);
  // The group holds the raw invalid byte, not an encoded replacement character.
  EXPECT_EQ(m.group(1), "\xfe");
  // A pattern of U+FFFD matches invalid bytes: both are replaced by "?" while valid bytes stay,
  // and a lone continuation byte matches too.
  Regex repl("\uFFFD");
  EXPECT_EQ(repl.ReplaceAllLiteral(text, "?"), "?a\xc3\xa9x?y");
  EXPECT_TRUE(repl.Matches("\x80"));
  Regex notA("[^a]+");
  // [^a]+ takes the invalid byte at 0, giving an empty first field, then everything after "a" as
  // one match, giving an empty last field.
  EXPECT_EQ(notA.Split(text, -1), (std::vector<std::string>{"", "a", ""}));
}

TEST(Regex, Submatches) {
  Regex re(R"((\w+)@(\w+)?(x)?)");
  auto ms = re.FindAll("to: ann@host, bob@");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].group(1), "ann");
  EXPECT_EQ(ms[0].start(1), 4);
  EXPECT_EQ(ms[0].group(2), "host");
  EXPECT_EQ(ms[0].start(2), 8);
  // A group that took no part reports has() false, start -1 and an empty group().
  EXPECT_FALSE(ms[0].has(3));
  EXPECT_EQ(ms[0].start(3), -1);
  EXPECT_EQ(ms[1].group(1), "bob");
  EXPECT_FALSE(ms[1].has(2));
  EXPECT_EQ(ms[1].group(2), "");
  // An index past the pattern's three groups reports has() false.
  EXPECT_FALSE(ms[1].has(9));

  Match m;
  Regex alt("(a)|(b)");
  ASSERT_TRUE(alt.FindFirst("xb", &m));
  EXPECT_FALSE(m.has(1));
  EXPECT_EQ(m.view(2), "b");
  EXPECT_EQ(m.start(), 1);
  EXPECT_FALSE(alt.FindFirst("xyz", &m));
  EXPECT_TRUE(alt.Matches("cab"));
  EXPECT_FALSE(alt.Matches(""));
}

// $name is read greedily and ${...} delimits it, $$ is a dollar, a malformed reference stays as
// text, and an unknown or missing group expands to nothing.
TEST(Regex, ReplaceAllTemplates) {
  Regex re(R"((?P<first>\w+) (?P<second>\w+))");
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$2 $1", "world hello!"},
      {"${1}x", "hellox!"},
      {"$1x", "!"},  // "1x" names no group
      {"${second}_${first}", "world_hello!"},
      {"$first_", "!"},  // $name is greedy: "first_"
      {"$$1", "$1!"},
      {"$", "$!"},
      {"${1", "${1!"},  // malformed: kept as text
      {"$3", "!"},      // missing group
      {"<$0>", "<hello world>!"},
      {"$01", "!"},  // leading zero: a name, not a number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re.ReplaceAll("hello world!", c.tmpl), c.want) << c.tmpl;
  }
  Regex star("a*");
  // X before the first b, X for "aaa", no X for the empty match at 4 right after it, X at the end.
  EXPECT_EQ(star.ReplaceAll("baaab", "X"), "XbXbX");
  Regex empty("");
  // The empty pattern matches at every character boundary, both ends included.
  EXPECT_EQ(empty.ReplaceAll("ab", "-"), "-a-b-");
}

TEST(Regex, ReplaceAllLiteralAndFunc) {
  Regex re(R"(\d+)");
  // The literal replacement is inserted as is, so "$1" is not expanded.
  EXPECT_EQ(re.ReplaceAllLiteral("a1b22", "$1"), "a$1b$1");
  CORVALEN_FALSE_RESTRICT_BEGIN
  EXPECT_EQ(re.ReplaceAllFunc("a1b22", [](const Match& m) { return "[" + m.group(0) + "]"; }), "a[1]b[22]");
  CORVALEN_FALSE_RESTRICT_END
  Regex word(R"(\b(\w)(\w*))");
  // The callback gets each Match and builds its replacement from groups: the first character is
  // upper-cased and the rest of the word kept.
  EXPECT_EQ(
      word.ReplaceAllFunc("ann lee", [](const Match& m) { return unicode::ToUpper(m.view(1)) + m.group(2); }),
      "Ann Lee");
}

// Limit 0 yields no pieces, 1 the whole text, n at most n pieces with the rest of the text in the
// last. An empty text gives one empty piece, and the empty pattern splits into characters with no
// empty ends.
TEST(Regex, SplitCutsAtEachMatch) {
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    const char* text;
    long limit;
    V want;
  } cases[] = {
      {"a", "banana", -1, {"b", "n", "n", ""}},
      {"a", "apple", 0, {}},
      {"a", "grape", 1, {"grape"}},
      {"a", "papaya", 2, {"p", "paya"}},
      {"z+", "pizza", -1, {"pi", "a"}},
      {"z+", "pizza", 2, {"pi", "a"}},
      {"a*", "abaabaccadaaae", 5, {"", "b", "b", "c", "cadaaae"}},
      {",", "", -1, {""}},
      {"", "abc", -1, {"a", "b", "c"}},
      {R"(\s+)", " a  b ", -1, {"", "a", "b", ""}},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern);
    EXPECT_EQ(re.Split(c.text, c.limit), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, QuoteMetaAndNames) {
  EXPECT_EQ(Regex::QuoteMeta(R"(Escaping symbols like: .+*?()|[]{}^$)"),
            R"(Escaping symbols like: \.\+\*\?\(\)\|\[\]\{\}\^\$)");
  // A backslash is doubled; a hyphen is left alone.
  EXPECT_EQ(Regex::QuoteMeta("a\\b-c"), "a\\\\b-c");
  std::string vendor = "A+B (UK) Ltd.";
  Regex re("(?i)" + Regex::QuoteMeta(vendor));
  EXPECT_TRUE(re.Matches("from a+b (uk) ltd. today"));
  // The quoted + is literal, so "aab" does not match.
  EXPECT_FALSE(re.Matches("from aab uk ltdx"));
  Regex named(R"((?P<year>\d{4})-(?P<month>\d{2}))");
  // Groups count from 1 in order; an unknown name gives -1.
  EXPECT_EQ(named.SubexpIndex("month"), 2);
  EXPECT_EQ(named.SubexpIndex("day"), -1);
}

TEST(Regex, CompileReportsBadPatterns) {
  std::string err;
  // A bad pattern gives nullptr and a message starting with the parser's prefix.
  EXPECT_EQ(Regex::Compile("(abc", &err), nullptr);
  EXPECT_NE(err.find("error parsing regexp: "), std::string::npos) << err;
  auto ok = Regex::Compile("(?i)total");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->Matches("TOTAL: 3"));
  EXPECT_EQ(ok->pattern(), "(?i)total");
}

TEST(RegexDeathTest, FixedPatternMustCompile) {
  // The constructor aborts on a pattern that does not compile.
  EXPECT_DEATH({ Regex bad("(x"); }, "regexp");
}

}  // namespace
}  // namespace platform
