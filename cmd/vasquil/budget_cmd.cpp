// `vasquil budget FOLDER`: a year of bank statements as a monthly budget; always writes the
// workbook and CSV file and prints the text summary (and the JSON summary with --json).
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/env.h"
#include "internal/platform/unicode.h"
#include "internal/tools/budget.h"
#include "internal/tools/money.h"
#include "internal/tools/taxpack.h"

namespace vasquil {
namespace {

void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view kBudgetExamples =
    "\n"
    "  vasquil budget /path/to/folder --year 2026\n"
    "  vasquil budget /path/to/folder --year 2026 --deep\n"
    "  vasquil budget /path/to/folder --year 2026 --json\n"
    "  vasquil budget /path/to/folder --year 2026 --out /path/to/write\n"
    "  vasquil budget /path/to/folder --year 2026 --set-category \"NETFLIX=Software & subscriptions\"\n";

int fail(const std::string& message, int code) {
  writeErr("budget: " + message + "\n");
  return code;
}

}  // namespace

int runBudget(const Args& args) {
  FlagSet fs("budget");
  int64_t* year = fs.Int("year", 0, "calendar year to total (required)");
  bool* deep = fs.Bool("deep", false, "include files in subfolders");
  bool* json = fs.Bool("json", false, "print summary JSON on stdout");
  std::string* out = fs.String("out", "", "output folder (default: <folder>/Budget YYYY/)");
  std::string* setCategory = fs.String("set-category", "", "save description category and re-run");
  // Accepted for symmetry with the other folder commands; statements take no field pack.
  fs.String("pack", platform::Getenv("CORVALEN_PACKS"), "optional field pack");
  if (auto code = fs.Parse(args)) return *code;

  std::string folder = fs.Arg(0);
  if (folder.empty()) {
    writeErr("budget: folder path required\n");
    writeErr(kBudgetExamples);
    return 2;
  }
  int64_t y = *year == 0 ? tools::DefaultTaxPackYear() + 1 : *year;

  if (!platform::unicode::TrimSpace(*setCategory).empty()) {
    auto pair = tools::ParseSetCategoryFlag(*setCategory);
    if (!pair) return fail(pair.error().message(), 2);
    if (auto st = tools::SaveBudgetCategoryChoice(pair->vendor, pair->category); !st) {
      return fail(st.error().message(), 1);
    }
  }

  auto result = tools::BuildBudget(folder, y, *deep, *out, true);
  if (!result) return fail(result.error().message(), 1);
  writeOut(tools::FormatBudgetSummaryText(*result));
  if (*json) {
    auto summary = tools::BudgetSummaryJSON(*result);
    if (!summary) return fail(summary.error().message(), 1);
    writeOut(*summary + "\n");
  }
  if (!result->xlsx_path.empty()) writeErr("Wrote " + result->xlsx_path + " and " + result->csv_path + "\n");
  return 0;
}

}  // namespace vasquil
