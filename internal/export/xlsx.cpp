/*
 * Turns result rows into the one-sheet workbook. Each Row is spread into twelve cells in
 * kRowHeaders order, and the total column is tried as a number. Each row's XML is appended between
 * kSheetHead and kSheetTail, and BuildWorkbook packs the result. Rows come from a vector, from a
 * decoded JSON value, or straight from JSON text through the event reader RowEvents, which hands
 * each finished row to a callback. BuildXLSXFromJSON runs that reader twice: once to check the
 * whole text, then inside the sheet writer, so the XML leaves in 64 KiB pieces.
 */
#include "internal/export/xlsx.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/export/workbook.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace xport {
namespace {

constexpr std::string_view kSheetName = "Corvalen";
constexpr size_t kTotalColumn = 9;  // "total" in kRowHeaders
static_assert(kRowHeaders[kTotalColumn] == "total");

// Trims the currency symbols and the plain space from both ends, in any order and number.
std::string_view trimMoneySigns(std::string_view s) {
  // The multibyte entries are matched as raw UTF-8 byte sequences, so a sign is removed only when
  // all of its bytes are present.
  static constexpr std::string_view kSigns[] = {" ", "$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5"};
  bool changed = true;
  // The loop repeats until a full pass removes nothing, so "$ $12 $" ends as "12". A sign behind
  // the minus, as in "-$5", is not at either end and stays.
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
  // Example "-12,345,678.90": the sign is skipped, the lead is 2, then come groups 345 and 678;
  // the scan stops at '.', and the fraction is left for readDecimal.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t lead = 0;
  while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++lead;
  // A lead of four or more digits ("1234,567") or of none (",123") is not a grouped number.
  if (lead < 1 || lead > 3) return false;
  bool grouped = false;
  while (i < s.size() && s[i] == ',') {
    ++i;
    size_t n = 0;
    while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++n;
    if (n != 3) return false;
    grouped = true;
  }
  // At least one comma group is required, and no comma may follow the integer part, so "1,234.5,6"
  // and "1.234,50" both fail.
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
  // A lone sign, a lone ".", or text starting with a letter such as "inf" has no digits and is no
  // number; "1." and ".5" are accepted.
  if (intDigits + fracDigits == 0) return std::nullopt;
  const size_t mantissaEnd = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && platform::IsASCIIDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Anything left over, such as a second '.' or " USD", makes the whole text no number.
  if (i != s.size()) return std::nullopt;

  // The sign is cut off and applied at the end because std::from_chars does not accept a leading
  // '+'.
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
        // exp10 is the decimal exponent of the first non-zero digit. For "0.001e-400", intDigits
        // is 1 and the 1 is the fourth digit (d = 3), so exp10 = 1 - 1 - 3 = -3; with e = -400 the
        // sum is -403, which gives zero. For "1e400", 0 + 400 > 0 gives no number.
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
        // Once e reaches 10^9, further digits are ignored, which keeps it from overflowing; an
        // exponent that large decides the case anyway.
        if (e < 1000000000) e = e * 10 + (s[k] - '0');
      }
      if (expNeg) e = -e;
    }
    // An all-zero mantissa is zero whatever the exponent.
    if (!seenNonZero || exp10 + e <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::vector<CellValue> rowValues(const Row& row) {
  // The pointers follow kRowHeaders order, so index col is both the column and the field.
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
                                 &row.notes,
                                 &row.currency};
  std::vector<CellValue> cells;
  cells.reserve(kRowHeaders.size());
  for (size_t col = 0; col < kRowHeaders.size(); ++col) {
    CellValue c;
    c.text = *fields[col];
    if (col == kTotalColumn) {
      // Only the total column is parsed; a total that is no amount stays an inline string holding
      // its text.
      if (auto n = ParseTotalNumber(c.text)) {
        c.number = *n;
        c.isNum = true;
      }
    }
    cells.push_back(std::move(c));
  }
  return cells;
}

