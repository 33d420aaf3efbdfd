// `vasquil budget FOLDER`: a year of bank statements as a monthly budget; always writes the
// workbook and CSV file and prints the text summary (and the JSON summary with --json).
#include <memory>
#include <string>
#include <string_view>

#include "cmd/vasquil/report_cmd.h"
#include "cmd/vasquil/runners.h"
#include "internal/tools/ledger/budget.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

constexpr std::string_view kBudgetExamples =
    "\n"
    "  vasquil budget /path/to/folder --year 2026\n"
    "  vasquil budget /path/to/folder --year 2026 --deep\n"
    "  vasquil budget /path/to/folder --year 2026 --json\n"
    "  vasquil budget /path/to/folder --year 2026 --out /path/to/write\n"
    "  vasquil budget /path/to/folder --year 2026 --set-category \"NETFLIX=Software & subscriptions\"\n";

// --pack is accepted for symmetry with the other folder commands; statements take no field pack.
platform::Result<ReportOutput> buildBudget(const ReportRun& run) {
  auto built = tools::ledger::BuildBudget(run.folder, run.year, run.deep, run.out, true);
  if (!built) return built.error();
  auto result = std::make_shared<tools::ledger::BudgetResult>(std::move(*built));
  ReportOutput out;
  out.text = tools::ledger::FormatBudgetSummaryText(*result);
  out.json = [result] { return tools::ledger::BudgetSummaryJSON(*result); };
  out.xlsx_path = result->xlsx_path;
  out.csv_path = result->csv_path;
  return out;
}

}  // namespace

int runBudget(const Args& args) {
  ReportCommand cmd;
  cmd.name = "budget";
  cmd.examples = kBudgetExamples;
  cmd.out_help = "output folder (default: <folder>/Budget YYYY/)";
  cmd.set_category_help = "save description category and re-run";
  cmd.default_year = tools::ledger::DefaultTaxPackYear() + 1;  // the current calendar year
  cmd.save_category = [](const std::string& description, const std::string& category) {
    return tools::ledger::SaveBudgetCategoryChoice(description, category);
  };
  cmd.build = buildBudget;
  return runReportCommand(cmd, args);
}

}  // namespace vasquil
