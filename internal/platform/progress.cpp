/*
 * Stores one listener atomically and forwards each finished-file report to it, doing nothing when
 * none is set.
 */
#include "internal/platform/progress.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<FileProgressListener> listenerNow{nullptr};

}  // namespace

void SetFileProgressListener(FileProgressListener listener) { listenerNow.store(listener); }

void ReportFileDone(size_t done, size_t total) {
  // Loaded once into a local, so clearing the listener between the test and the call cannot make a
  // null call.
  if (FileProgressListener l = listenerNow.load()) l(done, total);
}

}  // namespace platform
