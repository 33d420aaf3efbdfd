#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace platform {
namespace {

TEST(Error, WrapJoinsMessagesAndKeepsTheCause) {
  Error root("open categories.json: no such file or directory", ErrorKind::kNotFound);
  Error wrapped = Wrap("categories.json", root);
  EXPECT_EQ(wrapped.message(), "categories.json: open categories.json: no such file or directory");
  EXPECT_EQ(wrapped.kind(), ErrorKind::kNotFound);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), root.message());

  Error outer = Wrap("load", wrapped, ErrorKind::kConfig);
  EXPECT_EQ(outer.kind(), ErrorKind::kConfig);
  EXPECT_EQ(outer.message(), "load: categories.json: open categories.json: no such file or directory");

  Error as = WrapAs("read failed (" + root.message() + ")", root);
  EXPECT_EQ(as.message(), "read failed (open categories.json: no such file or directory)");
  EXPECT_EQ(as.cause()->kind(), ErrorKind::kNotFound);
}

TEST(Error, IsLooksThroughEveryCause) {
  Error root = Error("gone", ErrorKind::kNotFound);
  Error mid = Wrap("mid", root, ErrorKind::kIO);
  Error top = Wrap("top", mid, ErrorKind::kTool);
  struct Case {
    const Error& e;
    ErrorKind kind;
    bool want;
  } cases[] = {
      {top, ErrorKind::kTool, true},
      {top, ErrorKind::kIO, true},
      {top, ErrorKind::kNotFound, true},
      {top, ErrorKind::kExists, false},
      {top, ErrorKind::kNone, false},
      {mid, ErrorKind::kTool, false},
      {Error("plain"), ErrorKind::kNone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.e, c.kind), c.want) << c.e.message() << " " << KindText(c.kind);
  }
}

// The kinds' texts are what logs and answers show: they stay as they were, and no two kinds
// share one.
TEST(ErrorKind, TextIsTheShortLowerCaseName) {
  EXPECT_EQ(KindText(ErrorKind::kNone), "");
  EXPECT_EQ(KindText(ErrorKind::kNotFound), "not_found");
  EXPECT_EQ(KindText(ErrorKind::kStopped), "stopped");
  EXPECT_EQ(KindText(ErrorKind::kEOF), "eof");
  EXPECT_EQ(KindText(ErrorKind::kUnexpectedEOF), "unexpected_eof");
  EXPECT_EQ(KindText(ErrorKind::kPDFInvalidPassword), "pdf_invalid_password");
  std::set<std::string_view> seen;
  for (int k = static_cast<int>(ErrorKind::kNone) + 1; k <= static_cast<int>(ErrorKind::kUsage); ++k) {
    std::string_view text = KindText(static_cast<ErrorKind>(k));
    EXPECT_FALSE(text.empty()) << k;
    for (char ch : text) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << text;
    EXPECT_TRUE(seen.insert(text).second) << text;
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
  Status failed = Error("write x: disk full", ErrorKind::kIO);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrorKind::kIO));
  Status copy = failed;
  EXPECT_EQ(copy.error().message(), "write x: disk full");
}

}  // namespace
}  // namespace platform
