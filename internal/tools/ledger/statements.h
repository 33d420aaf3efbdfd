// Bank statement readers for the budget: a CSV export (separator, decimal comma or point and
// day or month first all decided from the file itself) or a PDF statement read through the
// parse service line by line. Both give one StatementFile in whole cents; a file that does not
// read as a statement comes back marked unreadable with a short reason.
//
//   auto st = tools::ledger::ReadStatementCSV("/bank/jan.csv");     // error only for open/read failures
//   if (st && !st->unreadable) for (const auto& t : st->transactions) use(t.date, t.amount_cents);
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tools {
class Registry;
}  // namespace tools

namespace tools::ledger {

// A line's date, YYYY-MM-DD, held in place: a statement of a million lines keeps a million of
// them, so they take eleven bytes each rather than a text's room. Reads as a std::string_view;
// a longer text is cut to its first ten characters (no reader makes one).
class StatementDate {
 public:
  StatementDate() = default;
  StatementDate(std::string_view date) { assign(date); }  // NOLINT: a date text is a date
  StatementDate(const std::string& date) { assign(date); }
  StatementDate(const char* date) { assign(date); }

  std::string_view view() const { return {buf_, len_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  int compare(size_t pos, size_t n, std::string_view other) const { return view().compare(pos, n, other); }

  friend bool operator==(const StatementDate& a, std::string_view b) { return a.view() == b; }
  friend bool operator<(const StatementDate& a, const StatementDate& b) { return a.view() < b.view(); }
  friend std::ostream& operator<<(std::ostream& out, const StatementDate& d) { return out << d.view(); }

 private:
  void assign(std::string_view date) {
    len_ = static_cast<uint8_t>(date.size() < sizeof buf_ ? date.size() : sizeof buf_);
    for (size_t k = 0; k < len_; k++) buf_[k] = date[k];
  }
  char buf_[10] = {};
  uint8_t len_ = 0;
};

// A line's text (its description, its running balance as written) in sixteen bytes: up to
// fifteen bytes in place, a longer text in a buffer of its own that copies share (a statement
// repeats its shops line after line, and a copy costs a count, not the text again). Reads as a
// std::string_view; the text never changes once made.
class StatementText {
 public:
  static constexpr size_t kMaxInPlace = 15;  // the longest text held in place

  StatementText() = default;
  StatementText(std::string_view text) { assign(text); }  // NOLINT: a text is a text
  StatementText(const std::string& text) { assign(text); }
  StatementText(const char* text) { assign(text); }
  StatementText(const StatementText& other) { copyFrom(other); }
  StatementText(StatementText&& other) noexcept {
    for (size_t k = 0; k < sizeof bytes_; k++) bytes_[k] = other.bytes_[k];
    other.bytes_[kTag] = 0;
  }
  StatementText& operator=(const StatementText& other) {
    if (this != &other) {
      release();
      copyFrom(other);
    }
    return *this;
  }
  StatementText& operator=(StatementText&& other) noexcept {
    if (this != &other) {
      release();
      for (size_t k = 0; k < sizeof bytes_; k++) bytes_[k] = other.bytes_[k];
      other.bytes_[kTag] = 0;
    }
    return *this;
  }
  ~StatementText() { release(); }

  std::string_view view() const {
    if (static_cast<uint8_t>(bytes_[kTag]) != kShared) return {bytes_, static_cast<uint8_t>(bytes_[kTag])};
    const char* text = nullptr;
    uint32_t size = 0;
    std::memcpy(&text, bytes_, sizeof text);
    std::memcpy(&size, bytes_ + sizeof text, sizeof size);
    return {text, size};
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return bytes_[kTag] == 0; }

  friend bool operator==(const StatementText& a, std::string_view b) { return a.view() == b; }
  friend bool operator<(const StatementText& a, const StatementText& b) { return a.view() < b.view(); }
  friend std::ostream& operator<<(std::ostream& out, const StatementText& t) { return out << t.view(); }

 private:
  // The last byte holds an in-place text's length, or says the text is in a shared buffer,
  // whose characters the first eight bytes point to and whose length the next four hold.
  static constexpr size_t kTag = 15;
  static constexpr uint8_t kShared = 0xFF;
  void assign(std::string_view text);
  void copyFrom(const StatementText& other);
  void release();
  alignas(8) char bytes_[16] = {};
};

// The currencies a line may be in, by place: 1 "EUR", 2 "GBP", 3 "JPY", 4 "INR", 5 "USD", 6 "CAD",
// 7 "AUD"; 0 (and any other place) is the empty text, which stands for the statement's own
// currency.
const std::string& statementCurrencyCode(uint8_t place);
// The place of a code in that list, 0 for a code not in it.
uint8_t statementCurrencyPlace(std::string_view code);

// One money line of a statement; the file it came from is its StatementFile's, held once. The
// texts come first so that the line takes 56 bytes.
struct StatementTransaction {
  StatementText description;  // trimmed
  StatementText balance;      // the running balance as written, trimmed; may be empty
  int64_t amount_cents = 0;   // negative: money out
  int source_line = 0;        // CSV: 1-based record number; PDF: 1-based text line
  StatementDate date{};       // YYYY-MM-DD
  // The line's own currency when its cells name one (its Currency cell, a sign on its amount),
  // as statementCurrencyPlace gives it; 0 when it is the statement's.
  uint8_t currency = 0;
};

// A line that holds a date and an amount but was not counted: its line (as
// StatementTransaction counts them), its date when that reads (YYYY-MM-DD, else empty) and
// why, for example `line 12 not read (date "05/01/24")`.
struct StatementLineNotRead {
  int source_line = 0;
  std::string date;
  std::string reason;
};

// One statement.
struct StatementFile {
  std::string path;
  std::string base;
  // "EUR", "GBP", "INR", "JPY" or "USD": the currency the amounts are written in (their sign),
  // else the one the currency column names most, else the one the header or account lines
  // name; a code inside a line's description decides nothing. A line that names another
  // currency of its own keeps it (StatementTransaction::currency).
  std::string currency;
  // Said once for the file when it states no currency (or one not known here) and `currency`
  // is a guess: "currency not stated; counted as USD". Empty when the file names it.
  std::string currency_note;
  int64_t opening_cents = 0;
  int64_t closing_cents = 0;
  bool has_opening = false;
  bool has_closing = false;
  // A card account's statement: its balances are what is owed, which a charge (money out)
  // raises, so closing = opening - the sum of the lines.
  bool owed_balance = false;
  std::vector<StatementTransaction> transactions;  // file order
  bool unreadable = false;
  std::string unreadable_why;  // "empty file", "no header row" or "unreadable"
  bool ocr_best_effort = false;
  // How slash dates were read ("dates read day-first (DD/MM/YYYY)" / "... month-first
  // (MM/DD/YYYY)"); kept for callers that want to show it, empty when it did not matter.
  std::string date_order_note;
  // True when no date of the statement said the order, and date_order_note is a guess.
  bool date_order_guessed = false;
  // Lines with a date and an amount that no rule read, or whose sign cannot be known (file
  // order), at most kMaxLinesNotRead of them; lines_not_read_more counts the rest.
  std::vector<StatementLineNotRead> lines_not_read;
  size_t lines_not_read_more = 0;
  // Lines that were counted but need a look (a written sign its running balance goes against,
  // a balance that does not follow the lines), by line, at most kMaxLinesNotRead of them;
  // lines_to_check_more counts the rest.
  std::vector<StatementLineNotRead> lines_to_check;
  size_t lines_to_check_more = 0;
  // Said once for the file: it is not UTF-8 and was read as Windows-1252 (or, when that does
  // not fit either, its stray bytes were made U+FFFD). Empty otherwise.
  std::string encoding_warning;
};

// The currency a line is counted in: its own, else the statement's.
const std::string& LineCurrency(const StatementFile& st, const StatementTransaction& t);

// The most lines of one statement listed as not read; the rest are counted.
inline constexpr size_t kMaxLinesNotRead = 1000;

// Reads a CSV statement, in blocks (a large export is never held whole). The error is set only
// when the file cannot be opened or read (or is over 256 MiB, which no bank export comes near); a file
// without records is unreadable "empty file", one without a header row "no header row", one whose header
// names an amount but no date column "header row names no date column". A row whose date or amount cell
// holds a digit but does not read is listed in lines_not_read; rows without one of them are left out.
// Signs: an amount written with one keeps it; with a type column (debit/credit, DR/CR, Soll/Haben) a bare
// amount takes its type; a card account's export (a column or a line before the header, or the file's
// name, says "card") writes charges bare, which are money out; in a file that writes no sign at all the
// running balance says each line's way, and a line it does not place is not read. A filled debit and
// credit on one line are netted. Each line keeps the currency its Currency cell (or its amount's sign)
// names. A file that is not UTF-8 is read as Windows-1252 when every byte is a character there.
platform::Result<StatementFile> ReadStatementCSV(const std::string& path);

// Reads a PDF statement through the registry's parse service (raw text, no packs): a parse
// error or a status other than "ok" gives unreadable "unreadable". A money line is a date, a
// description, an amount and most often the running balance; the date order and the decimal
// mark are voted over the statement's lines as in a CSV export. An amount written without a sign
// is money in when the statement writes money out with a minus, else its running balance says
// which way it went, else it is not read. A line that starts with a date and holds an amount but
// is no money line (nor a balance line) is listed in lines_not_read. Never returns an error.
platform::Result<StatementFile> ReadStatementPDF(const std::string& path, Registry& registry);

// The gap of a statement with both balances: closing - opening - the sum of all its lines (plus
// the sum where the balance is what is owed),
// added up without overflow. False without both balances or when the gap does not fit a
// signed 64-bit count.
bool statementBalanceGap(const StatementFile& st, int64_t* gap);

// The balance check sentence for a statement with both balances, empty otherwise:
// "F: lines add up to the bank's closing balance." or a sentence naming the gap as missing
// (the lines add up to more than the closing balance) or extra, which adds "Some lines may not
// have been read." only when some were not.
std::string BalanceCheckMessage(const StatementFile& st);
// The same sentence for a gap statementBalanceGap has already worked out.
std::string BalanceCheckMessage(const StatementFile& st, int64_t gap);

// Statement amounts: "(12.50)", a leading "-" or U+2212, a trailing one ("100.00-") and a
// trailing "DR" are negative; $ € £ ¥ USD EUR GBP
// dropped; euro mode reads "1.234,56", otherwise "," are thousands commas; cents half away
// from zero. False when nothing reads.
bool parseStatementAmount(std::string_view text, bool euro, int64_t* cents);

// The way a trailing "CR" (+1) or "DR" (-1) after a number or a space says ("2,000.00 CR",
// "45.90DR"); 0 for none.
int trailingCreditDebit(std::string_view text);

// Statement dates to YYYY-MM-DD: year-month-day (a time stamp's day too, "2024-01-02T10:15:00Z"),
// then day/month/year (day first) or month/day/year before day/month/year (month first), the same
// for dashed dates ("05-01-2024"), then day.month.year. False when none reads as a real date.
bool parseStatementDate(std::string_view text, bool dayFirst, std::string* date);

// The CSV splitting the reader uses: lenient quotes, any number of cells, blank lines skipped;
// LF, CR LF and a lone CR all end a line (inside quotes each reads as one LF). One pass over
// the text, one record at a time, so a caller never needs every record in memory at once.
class CSVRecordReader {
 public:
  CSVRecordReader(std::string_view text, char separator);  // the text must outlive the reader
  // The next record's cells; false at the end of the text.
  bool Next(std::vector<std::string>* cells);
  // Where the next record starts: the text before it has been read.
  size_t Position() const { return pos_; }
  // True when the last record ended because the text did inside a quoted cell (its closing
  // quote may lie beyond the text given).
  bool EndedInsideQuotes() const { return cut_; }

 private:
  bool atLineEnd(size_t i) const;
  size_t skipLineEnd(size_t i) const;
  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
  bool cut_ = false;
};

// Every record of the text, as CSVRecordReader reads them.
std::vector<std::vector<std::string>> splitCSVRecords(std::string_view text, char separator);

}  // namespace tools::ledger
