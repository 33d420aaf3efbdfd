#include "internal/tools/ledger/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <new>

#include "internal/platform/files.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/ledger/date_layout.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::ledger {
namespace {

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

// The votes of a CSV file, gathered one record at a time.
struct CSVVotes {
  // Decimal marks: trimmed cells holding a digit that end in digit,dd or digit.dd.
  size_t commaSamples = 0, pointSamples = 0;
  // Slash or dashed dates d/m/yyyy whose first or second number is above 12.
  int dayFirst = 0, monthFirst = 0;
  size_t numericDates = 0;  // every slash or dashed date seen

  void add(const std::vector<std::string>& cells) {
    for (const auto& cell : cells) {
      std::string_view t = platform::unicode::TrimSpace(cell);
      size_t n = t.size();
      if (n >= 4 && platform::IsASCIIDigit(t[n - 1]) && platform::IsASCIIDigit(t[n - 2]) &&
          platform::IsASCIIDigit(t[n - 4])) {
        if (t[n - 3] == ',') commaSamples++;
        if (t[n - 3] == '.') pointSamples++;
      }
      // The date vote reads the cells joined by commas and split again at commas,
      // semicolons and tabs: the same as splitting each cell at those marks.
      size_t start = 0;
      for (size_t i = 0; i <= cell.size(); i++) {
        if (i < cell.size() && cell[i] != ',' && cell[i] != ';' && cell[i] != '\t') continue;
        voteDate(platform::unicode::TrimSpace(std::string_view(cell).substr(start, i - start)));
        start = i + 1;
      }
    }
  }

  // ^\d{1,2}([/-])\d{1,2}\1\d{4}$: slash and dashed dates follow one day-first rule.
  void voteDate(std::string_view p) {
    size_t i = 0;
    auto number = [&](size_t lo, size_t hi, int* v) {
      size_t from = i;
      *v = 0;
      while (i < p.size() && platform::IsASCIIDigit(p[i]) && i - from < hi) *v = *v * 10 + (p[i++] - '0');
      return i - from >= lo && (i >= p.size() || !platform::IsASCIIDigit(p[i]));
    };
    int a = 0, b = 0, y = 0;
    if (!number(1, 2, &a) || i >= p.size() || (p[i] != '/' && p[i] != '-')) return;
    const char sep = p[i++];
    if (!number(1, 2, &b) || i >= p.size() || p[i++] != sep) return;
    if (!number(4, 4, &y) || i != p.size()) return;
    numericDates++;
    if (a <= 12 && b > 12)
      monthFirst++;
    else if (a > 12 && b <= 12)
      dayFirst++;
  }

