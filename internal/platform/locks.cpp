#include "internal/platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/errno_text.h"

namespace platform {

Result<FileDesc> LockExclusive(const std::string& lockPath) {
  FileDesc fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.ok()) return PathError("open", lockPath, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return PathError("lock", lockPath, errno);
  }
  return fd;
}

HeldLockFile::~HeldLockFile() { Release(); }

HeldLockFile& HeldLockFile::operator=(HeldLockFile&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void HeldLockFile::Release() {
  if (!fd_.ok()) return;
  // Removed while the lock is still held: a waiter that then gets the lock of this file finds
  // the name gone (or another file under it) and locks again.
  (void)::unlink(path_.c_str());
  fd_ = FileDesc();
}

Result<HeldLockFile> LockExclusiveRemovable(const std::string& lockPath) {
  // Each turn is lost only to a holder that removed the file meanwhile, so it ends unless other
  // holders keep taking it; the bound only keeps a loop from being endless.
  for (int turn = 0; turn < 100000; turn++) {
    auto fd = LockExclusive(lockPath);
    if (!fd) return fd.error();
    struct stat held {
    }, named{};
    if (::fstat(fd->get(), &held) != 0) return PathError("lock", lockPath, errno);
    if (::lstat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return HeldLockFile(std::move(*fd), lockPath);
  }
  return Error("lock " + lockPath + ": taken over and over by other programs", ErrorKind::kIO);
}

}  // namespace platform
