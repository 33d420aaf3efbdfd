#include "internal/tools/extract/regular_file.h"

#include <sys/stat.h>

namespace tools::extract {

std::optional<platform::Error> refuseNonRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return platform::Error("open: " + path + ": not a regular file", "not_regular");
}

}  // namespace tools::extract
