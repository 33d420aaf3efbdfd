#include "internal/export/xlsx.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/export/workbook.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace xport {
namespace {

constexpr std::string_view kSheetName = "Corvalen";
constexpr size_t kTotalColumn = 9;  // "total" in kRowHeaders
static_assert(kRowHeaders[kTotalColumn] == "total");

// Trims the currency symbols and the plain space from both ends, in any order and number.
std::string_view trimMoneySigns(std::string_view s) {
  static constexpr std::string_view kSigns[] = {" ", "$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5"};
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view sign : kSigns) {
      if (s.size() >= sign.size() && s.substr(0, sign.size()) == sign) {
        s.remove_prefix(sign.size());
        changed = true;
      }
      if (s.size() >= sign.size() && s.substr(s.size() - sign.size()) == sign) {
        s.remove_suffix(sign.size());
        changed = true;
      }
    }
  }
  return s;
}

// Commas are accepted only as thousands separators of the integer part: one to three digits,
// then groups of exactly three, each after a comma ("1,234", "-12,345,678.90").
bool commasGroupThousands(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t lead = 0;
  while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++lead;
  if (lead < 1 || lead > 3) return false;
  bool grouped = false;
  while (i < s.size() && s[i] == ',') {
    ++i;
    size_t n = 0;
    while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++n;
    if (n != 3) return false;
    grouped = true;
  }
  return grouped && s.find(',', i) == std::string_view::npos;
}

// A decimal number read in full: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits].
// Overflow is no number; underflow reads as a signed zero, as a decimal reader does.
std::optional<double> readDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t mantissaStart = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  const size_t mantissaEnd = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  const std::string_view body = s.substr(mantissaStart);
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: the decimal exponent of the first non-zero digit tells
    // overflow (no number) from underflow (zero).
    long long exp10 = 0;
    bool seenNonZero = false;
    long long d = 0;
    for (size_t k = mantissaStart; k < mantissaEnd && !seenNonZero; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        seenNonZero = true;
        exp10 = static_cast<long long>(intDigits) - 1 - d;
      }
      ++d;
    }
    long long e = 0;
    if (mantissaEnd < s.size()) {
      size_t k = mantissaEnd + 1;
      bool expNeg = false;
      if (s[k] == '+' || s[k] == '-') expNeg = s[k++] == '-';
      for (; k < s.size(); ++k) {
        if (e < 1000000000) e = e * 10 + (s[k] - '0');
      }
      if (expNeg) e = -e;
    }
    if (!seenNonZero || exp10 + e <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::vector<CellValue> rowValues(const Row& row) {
  const std::string* fields[] = {&row.file,
                                 &row.type,
                                 &row.vendor,
                                 &row.customer,
                                 &row.invoice_number,
                                 &row.date,
                                 &row.date_on_document,
                                 &row.due,
                                 &row.due_on_document,
                                 &row.total,
                                 &row.notes};
  std::vector<CellValue> cells;
  cells.reserve(kRowHeaders.size());
  for (size_t col = 0; col < kRowHeaders.size(); ++col) {
    CellValue c;
    c.text = *fields[col];
    if (col == kTotalColumn) {
      if (auto n = ParseTotalNumber(c.text)) {
        c.number = *n;
        c.isNum = true;
      }
    }
    cells.push_back(std::move(c));
  }
  return cells;
}

void appendRowXML(std::string& out, int rowNumber, const std::vector<CellValue>& cells, bool header) {
  out += fmt::format(R"(<row r="{}">)", rowNumber);
  for (size_t col = 0; col < cells.size(); ++col) {
    const CellValue& c = cells[col];
    const std::string ref = CellRef(static_cast<int>(col), rowNumber);
    if (c.isNum && std::isfinite(c.number)) {
      out += R"(<c r=")";
      out += ref;
      out += R"(" s="0"><v>)";
      out += FormatCellNumber(c.number);
      out += "</v></c>";
    } else {
      out += InlineStringCell(ref, XMLEscape(c.text), header || c.bold);
    }
  }
  out += "</row>";
}

// Lower-cases ASCII letters only; the row keys are ASCII.
}  // namespace

std::optional<double> ParseTotalNumber(std::string_view text) {
  std::string_view s = platform::unicode::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  s = trimMoneySigns(s);
  if (s.find(',') == std::string_view::npos) return readDecimal(s);
  if (!commasGroupThousands(s)) return std::nullopt;
  std::string plain;
  plain.reserve(s.size());
  for (char c : s) {
    if (c != ',') plain += c;
  }
  return readDecimal(plain);
}

std::string FormatCellNumber(double v) {
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

std::string BuildSheetXML(const std::vector<Row>& rows) {
  std::string out(kSheetHead);
  std::vector<CellValue> header;
  for (std::string_view h : kRowHeaders) header.push_back(CellValue{std::string(h), 0, true, false});
  appendRowXML(out, 1, header, true);
  int r = 2;
  for (const Row& row : rows) appendRowXML(out, r++, rowValues(row), false);
  out += kSheetTail;
  return out;
}

platform::Result<std::string> BuildXLSX(const std::vector<Row>& rows) {
  return BuildWorkbook({WorkbookSheet{std::string(kSheetName), BuildSheetXML(rows)}});
}

platform::Result<std::vector<Row>> RowsFromJSON(std::string_view text) {
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return platform::Error("invalid JSON");
  return RowsFromJSONValue(doc);
}

platform::Result<std::vector<Row>> RowsFromJSONValue(const platform::json::Value& doc) {
  std::vector<Row> rows;
  if (doc.is_null()) return rows;
  if (!doc.is_array()) return platform::Error("json: the rows must be a list");
  for (const auto& item : doc) {
    Row row;
    if (item.is_null()) {
      rows.push_back(std::move(row));
      continue;
    }
    if (!item.is_object()) return platform::Error("json: each row must be an object");
    std::string* fields[] = {&row.file,
                             &row.type,
                             &row.vendor,
                             &row.customer,
                             &row.invoice_number,
                             &row.date,
                             &row.date_on_document,
                             &row.due,
                             &row.due_on_document,
                             &row.total,
                             &row.notes};
    for (auto it = item.begin(); it != item.end(); ++it) {
      for (size_t k = 0; k < kRowHeaders.size(); ++k) {
        if (!platform::EqualFoldASCII(it.key(), kRowHeaders[k])) continue;
        if (it->is_string()) {
          *fields[k] = it->get<std::string>();
        } else if (!it->is_null()) {
          return platform::Error(
              "json: " +
              platform::json::MustBe("\"" + std::string(kRowHeaders[k]) + "\" of a row", "a text", *it));
        }
        break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace xport
