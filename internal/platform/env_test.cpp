/*
 * Tests the environment helpers: an unset variable reads as empty and false, EnvBool takes true, 1
 * and yes in any letter case and padded with white space as true and other words as false, and
 * ExecutablePath and ExecutableDir name this test binary and its folder.
 */
#include "internal/platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

TEST(Env, GetenvAndBool) {
  const char* name = "CORVALEN_TEST_FLAG";
  ::unsetenv(name);
  EXPECT_EQ(Getenv(name), "");
  EXPECT_FALSE(EnvBool(name));
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"true", true},
      {"TRUE", true},
      {" True\n", true},
      {"1", true},
      {"yes", true},
      {"YeS", true},
      {"\xc2\xa0"
       "yes",
       true},  // trimmed as Unicode white space
      {"0", false},
      {"false", false},
      {"on", false},
      {"y", false},
      {"", false},
      {"1 1", false},
  };
  for (const auto& c : cases) {
    ::setenv(name, c.value, 1);
    EXPECT_EQ(Getenv(name), c.value);
    EXPECT_EQ(EnvBool(name), c.want) << "[" << c.value << "]";
  }
  ::unsetenv(name);
}

TEST(Env, ExecutablePathAndFolder) {
  std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "internal_platform_env_test");
  EXPECT_EQ(ExecutableDir(), exe.substr(0, exe.rfind('/')));
}

}  // namespace
}  // namespace platform
