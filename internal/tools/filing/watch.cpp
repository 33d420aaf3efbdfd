#include "internal/tools/filing/watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <set>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/pool.h"
#include "internal/platform/progress.h"
#include "internal/platform/stop.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/filing/running_sheet.h"
#include "internal/tools/filing/tidy.h"
#include "internal/tools/filing/tidy_apply.h"
#include "internal/tools/filing/watch_state.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::filing {

using platform::json::Value;
using SteadyClock = std::chrono::steady_clock;

namespace {

// True for the error of a file that is no longer there.
bool vanished(const platform::Error& e) { return platform::Is(e, platform::ErrorKind::kNotFound); }

// "DEV:INODE:BIRTH" of the file: the same file, as opposed to another one put under its name
// (which may get the number of one removed, but not its birth time).
std::string fileIdentity(const std::string& path, const struct stat& sb) {
  std::string id = fmt::format("{}:{}", static_cast<unsigned long long>(sb.st_dev),
                               static_cast<unsigned long long>(sb.st_ino));
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
    id += fmt::format(":{}.{}", static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  return id;
}

// False for a PDF without its end: no "startxref" and "%%EOF" in its last 4 KiB (a copy still
// being written). Anything else, and a file that cannot be read, counts as complete.
bool pdfLooksComplete(const std::string& path, int64_t size) {
  auto head = platform::ReadFilePrefix(path, 5);
  if (!head || *head != "%PDF-") return true;
  const uint64_t tail = 4096;
  const uint64_t from = static_cast<uint64_t>(size) > tail ? static_cast<uint64_t>(size) - tail : 0;
  auto end = platform::ReadFileRange(path, from, tail);
  if (!end) return true;
  return end->find("startxref") != std::string::npos && end->find("%%EOF") != std::string::npos;
}

}  // namespace

namespace {

constexpr auto kDefaultPoll = std::chrono::seconds(5);
constexpr auto kDefaultStable = std::chrono::seconds(3);
constexpr size_t kKeepEvents = 20;

std::string trimmed(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end()) return {};
  return std::string(platform::unicode::TrimSpace(it->second));
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What a pass saw of a file that has not settled yet.
struct watchPending {
  int64_t size = 0;
  int64_t modUnixNano = 0;
  SteadyClock::time_point stableSince;
};

// The state of one run.
class watchRunner {
 public:
  watchRunner(const WatchCancel& cancel, WatchConfig cfg) : cancel_(cancel), cfg_(std::move(cfg)) {}

  platform::Status reloadState() {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (auto st = store_.load(cfg_.Root); !st) return st;
    // The sheet is read through once: a row a stopped run wrote without remembering its document
    // is taken back by that document instead of a second row.
    return sheet_.open([this](const std::string& hash) { return state_.ByHash.count(hash) != 0; });
  }

  // Ends the run's writing: the changes of the state folded into its file (unless a stop was
  // asked for: the changes file then keeps them for the next run).
  platform::Status finish() {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (!store_.changesWorthFolding() || platform::StopRequested()) return platform::OkStatus();
    auto shared = lockSharedFiles();
    if (!shared) return shared.error();
    return store_.compact();
  }

  // What the run wrote, for a run that was stopped.
  WatchOutcome outcome() const {
    WatchOutcome out;
    out.rows_added = rowsAdded_;
    out.rows_replaced = rowsReplaced_;
    out.filed = stats_.filed_today;
    out.csv = sheet_.paths().csv;
    out.xlsx = sheet_.paths().xlsx;
    out.workbook_behind = sheet_.changed() && !workbookEdited_;
    return out;
  }

  platform::Status pollOnce() {
    passPlan_.reset();
    passCovered_.clear();
    auto paths = listWatchInboxFiles(cfg_.Root);
    if (!paths) return paths.error();
    refreshOwnFiles();
    std::vector<std::string> again = stuckToTryAgain();
    const auto now = SteadyClock::now();
    std::vector<std::string> settled;
    for (const auto& path : *paths) {
      if (cancel_.Cancelled()) return platform::OkStatus();
      if (settledNow(path, now)) settled.push_back(path);
    }
    // The settled files (all of an inbox at the start) are hashed and read on every core; each
    // is then taken in name order here, as if it were read just now.
    platform::Status failed = platform::OkStatus();
    platform::ForEachInOrder<watchRead>(
        settled.size(), [&](size_t i) { return readSettled(settled[i]); },
        [&](size_t i, watchRead& read) {
          platform::ReportFileDone(i + 1, settled.size());
          if (stopping()) return false;
          failed = processStableFile(settled[i], read);
          return static_cast<bool>(failed);
        });
    if (!failed) return stopped(failed);
    for (const auto& path : again) {
      if (stopping()) break;
      std::lock_guard<std::mutex> lock(stateMu_);
      auto it = stuck_.find(path);
      if (it == stuck_.end()) continue;
      stuckDoc doc = it->second;
      auto shared = lockSharedFiles();
      if (!shared) return shared.error();
      if (auto st = fileAgain(path, doc.hash, doc.name); !st) return stopped(st);
    }
    return stopped(endPass());
  }

  const WatchDayStats& stats() const { return stats_; }

