// Finding Poppler's pdftoppm: `PDFTOPPM_CMD` when it names an existing file, else a "poppler"
// folder beside the running program, else the search path.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/error.h"

namespace tools::extract {

// The address space each Poppler or Tesseract program may take. Tesseract reads a picture at the
// 50 million pixel limit in about half a gigabyte and pdftoppm draws a page in less; a page made
// to exhaust memory stops the program here instead of taking the machine's.
inline constexpr uint64_t kOCRChildMemory = uint64_t{3} << 30;

// The program's path, or the search path's error (`exec: "pdftoppm": executable file not found
// in $PATH`).
platform::Result<std::string> findPdftoppmExecutable();

// The folder of the running program, empty when it cannot be found.
std::string executableDir();

}  // namespace tools::extract
