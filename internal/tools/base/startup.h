// Start-up of the tools code: the workspace root is fixed once, before the program's entry,
// and never changes. Every
// pattern table is owned by its feature as a function-local constant built on first use
// (thread-safe, no cross-file initialisation order), and compiled with mustRx.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/regex.h"

namespace tools::base {

// CORVALEN_WORKSPACE, else DROVEL_WORKSPACE (untrimmed), made absolute against the working
// folder at start-up; else "<working folder>/workspace" (the relative "workspace" when the
// working folder cannot be read). Not created on disk.
const std::string& workspaceRoot();

// Compiles a fixed pattern; an invalid pattern stops the program with the compile error.
inline platform::Regex mustRx(std::string_view pattern) { return platform::Regex(pattern); }

}  // namespace tools::base
