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

const std::string& statementCurrencyCode(uint8_t place) {
  static const std::string kCodes[] = {"", "EUR", "GBP", "JPY", "INR", "USD"};
  return place < std::size(kCodes) ? kCodes[place] : kCodes[0];
}

uint8_t statementCurrencyPlace(std::string_view code) {
  for (uint8_t k = 1; k <= 5; k++) {
    if (statementCurrencyCode(k) == code) return k;
  }
  return 0;
}

const std::string& LineCurrency(const StatementFile& st, const StatementTransaction& t) {
  return t.currency != 0 ? statementCurrencyCode(t.currency) : st.currency;
}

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
  // The currency the header row names for the amounts ("Amount (EUR)"), empty when none.
  std::string headerCurrency;
  // A column that names a card ("Card No.", "Card Member"): the export is a card account's.
  bool card = false;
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

// A header cell that names a date column in other words than "Date": "Booking Date", "Posting
// Date", "Completed Date", "Buchungsdatum", or the "created" of an app's export. A date the
// money did not move on ("Value Date" aside, which is taken when nothing else is) is none.
bool otherDateColumn(const std::string& c) {
  if (platform::IsOneOf(c, {"created", "created at", "booked", "posted", "buchungstag", "buchungsdatum",
                            "fecha", "date opération", "date operation", "boekdatum"}))
    return true;
  return c.size() > 5 && c.size() <= 24 && c.ends_with(" date") && !platform::Contains(c, "birth");
}

// "Amount (EUR)", "Amount in GBP", "Betrag (EUR)": the amount column, its currency put in `code`.
bool amountInCurrency(const std::string& c, std::string* code) {
  for (std::string_view head : {"amount (", "amount in ", "betrag (", "betrag in "}) {
    if (!c.starts_with(head) || c.size() > head.size() + 8) continue;
    std::string named = detectCurrency(std::string_view(c).substr(head.size()));
    if (named.empty()) return false;
    *code = std::move(named);
    return true;
  }
  return false;
}

