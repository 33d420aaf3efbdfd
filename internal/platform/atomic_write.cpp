#include "internal/platform/atomic_write.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "internal/platform/claims.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/file_io.h"
#include "internal/platform/files_internal.h"
#include "internal/platform/paths.h"
#include "internal/platform/process.h"
#include "internal/platform/writer_parts.h"

namespace platform {

namespace {

// errno values of a chmod the file system cannot do: FAT and exFAT drivers that keep no modes,
// NTFS and FAT through FUSE without a chmod of their own. Such a disk is written all the same.
bool chmodUnsupported(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// The folder of an open descriptor, for the record; empty when it cannot be told.
std::string folderOfFd(int dirFd) {
  char buf[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace internal {

// errno values of a hard link the file system cannot make (exFAT, FAT through FUSE).
bool linkUnsupported(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// Gives the open file the permissions `mode` unless it has them already; a file system that has
// no modes keeps its own. 0, or the errno of a chmod that failed otherwise.
int (*gFchmod)(int, mode_t) = ::fchmod;  // a test puts a disk's refusal here

int keepMode(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode) return 0;
  if (gFchmod(fd, mode) == 0) return 0;
  return chmodUnsupported(errno) ? 0 : errno;
}

// ---- The test hook that holds a run before a rename ----
// CORVALEN_TEST_HOLD_AT_RENAME="N:PATH": the run counts the renames that put its outputs in
// place; before the Nth it writes PATH and waits there until it is killed, so a test can end it
// between any two steps. N = 0 only counts: each rename adds a line to PATH.
void beforeRename(std::string_view what) {
  static const std::string hold = [] {
    const char* v = std::getenv("CORVALEN_TEST_HOLD_AT_RENAME");
    return std::string(v == nullptr ? "" : v);
  }();
  if (hold.empty()) return;
  static std::atomic<long> seen{0};
  const size_t colon = hold.find(':');
  if (colon == std::string::npos) return;
  const long at = std::atol(hold.substr(0, colon).c_str());
  const std::string path = hold.substr(colon + 1);
  const long n = ++seen;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)WriteAll(fd, std::to_string(n) + " " + std::string(what) + "\n");
    ::close(fd);
  }
  if (at != n) return;
  for (;;) ::pause();
}

// Makes the temporary ".BASE.tmp-XXXXXX" of the entry `base` in the open folder `dirFd` and
// returns it open for reading and writing with its claim taken (the record lock the sweeps look
// for, held while this open file lives), its name in `*tmp`. A new output is made rw-rw-rw- less
// the user's umask (the kernel applies it, and a folder's default ACL where it has one); one
// that replaces a regular file gets that file's permissions, set before the name appears. Where
// the file system has unnamed files the claim comes before the name, so no sweep ever sees the
// name unclaimed. `follow` says whether a link at `base` is looked through for the permissions
// to keep. -1 with errno set on failure.
int makeWriterTemporary(int dirFd, const std::string& base, std::string* tmp, bool follow,
                        bool keepModeOfBase) {
  struct stat old {};
  const bool replacing = keepModeOfBase &&
                         ::fstatat(dirFd, base.c_str(), &old, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
  const mode_t create = replacing ? 0600 : 0666;
  // Gives the new file the permissions of the one it replaces; false (errno set) when it cannot.
  auto modeKept = [&](int fd) {
    if (!replacing) return true;
    if (int e = keepMode(fd, old.st_mode & 07777); e != 0) {
      errno = e;
      return false;
    }
    return true;
  };
  const std::string head = writerHeadOf(base) + std::string(kTmpMark);
  noteHiddenEntry('t', folderOfFd(dirFd), head);
  int unnamed = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, create);
  if (unnamed >= 0) {
    if (!modeKept(unnamed)) {
      const int e = errno;
      ::close(unnamed);
      errno = e;
      return -1;
    }
    if (lockTemporary(unnamed)) {
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
      for (int attempt = 0; attempt < 64; attempt++) {
        std::string name = head + randomNamePart();
        if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          *tmp = std::move(name);
          return unnamed;
        }
        if (errno != EEXIST) break;
      }
    }
    ::close(unnamed);
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = head + randomNamePart();
    int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create);
    if (fd >= 0) {
      (void)lockTemporary(fd);
      if (!modeKept(fd)) {
        const int e = errno;
        ::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
        errno = e;
        return -1;
      }
      *tmp = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

Error notReplaced(const std::string& shown, const std::string& at, mode_t mode) {
  std::string_view what = "a special file";
  if (S_ISDIR(mode)) what = "a folder";
  if (S_ISFIFO(mode)) what = "a pipe";
  if (S_ISSOCK(mode)) what = "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) what = "a device";
  return Error("write " + shown + ": " + (at == shown ? std::string("it") : at) + " is " + std::string(what) +
                   ", not a regular file; it was not replaced and nothing was written",
               ErrorKind::kNotRegular);
}

void SetChmodForTest(int (*fchmodFn)(int, mode_t)) { gFchmod = fchmodFn != nullptr ? fchmodFn : ::fchmod; }

}  // namespace internal

namespace {

// makeWriterTemporary beside `path`; the temporary's full path in `*tmp`.
int makeWriterTemporaryBeside(const std::string& path, std::string* tmp, bool keepModeOfPath = true) {
  const std::string dir = DirOf(path);
  internal::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return -1;
  internal::removeStaleTemporaries(d.fd, BaseOf(path));
  std::string name;
  int fd = internal::makeWriterTemporary(d.fd, BaseOf(path), &name, true, keepModeOfPath);
  if (fd >= 0) *tmp = dir + "/" + name;
  return fd;
}

// The name of the account `uid` for a message ("uid N" when the system does not know it).
std::string accountName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_name != nullptr)
    return res->pw_name;
  return "uid " + std::to_string(uid);
}

// The kernel's rule for a link in a folder that everyone may write to and that keeps each
// account's entries its own (sticky and world-writable, as /tmp or a shared inbox): it is
// followed only when it is the follower's own or the folder owner's. The writers look through
// the link at an output themselves, so the kernel never asks; they ask the same, whatever the
// system's own switch says, so that a link another account planted there never leads a write
// into the user's files.
Status linkMayBeFollowed(const std::string& shown, const std::string& link, const struct stat& linkSt) {
  if (linkSt.st_uid == ::geteuid()) return OkStatus();
  struct stat dir {};
  if (::stat(DirOf(link).c_str(), &dir) != 0) return PathError("write", shown, errno);
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || dir.st_uid == linkSt.st_uid)
    return OkStatus();
  return Error("write " + shown + ": " + (link == shown ? std::string("it") : link) + " is a link that " +
                   accountName(linkSt.st_uid) +
                   " made in a folder every account may write to; it was not followed and nothing was "
                   "written (remove the link, or write the output elsewhere)",
               ErrorKind::kPermission);
}

// The file a writer puts its output in place of: the path itself, or where the links at it lead
// (the user's link stays a link and the file it names gets the new bytes, its replacement made
// beside it, in its own folder). A link is looked through only where the kernel would follow it
// (linkMayBeFollowed). A file of several names (hard links) is refused: a replacement would be
// one name only and the others would keep the old bytes. A character device or a pipe (a link
// to /dev/null, the usual way to throw an output away) is written into as the shell's ">" does
// where `writeInto` is given (it is set then), and refused otherwise; a block device or a
// socket is refused. None is ever replaced.
Result<std::string> resolveOutput(const std::string& path, bool* writeInto) {
  if (writeInto != nullptr) *writeInto = false;
  std::string at = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at;  // nothing there yet: a new file of that name
    if (S_ISLNK(st.st_mode)) {
      if (auto may = linkMayBeFollowed(path, at, st); !may) return may.error();
      std::vector<char> buf(4096);
      ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size())
        return PathError("write", path, n < 0 ? errno : ENAMETOOLONG);
      std::string to(buf.data(), static_cast<size_t>(n));
      size_t slash = at.rfind('/');
      if (!to.empty() && to[0] != '/' && slash != std::string::npos) to = at.substr(0, slash + 1) + to;
      at = std::move(to);
      continue;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      return Error("write " + path +
                       ": the file has other names (hard links), which a replaced file would no longer be; "
                       "nothing was written (give the output a file of its own, or name one of the links "
                       "as a symbolic link)",
                   ErrorKind::kExists);
    }
    // A folder is answered by the rename that meets it ("is a directory").
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return at;
    if (writeInto != nullptr && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
      *writeInto = true;
      return at;
    }
    return internal::notReplaced(path, at, st.st_mode);
  }
  return PathError("write", path, ELOOP);
}