  bool euro() const { return commaSamples > pointSamples; }
  bool dayFirstDates() const { return dayFirst > monthFirst; }
};

// Column positions of a header row; -1 when absent.
struct CSVColumns {
  int date = -1, description = -1, amount = -1, moneyIn = -1, moneyOut = -1, balance = -1;
  // The column that says whether an amount is money in or out ("Transaction Type" debit or
  // credit, "Type" DR or CR, "Debit/Credit"), -1 when there is none.
  int sign = -1;
  int currency = -1;  // a column that names each line's currency ("Currency", "Währung")
  // Every column that may hold the description, the one to take first first: a line's
  // description is the first of them that holds text on that line (an empty "Memo" beside a
  // filled "Description" blanks nothing). `description` is the first of them.
  std::vector<int> descriptions;
};

// Header cells that name what kind of line it is rather than who was paid: a description
// column is taken before any of them.
bool kindColumn(const std::string& c) {
  return platform::IsOneOf(c, {"category", "class", "type", "kategorie", "art", "buchungsart"}) ||
         platform::Contains(c, "type") || platform::Contains(c, "category");
}

CSVColumns mapCSVHeaders(const std::vector<std::string>& cells) {
  CSVColumns cols;
  std::vector<int> named, notes;  // description columns by name, in header order
  for (size_t j = 0; j < cells.size(); j++) {
    std::string c = platform::Lower(platform::unicode::TrimSpace(cells[j]));
    int idx = static_cast<int>(j);
    if (platform::IsOneOf(c, {"date", "datum"}) || platform::Contains(c, "transaction date"))
      cols.date = idx;
    else if (platform::IsOneOf(c, {"description", "desc", "beschreibung", "umschrift", "narrative", "payee"}))
      named.push_back(idx);
    else if (platform::IsOneOf(c, {"memo", "details"}))  // often a second, shorter note or the line's kind
      notes.push_back(idx);
    else if (platform::IsOneOf(c, {"amount", "betrag", "value"}))
      cols.amount = idx;
    else if (platform::IsOneOf(c, {"deposits", "deposit", "credit", "money in"}))
      cols.moneyIn = idx;
    else if (platform::IsOneOf(c, {"withdrawals", "withdrawal", "debit", "money out"}))
      cols.moneyOut = idx;
    else if (platform::IsOneOf(c, {"balance", "kontostand", "running balance"}))
      cols.balance = idx;
    else if (platform::IsOneOf(c, {"currency", "currency code", "ccy", "curr", "currency (iso)",
                                   "posted currency", "transaction currency", "account currency", "währung",
                                   "waehrung", "devise", "moneda", "valuta"}))
      cols.currency = idx;
    else if (platform::IsOneOf(c, {"transaction type", "type", "debit/credit", "credit/debit", "dr/cr",
                                   "cr/dr", "debit or credit", "credit or debit", "soll/haben", "s/h"}))
      cols.sign = idx;
  }
  cols.descriptions = std::move(named);
  cols.descriptions.insert(cols.descriptions.end(), notes.begin(), notes.end());
  if (!cols.descriptions.empty()) cols.description = cols.descriptions.front();
  if (cols.description < 0) {
    // The first other column, one that names a kind of line (category, class, type) only when
    // there is nothing else.
    int kind = -1;
    for (size_t j = 0; j < cells.size(); j++) {
      int idx = static_cast<int>(j);
      if (platform::unicode::TrimSpace(cells[j]).empty()) continue;
      if (idx == cols.date || idx == cols.amount || idx == cols.moneyIn || idx == cols.moneyOut ||
          idx == cols.balance || idx == cols.currency) {
        continue;
      }
      if (idx == cols.sign || kindColumn(platform::Lower(platform::unicode::TrimSpace(cells[j])))) {
        if (kind < 0) kind = idx;
        continue;
      }
      cols.description = idx;
      break;
    }
    if (cols.description < 0) cols.description = kind;
    if (cols.description >= 0) cols.descriptions.push_back(cols.description);
  }
  return cols;
}

// The sign a type cell gives: -1 money out (debit, DR, Soll), +1 money in (credit, CR, Haben),
// 0 when it names neither or both. Words are read apart ("Direct debit", "ACH_CREDIT").
int signFromTypeCell(std::string_view cell) {
  std::string c = platform::Lower(platform::unicode::TrimSpace(cell));
  bool out = false, in = false;
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && !((c[i] >= 'a' && c[i] <= 'z') || c[i] < 0)) i++;
    size_t start = i;
    while (i < c.size() && ((c[i] >= 'a' && c[i] <= 'z') || c[i] < 0)) i++;
    std::string_view w = std::string_view(c).substr(start, i - start);
    if (w.empty()) continue;
    if (w == "debit" || w == "dr" || w == "db" || w == "d" || w == "soll" || w == "s" || w == "withdrawal")
      out = true;
    if (w == "credit" || w == "cr" || w == "c" || w == "haben" || w == "h" || w == "deposit") in = true;
  }
  if (out == in) return 0;
  return out ? -1 : 1;
}

// The sign an amount cell is written with: -1 for a minus before or after the number or for
// parentheses, +1 for a leading plus, 0 for a bare number.
int writtenSign(std::string_view cell) {
  std::string_view t = platform::unicode::TrimSpace(cell);
  if (t.empty()) return 0;
  if (t.front() == '-' || t.front() == '(' || t.back() == '-' || t.starts_with("\u2212") ||
      t.ends_with("\u2212"))
    return -1;
  return t.front() == '+' ? 1 : 0;
}

// A header row: at least two cells, a date column and an amount or money-in column.
bool isCSVHeader(const std::vector<std::string>& cells, CSVColumns* cols) {
  if (cells.size() < 2) return false;
  CSVColumns c = mapCSVHeaders(cells);
  if (c.date < 0 || (c.amount < 0 && c.moneyIn < 0)) return false;
  *cols = c;
  return true;
}

const std::string& cellAt(const std::vector<std::string>& cells, int idx) {
  static const std::string kNone;
  if (idx < 0 || static_cast<size_t>(idx) >= cells.size()) return kNone;
  return cells[idx];
}

// The description of a row: the first description column that holds text on it.
const std::string& descriptionCell(const std::vector<std::string>& cells, const CSVColumns& cols) {
  for (int idx : cols.descriptions) {
    const std::string& c = cellAt(cells, idx);
    if (!platform::unicode::TrimSpace(c).empty()) return c;
  }
  return cellAt(cells, cols.description);
}

