#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/errno_text.h"
#include "internal/platform/files_internal.h"
#include "internal/platform/process.h"
#include "internal/platform/unicode.h"

namespace platform {

namespace {

// When this run began: temporaries of the atomic writers older than that are left over from a
// run that was stopped (or killed) before it could remove them.
const struct timespec kRunStart = [] {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}();

// Six letters and digits for a temporary's name.
std::string randomNamePart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       (static_cast<uint64_t>(::getpid()) << 32);
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// The claim of a temporary entry: a shared record lock of the whole entry, owned by its open
// description (so the kernel drops it when the process ends, however it ends). Record locks and
// the folder claims of platform::ClaimFolder (flock) never meet, so a temporary folder can be
// the watched or tidied folder of a test.
bool lockTemporary(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Opens the entry and takes its claim; -1 when it cannot be opened or locked.
int claimTemporary(const char* path, bool folder) {
  int fd = ::open(path, (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (!lockTemporary(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when a running program holds the claim of the open entry.
bool claimHeld(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: leave it
  return fl.l_type != F_UNLCK;
}

// A name the atomic writers give the temporaries of the entry `base`: ".BASE.tmp-XXXXXX", six
// letters or digits. Only the temporaries of the output being written match: a user's own
// ".thesis.docx.tmp-a1B2c3" beside another output is never one of ours.
bool isWriterTemporaryOf(std::string_view name, std::string_view base) {
  constexpr std::string_view kMark = ".tmp-";
  if (base.empty() || name.size() != 1 + base.size() + kMark.size() + 6 || name[0] != '.') return false;
  if (name.substr(1, base.size()) != base || name.substr(1 + base.size(), kMark.size()) != kMark)
    return false;
  for (char c : name.substr(name.size() - 6)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Removes the regular files in the open folder `dirFd` whose name `ours` accepts and that last
// changed before `before`. Nothing else in the folder is touched, and a failure changes nothing.
void removeFilesChangedBefore(int dirFd, const std::function<bool(std::string_view)>& ours,
                              const struct timespec& before) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  constexpr int kMaxEntries = 1 << 20;  // a folder's listing has a budget too
  int seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxEntries) break;
    if (!ours(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool older = st.st_mtim.tv_sec < before.tv_sec ||
                       (st.st_mtim.tv_sec == before.tv_sec && st.st_mtim.tv_nsec < before.tv_nsec);
    if (!older) continue;
    // A temporary a live run is writing carries its claim: it stays, however old.
    int f = ::openat(fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) continue;
    const bool held = claimHeld(f);
    ::close(f);
    if (!held) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

// Removes, once a run for each output, the writers' temporaries of the entry `base` in the open
// folder `dirFd` that are older than this run: the ones a stopped run could not remove. Only
// regular files with the exact name of that output's temporaries.
void removeStaleTemporaries(int dirFd, const std::string& base) {
  struct stat dst {};
  if (::fstat(dirFd, &dst) != 0) return;
  static std::mutex mu;
  static std::set<std::tuple<dev_t, ino_t, std::string>> swept;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (swept.size() > 4096) swept.clear();  // a long-running service writes many outputs
    if (!swept.insert({dst.st_dev, dst.st_ino, base}).second) return;
  }
  removeFilesChangedBefore(
      dirFd, [&](std::string_view name) { return isWriterTemporaryOf(name, base); }, kRunStart);
}

// Makes the temporary ".BASE.tmp-XXXXXX" of the entry `base` in the open folder `dirFd`, rw-------,
// and returns it open for reading and writing with its claim taken (the record lock the sweeps
// look for, held while this open file lives), its name in `*tmp`. Where the file system has
// unnamed files the claim comes before the name, so no sweep ever sees the name unclaimed.
// -1 with errno set on failure.
int makeWriterTemporary(int dirFd, const std::string& base, std::string* tmp) {
  int unnamed = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    if (lockTemporary(unnamed)) {
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
      for (int attempt = 0; attempt < 64; attempt++) {
        std::string name = "." + base + ".tmp-" + randomNamePart();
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
    std::string name = "." + base + ".tmp-" + randomNamePart();
    int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)lockTemporary(fd);
      *tmp = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// makeWriterTemporary beside `path`; the temporary's full path in `*tmp`.
int makeWriterTemporaryBeside(const std::string& path, std::string* tmp);

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status WriteAllTo(int fd, const std::string& path, std::string_view data) {
  if (int err = WriteAll(fd, data); err != 0) return PathError("write", path, err);
  return OkStatus();
}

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

int makeWriterTemporaryBeside(const std::string& path, std::string* tmp) {
  const std::string dir = DirOf(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return -1;
  removeStaleTemporaries(d.fd, BaseOf(path));
  std::string name;
  int fd = makeWriterTemporary(d.fd, BaseOf(path), &name);
  if (fd >= 0) *tmp = dir + "/" + name;
  return fd;
}

}  // namespace

void RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // File times come from the kernel's coarse clock, which can stand a few milliseconds behind
  // the clock read at start: a file this process wrote at once may look older than the start.
  // A margin of two seconds keeps such a write; a file left by a crash just before it goes on
  // the next run.
  struct timespec before = kRunStart;
  before.tv_sec -= 2;
  removeFilesChangedBefore(fd, ours, before);
  ::close(fd);
}

Result<ClaimedTemporary> TemporaryBeside(const std::string& path) {
  std::string tmp;
  int fd = makeWriterTemporaryBeside(path, &tmp);
  if (fd < 0) return PathError("open", path, errno);
  ClaimedTemporary out(fd, tmp);
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) return PathError("chmod", path, errno);
  return out;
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
  if (::rename(path_.c_str(), target.c_str()) != 0) return PathError("write", target, errno);
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return OkStatus();
}

bool ChangedBeforeThisRun(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec < kRunStart.tv_sec ||
         (st.st_mtim.tv_sec == kRunStart.tv_sec && st.st_mtim.tv_nsec < kRunStart.tv_nsec);
}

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
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", path, errno);
  return ReadFd(f.fd, path, static_cast<size_t>(-1), nullptr);
}

Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* truncated) {
  if (truncated) *truncated = false;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", path, errno);
  return ReadFd(f.fd, path, limit, truncated);
}

Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t n) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", path, errno);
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
  std::string size = limit >= (1u << 20) && limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                    : std::to_string(limit) + " bytes";
  return Error("read " + path + ": larger than " + size);
}

// Opens a file a user named for reading: without waiting (a named pipe fails at once instead of
// hanging), checked with fstat to be a regular file of at most `limit` bytes, and then switched
// back to blocking reads.
Result<int> openRegularFile(const std::string& path, uint64_t limit) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return PathError("stat", path, errno);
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
  Fd f(*fd);
  bool truncated = false;
  auto data = ReadFd(f.fd, path, limit, &truncated);
  if (data && truncated) return tooLargeError(path, limit);  // it grew while we read
  return data;
}

Status StreamRegularFile(const std::string& path, uint64_t limit,
                         const std::function<void(std::string_view)>& piece) {
  auto fd = openRegularFile(path, limit);
  if (!fd) return fd.error();
  Fd f(*fd);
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
    if (got > limit - total) return tooLargeError(path, limit);  // it grew while we read
    total += got;
    piece(std::string_view(buf, got));
  }
}

Status WriteFile(const std::string& path, std::string_view data) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return PathError("open", path, errno);
  if (auto st = WriteAllTo(f.fd, path, data); !st) return st;
  if (::close(f.release()) != 0) return PathError("close", path, errno);
  return OkStatus();
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
  if (claim_ >= 0) ::close(claim_);
  claim_ = -1;
}

Status AtomicFileWriter::Open(const std::string& path) {
  discard();
  failed_ = false;
  buffer_.clear();
  path_ = path;
  fd_ = makeWriterTemporaryBeside(path, &tmp_);
  if (fd_ < 0) return PathError("open", path, errno);
  // The claim stays held through the rename on a descriptor of its own: fd_ is closed first so
  // that its close can report a failed write.
  claim_ = ::dup(fd_);
  // Keep the permissions of the file being replaced; a new file gets rw-r--r--.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (::fchmod(fd_, mode) != 0) {
    Error e = PathError("chmod", path_, errno);
    discard();
    return e;
  }
  return OkStatus();
}

Status AtomicFileWriter::flush() {
  if (auto s = WriteAllTo(fd_, path_, buffer_); !s) {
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
  if (::fsync(fd_) != 0) return fail(PathError("sync", path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(PathError("write", path_, errno));
  if (StopRequested()) return fail(StoppedWriting());
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(PathError("write", path_, errno));
  tmp_.clear();
  ::close(claim_);
  claim_ = -1;
  // Make the rename itself durable; a failure here leaves the new file in place, so ignore it.
  Fd dir(::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return OkStatus();
}

namespace {

Status writeFileAtomic(const std::string& path, std::string_view data, bool sweep, bool sync) {
  std::string tmp;
  int made = -1;
  if (sweep) {
    made = makeWriterTemporaryBeside(path, &tmp);
  } else {
    const std::string dir = DirOf(path);
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    if (d.fd >= 0) made = makeWriterTemporary(d.fd, BaseOf(path), &name);
    if (made >= 0) tmp = dir + "/" + name;
  }
  Fd f(made);
  if (f.fd < 0) return PathError("open", path, errno);
  // The claim, held through the rename (closing `f` first lets its close report a failure).
  Fd claim(::dup(f.fd));
  auto fail = [&](Error e) -> Status {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return e;
  };
  // Keep the permissions of the file being replaced; a new file gets rw-r--r--.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (::fchmod(f.fd, mode) != 0) return fail(PathError("chmod", path, errno));
  if (auto s = WriteAllTo(f.fd, path, data); !s) return fail(s.error());
  if (sync && ::fsync(f.fd) != 0) return fail(PathError("sync", path, errno));
  if (::close(f.release()) != 0) return fail(PathError("write", path, errno));
  if (StopRequested()) return fail(StoppedWriting());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathError("write", path, errno));
  if (!sync) return OkStatus();
  // Make the rename itself durable; a failure here leaves the new file in place, so ignore it.
  Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

void RemoveStaleTemporariesOf(const std::string& dir, const std::set<std::string>& outputs) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) return;
  constexpr size_t kAround = std::string_view("..tmp-XXXXXX").size();
  removeFilesChangedBefore(
      f.fd,
      [&](std::string_view name) {
        if (name.size() <= kAround || name[0] != '.') return false;
        std::string base(name.substr(1, name.size() - kAround));
        return outputs.count(base) > 0 && isWriterTemporaryOf(name, base);
      },
      kRunStart);
}

Status SyncWrittenFiles(const std::vector<std::string>& paths) {
  // First the writeback of every file is started, without waiting: the flushes that follow then
  // wait for writes already under way, mostly together, instead of one after another.
  for (const auto& p : paths) {
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd >= 0) (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  std::set<std::string> folders;
  for (const auto& p : paths) {
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return PathError("sync", p, errno);
    if (::fdatasync(f.fd) != 0) return PathError("sync", p, errno);
    folders.insert(DirName(p));
  }
  // The names: each folder that holds one of the files, once.
  for (const auto& d : folders) {
    Fd f(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return PathError("sync", d, errno);
    if (::fsync(f.fd) != 0 && errno != EINVAL) return PathError("sync", d, errno);
  }
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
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
  if (::link(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return LinkError("rename", from, to, e);
  }
  return OkStatus();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return static_cast<uint64_t>(st.st_size);
}

std::string CleanPath(const std::string& path) {
  // The shortest path that names the same place, by text alone: repeated slashes become one,
  // "." parts go, each ".." takes away the part before it (at the root it is dropped; in a
  // relative path with nothing left to take away it stays), and no slash ends the result except
  // the root itself; an empty result is ".".
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string WorkingDir() {
  // Prefer $PWD when it names the working folder (same device and inode), so paths keep the
  // links the user typed.
  const char* pwd = std::getenv("PWD");
  struct stat a {
  }, b{};
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return pwd;
  }
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string wd = WorkingDir();
  if (wd.empty()) return CleanPath(path);
  return CleanPath(wd + "/" + path);
}

std::string TempDirPath() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] != '\0') return t;
  return "/tmp";
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

namespace {

// The head of a temporary folder's name while it is being made and claimed.
constexpr std::string_view kClaimingHead = ".claiming-";

std::string TempBase(std::string_view prefix) {
  std::string dir = TempDirPath();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/corvalen-" + std::string(prefix) + "-XXXXXX";
}

void RemoveTree(const std::string& path);

}  // namespace

namespace {

bool isNameLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

namespace internal {

bool IsTemporaryName(std::string_view name) {
  // "corvalen-PREFIX-XXXXXX" with an optional ".ext": PREFIX of lower-case letters, digits and
  // dashes, XXXXXX the six random letters and digits every temporary's name ends with. A name a
  // user picks for a file or folder of their own ("corvalen-notes.txt", "corvalen-share") lacks
  // the random part.
  constexpr std::string_view kHead = "corvalen-";
  if (!name.starts_with(kHead)) return false;
  name.remove_prefix(kHead.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (char c : name.substr(0, dash)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  std::string_view tail = name.substr(dash + 1);
  if (tail.size() < 6) return false;
  for (char c : tail.substr(0, 6)) {
    if (!isNameLetter(c)) return false;
  }
  std::string_view ext = tail.substr(6);
  if (ext.empty()) return true;
  if (ext[0] != '.' || ext.size() < 2 || ext.size() > 9) return false;
  for (char c : ext.substr(1)) {
    if (!isNameLetter(c)) return false;
  }
  return true;
}

}  // namespace internal

void SweepAbandonedTemporaries() {
  const std::string dir = TempDirPath();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  // Only what this program made and a run of it claimed: a name of the temporaries' own shape,
  // an entry of this user carrying the claim mark exactly (a file rw------- and sticky, a folder
  // rwx------ and sticky), and a lock no running program holds. Anything else stays, whatever
  // its age: a user's "corvalen-..." file or folder, an output a user wrote there, an entry of
  // another account, a folder shared with others.
  std::vector<std::pair<std::string, bool>> candidates;
  constexpr int kMaxEntries = 1 << 20;  // a listing has a budget too
  int seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxEntries) break;
    std::string_view name(e->d_name);
    // A folder still under its making name was being claimed: its lock and mark come within
    // moments of its making, so one without either for a minute belongs to no running program.
    const bool making =
        name.starts_with(kClaimingHead) && internal::IsTemporaryName(name.substr(kClaimingHead.size()));
    if (!making && !internal::IsTemporaryName(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != ::getuid()) continue;
    const mode_t perm = st.st_mode & 07777;
    bool ours = false;
    if (S_ISDIR(st.st_mode)) {
      ours =
          perm == (0700 | S_ISVTX) || (making && perm == 0700 && st.st_mtim.tv_sec < kRunStart.tv_sec - 60);
    } else if (S_ISREG(st.st_mode)) {
      ours = !making && perm == (0600 | S_ISVTX) && st.st_nlink == 1;
    }
    if (ours) candidates.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  for (const auto& [name, folder] : candidates) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(),
                    (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    const bool held = claimHeld(fd);
    ::close(fd);
    if (held) continue;  // a running program holds it
    if (folder) {
      RemoveTree(path);
    } else {
      ::unlink(path.c_str());
    }
  }
}

void SweepAbandonedTemporariesOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SweepAbandonedTemporaries(); });
}

Result<std::string> MakeClaimedBuildFolder(const std::string& dir, const std::string& name,
                                           const std::string& shown, FileDesc* claim) {
  std::string tmpl = JoinPath(dir, "." + name + ".build-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return PathError("mkdir", shown, errno);
  std::string made = buf.data();
  int fd = claimTemporary(made.c_str(), true);
  if (fd < 0 || ::fchmod(fd, 0755) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(made.c_str());
    return PathError("mkdir", shown, e);
  }
  *claim = FileDesc(fd);
  return made;
}

bool ClaimedByARun(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // cannot tell: leave it
  const bool held = claimHeld(fd);
  ::close(fd);
  return held;
}

Error StoppedWriting() { return Error("stopped; nothing was written", ErrorKind::kStopped); }

TempFile::TempFile(std::string_view prefix, std::string_view suffix) {
  SweepAbandonedTemporariesOnce();
  // An unnamed file is claimed and marked first and only then given its name, so the name never
  // stands unclaimed: a run killed at any moment leaves nothing that looks like a program's
  // that does not claim its files.
  int unnamed = ::open(TempDirPath().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0 && (!lockTemporary(unnamed) || ::fchmod(unnamed, 0600 | S_ISVTX) != 0)) {
    ::close(unnamed);
    unnamed = -1;
  }
  if (unnamed >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    for (int attempt = 0; attempt < 64; attempt++) {
      std::string name = TempBase(prefix);
      name.replace(name.size() - 6, 6, randomNamePart());
      name += suffix;
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        lock_ = unnamed;
        path_ = std::move(name);
        return;
      }
      if (errno != EEXIST) break;
    }
    ::close(unnamed);
  }
  // A file system without unnamed files: the file is named first and claimed right after.
  std::string tmpl = TempBase(prefix) + std::string(suffix);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd >= 0) {
    if (lockTemporary(fd)) ::fchmod(fd, 0600 | S_ISVTX);  // the claim mark: its lock is held
    lock_ = fd;
    path_ = name.data();
  }
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), lock_(other.lock_) {
  other.path_.clear();
  other.lock_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(lock_);
    path_ = std::move(other.path_);
    lock_ = other.lock_;
    other.path_.clear();
    other.lock_ = -1;
  }
  return *this;
}

std::string TempFile::Release() {
  std::string p = std::move(path_);
  path_.clear();
  // The file is the caller's now: no mark of a claim that is no longer held.
  if (lock_ >= 0) {
    ::fchmod(lock_, 0600);
    ::close(lock_);
  }
  lock_ = -1;
  return p;
}

TempDir::TempDir(std::string_view prefix) {
  SweepAbandonedTemporariesOnce();
  // The folder is made under a name of its own (kClaimingHead), claimed and marked, and only
  // then renamed to its "corvalen-" name, so that name never stands unclaimed. A run killed
  // before the rename leaves the making name, which the sweep knows.
  std::string tmpl = TempBase(prefix);
  const size_t slash = tmpl.rfind('/');
  std::string making = tmpl.substr(0, slash + 1) + std::string(kClaimingHead) + tmpl.substr(slash + 1);
  std::vector<char> name(making.begin(), making.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return;
  const std::string made = name.data();
  const std::string final = tmpl.substr(0, tmpl.size() - 6) + made.substr(made.size() - 6);
  lock_ = claimTemporary(made.c_str(), true);
  if (lock_ >= 0) ::fchmod(lock_, 0700 | S_ISVTX);  // the claim mark: its lock is held
  if (lock_ >= 0 && ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) {
    path_ = final;
    return;
  }
  // The name is taken (or the folder could not be claimed): the folder stays under its making
  // name, claimed as before, and is removed with the object as ever.
  path_ = made;
}

namespace {

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    // A folder without write or search permission inside: open it up and try once more.
    std::filesystem::recursive_directory_iterator it(
        path, std::filesystem::directory_options::skip_permission_denied, ec);
    ::chmod(path.c_str(), 0700);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace

TempDir::~TempDir() {
  RemoveTree(path_);
  if (lock_ >= 0) ::close(lock_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), lock_(other.lock_) {
  other.path_.clear();
  other.lock_ = -1;
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    RemoveTree(path_);
    if (lock_ >= 0) ::close(lock_);
    path_ = std::move(other.path_);
    lock_ = other.lock_;
    other.path_.clear();
    other.lock_ = -1;
  }
  return *this;
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace platform

#include <dirent.h>

#include <algorithm>

namespace platform {

std::string FolderProblem(const Error& e, std::string_view path) {
  const std::string p(path);
  if (Is(e, ErrorKind::kNotFound)) return "the folder " + p + " does not exist";
  if (Is(e, ErrorKind::kNotDirectory)) return p + " is a file, not a folder";
  if (Is(e, ErrorKind::kPermission)) return "the folder " + p + " may not be opened (permission denied)";
  return "the folder " + p + " could not be read (" + e.message() + ")";
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return PathError("list folder", path, e);
  }
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return PathError("list folder", path, e);
      }
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else if (S_ISLNK(st.st_mode))
          type = DT_LNK;
        else if (S_ISREG(st.st_mode))
          type = DT_REG;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_link = type == DT_LNK;
    e.is_regular = type == DT_REG;
    out.push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, e);
  }
  return OkStatus();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return OkStatus();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return OkStatus();
  int e2 = errno;
  // Report the error that fits what is there: rmdir's, unless it failed because the path is not
  // a folder, in which case unlink's error is the one that tells why the file stayed.
  if (e2 != ENOTDIR) e = e2;
  return PathError("remove", path, e);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("unlinkat " + path + ": " + ErrnoText(ec.value()), ErrnoKind(ec.value()));
  return OkStatus();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(std::string(b));
  if (b.empty()) return CleanPath(std::string(a));
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
  return CleanPath(dir);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string LowerExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return unicode::ToLower(path.substr(i - 1));
  }
  return "";
}

Result<std::string> RelPath(const std::string& basepath, const std::string& targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base = "";
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) {
    return Error("Rel: can't make " + targpath + " relative to " + basepath, ErrorKind::kInvalid);
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0 && bi - b0 == 2) {
    return Error("Rel: can't make " + targpath + " relative to " + basepath, ErrorKind::kInvalid);
  }
  if (b0 != bl) {
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += "/";
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

// ---- Beneath a folder held open ----

FileDesc::~FileDesc() {
  if (fd_ >= 0) ::close(fd_);
}

FileDesc& FileDesc::operator=(FileDesc&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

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
    if (joined.empty()) joined = ".";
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

Result<std::string> ReadOpenFile(int fd, const std::string& shown, size_t limit, bool* truncated) {
  return ReadFd(fd, shown, limit, truncated);
}

Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data,
                         const std::string& shown) {
  removeStaleTemporaries(dirFd, name);
  std::string tmp;
  FileDesc f(makeWriterTemporary(dirFd, name, &tmp));
  if (!f.ok()) return PathError("open", shown, errno);
  // The claim, held through the rename (closing `f` first lets its close report a failure).
  FileDesc claim(::dup(f.get()));
  auto fail = [&](Error e) -> Status {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return e;
  };
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  if (::fchmod(f.get(), mode) != 0) return fail(PathError("chmod", shown, errno));
  if (int err = WriteAll(f.get(), data); err != 0) return fail(PathError("write", shown, err));
  if (::fsync(f.get()) != 0) return fail(PathError("sync", shown, errno));
  if (::close(f.release()) != 0) return fail(PathError("close", shown, errno));
  if (StopRequested()) return fail(StoppedWriting());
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
  if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) != 0)
    return LinkError("rename", shownFrom, shownTo, errno);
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

Result<FileDesc> LockExclusive(const std::string& lockPath) {
  FileDesc fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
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
