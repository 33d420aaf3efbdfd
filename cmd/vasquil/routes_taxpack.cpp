// The tax-pack routes of the web service: a preview that writes nothing, a save that writes
// the workbook and CSV file, a category change that answers a fresh preview, and /v1/open,
// which hands an existing local file to the desktop's opener.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd/vasquil/report_request.h"
#include "cmd/vasquil/routes.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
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
bool readTaxpackRequest(const httplib::Request& req, httplib::Response& res, RequestBody& body,
                        TaxpackRequest* out) {
  if (!allowMethod(req, res, "POST")) return false;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return false;
  ReportRequest r(in);
  out->folder = r.String("folder");
  out->year = r.Int("year");
  out->deep = r.Bool("deep");
  out->pack = r.String("pack");
  out->outDir = r.String("out_dir");
  out->vendor = r.String("vendor");
  out->category = r.String("category");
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
void answerPlan(httplib::Response& res, const TaxpackRequest& in, std::string_view pack) {
  auto folder = safeLocalFolder(in.folder);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  auto result = tools::ledger::BuildTaxPack(*folder, in.year, in.deep, "", pack, nullptr, false);
  if (!result) return writePlainError(res, 422, result.error().message());
  writeJSON(res, planAnswer(*result));
}

void handleTaxpackPlan(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  TaxpackRequest in;
  if (!readTaxpackRequest(req, res, body, &in)) return;
  answerPlan(res, in, in.pack);
}

void handleTaxpackSave(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  TaxpackRequest in;
  if (!readTaxpackRequest(req, res, body, &in)) return;
  auto folder = safeLocalFolder(in.folder);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  // A folder the screen names for the output is checked like the scanned one, and the pack
  // goes into a new folder claimed inside it, so no file there is ever replaced.
  std::string outDir;
  if (!platform::unicode::TrimSpace(in.outDir).empty()) {
    auto parent = safeLocalFolder(in.outDir);
    if (!parent) return writePlainError(res, 400, parent.error().message());
    auto claimed = tools::ledger::claimOutputFolder(*parent, "Tax pack " + std::to_string(in.year));
    if (!claimed) return writePlainError(res, 422, claimed.error().message());
    outDir = *claimed;
  }
  auto result = tools::ledger::BuildTaxPack(*folder, in.year, in.deep, outDir, in.pack, nullptr, true);
  if (!result) {
    if (!outDir.empty()) ::rmdir(outDir.c_str());  // only when still empty
    return writePlainError(res, 422, result.error().message());
  }
  Value v = Value::object();
  v["csv"] = result->csv_path;
  v["disclaimer"] = result->disclaimer;
  v["headline"] = result->headline;
  v["out_dir"] = result->out_dir;
  v["xlsx"] = result->xlsx_path;
  writeJSON(res, v);
}

void handleTaxpackCategory(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  TaxpackRequest in;
  if (!readTaxpackRequest(req, res, body, &in)) return;
  if (placeholderVendor(in.vendor)) return writePlainError(res, 422, "vendor name required");
  // The choice is saved first, so it stays saved even when the folder check below fails.
  if (auto st = tools::ledger::SaveCategoryChoice(in.vendor, in.category); !st) {
    return writePlainError(res, 422, st.error().message());
  }
  answerPlan(res, in, "");
}

void handleOpenLocalFile(const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  ReportRequest r(in);
  std::string raw = r.String("path");
  if (!r.ok()) return writePlainError(res, 400, "invalid JSON");
  std::string path(platform::unicode::TrimSpace(raw));
  if (path.empty()) return writePlainError(res, 400, "path required");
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
