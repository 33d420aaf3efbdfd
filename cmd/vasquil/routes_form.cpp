// The form routes of the web service: /v1/form/fields, /v1/form/plan, /v1/form/apply and
// /v1/form/profile. The profile route always uses the default profile file, never a path from
// the request.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/vasquil/routes.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/json_members.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/filing/form_rules.h"
#include "internal/tools/filing/formfill.h"

namespace vasquil {
namespace {

namespace json = platform::json;
using platform::Error;
using platform::Result;

constexpr const char* kFormPathRequired = "form path required and must be a file";

// The trimmed text as an existing path, made absolute; the stat error on failure. A path that
// can name no file (a NUL byte in it, or past the system's length) is refused whole, as by
// every other route.
Result<std::pair<std::string, bool>> statAbs(std::string_view text) {
  std::string t = platform::Trimmed(text);
  if (t.empty()) return Error(kFormPathRequired);
  if (auto bad = unusablePath(t)) return *bad;
  std::string abs = platform::AbsPath(t);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return Error("stat " + abs + ": " + platform::ErrnoText(errno));
  return std::make_pair(abs, S_ISDIR(st.st_mode));
}

// An existing file (not a folder), as an absolute path.
Result<std::string> absLocalFile(std::string_view text) {
  auto st = statAbs(text);
  if (!st) return st.error();
  if (st->second) return Error(kFormPathRequired);
  return st->first;
}

// An existing file or folder, as an absolute path.
Result<std::string> absLocalFileOrDir(std::string_view text) {
  auto st = statAbs(text);
  if (!st) return st.error();
  return st->first;
}

void handleFormFields(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::string form;
  if (!json::MemberReader(in).Text("form", &form)) return writePlainError(res, 400, "invalid JSON");
  auto path = absLocalFile(form);
  if (!path) return writePlainError(res, 400, path.error().message());
  auto listing = tools::filing::ListFormFieldsPDF(*path);
  if (!listing) return writePlainError(res, 422, listing.error().message());
  json::Value out = json::Value::object();
  json::Value fields = json::Value::array();
  for (const auto& f : listing->fields) fields.push_back(f.ToJSON());
  out["fields"] = std::move(fields);
  if (!listing->message.empty()) out["message"] = listing->message;
  out["ok"] = true;
  writeJSON(res, out);
}

void handleFormPlan(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::string form, from, profile;
  json::MemberReader r(in);
  r.Text("form", &form);
  r.Text("from", &from);
  r.Text("profile", &profile);
  if (!r.ok()) return writePlainError(res, 400, "invalid JSON");
  auto path = absLocalFile(form);
  if (!path) return writePlainError(res, 400, path.error().message());
  std::string docs = platform::Trimmed(from);
  if (!docs.empty()) {
    auto checked = absLocalFileOrDir(docs);
    if (!checked) return writePlainError(res, 400, checked.error().message());
  }
  auto plan = tools::filing::BuildFormFillPlan(*path, profile, docs);
  if (!plan) return writePlainError(res, 422, plan.error().message());
  writeJSON(res, plan->ToJSON());
}

void handleFormApply(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::string form;
  if (!json::MemberReader(in).Text("form", &form)) return writePlainError(res, 400, "invalid JSON");
  std::vector<tools::filing::FormFillRow> rows;
  if (const json::Value* list = in.is_object() ? json::Field(in, "rows") : nullptr;
      list != nullptr && !list->is_null()) {
    if (!list->is_array()) return writePlainError(res, 400, "invalid JSON");
    for (const auto& item : *list) {
      auto row = tools::filing::FormFillRow::FromJSON(item);
      if (!row) return writePlainError(res, 400, "invalid JSON");
      rows.push_back(std::move(*row));
    }
  }
  auto path = absLocalFile(form);
  if (!path) return writePlainError(res, 400, path.error().message());
  auto applied = tools::filing::ApplyFormFillPlan(*path, rows);
  if (!applied) return writePlainError(res, 422, applied.error().message());
  writeJSON(res, applied->ToJSON());
}

// The stored profile (as JSON) with the members a request names put over it: a member replaces
// the stored one (an empty text clears it); in "address", "extra" and "sensitive" each entry
// named replaces its own (an empty or null map entry removes it) and the others stay.
json::Value mergeProfileJSON(const json::Value& stored, const json::Value& posted) {
  json::Value out = stored.is_object() ? stored : json::Value::object();
  if (!posted.is_object()) return out;
  static const std::vector<std::string> known = {"name",     "email",   "phone", "birth_date",
                                                 "employer", "address", "extra", "sensitive"};
  for (auto it = posted.begin(); it != posted.end(); ++it) {
    std::string key = it.key();
    for (const auto& k : known) {
      if (platform::unicode::EqualFold(key, k)) key = k;
    }
    if (std::find(known.begin(), known.end(), key) == known.end()) continue;  // ignored on read
    const json::Value& v = it.value();
    if ((key == "address" || key == "extra" || key == "sensitive") && v.is_object()) {
      json::Value inner = out.contains(key) && out[key].is_object() ? out[key] : json::Value::object();
      for (auto m = v.begin(); m != v.end(); ++m) {
        std::string name = m.key();
        if (key == "address") {
          for (const char* a : {"street", "city", "state", "postal_code"}) {
            if (platform::unicode::EqualFold(name, a)) name = a;
          }
        }
        // An empty or null entry of a map removes it; an address member becomes empty.
        if (key != "address" && (m.value().is_null() || (m.value().is_string() && m.value().empty())))
          inner.erase(name);
        else
          inner[name] = m.value();
      }
      out[key] = std::move(inner);
    } else {
      out[key] = v;
    }
  }
  return out;
}

void handleFormProfile(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowGetOrPost(req, res)) return;
  const std::string path = tools::filing::profileJSONPath();
  if (req.method == "GET") {
    auto profile = tools::filing::LoadFormProfile(path);
    if (!profile) return writePlainError(res, 500, profile.error().message());
    json::Value out = json::Value::object();
    out["path"] = path;
    out["profile"] = profile->ToJSON();
    return writeJSON(res, out);
  }
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  if (!in.is_null() && !in.is_object()) return writePlainError(res, 400, "invalid JSON");
  const json::Value* member = in.is_object() ? json::Field(in, "profile") : nullptr;
  auto posted = tools::filing::FormProfile::FromJSON(member == nullptr ? json::Value() : *member);
  if (!posted) return writePlainError(res, 400, "invalid JSON");
  // The request changes only the answers it names; every other stored answer stays. The load,
  // the merge and the save hold the profile's lock, so saves from two tabs (or two services)
  // are taken in turn. A stored profile that cannot be read is left as it is rather than
  // replaced by a partial one, and the answer says the save was not merged.
  bool badMerge = false;
  auto saved = tools::filing::UpdateFormProfile(
      path, [&](const tools::filing::FormProfile& stored) -> Result<tools::filing::FormProfile> {
        auto merged = tools::filing::FormProfile::FromJSON(
            mergeProfileJSON(stored.ToJSON(), member == nullptr ? json::Value() : *member));
        if (!merged) badMerge = true;
        return merged;
      });
  if (badMerge) return writePlainError(res, 400, "invalid JSON");
  if (!saved) {
    return writePlainError(res, platform::Is(saved.error(), platform::ErrorKind::kTooLarge) ? 413 : 500,
                           saved.error().message());
  }
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["path"] = path;
  writeJSON(res, out);
}

}  // namespace

void registerFormRoutes(Mux& mux) {
  mux.Handle("/v1/form/fields", handleFormFields);
  mux.Handle("/v1/form/plan", handleFormPlan);
  mux.Handle("/v1/form/apply", handleFormApply);
  mux.Handle("/v1/form/profile", handleFormProfile);
}

}  // namespace vasquil