CSVColumns mapCSVHeaders(const std::vector<std::string>& cells) {
  CSVColumns cols;
  std::vector<int> named, notes;  // description columns by name, in header order
  int otherDate = -1;
  for (size_t j = 0; j < cells.size(); j++) {
    std::string c = platform::Lower(platform::unicode::TrimSpace(cells[j]));
    int idx = static_cast<int>(j);
    if (platform::Contains(c, "card")) cols.card = true;
    if (platform::IsOneOf(c, {"date", "datum"}) || platform::Contains(c, "transaction date"))
      cols.date = idx;
    else if (otherDateColumn(c))
      otherDate = otherDate < 0 ? idx : otherDate;
    else if (platform::IsOneOf(c, {"description", "desc", "beschreibung", "umschrift", "narrative", "payee",
                                   "partner name", "merchant", "counterparty", "transaction description",
                                   "buchungstext", "verwendungszweck"}))
      named.push_back(idx);
    else if (platform::IsOneOf(c, {"memo", "details", "reference", "payment reference", "notes"}))
      notes.push_back(idx);  // often a second, shorter note or the line's kind
    else if (platform::IsOneOf(c, {"amount", "betrag", "value"}) || amountInCurrency(c, &cols.headerCurrency))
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
  // A date column named otherwise ("Booking Date", "created") only when none is named plainly;
  // the first of them is the day the money moved ("Booking Date" before "Value Date").
  if (cols.date < 0) cols.date = otherDate;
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
// St", "Opening deposit savings", "Account closing fee") moves money like any other, and so
// does one that goes on past the balance with a payee ("Final balance payment - Sunset
// Travel") or that names a balance among other words ("Solde prix prestations").
enum class BalanceRow {
  kNone,     // a money line
  kOpening,  // the balance before the lines
  kClosing,  // the balance after them
  kBare,     // "Balance", "Saldo" or "Kontosaldo" alone: the opening before any line, else the closing
};

// The words of a lower-cased text: runs of letters (every byte of a character beyond ASCII
// counts as a letter), "b/f" and "c/f" kept whole. At most 64 of them.
std::vector<std::string_view> lowerWords(std::string_view t) {
  std::vector<std::string_view> words;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; };
  size_t i = 0;
  while (i < t.size() && words.size() < 64) {
    while (i < t.size() && !letter(t[i])) i++;
    size_t start = i;
    while (i < t.size() &&
           (letter(t[i]) || (t[i] == '/' && i > start && i + 1 < t.size() && letter(t[i + 1]))))
      i++;
    if (i > start) words.push_back(t.substr(start, i - start));
  }
  return words;
}

enum class Side { kNeither, kOpening, kClosing };

// A word that names a balance: "balance", "bal", "saldo", "solde", "b/f", "c/f", or a word
// built on "saldo" ("Kontosaldo", "Anfangssaldo", "Saldovortrag").
bool balanceWord(std::string_view w) {
  return platform::IsOneOf(w, {"balance", "bal", "solde", "b/f", "c/f"}) || platform::Contains(w, "saldo");
}

// The side a word says on its own, wherever it stands: "opening", "b/f", "Anfangssaldo" ...
Side strongSide(std::string_view w) {
  if (platform::IsOneOf(w, {"opening", "b/f", "brought"}) || w.starts_with("anfang") ||
      platform::Contains(w, "vortrag") || w == "beginsaldo" || w == "openingssaldo")
    return Side::kOpening;
  if (platform::IsOneOf(w, {"closing", "c/f", "carried"}) ||
      platform::IsOneOf(w, {"endsaldo", "schlusssaldo", "eindsaldo", "slotsaldo"}))
    return Side::kClosing;
  return Side::kNeither;
}

// The side a plainer word says only right beside a balance word ("Ending balance", "Saldo
// final", "Balance at start", "Balance forward"), so "Balance transfer, end of promotion" is
// no closing balance.
Side nearSide(std::string_view w) {
  if (platform::IsOneOf(w, {"beginning", "starting", "start", "previous", "forward", "initial", "inicial",
                            "anterior", "alter", "begin", "ouverture"}))
    return Side::kOpening;
  if (platform::IsOneOf(w,
                        {"ending", "end", "final", "new", "neuer", "finale", "nouveau", "nuevo", "cierre"}))
    return Side::kClosing;
  return Side::kNeither;
}

// Words that may follow a balance phrase without naming a payee: "as of", "on", "from previous
// statement", a month, "CR".
bool balanceFiller(std::string_view w) {
  static const std::string_view kWords[] = {
      "as",    "of",    "on",        "at",  "from",    "to",   "the",      "for",  "per",      "this",
      "last",  "prior", "a",         "in",  "period",  "page", "date",     "your", "account",  "statement",
      "acct",  "de",    "du",        "la",  "le",      "del",  "al",       "au",   "van",      "vom",
      "zum",   "am",    "op",        "cr",  "dr",      "jan",  "january",  "feb",  "february", "mar",
      "march", "apr",   "april",     "may", "jun",     "june", "jul",      "july", "aug",      "august",
      "sep",   "sept",  "september", "oct", "october", "nov",  "november", "dec",  "december", "eur",
      "usd",   "gbp",   "inr",       "jpy", "und",     "and"};
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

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
  // Most lines name no balance: a quick look before their words are taken apart.
  std::string_view d = scratch;
  if (!platform::Contains(d, "bal") && !platform::Contains(d, "saldo") && !platform::Contains(d, "solde") &&
      !platform::Contains(d, "b/f") && !platform::Contains(d, "c/f") && !platform::Contains(d, "forward"))
    return BalanceRow::kNone;
  const std::vector<std::string_view> words = lowerWords(d);
  Side side = Side::kNeither;
  bool balance = false;
  size_t phraseEnd = 0;  // one past the last word of the balance phrase
  for (size_t i = 0; i < words.size(); i++) {
    const std::string_view w = words[i];
    auto near = [&](size_t j) { return j < words.size() && balanceWord(words[j]); };
    Side here = strongSide(w);
    // "brought forward" and "carried forward" name a balance by themselves.
    if ((w == "brought" || w == "carried") && !(i + 1 < words.size() && words[i + 1] == "forward"))
      here = Side::kNeither;
    if (here == Side::kNeither && nearSide(w) != Side::kNeither &&
        ((i > 0 && near(i - 1)) || near(i + 1) ||
         (i > 1 && near(i - 2) && platform::IsOneOf(words[i - 1], {"at", "of"}))))
      here = nearSide(w);
    if (here != Side::kNeither) {
      side = here;
      phraseEnd = i + 1;
      if (w == "brought" || w == "carried") phraseEnd = i + 2;
    }
    if (balanceWord(w)) {
      balance = true;
      phraseEnd = std::max(phraseEnd, i + 1);
    }
    if (side != Side::kNeither && (w == "brought" || w == "carried")) balance = true;
  }
  if (!balance) return BalanceRow::kNone;
  // A payee after the phrase makes it a payment ("Final balance payment City Water").
  for (size_t i = phraseEnd; i < words.size(); i++) {
    if (!balanceFiller(words[i]) && !balanceWord(words[i]) && words[i] != "forward") return BalanceRow::kNone;
  }
  if (side == Side::kOpening) return BalanceRow::kOpening;
  if (side == Side::kClosing) return BalanceRow::kClosing;
  // A balance named with no side is one only when nothing else is said before it: "Saldo",
  // "Kontosaldo", "Balance as of 31/01"; "Solde prix prestations", "Balance transfer fee" move
  // money.
  for (size_t i = 0; i < phraseEnd; i++) {
    if (!balanceWord(words[i]) && !balanceFiller(words[i])) return BalanceRow::kNone;
  }
  return BalanceRow::kBare;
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
  // A time stamp ("2024-01-02T10:15:00Z", "2024-01-02 10:15"): the day it names.
  if (t.size() >= 16 && (t[10] == 'T' || t[10] == ' ') && platform::IsASCIIDigit(t[11]) &&
      platform::IsASCIIDigit(t[12]) && t[13] == ':')
    t = t.substr(0, 10);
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

// The currency a currency cell names: one of the codes known here ("JPY" too), else the one its
// sign or code names (detectCurrency); empty for none.
std::string currencyCellCode(std::string_view cell) {
  std::string upper = platform::unicode::ToUpper(platform::unicode::TrimSpace(cell));
  if (statementCurrencyPlace(upper) != 0) return upper;
  return detectCurrency(cell);
}

// The currency mark an amount cell is written with ("-£3.00", "12.00 USD"), empty for a plain
// number: most cells are one, and are passed over without a search.
std::string amountMark(std::string_view cell) {
  bool plain = true;
  for (char c : cell) {
    if (!platform::IsASCIIDigit(c) && c != '.' && c != ',' && c != '-' && c != '+' && c != '(' && c != ')' &&
        c != ' ') {
      plain = false;
      break;
    }
  }
  return plain ? std::string() : detectCurrency(cell);
}

// Words of a line before the header, or of the file's name, that say the account is a card's.
bool namesACard(std::string_view lower) {
  return platform::Contains(lower, "card") || platform::Contains(lower, "visa") ||
         platform::Contains(lower, "amex") || platform::Contains(lower, "american express");
}

// The most counted key of a tally, the first in byte order among equals; empty when none.
std::string mostCounted(const std::map<std::string, size_t>& tally) {
  std::string best;
  size_t most = 0;
  for (const auto& [key, n] : tally) {
    if (n > most) {
      best = key;
      most = n;
    }
  }
  return best;
}

// What the first pass learns of a CSV statement, one record at a time (no record is kept).
struct csvSurvey {
  CSVVotes votes;
  CSVColumns cols;
  size_t records = 0, header = 0;
  bool haveHeader = false;
  bool headerWithoutDate = false;  // a record named an amount column but no date column
  // How the file writes money out when it has a type column: amounts written negative, and
  // bare amounts whose type says money out. A type that says neither on a bare amount is read
  // as the file mostly writes money out.
  size_t writtenOut = 0, typedOut = 0;
  size_t signedAmounts = 0, bareAmounts = 0;    // the amount column's cells, with and without a sign
  size_t dated = 0;                             // records after the header whose date cell may hold a date
  std::map<std::string, size_t> currencyCells;  // currency column: code -> lines that name it
  std::map<std::string, size_t> amountMarks;    // the currency signs the amounts are written with
  std::string accountCurrency;                  // the currency the header row or the lines before it name
  bool card = false;  // the header or the lines before it say the account is a card's
  bool utf8 = true, slash = false;

  void block(std::string_view text) {
    utf8 = utf8 && platform::unicode::ValidUTF8(text);
    slash = slash || text.find('/') != std::string_view::npos;
  }

  void record(const std::vector<std::string>& cells) {
    records++;
    votes.add(cells);
    if (!haveHeader) {
      beforeTheLines(cells);
      return;
    }
    if (cols.amount >= 0) {
      const std::string& cell = cellAt(cells, cols.amount);
      const int written = writtenSign(cell);
      if (written < 0)
        signedAmounts++;
      else if (platform::HasASCIIDigit(cell))
        bareAmounts++;
      if (cols.sign >= 0) {
        if (written < 0)
          writtenOut++;
        else if (written == 0 && signFromTypeCell(cellAt(cells, cols.sign)) < 0)
          typedOut++;
      }
    }
    if (static_cast<size_t>(cols.date) < cells.size() && mayHoldDate(cells[cols.date])) dated++;
    if (cols.currency >= 0 && currencyCells.size() < 64) {
      std::string_view c = platform::unicode::TrimSpace(cellAt(cells, cols.currency));
      if (!c.empty() && c.size() <= 16) {
        std::string code = currencyCellCode(c);
        currencyCells[code.empty() ? platform::unicode::ToUpper(c) : code]++;
      }
    }
    for (int idx : {cols.amount, cols.moneyIn, cols.moneyOut}) {
      if (std::string mark = amountMark(cellAt(cells, idx)); !mark.empty()) amountMarks[mark]++;
    }
  }

  // A record before the money lines: the header, or a line of the account ("Account: Visa
  // Gold", "Currency: EUR") or a header that names no date column.
  void beforeTheLines(const std::vector<std::string>& cells) {
    const bool isHeader = isCSVHeader(cells, &cols);
    if (isHeader) {
      haveHeader = true;
      header = records;
      card = card || cols.card;
    } else if (cells.size() >= 2) {
      CSVColumns named = mapCSVHeaders(cells);
      if (named.date < 0 && (named.amount >= 0 || named.moneyIn >= 0) && named.description >= 0)
        headerWithoutDate = true;
    }
    std::string heading = isHeader ? cols.headerCurrency : std::string();
    for (const auto& cell : cells) {
      if (cell.size() > 256) continue;
      if (!isHeader) card = card || namesACard(platform::Lower(cell));
      if (heading.empty()) heading = detectCurrency(cell);
    }
    if (accountCurrency.empty() || isHeader) accountCurrency = heading.empty() ? accountCurrency : heading;
  }
};

// The statement's currency and its note: the sign the amounts are written with, else the code
// the currency column names most, else the currency the header row or the account lines name,
// else a guess from the decimal mark that is said. A currency named in one line's description
// decides nothing. `named` is set to the currency column's most named text.
void decideCSVCurrency(const csvSurvey& s, StatementFile& st, std::string* named) {
  *named = mostCounted(s.currencyCells);
  std::string marked = mostCounted(s.amountMarks);
  if (!marked.empty())
    st.currency = marked;
  else if (statementCurrencyPlace(*named) != 0)
    st.currency = *named;
  else
    st.currency = s.accountCurrency;
  if (!st.currency.empty()) return;
  st.currency = s.votes.euro() ? "EUR" : "USD";
  st.currency_note = named->empty()
                         ? "currency not stated; counted as " + st.currency
                         : "currency " + platform::Quote(*named) + " not known; counted as " + st.currency;
}

// How a bare amount beside a type cell is signed, and what is said when it cannot be. The cases
// of a line with a type column, in the order they are tried: `written` the sign the amount cell
// is written with, `typed` the one its type names (0 for neither), `bareIsIn` whether the file
// writes money out with a minus (so a bare amount whose type says neither is money in).
enum class TypedSign { kAsWritten, kAsTyped, kUnclear, kUnknown };
struct typedSignCase {
  int written;   // -1, 0 or +1; 2 for any
  int typed;     // -1, 0 or +1; 2 for any; 3 for a sign other than the written one
  int bareIsIn;  // 0 or 1; 2 for either
  TypedSign sign;
};
constexpr typedSignCase kTypedSignCases[] = {
    {2, 3, 2, TypedSign::kUnclear},     // "-12.00" typed credit: the cells disagree
    {-1, 2, 2, TypedSign::kAsWritten},  // a minus (or a plus) keeps its sign
    {1, 2, 2, TypedSign::kAsWritten},
    {0, -1, 2, TypedSign::kAsTyped},  // a bare amount takes its type
    {0, 1, 2, TypedSign::kAsTyped},
    {0, 0, 1, TypedSign::kAsWritten},  // neither said: money in, as the file writes out with a minus
    {0, 0, 0, TypedSign::kUnknown},    // neither said, and the file leaves money out to its type
};

TypedSign typedSign(int written, int typed, bool bareIsIn) {
  auto fits = [](int want, int got) { return want == 2 || want == got; };
  for (const typedSignCase& c : kTypedSignCases) {
    const bool typedFits =
        c.typed == 3 ? (written != 0 && typed != 0 && typed != written) : fits(c.typed, typed);
    if (fits(c.written, written) && typedFits && fits(c.bareIsIn, bareIsIn ? 1 : 0)) return c.sign;
  }
  return TypedSign::kUnknown;
}

// The opening (kOpening) or closing balance of the statement set, replacing one read before.
void setBalance(StatementFile& st, BalanceRow kind, int64_t cents) {
  if (kind == BalanceRow::kOpening) {
    st.opening_cents = cents;
    st.has_opening = true;
  } else {
    st.closing_cents = cents;
    st.has_closing = true;
  }
}

// A line's running balance, when it has one that reads.
struct runningBalance {
  int64_t cents = 0;
  bool known = false;
};

// The sign each line's running balance gives it: the balance went down by the amount (money
// out) or up by it (money in) from the line before, or, in a file written newest first, to
// the line after (the opening balance stands before the oldest line). The order the file's
// lines fit most is tried first; a line no balance places gets 0. `lines` and `balances` are
// parallel; the amounts are read as magnitudes.
std::vector<int> signsFromBalances(const std::vector<StatementTransaction>& lines,
                                   const std::vector<runningBalance>& balances, bool hasOpening,
                                   int64_t opening) {
  const size_t n = std::min(lines.size(), balances.size());
  auto step = [&](size_t k, bool fromBefore) -> int {
    if (!balances[k].known) return 0;
    const size_t other = fromBefore ? k - 1 : k + 1;  // k - 1 wraps past 0: no line
    int64_t before = 0;
    if (other < n && balances[other].known)
      before = balances[other].cents;
    else if (hasOpening && (fromBefore ? k == 0 : k + 1 == n))
      before = opening;
    else
      return 0;
    const int64_t amount = lines[k].amount_cents < 0 ? -lines[k].amount_cents : lines[k].amount_cents;
    int64_t moved = 0;
    if (amount <= 0 || __builtin_sub_overflow(balances[k].cents, before, &moved)) return 0;
    if (moved == amount) return 1;
    if (moved == -amount) return -1;
    return 0;
  };
  size_t before = 0, after = 0;
  for (size_t k = 0; k < n; k++) {
    before += step(k, true) != 0;
    after += step(k, false) != 0;
  }
  const bool beforeFirst = before >= after;
  std::vector<int> signs(lines.size(), 0);
  for (size_t k = 0; k < n; k++) {
    signs[k] = step(k, beforeFirst);
    if (signs[k] == 0) signs[k] = step(k, !beforeFirst);
  }
  return signs;
}

// Gives each line the sign its balance says (`unsignedAt` marks the lines whose amount carries
// no sign; the others keep theirs), and lists the unsigned ones no balance places as lines not
// read, taking them out of the statement's lines.
void signUnsignedLines(StatementFile& st, const std::vector<runningBalance>& balances,
                       const std::vector<bool>& unsignedAt);

// The second pass: each record after the header as a balance, a money line or a line not read.
class csvLineReader {
 public:
  csvLineReader(StatementFile& st, const csvSurvey& s, std::string named)
      : st_(st), cols_(s.cols), named_(std::move(named)) {
    dayFirst_ = s.votes.dayFirstDates();
    euro_ = s.votes.euro();
    typeColumn_ = cols_.amount >= 0 && cols_.sign >= 0;
    bareIsMoneyIn_ = s.writtenOut > s.typedOut;
    // A card account's export writes its charges as bare amounts: they are money out.
    const bool amountOnly = cols_.amount >= 0 && !typeColumn_;
    cardCharges_ = amountOnly && s.card && s.bareAmounts > s.signedAmounts;
    // No amount written with a sign and no type, but a running balance: the balance says each
    // line's way, and a line it does not place is not known.
    unsignedFile_ =
        amountOnly && !cardCharges_ && cols_.balance >= 0 && s.signedAmounts == 0 && s.bareAmounts > 1;
  }

  void read(const std::vector<std::string>& cells, size_t r);
  // Gives the unsigned lines the signs their balances say; the others are said to be not read.
  void finish();

 private:
  bool balanceRow(const std::vector<std::string>& cells, const std::string& descCell,
                  const std::string& dateCell);
  void notRead(size_t r, const std::string& date, std::string reason);
  bool lineCurrency(const std::vector<std::string>& cells, const std::string& amountCell,
                    uint8_t* place) const;

  StatementFile& st_;
  const CSVColumns& cols_;
  std::string named_;  // the text the currency column names most
  bool dayFirst_ = false, euro_ = false, typeColumn_ = false, bareIsMoneyIn_ = false;
  bool cardCharges_ = false, unsignedFile_ = false;
  std::vector<runningBalance> balances_;  // an unsigned file's: each line's running balance
  std::string scratch_;
};

void csvLineReader::notRead(size_t r, const std::string& date, std::string reason) {
  if (st_.lines_not_read.size() >= kMaxLinesNotRead) {
    st_.lines_not_read_more++;
    return;
  }
  st_.lines_not_read.push_back({static_cast<int>(r), date, fmt::format("line {} not read ({})", r, reason)});
}

// True (the record is done) for a row that states a balance.
bool csvLineReader::balanceRow(const std::vector<std::string>& cells, const std::string& descCell,
                               const std::string& dateCell) {
  BalanceRow kind = balanceRowKind(descCell, dateCell, scratch_);
  if (kind == BalanceRow::kBare) {
    kind = st_.transactions.empty() && !st_.has_opening ? BalanceRow::kOpening : BalanceRow::kClosing;
  } else if (((kind == BalanceRow::kOpening && st_.has_opening) ||
              (kind == BalanceRow::kClosing && st_.has_closing)) &&
             !holdsWord(scratch_, "balance")) {
    // A row that names a balance only by a word such as "Anfang" when that balance is known
    // already is a money line; "... balance" replaces it.
    kind = BalanceRow::kNone;
  }
  if (kind == BalanceRow::kNone) return false;
  // A later row of the same balance replaces an earlier one; a balance row without an amount
  // leaves that balance unknown.
  int64_t cents = 0;
  if (openingClosingAmount(cells, cols_, euro_, &cents)) setBalance(st_, kind, cents);
  return true;
}

// The line's own currency: its currency cell, else the sign its amount is written with; 0 when
// that is the statement's. False when the cell names a currency not known here that is not the
// file's own either.
bool csvLineReader::lineCurrency(const std::vector<std::string>& cells, const std::string& amountCell,
                                 uint8_t* place) const {
  *place = 0;
  std::string code;
  if (cols_.currency >= 0) {
    std::string_view c = platform::unicode::TrimSpace(cellAt(cells, cols_.currency));
    if (!c.empty()) {
      code = currencyCellCode(c);
      if (code.empty()) {
        if (platform::unicode::ToUpper(c) == named_) return true;  // the file's own, counted as its guess
        return false;
      }
    }
  }
  if (code.empty()) code = amountMark(amountCell);
  if (code.empty() || code == st_.currency) return true;
  *place = statementCurrencyPlace(code);
  return true;
}

void csvLineReader::read(const std::vector<std::string>& cells, size_t r) {
  bool blank = true;
  for (const auto& c : cells) {
    if (!platform::unicode::TrimSpace(c).empty()) {
      blank = false;
      break;
    }
  }
  if (blank) return;
  const std::string& descCell = descriptionCell(cells, cols_);
  const std::string& dateCell = cellAt(cells, cols_.date);
  if (balanceRow(cells, descCell, dateCell)) return;
  std::string date;
  const bool dateRead = parseStatementDate(dateCell, dayFirst_, &date);
  if (!dateRead) date.clear();
  int64_t amount = 0;
  bool haveAmount = false;
  std::string amountText;  // the cell that holds the amount, as written, when it does not read
  std::string cancelled;   // the amount of both a filled debit and credit cell when they are equal
  const std::string* amountCell = &cellAt(cells, cols_.amount);
  if (cols_.amount >= 0) {
    haveAmount = parseStatementAmount(*amountCell, euro_, &amount);
    if (!haveAmount) amountText = *amountCell;
  } else {
    int64_t in = 0, out = 0;
    const std::string& inCell = cellAt(cells, cols_.moneyIn);
    const std::string& outCell = cellAt(cells, cols_.moneyOut);
    const bool inRead = parseStatementAmount(inCell, euro_, &in) && in != 0;
    const bool outRead = parseStatementAmount(outCell, euro_, &out) && out != 0;
    out = out < 0 ? out : -out;
    if (inRead && outRead) {
      // Both filled: the line moved the difference; when that is nothing it is not known.
      amount = in + out;
      haveAmount = amount != 0;
      if (!haveAmount) cancelled = platform::Trimmed(inCell);
    } else if (inRead) {
      amount = in;
      haveAmount = true;
      amountCell = &inCell;
    } else if (outRead) {
      amount = out;
      haveAmount = true;
      amountCell = &outCell;
    } else if (!inRead && platform::HasASCIIDigit(inCell) && !parseStatementAmount(inCell, euro_, &in)) {
      amountText = inCell;
    } else if (!outRead && platform::HasASCIIDigit(outCell) && !parseStatementAmount(outCell, euro_, &out)) {
      amountText = outCell;
    }
  }
  // A line with a date and an amount is counted or said: never dropped without a word.
  if (!dateRead) {
    // An amount without a date that reads is said, the empty date cell too.
    if (haveAmount || !cancelled.empty() || platform::HasASCIIDigit(amountText)) {
      std::string written = platform::Trimmed(dateCell);
      notRead(r, date, written.empty() ? std::string("no date") : "date " + platform::Quote(written));
    }
    return;
  }
  if (!haveAmount) {
    if (!cancelled.empty())
      notRead(r, date, "debit and credit both " + platform::Quote(cancelled));
    else if (platform::HasASCIIDigit(amountText))
      notRead(r, date, "amount " + platform::Quote(platform::Trimmed(amountText)));
    return;
  }
  if (typeColumn_ && amount != 0) {
    std::string typeCell = platform::Trimmed(cellAt(cells, cols_.sign));
    const int written = writtenSign(*amountCell);
    const int typed = signFromTypeCell(typeCell);
    const int64_t magnitude = amount < 0 ? -amount : amount;
    switch (typedSign(written, typed, bareIsMoneyIn_)) {
      case TypedSign::kAsWritten:
        break;
      case TypedSign::kAsTyped:
        amount = typed < 0 ? -magnitude : magnitude;
        break;
      case TypedSign::kUnclear:
        notRead(r, date,
                fmt::format("money in or out unclear: amount {} but type {}",
                            platform::Quote(platform::Trimmed(*amountCell)), platform::Quote(typeCell)));
        return;
      case TypedSign::kUnknown:
        notRead(r, date, "money in or out unknown: type " + platform::Quote(typeCell));
        return;
    }
  }
  if (cardCharges_) amount = -amount;
  uint8_t currency = 0;
  if (!lineCurrency(cells, *amountCell, &currency)) {
    notRead(
        r, date,
        "currency " +
            platform::Quote(platform::unicode::ToUpper(platform::Trimmed(cellAt(cells, cols_.currency)))) +
            " not known");
    return;
  }
  std::string balance = platform::Trimmed(cellAt(cells, cols_.balance));
  if (unsignedFile_) {
    runningBalance b;
    b.known = parseStatementAmount(balance, euro_, &b.cents);
    balances_.push_back(b);
  }
  StatementTransaction t{platform::Trimmed(descCell), std::move(balance), amount, static_cast<int>(r), date};
  t.currency = currency;
  st_.transactions.push_back(std::move(t));
}

void csvLineReader::finish() {
  if (!unsignedFile_) return;
  signUnsignedLines(st_, balances_, std::vector<bool>(st_.transactions.size(), true));
}

void signUnsignedLines(StatementFile& st, const std::vector<runningBalance>& balances,
                       const std::vector<bool>& unsignedAt) {
  const std::vector<int> signs =
      signsFromBalances(st.transactions, balances, st.has_opening, st.opening_cents);
  size_t kept = 0;
  for (size_t i = 0; i < st.transactions.size(); i++) {
    StatementTransaction& t = st.transactions[i];
    if (i >= unsignedAt.size() || !unsignedAt[i] || signs[i] != 0) {
      if (i < unsignedAt.size() && unsignedAt[i])
        t.amount_cents = signs[i] * (t.amount_cents < 0 ? -t.amount_cents : t.amount_cents);
      if (kept != i) st.transactions[kept] = std::move(t);
      kept++;
      continue;
    }
    const bool hasBalance = i < balances.size() && balances[i].known;
    if (st.lines_not_read.size() >= kMaxLinesNotRead) {
      st.lines_not_read_more++;
      continue;
    }
    st.lines_not_read.push_back(
        {t.source_line, t.date.str(),
         fmt::format("line {} not read (money in or out unknown: {} has no sign and {})", t.source_line,
                     formatMoney(LineCurrency(st, t), t.amount_cents),
                     hasBalance ? "its balance does not say" : "no balance beside it")});
  }
  if (kept == st.transactions.size()) return;
  st.transactions.resize(kept);
  std::stable_sort(st.lines_not_read.begin(), st.lines_not_read.end(),
                   [](const auto& a, const auto& b) { return a.source_line < b.source_line; });
}

// A statement's text decoded whole when it is not UTF-8: as Windows-1252 when every byte is a
// character there (said once, naming the line when only one line needed it), else with its
// stray bytes made U+FFFD.
platform::Status decodeStatement(const std::string& path, StatementFile& st, std::string* decoded) {
  bool truncated = false;
  auto data = platform::ReadFilePrefix(path, kMaxStatementBytes, &truncated);
  if (!data) return data.error();
  if (truncated) return platform::Error("read " + path + ": statement file too large");
  std::string_view text = *data;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!platform::unicode::DecodeWindows1252(text, decoded)) {
    *decoded = platform::unicode::ToValidUTF8(text);
    st.encoding_warning = "the file is not UTF-8; characters that did not read are shown as \uFFFD";
    return platform::OkStatus();
  }
  st.encoding_warning = readAsWindows1252Warning(text);
  return platform::OkStatus();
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
  // First pass: the votes, the header and what the lines are written with. Every text the
  // budget writes is UTF-8: a file that is not is decoded whole, read from memory and surveyed
  // again.
  csvSurvey survey;
  survey.card = namesACard(platform::Lower(st.base));
  const bool namedCard = survey.card;
  auto firstPass = [&]() {
    return source.each([&](std::string_view text) { survey.block(text); },
                       [&](const std::vector<std::string>& cells) { survey.record(cells); });
  };
  if (auto done = firstPass(); !done) return done.error();
  std::string decoded;
  if (!survey.utf8) {
    survey = csvSurvey();
    survey.card = namedCard;
    if (auto done = decodeStatement(path, st, &decoded); !done) return done.error();
    source.useText(decoded);
    if (auto done = firstPass(); !done) return done.error();
  }
  if (survey.records == 0) {
    st.unreadable = true;
    st.unreadable_why = "empty file";
    return st;
  }
  if (!survey.haveHeader) {
    st.unreadable = true;
    st.unreadable_why = survey.headerWithoutDate ? "header row names no date column" : "no header row";
    return st;
  }
  if (survey.votes.dayFirstDates())
    st.date_order_note = "dates read day-first (DD/MM/YYYY)";
  else if (survey.slash || survey.votes.numericDates > 0)
    st.date_order_note = "dates read month-first (MM/DD/YYYY)";
  std::string named;
  decideCSVCurrency(survey, st, &named);

  // Second pass: the rows after the header. Every money line is one of the dated records: held
  // at their count from the start, a statement of a million lines is never copied over into a
  // list twice as long while it is read.
  st.transactions.reserve(survey.dated);
  csvLineReader lines(st, survey, std::move(named));
  size_t r = 0;  // the record's place in the file
  auto secondPass = source.each([](std::string_view) {},
                                [&](const std::vector<std::string>& cells) {
                                  if (++r > survey.header) lines.read(cells, r);
                                });
  if (!secondPass) return secondPass.error();
  lines.finish();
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

namespace {

// One amount of a PDF statement line as it is written: its sign and currency mark around the
// number ("-€4,50", "+€2,000.00", "-12.50 €", "(45.90)", "100.00-", "Rs.450").
struct pdfAmount {
  std::string text;       // the token (a currency sign standing apart joined to it)
  std::string mark;       // the currency its sign or code names, empty for none
  int written = 0;        // -1 minus or parentheses, +1 a plus, 0 bare
  bool decimals = false;  // ends in a decimal mark and two digits ("12.50", "1.987,50")
};

// The signs and codes an amount may be written with, and the currency each names.
constexpr std::pair<std::string_view, std::string_view> kAmountSigns[] = {
    {"$", "USD"},  {"€", "EUR"},   {"£", "GBP"},   {"¥", "JPY"},   {"₹", "INR"},   {"Rs.", "INR"},
    {"Rs", "INR"}, {"USD", "USD"}, {"EUR", "EUR"}, {"GBP", "GBP"}, {"JPY", "JPY"}, {"INR", "INR"}};

// Reads one token as an amount; false when it is none. A currency sign or code standing apart
// ("€", "EUR") is joined by the caller.
bool readPDFAmount(std::string_view token, pdfAmount* out) {
  std::string_view t = token;
  int written = 0;
  auto strip = [&](std::string_view s) {
    if (!t.starts_with(s)) return false;
    t.remove_prefix(s.size());
    return true;
  };
  auto stripBack = [&](std::string_view s) {
    if (!t.ends_with(s)) return false;
    t.remove_suffix(s.size());
    return true;
  };
  std::string mark;
  for (int round = 0; round < 3; round++) {
    if (strip("-") || strip("\u2212") || strip("("))
      written = -1;
    else if (strip("+"))
      written = written == 0 ? 1 : written;
    for (const auto& [sign, code] : kAmountSigns) {
      if (strip(sign)) mark = code;
    }
  }
  for (int round = 0; round < 3; round++) {
    if (stripBack("-") || stripBack("\u2212") || stripBack(")")) written = -1;
    for (const auto& [sign, code] : kAmountSigns) {
      if (sign != "Rs" && sign != "Rs." && stripBack(sign)) mark = code;
    }
  }
  if (t.empty() || !platform::IsASCIIDigit(t.front()) || !platform::IsASCIIDigit(t.back())) return false;
  for (size_t i = 0; i < t.size(); i++) {
    const char c = t[i];
    if (platform::IsASCIIDigit(c)) continue;
    if ((c != ',' && c != '.') || !platform::IsASCIIDigit(t[i + 1])) return false;
  }
  const size_t n = t.size();
  out->text = std::string(token);
  out->mark = std::move(mark);
  out->written = written;
  out->decimals = n >= 4 && (t[n - 3] == '.' || t[n - 3] == ',');
  return true;
}

// A money line of a PDF statement before its date order and decimal mark are known.
struct pdfLine {
  int lineNo = 0;
  std::string date, description;
  pdfAmount amount, balance;
  bool hasBalance = false;
};

// A currency sign or code written apart from its number ("-12.50 €", "EUR 45.00").
bool loneCurrencyMark(std::string_view t) {
  for (const auto& [sign, code] : kAmountSigns) {
    if (t == sign) return true;
  }
  return false;
}

// The amount and the running balance at the end of a line's text after its date: the last two
// amounts (or the last one alone, written with decimals or a currency sign), each one token
// without spaces but a currency sign apart, so digits of the description ("Shell Station 4411")
// stay in the description. False when the line ends in no amount or has no description.
bool splitPDFLine(std::string_view rest, pdfLine* line) {
  std::vector<std::string_view> tokens = platform::Fields(rest);
  std::vector<pdfAmount> found;  // from the end
  size_t end = tokens.size();
  while (end > 0 && found.size() < 2) {
    size_t take = 1;
    std::string joined(tokens[end - 1]);
    if (loneCurrencyMark(joined) && end >= 2) {  // "12.50 €"
      joined = std::string(tokens[end - 2]) + joined;
      take = 2;
    } else if (end >= 2 && loneCurrencyMark(tokens[end - 2])) {  // "€ 12.50"
      pdfAmount a;
      if (readPDFAmount(std::string(tokens[end - 2]) + joined, &a)) {
        joined = std::string(tokens[end - 2]) + joined;
        take = 2;
      }
    }
    pdfAmount a;
    if (!readPDFAmount(joined, &a)) break;
    found.push_back(std::move(a));
    end -= take;
  }
  if (found.empty() || end == 0) return false;
  const bool shaped0 = found[0].decimals || !found[0].mark.empty();
  if (found.size() == 2) {
    const bool shaped1 = found[1].decimals || !found[1].mark.empty();
    // "Shell Station 4411 -40.00": a bare whole number before an amount with decimals is the
    // description's.
    if (shaped0 && !shaped1) {
      end += 1;
      found.pop_back();
    }
  }
  if (found.size() == 1 && !shaped0) return false;
  std::string description;
  for (size_t k = 0; k < end; k++) {
    if (k > 0) description += ' ';
    description += tokens[k];
  }
  line->description = std::move(description);
  if (found.size() == 2) {
    line->amount = std::move(found[1]);
    line->balance = std::move(found[0]);
    line->hasBalance = true;
  } else {
    line->amount = std::move(found[0]);
  }
  return true;
}

// The decimal mark of an amount token: +1 comma ("1.987,50"), -1 point, 0 neither.
int decimalMarkOf(const pdfAmount& a) {
  std::string_view t = a.text;
  while (!t.empty() && !platform::IsASCIIDigit(t.back())) t.remove_suffix(1);
  const size_t n = t.size();
  if (n < 4 || !platform::IsASCIIDigit(t[n - 1]) || !platform::IsASCIIDigit(t[n - 2])) return 0;
  return t[n - 3] == ',' ? 1 : t[n - 3] == '.' ? -1 : 0;
}

}  // namespace

namespace {

// Date, description, amount and (most often) the running balance. Slash, dashed and dotted
// dates are read in the order the statement's dates vote for, as a CSV export's are.
const platform::Regex& pdfDateRx() {
  static const platform::Regex rx(R"(^(\d{4}-\d{2}-\d{2}|\d{1,2}[/.-]\d{1,2}[/.-]\d{4})\s+(.+)$)");
  return rx;
}

// A line that starts with a date: when it holds an amount too but is no money line, it is said
// to be not read.
const platform::Regex& pdfDatedRx() {
  static const platform::Regex rx(R"(^(\d{4}-\d{2}-\d{2}|\d{1,2}[/.-]\d{1,2}[/.-]\d{2,4})\s)");
  return rx;
}

// What one pass over a PDF statement's lines finds, before its date order, decimal mark and
// currency are known.
struct pdfScan {
  CSVVotes votes;  // the date order, from the money lines' dates
  int decimalVote = 0;
  std::map<std::string, size_t> marks;  // the currency signs the amounts are written with
  std::string accountCurrency;          // the currency a heading or account line names
  std::vector<pdfLine> lines;
  struct balanceLine {
    BalanceRow kind;
    std::string amount;  // as written
    size_t after;        // the money lines before it
  };
  std::vector<balanceLine> balances;
  std::vector<std::pair<int, std::string>> notRead;  // dated lines with an amount that no rule read
};

pdfScan scanPDFStatement(std::string_view text) {
  pdfScan scan;
  std::string scratch;
  int lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    lineNo++;
    std::string line = platform::Trimmed(raw);
    if (line.empty()) continue;
    platform::Match m;
    const bool dated = pdfDateRx().FindFirst(line, &m);
    const std::string rest = dated ? platform::Trimmed(m.group(2)) : line;
    if (BalanceRow kind = balanceRowKind(rest, "", scratch); kind != BalanceRow::kNone) {
      if (std::string amount = lastAmountToken(rest); !amount.empty()) {
        scan.balances.push_back({kind, std::move(amount), scan.lines.size()});
        continue;
      }
    }
    pdfLine money;
    if (dated && splitPDFLine(rest, &money)) {
      money.lineNo = lineNo;
      money.date = m.group(1);
      scan.votes.voteDate(money.date);
      scan.decimalVote += decimalMarkOf(money.amount);
      if (!money.amount.mark.empty()) scan.marks[money.amount.mark]++;
      scan.lines.push_back(std::move(money));
      continue;
    }
    // The lines above the first money line are the statement's heading and account lines.
    if (!dated && scan.lines.empty() && scan.accountCurrency.empty())
      scan.accountCurrency = detectCurrency(line);
    platform::Match d;
    if (pdfDatedRx().FindFirst(line, &d)) {
      std::string amountText = lastAmountToken(std::string_view(line).substr(static_cast<size_t>(d.end(0))));
      int64_t cents = 0;
      if (!amountText.empty() && parseStatementAmount(amountText, false, &cents))
        scan.notRead.emplace_back(lineNo, line);
    }
  }
  return scan;
}

// The statement's money lines from what the scan found. An amount written with a sign keeps it;
// a bare one is money in when the statement writes money out with a minus, else its running
// balance says which way it went.
void readPDFMoneyLines(pdfScan& scan, bool dayFirst, bool euro, StatementFile& st) {
  bool signedFile = false;
  for (const pdfLine& l : scan.lines) signedFile = signedFile || l.amount.written < 0;
  std::vector<runningBalance> balances;
  std::vector<bool> unsignedAt;
  for (pdfLine& l : scan.lines) {
    std::string date;
    int64_t amount = 0;
    if (!parseStatementDate(l.date, dayFirst, &date) || !parseStatementAmount(l.amount.text, euro, &amount)) {
      scan.notRead.emplace_back(l.lineNo, l.date + " " + l.description + " " + l.amount.text);
      continue;
    }
    runningBalance b;
    if (l.hasBalance) b.known = parseStatementAmount(l.balance.text, euro, &b.cents);
    StatementTransaction t{std::move(l.description), l.hasBalance ? l.balance.text : std::string(), amount,
                           l.lineNo, date};
    if (!l.amount.mark.empty() && l.amount.mark != st.currency)
      t.currency = statementCurrencyPlace(l.amount.mark);
    st.transactions.push_back(std::move(t));
    balances.push_back(b);
    unsignedAt.push_back(l.amount.written == 0 && !signedFile);
  }
  for (const auto& [no, line] : scan.notRead) {
    if (st.lines_not_read.size() >= kMaxLinesNotRead) {
      st.lines_not_read_more++;
      continue;
    }
    platform::Match d;
    std::string date;
    if (!pdfDatedRx().FindFirst(line, &d) || !parseStatementDate(d.group(1), dayFirst, &date)) date.clear();
    st.lines_not_read.push_back(
        {no, date,
         fmt::format("line {} not read ({})", no, platform::Quote(platform::unicode::CutUTF8(line, 120)))});
  }
  signUnsignedLines(st, balances, unsignedAt);
  std::stable_sort(st.lines_not_read.begin(), st.lines_not_read.end(),
                   [](const auto& a, const auto& b) { return a.source_line < b.source_line; });
}

}  // namespace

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
  pdfScan scan = scanPDFStatement(text);
  const bool dayFirst = scan.votes.dayFirstDates();
  const bool euro = scan.decimalVote > 0;
  st.currency = mostCounted(scan.marks);
  if (st.currency.empty()) st.currency = scan.accountCurrency;
  if (st.currency.empty()) {
    // No currency named: decimal commas are most likely euros, as in a CSV export; either way
    // the guess is said.
    st.currency = euro ? "EUR" : "USD";
    st.currency_note = "currency not stated; counted as " + st.currency;
  }
  if (dayFirst)
    st.date_order_note = "dates read day-first (DD/MM/YYYY)";
  else if (scan.votes.numericDates > 0)
    st.date_order_note = "dates read month-first (MM/DD/YYYY)";
  // The balances: a bare one is the opening before any money line, else the closing.
  for (const pdfScan::balanceLine& b : scan.balances) {
    int64_t cents = 0;
    if (!parseStatementAmount(b.amount, euro, &cents)) continue;
    BalanceRow kind = b.kind;
    if (kind == BalanceRow::kBare)
      kind = b.after == 0 && !st.has_opening ? BalanceRow::kOpening : BalanceRow::kClosing;
    setBalance(st, kind, cents);
  }
  readPDFMoneyLines(scan, dayFirst, euro, st);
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
  // Unread lines are blamed only when some were not read.
  const bool someNotRead = !st.lines_not_read.empty() || st.lines_not_read_more > 0;
  const char* blame = someNotRead ? " Some lines may not have been read." : "";
  return fmt::format("{}: These lines don't add up to the bank's closing balance: {} is {}.{}", st.base,
                     formatMoney(st.currency, gap < 0 ? -gap : gap), gap < 0 ? "missing" : "extra", blame);
}

}  // namespace tools::ledger
