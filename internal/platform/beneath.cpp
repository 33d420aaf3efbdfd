#include "internal/platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/platform/atomic_write.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/file_io.h"
#include "internal/platform/files_internal.h"
#include "internal/platform/process.h"
#include "internal/platform/writer_parts.h"

namespace platform {

namespace {

Error escapes(const std::string& op, const std::string& shown) {
  return Error(op + " " + shown + ": the path leads out of its folder", ErrorKind::kEscapes);
}

// The parts of a relative path, "." and empty parts left out.
std::vector<std::string> relParts(std::string_view rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// True when the entry `name` of the folder is a link (a step the walk never takes).
bool isLinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One folder step of the walk: the folder `name` of `dirFd`, never through a link.
Result<FileDesc> openFolderStep(int dirFd, const std::string& name, const std::string& op,
                                const std::string& shown) {
  if (name == "..") return escapes(op, shown);
  int fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FileDesc(fd);
  int e = errno;
  if ((e == ENOTDIR || e == ELOOP) && isLinkAt(dirFd, name)) return escapes(op, shown);
  return PathError(op, shown, e);
}

// The open by walking from the root, for kernels without openat2.
Result<FileDesc> openByWalk(int rootFd, const std::vector<std::string>& parts, int flags, mode_t mode,
                            const std::string& shown) {
  if (parts.empty()) {
    int fd = ::openat(rootFd, ".", flags | O_CLOEXEC);
    if (fd < 0) return PathError("open", shown, errno);
    return FileDesc(fd);
  }
  FileDesc held;
  int cur = rootFd;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    auto next = openFolderStep(cur, parts[i], "open", shown);
    if (!next) return next.error();
    held = std::move(*next);
    cur = held.get();
  }
  const std::string& last = parts.back();
  if (last == "..") return escapes("open", shown);
  int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    FileDesc out(fd);
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing: that is a step out too.
    struct stat st {};
    if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
      return escapes("open", shown);
    return out;
  }
  int e = errno;
  if ((e == ELOOP || e == ENOTDIR || e == EMLINK) && isLinkAt(cur, last)) return escapes("open", shown);
  return PathError("open", shown, e);
}

// Set once the kernel has said it has no openat2 (or forbids it): the walk is used from then on.
std::atomic<bool> noOpenat2{false};

}  // namespace

namespace internal {
void ForceBeneathWalk(bool on) { noOpenat2.store(on); }
}  // namespace internal

Result<FileDesc> OpenRootDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return FileDesc(fd);
}

Result<FileDesc> OpenBeneath(int rootFd, std::string_view rel, int flags, mode_t mode,
                             const std::string& shown) {
  std::vector<std::string> parts = relParts(rel);
  if (!rel.empty() && rel[0] == '/') return escapes("open", shown);
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
    if (joined.empty()) joined.push_back('.');  // the root itself
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // A rename elsewhere on the system while the kernel resolves makes it answer EAGAIN; a few
    // tries are enough, then the walk answers.
    for (int attempt = 0; attempt < 8; attempt++) {
      long fd = ::syscall(SYS_openat2, rootFd, joined.c_str(), &how, sizeof how);
      if (fd >= 0) return FileDesc(static_cast<int>(fd));
      int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      // ELOOP is a magic link, or a plain loop of links inside; either way it is not followed.
      if (e == EXDEV || e == ELOOP) return escapes("open", shown);
      if (e == ENOSYS || e == EPERM || e == E2BIG) {
        noOpenat2.store(true, std::memory_order_relaxed);
        break;
      }
      return PathError("open", shown, e);
    }
  }
  return openByWalk(rootFd, parts, flags, mode, shown);
}

Result<FileDesc> MkdirAllBeneath(int rootFd, std::string_view rel, mode_t mode, const std::string& shown) {
  if (!rel.empty() && rel[0] == '/') return escapes("mkdir", shown);
  FileDesc held;
  int dup = ::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return PathError("open", shown, errno);
  held = FileDesc(dup);
  for (const std::string& part : relParts(rel)) {
    if (part == "..") return escapes("mkdir", shown);
    if (::mkdirat(held.get(), part.c_str(), mode) != 0 && errno != EEXIST)
      return PathError("mkdir", shown, errno);
    auto next = openFolderStep(held.get(), part, "mkdir", shown);
    if (!next) {
      if (platform::Is(next.error(), platform::ErrorKind::kEscapes)) return next.error();
      return PathError("mkdir", shown, ENOTDIR);
    }
    held = std::move(*next);
  }
  return held;
}

Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data,
                         const std::string& shown) {
  // A device, a pipe or a socket under the name is never replaced by a file (a link is: the
  // link itself, never what it names).
  struct stat there {};
  if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode) &&
      !S_ISLNK(there.st_mode) && !S_ISDIR(there.st_mode))
    return internal::notReplaced(shown, shown, there.st_mode);
  internal::removeStaleTemporaries(dirFd, name);
  std::string tmp;
  FileDesc f(internal::makeWriterTemporary(dirFd, name, &tmp, false));
  if (!f.ok()) return PathError("open", shown, errno);
  // The claim, held through the rename (closing `f` first lets its close report a failure).
  FileDesc claim(::dup(f.get()));
  auto fail = [&](Error e) -> Status {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return e;
  };
  if (int err = WriteAll(f.get(), data); err != 0) return fail(PathError("write", shown, err));
  if (::fsync(f.get()) != 0) return fail(PathError("sync", shown, errno));
  if (::close(f.release()) != 0) return fail(PathError("close", shown, errno));
  if (StopRequested()) return fail(StoppedWriting());
  internal::beforeRename(shown);
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0)
    return fail(PathError("rename", shown, errno));
  int dir = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return OkStatus();
}

Status RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                         const std::string& shownFrom, const std::string& shownTo) {
  internal::beforeRename(shownTo);
  if (::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return OkStatus();
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return LinkError("rename", shownFrom, shownTo, err);
  // As RenameNoReplace: a hard link fails when the name is taken, so link then unlink.
  struct stat st {};
  if (::fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return LinkError("rename", shownFrom, shownTo, errno);
  if (S_ISDIR(st.st_mode)) {
    if (::fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return LinkError("rename", shownFrom, shownTo, EEXIST);
    if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0)
      return LinkError("rename", shownFrom, shownTo, errno);
    return OkStatus();
  }
  if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) != 0) {
    const int e = errno;
    if (!internal::linkUnsupported(e)) return LinkError("rename", shownFrom, shownTo, e);
    // No hard links here either (exFAT, FAT through FUSE): the name is looked at just before a
    // plain rename, as RenameNoReplace does.
    if (::fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return LinkError("rename", shownFrom, shownTo, EEXIST);
    if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0)
      return LinkError("rename", shownFrom, shownTo, errno);
    return OkStatus();
  }
  if (::unlinkat(fromDir, fromName.c_str(), 0) != 0) {
    int e = errno;
    ::unlinkat(toDir, toName.c_str(), 0);
    return LinkError("rename", shownFrom, shownTo, e);
  }
  return OkStatus();
}

Status RemoveAt(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return OkStatus();
  int e = errno;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return OkStatus();
  int e2 = errno;
  if (e2 != ENOTDIR) e = e2;
  return PathError("remove", shown, e);
}

}  // namespace platform
