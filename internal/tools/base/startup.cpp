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
  // read it from our start-up environment (a shell command the agent runs, reading
  // /proc/<our pid>/environ). Its bytes are wiped there now; the key itself stays in our memory
  // and environment for the tool, and run_command removes it from each command's environment.
  platform::HideFromInitialEnvironment("CORVALEN_ENCRYPTION_KEY");
  platform::HideFromInitialEnvironment("DROVEL_ENCRYPTION_KEY");
  workspaceRoot();
  return true;
}();

}  // namespace

const std::string& workspaceRoot() {
  static const std::string root = computeWorkspaceRoot();
  return root;
}

}  // namespace tools::base
