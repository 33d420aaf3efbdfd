// The entry check of every document reader: a path must name a regular file before it is
// opened. Opening a FIFO blocks until something writes into it, and a device such as /dev/zero
// never ends, so either would hang a parse (and a batch over the folder that holds it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tools::extract {

// What a reader says of a file cut short (the first part of a download that did not finish),
// kind kUnexpectedEOF; the details go to the log.
inline constexpr std::string_view kFileEndsEarly =
    "the file ends early (perhaps an unfinished download): download or copy it again";

// "PATH is a pipe, not a regular file, and was not read" when the path (links followed) names
// a FIFO ("a folder", "a socket", "a device" for those), or any file of the system's trees
// /proc, /sys and /dev ("a file of the system": a process's environment there reads as a
// regular file); "the path PATH holds a NUL character, which no file name can hold" for such a
// path. Every refusal has the kind kNotRegular. Nothing when it is a regular file elsewhere or
// cannot be inspected at all (the open that follows then reports its own error). This promises
// that no document tool reads those trees through a path it is given; it does not stop a tool
// that never calls it.
std::optional<platform::Error> refuseNonRegularFile(const std::string& path);

}  // namespace tools::extract
