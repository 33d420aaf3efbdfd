#include "internal/platform/sweeps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/build_folder.h"
#include "internal/platform/claims.h"
#include "internal/platform/file_io.h"
#include "internal/platform/files_internal.h"
#include "internal/platform/folders.h"
#include "internal/platform/paths.h"
#include "internal/platform/temp_files.h"
#include "internal/platform/writer_parts.h"

namespace platform {

namespace {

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
    const bool held = internal::claimHeld(f);
    ::close(f);
    if (!held) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

// ---- The run's record of where it makes hidden entries ----
// Before a run makes a temporary or a build folder beside an output, it notes the folder and the
// entry's name head in a file of its own in the temporary folder ("corvalen-writes-XXXXXX",
// claimed and marked as TempFile's are). A run that ends normally removes the record; the next
// run of any command sweeps a killed run's record: in each noted folder, the entries of that
// head that no running program claims and that are older than that run go (a build folder
// caught between its renames is first put back as it was, SettleAbandonedBuild).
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
      file_ = std::make_unique<TempFile>(internal::kWritesPrefix);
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

}  // namespace

namespace internal {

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

void noteHiddenEntry(char kind, const std::string& dir, const std::string& head) {
  runRecord().Note(kind, dir, head);
}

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

void DropRunRecord() { runRecord().Drop(); }

}  // namespace internal

void RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // File times come from the kernel's coarse clock, which can stand a few milliseconds behind
  // the clock read at start: a file this process wrote at once may look older than the start.
  // A margin of two seconds keeps such a write; a file left by a crash just before it goes on
  // the next run.
  struct timespec before = internal::kRunStart;
  before.tv_sec -= 2;
  removeFilesChangedBefore(fd, ours, before);
  ::close(fd);
}

void RemoveStaleTemporariesOf(const std::string& dir, const std::set<std::string>& outputs) {
  internal::Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) return;
  std::set<std::string, std::less<>> heads;
  for (const auto& o : outputs) heads.insert(internal::writerHeadOf(o));
  constexpr size_t kTail = internal::kTmpMark.size() + 6;
  removeFilesChangedBefore(
      f.fd,
      [&](std::string_view name) {
        if (name.size() <= kTail || name[0] != '.' || !internal::isNamePart(name.substr(name.size() - 6)))
          return false;
        if (name.substr(name.size() - kTail, internal::kTmpMark.size()) != internal::kTmpMark) return false;
        return heads.count(name.substr(0, name.size() - kTail)) > 0;
      },
      internal::kRunStart);
}

void NoteWritesForTheNextRun() { gNoteWrites.store(true); }

}  // namespace platform
