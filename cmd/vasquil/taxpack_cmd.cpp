// `vasquil taxpack FOLDER`: totals a year of receipts and invoices, always writes the workbook
// and CSV file, and prints the text summary (and the JSON summary with --json).
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/env.h"
#include "internal/platform/unicode.h"
#include "internal/tools/money.h"
#include "internal/tools/taxpack.h"

namespace vasquil {
namespace {

void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view kTaxpackExamples =
    "\n"
    "  vasquil taxpack /path/to/folder --year 2026\n"
    "  vasquil taxpack /path/to/folder --year 2026 --deep\n"
    "  vasquil taxpack /path/to/folder --year 2026 --json\n"
    "  vasquil taxpack /path/to/folder --year 2026 --out /path/to/write\n"
    "  vasquil taxpack /path/to/folder --year 2026 --set-category \"ACME SUPPLY CO.=Office & supplies\"\n";

int fail(const std::string& message, int code) {
  writeErr("taxpack: " + message + "\n");
  return code;
}

}  // namespace

int runTaxpack(const Args& args) {
  FlagSet fs("taxpack");
  int64_t* year = fs.Int("year", 0, "calendar year to total (required)");
  bool* deep = fs.Bool("deep", false, "include files in subfolders");
  bool* json = fs.Bool("json", false, "print summary JSON on stdout");
  std::string* out = fs.String("out", "", "output folder (default: <folder>/Tax pack YYYY/)");
  std::string* setCategory = fs.String("set-category", "", "save vendor category and re-run, e.g. Vendor=Category");
  std::string* pack = fs.String("pack", platform::Getenv("CORVALEN_PACKS"), "optional field pack");
  if (auto code = fs.Parse(args)) return *code;

  std::string folder = fs.Arg(0);
  if (folder.empty()) {
    writeErr("taxpack: folder path required\n");
    writeErr(kTaxpackExamples);
    return 2;
  }
  int64_t y = *year == 0 ? tools::DefaultTaxPackYear() : *year;

  if (!platform::unicode::TrimSpace(*setCategory).empty()) {
    auto pair = tools::ParseSetCategoryFlag(*setCategory);
    if (!pair) return fail(pair.error().message(), 2);
    if (auto st = tools::SaveCategoryChoice(pair->vendor, pair->category); !st) return fail(st.error().message(), 1);
  }

  auto result = tools::BuildTaxPack(folder, y, *deep, *out, *pack, nullptr, true);
  if (!result) return fail(result.error().message(), 1);
  writeOut(tools::FormatTaxPackSummaryText(*result));
  if (*json) {
    auto summary = tools::TaxPackSummaryJSON(*result);
    if (!summary) return fail(summary.error().message(), 1);
    writeOut(*summary + "\n");
  }
  if (!result->xlsx_path.empty()) writeErr("Wrote " + result->xlsx_path + " and " + result->csv_path + "\n");
  return 0;
}

}  // namespace vasquil
