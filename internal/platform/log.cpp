#include "internal/platform/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "internal/platform/files.h"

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
  // A line that cannot be written is dropped: there is nowhere left to report it.
  (void)platform::WriteAll(STDERR_FILENO, line);
}

void SetQuiet(bool quiet) { gQuiet.store(quiet); }
bool Quiet() { return gQuiet.load(); }

}  // namespace platform::log
