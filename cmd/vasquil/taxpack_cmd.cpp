// `vasquil taxpack FOLDER`: totals a year of receipts and invoices, always writes the workbook
// and CSV file, and prints the text summary (and the JSON summary with --json).
#include <memory>
#include <string>
#include <string_view>

#include "cmd/vasquil/report_cmd.h"
#include "cmd/vasquil/runners.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

// The usage error prints this text after its message, and the test's kUsageTail repeats it
// character for character, so an edit here needs the same edit there.
constexpr std::string_view kTaxpackExamples =
    "\n"
    "  vasquil taxpack /path/to/folder --year 2026\n"
    "  vasquil taxpack /path/to/folder --year 2026 --deep\n"
    "  vasquil taxpack /path/to/folder --year 2026 --json\n"
    "  vasquil taxpack /path/to/folder --year 2026 --out /path/to/write\n"
    "  vasquil taxpack /path/to/folder --year 2026 --set-category \"ACME SUPPLY CO.=Office & supplies\"\n";

// Errors from BuildTaxPack are returned as they are. A result is moved into a shared_ptr so the
// JSON lambda can own it after this function returns.
platform::Result<ReportOutput> buildTaxPack(const ReportRun& run) {
  auto built = tools::ledger::BuildTaxPack(run.folder, run.year, run.deep, run.out, run.pack, nullptr, true);
  if (!built) return built.error();
  auto result = std::make_shared<tools::ledger::TaxPackResult>(std::move(*built));
  ReportOutput out;
  out.text = tools::ledger::FormatTaxPackSummaryText(*result);
  // The JSON summary is built only if the caller invokes this lambda. The captured shared_ptr
  // keeps the result alive until then.
  out.json = [result] { return tools::ledger::TaxPackSummaryJSON(*result); };
  out.xlsx_path = result->xlsx_path;
  out.csv_path = result->csv_path;
  return out;
}

}  // namespace

// Fills in a ReportCommand and leaves flag parsing, validation and output to runReportCommand. The
// test shows usage errors exit 2 and rejected values exit 1.
int runTaxpack(const Args& args) {
  ReportCommand cmd;
  cmd.name = "taxpack";
  cmd.examples = kTaxpackExamples;
  cmd.out_help = "output folder (default: <folder>/Tax pack YYYY/)";
  cmd.set_category_help = "save vendor category and re-run, e.g. Vendor=Category";
  cmd.default_year = tools::ledger::DefaultTaxPackYear();  // last calendar year
  // The test shows a --set-category choice is saved and used in the same run: Quiet Place is filed
  // under Medical in that run's totals.
  cmd.save_category = [](const std::string& vendor, const std::string& category) {
    return tools::ledger::SaveCategoryChoice(vendor, category);
  };
  cmd.build = buildTaxPack;
  return runReportCommand(cmd, args);
}

}  // namespace vasquil
