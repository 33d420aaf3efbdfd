// The paths an export reads and writes. Documents are regular files (links followed): a folder,
// a FIFO or a device named as a document is refused before any reader opens it, so nothing can
// block in open(). An output is compared with the inputs by device and inode, so a file named
// twice under different spellings, or through a link, is still recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/error.h"

namespace tools::markdown {

// What a path names on disk: its device and inode.
struct fileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const fileIdentity&, const fileIdentity&) = default;
};

// The identity of what the path names, links followed; none when it cannot be examined.
std::optional<fileIdentity> identityOf(const std::string& path);

// Ok for a regular file, and for a path that cannot be examined (the reader then reports why).
// Otherwise the readers' refusal (extract::refuseNonRegularFile): "PATH is a folder, not a
// regular file, and was not read" (kind kIsDirectory), "PATH is a pipe, ..." (kNotRegular).
platform::Status checkDocumentInput(const std::string& path);

// Writes an export's output file whole (temporary name beside it, then renamed). Errors name
// `path` itself: "write PATH: is a directory", "write PATH: permission denied".
platform::Status writeExportFile(const std::string& path, std::string_view data);

}  // namespace tools::markdown
