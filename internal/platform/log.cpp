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
thread_local Capture* tCapture = nullptr;

void writeStderr(std::string_view text) {
  if (text.empty()) return;
  // One write under the lock, so texts from different threads never interleave.
  std::lock_guard<std::mutex> lock(gMu);
  // A text that cannot be written is dropped: there is nowhere left to report it.
  (void)platform::WriteAll(STDERR_FILENO, text);
}

}  // namespace

void Line(std::string_view text) {
  if (gQuiet.load(std::memory_order_relaxed)) return;
  // A long line (a document's warnings) is written as it is, or copied once with its line end.
  const bool ended = !text.empty() && text.back() == '\n';
  if (tCapture != nullptr) {
    tCapture->held_ += text;
    if (!ended) tCapture->held_ += '\n';
    return;
  }
  if (ended) {
    writeStderr(text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeStderr(line);
}

void JoinedLine(std::string_view head, const std::vector<std::string>& items, std::string_view sep) {
  if (gQuiet.load(std::memory_order_relaxed)) return;
  if (tCapture != nullptr) {
    std::string& held = tCapture->held_;
    held += head;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) held += sep;
      held += items[i];
    }
    held += '\n';
    return;
  }
  // Written in pieces of about 64 KiB, all under the lock, so that no other line cuts in.
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  piece.reserve(kPiece + head.size());
  std::lock_guard<std::mutex> lock(gMu);
  auto add = [&](std::string_view s) {
    piece += s;
    if (piece.size() >= kPiece) {
      (void)platform::WriteAll(STDERR_FILENO, piece);
      piece.clear();
    }
  };
  add(head);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) add(sep);
    add(items[i]);
  }
  piece += '\n';
  (void)platform::WriteAll(STDERR_FILENO, piece);
}

void Message(std::string_view text) {
  if (tCapture != nullptr) {
    tCapture->held_ += text;
    return;
  }
  writeStderr(text);
}

Capture::Capture() : outer_(tCapture) { tCapture = this; }

Capture::~Capture() { tCapture = outer_; }

std::string Capture::Take() {
  std::string out;
  out.swap(held_);
  return out;
}

void SetQuiet(bool quiet) { gQuiet.store(quiet); }
bool Quiet() { return gQuiet.load(); }

}  // namespace platform::log
