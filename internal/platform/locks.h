// Locks between writers: an exclusive advisory lock on a lock file, held while its descriptor
// is open, whether the writers are threads of one process or separate processes.
#pragma once

#include <string>
#include <utility>

#include "internal/platform/error.h"
#include "internal/platform/file_desc.h"

namespace platform {

// Waits for an exclusive advisory lock (flock) on the file `lockPath`, made (rw-rw-rw- less the
// umask) when missing,
// never through a link; the lock is held as long as the descriptor is open. Locks taken through
// separate calls exclude each other whether they are in one process (two threads) or in two.
// The lock file is left in place, so every writer locks the same file. "open PATH: ..." or
// "lock PATH: ..." on failure.
Result<FileDesc> LockExclusive(const std::string& lockPath);

// LockExclusive of a lock file that stands only while a lock is held: the holder removes it as
// it lets go, so nothing stays beside the files it guards once no one writes them. A waiter that
// gets the lock of a file removed meanwhile takes it again on the file that stands now, so two
// holders never overlap. Errors as LockExclusive's.
class HeldLockFile {
 public:
  HeldLockFile() = default;
  HeldLockFile(FileDesc fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~HeldLockFile();
  HeldLockFile(HeldLockFile&& other) noexcept = default;
  HeldLockFile& operator=(HeldLockFile&& other) noexcept;
  bool held() const { return fd_.ok(); }
  // Removes the lock file and lets go of the lock.
  void Release();

 private:
  FileDesc fd_;
  std::string path_;
};
Result<HeldLockFile> LockExclusiveRemovable(const std::string& lockPath);

}  // namespace platform