// The amount of an opening or closing balance row, from its amount cells only (the balance
// column first, then the amount, money-in and money-out columns): never from the date or the
// description.
bool openingClosingAmount(const std::vector<std::string>& cells, const CSVColumns& cols, bool euro,
                          int64_t* cents) {
  for (int idx : {cols.balance, cols.amount, cols.moneyIn, cols.moneyOut}) {
    if (idx >= 0 && static_cast<size_t>(idx) < cells.size() &&
        parseStatementAmount(cells[idx], euro, cents)) {
      return true;
    }
  }
  return false;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the lower-cased text holds `word` with no ASCII letter right before or after it.
bool holdsWord(std::string_view lower, std::string_view word) {
  for (size_t pos = lower.find(word); pos != std::string_view::npos; pos = lower.find(word, pos + 1)) {
    size_t end = pos + word.size();
    if ((pos == 0 || !asciiLetter(lower[pos - 1])) && (end >= lower.size() || !asciiLetter(lower[end])))
      return true;
  }
  return false;
}

// What a row says of the account's balance. A row is a balance row only when it says it is a
// balance ("Opening balance", "Balance brought forward", "Anfangssaldo", "Saldo"): a
// transaction whose description begins with an opening or closing word ("Closing costs 12 Elm
// St", "Opening deposit savings", "Account closing fee") moves money like any other.
enum class BalanceRow {
  kNone,     // a money line
  kOpening,  // the balance before the lines
  kClosing,  // the balance after them
  kBare,     // "Balance" or "Saldo" alone: the opening before any line, else the closing
  kOther,    // names a balance but says neither ("Kontosaldo", "Balance transfer fee")
};

// The kind of balance row the row's description and date cells make, read in lower case;
// `scratch` is the caller's buffer for that text, kept from line to line.
BalanceRow balanceRowKind(std::string_view description, std::string_view dateCell, std::string& scratch) {
  scratch.clear();
  for (std::string_view part : {description, dateCell}) {
    std::string_view t = platform::unicode::TrimSpace(part);
    if (t.empty()) continue;
    if (!scratch.empty()) scratch += ' ';
    // Lower-casing ASCII letters is all Lower does to an ASCII text.
    if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      size_t from = scratch.size();
      scratch.append(t);
      for (size_t k = from; k < scratch.size(); k++) {
        char& c = scratch[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      scratch += platform::Lower(t);
    }
  }
  std::string_view d = scratch;
  const bool balance = holdsWord(d, "balance") || platform::Contains(d, "saldo") ||
                       platform::Contains(d, "brought forward") || platform::Contains(d, "carried forward");
  if (!balance) return BalanceRow::kNone;
  // The description alone (the date cell may hold the row's date).
  std::string_view bare = platform::unicode::TrimSpace(description);
  while (!bare.empty() && (bare.back() == ':' || bare.back() == '.')) bare.remove_suffix(1);
  if (platform::EqualFoldASCII(bare, "balance") || platform::EqualFoldASCII(bare, "saldo"))
    return BalanceRow::kBare;
  // English words stand apart, and the plainer ones count only beside "balance" ("Ending
  // balance", "Balance at start"), so "Balance transfer, end of promotion" stays a money line;
  // German ones are parts of one word ("Saldovortrag").
  for (std::string_view w :
       {"opening", "brought forward", "beginning balance", "starting balance", "start balance",
        "previous balance", "balance at start", "balance at beginning"}) {
    if (holdsWord(d, w)) return BalanceRow::kOpening;
  }
  for (std::string_view w : {"anfang", "vortrag", "alter saldo"}) {
    if (platform::Contains(d, w)) return BalanceRow::kOpening;
  }
  for (std::string_view w : {"closing", "carried forward", "ending balance", "end balance", "final balance",
                             "new balance", "balance at end"}) {
    if (holdsWord(d, w)) return BalanceRow::kClosing;
  }
  for (std::string_view w : {"endsaldo", "schlusssaldo", "neuer saldo"}) {
    if (platform::Contains(d, w)) return BalanceRow::kClosing;
  }
  return BalanceRow::kOther;
}

// The last white-space separated piece of the line that holds an ASCII digit and is not a date
// ("Closing balance 2,200.00 on 03/31/2024" gives 2,200.00), or an empty text.
std::string lastAmountToken(std::string_view line) {
  std::string last;
  for (std::string_view piece : platform::Fields(line)) {
    std::string date;
    if (platform::HasASCIIDigit(piece) && !parseStatementDate(piece, false, &date)) last = std::string(piece);
  }
  return last;
}

// True when a cell may read as a date: every form parseStatementDate reads holds a four-digit
// year and a day and a month, so at least six digits.
bool mayHoldDate(std::string_view cell) {
  size_t digits = 0;
  for (char c : cell) digits += platform::IsASCIIDigit(c) ? 1 : 0;
  return digits >= 6;
}

}  // namespace

CSVRecordReader::CSVRecordReader(std::string_view text, char separator) : text_(text), sep_(separator) {}

bool CSVRecordReader::atLineEnd(size_t i) const { return text_[i] == '\n' || text_[i] == '\r'; }

// Steps over one line end at i: LF, CR LF or a lone CR.
size_t CSVRecordReader::skipLineEnd(size_t i) const {
  if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') return i + 2;
  return i + 1;
}

bool CSVRecordReader::Next(std::vector<std::string>* cells) {
  // The cells of the last record are written over, so their texts' room is used again.
  size_t used = 0;
  auto nextCell = [&]() -> std::string& {
    if (used == cells->size()) cells->emplace_back();
    std::string& c = (*cells)[used++];
    c.clear();
    return c;
  };
  const size_t n = text_.size();
  while (pos_ < n && atLineEnd(pos_)) pos_ = skipLineEnd(pos_);  // blank lines
  if (pos_ >= n) {
    cells->clear();
    return false;
  }
  size_t i = pos_;
  bool endRecord = false;
  cut_ = false;
  while (!endRecord) {
    std::string& field = nextCell();
    if (i < n && text_[i] == '"') {
      i++;
      for (;;) {
        if (i >= n) {  // no closing quote: the rest is the field
          cut_ = true;
          endRecord = true;
          break;
        }
        char c = text_[i];
        if (c == '\r') {  // a line end inside quotes reads as one line feed
          field += '\n';
          i = skipLineEnd(i);
          continue;
        }
        if (c != '"') {
          field += c;
          i++;
          continue;
        }
        i++;
        if (i < n && text_[i] == '"') {
          field += '"';
          i++;
        } else if (i < n && text_[i] == sep_) {
          i++;
          break;
        } else if (i >= n || atLineEnd(i)) {
          if (i < n) i = skipLineEnd(i);
          endRecord = true;
          break;
        } else {
          field += '"';  // a stray quote stays a plain character
        }
      }
    } else {
      size_t end = i;
      while (end < n && text_[end] != sep_ && !atLineEnd(end)) end++;
      field.assign(text_.substr(i, end - i));
      if (end >= n) {
        i = n;
        endRecord = true;
      } else if (atLineEnd(end)) {
        i = skipLineEnd(end);
        endRecord = true;
      } else {
        i = end + 1;
        if (i >= n) {  // a separator right at the end gives one more empty cell
          nextCell();
          break;
        }
      }
    }
    if (used > 100000) endRecord = true;  // bound a hostile line
  }
  cells->resize(used);
  pos_ = i;
  return true;
}

std::vector<std::vector<std::string>> splitCSVRecords(std::string_view text, char sep) {
  std::vector<std::vector<std::string>> records;
  CSVRecordReader reader(text, sep);
  std::vector<std::string> rec;
  while (reader.Next(&rec)) records.push_back(rec);
  return records;
}

namespace {

// A plain amount: an optional leading "-", then digits with at most one "." among them (with
// a decimal comma, none). Such a text holds nothing for the marks and signs below to change.
bool plainAmount(std::string_view text, bool euro, std::string_view* number, bool* negative) {
  *negative = !text.empty() && text[0] == '-';
  if (*negative) text.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : text) {
    if (platform::IsASCIIDigit(c)) {
      digit = true;
    } else if (c == '.' && !point && !euro) {
      point = true;
    } else {
      return false;
    }
  }
  *number = text;
  return digit;
}

}  // namespace

