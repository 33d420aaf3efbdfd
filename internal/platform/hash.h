// SHA-256 digests, of bytes in memory or of a file streamed through the digest, for the content
// hashes that files, undo records and figure lists carry.
//
//   platform::SHA256Hex("abc");                         // "ba7816bf...f20015ad"
//   auto h = platform::FileSHA256Hex(path, 16 << 20);   // Result<std::string>, same 64 digits
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

// The 32 bytes of the SHA-256 digest of `data`.
std::string SHA256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hex digits, high nibble first.
std::string SHA256Hex(std::string_view data);

// The SHA-256 digest, as SHA256Hex gives it, of a file a user named, read in pieces
// (StreamRegularFile), so memory stays small whatever the size. The errors are those of
// ReadRegularFile: "open PATH: no such file or directory", "read PATH: not a regular file",
// "read PATH: is a directory", "read PATH: larger than 16 MiB" for a file over `limit` bytes.
Result<std::string> FileSHA256Hex(const std::string& path, uint64_t limit);

}  // namespace platform
