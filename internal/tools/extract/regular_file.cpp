#include "internal/tools/extract/regular_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "internal/platform/files.h"

namespace tools::extract {

namespace {

// True when the resolved path lies in one of the system's own trees (/proc, /sys, /dev): files
// there that stat calls regular are views of running processes and of the machine (a process's
// environment with its secrets, kernel settings), never documents of the user.
bool inSystemTree(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string_view r(real);
  bool system = false;
  for (std::string_view top : {"/proc", "/sys", "/dev"}) {
    if (r == top || (r.starts_with(top) && r.size() > top.size() && r[top.size()] == '/')) system = true;
  }
  std::free(real);
  return system;
}

}  // namespace

std::optional<platform::Error> refuseNonRegularFile(const std::string& path) {
  // The system calls would read the path only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos)
    return platform::Error("the path " + path + " holds a NUL character, which no file name can hold",
                           platform::ErrorKind::kNotRegular);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode) && !inSystemTree(path)) return std::nullopt;
  return platform::Error(platform::NotARegularFileText(path, st.st_mode), platform::ErrorKind::kNotRegular);
}

}  // namespace tools::extract
