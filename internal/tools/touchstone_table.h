// Touchstone renderings beyond the preview: the measurement table that a parse result carries
// in `tables`, the full Markdown with every derived column, the summary over several files, and
// the parse result itself (status "ok", document type "touchstone", one page, one table).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/extract/touchstone.h"

namespace tools {

struct documentParseOutput;  // universal.h
struct documentTable;        // universal.h

// The table of one file. JSON: {"name", "headers", "rows"}; Name is always "measurements" and
// every row has one cell per header, all numbers in %g form.
struct TouchstoneDataTable {
  std::string Name;
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;

  platform::json::Value ToJSON() const;
};

// "freq_file", "freq_hz", then per parameter (touchstoneParamNames order) N_mag, N_ang_deg,
// N_mag_db, plus N_return_loss_db, N_vswr, N_R_ohm, N_X_ohm for a reflection parameter or
// N_gain_db for a transmission parameter.
std::vector<std::string> touchstoneTableHeaders(const extract::TouchstoneFile& f);
// One point's cells, aligned with the headers; a derived value that was not computed shows 0, an
// infinite VSWR (a reflection of magnitude 1 or more) "inf".
std::vector<std::string> touchstonePointRow(const extract::TouchstonePoint& p,
                                            const extract::TouchstoneFile& f);
// The "measurements" table with every point in file order.
TouchstoneDataTable touchstoneDataTable(const extract::TouchstoneFile& f);
// The same table as a parse result carries it: its rows are made from the file's points when
// they are written, so the table costs no more than the points.
documentTable touchstoneDocumentTable(std::shared_ptr<const extract::TouchstoneFile> f);

// The title and ports lines of the preview, then the whole measurement table. Never fails.
std::string touchstoneToMarkdownFull(const extract::TouchstoneFile& f);

// A Markdown table "| file | ports | f_min | f_max | points | worst RL | peak gain |" with one row
// per path in the given order. Never fails: a file that does not parse gives a row with its
// error text in the worst RL column; a file without points gives no row. f_min and f_max are
// the lowest and highest frequencies; worst RL is the smallest return loss (the worst match,
// 0.00 dB when there is none); peak gain the largest gain (-Inf dB when there is none).
std::string touchstoneSummaryRows(const std::vector<std::string>& paths);

// The parse result of a Touchstone file, read and parsed afresh: status "ok", method and
// document type "touchstone", `path` as passed, fields {document_type, points}, one table, one
// page and one "table" block holding the preview, and raw_text (the full Markdown) only when
// includeRaw. The parse error is returned with no record.
platform::Result<documentParseOutput> buildTouchstoneParseOutput(const std::string& path, bool includeRaw);

}  // namespace tools
