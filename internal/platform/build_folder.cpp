#include "internal/platform/build_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/platform/atomic_write.h"
#include "internal/platform/claims.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/file_io.h"
#include "internal/platform/folders.h"
#include "internal/platform/paths.h"
#include "internal/platform/process.h"
#include "internal/platform/writer_parts.h"

namespace platform {

std::string BuildFolderHead(std::string_view name) {
  return internal::hiddenHeadFor(name, internal::kBuildMark.size() + 6) + std::string(internal::kBuildMark);
}

Result<std::string> MakeClaimedBuildFolder(const std::string& dir, const std::string& name,
                                           const std::string& shown, FileDesc* claim) {
  // Made rwxrwxrwx less the user's umask, as a folder the program makes anywhere else.
  const std::string head = JoinPath(dir, BuildFolderHead(name));
  internal::noteHiddenEntry('b', AbsPath(dir), BuildFolderHead(name));
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string made = head + internal::randomNamePart();
    if (::mkdir(made.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return PathError("write", shown, errno);
    }
    int fd = internal::claimTemporary(made.c_str(), true);
    if (fd < 0) {
      const int e = errno;
      ::rmdir(made.c_str());
      return PathError("write", shown, e);
    }
    *claim = FileDesc(fd);
    return made;
  }
  return PathError("write", shown, EEXIST);
}

void RemoveStaleBuildFolders(const std::string& dir, const std::string& name) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  const std::string head = BuildFolderHead(name);
  for (const auto& e : *entries) {
    if (e.name.size() != head.size() + 6 || !e.name.starts_with(head)) continue;
    if (!e.is_dir || e.is_link || !internal::isNamePart(std::string_view(e.name).substr(head.size())))
      continue;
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

namespace {

// The most entries a tree's modes are read or set for: an export's folder holds far fewer.
constexpr int kMaxTreeEntries = 100000;

// The permissions every regular file and every folder of the tree `root` shares (the folder
// itself counted), and whether it holds a file at all.
struct narrowestModes {
  mode_t file = 07777;
  mode_t folder = 07777;
  bool anyFile = false;
};

void readNarrowest(const std::string& path, narrowestModes* out, int* budget) {
  struct stat st {};
  if (--*budget < 0 || ::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    out->file &= st.st_mode & 07777;
    out->anyFile = true;
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  out->folder &= st.st_mode & 07777;
  auto entries = ReadDir(path);
  if (!entries) return;
  for (const auto& e : *entries) readNarrowest(JoinPath(path, e.name), out, budget);
}

// Gives each entry under `fresh` (its own children first, so that a folder closed to its
// owner is closed last) the mode of its counterpart under `earlier`, or the narrowest one.
int giveModes(const std::string& fresh, const std::string& earlier, const narrowestModes& narrow,
              int* budget) {
  struct stat st {};
  if (--*budget < 0 || ::lstat(fresh.c_str(), &st) != 0) return 0;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return 0;  // a link keeps its own
  if (folder) {
    auto entries = ReadDir(fresh);
    if (entries) {
      for (const auto& e : *entries) {
        if (int err = giveModes(JoinPath(fresh, e.name), JoinPath(earlier, e.name), narrow, budget); err != 0)
          return err;
      }
    }
  }
  struct stat had {};
  mode_t mode = 0;
  if (::lstat(earlier.c_str(), &had) == 0 && (folder ? S_ISDIR(had.st_mode) : S_ISREG(had.st_mode))) {
    mode = had.st_mode & 07777;
  } else {
    // A new entry: no wider than the build made it, nor than any of its kind the user had.
    mode = st.st_mode & 07777 & (folder ? narrow.folder : narrow.file);
  }
  internal::Fd f(
      ::open(fresh.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return 0;
  return internal::keepMode(f.fd, mode);
}

}  // namespace

Status KeepModesOf(const std::string& earlier, const std::string& fresh, const std::string& shown) {
  narrowestModes narrow;
  int budget = kMaxTreeEntries;
  readNarrowest(earlier, &narrow, &budget);
  // A folder that held no file: its files are its folders' permissions without the search bits.
  if (!narrow.anyFile) narrow.file = narrow.folder & 0666;
  budget = kMaxTreeEntries;
  if (int err = giveModes(fresh, earlier, narrow, &budget); err != 0) return PathError("write", shown, err);
  return OkStatus();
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
  // A device, a pipe or a socket at a place is never replaced.
  for (const auto& e : entries) {
    struct stat there {};
    const std::string place = JoinPath(dir, e.name);
    if (e.earlier && ::lstat(place.c_str(), &there) == 0 && !S_ISREG(there.st_mode) &&
        !S_ISDIR(there.st_mode) && !S_ISLNK(there.st_mode))
      return internal::notReplaced(place, place, there.st_mode);
  }
  {
    const std::string marker = JoinPath(build, std::string(kSwitchMarker));
    internal::Fd f(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return PathError("write", shown, errno);
    if (int e = WriteAll(f.fd, switchText(entries)); e != 0) return PathError("write", shown, e);
    if (::fsync(f.fd) != 0) return PathError("write", shown, errno);
    if (::mkdir(earlier.c_str(), 0700) != 0) return PathError("write", shown, errno);
    internal::Fd d(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
  }
  // A new file keeps the permissions of the earlier one of its name; a new folder, and what it
  // holds, those of the earlier folder (KeepModesOf).
  for (const auto& e : entries) {
    struct stat had {};
    const std::string built = JoinPath(build, e.name);
    const std::string place = JoinPath(dir, e.name);
    if (!e.fresh || !e.earlier) continue;
    if (::lstat(place.c_str(), &had) == 0 && S_ISDIR(had.st_mode)) {
      if (auto kept = KeepModesOf(place, built, place); !kept) return kept;
      continue;
    }
    if (::stat(place.c_str(), &had) != 0 || !S_ISREG(had.st_mode)) continue;
    internal::Fd f(::open(built.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) continue;
    if (int err = internal::keepMode(f.fd, had.st_mode & 07777); err != 0)
      return PathError("write", place, err);
  }
  if (StopRequested()) return StoppedWriting();
  for (const auto& e : entries) {
    const std::string place = JoinPath(dir, e.name);
    if (e.earlier) {
      const std::string aside = JoinPath(earlier, e.name);
      internal::beforeRename(place);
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
  internal::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  (void)RemoveAll(build);
  return OkStatus();
}

}  // namespace platform