  // Once a pass: the workbook made again from the CSV when rows went into it (or when the run
  // starts and it may be behind), and the appended state changes flushed to disk.
  platform::Status endPass() {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (sheet_.cutOtherNames() && !toldCsvOtherNames_) {
      tellOtherNames(sheet_.paths().csv, "sheet");
      toldCsvOtherNames_ = true;
    }
    if (!sheet_.changed() && !checkWorkbook_) return store_.sync();
    if (!platform::FileExists(sheet_.paths().csv)) {
      checkWorkbook_ = false;
      return store_.sync();
    }
    auto shared = lockSharedFiles();
    if (!shared) return shared.error();
    const std::string key = platform::AbsPath(sheet_.paths().xlsx);
    auto lastIt = state_.Workbooks.find(key);
    auto fate =
        refreshWatchWorkbook(sheet_.paths(), lastIt == state_.Workbooks.end() ? nullptr : &lastIt->second);
    if (!fate) return cannotWrite(sheet_.paths().xlsx, "the workbook", fate.error());
    checkWorkbook_ = false;
    if (fate->fate == WatchWorkbookFate::kEdited) {
      if (!workbookEdited_ && cfg_.Stdout) {
        const std::string& book = sheet_.paths().xlsx;
        const std::string why =
            fate->recorded ? book + " was changed since the watch last wrote it, so it is left as it is"
                           : book +
                                 " is not a workbook the watch wrote (no record of it is beside it), so it "
                                 "is left as it is in case it holds your changes";
        cfg_.Stdout(fmt::format(
            "{}; new rows go to {} only. To bring the workbook up to date, move it away (your changes stay "
            "in it) and the watch makes it again from the CSV.\n",
            why, sheet_.paths().csv));
      }
      workbookEdited_ = true;
      return store_.sync();
    }
    workbookEdited_ = false;
    sheet_.markWorkbookMade();
    if (fate->otherNames && !toldOtherNames_) {
      tellOtherNames(sheet_.paths().xlsx, "workbook");
      toldOtherNames_ = true;
    }
    return store_.sync();
  }
  // Says that one of the sheet's files had other names (hard links) and now has one of its own.
  void tellOtherNames(const std::string& path, std::string_view what) {
    if (!cfg_.Stdout) return;
    cfg_.Stdout(fmt::format(
        "{} had other names (hard links, as a snapshot made with cp -al leaves); the watch wrote the new {} "
        "under this name only, and the other names keep the earlier copy. To keep a copy elsewhere up to "
        "date, make it a symbolic link to this file.\n",
        path, what));
  }
  // The names of the PDFs that were waiting for their end when the run ended.
  std::vector<std::string> incompleteNames() const {
    std::vector<std::string> out;
    for (const auto& p : incomplete_) {
      if (platform::FileExists(p)) out.push_back(platform::BaseName(p));
    }
    return out;
  }
  const WatchConfig& cfg() const { return cfg_; }

 private:
  // What reading a settled file gave, before the run takes it.
  struct watchRead {
    platform::Result<std::string> hash = platform::Error("");
    // Set only when the content was not known yet when it was read: a file already read is
    // not parsed again.
    std::optional<platform::Result<documentParseOutput>> rec;
  };

  // A document read into the sheet that could not be filed, as it stood then.
  struct stuckDoc {
    std::string hash;
    std::string name;
    int64_t size = 0;
    int64_t modUnixNano = 0;
    std::string reason;
    bool blocked = false;  // tidyMoveObstacle named the cause: its going is watched for
    TidyMove move;         // the planned move (empty when the plan itself failed)
  };

  // The sheet and the state may be shared with watches of other inboxes, in other processes too:
  // their read-modify-write goes one at a time across processes. The locks (on hidden files
  // beside each, ".NAME.lock", the sheet's first) are held while a row and its record are
  // written, and the state is read again under them, so no record another watch wrote is lost
  // and no content is added twice. Called with the state lock held.
  struct sharedFilesHeld {
    platform::HeldLockFile sheet;
    platform::HeldLockFile state;
  };
  static std::string lockPathOf(const std::string& path) {
    return platform::JoinPath(platform::DirName(path), "." + platform::BaseName(path) + ".lock");
  }
  platform::Result<sharedFilesHeld> lockSharedFiles() {
    sharedFilesHeld held;
    WatchSheetPaths sheet = resolveWatchSheetPaths(cfg_.Root, cfg_.SheetPath);
    // A sheet folder that is missing gets no lock: writing the sheet there fails anyway.
    if (platform::IsDirectory(platform::DirName(sheet.csv))) {
      auto l = platform::LockExclusiveRemovable(lockPathOf(sheet.csv));
      if (!l) return cannotWrite(sheet.csv, "the running sheet", l.error());
      held.sheet = std::move(*l);
    }
    const std::string statePath = watchStateJSONPath();
    if (auto made = platform::MkdirAll(platform::DirName(statePath)); !made)
      return cannotWrite(statePath, "the watch state", made.error());
    auto l = platform::LockExclusiveRemovable(lockPathOf(statePath));
    if (!l) return cannotWrite(statePath, "the watch state", l.error());
    held.state = std::move(*l);
    if (auto st = store_.refresh(cfg_.Root); !st) return st.error();
    return held;
  }

  // The error of a file the watch must write but cannot, named as the user knows it (not the
  // hidden file it was met on), with what to do.
  static platform::Error cannotWrite(const std::string& path, std::string_view what,
                                     const platform::Error& e) {
    if (!platform::Is(e, platform::ErrorKind::kPermission) && !platform::Is(e, platform::ErrorKind::kIO) &&
        !platform::Is(e, platform::ErrorKind::kNotFound) &&
        !platform::Is(e, platform::ErrorKind::kNotDirectory))
      return e;
    // The system's reason alone ("read-only file system").
    const std::string& m = e.message();
    const size_t colon = m.rfind(": ");
    const std::string why = colon == std::string::npos ? m : m.substr(colon + 2);
    const bool state = what == "the watch state";
    const std::string where = state ? "CORVALEN_WATCH_STATE_FILE" : "--sheet";
    return platform::WrapAs(
        fmt::format("cannot write {} {} ({}); {}", what, path, why,
                    platform::Is(e, platform::ErrorKind::kPermission)
                        ? "choose a folder you can write to with " + where
                        : "free some room on its disk, or choose a folder you can write to with " + where),
        e);
  }
  // Saves the records of the hashes; a failure names the state file.
  platform::Status saveRecords(const std::vector<std::string>& hashes) {
    auto st = store_.saveRecords(hashes);
    if (st || platform::Is(st.error(), platform::ErrorKind::kStopped)) return st;
    return cannotWrite(watchStateJSONPath(), "the watch state", st.error());
  }

  // True once the run is asked to end.
  bool stopping() const { return cancel_.Cancelled() || platform::StopRequested(); }
  // A write refused because a stop was asked for ends the pass like the stop itself.
  platform::Status stopped(platform::Status st) const {
    if (!st && stopping() && platform::Is(st.error(), platform::ErrorKind::kStopped))
      return platform::OkStatus();
    return st;
  }

