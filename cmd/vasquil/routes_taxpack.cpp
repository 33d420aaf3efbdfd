// The tax-pack routes of the web service: a preview that writes nothing, a save that writes
// the workbook and CSV file, a category change that answers a fresh preview, and /v1/open,
// which hands an existing local file to the desktop's opener.
#include <sys/stat.h>

#include <string>

#include "cmd/vasquil/routes.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

using platform::json::Value;

// The request of the plan, save and category routes.
struct TaxpackRequest {
  std::string folder;
  int64_t year = 0;
  bool deep = false;
  std::string pack;
  std::string outDir;
  std::string vendor;
  std::string category;
};

// Method and body checks shared by the routes; false after the error answer was written.
bool readTaxpackRequest(const http::Request& req, http::Response& res, RequestBody& body,
                        TaxpackRequest* out) {
  if (!allowMethod(req, res, "POST")) return false;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return false;
  platform::json::MemberReader r(in);
  r.Text("folder", &out->folder);
  r.Int("year", &out->year, kMaxRequestYear);
  r.Bool("deep", &out->deep);
  r.Text("pack", &out->pack);
  r.Text("out_dir", &out->outDir);
  r.Text("vendor", &out->vendor);
  r.Text("category", &out->category);
  if (!r.ok()) {
    writePlainError(res, 400, "invalid JSON");
    return false;
  }
  if (out->year == 0) out->year = tools::ledger::DefaultTaxPackYear();
  return true;
}

Value categoriesJSON() {
  Value list = Value::array();
  for (const auto& c : tools::ledger::taxCategories()) list.push_back(c);
  return list;
}

Value planAnswer(const tools::ledger::TaxPackResult& r) {
  Value v = Value::object();
  v["categories"] = categoriesJSON();
  v["disclaimer"] = r.disclaimer;
  v["documents"] = tools::ledger::recordsJSON(r.documents);
  v["headline"] = r.headline;
  v["needs_look"] = tools::ledger::recordsJSON(r.needs_look);
  v["summary"] = r.summary.ToJSON();
  return v;
}

// Runs a preview for the request's folder and answers it (400 for the folder, 422 for the run).
void answerPlan(http::Response& res, const TaxpackRequest& in, std::string_view pack) {
  auto folder = safeLocalFolder(in.folder);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  auto result = tools::ledger::BuildTaxPack(*folder, in.year, in.deep, "", pack, nullptr, false);
  if (!result) return writePlainError(res, 422, result.error().message());
  writeJSON(res, planAnswer(*result));
}

void handleTaxpackPlan(const http::Request& req, http::Response& res, RequestBody& body) {
  TaxpackRequest in;
  if (!readTaxpackRequest(req, res, body, &in)) return;
  answerPlan(res, in, in.pack);
}

void handleTaxpackSave(const http::Request& req, http::Response& res, RequestBody& body) {
  TaxpackRequest in;
  if (!readTaxpackRequest(req, res, body, &in)) return;
  answerReportSave(res, in.folder, in.outDir, "Tax pack " + std::to_string(in.year),
                   [&](const std::string& folder, const std::string& outDir) -> platform::Result<Value> {
                     auto result = tools::ledger::BuildTaxPack(folder, in.year, in.deep, outDir, in.pack,
                                                               nullptr, true);
                     if (!result) return result.error();
                     Value v = Value::object();
                     v["csv"] = result->csv_path;
                     v["disclaimer"] = result->disclaimer;
                     v["headline"] = result->headline;
                     v["out_dir"] = result->out_dir;
                     v["xlsx"] = result->xlsx_path;
                     return v;
                   });
}

void handleTaxpackCategory(const http::Request& req, http::Response& res, RequestBody& body) {
  TaxpackRequest in;
  if (!readTaxpackRequest(req, res, body, &in)) return;
  if (placeholderVendor(in.vendor)) return writePlainError(res, 422, "vendor name required");
  // The choice is saved first, so it stays saved even when the folder check below fails.
  if (auto st = tools::ledger::SaveCategoryChoice(in.vendor, in.category); !st) {
    return writePlainError(res, 422, st.error().message());
  }
  answerPlan(res, in, "");
}

void handleOpenLocalFile(const http::Request& req, http::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::string raw;
  if (!platform::json::MemberReader(in).Text("path", &raw)) return writePlainError(res, 400, "invalid JSON");
  std::string path(platform::unicode::TrimSpace(raw));
  if (path.empty()) return writePlainError(res, 400, "path required");
  if (auto bad = unusablePath(path)) return writePlainError(res, 400, bad->message());
  // Only an existing regular file that is no program is handed on, as its plain absolute path in
  // one argument: no address is built from it, so "#", "?" or "%20" in a name stay part of
  // the name.
  path = platform::AbsPath(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return writePlainError(res, 404, "file not found");
  if (!S_ISREG(st.st_mode)) return writePlainError(res, 400, "not a regular file");
  if ((st.st_mode & 0111) != 0) return writePlainError(res, 400, "refusing to open a program");
  Value v = Value::object();
  v["ok"] = true;
  if (noOpenBrowser()) {
    v["opened"] = false;
  } else {
    openBrowser(path);
    v["opened"] = true;
  }
  v["path"] = path;
  writeJSON(res, v);
}

}  // namespace

void registerTaxpackRoutes(Mux& mux) {
  mux.Handle("/v1/taxpack/plan", handleTaxpackPlan);
  mux.Handle("/v1/taxpack/save", handleTaxpackSave);
  mux.Handle("/v1/taxpack/category", handleTaxpackCategory);
  mux.Handle("/v1/open", handleOpenLocalFile);
}

}  // namespace vasquil
