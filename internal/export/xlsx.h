// The one-sheet workbook of result rows (one row per parsed document) that `batch --format
// xlsx` writes and /v1/export serves. Pure and stateless: safe to call from many threads.
//
//   std::vector<xport::Row> rows = {{.file = "a.pdf", .type = "Invoice", .total = "$1,234.50"}};
//   auto bytes = xport::BuildXLSX(rows);   // Result<std::string>, sheet "Corvalen"
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace xport {

// One document's line of the results table; JSON form (and column order A..L):
// {"file","type","vendor","customer","invoice_number","date","date_on_document","due",
//  "due_on_document","total","notes","currency"}, all strings. The currency code of the total
// comes last, so the columns before it stand where they always stood.
struct Row {
  std::string file;
  std::string type;
  std::string vendor;
  std::string customer;
  std::string invoice_number;
  std::string date;
  std::string date_on_document;
  std::string due;
  std::string due_on_document;
  std::string total;
  std::string notes;
  std::string currency;
};

// The header row: the twelve JSON keys in column order.
inline constexpr std::array<std::string_view, 12> kRowHeaders = {"file",
                                                                 "type",
                                                                 "vendor",
                                                                 "customer",
                                                                 "invoice_number",
                                                                 "date",
                                                                 "date_on_document",
                                                                 "due",
                                                                 "due_on_document",
                                                                 "total",
                                                                 "notes",
                                                                 "currency"};

// One cell on its way into the sheet: a number cell when isNum, else an inline string.
struct CellValue {
  std::string text;
  double number = 0;
  bool bold = false;
  bool isNum = false;
};

// The workbook: a bold header row, then one row per Row in order (row numbers from 2), in a
// sheet named "Corvalen". Only the "total" column may become a number cell (see
// ParseTotalNumber); every other value is text, unchanged apart from escaping. Fails only when
// the archive writer does.
platform::Result<std::string> BuildXLSX(const std::vector<Row>& rows);

// The worksheet text of BuildXLSX, without line breaks.
std::string BuildSheetXML(const std::vector<Row>& rows);

// A total read as an amount: trimmed; thousands commas ("1,234,567.50") removed, but any other
// comma ("1.234,50", "12,5") makes it text; "$", "€", "£", "¥" and spaces trimmed from both
// ends; the rest must read in full as a finite decimal number (sign, digits, optional fraction
// and exponent). nullopt for text that is no amount ("12.00 USD", "(12.00)", "", "inf").
std::optional<double> ParseTotalNumber(std::string_view text);

// The number as a number cell writes it: the fewest digits that read back exactly, plain
// notation, "-" in front when negative (1234.5, 1000000, 0.05).
std::string FormatCellNumber(double v);

// Rows from the JSON the web screen posts: an array of objects with the keys above (matched
// ignoring case; missing keys and null values are empty; other keys are ignored). Fails when the
// text is not an array of objects or a known key holds something other than a string or null.
platform::Result<std::vector<Row>> RowsFromJSON(std::string_view text);
// The same rows from a value already decoded.
platform::Result<std::vector<Row>> RowsFromJSONValue(const platform::json::Value& doc);

// The rows of the first JSON value at the start of `text` (what follows it is ignored), each
// handed to `row` as soon as it is read, checked as RowsFromJSONValue checks them; bytes that are
// not UTF-8 read as U+FFFD. Neither the decoded document nor the rows are held, so a long list
// costs no more than its text. Fails at the first fault (kind "invalid_rows"; rows before it
// were handed on).
platform::Status ForEachJSONRow(std::string_view text, const std::function<void(const Row&)>& row);

// BuildXLSX of those rows, written into the workbook as they are read (the text is read twice:
// checked whole first, so a fault gives no bytes).
platform::Result<std::string> BuildXLSXFromJSON(std::string_view text);

}  // namespace xport