  // The files this watch writes (the sheet pair and the state), by path and by identity, as
  // they stand at the start of a pass: they are never read, wherever they lie.
  void refreshOwnFiles() {
    WatchSheetPaths sheet = resolveWatchSheetPaths(cfg_.Root, cfg_.SheetPath);
    ownPaths_ = {platform::AbsPath(sheet.xlsx), platform::AbsPath(sheet.csv),
                 platform::AbsPath(watchStateJSONPath()), platform::AbsPath(watchStateChangesPath())};
    ownIds_.clear();
    for (const auto& p : ownPaths_) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) ownIds_.emplace_back(st.st_dev, st.st_ino);
    }
  }

  bool isOwnFile(const std::string& path, const struct stat& sb) const {
    std::string abs = platform::AbsPath(path);
    for (const auto& p : ownPaths_) {
      if (p == abs) return true;
    }
    for (const auto& [dev, ino] : ownIds_) {
      if (sb.st_dev == dev && sb.st_ino == ino) return true;
    }
    return false;
  }

  static bool statOf(const std::string& path, int64_t* size, int64_t* mod) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return false;
    *size = static_cast<int64_t>(sb.st_size);
    *mod = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
    return true;
  }

  // The stuck documents to file again in this pass: those whose obstacle has gone. One that
  // changed is forgotten here and read again as a new file; one that went is forgotten.
  std::vector<std::string> stuckToTryAgain() {
    std::vector<std::string> again;
    std::lock_guard<std::mutex> lock(stateMu_);
    for (auto it = stuck_.begin(); it != stuck_.end();) {
      int64_t size = 0, mod = 0;
      if (!statOf(it->first, &size, &mod)) {
        it = stuck_.erase(it);
        continue;
      }
      if (size != it->second.size || mod != it->second.modUnixNano) {
        donePaths_.erase(it->first);
        it = stuck_.erase(it);
        continue;
      }
      if (it->second.blocked && !tidyMoveObstacle(cfg_.Root, it->second.move)) again.push_back(it->first);
      ++it;
    }
    return again;
  }

  // The one move of the file, from the pass's plan of the inbox: made for the first document
  // filed in a pass and used for the pass's others, so a pass costs one plan (each plan reads
  // every document of the inbox). A file the plan did not see gets a new one.
  platform::Result<std::optional<TidyPlan>> planForPass(const std::string& path) {
    if (!passPlan_ || passCovered_.count(path) == 0) {
      // The documents this run has read already are not read again by the plan: their parse is
      // taken by content hash.
      TidyParseReuse reuse = [this](const std::string& p) -> std::shared_ptr<const documentParseOutput> {
        if (parsedByHash_.empty()) return nullptr;
        auto h = ledger::hashFile(p);
        if (!h) return nullptr;
        auto it = parsedByHash_.find(*h);
        return it == parsedByHash_.end() ? nullptr : it->second;
      };
      auto plan = planWatchInbox(cfg_.Root, cfg_.Pack, &reuse);
      if (!plan) return plan.error();
      internal::watchStep("planned");
      passCovered_.clear();
      for (const auto& m : plan->Moves) passCovered_.insert(m.From);
      for (const auto& [dup, kept] : plan->DuplicateOf) passCovered_.insert(dup);
      for (const auto& name : plan->Unreadable) passCovered_.insert(platform::JoinPath(plan->Root, name));
      passPlan_ = std::move(*plan);
    }
    return oneMoveOf(*passPlan_, path);
  }

  // Remembers a document that could not be filed, as it stands now.
  void recordStuck(const std::string& path, const std::string& hash, const std::string& name,
                   const std::string& reason, bool blocked, const TidyMove& move) {
    stuckDoc d{hash, name, 0, 0, reason, blocked, move};
    if (!statOf(path, &d.size, &d.modUnixNano)) return;
    stuck_[path] = std::move(d);
  }

  // Why the one-move plan cannot be carried out now, if that can be told beforehand.
  std::optional<std::string> obstacle(const TidyPlan& one) const {
    return one.Moves.empty() ? std::nullopt : tidyMoveObstacle(cfg_.Root, one.Moves[0]);
  }

  // Files a document the sheet already holds (read earlier, not filed then) again; called with
  // the state lock held. Filed: the sheet's row gets its new place, the state forgets the
  // reason, and a "filed" event says so. Not filed: the new reason is kept silently.
  platform::Status fileAgain(const std::string& path, const std::string& hash, const std::string& name) {
    auto planned = planForPass(path);
    std::string why;
    bool blocked = false;
    TidyMove move;
    if (!planned) {
      if (!platform::FileExists(path)) {
        stuck_.erase(path);
        return platform::OkStatus();
      }
      why = planned.error().message();
    } else if (!*planned) {
      stuck_.erase(path);  // the plan leaves it where it is now: nothing to file
      return platform::OkStatus();
    } else {
      move = (*planned)->Moves[0];
      if (auto o = obstacle(**planned)) {
        why = *o;
        blocked = true;
      } else {
        auto filed = applyWatchFiling(**planned, path);
        if (!filed) {
          why = filed.error().message();
          blocked = obstacle(**planned).has_value();
        } else if (filed->filed_to.empty()) {
          stuck_.erase(path);  // gone meanwhile
          return platform::OkStatus();
        } else {
          if (auto st = sheet_.setRowPath(path, move.To); !st) return st;
          state_.ByHash[hash].NotFiled.clear();
          state_.ByHash[hash].FiledTo = move.To;
          if (auto st = saveRecords({hash}); !st) return st;
          stuck_.erase(path);
          WatchEvent ev = newEvent(name, "filed");
          ev.filed_to = filed->filed_to;
          ev.undo_path = filed->undo_path;
          ev.summary_line = fmt::format("Filed {} to {}.", name, filed->filed_to);
          stats_.filed_today++;
          emit(ev);
          return platform::OkStatus();
        }
      }
    }
    recordStuck(path, hash, name, why, blocked, move);
    auto rec = state_.ByHash.find(hash);
    if (rec != state_.ByHash.end() && rec->second.NotFiled != why) {
      rec->second.NotFiled = why;
      if (auto st = saveRecords({hash}); !st) return st;
    }
    return platform::OkStatus();
  }

  // True once the file has stopped changing for the settle time; it is then taken from the
  // pending files and never considered again.
  bool settledNow(const std::string& path, SteadyClock::time_point now) {
    if (donePaths_.count(path) != 0 && !changedSinceRead(path)) return false;
    if (skipWatchFileName(platform::BaseName(path))) return false;
    // Only regular files (links followed) can be documents; a named pipe or a device would
    // block the hash or never end.
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    if (isOwnFile(path, sb)) return false;
    const int64_t size = static_cast<int64_t>(sb.st_size);
    const int64_t mod = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
    auto it = pending_.find(path);
    if (it == pending_.end()) {
      pending_[path] = watchPending{size, mod, now};
      return false;
    }
    if (it->second.size != size || it->second.modUnixNano != mod) {
      it->second = watchPending{size, mod, now};
      return false;
    }
    if (now - it->second.stableSince < cfg_.StableFor) return false;
    // A PDF still being copied can pause longer than the settle time: one without its end
    // (startxref and %%EOF) waits, for a long while, before it is read as it is. How long it
    // has stood unchanged counts from its own time too, so a finished PDF that merely lacks the
    // end markers (padding after %%EOF, an odd writer) is read at once when it has not changed
    // for that while, in a run that ends soon (once) as in a long one.
    readPartial_.erase(path);
    if (!pdfLooksComplete(path, size)) {
      const auto grace = std::max<std::chrono::nanoseconds>(std::chrono::seconds(60), 20 * cfg_.StableFor);
      const auto unchangedFor = std::max<std::chrono::nanoseconds>(
          now - it->second.stableSince,
          std::chrono::nanoseconds(
              std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Clock::now().time_since_epoch())
                  .count() -
              mod));
      if (unchangedFor < grace) {
        incomplete_.insert(path);
        return false;
      }
      readPartial_.insert(path);
    }
    incomplete_.erase(path);
    pending_.erase(it);
    donePaths_.insert(path);
    return true;
  }

  // Keeps the parse of a content for the plans of this run (the most recent ones, a bounded
  // number).
  void keepParse(const std::string& hash, const documentParseOutput& rec) {
    constexpr size_t kKeepParses = 64;
    if (parsedByHash_.count(hash) == 0) parseOrder_.push_back(hash);
    parsedByHash_[hash] = std::make_shared<const documentParseOutput>(rec);
    while (parseOrder_.size() > kKeepParses) {
      parsedByHash_.erase(parseOrder_.front());
      parseOrder_.pop_front();
    }
  }

  // Remembers the file as it stands now, read in this run with that content.
  void rememberRead(const std::string& path, const std::string& hash) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return;
    doneIds_[path] =
        doneFile{sb.st_dev, sb.st_ino, static_cast<int64_t>(sb.st_size),
                 static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec, hash};
  }

  // True when a file read in this run has changed since (the same file, its size or time
  // different): it is read again and its row replaced. Another file under the name waits for
  // the next run.
  bool changedSinceRead(const std::string& path) {
    auto it = doneIds_.find(path);
    if (it == doneIds_.end()) return false;
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return false;
    const int64_t mod = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
    if (sb.st_dev != it->second.dev || sb.st_ino != it->second.ino) return false;
    if (static_cast<int64_t>(sb.st_size) == it->second.size && mod == it->second.mod) return false;
    replaces_[path] = it->second.hash;
    doneIds_.erase(it);
    donePaths_.erase(path);
    return true;
  }

  // True when the content `earlier`, read from the file at `path` before, was the file not yet
  // whole: read as it stood without its end, or the beginning of what the file holds now.
  bool readBeforeWhole(const std::string& path, const std::string& earlier) const {
    auto it = state_.ByHash.find(earlier);
    if (it == state_.ByHash.end()) return false;
    if (it->second.Incomplete) return true;
    constexpr int64_t kMaxCompared = 64LL << 20;  // a larger earlier read is taken as another document
    const int64_t size = it->second.Size;
    if (size <= 0 || size > kMaxCompared) return false;
    bool more = false;
    auto head = platform::ReadFilePrefix(path, static_cast<size_t>(size), &more);
    return head && static_cast<int64_t>(head->size()) == size && platform::SHA256Hex(*head) == earlier;
  }

  // Runs on a worker: the hash, and the parse when the content is new.
  watchRead readSettled(const std::string& path) {
    watchRead read;
    read.hash = ledger::hashFile(path);
    if (!read.hash) return read;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (state_.ByHash.count(*read.hash) != 0) return read;
    }
    auto reg = NewRegistry();
    read.rec = reg->parseDocumentForTools(path, true, ledger::splitPacks(cfg_.Pack));
    return read;
  }

  // Takes one settled file: a content known already is told (or filed again), a new one is
  // parsed, gets its row in the sheet, is filed when asked, and is remembered with its record.
  platform::Status processStableFile(const std::string& path, watchRead& read) {
    auto& hash = read.hash;
    // A file removed or moved away since the listing is simply not there to read this pass.
    if (!hash && vanished(hash.error())) return platform::OkStatus();
    if (!hash) return hash.error();
    const std::string name = platform::BaseName(path);

    std::lock_guard<std::mutex> lock(stateMu_);
    auto shared = lockSharedFiles();
    if (!shared) return shared.error();
    // A stop asked for meanwhile leaves this document for the next run, untouched.
    if (stopping()) return platform::OkStatus();
    if (auto known = state_.ByHash.find(*hash); known != state_.ByHash.end()) {
      // A content known already adds no row: what the file held before is no longer replaced.
      replaces_.erase(path);
      return takeKnownContent(path, name, *hash, known->second);
    }
    if (!read.rec) {
      // Known when it was read, forgotten since (a state reloaded meanwhile): read it now.
      auto reg = NewRegistry();
      read.rec = reg->parseDocumentForTools(path, true, ledger::splitPacks(cfg_.Pack));
    }
    auto& rec = *read.rec;
    if (rec.ok()) keepParse(*hash, *rec);
    bool readable =
        rec.ok() && rec->status == "ok" && !platform::unicode::TrimSpace(bestDocumentText(*rec)).empty();
    if (!readable && !platform::FileExists(path)) return platform::OkStatus();  // gone meanwhile
    if (!readable) return noteUnreadable(path, name, *hash);

    auto choices = ledger::LoadCategoryChoices();
    if (!choices) return choices.error();
    WatchRow wr = watchDocumentRow(path, name, rec->fields, *choices, *rec);
    // With filing on, the move is planned first, so the row names the place the file goes to.
    plannedFiling plan;
    if (cfg_.FileThem) {
      plan = planFiling(path);
      if (plan.gone) return platform::OkStatus();
      if (plan.one) wr.row.full_path = plan.move.To;
    }
    struct stat ident {};
    const bool identified = ::stat(path.c_str(), &ident) == 0;
    const std::string fileId = identified ? fileIdentity(path, ident) : std::string();
    const std::string replacesHash = rowToReplace(path, *hash, fileId);
    bool replaced = false;
    auto added = sheet_.addRow(wr.row, *hash, replacesHash, &replaced);
    if (!added)
      return platform::Is(added.error(), platform::ErrorKind::kStopped)
                 ? added
                 : platform::Status(cannotAddRow(added.error()));
    (replaced ? rowsReplaced_ : rowsAdded_)++;
    internal::watchStep("sheet_written");

    WatchFiling filing;
    if (plan.one) {
      if (auto st = carryOutFiling(path, plan, &filing); !st) return st;
    }
    WatchEvent ev = readEvent(name, wr, plan.notFiled, replaced, filing);
    // The content is remembered only once its filing is done: a run stopped before that point
    // reads the document again on the next start and files it then, instead of skipping it as
    // already read while it still waits in the inbox. A document that could not be filed is
    // remembered with the reason, so that it is read into the sheet once.
    std::vector<std::string> changed{*hash};
    if (!replacesHash.empty() && replacesHash != *hash) {
      state_.ByHash.erase(replacesHash);
      changed.push_back(replacesHash);
    }
    state_.remember(*hash, name);
    watchHashRecord& record = state_.ByHash[*hash];
    record.Path = path;
    state_.notePath(*hash, path);
    record.FileId = fileId;
    record.Size = identified ? static_cast<int64_t>(ident.st_size) : 0;
    record.Incomplete = readPartial_.count(path) != 0;
    record.FiledTo = filing.filed_to.empty() ? std::string() : plan.move.To;
    if (identified && filing.filed_to.empty()) rememberRead(path, *hash);
    if (!plan.notFiled.empty()) {
      record.NotFiled = plan.notFiled;
      recordStuck(path, *hash, name, plan.notFiled, plan.blocked, plan.move);
    }
    state_.Folder = cfg_.Root;
    auto saved = saveRecords(changed);
    if (!saved) return saved;
    internal::watchStep("state_saved");
    emit(ev);
    return platform::OkStatus();
  }

  // A content read before: told as a copy of the file it came from (in another inbox, or under
  // another name here), or, read here under this name, skipped, or filed now when it could not
  // be filed then and the reason has gone.
  platform::Status takeKnownContent(const std::string& path, const std::string& name, const std::string& hash,
                                    const watchHashRecord& known) {
    if (!known.Path.empty() && platform::DirName(known.Path) != cfg_.Root) {
      // Read in another inbox (one state serves them all): said with which file it copies, named
      // where it is now: where the watch filed it (its sheet row's path), else where it was read.
      const std::string& now = known.FiledTo.empty() ? known.Path : known.FiledTo;
      WatchEvent ev = newEvent(name, "duplicate");
      ev.summary_line = fmt::format("{}: already read as {} on {}; not added again.", name, now,
                                    known.FirstSeen.substr(0, 10));
      ev.duplicate_of = now;
      stats_.duplicates++;
      emit(ev);
      return platform::OkStatus();
    }
    auto followed = followKnownFile(path, name, hash);
    if (!followed) return followed.error();
    if (*followed) return platform::OkStatus();
    if (platform::unicode::EqualFold(known.FirstFile, name)) {
      // Read in an earlier run and not filed then: filed now when the reason has gone.
      if (cfg_.FileThem && !known.NotFiled.empty()) {
        auto st = fileAgain(path, hash, name);
        if (st && stuck_.count(path) != 0) stats_.skipped_already_read++;
        return st;
      }
      stats_.skipped_already_read++;
      return platform::OkStatus();
    }
    WatchEvent ev = newEvent(name, "duplicate");
    ev.summary_line =
        fmt::format("Duplicate {} (same content as {}). Not added again.", name, known.FirstFile);
    ev.duplicate_of = known.FirstFile;
    stats_.duplicates++;
    emit(ev);
    return platform::OkStatus();
  }

  // The document read before, found where its record does not place it while that place is
  // empty: renamed in the inbox, copied under another name and the first removed, or put back
  // after it was filed (an undo). Its row (path and file name) and record follow it, and a file
  // put back is filed again with filing on. True when it was such a file.
  platform::Result<bool> followKnownFile(const std::string& path, const std::string& name,
                                         const std::string& hash) {
    watchHashRecord& known = state_.ByHash[hash];
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return false;
    const std::string rowPath = !known.FiledTo.empty() ? known.FiledTo : known.Path;
    // The very file, or a copy of it whose original is gone (a move across disks is a copy and a
    // removal): either way the document now stands here, and its row says so.
    if (rowPath.empty() || rowPath == path || platform::FileExists(rowPath)) return false;
    if (auto st = sheet_.setRowPath(rowPath, path, name); !st) return st.error();
    const bool putBack = !known.FiledTo.empty();
    known.Path = path;
    state_.notePath(hash, path);
    known.FirstFile = name;
    known.FileId = fileIdentity(path, sb);
    known.FiledTo.clear();
    if (auto st = saveRecords({hash}); !st) return st.error();
    if (putBack && cfg_.FileThem) {
      if (auto st = fileAgain(path, hash, name); !st) return st.error();
      return true;
    }
    stats_.skipped_already_read++;
    return true;
  }

  // A file that gave no text: an event, no row; read again when it changes (it may still be
  // being written).
  platform::Status noteUnreadable(const std::string& path, const std::string& name, const std::string& hash) {
    WatchEvent ev = newEvent(name, "unreadable");
    ev.summary_line = fmt::format("Unreadable {} \u2014 left in place.", name);
    stats_.unreadable++;
    rememberRead(path, hash);
    emit(ev);
    return platform::OkStatus();
  }

  // The filing planned for a document before its row is written.
  struct plannedFiling {
    std::optional<TidyPlan> one;  // the one move to carry out, when nothing stands in its way
    TidyMove move;                // the planned move (empty when the plan does not move the file)
    std::string notFiled;         // why it is not filed, when it is not
    bool blocked = false;         // tidyMoveObstacle named the cause
    bool gone = false;            // the file went while the plan was made
  };
  plannedFiling planFiling(const std::string& path) {
    plannedFiling out;
    auto planned = planForPass(path);
    if (!planned) {
      out.gone = !platform::FileExists(path);
      out.notFiled = planned.error().message();
    } else if (*planned) {
      out.move = (*planned)->Moves[0];
      if (auto o = obstacle(**planned)) {
        out.notFiled = *o;
        out.blocked = true;
      } else {
        out.one = std::move(*planned);
      }
    }
    return out;
  }

  // The earlier content whose row this file's row replaces, if any: what this file held when it
  // was read before (in this run, or in another by its identity), and only when that read was
  // of the file before it was whole.
  std::string rowToReplace(const std::string& path, const std::string& hash, const std::string& fileId) {
    std::string replacesHash;
    if (auto r = replaces_.find(path); r != replaces_.end()) {
      replacesHash = r->second;
      replaces_.erase(r);
    } else if (!fileId.empty()) {
      for (const auto& h : state_.hashesReadAt(path)) {
        if (h != hash && state_.ByHash[h].FileId == fileId) {
          replacesHash = h;
          break;
        }
      }
    }
    // Another document put under the same name (a copy over it, a download or a scanner's
    // fixed name) gets a row of its own.
    if (!replacesHash.empty() && !readBeforeWhole(path, replacesHash)) replacesHash.clear();
    return replacesHash;
  }

  // Moves the file as planned; a move that does not happen after all puts the inbox back in
  // its row and says why.
  platform::Status carryOutFiling(const std::string& path, plannedFiling& plan, WatchFiling* filing) {
    auto filed = applyWatchFiling(*plan.one, path);
    if (filed) *filing = *filed;
    // A stop before the move leaves the document as a run killed here does: its row is taken
    // back when the next run reads it again.
    if (!filed && platform::Is(filed.error(), platform::ErrorKind::kStopped) && stopping())
      return filed.error();
    if (!filed) {
      plan.notFiled = filed.error().message();
      plan.blocked = obstacle(*plan.one).has_value();
    }
    if (filing->filed_to.empty()) {
      if (auto st = sheet_.setRowPath(plan.move.To, path); !st) return st;
    }
    internal::watchStep("filed");
    return platform::OkStatus();
  }

  // The event of a document read into the sheet, counted in the day's figures.
  WatchEvent readEvent(const std::string& name, const WatchRow& wr, const std::string& notFiled,
                       bool replaced, const WatchFiling& filing) {
    std::string reason = wr.reason;
    if (!notFiled.empty()) reason = (reason.empty() ? "" : reason + "; ") + "could not be filed: " + notFiled;
    WatchEvent ev = newEvent(name, reason.empty() ? "read" : "needs_look");
    ev.summary_line = formatWatchReadLine(name, reason, wr.row);
    if (replaced) {
      const std::string addedText = "Added to the sheet.", forALook = "added to the sheet for a look";
      if (size_t at = ev.summary_line.find(addedText); at != std::string::npos)
        ev.summary_line.replace(at, addedText.size(), "Its row in the sheet was replaced.");
      else if (size_t at2 = ev.summary_line.find(forALook); at2 != std::string::npos)
        ev.summary_line.replace(at2, forALook.size(), "its row in the sheet was replaced");
    }
    ev.vendor = wr.row.vendor;
    ev.total = wr.row.total;
    ev.date = wr.row.date;
    if (reason.empty()) {
      stats_.read_today++;
    } else {
      stats_.needs_look++;
    }
    if (!filing.filed_to.empty()) {
      ev.kind = "filed";
      ev.filed_to = filing.filed_to;
      ev.undo_path = filing.undo_path;
      if (ev.summary_line.find(": found no vendor, total or date; ") != std::string::npos) {
        ev.summary_line.insert(ev.summary_line.size() - 1, "; filed to " + filing.filed_to);
      } else {
        ev.summary_line += " Filed to " + filing.filed_to + ".";
      }
      stats_.filed_today++;
    }
    return ev;
  }

  static WatchEvent newEvent(const std::string& name, const char* kind) {
    WatchEvent ev;
    ev.time = platform::Clock::now();
    ev.file_name = name;
    ev.kind = kind;
    return ev;
  }

  void emit(const WatchEvent& ev) {
    if (cfg_.Stdout && !ev.summary_line.empty()) cfg_.Stdout(ev.summary_line + "\n");
    events_.push_back(ev);
    while (events_.size() > kKeepEvents) events_.pop_front();
    if (cfg_.OnEvent) cfg_.OnEvent(ev);
  }

  // The error of a row that could not be added, named as the user knows the sheet.
  platform::Error cannotAddRow(const platform::Error& e) const {
    return cannotWrite(sheet_.paths().csv, "the running sheet", e);
  }

  const WatchCancel& cancel_;
  WatchConfig cfg_;
  WatchStateStore store_;
  watchProcessedState& state_ = store_.state();
  RunningSheet sheet_{resolveWatchSheetPaths(cfg_.Root, cfg_.SheetPath)};
  bool checkWorkbook_ = true;       // the workbook may be behind the CSV when the run starts
  bool workbookEdited_ = false;     // told already in this run
  bool toldOtherNames_ = false;     // the workbook's other names were told of in this run
  bool toldCsvOtherNames_ = false;  // and the CSV's
  int64_t rowsAdded_ = 0, rowsReplaced_ = 0;
  std::mutex stateMu_;
  std::map<std::string, watchPending> pending_;
  std::set<std::string> donePaths_;
  std::map<std::string, stuckDoc> stuck_;  // by full path; guarded by stateMu_
  // The files read into the sheet in this run, as they were then, by full path.
  struct doneFile {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
    int64_t mod = 0;
    std::string hash;
  };
  std::map<std::string, doneFile> doneIds_;
  std::map<std::string, std::string> replaces_;  // path -> the content it held when read before
  std::set<std::string> incomplete_;             // PDFs waiting for their end
  std::set<std::string> readPartial_;            // PDFs read as they stood, without their end
  // The tidy plan of the inbox made for the first document filed in a pass, and the paths it
  // covers: the pass's later documents are filed from it.
  std::map<std::string, std::shared_ptr<const documentParseOutput>> parsedByHash_;
  std::deque<std::string> parseOrder_;
  std::optional<TidyPlan> passPlan_;
  std::set<std::string> passCovered_;
  std::vector<std::string> ownPaths_;
  std::vector<std::pair<dev_t, ino_t>> ownIds_;
  WatchDayStats stats_;
  std::deque<WatchEvent> events_;
};

}  // namespace

