// The budget routes of the web service: a preview that writes nothing, a save that writes the
// workbook and CSV file, and a category change for a description that answers a fresh preview.
#include <unistd.h>

#include <string>

#include "cmd/vasquil/report_request.h"
#include "cmd/vasquil/routes.h"
#include "internal/platform/json.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/budget.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

using platform::json::Value;

struct BudgetRequest {
  std::string folder;
  int64_t year = 0;
  bool deep = false;
  std::string outDir;
  std::string description;
  std::string category;
};

// Method and body checks shared by the routes; false after the error answer was written.
bool readBudgetRequest(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                       BudgetRequest* out) {
  if (!allowMethod(req, res, "POST")) return false;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return false;
  ReportRequest r(in);
  out->folder = r.String("folder");
  out->year = r.Int("year");
  out->deep = r.Bool("deep");
  out->outDir = r.String("out_dir");
  out->description = r.String("description");
  out->category = r.String("category");
  (void)r.String("pack");  // accepted, no effect on statements
  if (!r.ok()) {
    writePlainError(res, 400, "invalid JSON");
    return false;
  }
  // No year: the current calendar year.
  if (out->year == 0) out->year = tools::ledger::DefaultTaxPackYear() + 1;
  return true;
}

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

void answerPlan(httplib::Response& res, const BudgetRequest& in) {
  auto folder = safeLocalFolder(in.folder);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  auto result = tools::ledger::BuildBudget(*folder, in.year, in.deep, "", false);
  if (!result) return writePlainError(res, 422, result.error().message());
  writeJSON(res, planAnswer(*result));
}

void handleBudgetPlan(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  BudgetRequest in;
  if (!readBudgetRequest(req, res, body, &in)) return;
  answerPlan(res, in);
}

void handleBudgetSave(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  BudgetRequest in;
  if (!readBudgetRequest(req, res, body, &in)) return;
  auto folder = safeLocalFolder(in.folder);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  // A folder the screen names for the output is checked like the statements folder, and the
  // budget goes into a new folder claimed inside it, so no file there is ever replaced.
  std::string outDir;
  if (!platform::unicode::TrimSpace(in.outDir).empty()) {
    auto parent = safeLocalFolder(in.outDir);
    if (!parent) return writePlainError(res, 400, parent.error().message());
    auto claimed = tools::ledger::claimOutputFolder(*parent, "Budget " + std::to_string(in.year));
    if (!claimed) return writePlainError(res, 422, claimed.error().message());
    outDir = *claimed;
  }
  auto result = tools::ledger::BuildBudget(*folder, in.year, in.deep, outDir, true);
  if (!result) {
    if (!outDir.empty()) ::rmdir(outDir.c_str());  // only when still empty
    return writePlainError(res, 422, result.error().message());
  }
  Value v = Value::object();
  v["csv"] = result->csv_path;
  v["headline"] = result->headline;
  v["out_dir"] = result->out_dir;
  v["xlsx"] = result->xlsx_path;
  writeJSON(res, v);
}

void handleBudgetCategory(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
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

void registerBudgetRoutes(Mux& mux) {
  mux.Handle("/v1/budget/plan", handleBudgetPlan);
  mux.Handle("/v1/budget/save", handleBudgetSave);
  mux.Handle("/v1/budget/category", handleBudgetCategory);
}

}  // namespace vasquil
