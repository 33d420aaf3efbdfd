#include "internal/tools/ledger/statements.h"

#include <fmt/format.h>

#include "internal/platform/files.h"
#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/date_layout.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/registry.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/universal.h"

namespace tools {
namespace {

bool hasASCIIDigit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// The separator from the first line: ";" when it holds more semicolons than commas.
char detectCSVSeparator(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  size_t semis = 0, commas = 0;
  for (char c : first) {
    if (c == ';') semis++;
    if (c == ',') commas++;
  }
  return semis > commas ? ';' : ',';
}

std::vector<std::string> collectNumericSamples(const std::vector<std::vector<std::string>>& records) {
  std::vector<std::string> out;
  for (const auto& rec : records) {
    for (const auto& cell : rec) {
      std::string t = platform::Trimmed(cell);
      if (hasASCIIDigit(t)) out.push_back(std::move(t));
    }
  }
  return out;
}

bool detectEuroDecimalsFromSample(const std::vector<std::string>& samples) {
  static const platform::Regex commaRx(R"(\d,\d{2}$)");
  static const platform::Regex pointRx(R"(\d\.\d{2}$)");
  size_t commas = 0, points = 0;
  for (const auto& s : samples) {
    if (commaRx.Matches(s)) commas++;
    if (pointRx.Matches(s)) points++;
  }
  return commas > points;
}

bool inferDayFirstDates(const std::vector<std::string>& lines) {
  static const platform::Regex slashDate(R"(^\d{1,2}/\d{1,2}/\d{4}$)");
  int dayFirst = 0, monthFirst = 0;
  for (const auto& line : lines) {
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); i++) {
      if (i < line.size() && line[i] != ',' && line[i] != ';' && line[i] != '\t') continue;
      std::string piece = platform::Trimmed(std::string_view(line).substr(start, i - start));
      start = i + 1;
      if (!slashDate.Matches(piece)) continue;
      size_t s1 = piece.find('/');
      int a = std::stoi(piece.substr(0, s1));
      int b = std::stoi(piece.substr(s1 + 1, piece.find('/', s1 + 1) - s1 - 1));
      if (a <= 12 && b > 12) monthFirst++;
      else if (a > 12 && b <= 12) dayFirst++;
    }
  }
  return dayFirst > monthFirst;
}

// Column positions of a header row; -1 when absent.
struct CSVColumns {
  int date = -1, description = -1, amount = -1, moneyIn = -1, moneyOut = -1, balance = -1;
};

bool oneOf(const std::string& c, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (c == w) return true;
  }
  return false;
}

CSVColumns mapCSVHeaders(const std::vector<std::string>& cells) {
  CSVColumns cols;
  for (size_t j = 0; j < cells.size(); j++) {
    std::string c = platform::Lower(platform::unicode::TrimSpace(cells[j]));
    int idx = static_cast<int>(j);
    if (oneOf(c, {"date", "datum"}) || platform::Contains(c, "transaction date")) cols.date = idx;
    else if (oneOf(c, {"description", "beschreibung", "umschrift", "memo", "narrative"})) cols.description = idx;
    else if (oneOf(c, {"amount", "betrag", "value"})) cols.amount = idx;
    else if (oneOf(c, {"deposits", "deposit", "credit", "money in"})) cols.moneyIn = idx;
    else if (oneOf(c, {"withdrawals", "withdrawal", "debit", "money out"})) cols.moneyOut = idx;
    else if (oneOf(c, {"balance", "kontostand", "running balance"})) cols.balance = idx;
  }
  if (cols.description < 0) {
    for (size_t j = 0; j < cells.size(); j++) {
      int idx = static_cast<int>(j);
      if (platform::unicode::TrimSpace(cells[j]).empty()) continue;
      if (idx == cols.date || idx == cols.amount || idx == cols.moneyIn || idx == cols.moneyOut ||
          idx == cols.balance) {
        continue;
      }
      cols.description = idx;
      break;
    }
  }
  return cols;
}