namespace internal {
std::function<void(std::string_view)> watchStepHook;
void watchStep(std::string_view step) {
  if (watchStepHook) watchStepHook(step);
}
}  // namespace internal

void WatchCancel::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool WatchCancel::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

bool WatchCancel::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

Value WatchDayStats::ToJSON() const {
  Value v = Value::object();
  v["read_today"] = read_today;
  v["filed_today"] = filed_today;
  v["needs_look"] = needs_look;
  v["duplicates"] = duplicates;
  v["unreadable"] = unreadable;
  v["skipped_already_read"] = skipped_already_read;
  return v;
}

Value WatchEvent::ToJSON() const {
  Value v = Value::object();
  v["time"] = platform::FormatRFC3339Nano(time);
  v["file_name"] = file_name;
  v["kind"] = kind;
  v["summary_line"] = summary_line;
  platform::json::PutOmitEmpty(v, "vendor", vendor);
  platform::json::PutOmitEmpty(v, "total", total);
  platform::json::PutOmitEmpty(v, "date", date);
  platform::json::PutOmitEmpty(v, "filed_to", filed_to);
  platform::json::PutOmitEmpty(v, "undo_path", undo_path);
  platform::json::PutOmitEmpty(v, "duplicate_of", duplicate_of);
  return v;
}

