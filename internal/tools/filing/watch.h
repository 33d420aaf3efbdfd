// The inbox watch: looks at one folder every few seconds and reads each new file once it has
// stopped changing. A readable document becomes a row of the running sheet (and, when asked,
// is filed with the tidy rules); its content hash goes into the watch state, so the same
// content is never read twice, also across runs. Every outcome is an event with a one-line
// summary.
//
//   tools::filing::WatchCancel cancel;                  // Cancel() from any thread ends the watch
//   tools::filing::WatchConfig cfg; cfg.Root = "/home/me/Inbox";
//   cfg.Stdout = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
//   platform::Status st = tools::filing::RunWatch(cancel, cfg);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/folder_claim.h"
#include "internal/platform/json.h"
#include "internal/platform/timefmt.h"
#include "internal/tools/filing/tidy.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxsheet.h"

namespace tools {
struct documentParseOutput;
}  // namespace tools

namespace tools::filing {

// A cancellation shared between the watch and whoever may stop it (a signal task, a web
// route). Cancelling is idempotent and wakes every wait at once.
class WatchCancel {
 public:
  void Cancel();
  bool Cancelled() const;
  // Waits until the deadline passes or the watch is cancelled; true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// The counts of one run (from zero at the start; nothing resets them at midnight). JSON keys:
// read_today, filed_today, needs_look, duplicates, unreadable, skipped_already_read.
struct WatchDayStats {
  int64_t read_today = 0;
  int64_t filed_today = 0;
  int64_t needs_look = 0;
  int64_t duplicates = 0;
  int64_t unreadable = 0;
  int64_t skipped_already_read = 0;
  platform::json::Value ToJSON() const;
};

// One outcome. `kind` is "read", "needs_look", "filed", "duplicate" or "unreadable". JSON keys:
// time (local RFC 3339 with fractional seconds), file_name, kind, summary_line, then vendor,
// total, date, filed_to, undo_path, duplicate_of, each left out when empty.
struct WatchEvent {
  platform::Clock::time_point time;
  std::string file_name;
  std::string kind;
  std::string summary_line;
  std::string vendor;
  std::string total;
  std::string date;
  std::string filed_to;  // folder below the inbox, "/"-separated, ending in "/"
  std::string undo_path;
  std::string duplicate_of;
  platform::json::Value ToJSON() const;
};

struct WatchConfig {
  std::string Root;                          // the inbox folder
  bool FileThem = false;                     // file each document with the tidy rules after reading it
  std::string SheetPath;                     // the sheet setting; empty for the default files in the inbox
  std::string Pack;                          // comma list; empty means CORVALEN_PACKS
  std::chrono::nanoseconds PollInterval{0};  // zero or less: 5 s
  std::chrono::nanoseconds StableFor{0};     // zero or less: 3 s
  bool Once = false;  // poll from the start until settle time + 3 polls have passed, then stop
  std::function<void(std::string_view)> Stdout;    // summary lines, when set
  std::function<void(const WatchEvent&)> OnEvent;  // called on the watch's thread with
                                                   // its state lock held: must not wait
                                                   // for the watch
  // The claim on the inbox when the caller took it (claimWatchInbox) to answer at once; else
  // RunWatch claims the inbox itself. Held until RunWatch returns.
  std::shared_ptr<platform::FolderClaim> Claim;
};

// Claims the inbox for one watch (a lock on the folder held while the watch runs, which the
// kernel drops when the process ends). Held by another watch, in this process or another:
// "watch: INBOX is already being watched by process PID (COMMAND); one watch per folder at a
// time" (kind "claimed"; "by another process" when the holder cannot be told).
platform::Result<std::shared_ptr<platform::FolderClaim>> claimWatchInbox(const std::string& inbox);

// Runs a watch until cancelled, until the once-mode time is up, or until an error that ends it:
// an inbox that is not a folder ("watch: not a folder: <abs>"), an inbox another watch holds
// (claimWatchInbox), a state file that does not load, a listing failure, and while reading a
// settled file a hashing failure, category choices that do not load, any running-sheet failure
// or a failed state save. An unreadable document is an event, not an error. A document that
// cannot be filed is read into the sheet once, with the reason "could not be filed: REASON"
// (kind "needs_look"), remembered with that reason, and filed again only when it changes or the
// reason is gone (then a "filed" event "Filed NAME to FOLDER."), in this run or a later one;
// the watch goes on with the others. The files the watch writes (the sheet pair and the state,
// wherever they are) are never read or filed. Each row is appended to the CSV as its document is
// read; the workbook is made again from the CSV once a pass, and only over the one the watch
// last wrote: a workbook the user saved since is kept, and the watch says once how to bring it
// up to date. Cancellation (and a stop of the program) returns no error; what was written then
// is in `outcome`.
// What a run wrote, told when it was stopped: rows added to the CSV and rows replaced there,
// documents filed, and whether the workbook is behind the CSV (a stop came before the pass
// made it again; the next run does).
struct WatchOutcome {
  int64_t rows_added = 0;
  int64_t rows_replaced = 0;
  int64_t filed = 0;
  bool workbook_behind = false;
  std::string csv, xlsx;
};
platform::Status RunWatch(const WatchCancel& cancel, const WatchConfig& cfg, WatchOutcome* outcome = nullptr);

// The full paths of the inbox's entries that are not folders, in name (byte) order. (A pass
// then reads only those that are regular files once links are followed.)
platform::Result<std::vector<std::string>> listWatchInboxFiles(const std::string& inbox);

// True for names the watch never reads: dot-files (undo records included), the running sheet's
// own names, downloads in progress (.part, .crdownload, .tmp in any case), office lock files
// ("~$..."), and "watch-processed.json" / "...watch-state.json" in any case.
bool skipWatchFileName(std::string_view name);

// A document's sheet row and its needs-a-look reason ("no total found", "currency unclear", or
// empty).
struct WatchRow {
  ledger::TaxPackDocument row;
  std::string reason;
};
WatchRow watchDocumentRow(const std::string& path, const std::string& name,
                          const std::map<std::string, std::string>& fields,
                          const ledger::CategoryChoices& choices, const documentParseOutput& rec);

// "Read NAME: VENDOR TYPE, TOTAL, DATE. Added to the sheet." with " (REASON)" when there is one;
// for a document in which no vendor, total or date was found, the one sentence "Read NAME:
// found no vendor, total or date; added to the sheet for a look." (other reasons in parentheses
// before the full stop).
std::string formatWatchReadLine(const std::string& name, const std::string& reason,
                                const ledger::TaxPackDocument& row);

// The move of one file with the tidy rules (a plan of the whole inbox, top level only, applied
// for this one file, writing its undo record into the inbox). `filed_to` is empty when the plan
// does not move the file.
struct WatchFiling {
  std::string filed_to;
  std::string undo_path;
};
platform::Result<WatchFiling> watchFileWithTidy(const std::string& inbox, const std::string& path,
                                                const std::string& packs);
// The two halves of watchFileWithTidy: the plan of the one move (none when the plan does not
// move the file), and carrying it out. A move skipped because the file was exchanged meanwhile
// is the error "it is no longer the file the plan named".
platform::Result<std::optional<TidyPlan>> planWatchFiling(const std::string& inbox, const std::string& path,
                                                          const std::string& packs);
platform::Result<WatchFiling> applyWatchFiling(TidyPlan& one, const std::string& path);
// The tidy plan of the whole inbox (top level only, no rules, no model; parses handed over by
// `reuse` are taken), made again when a file vanished while it was made; and the plan of the one move of
// `path` in it (none when the plan does not move it).
platform::Result<TidyPlan> planWatchInbox(const std::string& inbox, const std::string& packs,
                                          const TidyParseReuse* reuse = nullptr);
std::optional<TidyPlan> oneMoveOf(const TidyPlan& plan, const std::string& path);

namespace internal {
// Called after each step of reading one document ("sheet_written", "filed" with filing on,
// "state_saved"), and after each tidy plan of the inbox made for filing ("planned"), so tests
// can stop a run exactly there or count.
extern std::function<void(std::string_view)> watchStepHook;
void watchStep(std::string_view step);
}  // namespace internal

}  // namespace tools::filing
