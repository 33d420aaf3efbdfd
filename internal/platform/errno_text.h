// The system's text for an errno value, worded as the rest of our errors (and Go's syscall
// errors): "no such file or directory", the first letter in lower case unless the text opens
// with an acronym.
#pragma once

#include <cstring>
#include <string>

namespace platform {

inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + ('a' - 'A'));
  }
  return s;
}

}  // namespace platform
