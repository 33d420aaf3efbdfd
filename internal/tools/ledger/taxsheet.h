// The report workbooks' pieces: text cells with a bold flag, the worksheet writer every report
// sheet goes through (tax pack, budget, running sheet), the ten-column document row, the
// needs-a-look row, the tax pack's three-sheet workbook, and the CSV record writer of the
// reports. Text is written as inline strings; an amount is a number cell (whole units with two
// decimals, read exactly from the cents) beside a cell naming its currency, so a spreadsheet
// sums it.
//
//   std::vector<tools::ledger::TaxRow> rows = tools::ledger::buildDocSheetRows(docs);
//   std::string xml = tools::ledger::buildTaxSheetXML(rows);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tools::ledger {

// One cell: its text and whether it takes the bold format; with `number` the text is a plain
// decimal ("-1234.56") written as a number cell.
struct taxCell {
  std::string text;
  bool bold = false;
  bool number = false;
};
using TaxRow = std::vector<taxCell>;

// The cents as a plain decimal of whole units: "-" when negative, no thousands marks, two
// decimals ("1234.56", "-0.05", "0.00"). Appended to `out`.
void appendCentsNumber(std::string& out, int64_t cents);
// A number cell of the cents.
taxCell moneyCell(int64_t cents);
// The amount a total writes ("$1,234.50", "319,00 €") as such a plain decimal ("1234.50",
// "319.00"); empty when the text reads as no amount.
std::string plainAmountText(std::string_view total);
// A number cell of an amount as a document or statement wrote it ("1,234.56", "-$82.16") when
// it reads as one; else the text as it is.
taxCell amountTextCell(std::string_view text);

// One counted receipt or invoice. JSON: {"date", "vendor", "category", "how_decided",
// "document_type", "total", "tax_amount", "currency", "file_name", "full_path"}, all text.
struct TaxPackDocument {
  std::string date;    // the `date` field as read, trimmed
  std::string vendor;  // display name
  std::string category;
  std::string how_decided;
  std::string document_type;  // "document" when the field is empty
  std::string total;          // formatMoney of the counted cents
  std::string tax_amount;     // the `tax` (else `tax_amount`) field as read
  std::string currency;
  std::string file_name;
  std::string full_path;
  platform::json::Value ToJSON() const;
};

// A file that was not counted, or was counted with a doubt. JSON: {"file_name", "full_path",
// "reason"}. The budget uses it for statements and lines too.
struct TaxPackNeedsRow {
  std::string file_name;
  std::string full_path;
  std::string reason;
  platform::json::Value ToJSON() const;
};

// Cents per key (category, month "YYYY-MM", vendor), and such maps per currency code.
using CentsMap = std::map<std::string, int64_t>;
using CurrencyCentsMap = std::map<std::string, CentsMap>;

// The totals of a tax pack. JSON: {"year", "document_count", "needs_look_count",
// "by_category", "by_month", "by_vendor", "grand_total"}; the maps are objects keyed by
// currency code (byte order), present even when empty.
struct TaxPackSummary {
  int64_t year = 0;
  int64_t document_count = 0;
  int64_t needs_look_count = 0;
  CurrencyCentsMap by_category;
  CurrencyCentsMap by_month;
  CurrencyCentsMap by_vendor;
  CentsMap grand_total;
  platform::json::Value ToJSON() const;
};

// A list of records as JSON: null when empty (as the routes and summaries write empty lists).
template <typename T>
platform::json::Value recordsJSON(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  platform::json::Value out = platform::json::Value::array();
  for (const auto& it : items) out.push_back(it.ToJSON());
  return out;
}

// A cents map as a JSON object in key order; a map of such maps likewise.
platform::json::Value centsJSON(const CentsMap& m);
platform::json::Value currencyCentsJSON(const CurrencyCentsMap& m);

// The cell text escaped: & < > " as entities (the apostrophe stays). Characters XML cannot hold
// (control characters other than tab, line feed and carriage return) and invalid UTF-8 bytes
// become U+FFFD, so the sheet always opens. Appended to `out`.
void appendTaxXMLEscaped(std::string& out, std::string_view text);

// The worksheet XML of the rows: the container's declaration and frame, one `row` per row
// (numbered from 1), each cell an inline string with style 1 (bold) or 0, or a number cell
// (style 0) when it is one; no line breaks.
std::string buildTaxSheetXML(const std::vector<TaxRow>& rows);
// One row of such a sheet appended to `xml` (row number from 1): the writer's building block,
// for sheets of many rows written straight from their records with no copy of every cell. A
// cell whose column's bit is set in `numberColumns` (bit 0 for the first) and whose text is not
// empty is a number cell of that text, which must be a plain decimal.
void appendTaxSheetRow(std::string& xml, int rowNum, std::initializer_list<std::string_view> cells, bool bold,
                       uint32_t numberColumns = 0);

// Header (bold) "date", "vendor", "category", "how_decided", "document_type", "total", "tax",
// "currency", "file", "path", then one plain row per document; the total, and the tax when it
// reads as an amount, are number cells.
std::vector<TaxRow> buildDocSheetRows(const std::vector<TaxPackDocument>& docs);
// Header (bold) "file", "path", "reason", then one plain row per entry.
std::vector<TaxRow> buildNeedsSheetRows(const std::vector<TaxPackNeedsRow>& rows);

// The "Summary" sheet: headline (bold), disclaimer, an empty row, then per currency (byte
// order): "Currency: X" and "Grand total" rows only with two or more currencies, the non-zero
// tax categories in their fixed order, every month in order, and the top 20 vendors; each
// amount row is its label, the amount as a number cell and the currency code.
std::vector<TaxRow> buildSummarySheetRows(const std::string& headline, const std::string& disclaimer,
                                          const TaxPackSummary& summary);

// The tax pack workbook: "Summary", "Every document" and "Needs a look". Fails only when the
// archive writer does.
platform::Result<std::string> buildTaxPackXLSX(const std::string& headline, const std::string& disclaimer,
                                               const std::vector<TaxPackDocument>& docs,
                                               const std::vector<TaxPackNeedsRow>& needs,
                                               const TaxPackSummary& summary);

// One CSV record ended by a line feed: each field is first guarded against being run as a
// formula (platform::GuardCSVCell), then quoted (inner quotes doubled) when it holds the
// separator, a double quote, a carriage return or a line feed, begins with white space, or is
// exactly `\.`.
std::string csvRecord(const std::vector<std::string>& fields, char separator = ',');
// The same record appended to `out`, for writers of many records.
void appendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields, char separator = ',');

}  // namespace tools::ledger
