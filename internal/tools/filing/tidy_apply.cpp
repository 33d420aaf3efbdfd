#include "internal/tools/filing/tidy_apply.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "internal/platform/base64.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/folder_claim.h"
#include "internal/platform/hash.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/process.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/filing/running_sheet.h"
#include "internal/tools/ledger/folder_helpers.h"

namespace tools::filing {
namespace {

using platform::Error;
namespace json = platform::json;

void printOut(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void printErr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string clean = platform::AbsPath(path);
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) parts.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// True when a folder between root (excluded) and the path's own folder (included) is a
// symbolic link or something other than a folder: a move through it could land outside root.
bool strayFolderOnTheWay(const std::string& root, const std::string& path) {
  std::string absRoot = platform::AbsPath(root);
  for (std::string dir = platform::DirName(platform::AbsPath(path)); pathBelow(absRoot, dir);
       dir = platform::DirName(dir)) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) continue;  // created later by the move, as a real folder
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// Writes the record under a name that no other record of the folder holds: the time-stamped
// name, else the same with "-2", "-3", ... before ".json" (several applies can fall in one
// second). The bytes go to a hidden temporary first, which is then renamed without replacing.
platform::Result<std::string> writeUndoRecord(const std::string& root, const std::string& stamp,
                                              const std::string& content) {
  // One claimed temporary, written whole and flushed, then renamed to the first free name: a run
  // killed before that leaves only the temporary, which the next run of any command removes.
  const std::string first = platform::JoinPath(root, fmt::format(".corvalen-undo-{}.json", stamp));
  auto tmp = platform::TemporaryForANewName(first);
  if (!tmp) return tmp.error();
  if (int e = platform::WriteAll(tmp->fd(), content); e != 0) return platform::PathError("write", first, e);
  if (auto st = tmp->Sync(first); !st) return st.error();
  if (platform::StopRequested()) return platform::StoppedWriting();
  // The number after the last one this process took in that folder within that second: a run
  // filing many documents a second (the watch) tries one name for each, not all the taken ones.
  static std::mutex takenMu;
  static std::map<std::string, std::pair<std::string, int>> lastTaken;  // folder -> stamp, number
  int from = 1;
  {
    std::lock_guard<std::mutex> lock(takenMu);
    auto it = lastTaken.find(root);
    if (it != lastTaken.end() && it->second.first == stamp) from = it->second.second + 1;
  }
  for (int n = from; n < from + 10000; n++) {
    std::string path =
        n == 1 ? first : platform::JoinPath(root, fmt::format(".corvalen-undo-{}-{}.json", stamp, n));
    auto mv = tmp->PutInPlaceNoReplace(path);
    if (mv) {
      std::lock_guard<std::mutex> lock(takenMu);
      if (lastTaken.size() > 1024) lastTaken.clear();
      lastTaken[root] = {stamp, n};
      return path;
    }
    if (!platform::Is(mv.error(), platform::ErrorKind::kExists)) return mv.error();
  }
  return Error("write undo record: too many records in one second");
}

// After a move failed or was skipped, the record is rewritten to list only the moves that were
// carried out, so that undo puts back exactly those. With none done the record and the folders
// made so far (when empty) are removed and no record is reported. A failure to rewrite leaves
// the full record, which undo still reads: it skips moves whose file never left its place.
void keepOnlyDoneMoves(TidyUndoRecord rec, std::vector<TidyUndoMove> done, std::string* recordPath) {
  if (done.empty()) {
    std::vector<std::string> dirs = rec.CreatedDirs;
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& d : dirs) {
      auto entries = platform::ReadDir(d);
      if (entries && entries->empty()) (void)platform::Remove(d);
    }
    if (platform::Remove(*recordPath)) recordPath->clear();
    return;
  }
  rec.Moves = std::move(done);
  (void)platform::WriteFileAtomic(*recordPath, json::MarshalIndent(rec.ToJSON()));
}

// A path's exact bytes from its "KEY_base64" member (written beside "KEY" when the name is not
// valid UTF-8, which the text form cannot hold); `out` keeps the display text when there is none.
platform::Status exactBytes(const std::string& b64, const std::string& key, std::string* out) {
  if (b64.empty()) return platform::OkStatus();
  auto bytes = platform::Base64Decode(b64);
  if (!bytes) return Error("json: \"" + key + "\": " + bytes.error().message());
  *out = std::move(*bytes);
  return platform::OkStatus();
}

// Writes `text` under `key`, and its bytes under "KEY_base64" when it is not valid UTF-8.
void putPath(json::Value& obj, const char* key, const std::string& text) {
  obj[key] = text;
  if (!platform::unicode::ValidUTF8(text)) obj[std::string(key) + "_base64"] = platform::Base64Encode(text);
}

platform::Result<TidyUndoRecord> decodeRecord(const json::Value& v) {
  TidyUndoRecord rec;
  if (v.is_null()) return rec;
  json::MemberReader r(v, "the undo record");
  std::string rootExact;
  r.Text("root", &rec.Root);
  r.Text("root_base64", &rootExact);
  r.Text("created_at", &rec.CreatedAt);
  r.Text("undone_at", &rec.UndoneAt);
  if (!r.ok()) return Error("json: " + r.fault());
  if (auto st = exactBytes(rootExact, "root_base64", &rec.Root); !st) return st.error();
  if (const json::Value* moves = json::Field(v, "moves"); moves != nullptr && !moves->is_null()) {
    if (!moves->is_array()) return json::TypeError(*moves, "\"moves\"", "a list");
    for (const auto& m : *moves) {
      TidyUndoMove mv;
      if (m.is_null()) {
        rec.Moves.push_back(mv);
        continue;
      }
      json::MemberReader mr(m, "each move");
      std::string fromExact, toExact;
      mr.Text("from", &mv.From, "\"from\" of a move");
      mr.Text("from_base64", &fromExact, "\"from_base64\" of a move");
      mr.Text("to", &mv.To, "\"to\" of a move");
      mr.Text("to_base64", &toExact, "\"to_base64\" of a move");
      mr.Text("sha256", &mv.Sha256, "\"sha256\" of a move");
      mr.Text("reason", &mv.Reason, "\"reason\" of a move");
      if (!mr.ok()) return Error("json: " + mr.fault());
      if (auto st = exactBytes(fromExact, "from_base64", &mv.From); !st) return st.error();
      if (auto st = exactBytes(toExact, "to_base64", &mv.To); !st) return st.error();
      rec.Moves.push_back(std::move(mv));
    }
  }
  if (const json::Value* dirs = json::Field(v, "created_dirs"); dirs != nullptr && !dirs->is_null()) {
    if (!dirs->is_array()) return json::TypeError(*dirs, "\"created_dirs\"", "a list of folders");
    for (const auto& d : *dirs) {
      if (d.is_null()) {
        rec.CreatedDirs.emplace_back();
        continue;
      }
      if (!d.is_string()) return json::TypeError(d, "each folder in \"created_dirs\"", "a text");
      rec.CreatedDirs.push_back(d.get<std::string>());
    }
  }
  // The exact bytes of the folders, one text per folder, when one of them is not valid UTF-8.
  if (const json::Value* exact = json::Field(v, "created_dirs_base64");
      exact != nullptr && !exact->is_null()) {
    if (!exact->is_array() || exact->size() != rec.CreatedDirs.size())
      return json::TypeError(*exact, "\"created_dirs_base64\"", "a list as long as \"created_dirs\"");
    for (size_t i = 0; i < exact->size(); i++) {
      const json::Value& d = (*exact)[i];
      if (!d.is_string()) return json::TypeError(d, "each folder in \"created_dirs_base64\"", "a text");
      auto bytes = platform::Base64Decode(d.get<std::string>());
      if (!bytes) return Error("json: \"created_dirs_base64\": " + bytes.error().message());
      rec.CreatedDirs[i] = std::move(*bytes);
    }
  }
  // No file name holds a NUL byte: a record naming one (a hand-edited "from_base64", say) would
  // bring a file back under a name cut at it.
  auto hasNul = [](const std::string& p) { return p.find('\0') != std::string::npos; };
  bool nul = hasNul(rec.Root) || std::any_of(rec.CreatedDirs.begin(), rec.CreatedDirs.end(), hasNul) ||
             std::any_of(rec.Moves.begin(), rec.Moves.end(),
                         [&](const TidyUndoMove& m) { return hasNul(m.From) || hasNul(m.To); });
  if (nul) {
    return Error(
        "undo refused: the undo record names a path with a NUL byte in it, which no file name holds. "
        "Nothing was moved.");
  }
  return rec;
}

platform::Result<TidyUndoRecord> readRecordText(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  return decodeRecord(*parsed);
}

bool sameNames(const TidyUndoRecord& a, const TidyUndoRecord& b) {
  if (a.Root != b.Root || a.CreatedDirs != b.CreatedDirs || a.Moves.size() != b.Moves.size()) return false;
  for (size_t i = 0; i < a.Moves.size(); i++) {
    if (a.Moves[i].From != b.Moves[i].From || a.Moves[i].To != b.Moves[i].To) return false;
  }
  return true;
}

// Removes the record's created folders that are empty, deepest first, inside `base` only.
platform::Status removeEmptyCreatedDirs(const std::string& base, std::vector<std::string> dirs) {
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& d : dirs) {
    if (!pathBelow(base, d) || strayFolderOnTheWay(base, d)) continue;
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto entries = platform::ReadDir(d);
    if (!entries || !entries->empty()) continue;
    if (auto rm = platform::Remove(d); !rm) return rm;
  }
  return platform::OkStatus();
}

