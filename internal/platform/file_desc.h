// An open descriptor owned by one object and closed when it goes: the handle of the locks, the
// claims and the lookups beneath a folder held open.
#pragma once

#include <unistd.h>

namespace platform {

// An open descriptor, closed when the object goes.
class FileDesc {
 public:
  explicit FileDesc(int fd = -1) : fd_(fd) {}
  ~FileDesc() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  FileDesc(FileDesc&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDesc& operator=(FileDesc&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace platform
