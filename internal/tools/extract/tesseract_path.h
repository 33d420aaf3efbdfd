// Finding the Tesseract OCR program: `TESSERACT_CMD` when it names an existing file, else
// "tesseract" on the search path.
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace tools::extract {

// The program's path, or the error "Tesseract is not installed or not on PATH".
platform::Result<std::string> findTesseractExecutable();

}  // namespace tools::extract