bool parseStatementAmount(std::string_view text, bool euro, int64_t* cents) {
  std::string_view plain;
  bool plainNegative = false;
  if (plainAmount(text, euro, &plain, &plainNegative)) {
    int64_t v = 0;
    if (!parseDecimalCents(plain, &v)) return false;
    *cents = plainNegative ? -v : v;
    return true;
  }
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
  // A trailing minus ("100.00-", "1.234,56-"), as SAP and many German exports write it.
  if (!t.empty() && t.back() == '-') {
    t.pop_back();
    negative = true;
    t = platform::Trimmed(t);
  } else if (t.ends_with(minus)) {
    t.resize(t.size() - minus.size());
    negative = true;
    t = platform::Trimmed(t);
  }
  eraseCurrencyMarks(t);
  t = platform::Trimmed(t);
  normalizeDecimalMarks(t, euro);
  t = platform::Trimmed(t);
  if (t.empty()) return false;
  int64_t v = 0;
  if (!parseDecimalCents(t, &v)) return false;
  *cents = negative ? -v : v;
  return true;
}

bool parseStatementDate(std::string_view text, bool dayFirst, std::string* date) {
  std::string_view t = platform::unicode::TrimSpace(text);
  if (t.empty()) return false;
  // Dashed dates ("05-01-2024") take the same orders as slash dates.
  static const char* const kDayFirst[] = {"2006-01-02", "02/01/2006", "2/1/2006", "02-01-2006", "2-1-2006"};
  static const char* const kMonthFirst[] = {"2006-01-02", "01/02/2006", "1/2/2006",
                                            "02/01/2006", "2/1/2006",   "01-02-2006",
                                            "1-2-2006",   "02-01-2006", "2-1-2006"};
  // Every layout reads a four-digit year, so the date is always ten characters.
  auto emit = [&](const CivilDate& d) {
    char buf[10];
    auto put = [&](int at, int digits, int v) {
      for (int k = digits - 1; k >= 0; k--, v /= 10) buf[at + k] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, d.year);
    buf[4] = '-';
    put(5, 2, d.month);
    buf[7] = '-';
    put(8, 2, d.day);
    date->assign(buf, sizeof buf);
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
    if (d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= platform::DaysInMonth(d.year, d.month))
      return emit(d);
  }
  return false;
}