namespace {
platform::Status runWatch(const WatchCancel& cancel, const WatchConfig& in, WatchOutcome* outcome);
}  // namespace

platform::Status RunWatch(const WatchCancel& cancel, const WatchConfig& in, WatchOutcome* outcome) {
  return runWatch(cancel, in, outcome);
}

namespace {

platform::Status runWatch(const WatchCancel& cancel, const WatchConfig& in, WatchOutcome* outcome) {
  WatchConfig cfg = in;
  if (cfg.PollInterval <= std::chrono::nanoseconds::zero()) cfg.PollInterval = kDefaultPoll;
  if (cfg.StableFor <= std::chrono::nanoseconds::zero()) cfg.StableFor = kDefaultStable;
  if ((cfg.Root.empty() || cfg.Root[0] != '/') && platform::WorkingDir().empty()) {
    return platform::Error("watch: cannot make the inbox path absolute: " + cfg.Root);
  }
  cfg.Root = platform::AbsPath(cfg.Root);
  struct stat sb {};
  if (::stat(cfg.Root.c_str(), &sb) != 0) {
    const platform::Error e = platform::PathError("stat", cfg.Root, errno);
    return platform::WrapAs(platform::FolderProblem(e, cfg.Root) + "; create it or watch another folder", e);
  }
  if (!S_ISDIR(sb.st_mode)) {
    return platform::Error(cfg.Root + " is a file, not a folder; watch a folder",
                           platform::ErrorKind::kNotDirectory);
  }
  // One watch per inbox: the claim is held until this run returns.
  std::shared_ptr<platform::FolderClaim> claim = cfg.Claim;
  if (!claim) {
    auto claimed = claimWatchInbox(cfg.Root);
    if (!claimed) return claimed.error();
    claim = *claimed;
  }
  cfg.Claim = claim;

  // Temporaries that an interrupted earlier run left beside the sheet and the state go first.
  WatchSheetPaths sheet = resolveWatchSheetPaths(cfg.Root, cfg.SheetPath);
  removeStaleWriteTemporaries(sheet.csv);
  removeStaleWriteTemporaries(sheet.xlsx);
  removeStaleWriteTemporaries(watchStateJSONPath());
  // A sheet setting that names a user's own workbook or CSV is refused before anything is read.
  if (auto ours = checkWatchSheetIsOurs(sheet); !ours) return ours;

  watchRunner runner(cancel, cfg);
  auto loaded = runner.reloadState();
  if (!loaded) return loaded;
  // However the run ends, the state's changes are folded into its file (not after a stop) and
  // what was written is told.
  auto ending = [&](platform::Status st) {
    if (auto done = runner.finish(); st && !done) st = done;
    if (outcome != nullptr) *outcome = runner.outcome();
    return st;
  };

  const auto poll = cfg.PollInterval;
  if (!cfg.Once) {
    // A ticker: ticks at start + k * poll, the first pass one interval after the start; ticks
    // that pass during a slow pass collapse into one that is taken at once.
    const auto start = SteadyClock::now();
    int64_t consumed = 0;
    while (true) {
      if (cancel.WaitUntil(start + (consumed + 1) * poll)) return ending(platform::OkStatus());
      consumed = std::max<int64_t>(consumed + 1, (SteadyClock::now() - start) / poll);
      auto st = runner.pollOnce();
      if (!st) return ending(st);
    }
  }

  const auto end = SteadyClock::now() + cfg.StableFor + 3 * poll;
  while (SteadyClock::now() < end) {
    auto st = runner.pollOnce();
    if (!st) return ending(st);
    if (cancel.WaitUntil(SteadyClock::now() + poll)) return ending(platform::OkStatus());
  }
  if (cfg.Stdout) {
    for (const auto& name : runner.incompleteNames()) {
      cfg.Stdout(fmt::format(
          "{} is still being written (a PDF without its end); it is read once it is complete.\n", name));
    }
  }
  if (runner.stats().skipped_already_read > 0 && cfg.Stdout) {
    cfg.Stdout(fmt::format("{} already read, skipped.\n",
                           platform::Counted(runner.stats().skipped_already_read, "file", "files")));
  }
  return ending(platform::OkStatus());
}

}  // namespace

