// The CSV statement reader: the separator, the header and what the file writes its money with
// are learnt in a first pass over the records, then each record after the header is read as a
// balance, a money line or a line not read in a second pass. Neither pass holds the file whole.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <unordered_map>

#include "internal/platform/files.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/statement_evidence.h"
#include "internal/tools/ledger/statements.h"
#include "internal/tools/universal.h"

namespace tools::ledger {

namespace {

using internal::BalanceAnchor;
using internal::BalanceRow;
using internal::decideDateOrder;
using internal::mostCounted;
using internal::namesACard;
using internal::noteBalanceRow;
using internal::SaidBy;
using internal::SaidSign;
using internal::saidSign;
using internal::SignConventions;
using internal::signFromTypeCell;
using internal::signLines;
using internal::statementRowKind;
using internal::StatementVotes;
using internal::writtenSign;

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

// Column positions of a header row; -1 when absent.
struct CSVColumns {
  int date = -1, description = -1, amount = -1, moneyIn = -1, moneyOut = -1, balance = -1;
  // The column that says whether an amount is money in or out ("Transaction Type" debit or
  // credit, "Type" DR or CR, "Debit/Credit"), -1 when there is none.
  int sign = -1;
  int currency = -1;  // a column that names each line's currency ("Currency", "Währung")
  int fee = -1;       // a fee charged with the line's amount (Revolut's "Fee")
  int refunded = -1;  // what was given back of the line's amount (Stripe's "Amount Refunded")
  int account = -1;   // the account a line is of, in an export of several ("Account", "Account Name")
  int state = -1;     // whether the line went through (Revolut's "State": COMPLETED, REVERTED)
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
  if (platform::IsOneOf(c, {"created", "created at", "created (utc)", "booked", "posted", "buchungstag",
                            "buchungsdatum", "fecha", "date opération", "date operation", "boekdatum"}))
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
  bool transDate = false, postDate = false;
  for (size_t j = 0; j < cells.size(); j++) {
    std::string c = platform::Lower(platform::unicode::TrimSpace(cells[j]));
    int idx = static_cast<int>(j);
    if (platform::IsOneOf(c, {"card no.", "card no", "card number", "card member", "cardmember"}))
      cols.card = true;
    // "Trans. Date" beside "Post Date" is a card issuer's own header for its charges.
    transDate = transDate || c == "trans. date";
    postDate = postDate || c == "post date";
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
    else if (platform::IsOneOf(
                 c, {"deposits", "deposit", "credit", "money in", "paid in", "credit amount", "credits"}))
      cols.moneyIn = idx;
    else if (platform::IsOneOf(c, {"withdrawals", "withdrawal", "debit", "money out", "paid out",
                                   "debit amount", "debits"}))
      cols.moneyOut = idx;
    else if (platform::IsOneOf(c, {"fee", "fees"}))
      cols.fee = idx;
    else if (platform::IsOneOf(c, {"amount refunded", "amount_refunded", "refunded amount"}))
      cols.refunded = idx;
    else if (platform::IsOneOf(c, {"account", "account name", "account number", "account no.", "account #",
                                   "account no", "acct"}))
      cols.account = idx;
    else if (platform::IsOneOf(c, {"state", "status"}))
      cols.state = idx;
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
  if (transDate && postDate) cols.card = true;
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

// The header cells no role took, quoted and joined ("\"Paid out\", \"Paid in\""), at most
// eight of them; empty when every cell was understood.
std::string columnsNotUnderstood(const std::vector<std::string>& cells, const CSVColumns& cols) {
  std::string out;
  size_t named = 0;
  for (size_t j = 0; j < cells.size() && named < 8; j++) {
    const int idx = static_cast<int>(j);
    std::string_view c = platform::unicode::TrimSpace(cells[j]);
    if (c.empty() || c.size() > 64 || idx == cols.date || idx == cols.amount || idx == cols.moneyIn ||
        idx == cols.moneyOut || idx == cols.balance || idx == cols.sign || idx == cols.currency ||
        idx == cols.fee || idx == cols.refunded || idx == cols.state || idx == cols.account ||
        std::find(cols.descriptions.begin(), cols.descriptions.end(), idx) != cols.descriptions.end())
      continue;
    if (!out.empty()) out += ", ";
    out += platform::Quote(c);
    named++;
  }
  return out;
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

// No bank exports statements this large; a bigger file is read no further than the cap.
constexpr size_t kMaxStatementBytes = size_t(256) << 20;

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
  // The dollars that are not the US's are written with their country's letters before the sign.
  if (platform::IsOneOf(upper, {"C$", "CA$", "CAN$"})) return "CAD";
  if (platform::IsOneOf(upper, {"A$", "AU$", "AUD$"})) return "AUD";
  if (platform::IsOneOf(upper, {"US$", "U$S"})) return "USD";
  // Any other sign with letters before it ("NZ$", "R$", "HK$") is a currency not known here.
  if (const size_t dollar = upper.find('$'); dollar != std::string::npos && dollar > 0) return {};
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

// A payment made to a card account, in the card's own words: "PAYMENT - THANK YOU",
// "AUTOPAY PAYMENT RECEIVED", "Internet payment, thank you".
bool paysTheCard(std::string_view lower) {
  if (!platform::Contains(lower, "payment") && !platform::Contains(lower, "pymt")) return false;
  return platform::Contains(lower, "thank you") || platform::Contains(lower, "received") ||
         platform::Contains(lower, "autopay");
}

// What the first pass learns of a CSV statement, one record at a time (no record is kept).
struct csvSurvey {
  StatementVotes votes;
  CSVColumns cols;
  size_t records = 0, header = 0;
  bool haveHeader = false;
  bool headerWithoutDate = false;  // a record named an amount column but no date column
  // The columns of a record that named a date column but no amount: those no role took.
  std::string notUnderstood;
  // How the file writes money out when it has a type column: amounts written negative, and
  // bare amounts whose type says money out. A type that says neither on a bare amount is read
  // as the file mostly writes money out.
  size_t writtenOut = 0, typedOut = 0;
  size_t minusAmounts = 0, plusAmounts = 0;  // the amount column's cells written with a minus, a plus
  // Payments to a card written with a minus, and without one (or with a plus).
  size_t paymentsMinus = 0, paymentsPlus = 0;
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
    if (!haveHeader) {
      // Before the lines every cell votes (a period line "01/03/2024 to 31/03/2024" too); after
      // the header only the date cells vote for the date order, so a date inside a description
      // says nothing of it.
      votes.add(cells);
      beforeTheLines(cells);
      return;
    }
    votes.addMarks(cells);
    if (static_cast<size_t>(cols.date) < cells.size()) {
      std::string_view day = platform::unicode::TrimSpace(cells[cols.date]);
      votes.voteDate(day.substr(0, day.find(' ')));  // "05/03/2024 10:15" votes its day
    }
    if (cols.amount >= 0) {
      const std::string& cell = cellAt(cells, cols.amount);
      const int written = writtenSign(cell);
      if (written == -1)
        minusAmounts++;
      else if (written == 1)
        plusAmounts++;
      if (written == -1 || written == 1) {
        // A payment to a card ("PAYMENT - THANK YOU") written with a minus or without one.
        const std::string& desc = descriptionCell(cells, cols);
        if (desc.size() < 256 && paysTheCard(platform::Lower(desc)))
          (written < 0 ? paymentsMinus : paymentsPlus)++;
      } else if (written == 0 && platform::HasASCIIDigit(cell)) {
        const std::string& desc = descriptionCell(cells, cols);
        if (desc.size() < 256 && paysTheCard(platform::Lower(desc))) paymentsPlus++;
      }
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
    for (int idx : {cols.amount, cols.moneyIn, cols.moneyOut, cols.balance}) {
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
      if (named.date >= 0 && notUnderstood.empty()) notUnderstood = columnsNotUnderstood(cells, named);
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

// The second pass: each record after the header as a balance, a money line or a line not read.
class csvLineReader {
 public:
  csvLineReader(StatementFile& st, const csvSurvey& s, std::string named, bool dayFirst)
      : st_(st), cols_(s.cols), named_(std::move(named)) {
    dayFirst_ = dayFirst;
    euro_ = s.votes.euro();
    typeColumn_ = cols_.amount >= 0 && cols_.sign >= 0;
    said_.reserve(s.dated);
    if (cols_.amount >= 0) {
      // A card account's export writes its charges bare and its payments with a minus: the
      // account is a card's where a column, a line before the header or the file's name says so,
      // or where it writes payments to the card with a minus. A card export that writes its
      // payments without one keeps the plain convention, and says so.
      const bool paymentsSayCard = s.paymentsMinus > 0 && s.paymentsPlus == 0;
      const bool paymentsSayPlain = s.paymentsPlus > 0 && s.paymentsMinus == 0 && s.minusAmounts > 0;
      conventions_.cardAccount = !typeColumn_ && ((s.card && !paymentsSayPlain) || paymentsSayCard);
      cardDisagrees_ = !typeColumn_ && s.card && paymentsSayPlain;
      if (conventions_.cardAccount) {
        conventions_.bareSign = -1;
      } else if (typeColumn_) {
        // A bare amount is money in where the file writes money out with a minus more often
        // than its type says so.
        conventions_.bareSign = s.writtenOut > s.typedOut ? 1 : 0;
      } else if (s.plusAmounts > 0 && s.minusAmounts == 0) {
        conventions_.bareSign = -1;  // money in is written "+2000.00", money out bare
      } else if (s.minusAmounts > 0 || cols_.balance < 0) {
        // Money out written with a minus, or an amount column with no balance beside it.
        conventions_.bareSign = 1;
      }
    }
  }

  void read(const std::vector<std::string>& cells, size_t r);
  // Gives every line its sign (signLines); those it cannot place are said to be not read.
  void finish();

 private:
  bool balanceRow(const std::vector<std::string>& cells, const std::string& descCell,
                  const std::string& dateCell);
  void notRead(size_t r, const std::string& date, std::string reason);
  bool lineCurrency(const std::vector<std::string>& cells, const std::string& amountCell,
                    uint8_t* place) const;
  // The text of a line, sharing the buffer of an equal longer text met before: a statement
  // repeats its shops line after line.
  StatementText textOf(std::string_view text);

  StatementFile& st_;
  const CSVColumns& cols_;
  std::string named_;  // the text the currency column names most
  bool dayFirst_ = false, euro_ = false, typeColumn_ = false;
  bool cardDisagrees_ = false;  // named a card's, but its payments are written as money in
  SignConventions conventions_;
  std::vector<SaidSign> said_;  // what each line's cells say of its way
  // The account of each line, in an export whose Account column names more than one; empty
  // while it has named one.
  std::vector<uint8_t> accounts_;
  std::map<std::string, uint8_t> accountSlots_;
  std::vector<BalanceAnchor> anchors_;
  std::string scratch_;
  // The longer texts met so far, by their own characters, up to kMaxSharedTexts of them.
  std::unordered_map<std::string_view, StatementText> texts_;
  static constexpr size_t kMaxSharedTexts = 65536;
};

StatementText csvLineReader::textOf(std::string_view text) {
  if (text.size() <= StatementText::kMaxInPlace) return StatementText(text);
  if (auto it = texts_.find(text); it != texts_.end()) return it->second;
  StatementText made(text);
  // The key views the buffer its own value holds, which stays while the entry does.
  if (texts_.size() < kMaxSharedTexts) texts_.emplace(made.view(), made);
  return made;
}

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
  const BalanceRow kind =
      statementRowKind(descCell, dateCell, scratch_, st_.transactions.size(), st_.has_opening);
  if (kind == BalanceRow::kNone) return false;
  // A balance row without an amount leaves that balance unknown.
  int64_t cents = 0;
  if (openingClosingAmount(cells, cols_, euro_, &cents))
    noteBalanceRow(st_, anchors_, kind, cents, st_.transactions.size());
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
  // A line that did not go through (Revolut's REVERTED, DECLINED, FAILED) moved no money.
  if (cols_.state >= 0 &&
      platform::IsOneOf(platform::Lower(platform::unicode::TrimSpace(cellAt(cells, cols_.state))),
                        {"reverted", "declined", "failed", "cancelled", "canceled"}))
    return;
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
  SaidSign said;
  if (cols_.amount < 0) {
    said = {static_cast<int8_t>(amount < 0 ? -1 : 1), SaidBy::kColumn};
  } else {
    const std::string typeCell = typeColumn_ ? platform::Trimmed(cellAt(cells, cols_.sign)) : std::string();
    bool disagree = false;
    said = saidSign(writtenSign(*amountCell), signFromTypeCell(typeCell), conventions_, &disagree);
    // The amount's own sign holds over its type; the two saying opposite ways is said.
    if (disagree)
      internal::checkLine(
          st_, static_cast<int>(r), date,
          fmt::format("line {}: amount {} but type {}; counted as written", r,
                      platform::Quote(platform::Trimmed(*amountCell)), platform::Quote(typeCell)));
    // A type column that says neither way: said, where nothing else places the line.
    if (said.sign == 0 && typeColumn_) said.by = SaidBy::kType;
  }
  // A fee charged with the line is part of what it moved: the amount less the fee.
  if (cols_.fee >= 0 && platform::HasASCIIDigit(cellAt(cells, cols_.fee))) {
    int64_t fee = 0;
    const std::string feeCell = platform::Trimmed(cellAt(cells, cols_.fee));
    if (!parseStatementAmount(feeCell, euro_, &fee)) {
      notRead(r, date, "fee " + platform::Quote(feeCell));
      return;
    }
    fee = fee < 0 ? -fee : fee;
    int64_t net = 0;
    if (__builtin_sub_overflow(amount, fee, &net) || (amount > 0 && net < 0)) {
      notRead(r, date,
              fmt::format("fee {} is more than the amount {}", platform::Quote(feeCell),
                          platform::Quote(platform::Trimmed(*amountCell))));
      return;
    }
    amount = net;
  }
  // A payment refunded in full moved nothing; one refunded in part moved the rest.
  if (cols_.refunded >= 0 && amount > 0 && platform::HasASCIIDigit(cellAt(cells, cols_.refunded))) {
    int64_t refunded = 0;
    const std::string refundedCell = platform::Trimmed(cellAt(cells, cols_.refunded));
    if (!parseStatementAmount(refundedCell, euro_, &refunded) || refunded < 0 || refunded > amount) {
      notRead(r, date,
              fmt::format("refunded {} of the amount {}", platform::Quote(refundedCell),
                          platform::Quote(platform::Trimmed(*amountCell))));
      return;
    }
    if (refunded == amount) return;
    amount -= refunded;
  }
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
  said_.push_back(said);
  if (cols_.account >= 0) {
    std::string_view a = platform::unicode::TrimSpace(cellAt(cells, cols_.account));
    auto slot = accountSlots_.find(std::string(a));
    if (slot == accountSlots_.end() && accountSlots_.size() < 8)
      slot = accountSlots_.emplace(std::string(a), static_cast<uint8_t>(accountSlots_.size())).first;
    const uint8_t place = slot == accountSlots_.end() ? 7 : slot->second;
    if (place != 0 && accounts_.empty()) accounts_.assign(st_.transactions.size(), 0);
    if (!accounts_.empty()) accounts_.push_back(place);
  }
  StatementTransaction t{textOf(platform::unicode::TrimSpace(descCell)), balance, amount, static_cast<int>(r),
                         date};
  t.currency = currency;
  st_.transactions.push_back(std::move(t));
}

void csvLineReader::finish() {
  if (cardDisagrees_ && !st_.transactions.empty())
    internal::checkLine(st_, st_.transactions.front().source_line, st_.transactions.front().date.view(),
                        "the file names a card, but writes payments to the card as money in: a minus is "
                        "read as money out");
  signLines(st_, said_, anchors_, euro_, conventions_, accounts_);
  std::vector<SaidSign>().swap(said_);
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
    st.unreadable_why = survey.headerWithoutDate ? "header row names no date column"
                        : !survey.notUnderstood.empty()
                            ? "header row names no amount column; not understood: " + survey.notUnderstood
                            : "no header row";
    return st;
  }
  std::string named;
  decideCSVCurrency(survey, st, &named);
  const bool dayFirst = decideDateOrder(survey.votes, survey.votes.euro(), st.currency, st);

  // Second pass: the rows after the header. Every money line is one of the dated records: held
  // at their count from the start, a statement of a million lines is never copied over into a
  // list twice as long while it is read.
  st.transactions.reserve(survey.dated);
  csvLineReader lines(st, survey, std::move(named), dayFirst);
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

}  // namespace tools::ledger
