// Whole-file reads and plain writes: a file read whole, a prefix or a range of it, a file a
// user named checked to be a regular file and read with a cap (whole or in pieces), the bytes
// of an open descriptor, and writes in place. Outputs that may hold something worth keeping
// go through the atomic writers (atomic_write.h) instead.
//
//   auto data = platform::ReadRegularFile(path, 16 << 20);  // Result<std::string>
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

// The whole file. Errors read like "open PATH: no such file or directory" (kind "not_found"
// when it does not exist).
Result<std::string> ReadFile(const std::string& path);
// At most `limit` bytes from the start of the file; `truncated` tells whether more followed.
Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* truncated = nullptr);
// At most `n` bytes of the file from byte `offset` on (fewer where the file ends).
Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t n);
// The sentence for a path that names no regular file, by what stat found there (st_mode): "PATH
// is a pipe, not a regular file, and was not read" ("a folder", "a socket", "a device"; "a file
// of the system" for a regular file its caller refuses, one under /proc, /sys or /dev).
std::string NotARegularFileText(const std::string& path, unsigned mode);
// A file a user named: opened without waiting (a named pipe fails at once instead of hanging),
// checked with fstat to be a regular file, and read whole only when it holds at most `limit`
// bytes. Errors name the file: "open PATH: no such file or directory" (kind "not_found"),
// "read PATH: is a directory", NotARegularFileText (kind kNotRegular) for a pipe, socket or
// device, "read PATH: larger than 16 MiB".
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// The same file checks and errors as ReadRegularFile, but the bytes are handed to `piece` in
// pieces of at most 64 KiB as they are read, so a large file is never held whole (a digest, a
// copy). A file that grows past `limit` while it is read fails with the same "larger than" error;
// the pieces before the one that crossed it were handed over already.
Status StreamRegularFile(const std::string& path, uint64_t limit,
                         const std::function<void(std::string_view)>& piece);

// Writes every byte of `data` to the open descriptor: a short write goes on with the rest and a
// write broken by a signal is tried again. Returns 0 when all went out, else the errno of the
// write that failed (the bytes before it stay written), so each caller words the error its way.
int WriteAll(int fd, std::string_view data);

// Writes the bytes in place (creating rw-rw-rw- less the umask, or truncating). Use
// WriteFileAtomic when the file may already hold something worth keeping.
Status WriteFile(const std::string& path, std::string_view data);

// At most `limit` bytes of an open file from its current offset; `truncated` tells whether more
// followed. "read SHOWN: ..." on failure.
Result<std::string> ReadOpenFile(int fd, const std::string& shown, size_t limit, bool* truncated);

}  // namespace platform
