#include "internal/tools/filing/watch.h"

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
#include "internal/platform/pool.h"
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
bool vanished(const platform::Error& e) { return platform::Is(e, "not_found"); }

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
    auto st = loadWatchState(cfg_.Root);
    if (!st) return st.error();
    std::lock_guard<std::mutex> lock(stateMu_);
    state_ = std::move(*st);
    return platform::OkStatus();
  }

  platform::Status pollOnce() {
    auto paths = listWatchInboxFiles(cfg_.Root);
    if (!paths) return paths.error();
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
          if (cancel_.Cancelled()) return false;
          failed = processStableFile(settled[i], read);
          return static_cast<bool>(failed);
        });
    return failed;
  }

  const WatchDayStats& stats() const { return stats_; }
  const WatchConfig& cfg() const { return cfg_; }

 private:
  // What reading a settled file gave, before the run takes it.
  struct watchRead {
    platform::Result<std::string> hash = platform::Error("");
    // Set only when the content was not known yet when it was read: a file already read is
    // not parsed again.
    std::optional<platform::Result<documentParseOutput>> rec;
  };

  // True once the file has stopped changing for the settle time; it is then taken from the
  // pending files and never considered again.
  bool settledNow(const std::string& path, SteadyClock::time_point now) {
    if (donePaths_.count(path) != 0 || skipWatchFileName(platform::BaseName(path))) return false;
    // Only regular files (links followed) can be documents; a named pipe or a device would
    // block the hash or never end.
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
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
    pending_.erase(it);
    donePaths_.insert(path);
    return true;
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

  platform::Status processStableFile(const std::string& path, watchRead& read) {
    auto& hash = read.hash;
    // A file removed or moved away since the listing is simply not there to read this pass.
    if (!hash && vanished(hash.error())) return platform::OkStatus();
    if (!hash) return hash.error();
    const std::string name = platform::BaseName(path);

    std::lock_guard<std::mutex> lock(stateMu_);
    auto known = state_.ByHash.find(*hash);
    if (known != state_.ByHash.end()) {
      if (platform::unicode::EqualFold(known->second.FirstFile, name)) {
        stats_.skipped_already_read++;
        return platform::OkStatus();
      }
      WatchEvent ev = newEvent(name, "duplicate");
      ev.summary_line =
          fmt::format("Duplicate {} (same content as {}). Not added again.", name, known->second.FirstFile);
      ev.duplicate_of = known->second.FirstFile;
      stats_.duplicates++;
      emit(ev);
      return platform::OkStatus();
    }

    if (!read.rec) {
      // Known when it was read, forgotten since (a state reloaded meanwhile): read it now.
      auto reg = NewRegistry();
      read.rec = reg->parseDocumentForTools(path, true, ledger::splitPacks(cfg_.Pack));
    }
    auto& rec = *read.rec;
    bool readable =
        rec.ok() && rec->status == "ok" && !platform::unicode::TrimSpace(bestDocumentText(*rec)).empty();
    if (!readable && !platform::FileExists(path)) return platform::OkStatus();  // gone meanwhile
    if (!readable) {
      WatchEvent ev = newEvent(name, "unreadable");
      ev.summary_line = fmt::format("Unreadable {} \u2014 left in place.", name);
      stats_.unreadable++;
      emit(ev);
      return platform::OkStatus();
    }

    auto choices = ledger::LoadCategoryChoices();
    if (!choices) return choices.error();
    WatchRow wr = watchDocumentRow(path, name, rec->fields, *choices, *rec);
    WatchSheetPaths sheet = resolveWatchSheetPaths(cfg_.Root, cfg_.SheetPath);
    auto added = appendWatchSheetRow(sheet.xlsx, sheet.csv, wr.row);
    if (!added) return added;
    internal::watchStep("sheet_written");

    WatchEvent ev = newEvent(name, wr.reason.empty() ? "read" : "needs_look");
    ev.summary_line = formatWatchReadLine(name, wr.reason, wr.row);
    ev.vendor = wr.row.vendor;
    ev.total = wr.row.total;
    ev.date = wr.row.date;
    if (wr.reason.empty()) {
      stats_.read_today++;
    } else {
      stats_.needs_look++;
    }
    if (cfg_.FileThem) {
      auto filed = watchFileWithTidy(cfg_.Root, path, cfg_.Pack);
      if (!filed) return filed.error();
      if (!filed->filed_to.empty()) {
        ev.kind = "filed";
        ev.filed_to = filed->filed_to;
        ev.undo_path = filed->undo_path;
        ev.summary_line += " Filed to " + filed->filed_to + ".";
        stats_.filed_today++;
      }
      internal::watchStep("filed");
    }
    // The content is remembered only once its filing is done: a run stopped before that point
    // reads the document again on the next start and files it then, instead of skipping it as
    // already read while it still waits in the inbox.
    state_.remember(*hash, name);
    state_.Folder = cfg_.Root;
    auto saved = saveWatchState(&state_);
    if (!saved) return saved;
    internal::watchStep("state_saved");
    emit(ev);
    return platform::OkStatus();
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

  const WatchCancel& cancel_;
  WatchConfig cfg_;
  watchProcessedState state_;
  std::mutex stateMu_;
  std::map<std::string, watchPending> pending_;
  std::set<std::string> donePaths_;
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

platform::Status RunWatch(const WatchCancel& cancel, const WatchConfig& in) {
  WatchConfig cfg = in;
  if (cfg.PollInterval <= std::chrono::nanoseconds::zero()) cfg.PollInterval = kDefaultPoll;
  if (cfg.StableFor <= std::chrono::nanoseconds::zero()) cfg.StableFor = kDefaultStable;
  if ((cfg.Root.empty() || cfg.Root[0] != '/') && platform::WorkingDir().empty()) {
    return platform::Error("watch: cannot make the inbox path absolute: " + cfg.Root);
  }
  cfg.Root = platform::AbsPath(cfg.Root);
  struct stat sb {};
  if (::stat(cfg.Root.c_str(), &sb) != 0) {
    int err = errno;
    return platform::Error(fmt::format("stat {}: {}", cfg.Root, platform::ErrnoText(err)),
                           err == ENOENT ? "not_found" : "");
  }
  if (!S_ISDIR(sb.st_mode)) return platform::Error("watch: not a folder: " + cfg.Root);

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

  const auto poll = cfg.PollInterval;
  if (!cfg.Once) {
    // A ticker: ticks at start + k * poll, the first pass one interval after the start; ticks
    // that pass during a slow pass collapse into one that is taken at once.
    const auto start = SteadyClock::now();
    int64_t consumed = 0;
    while (true) {
      if (cancel.WaitUntil(start + (consumed + 1) * poll)) return platform::OkStatus();
      consumed = std::max<int64_t>(consumed + 1, (SteadyClock::now() - start) / poll);
      auto st = runner.pollOnce();
      if (!st) return st;
    }
  }

  const auto end = SteadyClock::now() + cfg.StableFor + 3 * poll;
  while (SteadyClock::now() < end) {
    auto st = runner.pollOnce();
    if (!st) return st;
    if (cancel.WaitUntil(SteadyClock::now() + poll)) return platform::OkStatus();
  }
  if (runner.stats().skipped_already_read > 0 && cfg.Stdout) {
    cfg.Stdout(
        fmt::format("{} already read, skipped.\n", pluralCount(runner.stats().skipped_already_read, "file")));
  }
  return platform::OkStatus();
}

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
  std::string what = row.vendor.empty() ? row.document_type : row.vendor + " " + row.document_type;
  std::string line =
      fmt::format("Read {}: {}, {}, {}. Added to the sheet.", name, what,
                  row.total.empty() ? "no total" : row.total, row.date.empty() ? "unknown date" : row.date);
  if (!reason.empty()) line += " (" + reason + ")";
  return line;
}

platform::Result<WatchFiling> watchFileWithTidy(const std::string& inbox, const std::string& path,
                                                const std::string& packs) {
  // Another file of the inbox that vanishes while the plan examines it fails the plan with
  // "no such file"; the plan is then made again (a bounded number of times), so the new file
  // is still filed.
  auto plan = BuildTidyPlan(inbox, false, "", "", packs);
  for (int again = 0; again < 20 && !plan && vanished(plan.error()); again++) {
    plan = BuildTidyPlan(inbox, false, "", "", packs);
  }
  if (!plan) return plan.error();
  const TidyMove* found = nullptr;
  for (const auto& m : plan->Moves) {
    if (m.From == path) {
      found = &m;
      break;
    }
  }
  WatchFiling out;
  if (found == nullptr) return out;
  TidyPlan one;
  one.Root = plan->Root;
  one.FileCount = 1;
  one.addMove(found->From, found->To, found->Reason);
  TidyApplyResult applied = ApplyTidyPlan(&one);
  // The file itself went away before it could be filed: nothing to file.
  if (applied.error && applied.moved == 0 && vanished(*applied.error) && !platform::FileExists(path))
    return out;
  if (applied.error) return *applied.error;
  if (applied.moved == 0) return out;
  std::string folder = platform::DirName(found->To);
  auto rel = platform::RelPath(plan->Root, folder);
  out.filed_to = (rel ? *rel : folder) + "/";
  out.undo_path = applied.undoPath;
  return out;
}

}  // namespace tools::filing
