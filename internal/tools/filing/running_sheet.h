// The running sheet of an inbox watch: a CSV that grows by one ten-column document row per
// document read (the row is appended; the file is written again only when a row is replaced),
// and an XLSX workbook ("Every document") made again from that CSV once a pass of the watch has
// added rows. The workbook is written only over the one the watch itself last wrote: a workbook
// saved since by someone else (the user's edit) is left as it is.
//
//   auto paths = tools::filing::resolveWatchSheetPaths(inbox, "");   // "<inbox>/Corvalen sheet.xlsx|csv"
//   tools::filing::RunningSheet sheet(paths);
//   auto st = sheet.open([&](const std::string& hash) { return known(hash); });
//   st = sheet.addRow(row, hash, "", &replaced);
//   auto fate = tools::filing::refreshWatchWorkbook(paths);   // kept when it is not the watch's own
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/filing/watch_state.h"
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

// Adds the row to the CSV (appendWatchCSV) and makes the workbook again from it. The first
// failure is returned and the later steps are not done.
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

// True for "Corvalen sheet.xlsx" and "Corvalen sheet.csv" in any letter case, and for names
// beginning exactly with "Corvalen sheet (" (copies of the sheet).
bool isWatchSheetFile(std::string_view name);

// The running sheet of one run: the CSV's layout (its header begins with the sheet's ten columns;
// columns the user added after them are kept and get empty cells in new rows, and the content
// hash goes under "sha256" where the header has it), and the file as the run last left it, so
// that a row is appended without the file being read again unless someone else changed it.
class RunningSheet {
 public:
  explicit RunningSheet(WatchSheetPaths paths) : paths_(std::move(paths)) {}
  const WatchSheetPaths& paths() const { return paths_; }

  // Reads the CSV through once: it must parse strictly and its header must be the sheet's;
  // the rows whose hash `known` does not hold (a run ended after it wrote the row and before it
  // remembered the document) are kept, so that the document read again takes its row back
  // instead of adding one. A missing or empty CSV is fine.
  platform::Status open(const std::function<bool(const std::string&)>& known);

  // Adds one row (the header first when the CSV is missing or empty) and flushes it to disk.
  // The row of `hash` kept by open, or the row that carries `replacesHash` (what the same file
  // held before it changed), is replaced instead, and `replaced` says so. A CSV that someone
  // else changed is read through again first: one that no longer parses, or whose header is no
  // longer the sheet's, is left untouched and the reason returned. Called with the sheet's lock
  // held.
  platform::Status addRow(const ledger::TaxPackDocument& row, const std::string& hash,
                          const std::string& replacesHash, bool* replaced);

  // Sets the path column of the last row whose path is `oldPath` to `newPath`, and its file
  // column to `newName` when that is not empty. No such row, or no CSV: nothing changes.
  platform::Status setRowPath(const std::string& oldPath, const std::string& newPath,
                              const std::string& newName = "");

  // True once the CSV had other names (hard links, as a snapshot made by links leaves) when it
  // was written: it was copied under its own name first, so that the other names keep the
  // earlier copy.
  bool cutOtherNames() const { return cutOtherNames_; }

  // Rows added or changed by this run since the workbook was last made.
  bool changed() const { return changed_; }
  void markWorkbookMade() { changed_ = false; }

 private:
  struct layout {
    size_t width = 11;
    int hashColumn = 10;  // -1: the header has no "sha256"
    bool crlf = false;    // the header's line ends in CR LF: so do new rows
    bool tenOnly =
        false;  // the header is the ten columns alone (a sheet written before rows carried their hash)
  };
  using stamp = watchFileStamp;
  static stamp stampOf(const std::string& path) { return watchFileStampOf(path); }
  // Reads the CSV through: its layout, whether it ends in a line feed, and (with `known`) the
  // rows whose hash it does not hold.
  platform::Status readThrough(const std::function<bool(const std::string&)>* known);
  std::vector<std::string> fieldsOf(const ledger::TaxPackDocument& row, const std::string& hash) const;
  std::string encode(const std::vector<std::string>& fields) const;
  // Writes the CSV again, each record passed through `edit` (which may change it; returns
  // false to drop it), and `extra` appended.
  platform::Status rewrite(const std::function<void(size_t index, std::vector<std::string>& rec)>& edit,
                           const std::vector<std::string>* extra);
  platform::Status append(const std::string& text);
  // A CSV of several names becomes a file of its own under this name before it is written.
  platform::Status ownName();

  WatchSheetPaths paths_;
  layout layout_;
  stamp known_;  // the CSV as this run last read or wrote it
  bool endsInNewline_ = true;
  std::map<std::string, std::vector<std::string>> orphans_;  // hash -> its row's fields
  bool changed_ = false;
  bool cutOtherNames_ = false;
};

// What became of the workbook at a refresh.
enum class WatchWorkbookFate {
  kWritten,   // made again from the CSV
  kUpToDate,  // it holds what the CSV holds already
  kEdited,    // not the workbook the watch last wrote (the user's save): left as it is
};
struct WatchWorkbookRefresh {
  WatchWorkbookFate fate = WatchWorkbookFate::kWritten;
  // kEdited: a record of what the watch wrote was there, so the workbook was changed since;
  // without one it may be anyone's.
  bool recorded = false;
  // kWritten over a workbook of several names (hard links, as a snapshot made by links
  // leaves): this name has the new workbook, the others keep the earlier copy.
  bool otherNames = false;
};

// Where the watch records the workbook it last wrote (its SHA-256, the one before it, and the
// CSV it was made from): ".NAME.written" beside the workbook (the file its name's links lead to),
// so that every watch of the sheet, from any workspace and through any link, tells its own
// workbook from the user's.
std::string watchWorkbookRecordPath(const std::string& xlsx);

// Makes the workbook again from the CSV, streamed row by row (memory does not grow with the
// sheet), when the workbook in place is missing or its bytes are the ones the record beside it
// names (or, with no record, those of `fromState`, the mark an earlier version kept in the
// watch state); the record is written before the new workbook is put in place. Any other
// workbook, one whose first row is the sheet's header included, is the user's and is left as it
// is (kEdited). A workbook of several names is replaced under its own name only (otherNames).
// A stop requested before it is put in place leaves the old one (the error of kind "stopped").
platform::Result<WatchWorkbookRefresh> refreshWatchWorkbook(const WatchSheetPaths& paths,
                                                            const watchWorkbookMark* fromState = nullptr);

// The strict records of a CSV file read in pieces, handed to `record` with the line each starts
// on (false stops the reading); the rules and errors of parseStrictCSV, plus the file checks and
// errors of platform::ReadRegularFile with the limit kMaxSheetBytes.
platform::Status streamStrictCSV(const std::string& path,
                                 const std::function<bool(std::vector<std::string>&, int)>& record);

// Strict comma-separated records: every record as long as the first, no bare or stray double
// quotes, no unclosed quoted field; a byte-order mark in front is passed over and CR LF read as
// LF (as a spreadsheet program saves "CSV UTF-8"); empty lines skipped. Errors read like
// "record on line 3: wrong number of fields" or "parse error on line 2, column 5: bare \" in
// non-quoted-field".
platform::Result<std::vector<std::vector<std::string>>> parseStrictCSV(std::string_view text);

}  // namespace tools::filing
