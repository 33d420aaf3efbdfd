// For tests of the tools that work inside the workspace root. The root is fixed when the program
// starts, so those tests run in a child copy of the test program, started with CORVALEN_WORKSPACE
// set, a working folder of its own beside it and `flag` set; the parent test checks the child.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tools::testsupport {

// True in the child that `flag` marks.
inline bool InWorkspaceChild(const char* flag) { return std::getenv(flag) != nullptr; }

// Runs the ChildWorkspace.* tests of this program in a child marked by `flag`, with a new
// temporary folder (named after `prefix`) holding the workspace "ws" and the working folder
// "cwd", and expects `tests` of them to pass.
inline void RunWorkspaceChild(const std::string& prefix, const std::string& flag, int tests) {
  platform::TempDir dir(prefix);
  ASSERT_TRUE(platform::MkdirAll(dir.Join("cwd")).ok());
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  platform::RunOptions o;
  o.dir = dir.Join("cwd");
  o.timeout = std::chrono::seconds(120);
  o.env = {"CORVALEN_WORKSPACE=" + std::string(real) + "/ws", "DROVEL_WORKSPACE=", flag + "=1"};
  auto r = platform::RunProgram("/proc/self/exe", {"--gtest_filter=ChildWorkspace.*"}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] " + std::to_string(tests) + " tests"), std::string::npos) << r->out;
}

}  // namespace tools::testsupport