// No bank exports statements this large; a bigger file is read no further than the cap.
constexpr size_t kMaxStatementBytes = size_t(256) << 20;

namespace {

// The records of a statement, in file order: of a text already in memory (a file that had to
// be decoded), or of the file itself read in blocks of a few MiB, so that a large export is never
// held whole while its lines are. A block ends after a line end and a record whose quoted cell
// runs on past it waits for the next block, so no record is ever cut. `block` is given the text
// of each stretch whose records were handed over (a byte-order mark at the start of the file is
// no part of it).
class statementRecords {
 public:
  statementRecords(const std::string& path, char sep) : path_(path), sep_(sep) {}
  void useText(std::string_view text) {
    text_ = text;
    inMemory_ = true;
  }

  platform::Status each(const std::function<void(std::string_view)>& block,
                        const std::function<void(const std::vector<std::string>&)>& record) const {
    std::vector<std::string> cells;
    if (inMemory_) {
      block(text_);
      for (CSVRecordReader reader(text_, sep_); reader.Next(&cells);) record(cells);
      return platform::OkStatus();
    }
    std::string pending;
    bool first = true;
    auto drain = [&](bool last) {
      size_t limit = pending.size();
      if (!last) {
        size_t end = pending.find_last_of("\r\n");
        if (end == std::string::npos) return;
        limit = end + 1;
      }
      size_t from = 0;
      if (first && std::string_view(pending).substr(0, 3) == "\xEF\xBB\xBF") from = 3;
      std::string_view text = std::string_view(pending).substr(from, limit - from);
      CSVRecordReader reader(text, sep_);
      size_t used = 0;
      while (reader.Next(&cells)) {
        if (!last && reader.EndedInsideQuotes()) break;
        record(cells);
        used = reader.Position();
      }
      if (last) used = text.size();
      if (used == 0 && !last) return;  // one record longer than the block: read on
      block(text.substr(0, used));
      first = false;
      pending.erase(0, from + used);
    };
    constexpr size_t kBlock = size_t(4) << 20;
    // What is left after a block is at most one record: a record of many MiB (a hostile quoted
    // cell) is tried again only once the text held has doubled, so it is read a few times over,
    // never once per piece.
    size_t nextDrain = kBlock;
    auto st = platform::StreamRegularFile(path_, kMaxStatementBytes, [&](std::string_view piece) {
      pending.append(piece);
      if (pending.size() < nextDrain) return;
      drain(false);
      nextDrain = std::max(kBlock, 2 * pending.size());
    });
    if (!st) return st;
    drain(true);
    return platform::OkStatus();
  }

