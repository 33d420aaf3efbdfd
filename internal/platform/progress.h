// How far a folder run has come: the run reports each file as it finishes, and the one listener
// the command set (if any) shows it. Without a listener a report costs one load.
//
//   platform::SetFileProgressListener([](size_t done, size_t total) { show(done, total); });
//   platform::ReportFileDone(i + 1, count);   // from the run, in order, as file i finishes
#pragma once

#include <cstddef>

namespace platform {

using FileProgressListener = void (*)(size_t done, size_t total);

// Sets the listener (nullptr: none); the one before it is dropped.
void SetFileProgressListener(FileProgressListener listener);

// `done` of the run's `total` files have finished.
void ReportFileDone(size_t done, size_t total);

}  // namespace platform
