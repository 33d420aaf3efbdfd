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
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/errno_text.h"
#include "internal/platform/files_internal.h"
#include "internal/platform/hash.h"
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

// The longest name a folder entry may have on the file systems we write to.
constexpr size_t kMaxNameBytes = 255;

// The start of the hidden names made beside the entry `base` ("." + base), short enough that
// the name with `tailBytes` more bytes fits in a folder: a long name keeps as much of its start
// as fits (never cutting a character in two), then "~" and eight letters of its digest, so the
// temporaries of two long names that start alike still differ.
std::string hiddenHeadFor(std::string_view base, size_t tailBytes) {
  std::string head = "." + std::string(base);
  if (head.size() + tailBytes <= kMaxNameBytes) return head;
  size_t keep = kMaxNameBytes - tailBytes - 9;
  while (keep > 1 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) keep--;
  return head.substr(0, keep) + "~" + SHA256Hex(base).substr(0, 8);
}

constexpr std::string_view kTmpMark = ".tmp-";
constexpr std::string_view kBuildMark = ".build-";

bool isNamePart(std::string_view six) {
  if (six.size() != 6) return false;
  for (char c : six) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The head of the atomic writers' temporaries of `base`: ".BASE" (shortened for a long name).
std::string writerHeadOf(std::string_view base) { return hiddenHeadFor(base, kTmpMark.size() + 6); }

// A name the atomic writers give the temporaries of the entry `base`: ".BASE.tmp-XXXXXX", six
// letters or digits (the head shortened for a long name). Only the temporaries of the output
// being written match: a user's own ".thesis.docx.tmp-a1B2c3" beside another output is never one
// of ours.
bool isWriterTemporaryOf(std::string_view name, std::string_view base) {
  if (base.empty()) return false;
  const std::string head = writerHeadOf(base);
  if (name.size() != head.size() + kTmpMark.size() + 6 || !name.starts_with(head)) return false;
  if (name.substr(head.size(), kTmpMark.size()) != kTmpMark) return false;
  return isNamePart(name.substr(name.size() - 6));
}

// errno values of a chmod the file system cannot do: FAT and exFAT drivers that keep no modes,
// NTFS and FAT through FUSE without a chmod of their own. Such a disk is written all the same.
bool chmodUnsupported(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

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

// The file a writer puts its output in place of: the path itself, or where the links at it lead
// (the user's link stays a link and the file it names gets the new bytes, its replacement made
// beside it, in its own folder). A file of several names (hard links) is refused: a replacement
// would be one name only and the others would keep the old bytes.
Result<std::string> outputTarget(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at;  // nothing there yet: a new file of that name
    if (S_ISLNK(st.st_mode)) {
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
    return at;
  }
  return PathError("write", path, ELOOP);
}

// ---- The run's record of where it makes hidden entries ----
// Before a run makes a temporary or a build folder beside an output, it notes the folder and the
// entry's name head in a file of its own in the temporary folder ("corvalen-writes-XXXXXX",
// claimed and marked as TempFile's are). A run that ends normally removes the record; the next
// run of any command sweeps a killed run's record: in each noted folder, the entries of that
// head that no running program claims and that are older than that run go (a build folder
// caught between its renames is first put back as it was, SettleAbandonedBuild).
constexpr std::string_view kWritesPrefix = "writes";

std::atomic<bool> gNoteWrites{false};

class writesRecord {
 public:
  void Note(char kind, const std::string& dir, const std::string& head) {
    if (!gNoteWrites.load(std::memory_order_relaxed) || dir.empty() || dir[0] != '/') return;
    std::string entry;
    entry.push_back(kind);
    entry.push_back('\0');
    entry += dir;
    entry.push_back('\0');
    entry += head;
    entry.push_back('\0');
    std::lock_guard<std::mutex> lock(mu_);
    if (noted_.count(entry) != 0) return;
    if (fd_ < 0) {
      file_ = std::make_unique<TempFile>(kWritesPrefix);
      if (!file_->ok()) return;
      fd_ = ::open(file_->path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      if (fd_ < 0) return;
    }
    if (noted_.size() > 100000) noted_.clear();  // a long service notes again; the record grows a little
    if (WriteAll(fd_, entry) == 0) noted_.insert(std::move(entry));
  }

  void Drop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    file_.reset();
    noted_.clear();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<TempFile> file_;
  int fd_ = -1;
  std::set<std::string> noted_;
};

writesRecord& runRecord() {
  static writesRecord record;
  return record;
}

// The folder of an open descriptor, for the record; empty when it cannot be told.
std::string folderOfFd(int dirFd) {
  char buf[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Makes the temporary ".BASE.tmp-XXXXXX" of the entry `base` in the open folder `dirFd` and
// returns it open for reading and writing with its claim taken (the record lock the sweeps look
// for, held while this open file lives), its name in `*tmp`. A new output is made rw-rw-rw- less
// the user's umask (the kernel applies it, and a folder's default ACL where it has one); one
// that replaces a regular file gets that file's permissions, set before the name appears. Where
// the file system has unnamed files the claim comes before the name, so no sweep ever sees the
// name unclaimed. `follow` says whether a link at `base` is looked through for the permissions
// to keep. -1 with errno set on failure.
int makeWriterTemporary(int dirFd, const std::string& base, std::string* tmp, bool follow = true,
                        bool keepModeOfBase = true) {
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
  runRecord().Note('t', folderOfFd(dirFd), head);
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

// makeWriterTemporary beside `path`; the temporary's full path in `*tmp`.
int makeWriterTemporaryBeside(const std::string& path, std::string* tmp, bool keepModeOfPath = true);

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

int makeWriterTemporaryBeside(const std::string& path, std::string* tmp, bool keepModeOfPath) {
  const std::string dir = DirOf(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return -1;
  removeStaleTemporaries(d.fd, BaseOf(path));
  std::string name;
  int fd = makeWriterTemporary(d.fd, BaseOf(path), &name, true, keepModeOfPath);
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
  beforeRename(target);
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
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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
  auto target = outputTarget(path);
  if (!target) return target.error();
  path_ = *target;
  fd_ = makeWriterTemporaryBeside(path_, &tmp_);
  if (fd_ < 0) return PathError("open", path, errno);
  // The claim stays held through the rename on a descriptor of its own: fd_ is closed first so
  // that its close can report a failed write.
  claim_ = ::dup(fd_);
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
  beforeRename(path_);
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

Status writeFileAtomic(const std::string& shown, std::string_view data, bool sweep, bool sync) {
  auto target = outputTarget(shown);
  if (!target) return target.error();
  const std::string& path = *target;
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
  if (f.fd < 0) return PathError("open", shown, errno);
  // The claim, held through the rename (closing `f` first lets its close report a failure).
  Fd claim(::dup(f.fd));
  auto fail = [&](Error e) -> Status {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = WriteAllTo(f.fd, shown, data); !s) return fail(s.error());
  if (sync && ::fsync(f.fd) != 0) return fail(PathError("sync", shown, errno));
  if (::close(f.release()) != 0) return fail(PathError("write", shown, errno));
  if (StopRequested()) return fail(StoppedWriting());
  beforeRename(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathError("write", shown, errno));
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
  std::set<std::string, std::less<>> heads;
  for (const auto& o : outputs) heads.insert(writerHeadOf(o));
  constexpr size_t kTail = kTmpMark.size() + 6;
  removeFilesChangedBefore(
      f.fd,
      [&](std::string_view name) {
        if (name.size() <= kTail || name[0] != '.' || !isNamePart(name.substr(name.size() - 6))) return false;
        if (name.substr(name.size() - kTail, kTmpMark.size()) != kTmpMark) return false;
        return heads.count(name.substr(0, name.size() - kTail)) > 0;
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
  beforeRename(to);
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
    if (!linkUnsupported(e)) return LinkError("rename", from, to, e);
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

namespace {

// What a killed run noted in its record (writesRecord): in each folder, the entries of the
// noted head ("<head>XXXXXX") of this user that no running program claims and that are older
// than this run. A temporary file goes; a build folder is settled (SettleAbandonedBuild).
void sweepNotedEntries(const std::string& recordPath) {
  auto text = ReadFilePrefix(recordPath, 64u << 20);
  if (!text) return;
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\0', at);
    if (end == std::string::npos) break;
    parts.emplace_back(text->data() + at, end - at);
    at = end + 1;
  }
  for (size_t i = 0; i + 2 < parts.size(); i += 3) {
    const char kind = parts[i].size() == 1 ? parts[i][0] : '?';
    const std::string dir(parts[i + 1]);
    const std::string head(parts[i + 2]);
    if ((kind != 't' && kind != 'b') || head.size() < 2 || head[0] != '.' ||
        head.find('/') != std::string::npos)
      continue;
    auto entries = ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.name.size() != head.size() + 6 || !e.name.starts_with(head) ||
          !isNamePart(std::string_view(e.name).substr(head.size())))
        continue;
      const std::string path = JoinPath(dir, e.name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
      if (!ChangedBeforeThisRun(path) || ClaimedByARun(path)) continue;
      if (kind == 't' && S_ISREG(st.st_mode)) ::unlink(path.c_str());
      if (kind == 'b' && S_ISDIR(st.st_mode)) SettleAbandonedBuild(path);
    }
  }
}

}  // namespace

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
      if (name.starts_with("corvalen-" + std::string(kWritesPrefix) + "-")) sweepNotedEntries(path);
      ::unlink(path.c_str());
    }
  }
}

void SweepAbandonedTemporariesOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SweepAbandonedTemporaries(); });
}

std::string BuildFolderHead(std::string_view name) {
  return hiddenHeadFor(name, kBuildMark.size() + 6) + std::string(kBuildMark);
}

Result<std::string> MakeClaimedBuildFolder(const std::string& dir, const std::string& name,
                                           const std::string& shown, FileDesc* claim) {
  // Made rwxrwxrwx less the user's umask, as a folder the program makes anywhere else.
  const std::string head = JoinPath(dir, BuildFolderHead(name));
  runRecord().Note('b', AbsPath(dir), BuildFolderHead(name));
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string made = head + randomNamePart();
    if (::mkdir(made.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return PathError("mkdir", shown, errno);
    }
    int fd = claimTemporary(made.c_str(), true);
    if (fd < 0) {
      const int e = errno;
      ::rmdir(made.c_str());
      return PathError("mkdir", shown, e);
    }
    *claim = FileDesc(fd);
    return made;
  }
  return PathError("mkdir", shown, EEXIST);
}

void RemoveStaleBuildFolders(const std::string& dir, const std::string& name) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  const std::string head = BuildFolderHead(name);
  for (const auto& e : *entries) {
    if (e.name.size() != head.size() + 6 || !e.name.starts_with(head)) continue;
    if (!e.is_dir || e.is_link || !isNamePart(std::string_view(e.name).substr(head.size()))) continue;
    const std::string path = JoinPath(dir, e.name);
    // A build another run is putting together carries its claim: it stays.
    if (ChangedBeforeThisRun(path) && !ClaimedByARun(path)) SettleAbandonedBuild(path);
  }
}

namespace {

constexpr std::string_view kSwitchMarker = ".corvalen-switch";
constexpr std::string_view kEarlierFolder = ".corvalen-earlier";

// One entry a build puts in place: whether one stood at its place before, and whether the build
// holds a new one (an entry without one only takes the earlier away).
struct switchEntry {
  std::string name;
  bool earlier = false;
  bool fresh = false;
};

bool entryThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The marker's lines: "E+" or "N-" (an earlier one there or not, a new one or not), then the name.
std::string switchText(const std::vector<switchEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.earlier ? 'E' : 'N';
    out += e.fresh ? '+' : '-';
    out += e.name;
    out += '\n';
  }
  return out;
}

std::vector<switchEntry> readSwitch(const std::string& text) {
  std::vector<switchEntry> out;
  size_t at = 0;
  while (at < text.size() && out.size() < 64) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.size() < 3 || (line[0] != 'E' && line[0] != 'N') || (line[1] != '+' && line[1] != '-'))
      return {};
    std::string name(line.substr(2));
    if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
    out.push_back({std::move(name), line[0] == 'E', line[1] == '+'});
  }
  return out;
}

