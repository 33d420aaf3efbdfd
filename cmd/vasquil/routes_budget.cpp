// The budget routes of the web service: a preview that writes nothing, a save that writes the
// workbook and CSV file, and a category change for a description that answers a fresh preview.

#include <string>

#include "cmd/vasquil/routes.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/budget.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

using platform::json::Value;

// One request shape serves all three budget routes: outDir matters only to the save route, and
// description and category only to the category route.
struct BudgetRequest {
  std::string folder;
  // Zero stands for a year the body did not give; readBudgetRequest replaces it before any route
  // uses it.
  int64_t year = 0;
  bool deep = false;
  std::string outDir;
  std::string description;
  std::string category;
};

// Method and body checks shared by the routes; false after the error answer was written.
bool readBudgetRequest(const http::Request& req, http::Response& res, RequestBody& body, BudgetRequest* out) {
  if (!allowMethod(req, res, "POST")) return false;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return false;
  platform::json::MemberReader r(in);
  std::string pack;  // accepted, no effect on statements
  r.Text("folder", &out->folder);
  r.Int("year", &out->year, kMaxRequestYear);
  r.Bool("deep", &out->deep);
  r.Text("out_dir", &out->outDir);
  r.Text("description", &out->description);
  r.Text("category", &out->category);
  r.Text("pack", &pack);
  // Every member is read before this one check, so a wrong type in any member gives a single 400
  // for the whole request.
  if (!r.ok()) {
    writePlainError(res, 400, "invalid JSON");
    return false;
  }
  // No year: the current calendar year.
  if (out->year == 0) out->year = tools::ledger::DefaultTaxPackYear() + 1;
  return true;
}

// Every preview answer repeats the full category list, so the client can offer a change for any
// row without a separate request.
Value planAnswer(const tools::ledger::BudgetResult& r) {
  Value cats = Value::array();
  for (const auto& c : tools::ledger::budgetCategories()) cats.push_back(c);
  Value v = Value::object();
  v["balance_checks"] = tools::ledger::recordsJSON(r.balance_checks);
  v["categories"] = std::move(cats);
  v["headline"] = r.headline;
  v["needs_look"] = tools::ledger::recordsJSON(r.needs_look);
  v["summary"] = r.summary.ToJSON();
  v["transactions"] = tools::ledger::recordsJSON(r.transactions);
  return v;
}

// The folder is checked before anything is built, and that answers 400; a failed build answers
// 422. Passing an empty output folder and false asks BuildBudget for a preview only.
void answerPlan(http::Response& res, const BudgetRequest& in) {
  auto folder = safeLocalFolder(in.folder);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  auto result = tools::ledger::BuildBudget(*folder, in.year, in.deep, "", false);
  if (!result) return writePlainError(res, 422, result.error().message());
  writeJSON(res, planAnswer(*result));
}

void handleBudgetPlan(const http::Request& req, http::Response& res, RequestBody& body) {
  BudgetRequest in;
  if (!readBudgetRequest(req, res, body, &in)) return;
  answerPlan(res, in);
}

// The title is built from the year, so year 2025 gives "Budget 2025". The lambda uses the folder
// and output folder that answerReportSave hands it, not the raw request fields, and it answers
// with the written file paths.
void handleBudgetSave(const http::Request& req, http::Response& res, RequestBody& body) {
  BudgetRequest in;
  if (!readBudgetRequest(req, res, body, &in)) return;
  answerReportSave(res, in.folder, in.outDir, "Budget " + std::to_string(in.year),
                   [&](const std::string& folder, const std::string& outDir) -> platform::Result<Value> {
                     auto result = tools::ledger::BuildBudget(folder, in.year, in.deep, outDir, true);
                     if (!result) return result.error();
                     Value v = Value::object();
                     v["csv"] = result->csv_path;
                     v["headline"] = result->headline;
                     v["out_dir"] = result->out_dir;
                     v["xlsx"] = result->xlsx_path;
                     return v;
                   });
}

// A placeholder vendor is refused before anything is saved. After the choice is stored, answerPlan
// rebuilds the whole preview, so the answer already shows the new category.
void handleBudgetCategory(const http::Request& req, http::Response& res, RequestBody& body) {
  BudgetRequest in;
  if (!readBudgetRequest(req, res, body, &in)) return;
  if (placeholderVendor(in.description)) return writePlainError(res, 422, "vendor name required");
  // Saved first, so the choice stays even when the folder check below fails.
  if (auto st = tools::ledger::SaveBudgetCategoryChoice(in.description, in.category); !st) {
    return writePlainError(res, 422, st.error().message());
  }
  answerPlan(res, in);
}

}  // namespace

// Each path is registered exactly, and every handler checks its own method.
void registerBudgetRoutes(Mux& mux) {
  mux.Handle("/v1/budget/plan", handleBudgetPlan);
  mux.Handle("/v1/budget/save", handleBudgetSave);
  mux.Handle("/v1/budget/category", handleBudgetCategory);
}

}  // namespace vasquil
