// The watch routes of the web service: start, stop and follow one inbox watch that runs in the
// background. One watch manager per process holds at most one watch; a second start answers
// 409 until the running one has ended, and so does a start for a folder that another watch
// (another service, or the command line) holds, naming its process. Lock order: the watch's own state lock
// (held while it calls back with an event), then the manager's mutex; the routes take only the latter.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/vasquil/routes.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/log.h"
#include "internal/platform/pool.h"
#include "internal/platform/strings.h"
#include "internal/tools/filing/running_sheet.h"
#include "internal/tools/filing/watch.h"

namespace vasquil {
namespace {

using platform::json::Value;

constexpr size_t kKeepEvents = 20;

// One started watch, as the status route shows it. Guarded by the manager's mutex.
struct watchRunnerHandle {
  tools::filing::WatchConfig cfg;
  std::string headline;
  tools::filing::WatchDayStats stats;
  std::vector<tools::filing::WatchEvent> events;  // the last 20, oldest first
};

std::string watchHeadline(const tools::filing::WatchDayStats& s) {
  return fmt::format("Watching Inbox: {} read today, {} filed, {} needs a look.",
                     platform::Counted(s.read_today, "file", "files"), s.filed_today, s.needs_look);
}

class watchManager {
 public:
  // Starts the watch in a background task; "watch already running" while one runs.
  platform::Status start(std::shared_ptr<tools::filing::WatchCancel> cancel,
                         std::shared_ptr<watchRunnerHandle> handle, const std::string& folder, bool fileThem,
                         const std::string& sheet, const std::string& pack) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel_) return platform::Error("watch already running");
    // The inbox is claimed before the answer, so a folder another watch holds (another service,
    // or a watch on the command line) is refused at once with who holds it.
    auto claim = tools::filing::claimWatchInbox(folder);
    if (!claim) return claim.error();
    lastError_.clear();
    tools::filing::WatchConfig& cfg = handle->cfg;
    cfg.Root = folder;
    cfg.FileThem = fileThem;
    cfg.SheetPath = sheet;
    cfg.Pack = pack;
    cfg.PollInterval = std::chrono::nanoseconds::zero();
    cfg.StableFor = std::chrono::nanoseconds::zero();
    cfg.Once = false;
    cfg.Stdout = nullptr;
    watchRunnerHandle* bound = handle.get();
    cfg.OnEvent = [this, bound](const tools::filing::WatchEvent& ev) { onEvent(bound, ev); };
    handle->headline = watchHeadline(handle->stats);
    cancel_ = cancel;
    runner_ = handle;
    tools::filing::WatchConfig run = cfg;
    run.Claim = *claim;  // held by the watch task alone, until its watch returns
    bool started = task_.Start([this, cancel, handle, run]() mutable {
      auto ended = tools::filing::RunWatch(*cancel, run);
      run.Claim.reset();  // the folder is free again before the manager says no watch runs
      // A watch that fails stops; the error goes to the log and stays in the status until
      // the next start, so the screen can say why the watch ended.
      if (!ended) platform::log::Line("watch: " + ended.error().message());
      std::lock_guard<std::mutex> lock(mu_);
      if (runner_ == handle) {
        cancel_.reset();
        runner_.reset();
        if (!ended) lastError_ = ended.error().message();
      }
    });
    if (!started) {
      cancel_.reset();
      runner_.reset();
      return platform::Error("service busy: the watch could not be started", platform::ErrorKind::kBusy);
    }
    return platform::OkStatus();
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel_) cancel_->Cancel();
  }

  // Cancels the watch and waits until it has ended and cleaned up after itself.
  void end() {
    stop();
    task_.Join();
  }

  Value status() {
    std::lock_guard<std::mutex> lock(mu_);
    Value v = Value::object();
    if (!runner_) {
      v["events"] = Value::array();
      v["headline"] = "Not watching a folder.";
      if (!lastError_.empty()) v["last_error"] = lastError_;
      v["running"] = false;
      return v;
    }
    if (runner_->events.empty()) {
      v["events"] = nullptr;
    } else {
      Value list = Value::array();
      for (const auto& ev : runner_->events) list.push_back(ev.ToJSON());
      v["events"] = std::move(list);
    }
    v["file_them"] = runner_->cfg.FileThem;
    v["folder"] = runner_->cfg.Root;
    v["headline"] = runner_->headline;
    v["running"] = true;
    // Where the rows go, so that the screen can say it.
    v["sheet"] = tools::filing::resolveWatchSheetPaths(runner_->cfg.Root, runner_->cfg.SheetPath).xlsx;
    v["stats"] = runner_->stats.ToJSON();
    return v;
  }

 private:
  // Called on the watch's thread, which holds its state lock.
  void onEvent(watchRunnerHandle* handle, const tools::filing::WatchEvent& ev) {
    std::lock_guard<std::mutex> lock(mu_);
    if (runner_.get() != handle) return;
    handle->events.push_back(ev);
    if (handle->events.size() > kKeepEvents) {
      handle->events.erase(
          handle->events.begin(),
          handle->events.begin() + static_cast<std::ptrdiff_t>(handle->events.size() - kKeepEvents));
    }
    tools::filing::WatchDayStats& s = handle->stats;
    if (ev.kind == "read") {
      s.read_today++;
    } else if (ev.kind == "filed") {
      s.filed_today++;
    } else if (ev.kind == "duplicate") {
      s.duplicates++;
    } else if (ev.kind == "needs_look") {
      s.needs_look++;
    } else if (ev.kind == "unreadable") {
      s.unreadable++;
    }
    handle->headline = watchHeadline(s);
  }

  std::mutex mu_;
  std::shared_ptr<tools::filing::WatchCancel> cancel_;
  std::shared_ptr<watchRunnerHandle> runner_;
  std::string lastError_;    // why the last watch ended, until the next start
  platform::SideTask task_;  // the running watch; started and joined under mu_ or by end()
};