 private:
  const std::string& path_;
  char sep_;
  std::string_view text_;
  bool inMemory_ = false;
};

// The place of a currency in detectCurrency's order (lower first): a file read in blocks
// names the currency its first-ranked block names.
int currencyRank(std::string_view code) {
  static const std::string_view kOrder[] = {"EUR", "GBP", "JPY", "INR", "USD"};
  for (size_t k = 0; k < std::size(kOrder); k++) {
    if (kOrder[k] == code) return static_cast<int>(k);
  }
  return static_cast<int>(std::size(kOrder));
}

platform::Result<StatementFile> readStatementCSVText(const std::string& path) {
  StatementFile st;
  st.path = path;
  st.base = platform::BaseName(path);
  // The separator from the first line (a first line longer than this is no statement's).
  char sep = ',';
  {
    auto head = platform::ReadFilePrefix(path, size_t(1) << 20);
    if (!head) return head.error();
    std::string_view text = *head;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    sep = detectCSVSeparator(text);
  }
  statementRecords source(path, sep);
  // Every text the budget writes is UTF-8: an export in the legacy code page of Windows is read
  // as that, anything else not UTF-8 has its stray bytes made U+FFFD; either is said once. Such
  // a file is decoded whole and read from memory.
  std::string decoded;
  auto decode = [&]() -> platform::Status {
    bool truncated = false;
    auto data = platform::ReadFilePrefix(path, kMaxStatementBytes, &truncated);
    if (!data) return data.error();
    if (truncated) return platform::Error("read " + path + ": statement file too large");
    std::string_view text = *data;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (platform::unicode::DecodeWindows1252(text, &decoded)) {
      st.encoding_warning = kReadAsWindows1252;
    } else {
      decoded = platform::unicode::ToValidUTF8(text);
      st.encoding_warning = "the file is not UTF-8; characters that did not read are shown as \uFFFD";
    }
    source.useText(decoded);
    return platform::OkStatus();
  };
  // First pass: the votes and the header, one record at a time (no record is kept).
  CSVVotes votes;
  CSVColumns cols;
  size_t records = 0, header = 0;
  bool haveHeader = false;
  // How the file writes money out when it has a type column: amounts written negative, and
  // bare amounts whose type says money out. A type that says neither on a bare amount is read
  // as the file mostly writes money out.
  size_t writtenOut = 0, typedOut = 0;
  size_t dated = 0;                             // records after the header whose date cell may hold a date
  std::map<std::string, size_t> currencyCells;  // currency column: code -> lines that name it
  bool utf8 = true, slash = false;
  std::string textCurrency;  // the currency the text names, by detectCurrency's order
  auto firstPass = [&]() {
    return source.each(
        [&](std::string_view text) {
          utf8 = utf8 && platform::unicode::ValidUTF8(text);
          slash = slash || text.find('/') != std::string_view::npos;
          std::string c = detectCurrency(text);
          if (!c.empty() && (textCurrency.empty() || currencyRank(c) < currencyRank(textCurrency)))
            textCurrency = std::move(c);
        },
        [&](const std::vector<std::string>& cells) {
          records++;
          votes.add(cells);
          if (!haveHeader && isCSVHeader(cells, &cols)) {
            haveHeader = true;
            header = records;
            return;
          }
          if (!haveHeader) return;
          if (cols.amount >= 0 && cols.sign >= 0) {
            const int written = writtenSign(cellAt(cells, cols.amount));
            if (written < 0)
              writtenOut++;
            else if (written == 0 && signFromTypeCell(cellAt(cells, cols.sign)) < 0)
              typedOut++;
          }
          if (static_cast<size_t>(cols.date) < cells.size() && mayHoldDate(cells[cols.date])) dated++;
          if (cols.currency >= 0 && currencyCells.size() < 64) {
            std::string_view c = platform::unicode::TrimSpace(cellAt(cells, cols.currency));
            if (!c.empty() && c.size() <= 16) {
              std::string code = detectCurrency(c);
              currencyCells[code.empty() ? platform::unicode::ToUpper(c) : code]++;
            }
          }
        });
  };
  auto reset = [&]() {
    votes = CSVVotes();
    cols = CSVColumns();
    records = header = writtenOut = typedOut = dated = 0;
    haveHeader = false;
    currencyCells.clear();
    utf8 = true;
    slash = false;
    textCurrency.clear();
  };
  if (auto done = firstPass(); !done) return done.error();
  if (!utf8) {
    reset();
    if (auto done = decode(); !done) return done.error();
    if (auto done = firstPass(); !done) return done.error();
  }
  if (records == 0) {
    st.unreadable = true;
    st.unreadable_why = "empty file";
    return st;
  }
  if (!haveHeader) {
    st.unreadable = true;
    st.unreadable_why = "no header row";
    return st;
  }
  bool dayFirst = votes.dayFirstDates();
  bool euro = votes.euro();
  if (dayFirst)
    st.date_order_note = "dates read day-first (DD/MM/YYYY)";
  else if (slash || votes.numericDates > 0)
    st.date_order_note = "dates read month-first (MM/DD/YYYY)";
  // With a type column the sign is decided line by line: an amount written with a sign keeps
  // it, a bare one takes its type.
  const bool typeColumn = cols.amount >= 0 && cols.sign >= 0;
  // A bare amount whose type says neither is money in when the file writes money out with a
  // minus, and not known when the file leaves money out to its type.
  const bool bareIsMoneyIn = writtenOut > typedOut;
  // The currency the file states: its currency column (the code most of its lines name), else
  // a symbol or code anywhere in it; else a guess from the decimal mark, said as a guess.
  std::string named;
  size_t namedLines = 0;
  for (const auto& [code, n] : currencyCells) {
    if (n > namedLines) {
      named = code;
      namedLines = n;
    }
  }
  if (!named.empty() && detectCurrency(named) == named) {
    st.currency = named;
  } else {
    st.currency = textCurrency;
  }
  if (st.currency.empty()) {
    st.currency = euro ? "EUR" : "USD";
    st.currency_note = named.empty()
                           ? "currency not stated; counted as " + st.currency
                           : "currency " + platform::Quote(named) + " not known; counted as " + st.currency;
  }

  // Second pass: the rows after the header. Every money line is one of the dated records: held
  // at their count from the start, a statement of a million lines is never copied over into a
  // list twice as long while it is read.
  st.transactions.reserve(dated);
  std::string scratch;
  size_t r = 0;  // the record's place in the file
  auto secondPass = source.each(
      [](std::string_view) {},
      [&](const std::vector<std::string>& cells) {
        if (++r <= header) return;

        bool blank = true;
        for (const auto& c : cells) {
          if (!platform::unicode::TrimSpace(c).empty()) {
            blank = false;
            break;
          }
        }
        if (blank) return;
        const std::string& descCell = descriptionCell(cells, cols);
        const std::string& dateCell = cellAt(cells, cols.date);
        BalanceRow kind = balanceRowKind(descCell, dateCell, scratch);
        if (kind == BalanceRow::kBare) {
          kind = st.transactions.empty() && !st.has_opening ? BalanceRow::kOpening : BalanceRow::kClosing;
        } else if (((kind == BalanceRow::kOpening && st.has_opening) ||
                    (kind == BalanceRow::kClosing && st.has_closing)) &&
                   !holdsWord(scratch, "balance")) {
          // A row that names a balance only by a word such as "Anfang" when that balance is known
          // already is a money line ("Anfangssaldo correction"); "... balance" replaces it.
          kind = BalanceRow::kNone;
        }
        if (kind == BalanceRow::kOpening || kind == BalanceRow::kClosing) {
          // A later row of the same balance replaces an earlier one; a balance row without an
          // amount leaves that balance unknown.
          int64_t cents = 0;
          if (openingClosingAmount(cells, cols, euro, &cents)) {
            if (kind == BalanceRow::kOpening) {
              st.opening_cents = cents;
              st.has_opening = true;
            } else {
              st.closing_cents = cents;
              st.has_closing = true;
            }
          }
          return;
        }
        std::string date;
        const bool dateRead = parseStatementDate(dateCell, dayFirst, &date);
        int64_t amount = 0;
        bool haveAmount = false;
        std::string amountText;  // the cell that holds the amount, as written
        if (cols.amount >= 0) {
          const std::string& cell = cellAt(cells, cols.amount);
          haveAmount = parseStatementAmount(cell, euro, &amount);
          if (!haveAmount) amountText = cell;
        } else {
          int64_t in = 0, out = 0;
          const std::string& inCell = cellAt(cells, cols.moneyIn);
          const std::string& outCell = cellAt(cells, cols.moneyOut);
          const bool inRead = parseStatementAmount(inCell, euro, &in);
          const bool outRead = parseStatementAmount(outCell, euro, &out);
          if (inRead && in != 0) {
            amount = in;
            haveAmount = true;
          } else if (outRead && out != 0) {
            amount = out < 0 ? out : -out;
            haveAmount = true;
          } else if (!inRead && platform::HasASCIIDigit(inCell)) {
            amountText = inCell;
          } else if (!outRead && platform::HasASCIIDigit(outCell)) {
            amountText = outCell;
          }
        }
        // A line with a date and an amount is counted or said: never dropped without a word.
        auto notRead = [&](std::string reason) {
          if (st.lines_not_read.size() >= kMaxLinesNotRead) {
            st.lines_not_read_more++;
            return;
          }
          st.lines_not_read.push_back({static_cast<int>(r), dateRead ? date : std::string(),
                                       fmt::format("line {} not read ({})", r, reason)});
        };
        if (!dateRead) {
          // An amount without a date that reads is said, the empty date cell too.
          if (haveAmount || platform::HasASCIIDigit(amountText)) {
            std::string written = platform::Trimmed(dateCell);
            notRead(written.empty() ? std::string("no date") : "date " + platform::Quote(written));
          }
          return;
        }
        if (!haveAmount) {
          if (platform::HasASCIIDigit(amountText))
            notRead("amount " + platform::Quote(platform::Trimmed(amountText)));
          return;
        }
        if (typeColumn && amount != 0) {
          const std::string& amountCell = cellAt(cells, cols.amount);
          std::string typeCell = platform::Trimmed(cellAt(cells, cols.sign));
          const int typed = signFromTypeCell(typeCell);
          const int written = writtenSign(amountCell);
          const int64_t magnitude = amount < 0 ? -amount : amount;
          if (written != 0) {
            if (typed != 0 && typed != written) {
              notRead(fmt::format("money in or out unclear: amount {} but type {}",
                                  platform::Quote(platform::Trimmed(amountCell)), platform::Quote(typeCell)));
              return;
            }
          } else if (typed != 0) {
            amount = typed < 0 ? -magnitude : magnitude;
          } else if (!bareIsMoneyIn) {
            notRead("money in or out unknown: type " + platform::Quote(typeCell));
            return;
          }
        }
        st.transactions.push_back(StatementTransaction{platform::Trimmed(descCell),
                                                       platform::Trimmed(cellAt(cells, cols.balance)), amount,
                                                       static_cast<int>(r), date});
      });
  if (!secondPass) return secondPass.error();
  return st;
}

}  // namespace