int findCSVHeader(const std::vector<std::vector<std::string>>& records, CSVColumns* cols) {
  for (size_t i = 0; i < records.size(); i++) {
    if (records[i].size() < 2) continue;
    CSVColumns c = mapCSVHeaders(records[i]);
    if (c.date >= 0 && (c.amount >= 0 || c.moneyIn >= 0)) {
      *cols = c;
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string cellAt(const std::vector<std::string>& cells, int idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= cells.size()) return {};
  return cells[idx];
}

bool openingClosingAmount(const std::vector<std::string>& cells, const CSVColumns& cols, bool euro, int64_t* cents) {
  if (cols.balance >= 0 && static_cast<size_t>(cols.balance) < cells.size() &&
      parseStatementAmount(cells[cols.balance], euro, cents)) {
    return true;
  }
  for (size_t i = cells.size(); i-- > 0;) {
    if (parseStatementAmount(cells[i], euro, cents)) return true;
  }
  return false;
}

std::string lastNumberToken(std::string_view line) {
  std::string last;
  size_t i = 0;
  while (i < line.size()) {
    size_t len = 1;
    char32_t r = platform::unicode::DecodeRune(line, i, &len);
    if (platform::unicode::IsSpace(r)) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < line.size()) {
      r = platform::unicode::DecodeRune(line, i, &len);
      if (platform::unicode::IsSpace(r)) break;
      i += len;
    }
    std::string_view piece = line.substr(start, i - start);
    if (hasASCIIDigit(piece)) last = std::string(piece);
  }
  return last;
}

}  // namespace

std::vector<std::vector<std::string>> splitCSVRecords(std::string_view input, char sep) {
  std::string text(input);
  // CR LF ends a line like LF; a lone CR stays a plain character.
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos;) text.erase(pos, 1);
  std::vector<std::vector<std::string>> records;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] == '\n') {  // blank line
      i++;
      continue;
    }
    std::vector<std::string> rec;
    bool endRecord = false;
    while (!endRecord) {
      std::string field;
      if (i < n && text[i] == '"') {
        i++;
        for (;;) {
          size_t q = text.find('"', i);
          if (q == std::string::npos) {  // no closing quote: the rest is the field
            field += text.substr(i);
            i = n;
            endRecord = true;
            break;
          }
          field += text.substr(i, q - i);
          i = q + 1;
          if (i < n && text[i] == '"') {
            field += '"';
            i++;
          } else if (i < n && text[i] == sep) {
            i++;
            break;
          } else if (i >= n || text[i] == '\n') {
            if (i < n) i++;
            endRecord = true;
            break;
          } else {
            field += '"';  // a stray quote stays a plain character
          }
        }
      } else {
        size_t end = i;
        while (end < n && text[end] != sep && text[end] != '\n') end++;
        field = text.substr(i, end - i);
        if (end >= n) {
          i = n;
          endRecord = true;
        } else if (text[end] == '\n') {
          i = end + 1;
          endRecord = true;
        } else {
          i = end + 1;
          if (i >= n) {  // a separator right at the end gives one more empty cell
            rec.push_back(std::move(field));
            rec.emplace_back();
            break;
          }
        }
      }
      rec.push_back(std::move(field));
      if (rec.size() > 100000) endRecord = true;  // bound a hostile line
    }
    records.push_back(std::move(rec));
  }
  return records;
}

bool parseStatementAmount(std::string_view text, bool euro, int64_t* cents) {
  std::string t = platform::Trimmed(text);
  if (t.empty()) return false;
  bool negative = false;
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    negative = true;
    t = platform::Trimmed(std::string_view(t).substr(1, t.size() - 2));
  }
  const std::string minus = "\u2212";
  bool stripped = false;
  for (;;) {
    if (!t.empty() && t[0] == '-') {
      t.erase(0, 1);
    } else if (t.compare(0, minus.size(), minus) == 0) {
      t.erase(0, minus.size());
    } else {
      break;
    }
    stripped = true;
  }
  if (stripped) {
    negative = true;
    t = platform::Trimmed(t);
  }
  for (std::string_view mark : {"$", "€", "£", "¥", "USD", "EUR", "GBP"}) platform::EraseAll(t, mark);
  t = platform::Trimmed(t);
  if (euro) {
    platform::EraseAll(t, ".");
    for (char& c : t) {
      if (c == ',') c = '.';
    }
  } else {
    platform::EraseAll(t, ",");
  }
  t = platform::Trimmed(t);
  if (t.empty()) return false;
  double v = 0;
  if (!parseDecimalNumber(t, &v)) return false;
  if (negative) v = -v;
  *cents = centsFromUnits(v);
  return true;
}

