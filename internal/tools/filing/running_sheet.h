// The running sheet of an inbox watch: a CSV that grows by one ten-column document row per
// document read, and an XLSX workbook ("Every document") rebuilt from that CSV after every row.
// Both files are replaced through a temporary file and a rename, so a reader never sees half.
//
//   auto paths = tools::filing::resolveWatchSheetPaths(inbox, "");   // "<inbox>/Corvalen sheet.xlsx|csv"
//   auto st = tools::filing::appendWatchSheetRow(paths.xlsx, paths.csv, row);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/ledger/taxsheet.h"

namespace tools::filing {

struct WatchSheetPaths {
  std::string xlsx;
  std::string csv;
};

// "Corvalen sheet.xlsx" and "Corvalen sheet.csv" directly in the folder.
WatchSheetPaths DefaultWatchSheetPaths(const std::string& folder);

// The sheet files for a setting: blank (or not absolutisable) gives the defaults; a ".csv" or
// ".xlsx" setting (any case) names that file and the other gets the other extension; anything
// else gets both extensions appended. Relative settings count from the working folder.
WatchSheetPaths resolveWatchSheetPaths(const std::string& folder, const std::string& setting);

// Removes what an interrupted safe write of `path` left beside it: regular files named
// ".NAME.tmp-XXXXXX" (six characters, as our writer names them) that are older than this
// process, so no write still running can own them. Anything else stays; failures are ignored.
void removeStaleWriteTemporaries(const std::string& path);

// Nil when the sheet files are the watch's own or missing: an existing CSV must be empty or
// start with the running sheet's header, and an existing workbook is taken only when the CSV
// beside it holds that header or its own first sheet starts with the running sheet's header row
// (an empty CSV is no evidence). Otherwise "watch: PATH is not a running sheet this program made
// (REASON); ..." (kind "exists"); nothing is written.
platform::Status checkWatchSheetIsOurs(const WatchSheetPaths& paths);

// True when the file is a CSV whose first line is the running sheet's header.
bool isRunningSheetCSV(const std::string& path);
// True when the file is a workbook whose first sheet begins with the running sheet's header row.
bool isRunningSheetWorkbook(const std::string& path);

// Sets the path column of the last row whose path is `oldPath` to `newPath` (where the file
// went when it was filed), then rebuilds the workbook. No such row, or no CSV: nothing changes.
platform::Status setWatchSheetRowPath(const std::string& xlsxPath, const std::string& csvPath,
                                      const std::string& oldPath, const std::string& newPath);

// Adds the row to the CSV (appendWatchCSV), reads every row back and rewrites the workbook. The
// first failure is returned and the later steps are not done.
platform::Status appendWatchSheetRow(const std::string& xlsxPath, const std::string& csvPath,
                                     const ledger::TaxPackDocument& row, const std::string& hash = "",
                                     const std::string& replacesHash = "", bool* replaced = nullptr);

// Adds one row carrying the document's content hash (the header first when the file is missing
// or empty). One document is one row: a row that carries `hash`, or `replacesHash` (what the
// same file held when it was read before it changed), is replaced instead, and `replaced` says
// so. The CSV holds the ten document columns and "sha256"; a sheet of the ten columns alone is
// taken as ours and gets the column. A file that does not parse as strict CSV, or whose header
// is not the running sheet's, is left untouched and the reason returned.
platform::Status appendWatchCSV(const std::string& csvPath, const ledger::TaxPackDocument& row,
                                const std::string& hash = "", const std::string& replacesHash = "",
                                bool* replaced = nullptr);
// The CSV is read only when it is a regular file of at most this size (a sheet of some
// hundred thousand rows).
inline constexpr size_t kMaxSheetBytes = 64u << 20;

// The documents of the CSV's rows after the header (records with fewer than ten fields are
// skipped); no rows for a missing file; read and parse errors returned.
platform::Result<std::vector<ledger::TaxPackDocument>> readWatchCSVDocuments(const std::string& csvPath);

// The one-sheet workbook "Every document" of the documents.
platform::Result<std::string> buildWatchSheetXLSX(const std::vector<ledger::TaxPackDocument>& docs);

// True for "Corvalen sheet.xlsx" and "Corvalen sheet.csv" in any letter case, and for names
// beginning exactly with "Corvalen sheet (" (copies of the sheet).
bool isWatchSheetFile(std::string_view name);

// Strict comma-separated records: every record as long as the first, no bare or stray double
// quotes, no unclosed quoted field; a byte-order mark in front is passed over and CR LF read as
// LF (as a spreadsheet program saves "CSV UTF-8"); empty lines skipped. Errors read like
// "record on line 3: wrong number of fields" or "parse error on line 2, column 5: bare \" in
// non-quoted-field".
platform::Result<std::vector<std::vector<std::string>>> parseStrictCSV(std::string_view text);

}  // namespace tools::filing
