// Writing a command's text to the standard streams as given (no newline added, no formatting).
// Standard output is flushed after each write, so it keeps its order with standard error when
// both go to one terminal.
#pragma once

#include <cstdio>
#include <string_view>

namespace vasquil {

inline void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

inline void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vasquil
