#include "internal/tools/filing/tidy_apply.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/timefmt.h"
#include "internal/tools/ledger/folder_helpers.h"

namespace tools::filing {
namespace {

using platform::Error;
namespace json = platform::json;

void printOut(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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
  static std::atomic<int> counter{0};
  std::string tmp = platform::JoinPath(
      root, fmt::format(".corvalen-undo-{}.part-{}-{}", stamp, static_cast<long>(::getpid()), counter++));
  auto st = platform::WriteFileAtomic(tmp, content);
  if (!st) return st.error();
  for (int n = 1; n < 10000; n++) {
    std::string name = n == 1 ? fmt::format(".corvalen-undo-{}.json", stamp)
                              : fmt::format(".corvalen-undo-{}-{}.json", stamp, n);
    std::string path = platform::JoinPath(root, name);
    auto mv = platform::RenameNoReplace(tmp, path);
    if (mv) return path;
    if (!platform::Is(mv.error(), "exists")) {
      (void)platform::Remove(tmp);
      return mv.error();
    }
  }
  (void)platform::Remove(tmp);
  return Error("write undo record: too many records in one second");
}

// After a move failed, the record is rewritten to list only the moves that were carried out,
// so that undo puts back exactly those. With none done the record and the folders made so far
// (when empty) are removed and no record is reported. A failure to rewrite leaves the full
// record, which undo still reads: it skips moves whose file never left its place.
void keepOnlyDoneMoves(TidyUndoRecord rec, size_t done, std::string* recordPath) {
  if (done == 0) {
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
  rec.Moves.resize(done);
  (void)platform::WriteFileAtomic(*recordPath, json::MarshalIndent(rec.ToJSON()));
}

// A part of the record of the wrong kind: "json: WHAT must be WANT, not KIND".
Error typeError(const json::Value& v, const std::string& what, const std::string& want) {
  return Error("json: " + json::MustBe(what, want, v));
}

platform::Result<TidyUndoRecord> decodeRecord(const json::Value& v) {
  TidyUndoRecord rec;
  if (v.is_null()) return rec;
  json::MemberReader r(v, "the undo record");
  r.Text("root", &rec.Root);
  r.Text("created_at", &rec.CreatedAt);
  if (!r.ok()) return Error("json: " + r.fault());
  if (const json::Value* moves = json::Field(v, "moves"); moves != nullptr && !moves->is_null()) {
    if (!moves->is_array()) return typeError(*moves, "\"moves\"", "a list");
    for (const auto& m : *moves) {
      TidyUndoMove mv;
      if (m.is_null()) {
        rec.Moves.push_back(mv);
        continue;
      }
      json::MemberReader mr(m, "each move");
      mr.Text("from", &mv.From, "\"from\" of a move");
      mr.Text("to", &mv.To, "\"to\" of a move");
      mr.Text("sha256", &mv.Sha256, "\"sha256\" of a move");
      mr.Text("reason", &mv.Reason, "\"reason\" of a move");
      if (!mr.ok()) return Error("json: " + mr.fault());
      rec.Moves.push_back(std::move(mv));
    }
  }
  if (const json::Value* dirs = json::Field(v, "created_dirs"); dirs != nullptr && !dirs->is_null()) {
    if (!dirs->is_array()) return typeError(*dirs, "\"created_dirs\"", "a list of folders");
    for (const auto& d : *dirs) {
      if (d.is_null()) {
        rec.CreatedDirs.emplace_back();
        continue;
      }
      if (!d.is_string()) return typeError(d, "each folder in \"created_dirs\"", "a text");
      rec.CreatedDirs.push_back(d.get<std::string>());
    }
  }
  return rec;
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

bool pathBelow(const std::string& root, const std::string& path) {
  std::vector<std::string> r = components(root);
  std::vector<std::string> p = components(path);
  if (p.size() <= r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

json::Value TidyUndoRecord::ToJSON() const {
  json::Value v = json::Value::object();
  v["root"] = Root;
  v["created_at"] = CreatedAt;
  json::Value moves = json::Value::array();
  for (const auto& m : Moves) {
    json::Value o = json::Value::object();
    o["from"] = m.From;
    o["to"] = m.To;
    o["sha256"] = m.Sha256;
    if (!m.Reason.empty()) o["reason"] = m.Reason;
    moves.push_back(std::move(o));
  }
  v["moves"] = Moves.empty() ? json::Value(nullptr) : moves;
  if (CreatedDirs.empty()) {
    v["created_dirs"] = nullptr;
  } else {
    v["created_dirs"] = CreatedDirs;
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

TidyApplyResult ApplyTidyPlan(const TidyPlan* plan) {
  TidyApplyResult out;
  if (plan == nullptr || plan->Moves.empty()) return out;
  auto now = platform::Clock::now();
  std::string stamp = platform::FormatLocal(now, "%Y-%m-%d-%H-%M-%S");
  TidyUndoRecord rec;
  rec.Root = plan->Root;
  rec.CreatedAt = platform::FormatRFC3339(now);

  std::set<std::string> newDirs;
  std::set<std::string> targets;
  for (const auto& mv : plan->Moves) {
    // Every move stays inside the chosen folder and lands on a free spot.
    if (!pathBelow(plan->Root, mv.From) || !pathBelow(plan->Root, mv.To) ||
        strayFolderOnTheWay(plan->Root, mv.From) || strayFolderOnTheWay(plan->Root, mv.To)) {
      out.error =
          Error(fmt::format("refusing to move {} to {}: the move leaves {}", mv.From, mv.To, plan->Root));
      return out;
    }
    struct stat st;
    if (::lstat(mv.From.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out.error = Error(fmt::format("refusing to move {}: not a regular file", mv.From));
      return out;
    }
    if (::lstat(mv.To.c_str(), &st) == 0 || !targets.insert(mv.To).second) {
      out.error =
          Error(fmt::format("refusing to move {} to {}: the destination already exists", mv.From, mv.To));
      return out;
    }
    auto h = ledger::hashFile(mv.From);
    if (!h) {
      out.error = h.error();
      return out;
    }
    rec.Moves.push_back(TidyUndoMove{mv.From, mv.To, *h, mv.Reason});
    for (auto& d : plannedNewDirs(plan->Root, mv.To)) newDirs.insert(std::move(d));
  }
  rec.CreatedDirs.assign(newDirs.begin(), newDirs.end());

  auto written = writeUndoRecord(plan->Root, stamp, json::MarshalIndent(rec.ToJSON()));
  if (!written) {
    out.error = written.error();
    return out;
  }
  out.undoPath = *written;

  for (const auto& mv : plan->Moves) {
    platform::Status st = platform::MkdirAll(platform::DirName(mv.To), 0755);
    if (st) st = platform::RenameNoReplace(mv.From, mv.To);
    if (!st) {
      out.error = st.error();
      keepOnlyDoneMoves(rec, static_cast<size_t>(out.moved), &out.undoPath);
      return out;
    }
    out.moved++;
    printOut(fmt::format("moved {} -> {}\n", platform::BaseName(mv.From), mv.To));
  }
  printOut(fmt::format("Applied {}. Undo file: {}\n", pluralCount(out.moved, "move"), out.undoPath));
  return out;
}

std::optional<Error> verifyUndoMove(const TidyUndoMove& move) {
  auto h = ledger::hashFile(move.To);
  if (!h) return Error(fmt::format("undo refused: cannot read {}: {}", move.To, h.error().message()));
  // Tidy never leaves a link behind; one at `to` was put there later.
  if (*h != move.Sha256 || platform::IsSymlink(move.To)) {
    return Error(
        fmt::format("undo refused: {} was changed after tidy (content no longer matches). Nothing was moved.",
                    platform::BaseName(move.To)));
  }
  struct stat st;
  if (::lstat(move.From.c_str(), &st) == 0) {
    return Error(fmt::format("undo refused: original spot {} is occupied. Nothing was moved.",
                             platform::BaseName(move.From)));
  }
  return std::nullopt;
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

platform::Status UndoTidy(const std::string& recordPath) {
  // Only a record of our own naming is read: another file of the user's, whatever it holds,
  // never moves anything.
  if (!isUndoRecordName(platform::BaseName(recordPath))) {
    return Error(fmt::format("undo refused: {} is not a Corvalen undo file (.corvalen-undo-....json)",
                             platform::Quote(recordPath)));
  }
  auto data = platform::ReadRegularFile(recordPath, kMaxUndoRecordBytes);
  if (!data) return data.error();
  auto parsed = json::Parse(*data);
  if (!parsed) return parsed.error();
  auto rec = decodeRecord(*parsed);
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
    if (auto refusal = verifyUndoMove(mv)) return *refusal;
  }

  // A record none of whose moves shows as done was undone already (or its apply stopped before
  // the first move): refused as before, naming the first file.
  if (std::none_of(done.begin(), done.end(), [](bool d) { return d; })) {
    if (auto refusal = verifyUndoMove(rec->Moves[0])) return *refusal;
  }

  int64_t restored = 0;
  for (size_t i = rec->Moves.size(); i-- > 0;) {
    if (!done[i]) continue;
    const auto& mv = rec->Moves[i];
    // The folder the file came from may have been removed since; it is made again, inside the
    // tidied folder only (checked above).
    platform::Status st = platform::MkdirAll(platform::DirName(mv.From), 0755);
    if (st) st = platform::RenameNoReplace(mv.To, mv.From);
    if (!st) {
      return platform::WrapAs(fmt::format("undo move {}: {}", mv.To, st.error().message()), st.error());
    }
    restored++;
  }

  std::vector<std::string> dirs = rec->CreatedDirs;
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
  printOut(fmt::format("Undo complete ({} restored).\n", pluralCount(restored, "file")));
  return platform::OkStatus();
}

std::string TidySummaryHeadline(const TidyPlan& plan) {
  return fmt::format("{}, {} renamed, {} duplicates, nothing deleted",
                     pluralCount(static_cast<int64_t>(plan.Moves.size()), "file"), plan.Renames.size(),
                     plan.DuplicateOf.size());
}

}  // namespace tools::filing
