/*
 * Tests the error types: Wrap and WrapAs build a message that holds the cause's text and keep the
 * cause reachable, Is searches an error and each of its causes for a kind but never matches kNone,
 * ErrnoKind and the path errors map errno values to kinds, and Result and Status hold a value or
 * an error.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/platform/errno_text.h"

namespace platform {
namespace {

TEST(Error, WrapJoinsMessagesAndKeepsTheCause) {
  Error root("open categories.json: no such file or directory", ErrorKind::kNotFound);
  Error wrapped = Wrap("categories.json", root);
  EXPECT_EQ(wrapped.message(), "categories.json: open categories.json: no such file or directory");
  EXPECT_EQ(wrapped.kind(), ErrorKind::kNotFound);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), root.message());

  // A kind given to Wrap replaces the cause's kind on the outer error only; the errors below keep
  // their own kinds.
  Error outer = Wrap("load", wrapped, ErrorKind::kIO);
  EXPECT_EQ(outer.kind(), ErrorKind::kIO);
  EXPECT_EQ(outer.message(), "load: categories.json: open categories.json: no such file or directory");

  // WrapAs takes the whole message as given, so the cause's text can sit inside it; the kind still
  // comes from the cause.
  Error as = WrapAs("read failed (" + root.message() + ")", root);
  EXPECT_EQ(as.message(), "read failed (open categories.json: no such file or directory)");
  EXPECT_EQ(as.cause()->kind(), ErrorKind::kNotFound);
}

TEST(Error, IsLooksThroughEveryCause) {
  Error root = Error("gone", ErrorKind::kNotFound);
  Error mid = Wrap("mid", root, ErrorKind::kIO);
  Error top = Wrap("top", mid, ErrorKind::kPermission);
  struct Case {
    const Error& e;
    ErrorKind kind;
    bool want;
  } cases[] = {
      {top, ErrorKind::kPermission, true},
      {top, ErrorKind::kIO, true},
      {top, ErrorKind::kNotFound, true},
      {top, ErrorKind::kExists, false},
      {top, ErrorKind::kNone, false},
      {mid, ErrorKind::kPermission, false},
      {Error("plain"), ErrorKind::kNone, false},
  };
  // Is looks only down the chain: mid wraps root, not top, so it lacks kPermission, and kNone
  // matches nothing, not even a plain error whose kind is kNone.
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.e, c.kind), c.want) << c.e.message() << " " << static_cast<int>(c.kind);
  }
}

// Every kind, up to the count that ends the enum, is found by Is through a wrap that keeps it.
TEST(ErrorKind, EveryKindIsFoundThroughItsWraps) {
  // Starts past kNone, which Is never matches, and stops before kCount, which is not a kind.
  for (int k = static_cast<int>(ErrorKind::kNone) + 1; k < static_cast<int>(ErrorKind::kCount); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    Error inner("inner", kind);
    EXPECT_TRUE(Is(Wrap("outer", inner), kind)) << k;
    // The outer error's kind is kIO here, yet the inner kind is still found through the cause.
    EXPECT_TRUE(Is(Wrap("outer", inner, ErrorKind::kIO), kind)) << k;
    EXPECT_FALSE(Is(Error("plain"), kind)) << k;
  }
}

// The kind a caller decides on follows the system's errno, never its words: a FIFO opened for
// writing without a reader (ENXIO) is not a regular file.
TEST(ErrorKind, FollowsErrno) {
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::kNotFound},      {EEXIST, ErrorKind::kExists},
      {EACCES, ErrorKind::kPermission},    {EISDIR, ErrorKind::kIsDirectory},
      {ENOTDIR, ErrorKind::kNotDirectory}, {ENXIO, ErrorKind::kNotRegular},
      {EXDEV, ErrorKind::kCrossDevice},    {ENOSPC, ErrorKind::kIO},
  };
  for (const auto& [err, kind] : cases) {
    EXPECT_EQ(ErrnoKind(err), kind) << err;
    // ENOSPC has no case of its own in ErrnoKind and so falls to kIO; both message builders carry
    // the same kind as ErrnoKind gives.
    EXPECT_TRUE(Is(PathError("open", "fifo", err), kind)) << err;
    EXPECT_TRUE(Is(LinkError("rename", "a", "b", err), kind)) << err;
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
  // A copied Status shares the same error object, so the copy reports the same message.
  Status copy = failed;
  EXPECT_EQ(copy.error().message(), "write x: disk full");
}

}  // namespace
}  // namespace platform
