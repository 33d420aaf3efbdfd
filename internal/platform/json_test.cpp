/*
 * Pins the JSON writer's and reader's exact behaviour. Marshal writes numbers, strings and escapes
 * in one fixed text form; object members come out in insertion order or sorted by bytes, and
 * MarshalIndent has a fixed layout. The part-by-part writers must give the same text as writing a
 * document whole. Parse reads every number as a double and every object as a byte-sorted map, and
 * reports faults with fixed messages and error kinds. The lookup helpers Field, StringField and
 * EachMember match names exactly first, then ignoring case.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/json_kind.h"

namespace platform::json {
namespace {

// Magnitudes from 1e-6 up to just below 1e21 are written as plain decimals, others with an
// exponent that has no leading zeros. For example, 12.34e-8 is 1.234e-7, which is below 1e-6, so
// it takes the exponent form. Digits are the shortest that read back to the same double, as
// 0.30000000000000004 shows.
TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {123456789.0, "123456789"},
      {3.14, "3.14"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-10, "1e-10"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {12.34e-8, "1.234e-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.want;
  }
}

// Values built from integers print exactly, even uint64 max, which a double cannot hold exactly.
TEST(JsonWrite, IntegersStayIntegers) {
  EXPECT_EQ(Marshal(Value(42)), "42");
  EXPECT_EQ(Marshal(Value(-7)), "-7");
  EXPECT_EQ(Marshal(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Marshal(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

// JSON has no form for NaN or infinity, so both are written as null.
TEST(JsonWrite, NonFiniteNumbersAreNull) {
  EXPECT_EQ(Marshal(Value(std::nan(""))), "null");
  EXPECT_EQ(Marshal(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"A & B <c>", R"("A \u0026 B \u003cc\u003e")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.want;
  }
}

// Members assigned to a Value object are written in the order they were first assigned, not
// sorted.
TEST(JsonWrite, RecordsKeepDeclarationOrder) {
  Value rec = Value::object();
  rec["status"] = "ok";
  rec["method"] = "pdf";
  rec["pages"] = nullptr;
  rec["alpha"] = true;
  EXPECT_EQ(Marshal(rec), R"({"status":"ok","method":"pdf","pages":null,"alpha":true})");
}

// Keys sort by raw bytes, so "B" (0x42) precedes "a" and "\xc3\xa9" follows "b". Nested objects
// are sorted too. SortKeys does the same in place, reaching objects inside arrays.
TEST(JsonWrite, MapsAreSortedByBytes) {
  nlohmann::json m = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", {{"z", 1}, {"y", 2}}}};
  EXPECT_EQ(Marshal(FromSorted(m)), R"({"B":3,"a":2,"aa":{"y":2,"z":1},"b":1,"é":4})");

  Value v = Value::object();
  v["zeta"] = 1;
  v["Alpha"] = Value::array({Value::object({{"y", 1}, {"x", 2}})});
  v["alpha"] = 3;
  SortKeys(v);
  EXPECT_EQ(Marshal(v), R"({"Alpha":[{"x":2,"y":1}],"alpha":3,"zeta":1})");
}

// The layout uses two-space indents and ": " after keys, and keeps empty lists and maps on one
// line. Encode adds a final line feed and is compact unless asked to indent.
TEST(JsonWrite, IndentLikeMarshalIndent) {
  Value v = Value::object();
  v["name"] = "x";
  v["list"] = Value::array({1, Value::array(), Value::object()});
  v["empty_list"] = Value::array();
  v["empty_map"] = Value::object();
  v["nested"] = Value::object({{"a", Value::array({Value::object({{"b", nullptr}})})}});
  const char* want = R"({
  "name": "x",
  "list": [
    1,
    [],
    {}
  ],
  "empty_list": [],
  "empty_map": {},
  "nested": {
    "a": [
      {
        "b": null
      }
    ]
  }
})";
  EXPECT_EQ(MarshalIndent(v), want);
  EXPECT_EQ(Encode(v, true), std::string(want) + "\n");
  EXPECT_EQ(Encode(Value::array({1, 2})), "[1,2]\n");
  EXPECT_EQ(MarshalIndent(Value::array()), "[]");
  EXPECT_EQ(MarshalIndent(Value(nullptr)), "null");
}

// A document written part by part is MarshalIndent's text of the same document held whole,
// whichever members are handed over and whatever they hold (empty lists included).
TEST(JsonWrite, PartByPartIsMarshalIndent) {
  // head is whole with the rows emptied and the text blanked. The callbacks write those two from
  // elsewhere and return true. Returning false lets the writer put out head's own value for that
  // key, as it does for "name" and "after". The table is rewritten through a nested
  // AppendIndentedWith at the depth it is given.
  struct Case {
    const char* name;
    size_t rows;  // each row i is ["r<i>", i, {"k": "<&>"}]
  };
  const Case cases[] = {{"no rows", 0}, {"one row", 1}, {"three rows", 3}};
  auto rowValue = [](size_t i) {
    CORVALEN_FALSE_RESTRICT_BEGIN
    return Value::array({"r" + std::to_string(i), i, Value::object({{"k", "<&>"}})});
    CORVALEN_FALSE_RESTRICT_END
  };
  for (const Case& c : cases) {
    Value whole = Value::object();
    whole["name"] = c.name;
    whole["table"] = Value::object({{"headers", Value::array({"a", "b"})}, {"rows", Value::array()}});
    for (size_t i = 0; i < c.rows; ++i) whole["table"]["rows"].push_back(rowValue(i));
    // The C++ literal holds U+2028 as UTF-8, so AppendString must escape it the same way the whole
    // write does.
    whole["text"] = "line\n\u2028end";
    whole["after"] = Value::array();

    // head is a separate Value, so emptying its rows and text leaves whole as it is for the
    // comparison.
    Value head = whole;
    head["table"]["rows"] = Value::array();
    head["text"] = "";
    std::string out;
    AppendIndentedWith(out, head, 0, [&](std::string& o, std::string_view key, int depth) {
      if (key == "text") {
        AppendString(o, whole["text"].get<std::string>());
        return true;
      }
      if (key != "table") return false;
      AppendIndentedWith(o, head["table"], depth, [&](std::string& o2, std::string_view k, int d) {
        if (k != "rows") return false;
        AppendIndentedList(o2, c.rows, d,
                           [&](std::string& o3, size_t i, int d3) { AppendIndented(o3, rowValue(i), d3); });
        return true;
      });
      return true;
    });
    EXPECT_EQ(out, MarshalIndent(whole)) << c.name;
  }
}

// A string written in pieces is the string written whole, whatever the piece size: no
// character (nor an invalid byte, a line separator or an escape) is cut in two.
TEST(JsonWrite, StringInPieces) {
  // The text mixes escapes, multibyte characters, stray continuation bytes, cut sequences and
  // control bytes, and it ends on a four-byte character, so every piece boundary falls inside
  // something.
  const std::string text = std::string("a\"b\\<\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8") +
                           "\x80\x80\xE2\x82" + "z\n\t\x01\xC3" + std::string(40, 'x') + "\xF0\x9F\x98\x80";
  std::string whole;
  AppendString(whole, text);
  // A piece of 1 is shorter than any character. text.size() and larger sizes cover a string that
  // fits in one piece.
  for (size_t piece :
       {size_t{1}, size_t{4}, size_t{5}, size_t{7}, size_t{16}, text.size(), text.size() + 9}) {
    std::string written, out = "[";
    size_t flushes = 0;
    // The callback receives the buffer being filled and must empty it. The "[" already in out has
    // to stay ahead of the string's text.
    AppendStringInPieces(out, text, piece, [&](std::string& o) {
      written += o;
      o.clear();
      ++flushes;
    });
    written += out;
    EXPECT_EQ(written, "[" + whole) << piece;
    // At least two flushes are required only for pieces under half the text.
    if (piece < text.size() / 2) {
      EXPECT_GE(flushes, 2u) << piece;
    }
  }
}

// An empty string, zero, 0.0, false, an empty list or map, and null are all left out, while a list
// holding only 0 is kept.
TEST(JsonWrite, OmitEmpty) {
  Value rec = Value::object();
  rec["tool_name"] = "x";
  PutOmitEmpty(rec, "error", "");
  PutOmitEmpty(rec, "count", 0);
  PutOmitEmpty(rec, "ratio", 0.0);
  PutOmitEmpty(rec, "flag", false);
  PutOmitEmpty(rec, "list", Value::array());
  PutOmitEmpty(rec, "map", Value::object());
  PutOmitEmpty(rec, "none", nullptr);
  PutOmitEmpty(rec, "category", "pdf");
  PutOmitEmpty(rec, "pages", Value::array({0}));
  PutOmitEmpty(rec, "on", true);
  EXPECT_EQ(Marshal(rec), R"({"tool_name":"x","category":"pdf","pages":[0],"on":true})");
}

// Even 1 parses as a double, and Marshal writes an integral double without a fraction. Keys come
// back sorted: f, l, n.
TEST(JsonRead, NumbersAreDoubles) {
  auto v = Parse(R"({"n": 1, "f": 2.5, "l": [3, -4e2]})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_TRUE((*v)["l"][0].is_number_float());
  EXPECT_EQ((*v)["l"][1].get<double>(), -400.0);
  EXPECT_EQ(Marshal(*v), R"({"f":2.5,"l":[3,-400],"n":1})");
}

// Of the duplicate keys, the last one wins, and the map prints in sorted key order.
TEST(JsonRead, ObjectsReadAsMaps) {
  auto v = Parse(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Marshal(*v), R"({"a":2,"b":3})");
}

TEST(JsonRead, Strings) {
  // A surrogate pair decodes to one four-byte character. A lone high surrogate becomes U+FFFD, and
  // so does a raw invalid byte inside a string.
  auto v = Parse(R"(["\u00e9\ud83d\ude00", "\ud800x", "a\/b\b\f", "\u003c"])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[1], "\xef\xbf\xbdx");
  EXPECT_EQ((*v)[2], "a/b\b\f");
  EXPECT_EQ((*v)[3], "<");
  auto bad = Parse("\"\xff\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "\xef\xbf\xbd");
}

TEST(JsonRead, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {"['a']", "invalid character '\\'' looking for beginning of value"},
      {"1e400", "json: number 1e400 is out of range"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // A text cut short says so by its kind; any other fault does not.
  for (const char* cut : {"", "{", "[1,", "tru", "{\"a\":", "\"abc"}) {
    auto r = Parse(cut);
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(platform::Is(r.error(), platform::ErrorKind::kUnexpectedEOF)) << cut;
    EXPECT_TRUE(platform::Is(r.error(), platform::ErrorKind::kJSONSyntax)) << cut;
  }
  for (const char* bad : {"x", "[1,]", "1 2", "{1:2}"}) {
    EXPECT_FALSE(platform::Is(Parse(bad).error(), platform::ErrorKind::kUnexpectedEOF)) << bad;
  }
}

// Only the top level is kept; what is inside is still read, so the same faults fail the same.
TEST(JsonKind, WrongKindTexts) {
  // MustBe names the value's kind: "a string" for a string, "boolean" for true. KindName gives the
  // shorter "bool".
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::object(), "\"path\" must be a text, not an object"},
      {Value::array(), "\"path\" must be a text, not an array"},
      {Value("x"), "\"path\" must be a text, not a string"},
      {Value(true), "\"path\" must be a text, not a boolean"},
      {Value(1.5), "\"path\" must be a text, not a number"},
      {Value(nullptr), "\"path\" must be a text, not null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(MustBe("\"path\"", "a text", v), want) << want;
  EXPECT_EQ(KindName(Value(false)), "bool");
}

// Twenty thousand open brackets go past the depth limit and fail with an error message.
TEST(JsonRead, DeepNestingFailsCleanly) {
  std::string deep(20000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exceeded max depth");
}

// Ten thousand levels are within the limit. They are parsed and written again on a new thread,
// whose stack may be smaller than the main thread's.
TEST(JsonRead, DeepButAllowedNestingRoundTripsOnAThread) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::string out;
  std::thread t([&] {
    auto r = Parse(deep);
    if (r) out = Marshal(*r);
  });
  t.join();
  EXPECT_EQ(out, deep);
}

// An exact key beats one that differs only in case. StringField gives "" for a missing or
// non-string member, and Field gives nullptr for a missing member or a non-object.
TEST(JsonRead, FieldMatchesExactThenIgnoringCase) {
  auto v = Parse(R"({"Name": "upper", "path": "p", "name": "exact"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(StringField(*v, "name"), "exact");
  EXPECT_EQ(StringField(*v, "PATH"), "p");
  EXPECT_EQ(StringField(*v, "missing"), "");
  EXPECT_EQ(Field(*v, "missing"), nullptr);
  EXPECT_EQ(Field(Value::array(), "x"), nullptr);
  auto n = Parse(R"({"count": 3})");
  EXPECT_EQ(StringField(*n, "count"), "");
}

// These texts are already sorted and in the writer's own form, so one parse and write reproduces
// them byte for byte.
TEST(JsonRoundTrip, WriteParseWrite) {
  const char* texts[] = {
      R"({"a":[1,2.5,"x\u003c"],"b":{"c":null,"d":true},"e":1e-7,"f":1e+21})",
      R"([])",
      R"("\u2028 \u0026")",
  };
  for (const char* t : texts) {
    auto v = Parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(Marshal(*v), t);
  }
}

// The callback gets the index into names of the name that matched, so two keys matching one name
// are both passed, in parsed order. EachMember stops at the first error and returns it. A
// non-object calls nothing and succeeds.
TEST(Json, EachMemberMatchesNamesAndSkipsNull) {
  auto v = Parse(R"({"NAME":"n","name":"exact","Email":null,"other":1,"phone":"p"})");
  ASSERT_TRUE(v.ok());
  const std::vector<std::string> names = {"name", "email", "phone"};
  std::vector<std::pair<int, std::string>> seen;
  Status st = EachMember(*v, names, [&](int i, const Value& m) -> Status {
    seen.emplace_back(i, m.get<std::string>());
    return {};
  });
  EXPECT_TRUE(st.ok());
  // Members come in the parsed order (byte order of keys); "NAME" matches ignoring case, the
  // null "Email" and the unknown "other" are skipped.
  std::vector<std::pair<int, std::string>> want = {{0, "n"}, {0, "exact"}, {2, "p"}};
  EXPECT_EQ(seen, want);

  int calls = 0;
  st = EachMember(*v, names, [&](int, const Value&) -> Status {
    ++calls;
    return Error("stop");
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(EachMember(Value(), names, [](int, const Value&) -> Status { return Error("x"); }).ok());
}

}  // namespace
}  // namespace platform::json