platform::Result<std::vector<std::string>> listWatchInboxFiles(const std::string& inbox) {
  auto entries = platform::ReadDir(inbox);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    out.push_back(platform::JoinPath(inbox, e.name));
  }
  return out;
}

bool skipWatchFileName(std::string_view name) {
  if (!name.empty() && name[0] == '.') return true;
  if (isWatchSheetFile(name)) return true;
  std::string lower = platform::unicode::ToLower(name);
  if (hasSuffix(lower, ".part") || hasSuffix(lower, ".crdownload") || hasSuffix(lower, ".tmp")) return true;
  if (name.rfind("~$", 0) == 0) return true;
  return lower == "watch-processed.json" || hasSuffix(lower, "watch-state.json");
}

WatchRow watchDocumentRow(const std::string& path, const std::string& name,
                          const std::map<std::string, std::string>& fields,
                          const ledger::CategoryChoices& choices, const documentParseOutput& rec) {
  WatchRow out;
  ledger::TaxPackDocument& row = out.row;
  auto vendorIt = fields.find("vendor");
  row.vendor = ledger::vendorDisplayName(vendorIt == fields.end() ? std::string_view()
                                                                  : std::string_view(vendorIt->second));
  row.document_type = trimmed(fields, "document_type");
  if (row.document_type.empty()) row.document_type = "document";
  row.date = trimmed(fields, "date");
  row.tax_amount = trimmed(fields, "tax");
  if (row.tax_amount.empty()) row.tax_amount = trimmed(fields, "tax_amount");
  ledger::CategoryDecision cat =
      ledger::PickTaxCategory(row.vendor, row.document_type, bestDocumentText(rec), choices);
  row.category = cat.category;
  row.how_decided = cat.howDecided;
  std::string total = trimmed(fields, "total");
  ledger::MoneyAmount money = ledger::parseMoneyTotal(total);
  if (money.found) {
    ledger::CurrencyChoice cur =
        ledger::taxPackCurrencyForDocument(total, ledger::documentRawForCurrency(rec), "");
    row.currency = cur.currency;
    row.total = ledger::formatMoney(cur.currency, money.cents);
    if (cur.unclear) out.reason = "currency unclear";
  } else {
    out.reason = "no total found";
  }
  row.file_name = name;
  row.full_path = path;
  return out;
}

