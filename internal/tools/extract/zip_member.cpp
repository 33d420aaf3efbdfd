/*
 * Reads at most a given number of bytes from one named member of a zip archive, and turns libzip
 * error codes into short messages. readZipMemberPrefix rejects any path that is not a non-empty
 * regular file, then hands the descriptor to libzip. It finds the member by its stored name and
 * reads it in 16 KiB chunks. zipErrorText gives fixed texts for a few codes and otherwise uses
 * libzip's message or the errno text.
 */
#include "internal/tools/extract/zip_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"

namespace tools::extract {

namespace {

std::string lowerFirst(std::string s) {
  // Only an ASCII capital in the first position is lowered, so libzip's message reads on after the
  // "zip: " prefix.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string zipErrorText(int code, int sysErr) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
      return "zip: not a valid zip file";
    case ZIP_ER_CRC:
      return "zip: checksum error";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      return "zip: unsupported compression algorithm";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "zip: the member is encrypted";
    default:
      break;
  }
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // For system-type codes with a nonzero errno, the errno text replaces libzip's message and
  // carries no "zip: " prefix.
  if (sysErr != 0 && zip_error_system_type(&err) == ZIP_ET_SYS) {
    // zip_error_init_with_code keeps no errno; name it ourselves.
    zip_error_fini(&err);
    return platform::ErrnoText(sysErr);
  }
  std::string s = zip_error_strerror(&err);
  zip_error_fini(&err);
  return "zip: " + lowerFirst(s);
}

platform::Result<std::string> readZipMemberPrefix(const std::string& path, const std::string& member,
                                                  size_t limit) {
  // Opened here and checked to be a regular file before the archive reader sees it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform::PathError("open", path, errno);
  struct stat st {};
  // A directory, FIFO, device or empty file fails here as an invalid zip; O_NONBLOCK keeps the
  // open of a FIFO from blocking.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return platform::Error(path + ": not a valid zip file");
  }
  int zerr = 0;
  // The archive takes the descriptor over and closes it.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_fdopen(fd, ZIP_RDONLY, &zerr), zip_discard);
  if (!za) {
    ::close(fd);
    return platform::Error(path + ": not a valid zip file");
  }
  // ZIP_FL_ENC_RAW compares the name bytes as stored, with no encoding conversion.
  zip_int64_t index = zip_name_locate(za.get(), member.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return platform::Error(path + ": no member " + member);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(
      zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (!f) return platform::Error(path + ": cannot read " + member);
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Each read asks only for what remains, so out never exceeds limit: limit 20000 reads 16384
    // then 3616 bytes, and limit 0 returns empty.
    size_t want = std::min(sizeof buf, limit - out.size());
    zip_int64_t n = zip_fread(f.get(), buf, want);
    if (n < 0) return platform::Error(path + ": cannot read " + member);
    // Zero marks the end of the member, so a member shorter than limit is returned whole.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tools::extract