// `path` below `root` ("" for root itself); both absolute and `path` checked to lie inside.
std::string relBelow(const std::string& root, const std::string& path) {
  auto rel = platform::RelPath(platform::AbsPath(root), platform::AbsPath(path));
  return rel && *rel != "." ? *rel : std::string();
}

// What a plan named as the file to move: a regular file, by device and inode, with the size and
// time it had when it was hashed (a file written to since holds other content than recorded).
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
};

bool isThatFile(const struct stat& st, const fileIdentity& id) {
  return S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino && st.st_size == id.size &&
         st.st_mtim.tv_sec == id.mtime.tv_sec && st.st_mtim.tv_nsec == id.mtime.tv_nsec;
}

// Why a move was skipped: the warnings of standard error.
constexpr const char* kSkipChanged =
    "it is no longer the file the plan named (it was changed, or a link or another file stands there now); "
    "it "
    "stays where it is";
constexpr const char* kSkipOtherDisk =
    "it is on another disk than the folder it would go to, and a move there would be a copy; it stays where "
    "it "
    "is";

// The content hash of the regular file at `path` and which file that is, both through one
// descriptor opened without following a link: what is hashed is what the move later checks for.
platform::Result<std::string> hashHeldFile(const std::string& path, fileIdentity* id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return Error(fmt::format("refusing to move {}: not a regular file", path));
  if (fd < 0) return platform::PathError("open", path, errno);
  platform::FileDesc held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("refusing to move {}: not a regular file", path));
  *id = fileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  // A small file is read whole through the descriptor held already; a larger one streams.
  constexpr off_t kReadWhole = 1 << 20;
  if (st.st_size <= kReadWhole) {
    std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::PathError("read", path, errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Grown while it was read: streamed instead, as a file of any size is.
    if (got <= static_cast<size_t>(st.st_size)) {
      data.resize(got);
      return platform::SHA256Hex(data);
    }
  }
  auto h = ledger::hashFile("/proc/self/fd/" + std::to_string(fd));
  if (!h) return platform::Wrap("read " + path, h.error());
  return h;
}

