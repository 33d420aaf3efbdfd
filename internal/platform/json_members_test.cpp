/*
 * Checks that one MemberReader reads several typed members off a parsed body, each into its own
 * target, and reports the first fault it met. readAll fixes the member order, and the table pairs
 * each body with the expected fault text and values. A second test checks TypeError's wording and
 * kind, and ReadText, which leaves its target as it was on null or on a value of the wrong kind.
 */
#include "internal/platform/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

// Reads folder (text), deep (bool), year (whole number up to 9e15) and paths (texts) in that order.
struct Read {
  std::string fault;
  std::string folder;
  bool deep = false;
  int64_t year = 0;
  std::vector<std::string> paths;
};

// Each reader call writes its target only for a member present with the right kind, and a later
// fault never replaces the first: in the last case "year":"z" leaves year at 0 and the fault still
// names "folder".
Read readAll(const std::string& text) {
  auto v = Parse(text);
  EXPECT_TRUE(static_cast<bool>(v)) << text;
  Read out;
  MemberReader r(*v);
  r.Text("folder", &out.folder);
  // The third argument names the member in the fault text, which gives "\"deep\" of the request
  // must be true or false, not a string".
  r.Bool("deep", &out.deep, "\"deep\" of the request");
  // 9.0e15 is the largest accepted value: 9e15 reads as 9000000000000000, while 1e16 fails as not
  // a whole number, as 2024.5 does.
  r.Int("year", &out.year, 9.0e15);
  r.Texts("paths", &out.paths);
  out.fault = r.fault();
  return out;
}

TEST(MemberReader, ReadsTypedMembersAndKeepsTheFirstFault) {
  struct Case {
    std::string body;
    std::string fault;
    std::string folder;
    bool deep;
    int64_t year;
    size_t paths;
  };
  // Names match in any case ("FOLDER", "Year"). A null member or a null body reads as absent.
  // "paths":["x",null] keeps the one good item before failing.
  const Case cases[] = {
      {R"({"folder":"/a","deep":true,"year":2024,"paths":["x","y"]})", "", "/a", true, 2024, 2},
      {R"({"FOLDER":"/b","Year":2025.0})", "", "/b", false, 2025, 0},  // any case; an integral double
      {R"({"folder":null,"deep":null,"year":null,"paths":null})", "", "", false, 0, 0},
      {"null", "", "", false, 0, 0},
      {"[1]", "the body must be an object, not an array", "", false, 0, 0},
      {R"({"folder":7,"deep":"yes"})", "\"folder\" must be a text, not a number", "", false, 0, 0},
      {R"({"deep":"yes"})", "\"deep\" of the request must be true or false, not a string", "", false, 0, 0},
      {R"({"year":2024.5})", "\"year\" must be a whole number, not a number", "", false, 0, 0},
      {R"({"year":1e16})", "\"year\" must be a whole number, not a number", "", false, 0, 0},
      {R"({"year":9e15})", "", "", false, 9000000000000000, 0},
      {R"({"paths":"x"})", "\"paths\" must be a list of texts, not a string", "", false, 0, 0},
      {R"({"paths":["x",null]})", "each item of \"paths\" must be a text, not null", "", false, 0, 1},
      {R"({"folder":1,"year":"z"})", "\"folder\" must be a text, not a number", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    Read r = readAll(c.body);
    EXPECT_EQ(r.fault, c.fault) << c.body;
    EXPECT_EQ(r.folder, c.folder) << c.body;
    EXPECT_EQ(r.deep, c.deep) << c.body;
    EXPECT_EQ(r.year, c.year) << c.body;
    EXPECT_EQ(r.paths.size(), c.paths) << c.body;
  }
}

// A stored file's value of the wrong kind, and a text member that may be null.
TEST(TypeError, WordingKindAndNullText) {
  Error e = TypeError(Value(3), "\"moves\"", "a list");
  EXPECT_EQ(e.message(), "json: \"moves\" must be a list, not a number");
  EXPECT_EQ(e.kind(), platform::ErrorKind::kJSONType);

  std::string out = "kept";
  // A null value succeeds and leaves "kept" in place. A boolean fails and leaves the earlier "new"
  // untouched.
  EXPECT_TRUE(static_cast<bool>(ReadText(Value(), "\"name\"", &out)));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(static_cast<bool>(ReadText(Value("new"), "\"name\"", &out)));
  EXPECT_EQ(out, "new");
  Status bad = ReadText(Value(true), "\"name\" of a field", &out);
  ASSERT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().message(), "json: \"name\" of a field must be a text, not a boolean");
  EXPECT_EQ(bad.error().kind(), platform::ErrorKind::kJSONType);
  EXPECT_EQ(out, "new");
}

}  // namespace
}  // namespace platform::json