std::string formatWatchReadLine(const std::string& name, const std::string& reason,
                                const ledger::TaxPackDocument& row) {
  if ((row.vendor.empty() || row.vendor == "Unknown vendor") && row.total.empty() && row.date.empty()) {
    // Nothing found: one sentence, the other reasons (if any) inside it.
    std::string rest = reason;
    for (const std::string noTotal : {"no total found; ", "no total found"}) {
      if (rest.rfind(noTotal, 0) == 0) rest.erase(0, noTotal.size());
    }
    return fmt::format("Read {}: found no vendor, total or date; added to the sheet for a look{}.", name,
                       rest.empty() ? "" : " (" + rest + ")");
  }
  std::string what = row.vendor.empty() ? row.document_type : row.vendor + " " + row.document_type;
  std::string line =
      fmt::format("Read {}: {}, {}, {}. Added to the sheet.", name, what,
                  row.total.empty() ? "no total" : row.total, row.date.empty() ? "unknown date" : row.date);
  if (!reason.empty()) line += " (" + reason + ")";
  return line;
}

platform::Result<TidyPlan> planWatchInbox(const std::string& inbox, const std::string& packs,
                                          const TidyParseReuse* reuse) {
  // Another file of the inbox that vanishes while the plan examines it fails the plan with
  // "no such file"; the plan is then made again (a bounded number of times), so the new file
  // is still filed.
  auto plan = BuildTidyPlan(inbox, false, "", "", packs, nullptr, reuse);
  for (int again = 0; again < 20 && !plan && vanished(plan.error()); again++) {
    plan = BuildTidyPlan(inbox, false, "", "", packs, nullptr, reuse);
  }
  return plan;
}

