// The tool card in the shared registry folder, and its removal on stop or on a signal.
#include "cmd/vasquil/toolcard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/vasquil/static_files.h"
#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"

namespace vasquil {

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr std::string_view kFallbackToolDescription = R"({"spec":"tool-card/0.1","id":"corvalen"})";

std::string utcNowRFC3339() {
  time_t now = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Ctrl+C, termination requests and hang-ups: the handler only writes the signal into a pipe;
// a task reading the pipe removes the cards and ends the process with code 0.
std::mutex gRemovalsMu;
std::vector<std::function<void()>> gRemovals;
int gSignalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  char c = static_cast<char>(sig);
  ssize_t n = ::write(gSignalPipe[1], &c, 1);
  (void)n;
}

void installStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      char c = 0;
      while (true) {
        ssize_t n = ::read(gSignalPipe[0], &c, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe is gone: nothing more can arrive
      }
      {
        std::lock_guard<std::mutex> lock(gRemovalsMu);
        for (auto& remove : gRemovals) remove();
      }
      platform::KillRunningPrograms();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace

std::string_view builtinToolDescription() {
  auto file = FindStaticFile("tool.json");
  return file ? *file : kFallbackToolDescription;
}

std::string registryDir() {
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (!local.empty()) return platform::CleanPath(local + "/NorvickTools/registry");
  std::string home = platform::HomeDir();
  if (home.empty()) return "";
  return platform::CleanPath(home + "/.local/share/norvick-tools/registry");
}

std::function<void()> registerTool(const std::string& address) {
  auto nothing = [] {};
  std::string dir = registryDir();
  if (dir.empty()) return nothing;
  auto parsed = json::Parse(builtinToolDescription());
  if (!parsed || !parsed->is_object()) return nothing;
  json::Value card = std::move(*parsed);
  card["address"] = address;
  card["pid"] = static_cast<int64_t>(::getpid());
  card["started_at"] = utcNowRFC3339();
  json::SortKeys(card);
  std::string text = json::MarshalIndent(card);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return nothing;
  std::string path = dir + "/corvalen.json";

  auto once = std::make_shared<std::once_flag>();
  std::function<void()> remove = [once, path, text] {
    std::call_once(*once, [&] {
      // Another service may have written its own card since; that one stays.
      auto now = platform::ReadFile(path);
      if (now && *now == text) std::remove(path.c_str());
    });
  };
  // The stop signals are caught before the card exists, so no signal can leave it behind.
  {
    std::lock_guard<std::mutex> lock(gRemovalsMu);
    gRemovals.push_back(remove);
  }
  installStopSignals();
  if (!platform::WriteFileAtomic(path, text).ok()) return nothing;
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      ec);
  return remove;
}

}  // namespace vasquil