Result<std::string> outputTarget(const std::string& path) { return resolveOutput(path, nullptr); }

// Opens the device or pipe `at` (found by resolveOutput) for writing into it, as the shell's ">"
// does, never through a link and without waiting: a pipe that no program reads is refused at
// once instead of hanging the run. "write SHOWN: ..." on failure.
Result<int> openToWriteInto(const std::string& at, const std::string& shown) {
  internal::Fd f(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENXIO)
      return Error("write " + shown + ": " + (at == shown ? std::string("it") : at) +
                       " is a pipe that no program reads; nothing was written",
                   ErrorKind::kIO);
    return PathError("write", shown, errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return PathError("write", shown, errno);
  // Something else took the name since it was looked at: never written into in place.
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return internal::notReplaced(shown, at, st.st_mode);
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  return f.release();
}

// The bytes written into the device or pipe `at`; a stop before the first byte writes nothing.
Status writeInto(const std::string& at, const std::string& shown, std::string_view data) {
  if (StopRequested()) return StoppedWriting();
  auto fd = openToWriteInto(at, shown);
  if (!fd) return fd.error();
  internal::Fd f(*fd);
  if (auto st = internal::WriteAllTo(f.fd, shown, data); !st) return st;
  if (::close(f.release()) != 0) return PathError("write", shown, errno);
  return OkStatus();
}

}  // namespace

