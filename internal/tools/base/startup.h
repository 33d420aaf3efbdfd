// Start-up of the tools code: the workspace root is fixed once, before the program's entry,
// and never changes; then the PDF form library is set to its built-in configuration. Every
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

// Tells the PDF form library to use its built-in defaults and never to read or create a
// configuration folder. Our form code (qpdf) keeps no configuration folder, so this only
// records the choice; run once at start-up, safe to call again.
void useBuiltInFormLibraryConfig();

}  // namespace tools::base
