// The system's text for an errno value, worded as the rest of our errors: "no such file or
// directory", the first letter in lower case unless the text opens with an acronym.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + ('a' - 'A'));
  }
  return s;
}

// The error kind an errno value stands for: not found, exists, permission, is a directory, not a
// directory, not a regular file (no device or reader behind a FIFO or device), across file
// systems (a rename that would be a copy), else io.
inline ErrorKind ErrnoKind(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExists;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EISDIR:
      return ErrorKind::kIsDirectory;
    case ENOTDIR:
      return ErrorKind::kNotDirectory;
    case ENXIO:
      return ErrorKind::kNotRegular;
    case EXDEV:
      return ErrorKind::kCrossDevice;
    default:
      return ErrorKind::kIO;
  }
}

// "op path: reason": what was tried, on which path, and why it failed.
inline Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), ErrnoKind(err));
}

// "op from to: reason", for an operation on two paths (rename, link).
inline Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " + ErrnoText(err),
               ErrnoKind(err));
}

}  // namespace platform