// The row number is written as given and columns start at A; `header` forces every cell bold.
void appendRowXML(std::string& out, int rowNumber, const std::vector<CellValue>& cells, bool header) {
  out += fmt::format(R"(<row r="{}">)", rowNumber);
  for (size_t col = 0; col < cells.size(); ++col) {
    const CellValue& c = cells[col];
    const std::string ref = CellRef(static_cast<int>(col), rowNumber);
    // A number cell has no t attribute, style 0 and its value in <v>; a non-finite number falls
    // back to the text.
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
  // Order matters: whitespace first, then money signs, then commas. " $1,234.50 " becomes
  // "1,234.50", passes the grouping check, loses its comma and reads as 1234.5.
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
  // Fixed format without a precision gives the shortest digits that read back exactly. The longest
  // such text, for the smallest subnormal, is about 327 characters, which fits the 400-byte
  // buffer.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

std::string BuildSheetXML(const std::vector<Row>& rows) {
  std::string out(kSheetHead);
  std::vector<CellValue> header;
  // Header cells are bold and never numbers, including the "total" heading.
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
  // The final false turns exceptions off, so bad text comes back as a discarded value instead of a
  // throw.
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return platform::Error("invalid JSON");
  return RowsFromJSONValue(doc);
}

platform::Result<std::vector<Row>> RowsFromJSONValue(const platform::json::Value& doc) {
  std::vector<Row> rows;
  // A null document is an empty list of rows, not an error.
  if (doc.is_null()) return rows;
  if (!doc.is_array()) return platform::Error("json: the rows must be a list");
  for (const auto& item : doc) {
    Row row;
    // A null entry still takes a row with every field empty, so later rows keep their place.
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
                             &row.notes,
                             &row.currency};
    for (auto it = item.begin(); it != item.end(); ++it) {
      for (size_t k = 0; k < kRowHeaders.size(); ++k) {
        // Keys match kRowHeaders ignoring ASCII case, so "Total" fills total; a key that matches
        // no header is ignored.
        if (!platform::EqualFoldASCII(it.key(), kRowHeaders[k])) continue;
        if (it->is_string()) {
          *fields[k] = it->get<std::string>();
        } else if (!it->is_null()) {
          return platform::json::TypeError(*it, "\"" + std::string(kRowHeaders[k]) + "\" of a row", "a text");
        }
        // The headers all differ even ignoring case, so once one matches no other can; a null
        // value leaves the field empty.
        break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Reads the rows of a JSON text event by event, handing each row on as soon as it is complete,
// so that neither the decoded document nor the list of rows is ever held. The checks are those
// of RowsFromJSONValue.
class RowEvents {
 public:
  using json = nlohmann::json;
  // Only a reference to the callback is kept, so the callback must outlive the reader;
  // ForEachJSONRow holds it for the whole parse.
  explicit RowEvents(const std::function<void(const Row&)>& emit) : emit_(emit) {}

  const std::string& error() const { return error_; }

  // A null where a row stands (depth 1) becomes an empty row, as it does in RowsFromJSONValue.
  bool null() {
    if (depth_ == 1) {
      emit_(Row{});
    }
    return true;  // a null document has no rows; a null field stays empty
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }
  // A string is stored only as the value of a known field of a row; anywhere else, scalar decides
  // whether it is an error.
  bool string(std::string& s) {
    if (depth_ == 2 && field_ != nullptr) {
      *field_ = std::move(s);
      return true;
    }
    return scalar("a text");
  }
  bool start_object(std::size_t) { return open("an object"); }
  // Closing a row at depth 2 hands the filled row_ on before the depth drops back to the list.
  bool end_object() {
    if (depth_ == 2) emit_(row_);
    depth_--;
    return true;
  }
  bool start_array(std::size_t) { return open("a list"); }
  bool end_array() {
    depth_--;
    return true;
  }
  // Only row members are looked up, so keys of deeper objects leave field_ alone. An unknown key
  // sets field_ to null, so its value, however nested, is skipped.
  bool key(std::string& k) {
    if (depth_ != 2) return true;
    field_ = nullptr;
    for (size_t i = 0; i < kRowHeaders.size(); ++i) {
      if (platform::EqualFoldASCII(k, kRowHeaders[i])) field_ = fields()[i];
    }
    return true;
  }
  // A message already set by fail is kept; only a syntax error with no message gets the generic
  // one.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = "invalid JSON";
    return false;
  }

 private:
  // The array is built fresh on each call, so the pointers always aim into the current row_.
  std::array<std::string*, kRowHeaders.size()> fields() {
    return {&row_.file,
            &row_.type,
            &row_.vendor,
            &row_.customer,
            &row_.invoice_number,
            &row_.date,
            &row_.date_on_document,
            &row_.due,
            &row_.due_on_document,
            &row_.total,
            &row_.notes,
            &row_.currency};
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // A value that is no list, row or container: wrong at the top, as a row, or in a known field.
  bool scalar(std::string_view what) {
    if (depth_ == 0) return fail("json: the rows must be a list");
    if (depth_ == 1) return fail("json: each row must be an object");
    if (depth_ == 2 && field_ != nullptr)
      return fail(fmt::format("json: a row field must be a text, not {}", what));
    return true;
  }
  // Only a list may open at the top, and only an object may open as a row; that starts a fresh
  // row_ and clears field_. No container may be the value of a known field. Every accepted open
  // raises depth_, and end_object or end_array lowers it again.
  bool open(std::string_view what) {
    if (depth_ == 0 && what != "a list") return fail("json: the rows must be a list");
    if (depth_ == 1) {
      if (what != "an object") return fail("json: each row must be an object");
      row_ = Row{};
      field_ = nullptr;
    } else if (depth_ == 2 && field_ != nullptr) {
      return fail(fmt::format("json: a row field must be a text, not {}", what));
    }
    depth_++;
    return true;
  }

  const std::function<void(const Row&)>& emit_;
  int depth_ = 0;  // 1 in the list of rows, 2 in a row, deeper inside a member no one reads
  Row row_;
  std::string* field_ = nullptr;  // the column of the member being read, or none
  std::string error_;
};

}  // namespace

platform::Status ForEachJSONRow(std::string_view text, const std::function<void(const Row&)>& row) {
  std::string valid;
  // Bad UTF-8 is replaced first, so the parser never sees invalid bytes and text values carry
  // U+FFFD; the copy lives in `valid` while `text` views it.
  if (!platform::unicode::ValidUTF8(text)) {
    valid = platform::unicode::ToValidUTF8(text);
    text = valid;
  }
  RowEvents events(row);
  // The last argument false turns strict mode off, so text after the first complete value is not
  // read.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &events, nlohmann::json::input_format_t::json,
                                      false);
  if (!ok)
    return platform::Error(events.error().empty() ? "invalid JSON" : events.error(),
                           platform::ErrorKind::kInvalidRows);
  return platform::OkStatus();
}

platform::Result<std::string> BuildXLSXFromJSON(std::string_view text) {
  // The first pass uses a callback that does nothing and checks the whole text, so a fault returns
  // before any workbook bytes exist.
  if (auto st = ForEachJSONRow(text, [](const Row&) {}); !st) return st.error();
  WorkbookSheet sheet;
  sheet.name = std::string(kSheetName);
  // The lambda keeps only a view of `text`. It runs inside BuildWorkbook below, while the caller's
  // text is still alive.
  sheet.writeXML = [text](const WorkbookSheet::Pieces& piece) {
    std::string out(kSheetHead);
    std::vector<CellValue> header;
    for (std::string_view h : kRowHeaders) header.push_back(CellValue{std::string(h), 0, true, false});
    appendRowXML(out, 1, header, true);
    int r = 2;
    (void)ForEachJSONRow(text, [&](const Row& row) {
      appendRowXML(out, r++, rowValues(row), false);
      // Once the buffer reaches 65536 bytes it is handed on and cleared, so the sheet is held only
      // one piece at a time.
      if (out.size() >= (1u << 16)) {
        piece(out);
        out.clear();
      }
    });
    out += kSheetTail;
    piece(out);
  };
  return BuildWorkbook({std::move(sheet)});
}

}  // namespace xport
