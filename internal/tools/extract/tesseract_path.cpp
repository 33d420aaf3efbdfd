// Finding Tesseract. The Windows install folders of the desktop build do not exist on Linux, so
// only the variable and the search path are consulted.
#include "internal/tools/extract/tesseract_path.h"

#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tools::extract {

platform::Result<std::string> findTesseractExecutable() {
  std::string cmd = platform::Getenv("TESSERACT_CMD");
  if (!cmd.empty() && platform::FileExists(cmd)) return cmd;
  auto found = platform::LookPath("tesseract");
  if (found) return *found;
  return platform::Error("Tesseract is not installed or not on PATH");
}

}  // namespace tools::extract
