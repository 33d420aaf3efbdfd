// One member of a ZIP archive, read in part: for telling what a container holds (a workbook's
// first sheet) without unpacking it whole.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/error.h"

namespace tools::extract {

// The text of an archive reader's or writer's error `code` (ZIP_ER_*): "zip: not a valid zip
// file", "zip: checksum error", "zip: unsupported compression algorithm", "zip: the member is
// encrypted", else "zip: " and the library's text with a lower-case first letter; where the code
// is the system's and `sysErr` is set, the system's text for that errno alone.
std::string zipErrorText(int code, int sysErr);

// At most `limit` bytes from the start of the member named exactly `member` of the regular file
// at `path`, uncompressed. Errors: the file's open error, "PATH: not a valid zip file", "PATH:
// no member MEMBER", or the member's read error.
platform::Result<std::string> readZipMemberPrefix(const std::string& path, const std::string& member,
                                                  size_t limit);

}  // namespace tools::extract
