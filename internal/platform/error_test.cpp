#include "internal/platform/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, WrapJoinsMessagesAndKeepsTheCause) {
  Error root("open categories.json: no such file or directory", "not_found");
  Error wrapped = Wrap("categories.json", root);
  EXPECT_EQ(wrapped.message(), "categories.json: open categories.json: no such file or directory");
  EXPECT_EQ(wrapped.kind(), "not_found");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), root.message());

  Error outer = Wrap("load", wrapped, "config");
  EXPECT_EQ(outer.kind(), "config");
  EXPECT_EQ(outer.message(), "load: categories.json: open categories.json: no such file or directory");

  Error as = WrapAs("read failed (" + root.message() + ")", root);
  EXPECT_EQ(as.message(), "read failed (open categories.json: no such file or directory)");
  EXPECT_EQ(as.cause()->kind(), "not_found");
}

TEST(Error, IsLooksThroughEveryCause) {
  Error root = Error("gone", "not_found");
  Error mid = Wrap("mid", root, "io");
  Error top = Wrap("top", mid, "tool");
  struct Case {
    const Error& e;
    const char* kind;
    bool want;
  } cases[] = {
      {top, "tool", true}, {top, "io", true},    {top, "not_found", true},    {top, "exists", false},
      {top, "", false},    {mid, "tool", false}, {Error("plain"), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.e, c.kind), c.want) << c.e.message() << " " << c.kind;
  }
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(good.value_or(1), 7);

  Result<int> bad = Error("bad port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad port");
  EXPECT_EQ(bad.value_or(1), 1);

  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  std::string moved = std::move(s).value();
  EXPECT_EQ(moved, "abc");
}

TEST(Status, OkOrError) {
  Status ok = OkStatus();
  EXPECT_TRUE(ok);
  Status failed = Error("write x: disk full", "io");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), "io"));
  Status copy = failed;
  EXPECT_EQ(copy.error().message(), "write x: disk full");
}

}  // namespace
}  // namespace platform