// Moves `from` to `to` (both inside the folder held open as `rootFd` at `root`), making the
// destination's missing folders. Both folders are reached from the held root without following
// links, and the move itself names the file in them: a folder swapped for a link after the
// checks can never carry a file out of the tidied folder. With `expect`, the entry is checked
// through the held source folder to be that very file before it moves, and through the
// destination folder after: anything else (a link or another file put in its place) is not
// moved, or moved back at once, and `*skipped` says why. A file on another disk than its
// destination folder (a mount inside the tidied folder) is not moved either.
platform::Status moveBeneath(int rootFd, const std::string& root, const std::string& from,
                             const std::string& to, const fileIdentity* expect = nullptr,
                             const char** skipped = nullptr) {
  auto src = platform::OpenBeneath(rootFd, relBelow(root, platform::DirName(from)), O_PATH | O_DIRECTORY, 0,
                                   platform::DirName(from));
  if (!src) return src.error();
  const std::string fromName = platform::BaseName(from), toName = platform::BaseName(to);
  struct stat st {};
  if (expect != nullptr && ::fstatat(src->get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !isThatFile(st, *expect)) {
    *skipped = kSkipChanged;
    return platform::OkStatus();
  }
  auto dst =
      platform::MkdirAllBeneath(rootFd, relBelow(root, platform::DirName(to)), 0777, platform::DirName(to));
  if (!dst) return dst.error();
  auto moved = platform::RenameNoReplaceAt(src->get(), fromName, dst->get(), toName, from, to);
  if (!moved && skipped != nullptr && platform::Is(moved.error(), platform::ErrorKind::kCrossDevice)) {
    *skipped = kSkipOtherDisk;
    return platform::OkStatus();
  }
  if (!moved || expect == nullptr) return moved;
  if (::fstatat(dst->get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !isThatFile(st, *expect)) {
    // Exchanged between the look and the move: what moved goes back where it stood.
    if (auto back = platform::RenameNoReplaceAt(dst->get(), toName, src->get(), fromName, to, from); !back) {
      return platform::Wrap(
          fmt::format("moved {}, which was no longer the file the plan named, and could not move it back",
                      from),
          back.error());
    }
    *skipped = kSkipChanged;
  }
  return platform::OkStatus();
}

// A recorded move that was never carried out (the apply was stopped or failed before it): no
// file at `to`, while `from` still holds the recorded content.
bool moveNeverHappened(const TidyUndoMove& mv) {
  struct stat st;
  if (::lstat(mv.To.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (::lstat(mv.From.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto h = ledger::hashFile(mv.From);
  return h && *h == mv.Sha256;
}

}  // namespace

namespace internal {
std::function<void(const std::string&)> tidyBeforeMoveHook;
}  // namespace internal

bool pathBelow(const std::string& root, const std::string& path) {
  std::vector<std::string> r = components(root);
  std::vector<std::string> p = components(path);
  if (p.size() <= r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

json::Value TidyUndoRecord::ToJSON() const {
  json::Value v = json::Value::object();
  putPath(v, "root", Root);
  v["created_at"] = CreatedAt;
  if (!UndoneAt.empty()) v["undone_at"] = UndoneAt;
  json::Value moves = json::Value::array();
  for (const auto& m : Moves) {
    json::Value o = json::Value::object();
    putPath(o, "from", m.From);
    putPath(o, "to", m.To);
    o["sha256"] = m.Sha256;
    if (!m.Reason.empty()) o["reason"] = m.Reason;
    moves.push_back(std::move(o));
  }
  v["moves"] = Moves.empty() ? json::Value(nullptr) : moves;
  if (CreatedDirs.empty()) {
    v["created_dirs"] = nullptr;
  } else {
    v["created_dirs"] = CreatedDirs;
    if (!std::all_of(CreatedDirs.begin(), CreatedDirs.end(),
                     [](const std::string& d) { return platform::unicode::ValidUTF8(d); })) {
      json::Value exact = json::Value::array();
      for (const auto& d : CreatedDirs) exact.push_back(platform::Base64Encode(d));
      v["created_dirs_base64"] = std::move(exact);
    }
  }
  return v;
}

std::vector<std::string> plannedNewDirs(const std::string& root, const std::string& dest) {
  std::vector<std::string> chain;
  const std::string prefix = root + "/";
  for (std::string dir = platform::DirName(dest); dir != root && dir.rfind(prefix, 0) == 0;
       dir = platform::DirName(dir)) {
    chain.push_back(dir);
  }
  std::vector<std::string> missing;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st;
    if (::stat(it->c_str(), &st) != 0 && errno == ENOENT) missing.push_back(*it);
  }
  return missing;
}

platform::Status checkFolderNotWatched(const std::string& root) {
  auto claim = platform::ClaimFolder(root);
  if (claim || !platform::Is(claim.error(), platform::ErrorKind::kClaimed)) return platform::OkStatus();
  platform::FolderClaimHolder who = platform::WhoClaimsFolder(root);
  std::string by =
      who.pid == 0 ? std::string("another process") : fmt::format("process {}", static_cast<long>(who.pid));
  return Error(fmt::format("{} is being watched by {}; stop that watch first, then tidy it", root, by),
               platform::ErrorKind::kClaimed);
}

platform::Status checkUndoRecordFits(const std::string& root, bool deep) {
  return internal::checkUndoRecordFits(root, deep, kMaxUndoRecordBytes);
}

platform::Status internal::checkUndoRecordFits(const std::string& root, bool deep, uint64_t limit) {
  const std::string absRoot = platform::AbsPath(root);
  auto listed = ledger::listTidyFiles(absRoot, deep);
  if (!listed) return platform::OkStatus();
  // A move's entry in the record: "from", "to" and "sha256" with their indentation, quotes and
  // commas take 66 bytes or more besides the two paths and the 64 hex digits.
  constexpr uint64_t kEntryText = 66 + 64;
  uint64_t estimate = 0;
  uint64_t moves = 0;
  for (const auto& p : *listed) {
    if (isProgramFile(absRoot, p)) continue;
    estimate += kEntryText + p.size() + absRoot.size() + 1 + platform::BaseName(p).size();
    moves++;
  }
  if (estimate <= limit) return platform::OkStatus();
  return Error(fmt::format("refusing to tidy: the undo record of about {} moves would be larger than {} MiB; "
                           "tidy the folder in parts",
                           moves, limit >> 20),
               platform::ErrorKind::kTooLarge);
}

TidyApplyResult ApplyTidyPlan(const TidyPlan* plan, bool watchHoldsRoot) {
  TidyApplyResult out;
  if (plan == nullptr || plan->Moves.empty()) return out;
  // A running watch of the folder files what arrives there: tidy does not move files under it,
  // nor out of or into a watched folder below it (a deep tidy of the inbox's parent).
  if (!watchHoldsRoot) {
    std::set<std::string> folders{plan->Root};
    for (const auto& mv : plan->Moves) {
      folders.insert(platform::DirName(mv.From));
      std::string to = platform::DirName(mv.To);
      while (pathBelow(plan->Root, to) && !platform::IsDirectory(to)) to = platform::DirName(to);
      folders.insert(to);
    }
    for (const auto& folder : folders) {
      if (auto free = checkFolderNotWatched(folder); !free) {
        out.error = free.error();
        return out;
      }
    }
  }
  auto now = platform::Clock::now();
  std::string stamp = platform::FormatLocal(now, "%Y-%m-%d-%H-%M-%S");
  TidyUndoRecord rec;
  rec.Root = plan->Root;
  rec.CreatedAt = platform::FormatRFC3339(now);

  std::set<std::string> newDirs;
  std::set<std::string> targets;
  std::vector<fileIdentity> ids;  // what each move's source was when it was hashed
  for (const auto& mv : plan->Moves) {
    // Every move stays inside the chosen folder and lands on a free spot.
    if (!pathBelow(plan->Root, mv.From) || !pathBelow(plan->Root, mv.To) ||
        strayFolderOnTheWay(plan->Root, mv.From) || strayFolderOnTheWay(plan->Root, mv.To)) {
      out.error =
          Error(fmt::format("refusing to move {} to {}: the move leaves {}", mv.From, mv.To, plan->Root));
      return out;
    }
    struct stat st;
    if (::lstat(mv.To.c_str(), &st) == 0 || !targets.insert(mv.To).second) {
      out.error =
          Error(fmt::format("refusing to move {} to {}: the destination already exists", mv.From, mv.To));
      return out;
    }
    fileIdentity id;
    auto h = hashHeldFile(mv.From, &id);
    if (!h) {
      out.error = h.error();
      return out;
    }
    ids.push_back(id);
    rec.Moves.push_back(TidyUndoMove{mv.From, mv.To, *h, mv.Reason});
    for (auto& d : plannedNewDirs(plan->Root, mv.To)) newDirs.insert(std::move(d));
  }
  rec.CreatedDirs.assign(newDirs.begin(), newDirs.end());

  // Undo must find every name byte for byte: a record that does not read back exactly what it
  // lists is refused before anything moves.
  const std::string recordText = json::MarshalIndent(rec.ToJSON());
  if (recordText.size() > kMaxUndoRecordBytes) {
    out.error = Error(
        fmt::format("refusing to tidy: the undo record of {} moves would be larger than {} MiB; tidy the "
                    "folder in parts",
                    rec.Moves.size(), kMaxUndoRecordBytes >> 20),
        platform::ErrorKind::kTooLarge);
    return out;
  }
  if (auto back = readRecordText(recordText); !back || !sameNames(*back, rec)) {
    out.error =
        Error("refusing to tidy: a file or folder name cannot be written exactly into the undo record");
    return out;
  }
  // What an apply killed while writing its record left (".corvalen-undo-STAMP.part-PID-N" and
  // its own write temporary) goes first; only those names, and only when older than this run,
  // so a folder is swept once a run (the watch applies once for each document it files).
  static std::mutex sweptMu;
  static std::set<std::string> swept;
  bool sweep = false;
  {
    std::lock_guard<std::mutex> lock(sweptMu);
    if (swept.size() > 4096) swept.clear();
    sweep = swept.insert(plan->Root).second;
  }
  if (sweep)
    platform::RemoveStaleFiles(plan->Root, [](std::string_view name) {
      std::string_view n = name.substr(0, 2) == ".." ? name.substr(1) : name;
      return n.rfind(".corvalen-undo-", 0) == 0 && n.find(".part-") != std::string_view::npos &&
             n.size() >= 5 && n.substr(n.size() - 5) != ".json";
    });
  auto written = writeUndoRecord(plan->Root, stamp, recordText);
  if (!written) {
    out.error = written.error();
    return out;
  }
  out.undoPath = *written;

  auto rootFd = platform::OpenRootDir(plan->Root);
  std::vector<TidyUndoMove> done;
  // The moved lines go out some kilobytes at a time (a write for each of thousands of moves
  // costs more than the moves), and always before anything else is said.
  std::string lines;
  auto flushLines = [&] {
    if (!lines.empty()) printOut(lines);
    lines.clear();
  };
  for (size_t i = 0; i < plan->Moves.size(); i++) {
    const auto& mv = plan->Moves[i];
    if (internal::tidyBeforeMoveHook) internal::tidyBeforeMoveHook(mv.From);
    const char* skipped = nullptr;
    // A stop ends the apply between two moves; the record keeps the moves carried out.
    platform::Status st = platform::StopRequested()
                              ? platform::Status(Error("stopped", platform::ErrorKind::kStopped))
                          : rootFd ? moveBeneath(rootFd->get(), plan->Root, mv.From, mv.To, &ids[i], &skipped)
                                   : platform::Status(rootFd.error());
    if (!st) {
      flushLines();
      out.error = st.error();
      keepOnlyDoneMoves(rec, done, &out.undoPath);
      return out;
    }
    if (skipped != nullptr) {
      flushLines();
      out.skipped.push_back(mv.From);
      printErr(fmt::format("tidy: skipped {}: {}\n", mv.From, skipped));
      continue;
    }
    done.push_back(rec.Moves[i]);
    out.moved++;
    lines += fmt::format("moved {} -> {}\n", platform::BaseName(mv.From), mv.To);
    if (lines.size() >= (8u << 10)) flushLines();
  }
  flushLines();
  if (!out.skipped.empty()) {
    keepOnlyDoneMoves(rec, done, &out.undoPath);
    printOut(out.moved == 0 ? fmt::format("Nothing moved: skipped {}.\n",
                                          platform::Counted(out.skipped.size(), "move", "moves"))
                            : fmt::format("Applied {}, skipped {}. Undo file: {}\n",
                                          platform::Counted(out.moved, "move", "moves"), out.skipped.size(),
                                          out.undoPath));
    return out;
  }
  printOut(fmt::format("Applied {}. Undo file: {}\n", platform::Counted(out.moved, "move", "moves"),
                       out.undoPath));
  return out;
}

std::optional<std::string> tidyMoveObstacle(const std::string& root, const TidyMove& mv) {
  const std::string absRoot = platform::AbsPath(root);
  if (!pathBelow(absRoot, mv.From) || !pathBelow(absRoot, mv.To)) return "the move leaves " + absRoot;
  for (const std::string* p : {&mv.From, &mv.To}) {
    for (std::string dir = platform::DirName(platform::AbsPath(*p)); pathBelow(absRoot, dir);
         dir = platform::DirName(dir)) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return fmt::format("{} is {}, not a folder", dir, S_ISLNK(st.st_mode) ? "a link" : "a file");
    }
  }
  struct stat st;
  if (::lstat(mv.To.c_str(), &st) == 0) return mv.To + " already exists";
  // The folders written to: the source's (the file leaves it) and the deepest one of the
  // destination's way that exists (the rest is made in it).
  std::string deepest = platform::DirName(platform::AbsPath(mv.To));
  while (deepest != absRoot && ::lstat(deepest.c_str(), &st) != 0) deepest = platform::DirName(deepest);
  for (const std::string& dir : {platform::DirName(platform::AbsPath(mv.From)), deepest}) {
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return fmt::format("cannot write in {}: {}", dir, platform::ErrnoText(errno));
  }
  return std::nullopt;
}

namespace {

// Why one recorded move cannot be undone as things stand, without the refusal's frame: the file
// at `to` unreadable, changed since the apply, or its original spot taken.
std::optional<std::string> undoObstacle(const TidyUndoMove& move) {
  auto h = ledger::hashFile(move.To);
  if (!h) return fmt::format("cannot read {}: {}", move.To, h.error().message());
  // Tidy never leaves a link behind; one at `to` was put there later.
  if (*h != move.Sha256 || platform::IsSymlink(move.To))
    return fmt::format("{} was changed after tidy (content no longer matches)", platform::BaseName(move.To));
  struct stat st;
  if (::lstat(move.From.c_str(), &st) == 0)
    return fmt::format("original spot {} is occupied", platform::BaseName(move.From));
  return std::nullopt;
}

}  // namespace

std::optional<Error> verifyUndoMove(const TidyUndoMove& move) {
  auto why = undoObstacle(move);
  if (!why) return std::nullopt;
  if (why->rfind("cannot read ", 0) == 0) return Error("undo refused: " + *why);
  return Error("undo refused: " + *why + ". Nothing was moved.");
}

bool isUndoRecordName(std::string_view name) {
  // .corvalen-undo-YYYY-MM-DD-hh-mm-ss.json, or with "-N" before ".json" (several records in
  // one second).
  static const std::string_view prefix = ".corvalen-undo-", suffix = ".json";
  if (name.size() < prefix.size() + 19 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  static const std::string_view shape = "dddd-dd-dd-dd-dd-dd";
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (shape[i] == 'd' ? !digit : stamp[i] != '-') return false;
  }
  std::string_view rest = stamp.substr(shape.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.size() > 6 || rest[0] != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The refusal of an undo given a folder: it names the undo files found there (newest last, as
// their names hold the time), and the command that undoes the newest.
platform::Status undoOfAFolder(const std::string& dir) {
  std::vector<std::string> records;
  if (auto entries = platform::ReadDir(dir)) {
    for (const auto& e : *entries) {
      if (!e.is_dir && isUndoRecordName(e.name)) records.push_back(e.name);
    }
  }
  // By time, then by the number a later record of the same second carries ("-2" before ".json").
  auto order = [](const std::string& name) {
    constexpr size_t kStamp = 15 + 19;  // ".corvalen-undo-" and YYYY-MM-DD-hh-mm-ss
    const std::string stamp = name.substr(0, std::min(kStamp, name.size()));
    long n = 1;
    if (name.size() > kStamp + 5 && name[kStamp] == '-') n = std::atol(name.c_str() + kStamp + 1);
    return std::make_pair(stamp, n);
  };
  std::sort(records.begin(), records.end(),
            [&](const std::string& a, const std::string& b) { return order(a) < order(b); });
  if (records.empty()) {
    return Error(fmt::format(
        "undo refused: {} is a folder, and it holds no undo file (.corvalen-undo-....json); name the undo "
        "file that tidy --apply printed",
        platform::Quote(dir)));
  }
  constexpr size_t kShown = 5;
  std::string names;
  const size_t first = records.size() > kShown ? records.size() - kShown : 0;
  for (size_t i = first; i < records.size(); i++) names += (i > first ? ", " : "") + records[i];
  const std::string count =
      records.size() > kShown ? fmt::format(" (the last {} of {})", kShown, records.size()) : std::string();
  return Error(fmt::format(
      "undo refused: {} is a folder, not an undo file. Its undo files, newest last{}: {}. To undo the "
      "newest: "
      "vasquil tidy --undo {}",
      platform::Quote(dir), count, names, platform::Quote(platform::JoinPath(dir, records.back()))));
}

}  // namespace

platform::Status UndoTidy(const std::string& recordPath) {
  // Only a record of our own naming is read: another file of the user's, whatever it holds,
  // never moves anything.
  // A missing record is said as missing, whatever its name.
  if (!platform::FileExists(recordPath)) {
    return Error(fmt::format("undo file {} does not exist; give the undo file that tidy --apply wrote",
                             platform::Quote(recordPath)),
                 platform::ErrorKind::kNotFound);
  }
  if (platform::IsDirectory(recordPath)) return undoOfAFolder(recordPath);
  if (!isUndoRecordName(platform::BaseName(recordPath))) {
    return Error(fmt::format("undo refused: {} is not a Corvalen undo file (.corvalen-undo-....json)",
                             platform::Quote(recordPath)));
  }
  auto data = platform::ReadRegularFile(recordPath, kMaxUndoRecordBytes);
  if (!data) return data.error();
  auto rec = readRecordText(*data);
  if (!rec) return rec.error();
  if (rec->Moves.empty()) return Error("undo file has no moves");

  // A record only ever moves files inside the folder that holds it.
  const std::string base = platform::DirName(platform::AbsPath(recordPath));
  std::vector<bool> done(rec->Moves.size(), true);
  for (size_t i = 0; i < rec->Moves.size(); i++) {
    const auto& mv = rec->Moves[i];
    for (const std::string* p : {&mv.To, &mv.From}) {
      if (!pathBelow(base, *p) || strayFolderOnTheWay(base, *p)) {
        return Error(
            fmt::format("undo refused: {} is outside the folder of the undo file. Nothing was moved.",
                        platform::Quote(*p)));
      }
    }
    if (moveNeverHappened(mv)) {
      done[i] = false;
      continue;
    }
  }

  // A record none of whose moves shows as done: undone already (it says so), or its apply was
  // stopped before the first move. The first is refused; the second record (and the empty
  // folders its apply made) is removed, as nothing is to be undone.
  if (!rec->UndoneAt.empty()) {
    return Error(fmt::format("undo refused: this tidy was already undone ({}). Nothing was moved.",
                             rec->UndoneAt.substr(0, 10)));
  }
  if (std::none_of(done.begin(), done.end(), [](bool d) { return d; })) {
    (void)removeEmptyCreatedDirs(base, rec->CreatedDirs);
    if (auto rm = platform::Remove(recordPath); !rm) return rm;
    printOut(fmt::format(
        "Nothing to undo: that tidy stopped before its first move. Removed its undo record {} and the "
        "empty folders it made.\n",
        recordPath));
    return platform::OkStatus();
  }

  // Every file that is as tidy left it goes back; one changed since (or whose spot is taken)
  // stays where it is and is named. When none can go back, the first one's refusal is the answer.
  std::vector<bool> held(rec->Moves.size(), false);
  std::vector<std::string> reasons;
  std::optional<Error> firstRefusal;
  size_t restorable = 0;
  for (size_t i = 0; i < rec->Moves.size(); i++) {
    if (!done[i]) continue;
    if (auto why = undoObstacle(rec->Moves[i])) {
      held[i] = true;
      reasons.push_back(*why);
      if (!firstRefusal) firstRefusal = verifyUndoMove(rec->Moves[i]);
      continue;
    }
    restorable++;
  }
  if (restorable == 0) return *firstRefusal;

  int64_t restored = 0;
  auto baseFd = platform::OpenRootDir(base);
  if (!baseFd) return baseFd.error();
  for (size_t i = rec->Moves.size(); i-- > 0;) {
    if (!done[i] || held[i]) continue;
    const auto& mv = rec->Moves[i];
    // The folder the file came from may have been removed since; it is made again, inside the
    // tidied folder only (checked above, and held by the descriptor walk).
    platform::Status st = moveBeneath(baseFd->get(), base, mv.To, mv.From);
    if (!st) {
      return platform::WrapAs(fmt::format("undo move {}: {}", mv.To, st.error().message()), st.error());
    }
    restored++;
  }

  if (auto rm = removeEmptyCreatedDirs(base, rec->CreatedDirs); !rm) return rm;
  if (!reasons.empty()) {
    // The record keeps the moves that stayed, so undo can put them back once they are as tidy
    // left them again.
    TidyUndoRecord left = *rec;
    left.Moves.clear();
    for (size_t i = 0; i < rec->Moves.size(); i++) {
      if (held[i]) left.Moves.push_back(rec->Moves[i]);
    }
    (void)platform::WriteFileAtomic(recordPath, json::MarshalIndent(left.ToJSON()));
    printOut(fmt::format("Undo restored {}.\n", platform::Counted(restored, "file", "files")));
    std::string list;
    for (size_t i = 0; i < reasons.size() && i < 20; i++) list += (i ? "; " : "") + reasons[i];
    if (reasons.size() > 20) list += fmt::format("; and {} more", reasons.size() - 20);
    return Error(fmt::format(
        "undo restored {} but left {} where {}: {}. The undo record {} now lists only {}; undo again once {} "
        "as tidy left {}.",
        platform::Counted(restored, "file", "files"), platform::Counted(reasons.size(), "file", "files"),
        reasons.size() == 1 ? "it is" : "they are", list, recordPath,
        reasons.size() == 1 ? "that one" : "those", reasons.size() == 1 ? "it is" : "they are",
        reasons.size() == 1 ? "it" : "them"));
  }
  // The record stays, marked as undone, so a second undo can tell it from one whose apply never
  // started; a failure to mark it changes nothing of the files.
  rec->UndoneAt = platform::FormatRFC3339(platform::Clock::now());
  (void)platform::WriteFileAtomic(recordPath, json::MarshalIndent(rec->ToJSON()));
  printOut(fmt::format("Undo complete ({} restored).\n", platform::Counted(restored, "file", "files")));
  return platform::OkStatus();
}

std::string TidySummaryHeadline(const TidyPlan& plan) {
  return fmt::format("{}, {} renamed, {}, nothing deleted",
                     platform::Counted(plan.Moves.size(), "file", "files"), plan.Renames.size(),
                     platform::Counted(plan.DuplicateOf.size(), "duplicate", "duplicates"));
}

}  // namespace tools::filing
