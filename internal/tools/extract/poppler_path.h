// Finding Poppler's pdftoppm: `PDFTOPPM_CMD` when it names an existing file, else a "poppler"
// folder beside the running program, else the search path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tools::extract {

// The address space each Poppler or Tesseract program may take. Tesseract reads a picture at the
// 50 million pixel limit in about half a gigabyte and pdftoppm draws a page in less; a page made
// to exhaust memory stops the program here instead of taking the machine's.
inline constexpr uint64_t kOCRChildMemory = uint64_t{3} << 30;

// The program's path, or the search path's error (`exec: "pdftoppm": executable file not found
// in $PATH`).
platform::Result<std::string> findPdftoppmExecutable();

// The page number of a picture pdftoppm wrote for one page: "page-<n>.png", n padded with zeros
// to the width of the document's page count; 0 for any other name.
size_t RenderedPageNumber(std::string_view name);

// The folder of the running program, empty when it cannot be found.
std::string executableDir();

}  // namespace tools::extract
