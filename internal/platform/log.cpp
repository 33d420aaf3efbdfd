#include "internal/platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace platform::log {

namespace {

std::atomic<bool> gQuiet{false};
std::mutex gMu;

}  // namespace

void Line(std::string_view text) {
  if (gQuiet.load(std::memory_order_relaxed)) return;
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line under the lock, so lines from different threads never interleave.
  std::lock_guard<std::mutex> lock(gMu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetQuiet(bool quiet) { gQuiet.store(quiet); }
bool Quiet() { return gQuiet.load(); }

}  // namespace platform::log
