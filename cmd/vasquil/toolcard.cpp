// The tool card in the shared registry folder, and its removal.
#include "cmd/vasquil/toolcard.h"

#include <unistd.h>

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
  if (!platform::WriteFileAtomic(path, text).ok()) return nothing;
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      ec);
  return remove;
}

}  // namespace vasquil
