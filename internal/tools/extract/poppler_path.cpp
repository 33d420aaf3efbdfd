// Finding pdftoppm. A bundled copy lives in "poppler" beside the program; the Windows ".exe"
// name is tried too so one bundle layout serves both systems.
#include "internal/tools/extract/poppler_path.h"

#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tools::extract {

std::string executableDir() { return platform::ExecutableDir(); }

platform::Result<std::string> findPdftoppmExecutable() {
  std::string cmd = platform::Getenv("PDFTOPPM_CMD");
  if (!cmd.empty() && platform::FileExists(cmd)) return cmd;
  std::string dir = executableDir();
  if (!dir.empty()) {
    for (const char* name : {"pdftoppm.exe", "pdftoppm"}) {
      std::string p = platform::JoinPath(platform::JoinPath(dir, "poppler"), name);
      if (platform::IsRegularFile(p)) return p;
    }
  }
  return platform::LookPath("pdftoppm");
}

}  // namespace tools::extract
