// The PDF statement reader: the parse service's text read line by line, each line a balance,
// a money line (a date, a description, an amount and most often the running balance) or, when
// it starts with a date and holds an amount, a line not read.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/platform/files.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/statement_evidence.h"
#include "internal/tools/ledger/statements.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::ledger {

namespace {

using internal::BalanceAnchor;
using internal::BalanceRow;
using internal::decideDateOrder;
using internal::mostCounted;
using internal::namesACard;
using internal::noteBalanceRow;
using internal::SaidSign;
using internal::saidSign;
using internal::SignConventions;
using internal::signLines;
using internal::statementRowKind;
using internal::StatementVotes;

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

// One amount of a PDF statement line as it is written: its sign and currency mark around the
// number ("-€4,50", "+€2,000.00", "-12.50 €", "(45.90)", "100.00-", "Rs.450").
struct pdfAmount {
  std::string text;       // the token (a currency sign standing apart joined to it)
  std::string mark;       // the currency its sign or code names, empty for none
  int written = 0;        // as writtenSign: -1 minus or parentheses, +1 a plus, ±2 CR/DR, 0 bare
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
  // "2,000.00 CR": the way is written after the number.
  if (const int way = trailingCreditDebit(t); way != 0) {
    written = 2 * way;
    t.remove_suffix(t.size() >= 2 && t[t.size() - 2] == ' ' ? 1 : 2);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  }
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
    if (stripBack("-") || stripBack("\u2212") || stripBack(")"))
      written = -1;
    else if (stripBack("+"))  // "3.000,00+"
      written = written == 0 ? 1 : written;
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
  // The amount is written with a currency and the balance without one ("HOTEL LUTETIA PARIS EUR
  // 210.00 -228.52"): on a statement whose lines carry no balance, the first is the line's
  // original amount in another currency and the second its amount.
  bool foreignPair = false;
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
    if (end >= 2 && platform::IsOneOf(joined, {"CR", "DR", "Cr", "Dr", "H", "S"}) &&
        platform::IsASCIIDigit(tokens[end - 2].back())) {  // "12.50 CR", "25.00 H"
      joined = std::string(tokens[end - 2]) + " " + joined;
      take = 2;
    } else if (loneCurrencyMark(joined) && end >= 2) {  // "12.50 €"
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
    line->foreignPair = !found[1].mark.empty() && found[0].mark.empty();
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
  StatementVotes votes;  // the date order, from the money lines' dates
  int decimalVote = 0;
  std::map<std::string, size_t> marks;         // the currency signs the amounts are written with
  std::map<std::string, size_t> balanceMarks;  // and those the balances are written with
  std::string accountCurrency;                 // the currency a heading or account line names
  std::vector<pdfLine> lines;
  struct balanceLine {
    BalanceRow kind;
    std::string amount;  // as written
    size_t after;        // the money lines before it
  };
  std::vector<balanceLine> balances;
  bool openingSeen = false;
  bool card = false;  // a heading or account line names a card ("Visa Platinum Credit Card Statement")
  std::vector<std::pair<int, std::string>> notRead;  // dated lines with an amount that no rule read
};

// The text of a line before the amounts and dates that end it: "Closing balance" of "Closing
// balance 2,200.00 CR on 03/31/2024".
std::string wordsBeforeAmounts(std::string_view rest) {
  std::vector<std::string_view> tokens = platform::Fields(rest);
  size_t end = tokens.size();
  size_t amounts = 0;
  while (end > 0) {
    std::string_view t = tokens[end - 1];
    std::string date;
    pdfAmount a;
    if (platform::IsOneOf(platform::Lower(t), {"cr", "dr", "on", "as", "of", "at"}) || loneCurrencyMark(t) ||
        parseStatementDate(t, false, &date)) {
      end--;
      continue;
    }
    if (readPDFAmount(t, &a)) {
      // A whole number before an amount is the words' own ("NEW BALANCE 0123 -89.99 910.01", a
      // shop's number); a line ends in at most its amount and its balance.
      if (amounts >= 2 || (amounts > 0 && !a.decimals && a.mark.empty() && a.written == 0)) break;
      amounts++;
      end--;
      continue;
    }
    break;
  }
  std::string out;
  for (size_t k = 0; k < end; k++) {
    if (k > 0) out += ' ';
    out += tokens[k];
  }
  return out;
}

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
    // A balance row is read by its words before its amounts ("Closing balance 2,200.00 on
    // 03/31/2024", "Opening balance 1000").
    const std::string words = wordsBeforeAmounts(rest);
    if (BalanceRow kind = statementRowKind(words, "", scratch, scan.lines.size(), scan.openingSeen);
        kind != BalanceRow::kNone) {
      if (std::string amount = lastAmountToken(rest); !amount.empty()) {
        // "Balance brought forward 200.00 DR": the way written after the amount is its own.
        const std::vector<std::string_view> pieces = platform::Fields(rest);
        for (size_t k = 0; k + 1 < pieces.size(); k++) {
          if (pieces[k] == amount && platform::IsOneOf(pieces[k + 1], {"CR", "DR", "Cr", "Dr"})) {
            amount += " " + std::string(pieces[k + 1]);
            break;
          }
        }
        pdfAmount a;
        if (readPDFAmount(amount, &a) && !a.mark.empty()) scan.balanceMarks[a.mark]++;
        for (std::string_view piece : platform::Fields(rest)) scan.votes.voteDate(piece);
        scan.openingSeen = scan.openingSeen || kind == BalanceRow::kOpening;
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
      if (money.hasBalance && !money.balance.mark.empty()) scan.balanceMarks[money.balance.mark]++;
      scan.lines.push_back(std::move(money));
      continue;
    }
    // The lines that are no money line are the statement's heading, account, period and foot
    // lines: the currency the first of them names, and the dates they hold, count.
    if (!dated) {
      if (scan.accountCurrency.empty()) scan.accountCurrency = detectCurrency(line);
      if (!scan.card && scan.lines.empty() && line.size() < 256)
        scan.card = namesACard(platform::Lower(line));
      for (std::string_view piece : platform::Fields(line)) scan.votes.voteDate(piece);
    }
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

// The statement's money lines from what the scan found, and its balances. An amount written
// with a sign keeps it; a bare one is money in where the statement writes money out with a
// minus; the running balance weighs both (signLines).
void readPDFMoneyLines(pdfScan& scan, bool dayFirst, bool euro, StatementFile& st) {
  // How the statement writes a bare amount, decided once: a card statement's charges are bare;
  // elsewhere a bare amount is money in where money out is written with a minus, money out
  // where money in is written with a plus.
  SignConventions conventions;
  size_t minus = 0, plus = 0;
  for (const pdfLine& l : scan.lines) {
    minus += l.amount.written == -1 ? 1 : 0;
    plus += l.amount.written == 1 ? 1 : 0;
  }
  conventions.cardAccount = scan.card;
  if (scan.card || (plus > 0 && minus == 0))
    conventions.bareSign = -1;
  else if (minus > 0)
    conventions.bareSign = 1;
  std::vector<SaidSign> said;
  std::vector<BalanceAnchor> anchors;
  size_t balance = 0;
  auto balancesUpTo = [&](size_t scanned) {
    for (; balance < scan.balances.size() && scan.balances[balance].after <= scanned; balance++) {
      int64_t cents = 0;
      if (parseStatementAmount(scan.balances[balance].amount, euro, &cents))
        noteBalanceRow(st, anchors, scan.balances[balance].kind, cents, st.transactions.size());
    }
  };
  // A line that names an original amount in another currency before its own: where the
  // statement's other lines carry no balance, that amount is detail of its description.
  size_t withBalance = 0, without = 0;
  for (const pdfLine& l : scan.lines) {
    if (l.foreignPair) continue;
    (l.hasBalance ? withBalance : without)++;
  }
  for (pdfLine& l : scan.lines) {
    if (!l.foreignPair || l.amount.mark == st.currency || withBalance > without) continue;
    l.description += " " + l.amount.text;
    l.amount = std::move(l.balance);
    l.balance = {};
    l.hasBalance = false;
  }
  for (size_t k = 0; k < scan.lines.size(); k++) {
    balancesUpTo(k);
    pdfLine& l = scan.lines[k];
    std::string date;
    int64_t amount = 0;
    if (!parseStatementDate(l.date, dayFirst, &date) || !parseStatementAmount(l.amount.text, euro, &amount)) {
      scan.notRead.emplace_back(l.lineNo, l.date + " " + l.description + " " + l.amount.text);
      continue;
    }
    bool disagree = false;
    const SaidSign s = saidSign(l.amount.written, 0, conventions, &disagree);
    StatementTransaction t{std::move(l.description), l.hasBalance ? l.balance.text : std::string(), amount,
                           l.lineNo, date};
    if (!l.amount.mark.empty() && l.amount.mark != st.currency)
      t.currency = statementCurrencyPlace(l.amount.mark);
    st.transactions.push_back(std::move(t));
    said.push_back(s);
  }
  balancesUpTo(scan.lines.size());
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
  signLines(st, said, anchors, euro, conventions);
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
  const bool euro = scan.decimalVote > 0;
  // The currency: the sign the amounts are written with, else the one the balances carry,
  // else the one a heading, account or foot line names ("Amounts in GBP (£)").
  // A currency written beside one line's amount is that line's own: the amounts' signs decide
  // the statement's currency only where most of its lines are written with that sign.
  const std::string marked = mostCounted(scan.marks);
  if (!marked.empty() && 2 * scan.marks.at(marked) > scan.lines.size()) st.currency = marked;
  if (st.currency.empty()) st.currency = mostCounted(scan.balanceMarks);
  if (st.currency.empty()) st.currency = scan.accountCurrency;
  if (st.currency.empty()) {
    // No currency named: decimal commas are most likely euros, as in a CSV export; either way
    // the guess is said.
    st.currency = euro ? "EUR" : "USD";
    st.currency_note = "currency not stated; counted as " + st.currency;
  }
  const bool dayFirst = decideDateOrder(scan.votes, euro, st.currency, st);
  readPDFMoneyLines(scan, dayFirst, euro, st);
  if (st.transactions.empty() && platform::Contains(platform::Lower(text), "ocr")) st.ocr_best_effort = true;
  return st;
}

}  // namespace tools::ledger
