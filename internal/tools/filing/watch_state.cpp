#include "internal/tools/filing/watch_state.h"

#include <string_view>

#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"

namespace tools::filing {

using platform::json::Value;

namespace {

// The fault of a member reader, worded and kinded as platform::json::TypeError.
platform::Error faultError(const platform::json::MemberReader& r) {
  return platform::Error("json: " + r.fault(), platform::ErrorKind::kJSONType);
}

}  // namespace

void watchProcessedState::remember(const std::string& hash, const std::string& fileName) {
  if (ByHash.count(hash) != 0) return;
  ByHash[hash] = watchHashRecord{fileName, platform::FormatRFC3339(platform::Clock::now())};
}

Value watchProcessedState::ToJSON() const {
  Value v = Value::object();
  v["folder"] = Folder;
  Value by = Value::object();
  for (const auto& [hash, rec] : ByHash) {
    Value r = Value::object();
    r["first_file"] = rec.FirstFile;
    r["first_seen"] = rec.FirstSeen;
    platform::json::PutOmitEmpty(r, "not_filed", rec.NotFiled);
    platform::json::PutOmitEmpty(r, "path", rec.Path);
    platform::json::PutOmitEmpty(r, "file_id", rec.FileId);
    if (rec.Size > 0) r["size"] = rec.Size;
    if (rec.Incomplete) r["incomplete"] = true;
    platform::json::PutOmitEmpty(r, "filed_to", rec.FiledTo);
    by[hash] = std::move(r);
  }
  v["by_hash"] = std::move(by);
  return v;
}

std::string watchStateJSONPath() {
  std::string env(platform::unicode::TrimSpace(platform::Getenv("CORVALEN_WATCH_STATE_FILE")));
  if (!env.empty()) return env;
  return platform::JoinPath(base::workspaceRoot(), "watch-processed.json");
}

platform::Result<watchProcessedState> loadWatchState(const std::string& root) {
  watchProcessedState st;
  st.Folder = root;
  auto data = platform::ReadRegularFile(watchStateJSONPath(), kMaxWatchStateBytes);
  if (!data) {
    if (platform::Is(data.error(), platform::ErrorKind::kNotFound)) return st;
    return data.error();
  }
  auto parsed = platform::json::Parse(*data);
  if (!parsed) return platform::Wrap("watch state", parsed.error());
  const Value& v = *parsed;
  if (v.is_null()) return st;
  std::string folder;
  if (platform::json::MemberReader r(v, "the file"); !r.Text("folder", &folder)) {
    return platform::Wrap("watch state", faultError(r));
  }
  const Value* by = platform::json::Field(v, "by_hash");
  if (by != nullptr && !by->is_null()) {
    if (!by->is_object()) {
      return platform::Wrap(
          "watch state",
          platform::json::TypeError(*by, "\"by_hash\"", "an object that maps file hashes to records"));
    }
    for (auto it = by->begin(); it != by->end(); ++it) {
      watchHashRecord rec;
      const Value& r = it.value();
      if (r.is_null()) {
        st.ByHash[it.key()] = rec;
        continue;
      }
      platform::json::MemberReader mr(r, "each record in \"by_hash\"");
      mr.Text("first_file", &rec.FirstFile, "\"first_file\" of a record");
      mr.Text("first_seen", &rec.FirstSeen, "\"first_seen\" of a record");
      mr.Text("not_filed", &rec.NotFiled, "\"not_filed\" of a record");
      mr.Text("path", &rec.Path, "\"path\" of a record");
      mr.Text("file_id", &rec.FileId, "\"file_id\" of a record");
      mr.Int("size", &rec.Size, 9007199254740992.0, "\"size\" of a record");
      mr.Bool("incomplete", &rec.Incomplete, "\"incomplete\" of a record");
      mr.Text("filed_to", &rec.FiledTo, "\"filed_to\" of a record");
      if (!mr.ok()) return platform::Wrap("watch state", faultError(mr));
      st.ByHash[it.key()] = rec;
    }
  }
  if (!folder.empty()) st.Folder = folder;
  return st;
}

platform::Status saveWatchState(const watchProcessedState* state) {
  if (state == nullptr) return platform::OkStatus();
  std::string path = watchStateJSONPath();
  auto made = platform::MkdirAll(platform::DirName(path));
  if (!made) return made;
  return platform::WriteFileAtomic(path, platform::json::Encode(state->ToJSON(), true));
}

}  // namespace tools::filing