// Puts a build caught between its renames back as it was before it began, unless its last
// entry is already in place (then the new outputs stand whole and only the earlier ones go):
// each new entry that went in comes out, and each earlier one goes back to its place.
void settleSwitch(const std::string& build, const std::vector<switchEntry>& entries) {
  const std::string dir = DirName(build);
  const std::string earlier = JoinPath(build, std::string(kEarlierFolder));
  const switchEntry& last = entries.back();
  const bool finished = last.fresh ? !entryThere(JoinPath(build, last.name))
                                   : (!last.earlier || entryThere(JoinPath(earlier, last.name)));
  if (finished) return;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string place = JoinPath(dir, it->name);
    const std::string aside = JoinPath(earlier, it->name);
    if (it->fresh && !entryThere(JoinPath(build, it->name))) (void)RemoveAll(place);
    if (it->earlier && entryThere(aside)) (void)::rename(aside.c_str(), place.c_str());
  }
}

}  // namespace

void SettleAbandonedBuild(const std::string& build) {
  struct stat st {};
  if (::lstat(build.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string marker = JoinPath(build, std::string(kSwitchMarker));
  if (auto text = ReadFilePrefix(marker, 64 << 10); text) {
    auto entries = readSwitch(*text);
    if (!entries.empty()) settleSwitch(build, entries);
  }
  (void)RemoveAll(build);
}

Status InstallBuild(const std::string& build, const std::vector<std::string>& names,
                    const std::function<Status(const std::string&, const std::string&)>& earlierIsOurs) {
  const std::string dir = DirName(build);
  std::vector<switchEntry> entries;
  for (const auto& n : names)
    entries.push_back({n, entryThere(JoinPath(dir, n)), entryThere(JoinPath(build, n))});
  if (entries.empty()) return OkStatus();
  const std::string earlier = JoinPath(build, std::string(kEarlierFolder));
  const std::string shown = JoinPath(dir, names.back());
  {
    const std::string marker = JoinPath(build, std::string(kSwitchMarker));
    Fd f(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return PathError("write", shown, errno);
    if (int e = WriteAll(f.fd, switchText(entries)); e != 0) return PathError("write", shown, e);
    if (::fsync(f.fd) != 0) return PathError("write", shown, errno);
    if (::mkdir(earlier.c_str(), 0700) != 0) return PathError("write", shown, errno);
    Fd d(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
  }
  // A new file keeps the permissions of the earlier one of its name.
  for (const auto& e : entries) {
    struct stat had {};
    const std::string built = JoinPath(build, e.name);
    if (!e.fresh || !e.earlier || ::stat(JoinPath(dir, e.name).c_str(), &had) != 0 || !S_ISREG(had.st_mode))
      continue;
    Fd f(::open(built.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) continue;
    if (int err = keepMode(f.fd, had.st_mode & 07777); err != 0)
      return PathError("write", JoinPath(dir, e.name), err);
  }
  if (StopRequested()) return StoppedWriting();
  for (const auto& e : entries) {
    const std::string place = JoinPath(dir, e.name);
    if (e.earlier) {
      const std::string aside = JoinPath(earlier, e.name);
      beforeRename(place);
      if (::rename(place.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        settleSwitch(build, entries);
        return PathError("write", place, err);
      }
      // What stood there is looked at again now that it is out of the way: it may have changed
      // since the caller's first look. One that is no longer ours goes back untouched.
      if (earlierIsOurs) {
        if (auto ours = earlierIsOurs(e.name, aside); !ours) {
          settleSwitch(build, entries);
          return ours;
        }
      }
    }
    if (e.fresh) {
      if (auto put = RenameNoReplace(JoinPath(build, e.name), place); !put) {
        settleSwitch(build, entries);
        if (Is(put.error(), ErrorKind::kExists))
          return Error("write " + place + ": another file took its place meanwhile; nothing was changed",
                       ErrorKind::kExists);
        const std::string& msg = put.error().message();
        const size_t colon = msg.rfind(": ");
        return Error("write " + place + ": " + (colon == std::string::npos ? msg : msg.substr(colon + 2)),
                     put.error().kind());
      }
    }
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  (void)RemoveAll(build);
  return OkStatus();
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

void NoteWritesForTheNextRun() { gNoteWrites.store(true); }

namespace internal {
void DropRunRecord() { runRecord().Drop(); }
void ForceBeneathWalk(bool on) { noOpenat2.store(on); }
void SetChmodForTest(int (*fchmodFn)(int, mode_t)) { gFchmod = fchmodFn != nullptr ? fchmodFn : ::fchmod; }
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
  FileDesc f(makeWriterTemporary(dirFd, name, &tmp, false));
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
  beforeRename(shown);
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
  beforeRename(shownTo);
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
    if (!linkUnsupported(e)) return LinkError("rename", shownFrom, shownTo, e);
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
