#include "internal/platform/claims.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "internal/platform/hash.h"
#include "internal/platform/writer_parts.h"

namespace platform {

namespace internal {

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
  std::string head(1, '.');
  head += base;
  if (head.size() + tailBytes <= kMaxNameBytes) return head;
  size_t keep = kMaxNameBytes - tailBytes - 9;
  while (keep > 1 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) keep--;
  return head.substr(0, keep) + "~" + SHA256Hex(base).substr(0, 8);
}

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

}  // namespace internal

bool ChangedBeforeThisRun(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const struct timespec& start = internal::kRunStart;
  return st.st_mtim.tv_sec < start.tv_sec ||
         (st.st_mtim.tv_sec == start.tv_sec && st.st_mtim.tv_nsec < start.tv_nsec);
}

bool ClaimedByARun(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // cannot tell: leave it
  const bool held = internal::claimHeld(fd);
  ::close(fd);
  return held;
}

}  // namespace platform
