/*
 * Checks, in child copies of this test program each started with a chosen environment and working
 * folder, which workspace root start-up fixes, and that a later change of working folder leaves it
 * in place.
 */
#include "internal/tools/base/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tools::base {
namespace {

// Run by the tests below in a child process with a chosen environment: prints the root that
// start-up fixed, then the root after the working folder changed.
TEST(WorkspaceRoot, PrintForParent) {
  // Skips in the ordinary run; only a child started by rootInChild sets this variable.
  if (std::getenv("CORVALEN_TEST_PRINT_ROOT") == nullptr) GTEST_SKIP() << "helper for the tests below";
  std::string before = workspaceRoot();
  ASSERT_EQ(chdir("/"), 0);
  std::printf("ROOT=%s|%s\n", before.c_str(), workspaceRoot().c_str());
}

std::string rootInChild(const std::vector<std::string>& env, const std::string& dir) {
  platform::RunOptions o;
  o.dir = dir;
  o.timeout = std::chrono::seconds(60);
  o.env = env;
  o.env.push_back("CORVALEN_TEST_PRINT_ROOT=1");
  auto r = platform::RunProgram("/proc/self/exe", {"--gtest_filter=WorkspaceRoot.PrintForParent"}, o);
  EXPECT_TRUE(r.ok());
  // An empty answer on failure then fails the comparison with the expected root.
  if (!r.ok()) return {};
  size_t at = r->out.find("ROOT=");
  EXPECT_NE(at, std::string::npos) << r->out;
  if (at == std::string::npos) return {};
  // Takes the text after "ROOT=" (5 bytes) up to the end of its line, e.g. "/a|/a".
  std::string line = r->out.substr(at + 5, r->out.find('\n', at) - at - 5);
  size_t bar = line.find('|');
  EXPECT_EQ(line.substr(0, bar), line.substr(bar + 1)) << "the root moved with the working folder";
  return line.substr(0, bar);
}

TEST(WorkspaceRoot, EnvironmentOrder) {
  platform::TempDir dir("startup");
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  // Relative and space-padded values resolve against the child's working folder untrimmed; an
  // empty first variable falls through to the second; both empty give "<dir>/workspace".
  const Case cases[] = {
      {{"CORVALEN_WORKSPACE=rel/ws", "DROVEL_WORKSPACE="}, dir.path() + "/rel/ws"},
      {{"CORVALEN_WORKSPACE=", "DROVEL_WORKSPACE=/old/ws"}, "/old/ws"},
      {{"CORVALEN_WORKSPACE=/new/ws", "DROVEL_WORKSPACE=/old/ws"}, "/new/ws"},
      {{"CORVALEN_WORKSPACE=", "DROVEL_WORKSPACE="}, dir.path() + "/workspace"},
      {{"CORVALEN_WORKSPACE= sp ", "DROVEL_WORKSPACE="}, dir.path() + "/ sp "},
  };
  for (const Case& c : cases) EXPECT_EQ(rootInChild(c.env, dir.path()), c.want) << c.env[0];
}

}  // namespace
}  // namespace tools::base
