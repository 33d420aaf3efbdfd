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

size_t RenderedPageNumber(std::string_view name) {
  constexpr std::string_view kHead = "page-", kTail = ".png";
  if (name.size() <= kHead.size() + kTail.size() || name.substr(0, kHead.size()) != kHead ||
      name.substr(name.size() - kTail.size()) != kTail) {
    return 0;
  }
  std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  if (digits.size() > 9) return 0;
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace tools::extract