std::optional<TidyPlan> oneMoveOf(const TidyPlan& plan, const std::string& path) {
  for (const auto& m : plan.Moves) {
    if (m.From != path) continue;
    TidyPlan one;
    one.Root = plan.Root;
    one.FileCount = 1;
    one.addMove(m.From, m.To, m.Reason);
    return one;
  }
  return std::nullopt;
}

platform::Result<std::optional<TidyPlan>> planWatchFiling(const std::string& inbox, const std::string& path,
                                                          const std::string& packs) {
  auto plan = planWatchInbox(inbox, packs);
  if (!plan) return plan.error();
  return oneMoveOf(*plan, path);
}

platform::Result<WatchFiling> applyWatchFiling(TidyPlan& one, const std::string& path) {
  WatchFiling out;
  if (one.Moves.empty()) return out;
  const TidyMove move = one.Moves[0];
  TidyApplyResult applied = ApplyTidyPlan(&one, /*watchHoldsRoot=*/true);
  // The file itself went away before it could be filed: nothing to file.
  if (applied.error && applied.moved == 0 && vanished(*applied.error) && !platform::FileExists(path))
    return out;
  if (applied.error) return *applied.error;
  if (!applied.skipped.empty()) return platform::Error("it is no longer the file the plan named");
  if (applied.moved == 0) return out;
  std::string folder = platform::DirName(move.To);
  auto rel = platform::RelPath(one.Root, folder);
  out.filed_to = (rel ? *rel : folder) + "/";
  out.undo_path = applied.undoPath;
  return out;
}

platform::Result<WatchFiling> watchFileWithTidy(const std::string& inbox, const std::string& path,
                                                const std::string& packs) {
  auto one = planWatchFiling(inbox, path, packs);
  if (!one) return one.error();
  if (!*one) return WatchFiling{};
  return applyWatchFiling(**one, path);
}

platform::Result<std::shared_ptr<platform::FolderClaim>> claimWatchInbox(const std::string& inbox) {
  auto claim = platform::ClaimFolder(inbox);
  if (claim) return std::make_shared<platform::FolderClaim>(std::move(*claim));
  if (!platform::Is(claim.error(), platform::ErrorKind::kClaimed)) return claim.error();
  platform::FolderClaimHolder who = platform::WhoClaimsFolder(inbox);
  std::string holder = who.pid == 0 ? std::string("another process")
                       : who.command.empty()
                           ? fmt::format("process {}", static_cast<long>(who.pid))
                           : fmt::format("process {} ({})", static_cast<long>(who.pid), who.command);
  return platform::Error(
      fmt::format("watch: {} is already being watched by {}; one watch per folder at a time", inbox, holder),
      platform::ErrorKind::kClaimed);
}

}  // namespace tools::filing