platform::Result<StatementFile> ReadStatementCSV(const std::string& path) {
  try {
    return readStatementCSVText(path);
  } catch (const std::bad_alloc&) {
    return platform::Error("read " + path + ": not enough memory to read the statement");
  }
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
  // Every page's text, not only the first block: a statement runs over several pages.
  std::string text = documentRawForCurrency(*parsed);
  st.currency = detectCurrency(text);
  size_t commaDecimals = 0, pointDecimals = 0;  // the money lines' amounts, by their decimal mark
  // Date, description, amount, balance: the amount and the balance are the last two numbers of
  // the line, each one token without spaces, so digits of the description ("Shell Station
  // 4411") stay in the description.
  // Dashed dates ("05-01-2024") are read as slash dates are; an amount may end in a minus and
  // carry the currency's sign ("-€4,50", "£1,200.00", "Rs.450").
  static const platform::Regex lineRx(
      R"(^(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{4}|\d{1,2}-\d{1,2}-\d{4})\s+(.+?)\s+(-?\(?(?:\$|€|£|¥|₹|Rs\.?)?[\d,.]*\d[\d,.]*\)?-?)\s+(-?\(?(?:\$|€|£|¥|₹|Rs\.?)?[\d,.]*\d[\d,.]*\)?-?)\s*$)");
  // A line that starts with a date: when it holds an amount too but is no money line, it is
  // said to be not read.
  static const platform::Regex datedRx(R"(^(\d{4}-\d{2}-\d{2}|\d{1,2}[/.-]\d{1,2}[/.-]\d{2,4})\s)");
  int lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    lineNo++;
    std::string line = platform::Trimmed(raw);
    if (line.empty()) continue;
    std::string low = platform::Lower(line);
    int64_t cents = 0;
    if (platform::Contains(low, "opening balance") &&
        parseStatementAmount(lastAmountToken(line), false, &cents)) {
      st.opening_cents = cents;
      st.has_opening = true;
    }
    if (platform::Contains(low, "closing balance") &&
        parseStatementAmount(lastAmountToken(line), false, &cents)) {
      st.closing_cents = cents;
      st.has_closing = true;
    }
    platform::Match m;
    if (lineRx.FindFirst(line, &m)) {
      std::string date;
      int64_t amount = 0;
      if (parseStatementDate(m.group(1), false, &date) &&
          parseStatementAmount(platform::Trimmed(m.group(3)), false, &amount)) {
        const std::string written = platform::Trimmed(m.group(3));
        const size_t n = written.size();
        if (n >= 3 && platform::IsASCIIDigit(written[n - 1]) && platform::IsASCIIDigit(written[n - 2])) {
          commaDecimals += written[n - 3] == ',';
          pointDecimals += written[n - 3] == '.';
        }
        st.transactions.push_back(StatementTransaction{platform::Trimmed(m.group(2)),
                                                       platform::Trimmed(m.group(4)), amount, lineNo, date});
        continue;
      }
    }
    if (platform::Contains(low, "opening balance") || platform::Contains(low, "closing balance")) continue;
    platform::Match dated;
    if (datedRx.FindFirst(line, &dated)) {
      std::string rest(std::string_view(line).substr(static_cast<size_t>(dated.end(0))));
      std::string amountText = lastAmountToken(rest);
      int64_t cents = 0;
      if (amountText.empty() || !parseStatementAmount(amountText, false, &cents)) continue;
      if (st.lines_not_read.size() >= kMaxLinesNotRead) {
        st.lines_not_read_more++;
        continue;
      }
      std::string date;
      if (!parseStatementDate(dated.group(1), false, &date)) date.clear();
      st.lines_not_read.push_back({lineNo, date,
                                   fmt::format("line {} not read ({})", lineNo,
                                               platform::Quote(platform::unicode::CutUTF8(line, 120)))});
    }
  }
  if (st.currency.empty()) {
    // No currency named: decimal commas are most likely euros, as in a CSV export; either way
    // the guess is said.
    st.currency = commaDecimals > pointDecimals ? "EUR" : "USD";
    st.currency_note = "currency not stated; counted as " + st.currency;
  }
  if (st.transactions.empty() && platform::Contains(platform::Lower(text), "ocr")) st.ocr_best_effort = true;
  return st;
}

