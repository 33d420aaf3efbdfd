/*
 * Turns ledger records and tax-pack totals into JSON values, worksheet XML, an XLSX workbook and
 * CSV records. Sheet rows are built as vectors of taxCell and then written by buildTaxSheetXML;
 * appendTaxSheetRow writes one row straight from strings. Both paths escape text with
 * appendTaxXMLEscaped and write amounts as number cells through appendCentsNumber.
 * buildTaxPackXLSX builds the summary, document and needs rows, turns each into sheet XML and
 * hands the three sheets to the workbook writer. CSV records go through appendCSVField, which
 * repairs UTF-8, guards formula-like text and quotes where needed.
 */
#include "internal/tools/ledger/taxsheet.h"

#include <algorithm>
#include <charconv>

#include "internal/export/workbook.h"
#include "internal/platform/csvcell.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/money.h"

namespace tools::ledger {

platform::json::Value TaxPackDocument::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["date"] = date;
  v["vendor"] = vendor;
  v["category"] = category;
  v["how_decided"] = how_decided;
  v["document_type"] = document_type;
  v["total"] = total;
  v["tax_amount"] = tax_amount;
  v["currency"] = currency;
  v["file_name"] = file_name;
  v["full_path"] = full_path;
  return v;
}

platform::json::Value TaxPackNeedsRow::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["file_name"] = file_name;
  v["full_path"] = full_path;
  v["reason"] = reason;
  return v;
}

// The std::map iterates in key byte order, so the object's keys come out sorted.
platform::json::Value centsJSON(const CentsMap& m) {
  platform::json::Value v = platform::json::Value::object();
  for (const auto& [k, c] : m) v[k] = c;
  return v;
}

platform::json::Value currencyCentsJSON(const CurrencyCentsMap& m) {
  platform::json::Value v = platform::json::Value::object();
  for (const auto& [k, inner] : m) v[k] = centsJSON(inner);
  return v;
}

platform::json::Value TaxPackSummary::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["year"] = year;
  v["document_count"] = document_count;
  v["needs_look_count"] = needs_look_count;
  v["by_category"] = currencyCentsJSON(by_category);
  v["by_month"] = currencyCentsJSON(by_month);
  v["by_vendor"] = currencyCentsJSON(by_vendor);
  v["grand_total"] = centsJSON(grand_total);
  return v;
}

// Each pass copies one run of plain printable ASCII, or else decodes one rune and writes it as an
// entity, as itself or as U+FFFD.
void appendTaxXMLEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // A run of printable ASCII other than & < > " goes over as it is.
    size_t plain = i;
    while (plain < text.size()) {
      const char c = text[plain];
      if (c < 0x20 || c > 0x7e || c == '&' || c == '<' || c == '>' || c == '"') break;
      plain++;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t len = 1;
    char32_t r = platform::unicode::DecodeRune(text, i, &len);
    // A decoded U+FFFD counts as invalid unless the three bytes at i really are its encoding, so a
    // genuine replacement character is kept and a bad byte is replaced.
    bool invalid = r == 0xFFFD && !(len == 3 && text.substr(i, 3) == "\xEF\xBF\xBD");
    i += len;
    // Only these four ASCII characters reach the switch as entities, because any other printable
    // ASCII was consumed by the plain run above.
    switch (r) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      default:
        break;
    }
    // XML cannot hold C0 controls other than tab, line feed and carriage return, nor U+FFFE or
    // U+FFFF, so these are written as U+FFFD.
    if (invalid || (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF) {
      r = 0xFFFD;
    }
    platform::unicode::AppendRune(out, r);
  }
}

namespace {

void appendRowHead(std::string& xml, int rowNum) {
  char digits[16];
  // Sixteen bytes hold any int in decimal, so the conversion always fits.
  auto end = std::to_chars(digits, digits + sizeof digits, rowNum).ptr;
  xml += "<row r=\"";
  xml.append(digits, end);
  xml += "\">";
}

}  // namespace

void appendCentsNumber(std::string& out, int64_t cents) {
  // The magnitude is taken unsigned, so the most negative count of cents is written too.
  const bool negative = cents < 0;
  // For INT64_MIN, negating the unsigned value gives 9223372036854775808, which a signed negation
  // could not hold. For -5 cents, mag is 5 and the output is "-0.05".
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  char digits[24];
  // For 123456 cents, mag / 100 writes "1234", and the two digits after the point are 5 and 6,
  // giving "1234.56".
  auto end = std::to_chars(digits, digits + sizeof digits, mag / 100).ptr;
  if (negative) out += '-';
  out.append(digits, end);
  out += '.';
  out += static_cast<char>('0' + (mag % 100) / 10);
  out += static_cast<char>('0' + mag % 10);
}

