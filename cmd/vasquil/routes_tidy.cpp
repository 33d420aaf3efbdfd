// The tidy routes: POST /v1/tidy/plan previews a folder's plan, /v1/tidy/apply builds the plan
// afresh and carries it out, /v1/tidy/undo puts an apply back from its undo record.
#include <string>

#include "cmd/vasquil/routes.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/unicode.h"
#include "internal/tools/filing/tidy.h"
#include "internal/tools/filing/tidy_apply.h"

namespace vasquil {
namespace {

namespace json = platform::json;

struct TidyRequest {
  std::string folder;
  bool deep = false;
  std::string rulesPath;
  std::string modelURL;
  std::string pack;
};

// The body of plan and apply; false after answering 400 "invalid JSON".
bool readTidyRequest(RequestBody& body, http::Response& res, TidyRequest* out) {
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return false;
  json::MemberReader r(in);
  r.Text("folder", &out->folder);
  r.Bool("deep", &out->deep);
  r.Text("rules_path", &out->rulesPath);
  r.Text("model_url", &out->modelURL);
  r.Text("pack", &out->pack);
  bool ok = r.ok();
  if (!ok) writePlainError(res, 400, "invalid JSON");
  return ok;
}

// Steps shared by plan and apply: method, body, folder check, a fresh plan. False after
// answering.
bool planFromRequest(const http::Request& req, http::Response& res, RequestBody& body,
                     tools::filing::TidyPlan* plan, bool apply = false) {
  if (!allowMethod(req, res, "POST")) return false;
  TidyRequest in;
  if (!readTidyRequest(body, res, &in)) return false;
  auto folder = safeLocalFolder(in.folder);
  if (!folder) {
    writePlainError(res, 400, folder.error().message());
    return false;
  }
  // An apply whose undo record would be too large is refused from the folder's listing, before
  // its plan reads every document.
  if (apply) {
    if (auto fits = tools::filing::checkUndoRecordFits(*folder, in.deep); !fits) {
      writePlainError(res, 422, fits.error().message());
      return false;
    }
  }
  auto built = tools::filing::BuildTidyPlan(*folder, in.deep, in.rulesPath, in.modelURL, in.pack);
  if (!built) {
    writePlainError(res, 422, built.error().message());
    return false;
  }
  *plan = std::move(*built);
  return true;
}

void handleTidyPlan(const http::Request& req, http::Response& res, RequestBody& body) {
  tools::filing::TidyPlan plan;
  if (!planFromRequest(req, res, body, &plan)) return;
  json::Value order = json::Value::array();
  for (const auto& [k, n] : plan.GroupCounts) order.push_back(k);
  json::Value out = json::Value::object();
  out["group_order"] = order;
  out["headline"] = tools::filing::TidySummaryHeadline(plan);
  out["plan"] = plan.ToJSON();
  out["plan_text"] = tools::filing::FormatTidyPlanText(plan);
  writeJSON(res, out);
}

void handleTidyApply(const http::Request& req, http::Response& res, RequestBody& body) {
  tools::filing::TidyPlan plan;
  if (!planFromRequest(req, res, body, &plan, /*apply=*/true)) return;
  auto applied = tools::filing::ApplyTidyPlan(&plan);
  if (applied.error) return writePlainError(res, 422, applied.error->message());
  json::Value out = json::Value::object();
  out["headline"] = tools::filing::TidySummaryHeadline(plan);
  out["moved"] = applied.moved;
  // Sources that were not moved because something else stood in their place by then.
  if (!applied.skipped.empty()) out["skipped"] = applied.skipped;
  out["undo_path"] = applied.undoPath;
  writeJSON(res, out);
}

void handleTidyUndo(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::string undoPath;
  if (!json::MemberReader(in).Text("undo_path", &undoPath)) return writePlainError(res, 400, "invalid JSON");
  std::string trimmed(platform::unicode::TrimSpace(undoPath));
  if (trimmed.empty()) return writePlainError(res, 400, "undo_path required");
  auto st = tools::filing::UndoTidy(platform::AbsPath(trimmed));
  if (!st) return writePlainError(res, 422, st.error().message());
  json::Value out = json::Value::object();
  out["ok"] = true;
  writeJSON(res, out);
}

}  // namespace

void registerTidyRoutes(Mux& mux) {
  mux.Handle("/v1/tidy/plan", handleTidyPlan);
  mux.Handle("/v1/tidy/apply", handleTidyApply);
  mux.Handle("/v1/tidy/undo", handleTidyUndo);
}

}  // namespace vasquil
