// The tool card in the shared registry folder, and its removal.
#include "cmd/vasquil/toolcard.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "cmd/vasquil/static_files.h"
#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"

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

namespace {

// Every running service's own card, by process id, in a folder beside the card: while the card
// names the newest service, the others stay in it, and a service that stops hands the card back
// to one that still runs.
std::string servicesDir(const std::string& dir) { return dir + "/corvalen.services"; }

bool processRuns(int64_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The own card of the newest service that still runs (by started_at, then pid), or "" when none
// does; the cards of services that ended without removing them (a kill) are removed.
std::string newestRunningCard(const std::string& services) {
  std::string best, bestKey;
  auto entries = platform::ReadDir(services);
  if (!entries) return best;
  for (const auto& e : *entries) {
    if (!e.is_regular || !e.name.ends_with(".json")) continue;
    const std::string path = services + "/" + e.name;
    auto text = platform::ReadRegularFile(path, 1 << 20);
    if (!text) continue;
    auto card = json::Parse(*text);
    const json::Value* pidField = card && card->is_object() ? json::Field(*card, "pid") : nullptr;
    const int64_t pid =
        pidField != nullptr && pidField->is_number() ? static_cast<int64_t>(pidField->get<double>()) : 0;
    if (!processRuns(pid)) {
      std::remove(path.c_str());
      continue;
    }
    const std::string key = json::StringField(*card, "started_at") + fmt::format("{:020}", pid);
    if (key > bestKey) {
      bestKey = key;
      best = path;
    }
  }
  return best;
}

// Puts the card `from` in place as "corvalen.json" by a new name for the same file, renamed over
// the card: no bytes are written, so it works while the process stops, and a reader sees the
// old card or the new one.
bool handCardTo(const std::string& from, const std::string& card) {
  const std::string step = card + ".handoff-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(step, ec);
  fs::create_hard_link(from, step, ec);
  if (!ec) fs::rename(step, card, ec);
  if (!ec) return true;
  fs::remove(step, ec);
  return false;
}

}  // namespace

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
  const std::string path = dir + "/corvalen.json";
  const std::string services = servicesDir(dir);
  const std::string own = services + "/" + std::to_string(::getpid()) + ".json";
  const auto readable =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

  auto once = std::make_shared<std::once_flag>();
  std::function<void()> remove = [once, path, own, services, text] {
    std::call_once(*once, [&] {
      std::remove(own.c_str());
      // Another service may have written its own card since; that one stays. Otherwise the
      // card goes to the newest service that still runs, or is removed when none does.
      auto now = platform::ReadFile(path);
      if (!now || *now != text) return;
      const std::string next = newestRunningCard(services);
      if (next.empty() || !handCardTo(next, path)) {
        std::remove(path.c_str());
        std::error_code ignored;
        fs::remove(services, ignored);  // only when empty: no other service's card is there
      }
    });
  };
  if (!platform::WriteFileAtomic(path, text).ok()) return nothing;
  fs::permissions(path, readable, ec);
  if (fs::create_directories(services, ec); !ec && platform::WriteFileAtomic(own, text).ok())
    fs::permissions(own, readable, ec);
  return remove;
}

}  // namespace vasquil