Result<ClaimedTemporary> TemporaryForANewName(const std::string& path) {
  std::string tmp;
  int fd = makeWriterTemporaryBeside(path, &tmp, false);
  if (fd < 0) return PathError("open", path, errno);
  return ClaimedTemporary(fd, tmp);
}

Result<ClaimedTemporary> TemporaryBeside(const std::string& path) {
  auto target = outputTarget(path);
  if (!target) return target.error();
  std::string tmp;
  int fd = makeWriterTemporaryBeside(*target, &tmp);
  if (fd < 0) return PathError("open", path, errno);
  return ClaimedTemporary(fd, tmp);
}

ClaimedTemporary::~ClaimedTemporary() { Discard(); }

ClaimedTemporary::ClaimedTemporary(ClaimedTemporary&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

ClaimedTemporary& ClaimedTemporary::operator=(ClaimedTemporary&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

void ClaimedTemporary::Discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status ClaimedTemporary::Sync(const std::string& shown) const {
  if (fd_ < 0) return Error("write " + shown + ": the file is not open");
  if (::fsync(fd_) != 0) return PathError("write", shown, errno);
  return OkStatus();
}

Status ClaimedTemporary::PutInPlace(const std::string& target) {
  if (path_.empty()) return Error("write " + target + ": the file is not open");
  auto into = outputTarget(target);
  if (!into) return into.error();
  internal::beforeRename(target);
  if (::rename(path_.c_str(), into->c_str()) != 0) return PathError("write", target, errno);
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return OkStatus();
}

Result<std::string> OutputTarget(const std::string& path) { return outputTarget(path); }

Status ClaimedTemporary::PutInPlaceNoReplace(const std::string& target) {
  if (path_.empty()) return Error("write " + target + ": the file is not open");
  if (auto st = RenameNoReplace(path_, target); !st) return st;
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return OkStatus();
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  direct_ = false;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  if (claim_ >= 0) ::close(claim_);
  claim_ = -1;
}

Status AtomicFileWriter::Open(const std::string& path) {
  discard();
  failed_ = false;
  buffer_.clear();
  bool into = false;
  auto target = resolveOutput(path, &into);
  if (!target) return target.error();
  path_ = *target;
  if (into) {
    if (StopRequested()) return StoppedWriting();
    auto fd = openToWriteInto(path_, path);
    if (!fd) return fd.error();
    fd_ = *fd;
    direct_ = true;
    return OkStatus();
  }
  fd_ = makeWriterTemporaryBeside(path_, &tmp_);
  if (fd_ < 0) return PathError("open", path, errno);
  // The claim stays held through the rename on a descriptor of its own: fd_ is closed first so
  // that its close can report a failed write.
  claim_ = ::dup(fd_);
  return OkStatus();
}

Status AtomicFileWriter::flush() {
  if (auto s = internal::WriteAllTo(fd_, path_, buffer_); !s) {
    discard();
    failed_ = true;
    return s;
  }
  buffer_.clear();
  return OkStatus();
}

Status AtomicFileWriter::Write(std::string_view data) {
  if (fd_ < 0) return Error("write " + path_ + ": the file is not open");
  buffer_ += data;
  if (buffer_.size() >= (1u << 20)) return flush();
  return OkStatus();
}

Status AtomicFileWriter::Commit() {
  if (fd_ < 0) return Error("write " + path_ + ": the file is not open");
  if (auto s = flush(); !s) return s;
  auto fail = [&](Error e) -> Status {
    discard();
    return e;
  };
  if (direct_) {
    // Written into a device or a pipe: nothing to flush to disk or to rename.
    const int fd = fd_;
    fd_ = -1;
    direct_ = false;
    if (::close(fd) != 0) return fail(PathError("write", path_, errno));
    return OkStatus();
  }
  if (::fsync(fd_) != 0) return fail(PathError("sync", path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(PathError("write", path_, errno));
  if (StopRequested()) return fail(StoppedWriting());
  internal::beforeRename(path_);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(PathError("write", path_, errno));
  tmp_.clear();
  ::close(claim_);
  claim_ = -1;
  // Make the rename itself durable; a failure here leaves the new file in place, so ignore it.
  internal::Fd dir(::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return OkStatus();
}

namespace {

Status writeFileAtomic(const std::string& shown, std::string_view data, bool sweep, bool sync) {
  bool into = false;
  auto target = resolveOutput(shown, &into);
  if (!target) return target.error();
  const std::string& path = *target;
  if (into) return writeInto(path, shown, data);
  std::string tmp;
  int made = -1;
  if (sweep) {
    made = makeWriterTemporaryBeside(path, &tmp);
  } else {
    const std::string dir = DirOf(path);
    internal::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    if (d.fd >= 0) made = internal::makeWriterTemporary(d.fd, BaseOf(path), &name);
    if (made >= 0) tmp = dir + "/" + name;
  }
  internal::Fd f(made);
  if (f.fd < 0) return PathError("open", shown, errno);
  // The claim, held through the rename (closing `f` first lets its close report a failure).
  internal::Fd claim(::dup(f.fd));
  auto fail = [&](Error e) -> Status {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = internal::WriteAllTo(f.fd, shown, data); !s) return fail(s.error());
  if (sync && ::fsync(f.fd) != 0) return fail(PathError("sync", shown, errno));
  if (::close(f.release()) != 0) return fail(PathError("write", shown, errno));
  if (StopRequested()) return fail(StoppedWriting());
  internal::beforeRename(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathError("write", shown, errno));
  if (!sync) return OkStatus();
  // Make the rename itself durable; a failure here leaves the new file in place, so ignore it.
  internal::Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return OkStatus();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  return writeFileAtomic(path, data, true, true);
}

Status WriteFileAtomicUnsynced(const std::string& path, std::string_view data) {
  return writeFileAtomic(path, data, false, false);
}

Status SyncWrittenFiles(const std::vector<std::string>& paths) {
  // A path that is a link was written where the link leads: that file and its folder are the
  // ones flushed. A device or pipe written into has nothing to flush.
  std::vector<std::string> files;
  files.reserve(paths.size());
  for (const auto& p : paths) {
    bool into = false;
    auto target = resolveOutput(p, &into);
    if (!into) files.push_back(target ? *target : p);
  }
  // First the writeback of every file is started, without waiting: the flushes that follow then
  // wait for writes already under way, mostly together, instead of one after another.
  for (const auto& p : files) {
    internal::Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd >= 0) (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  std::set<std::string> folders;
  for (const auto& p : files) {
    internal::Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return PathError("sync", p, errno);
    if (::fdatasync(f.fd) != 0) return PathError("sync", p, errno);
    folders.insert(DirName(p));
  }
  // The names: each folder that holds one of the files, once.
  for (const auto& d : folders) {
    internal::Fd f(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return PathError("sync", d, errno);
    if (::fsync(f.fd) != 0 && errno != EINVAL) return PathError("sync", d, errno);
  }
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  internal::beforeRename(to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return OkStatus();
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return LinkError("rename", from, to, err);
  // The file system cannot rename without replacing: a hard link fails when `to` exists, so
  // link then unlink gives the same guarantee for files.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return LinkError("rename", from, to, errno);
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return LinkError("rename", from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
    return OkStatus();
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    if (!internal::linkUnsupported(e)) return LinkError("rename", from, to, e);
    // Neither a rename that keeps what is there nor a hard link (exFAT, FAT through FUSE): the
    // name is looked at just before a plain rename. Runs of this program that write one folder
    // are kept apart by its claim, so only another program could take the name in between.
    if (::lstat(to.c_str(), &st) == 0) return LinkError("rename", from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
    return OkStatus();
  }
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return LinkError("rename", from, to, e);
  }
  return OkStatus();
}

Error StoppedWriting() { return Error("stopped; nothing was written", ErrorKind::kStopped); }

}  // namespace platform
