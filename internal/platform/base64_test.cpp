/*
 * Checks that encoding and decoding round-trip for empty text and one- to four-byte inputs, and
 * that malformed text fails.
 */
#include "internal/platform/base64.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64, StandardForms) {
  struct Case {
    std::string raw, enc;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    auto d = Base64Decode(c.enc);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, c.raw);
  }
  // The bad inputs are, in order, a wrong length, too much padding, a stray character and leading
  // padding.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace platform
