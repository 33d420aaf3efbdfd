// The tax pack: one calendar year of receipts and invoices in a folder, read through the parse
// service and totalled per currency by category, month and vendor for an accountant. Files that
// cannot be counted (unreadable, other years, no date or total, probable duplicates) and
// documents counted in a guessed currency become needs-a-look rows. Documents are never moved
// or changed; with writing on, "Tax pack YYYY.xlsx" and ".csv" go into a new output folder.
//
//   auto r = tools::ledger::BuildTaxPack("/docs/2025", 2025, false, "", "", nullptr, /*write=*/false);
//   if (r) std::cout << tools::ledger::FormatTaxPackSummaryText(*r);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxsheet.h"

namespace tools::ledger {

inline constexpr std::string_view kTaxPackDisclaimer =
    "Totals to hand to your accountant. Corvalen adds up what it read; it doesn't decide what's deductible.";

// The answer of one run. JSON keys for reference: headline, disclaimer, summary, documents,
// needs_look, output_dir, xlsx, csv (the last three empty unless written).
struct TaxPackResult {
  std::string headline;
  std::string disclaimer;
  TaxPackSummary summary;
  std::vector<TaxPackDocument> documents;   // by date text, then file name
  std::vector<TaxPackNeedsRow> needs_look;  // by file name
  std::string out_dir;
  std::string xlsx_path;
  std::string csv_path;
};

// The current year in local time, minus one.
int64_t DefaultTaxPackYear();

// Totals one year of the folder (with subfolders when deep). `overrides` (vendor key ->
// category) lie over the saved choices; may be null. With `write` off nothing is written.
// Whole-run errors: "year required" (year below 1), the choices file, the folder listing and,
// when writing, "could not find free output folder name", folder creation and file writes.
// A single bad file never fails the run.
platform::Result<TaxPackResult> BuildTaxPack(const std::string& folder, int64_t year, bool deep,
                                             const std::string& outDir, std::string_view packText,
                                             const CategoryChoices* overrides, bool write);

// The files a tax pack reads: listTidyFiles less earlier packs' outputs (skipTaxPackScanPath).
platform::Result<std::vector<std::string>> listTaxPackFiles(const std::string& folder, bool deep);

// True when the path relative to the scanned folder lies in or is an earlier pack's output,
// by exact name ("Tax pack 2024", "Tax pack 2024 (3)", "Tax pack 2024.xlsx" / ".csv", see
// isOwnOutputPath); false when no relative path can be formed.
bool skipTaxPackScanPath(const std::string& path, const std::string& scanned);

// The duplicate key: vendor key, "|", date text, "|", trimmed total text.
std::string vendorDateTotalKey(std::string_view vendorDisplay, std::string_view date, std::string_view total);

// Adds the cents to the category, month (when the date has one), vendor and grand totals of
// the currency, creating its maps on first use. False, with no total changed, when any of the
// sums would overflow.
[[nodiscard]] bool addSummaryMoney(TaxPackSummary& summary, const std::string& category,
                                   std::string_view date, const std::string& vendor,
                                   const std::string& currency, int64_t cents);

// Sets needs_look_count and the headline "%d: %d documents, %s across %d categories. %d need
// a look.".
void finalizeHeadline(TaxPackResult& result);
// The non-zero grand totals in currency order joined by " + "; "$0.00" when none.
std::string formatHeadlineCurrencyTotals(const CentsMap& grandTotal);

// Writes the twelve-column CSV (header, documents, needs-a-look rows) in place at `path`: the
// report's temporary, which writeReportFiles puts in place.
platform::Status writeTaxPackCSV(const std::string& path, const TaxPackResult& result);

// The text summary the command prints (headline recomputed first).
std::string FormatTaxPackSummaryText(TaxPackResult& result);
// The JSON summary: {"csv", "disclaimer", "headline", "needs_look" (a count), "output_dir",
// "summary", "xlsx"} indented by two spaces, no final line feed (headline recomputed first).
platform::Result<std::string> TaxPackSummaryJSON(TaxPackResult& result);

}  // namespace tools::ledger