bool statementBalanceGap(const StatementFile& st, int64_t* gap) {
  if (!st.has_opening || !st.has_closing) return false;
  // Each amount fits 64 bits, so a 128-bit sum of any number of them cannot overflow.
  __int128 computed = st.opening_cents;
  for (const auto& t : st.transactions) computed += t.amount_cents;
  __int128 g = static_cast<__int128>(st.closing_cents) - computed;
  if (g > std::numeric_limits<int64_t>::max() || g < -std::numeric_limits<int64_t>::max()) return false;
  *gap = static_cast<int64_t>(g);
  return true;
}

std::string BalanceCheckMessage(const StatementFile& st) {
  if (!st.has_opening || !st.has_closing) return {};
  int64_t gap = 0;
  if (!statementBalanceGap(st, &gap)) return st.base + ": the lines and balances are too large to add up.";
  return BalanceCheckMessage(st, gap);
}

std::string BalanceCheckMessage(const StatementFile& st, int64_t gap) {
  if (gap == 0) return st.base + ": lines add up to the bank's closing balance.";
  if (gap < 0) {
    return fmt::format(
        "{}: These lines don't add up to the bank's closing balance: {} is missing. Some lines may not have "
        "been "
        "read.",
        st.base, formatMoney(st.currency, -gap));
  }
  return fmt::format(
      "{}: These lines don't add up to the bank's closing balance: {} is extra. Some lines may not have been "
      "read.",
      st.base, formatMoney(st.currency, gap));
}

}  // namespace tools::ledger