bool parseStatementDate(std::string_view text, bool dayFirst, std::string* date) {
  std::string t = platform::Trimmed(text);
  if (t.empty()) return false;
  static const char* const kDayFirst[] = {"2006-01-02", "02/01/2006", "2/1/2006"};
  static const char* const kMonthFirst[] = {"2006-01-02", "01/02/2006", "1/2/2006", "02/01/2006", "2/1/2006"};
  auto emit = [&](const CivilDate& d) {
    *date = fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
    return true;
  };
  CivilDate d;
  if (dayFirst) {
    for (const char* l : kDayFirst) {
      if (parseDateLayout(t, l, &d)) return emit(d);
    }
  } else {
    for (const char* l : kMonthFirst) {
      if (parseDateLayout(t, l, &d)) return emit(d);
    }
  }
  static const platform::Regex dotted(R"(^(\d{1,2})\.(\d{1,2})\.(\d{4})$)");
  platform::Match m;
  if (dotted.FindFirst(t, &m)) {
    d.day = std::stoi(m.group(1));
    d.month = std::stoi(m.group(2));
    d.year = std::stoi(m.group(3));
    if (d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= daysInMonth(d.year, d.month)) return emit(d);
  }
  return false;
}

// No bank exports statements this large; a bigger file is read no further than the cap.
constexpr size_t kMaxStatementBytes = size_t(256) << 20;

platform::Result<StatementFile> ReadStatementCSV(const std::string& path) {
  bool truncated = false;
  auto data = platform::ReadFilePrefix(path, kMaxStatementBytes, &truncated);
  if (!data) return data.error();
  if (truncated) return platform::Error("read " + path + ": statement file too large");
  StatementFile st;
  st.path = path;
  st.base = platform::BaseName(path);
  const std::string& text = *data;
  char sep = detectCSVSeparator(text);
  auto records = splitCSVRecords(text, sep);
  if (records.empty()) {
    st.unreadable = true;
    st.unreadable_why = "empty file";
    return st;
  }
  std::vector<std::string> joined;
  joined.reserve(records.size());
  for (const auto& rec : records) {
    std::string line;
    for (size_t i = 0; i < rec.size(); i++) {
      if (i > 0) line += ',';
      line += rec[i];
    }
    joined.push_back(std::move(line));
  }
  bool dayFirst = inferDayFirstDates(joined);
  bool euro = detectEuroDecimalsFromSample(collectNumericSamples(records));
  CSVColumns cols;
  int header = findCSVHeader(records, &cols);
  if (header < 0) {
    st.unreadable = true;
    st.unreadable_why = "no header row";
    return st;
  }
  if (dayFirst) st.date_order_note = "dates read day-first (DD/MM/YYYY)";
  else if (text.find('/') != std::string::npos) st.date_order_note = "dates read month-first (MM/DD/YYYY)";
  st.currency = detectCurrency(text);
  if (st.currency.empty()) st.currency = euro ? "EUR" : "USD";

  for (size_t r = static_cast<size_t>(header) + 1; r < records.size(); r++) {
    const auto& cells = records[r];
    bool blank = true;
    for (const auto& c : cells) {
      if (!platform::unicode::TrimSpace(c).empty()) {
        blank = false;
        break;
      }
    }
    if (blank) continue;
    std::string descCell = cellAt(cells, cols.description);
    std::string dateCell = cellAt(cells, cols.date);
    std::string key = platform::Lower(descCell + " " + dateCell);
    int64_t cents = 0;
    if (platform::Contains(key, "opening") && platform::Contains(key, "balance")) {
      if (openingClosingAmount(cells, cols, euro, &cents)) {
        st.opening_cents = cents;
        st.has_opening = true;
      }
      continue;
    }
    if (platform::Contains(key, "closing") && platform::Contains(key, "balance")) {
      if (openingClosingAmount(cells, cols, euro, &cents)) {
        st.closing_cents = cents;
        st.has_closing = true;
      }
      continue;
    }
    if ((platform::Contains(key, "anfang") || platform::Contains(key, "opening")) && !st.has_opening &&
        openingClosingAmount(cells, cols, euro, &cents)) {
      st.opening_cents = cents;
      st.has_opening = true;
      continue;
    }
    if ((platform::Contains(key, "endsaldo") || platform::Contains(key, "closing")) && !st.has_closing &&
        openingClosingAmount(cells, cols, euro, &cents)) {
      st.closing_cents = cents;
      st.has_closing = true;
      continue;
    }
    std::string date;
    if (!parseStatementDate(dateCell, dayFirst, &date)) continue;
    int64_t amount = 0;
    bool haveAmount = false;
    if (cols.amount >= 0) {
      haveAmount = parseStatementAmount(cellAt(cells, cols.amount), euro, &amount);
    } else {
      int64_t in = 0, out = 0;
      if (parseStatementAmount(cellAt(cells, cols.moneyIn), euro, &in) && in != 0) {
        amount = in;
        haveAmount = true;
      } else if (parseStatementAmount(cellAt(cells, cols.moneyOut), euro, &out) && out != 0) {
        amount = out < 0 ? out : -out;
        haveAmount = true;
      }
    }
    if (!haveAmount) continue;
    st.transactions.push_back(StatementTransaction{date, platform::Trimmed(descCell), amount, platform::Trimmed(cellAt(cells, cols.balance)),
                                                   static_cast<int>(r + 1), st.base, st.path});
  }
  return st;
}

