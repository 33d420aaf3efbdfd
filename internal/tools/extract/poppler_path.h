// Finding Poppler's pdftoppm: `PDFTOPPM_CMD` when it names an existing file, else a "poppler"
// folder beside the running program, else the search path.
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace tools::extract {

// The program's path, or the search path's error (`exec: "pdftoppm": executable file not found
// in $PATH`).
platform::Result<std::string> findPdftoppmExecutable();

// The folder of the running program, empty when it cannot be found.
std::string executableDir();

}  // namespace tools::extract
