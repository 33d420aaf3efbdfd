/*
 * Reads and writes files through plain descriptors. ReadFd is the shared reader, growing a string
 * from 64 KiB reads until end of file or until one byte past an optional limit shows more follows;
 * the Read functions open or position a descriptor and hand it to it. ReadRegularFile and
 * StreamRegularFile first pass openRegularFile's type and size checks, and WriteFile builds on
 * WriteAll's loop over short and interrupted writes.
 */
#include "internal/platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/errno_text.h"
#include "internal/platform/writer_parts.h"

namespace platform {

namespace internal {

// Turns WriteAll's errno into a write error naming the path; 0 means every byte went out.
Status WriteAllTo(int fd, const std::string& path, std::string_view data) {
  if (int err = WriteAll(fd, data); err != 0) return PathError("write", path, err);
  return OkStatus();
}

}  // namespace internal

namespace {

// A limit of size_t(-1) means no limit; truncated, when given, is set only after more than limit
// bytes were seen.
Result<std::string> ReadFd(int fd, const std::string& path, size_t limit, bool* truncated) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  if (truncated) *truncated = false;
  while (true) {
    size_t want = sizeof buf;
    if (limit != static_cast<size_t>(-1)) {
      // Read one byte past the limit to learn whether more follows.
      size_t room = limit + 1 - out.size();
      if (room < want) want = room;
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit != static_cast<size_t>(-1) && out.size() > limit) {
      out.resize(limit);
      if (truncated) *truncated = true;
      break;
    }
  }
  return out;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path) {
  internal::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", path, errno);
  return ReadFd(f.fd, path, static_cast<size_t>(-1), nullptr);
}

Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* truncated) {
  if (truncated) *truncated = false;
  internal::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", path, errno);
  return ReadFd(f.fd, path, limit, truncated);
}

Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t n) {
  internal::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", path, errno);
  // A seek past the end succeeds and the read that follows finds end of file, giving an empty
  // string.
  if (::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return PathError("seek", path, errno);
  return ReadFd(f.fd, path, n, nullptr);
}

std::string NotARegularFileText(const std::string& path, unsigned mode) {
  std::string_view what = "a file of the system";
  if (S_ISDIR(mode)) what = "a folder";
  if (S_ISFIFO(mode)) what = "a pipe";
  if (S_ISSOCK(mode)) what = "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) what = "a device";
  return path + " is " + std::string(what) + ", not a regular file, and was not read";
}

namespace {

// "larger than 16 MiB" for whole mebibytes, else "larger than N bytes".
Error tooLargeError(const std::string& path, uint64_t limit) {
  // For 16 << 20 the text is 16 MiB; for 1500000, not a whole multiple of 1048576, it is 1500000
  // bytes.
  std::string size = limit >= (1u << 20) && limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                    : std::to_string(limit) + " bytes";
  return Error("read " + path + ": larger than " + size);
}

// Opens a file a user named for reading: without waiting (a named pipe fails at once instead of
// hanging), checked with fstat to be a regular file of at most `limit` bytes, and then switched
// back to blocking reads.
Result<int> openRegularFile(const std::string& path, uint64_t limit) {
  internal::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return PathError("stat", path, errno);
  // A folder gets EISDIR so its error carries kIsDirectory; other non-regular types get the
  // kNotRegular sentence.
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(NotARegularFileText(path, st.st_mode), ErrorKind::kNotRegular);
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLargeError(path, limit);
  // Regular files never block; clear the flag anyway so a slow disk reads normally.
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  return f.release();
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto fd = openRegularFile(path, limit);
  if (!fd) return fd.error();
  internal::Fd f(*fd);
  bool truncated = false;
  auto data = ReadFd(f.fd, path, limit, &truncated);
  // truncated means more than limit bytes arrived, so a file that grew past the cap after the size
  // check fails the same way as one too large from the start.
  if (data && truncated) return tooLargeError(path, limit);  // it grew while we read
  return data;
}

Status StreamRegularFile(const std::string& path, uint64_t limit,
                         const std::function<void(std::string_view)>& piece) {
  auto fd = openRegularFile(path, limit);
  if (!fd) return fd.error();
  internal::Fd f(*fd);
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return OkStatus();
    size_t got = static_cast<size_t>(n);
    // total never exceeds limit, so limit - total cannot wrap: with limit 100 and total 70, a read
    // of 40 fails before that piece is handed over.
    if (got > limit - total) return tooLargeError(path, limit);  // it grew while we read
    total += got;
    piece(std::string_view(buf, got));
  }
}

Status WriteFile(const std::string& path, std::string_view data) {
  // 0666 is masked by the process umask; O_TRUNC drops the old bytes first, so the file is short
  // until every byte is written.
  internal::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) return PathError("open", path, errno);
  if (auto st = internal::WriteAllTo(f.fd, path, data); !st) return st;
  // The close result is checked because a failed write can first show up there.
  if (::close(f.release()) != 0) return PathError("close", path, errno);
  return OkStatus();
}

// Reads from the descriptor's current offset and leaves it open; the caller keeps ownership.
Result<std::string> ReadOpenFile(int fd, const std::string& shown, size_t limit, bool* truncated) {
  return ReadFd(fd, shown, limit, truncated);
}

}  // namespace platform
