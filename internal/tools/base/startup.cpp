#include "internal/tools/base/startup.h"

#include "internal/platform/env.h"
#include "internal/platform/files.h"

namespace tools::base {

namespace {

std::string computeWorkspaceRoot() {
  std::string value = platform::Getenv("CORVALEN_WORKSPACE");
  if (value.empty()) value = platform::Getenv("DROVEL_WORKSPACE");
  if (!value.empty()) {
    std::string abs = platform::AbsPath(value);
    if (!abs.empty()) return abs;
  }
  std::string wd = platform::WorkingDir();
  if (wd.empty()) return "workspace";
  return wd + "/workspace";
}

// Runs before the program's entry: fixes the root, so a later change of the working folder or
// the environment does not move it.
[[maybe_unused]] const bool kStartedUp = [] {
  // The encryption key is read by the encryption tool, but another process of the user could
  // read it from our start-up environment (/proc/<our pid>/environ), and a child from our memory.
  // It moves now into memory of its own that no child's copy of ours holds, and its bytes are
  // overwritten where they were; run_command's commands never get it in their environment.
  platform::GuardSecretEnv("CORVALEN_ENCRYPTION_KEY");
  platform::GuardSecretEnv("DROVEL_ENCRYPTION_KEY");
  workspaceRoot();
  return true;
}();

}  // namespace

const std::string& workspaceRoot() {
  static const std::string root = computeWorkspaceRoot();
  return root;
}

}  // namespace tools::base