platform::Result<StatementFile> ReadStatementPDF(const std::string& path, Registry& registry) {
  StatementFile st;
  st.path = path;
  st.base = platform::BaseName(path);
  auto parsed = registry.parseDocumentForTools(path, true, {});
  if (!parsed || parsed->status != "ok") {
    st.unreadable = true;
    st.unreadable_why = "unreadable";
    return st;
  }
  std::string text = bestDocumentText(*parsed);
  st.currency = detectCurrency(text);
  if (st.currency.empty()) st.currency = "USD";
  static const platform::Regex lineRx(
      R"(^(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{4})\s+(.+?)\s+(-?\(?\$?[\d,.\s]+\)?)\s+(-?\(?\$?[\d,.\s]+\)?)\s*$)");
  int lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    lineNo++;
    std::string line = platform::Trimmed(raw);
    if (line.empty()) continue;
    std::string low = platform::Lower(line);
    int64_t cents = 0;
    if (platform::Contains(low, "opening balance") && parseStatementAmount(lastNumberToken(line), false, &cents)) {
      st.opening_cents = cents;
      st.has_opening = true;
    }
    if (platform::Contains(low, "closing balance") && parseStatementAmount(lastNumberToken(line), false, &cents)) {
      st.closing_cents = cents;
      st.has_closing = true;
    }
    platform::Match m;
    if (lineRx.FindFirst(line, &m)) {
      std::string date;
      int64_t amount = 0;
      if (parseStatementDate(m.group(1), false, &date) && parseStatementAmount(platform::Trimmed(m.group(3)), false, &amount)) {
        st.transactions.push_back(StatementTransaction{date, platform::Trimmed(m.group(2)), amount, platform::Trimmed(m.group(4)), lineNo,
                                                       st.base, st.path});
      }
    }
  }
  if (st.transactions.empty() && platform::Contains(platform::Lower(text), "ocr")) st.ocr_best_effort = true;
  return st;
}

std::string BalanceCheckMessage(const StatementFile& st) {
  if (!st.has_opening || !st.has_closing) return {};
  int64_t computed = st.opening_cents;
  for (const auto& t : st.transactions) computed += t.amount_cents;
  if (computed == st.closing_cents) return st.base + ": lines add up to the bank's closing balance.";
  if (computed > st.closing_cents) {
    return fmt::format(
        "{}: These lines don't add up to the bank's closing balance: {} is missing. Some lines may not have been "
        "read.",
        st.base, formatMoney(st.currency, computed - st.closing_cents));
  }
  return fmt::format(
      "{}: These lines don't add up to the bank's closing balance: {} is extra. Some lines may not have been read.",
      st.base, formatMoney(st.currency, st.closing_cents - computed));
}

}  // namespace tools