taxCell moneyCell(int64_t cents) {
  taxCell c;
  appendCentsNumber(c.text, cents);
  c.number = true;
  return c;
}

std::string plainAmountText(std::string_view total) {
  MoneyAmount m = parseMoneyTotal(total);
  std::string out;
  if (m.found) appendCentsNumber(out, m.cents);
  return out;
}

// When the text does not parse as an amount, it is kept as a plain, non-bold text cell.
taxCell amountTextCell(std::string_view text) {
  MoneyAmount m = parseMoneyTotal(text);
  if (!m.found) return taxCell{std::string(text), false};
  return moneyCell(m.cents);
}

namespace {

// `<c r="REF" s="0"><v>NUMBER</v></c>`: the number text is a plain decimal of our own making.
void appendNumberCell(std::string& xml, int column, int rowNum, std::string_view number) {
  xml += "<c r=\"";
  xport::AppendCellRef(xml, column, rowNum);
  xml += "\" s=\"0\"><v>";
  xml += number;
  xml += "</v></c>";
}

}  // namespace

void appendTaxSheetRow(std::string& xml, int rowNum, std::initializer_list<std::string_view> cells, bool bold,
                       uint32_t numberColumns) {
  appendRowHead(xml, rowNum);
  int c = 0;
  for (std::string_view text : cells) {
    const int col = c++;
    // Only the first 32 columns can be flagged, because the mask has 32 bits and a larger shift
    // would be undefined. Empty text stays an inline string, so no empty number cell is written.
    if (col < 32 && (numberColumns >> col & 1u) && !text.empty()) {
      appendNumberCell(xml, col, rowNum, text);
      continue;
    }
    xport::AppendInlineStringCellHead(xml, col, rowNum, bold);
    appendTaxXMLEscaped(xml, text);
    xml += xport::kInlineStringCellTail;
  }
  xml += "</row>";
}

std::string buildTaxSheetXML(const std::vector<TaxRow>& rows) {
  std::string xml(xport::kSheetHead);
  for (size_t r = 0; r < rows.size(); r++) {
    int rowNum = static_cast<int>(r + 1);
    appendRowHead(xml, rowNum);
    for (size_t c = 0; c < rows[r].size(); c++) {
      const taxCell& cell = rows[r][c];
      // A number cell with empty text falls back to an empty inline string, the same rule that
      // appendTaxSheetRow follows.
      if (cell.number && !cell.text.empty()) {
        appendNumberCell(xml, static_cast<int>(c), rowNum, cell.text);
        continue;
      }
      xport::AppendInlineStringCellHead(xml, static_cast<int>(c), rowNum, cell.bold);
      appendTaxXMLEscaped(xml, cell.text);
      xml += xport::kInlineStringCellTail;
    }
    xml += "</row>";
  }
  xml += xport::kSheetTail;
  return xml;
}

namespace {

TaxRow boldRow(std::initializer_list<const char*> names) {
  TaxRow row;
  for (const char* n : names) row.push_back({n, true});
  return row;
}

TaxRow plainRow(std::initializer_list<std::string> texts) {
  TaxRow row;
  for (const auto& t : texts) row.push_back({t, false});
  return row;
}

// The row holds one empty cell rather than none, so an empty row element is still written.
TaxRow emptyRow() { return TaxRow{taxCell{"", false}}; }

// A label, the amount as a number cell and its currency code.
TaxRow amountRow(const std::string& label, const std::string& currency, int64_t cents) {
  return TaxRow{taxCell{label, false}, moneyCell(cents), taxCell{currency, false}};
}

}  // namespace

