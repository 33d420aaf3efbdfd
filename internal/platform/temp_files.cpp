#include "internal/platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/platform/files_internal.h"
#include "internal/platform/paths.h"
#include "internal/platform/writer_parts.h"

namespace platform {

namespace {

// The head of a temporary folder's name while it is being made and claimed.
constexpr std::string_view kClaimingHead = ".claiming-";

std::string TempBase(std::string_view prefix) {
  std::string dir = TempDirPath();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/corvalen-" + std::string(prefix) + "-XXXXXX";
}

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
      ours = perm == (0700 | S_ISVTX) ||
             (making && perm == 0700 && st.st_mtim.tv_sec < internal::kRunStart.tv_sec - 60);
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
    const bool held = internal::claimHeld(fd);
    ::close(fd);
    if (held) continue;  // a running program holds it
    if (folder) {
      RemoveTree(path);
    } else {
      if (name.starts_with("corvalen-" + std::string(internal::kWritesPrefix) + "-"))
        internal::sweepNotedEntries(path);
      ::unlink(path.c_str());
    }
  }
}

void SweepAbandonedTemporariesOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SweepAbandonedTemporaries(); });
}

TempFile::TempFile(std::string_view prefix, std::string_view suffix) {
  SweepAbandonedTemporariesOnce();
  // An unnamed file is claimed and marked first and only then given its name, so the name never
  // stands unclaimed: a run killed at any moment leaves nothing that looks like a program's
  // that does not claim its files.
  int unnamed = ::open(TempDirPath().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0 && (!internal::lockTemporary(unnamed) || ::fchmod(unnamed, 0600 | S_ISVTX) != 0)) {
    ::close(unnamed);
    unnamed = -1;
  }
  if (unnamed >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    for (int attempt = 0; attempt < 64; attempt++) {
      std::string name = TempBase(prefix);
      name.replace(name.size() - 6, 6, internal::randomNamePart());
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
    if (internal::lockTemporary(fd)) ::fchmod(fd, 0600 | S_ISVTX);  // the claim mark: its lock is held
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
  lock_ = internal::claimTemporary(made.c_str(), true);
  if (lock_ >= 0) ::fchmod(lock_, 0700 | S_ISVTX);  // the claim mark: its lock is held
  if (lock_ >= 0 && ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) {
    path_ = final;
    return;
  }
  // The name is taken (or the folder could not be claimed): the folder stays under its making
  // name, claimed as before, and is removed with the object as ever.
  path_ = made;
}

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
