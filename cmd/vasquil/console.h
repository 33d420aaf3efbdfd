// Writing a command's text to the standard streams as given (no newline added, no formatting).
// Standard output is flushed after each write, so it keeps its order with standard error when
// both go to one terminal. And the count a folder command shows as its files finish.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/progress.h"

namespace vasquil {

inline void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

inline void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

namespace internal {

// "3 of 9" at the start of the line, the rest of the line cleared, the cursor put back at its
// start: a log line written next overwrites the count, and the next count replaces it.
inline std::string progressLine(size_t done, size_t total) {
  return "\x1b[K" + std::to_string(done) + " of " + std::to_string(total) + "\r";
}

// The last file's count is cleared rather than shown: what the command says next takes the line.
inline void showProgress(size_t done, size_t total) {
  const std::string line = done >= total ? std::string("\x1b[K") : progressLine(done, total);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace internal

// While it lives, a folder command shows on standard error how many of its files have finished
// ("3 of 9"), when standard error is a terminal, -q or not (the count is no log line); on
// leaving it clears the count's line. Elsewhere (a pipe, a file) it shows nothing.
class FolderProgress {
 public:
  FolderProgress() : shown_(::isatty(STDERR_FILENO) == 1) {
    if (shown_) platform::SetFileProgressListener(internal::showProgress);
  }
  ~FolderProgress() {
    if (!shown_) return;
    platform::SetFileProgressListener(nullptr);
    writeErr("\x1b[K");
    std::fflush(stderr);
  }
  FolderProgress(const FolderProgress&) = delete;
  FolderProgress& operator=(const FolderProgress&) = delete;

 private:
  bool shown_;
};

}  // namespace vasquil