std::vector<TaxRow> buildDocSheetRows(const std::vector<TaxPackDocument>& docs) {
  std::vector<TaxRow> rows;
  rows.push_back(boldRow({"date", "vendor", "category", "how_decided", "document_type", "total", "tax",
                          "currency", "file", "path"}));
  for (const auto& d : docs) {
    TaxRow row = plainRow({d.date, d.vendor, d.category, d.how_decided, d.document_type, d.total,
                           d.tax_amount, d.currency, d.file_name, d.full_path});
    // Indexes 5 and 6 are the total and tax columns of the header; they are replaced with amount
    // cells and must stay in step with the header order.
    row[5] = amountTextCell(d.total);
    row[6] = amountTextCell(d.tax_amount);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TaxRow> buildNeedsSheetRows(const std::vector<TaxPackNeedsRow>& needs) {
  std::vector<TaxRow> rows;
  rows.push_back(boldRow({"file", "path", "reason"}));
  for (const auto& n : needs) rows.push_back(plainRow({n.file_name, n.full_path, n.reason}));
  return rows;
}

std::vector<TaxRow> buildSummarySheetRows(const std::string& headline, const std::string& disclaimer,
                                          const TaxPackSummary& summary) {
  std::vector<TaxRow> rows;
  rows.push_back({{headline, true}});
  rows.push_back({{disclaimer, false}});
  rows.push_back(emptyRow());
  // The "Currency:" and "Grand total" rows are written only when two or more currencies have a
  // grand total.
  bool several = summary.grand_total.size() >= 2;
  // A currency that is missing from a breakdown map gets this static empty map, so the lambda can
  // always return a reference.
  static const CentsMap kNone;
  auto inner = [](const CurrencyCentsMap& m, const std::string& cur) -> const CentsMap& {
    auto it = m.find(cur);
    return it == m.end() ? kNone : it->second;
  };
  for (const auto& [cur, grand] : summary.grand_total) {
    if (several) {
      rows.push_back({{"Currency: " + cur, true}});
      rows.push_back(amountRow("Grand total", cur, grand));
    }
    rows.push_back({{"Totals by category", true}});
    const CentsMap& cats = inner(summary.by_category, cur);
    // Categories are listed in taxCategories() order, so a category outside that list is never
    // shown. Zero totals are skipped.
    for (const auto& cat : taxCategories()) {
      auto it = cats.find(cat);
      if (it == cats.end() || it->second == 0) continue;
      rows.push_back(amountRow(cat, cur, it->second));
    }
    rows.push_back(emptyRow());
    rows.push_back({{"Totals by month", true}});
    // Months come out in the map's key order.
    for (const auto& [month, cents] : inner(summary.by_month, cur)) {
      rows.push_back(amountRow(month, cur, cents));
    }
    rows.push_back(emptyRow());
    rows.push_back({{"Top vendors", true}});
    const CentsMap& vendors = inner(summary.by_vendor, cur);
    std::vector<std::pair<std::string, int64_t>> sorted(vendors.begin(), vendors.end());
    // Vendors are sorted by cents, largest first, with ties broken by name. For example, A 500, B
    // 500 and C 900 come out as C, A, B.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    if (sorted.size() > 20) sorted.resize(20);
    for (const auto& [name, cents] : sorted) rows.push_back(amountRow(name, cur, cents));
    rows.push_back(emptyRow());
  }
  return rows;
}

platform::Result<std::string> buildTaxPackXLSX(const std::string& headline, const std::string& disclaimer,
                                               const std::vector<TaxPackDocument>& docs,
                                               const std::vector<TaxPackNeedsRow>& needs,
                                               const TaxPackSummary& summary) {
  // The sheets are written in this order: summary, every document, then needs a look.
  std::vector<xport::WorkbookSheet> sheets = {
      {"Summary", buildTaxSheetXML(buildSummarySheetRows(headline, disclaimer, summary))},
      {"Every document", buildTaxSheetXML(buildDocSheetRows(docs))},
      {"Needs a look", buildTaxSheetXML(buildNeedsSheetRows(needs))},
  };
  return xport::BuildWorkbook(sheets);
}

namespace {

void appendCSVField(std::string& out, std::string_view field, char separator) {
  // Every report file is UTF-8: a stray byte of a field becomes U+FFFD.
  std::string valid;
  // Invalid UTF-8 is converted first, so the later checks and the written field only ever see
  // valid text.
  if (!platform::unicode::ValidUTF8(field)) {
    valid = platform::unicode::ToValidUTF8(field);
    field = valid;
  }
  // Only a text that begins with one of these can be guarded; any other comes back as it is.
  std::string guarded;
  // Only a field whose first byte is one of these characters is passed to GuardCSVCell.
  if (!field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos) {
    guarded = platform::GuardCSVCell(field);
    field = guarded;
  }
  const std::string_view f = field;
  bool quote = false;
  if (!f.empty()) {
    // A field that is exactly a backslash followed by a dot is always quoted.
    if (f == "\\.") quote = true;
    for (char c : f) {
      if (c == '\n' || c == '\r' || c == '"' || c == separator) {
        quote = true;
        break;
      }
    }
    size_t len = 1;
    // The first character is decoded as a full rune, so leading white space outside ASCII also
    // forces quoting.
    if (!quote && platform::unicode::IsSpace(platform::unicode::DecodeRune(f, 0, &len))) quote = true;
  }
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  // Inner quotes are doubled: a"b is written as "a""b".
  for (char c : f) {
    if (c == '"')
      out += "\"\"";
    else
      out += c;
  }
  out += '"';
}

}  // namespace

// With no fields, the record is just a line feed.
std::string csvRecord(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += separator;
    appendCSVField(out, fields[i], separator);
  }
  out += '\n';
  return out;
}

// Separators go between fields only, never before the first one, matching csvRecord.
void appendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields, char separator) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += separator;
    first = false;
    appendCSVField(out, f, separator);
  }
  out += '\n';
}

}  // namespace tools::ledger