// One per process, never destroyed; the service ends its watch (endWatch) before it returns.
watchManager& manager() {
  static watchManager* m = new watchManager();
  return *m;
}

void handleWatchStart(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  platform::json::MemberReader r(in);
  std::string folderText, sheet, pack;
  bool fileThem = false;
  r.Text("folder", &folderText);
  r.Bool("file_them", &fileThem);
  r.Text("sheet", &sheet);
  r.Text("pack", &pack);
  if (!r.ok()) return writePlainError(res, 400, "invalid JSON");
  auto folder = safeLocalFolder(folderText);
  if (!folder) return writePlainError(res, 400, folder.error().message());

  auto handle = std::make_shared<watchRunnerHandle>();
  auto cancel = std::make_shared<tools::filing::WatchCancel>();
  auto started = manager().start(cancel, handle, *folder, fileThem, sheet, pack);
  if (!started && platform::Is(started.error(), platform::ErrorKind::kBusy))
    return writeBodyError(res, started.error(), "");
  if (!started) return writePlainError(res, 409, started.error().message());
  Value out = Value::object();
  out["folder"] = *folder;
  out["ok"] = true;
  writeJSON(res, out);
}

void handleWatchStop(const http::Request& req, http::Response& res, RequestBody&) {
  if (!allowMethod(req, res, "POST")) return;
  manager().stop();
  Value out = Value::object();
  out["ok"] = true;
  writeJSON(res, out);
}

void handleWatchStatus(const http::Request& req, http::Response& res, RequestBody&) {
  if (!allowMethod(req, res, "GET")) return;
  writeJSON(res, manager().status());
}

}  // namespace

void cancelWatch() { manager().stop(); }

void endWatch() { manager().end(); }

void registerWatchRoutes(Mux& mux) {
  mux.Handle("/v1/watch/start", handleWatchStart);
  mux.Handle("/v1/watch/stop", handleWatchStop);
  mux.Handle("/v1/watch/status", handleWatchStatus);
}

}  // namespace vasquil
