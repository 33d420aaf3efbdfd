#include "internal/tools/ledger/statement_evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/money.h"

namespace tools::ledger::internal {

void StatementVotes::addMarks(const std::vector<std::string>& cells) {
  for (const auto& cell : cells) {
    std::string_view t = platform::unicode::TrimSpace(cell);
    size_t n = t.size();
    if (n >= 4 && platform::IsASCIIDigit(t[n - 1]) && platform::IsASCIIDigit(t[n - 2]) &&
        platform::IsASCIIDigit(t[n - 4])) {
      if (t[n - 3] == ',') commaSamples++;
      if (t[n - 3] == '.') pointSamples++;
    }
  }
}

void StatementVotes::add(const std::vector<std::string>& cells) {
  addMarks(cells);
  for (const auto& cell : cells) {
    // The date vote reads each cell split at commas, semicolons, tabs and spaces, so the
    // dates of a line such as "Statement period 01/03/2024 to 31/03/2024" vote too.
    size_t start = 0;
    for (size_t i = 0; i <= cell.size(); i++) {
      if (i < cell.size() && cell[i] != ',' && cell[i] != ';' && cell[i] != '\t' && cell[i] != ' ') continue;
      voteDate(platform::unicode::TrimSpace(std::string_view(cell).substr(start, i - start)));
      start = i + 1;
    }
  }
}

// ^\d{1,2}([/-])\d{1,2}\1\d{4}$: slash and dashed dates follow one day-first rule.
void StatementVotes::voteDate(std::string_view p) {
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

int signFromTypeCell(std::string_view cell) {
  const std::string c = platform::Lower(platform::unicode::TrimSpace(cell));
  if (platform::IsOneOf(
          c, {"debit", "dr", "db", "d", "soll", "s", "withdrawal", "money out", "paid out", "out"}))
    return -1;
  if (platform::IsOneOf(c, {"credit", "cr", "c", "haben", "h", "deposit", "money in", "paid in", "in"}))
    return 1;
  return 0;
}

int writtenSign(std::string_view cell) {
  std::string_view t = platform::unicode::TrimSpace(cell);
  if (t.empty()) return 0;
  if (const int way = trailingCreditDebit(t); way != 0) return 2 * way;
  // The currency marks around the number: "$-45.90", "EUR -500,00", "-60.00 EUR", "US$ 5".
  static constexpr std::string_view kMarks[] = {"US$", "CA$", "AU$", "NZ$", "C$",  "A$",  "$",
                                                "€",   "£",   "¥",   "₹",   "USD", "EUR", "GBP",
                                                "JPY", "INR", "CAD", "AUD", "Rs.", "Rs"};
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : kMarks) {
      if (t.starts_with(m)) {
        t = platform::unicode::TrimSpace(t.substr(m.size()));
        again = true;
      }
      if (t.ends_with(m)) {
        t = platform::unicode::TrimSpace(t.substr(0, t.size() - m.size()));
        again = true;
      }
    }
  }
  if (t.empty()) return 0;
  if (t.front() == '-' || t.front() == '(' || t.back() == '-' || t.back() == ')' || t.starts_with("\u2212") ||
      t.ends_with("\u2212"))
    return -1;
  return t.front() == '+' || t.back() == '+' ? 1 : 0;
}

namespace {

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
  return platform::IsOneOf(w, {"balance", "bal", "solde", "b/f", "c/f", "kontostand"}) ||
         platform::Contains(w, "saldo");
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
                            "anterior", "alter", "begin", "ouverture", "précédent", "precedent", "ancien",
                            "iniziale", "ingående", "ingaende"}))
    return Side::kOpening;
  if (platform::IsOneOf(w, {"ending", "end", "final", "new", "neuer", "finale", "nouveau", "nuevo", "cierre",
                            "utgående", "utgaende"}))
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

}  // namespace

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
      !platform::Contains(d, "b/f") && !platform::Contains(d, "c/f") && !platform::Contains(d, "forward") &&
      !platform::Contains(d, "kontostand"))
    return BalanceRow::kNone;
  // A number of its own ("NEW BALANCE #0123", a shop's descriptor) makes the row a payment.
  for (std::string_view piece : platform::Fields(platform::unicode::TrimSpace(description))) {
    const bool hash = piece.find('#') != std::string_view::npos && platform::HasASCIIDigit(piece);
    const bool number = piece.size() >= 3 && std::all_of(piece.begin(), piece.end(), platform::IsASCIIDigit);
    if (hash || number) return BalanceRow::kNone;
  }
  const std::vector<std::string_view> words = lowerWords(d);
  Side side = Side::kNeither;
  bool balance = false;
  size_t phraseEnd = 0;               // one past the last word of the balance phrase
  size_t phraseStart = words.size();  // its first word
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
    if (here != Side::kNeither || balanceWord(w)) phraseStart = std::min(phraseStart, i);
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
  // Another word before the phrase makes it a payment ("Interest on closing balance").
  for (size_t i = 0; i < phraseStart; i++) {
    if (!balanceFiller(words[i])) return BalanceRow::kNone;
  }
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

// Whole words of a line before the header, or of the file's name, that say the account is a
// card's: "Visa", "Mastercard", "Amex", "American Express", "credit card", "card account".
// "ricardo_checking" and a "Card Last Four Digits" column say nothing of the account.
bool namesACard(std::string_view lower) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < lower.size() && words.size() < 64) {
    while (i < lower.size() && !(lower[i] >= 'a' && lower[i] <= 'z')) i++;
    const size_t start = i;
    while (i < lower.size() && lower[i] >= 'a' && lower[i] <= 'z') i++;
    if (i > start) words.push_back(lower.substr(start, i - start));
  }
  // A debit or prepaid card draws on a bank account, whose export writes money out with a minus.
  for (std::string_view w : words) {
    if (platform::IsOneOf(w, {"debit", "prepaid", "girocard", "maestro"})) return false;
  }
  for (size_t k = 0; k < words.size(); k++) {
    if (platform::IsOneOf(words[k], {"visa", "mastercard", "amex", "kreditkarte", "creditcard"})) return true;
    if (k + 1 < words.size() && ((words[k] == "american" && words[k + 1] == "express") ||
                                 (words[k] == "credit" && words[k + 1] == "card") ||
                                 (words[k] == "card" && words[k + 1] == "account")))
      return true;
  }
  return false;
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

bool decideDateOrder(const StatementVotes& votes, bool euro, std::string_view currency, StatementFile& st) {
  bool dayFirst = votes.dayFirstDates();
  const bool tie = votes.dayFirst == votes.monthFirst;
  if (tie) dayFirst = euro || currency == "EUR" || currency == "GBP";
  if (votes.numericDates == 0) return dayFirst;
  st.date_order_note = dayFirst ? "dates read day-first (DD/MM/YYYY)" : "dates read month-first (MM/DD/YYYY)";
  st.date_order_guessed = tie;
  return dayFirst;
}

BalanceRow statementRowKind(std::string_view description, std::string_view dateCell, std::string& scratch,
                            size_t linesBefore, bool hasOpening) {
  const BalanceRow kind = balanceRowKind(description, dateCell, scratch);
  if (kind != BalanceRow::kBare) return kind;
  return linesBefore == 0 && !hasOpening ? BalanceRow::kOpening : BalanceRow::kClosing;
}

void noteBalanceRow(StatementFile& st, std::vector<BalanceAnchor>& anchors, BalanceRow kind, int64_t cents,
                    size_t linesBefore) {
  if (kind == BalanceRow::kOpening && (!st.has_opening || linesBefore == 0)) {
    st.opening_cents = cents;
    st.has_opening = true;
  } else if (kind == BalanceRow::kClosing) {
    st.closing_cents = cents;
    st.has_closing = true;
  }
  if (anchors.size() < (size_t(1) << 20)) anchors.push_back({linesBefore, cents});
}

SaidSign saidSign(int written, int typed, const SignConventions& file, bool* disagree) {
  const int way = written < 0 ? -1 : written > 0 ? 1 : 0;
  *disagree = way != 0 && typed != 0 && way != typed;
  if (written == 2 || written == -2) return {static_cast<int8_t>(way), SaidBy::kWay};
  if (written != 0 && file.cardAccount) {
    // A card account's export writes its payments and refunds with a minus, a charge bare (a
    // plus is a charge written out).
    return way < 0 ? SaidSign{1, SaidBy::kCardPayment} : SaidSign{-1, SaidBy::kWrittenSign};
  }
  if (written != 0) return {static_cast<int8_t>(way), SaidBy::kWrittenSign};
  if (typed != 0) return {static_cast<int8_t>(typed), SaidBy::kType};
  return {static_cast<int8_t>(file.bareSign), SaidBy::kBareAmount};
}

std::string whatWasSaid(const SaidSign& said) {
  const char* way = said.sign < 0 ? "money out" : "money in";
  switch (said.by) {
    case SaidBy::kType:
      return fmt::format("typed {}", way);
    case SaidBy::kColumn:
      return fmt::format("in the {} column", way);
    case SaidBy::kCardPayment:
      return "written with a minus, a payment on the card";
    case SaidBy::kBareAmount:
      return fmt::format("written without a sign ({} as the file writes it)", way);
    default:
      return fmt::format("written as {}", way);
  }
}

void checkLine(StatementFile& st, int sourceLine, std::string_view date, std::string reason) {
  if (st.lines_to_check.size() >= kMaxLinesNotRead) {
    st.lines_to_check_more++;
    return;
  }
  st.lines_to_check.push_back({sourceLine, std::string(date), std::move(reason)});
}

namespace {

constexpr int64_t kNoBalance = std::numeric_limits<int64_t>::min();

// How a line's running balance moved from the balance before it (in the order the file's
// lines were written in), against its amount.
enum class Step : uint8_t { kUnknown, kUp, kDown, kOther };

// The orders a bank writes its lines in: oldest or newest first, and the lines of one day
// either in the order of the days or against it (a statement newest first whose lines of one
// day stand in the order they were posted).
enum class LineOrder : uint8_t { kOldestFirst, kNewestFirst, kDaysNewestFirst, kDaysOldestFirst };

// The lines oldest first under a day-grouped order: the runs of lines of one date, in file
// order, taken newest day first with each day's lines as written (kDaysNewestFirst), or oldest
// day first with each day's lines reversed (kDaysOldestFirst).
std::vector<uint32_t> chronological(const StatementFile& st, LineOrder order) {
  const size_t n = st.transactions.size();
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // [from, to) in file order
  for (size_t k = 0; k < n;) {
    size_t e = k + 1;
    while (e < n && st.transactions[e].date.view() == st.transactions[k].date.view()) e++;
    runs.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(e)});
    k = e;
  }
  std::vector<uint32_t> seq;
  seq.reserve(n);
  if (order == LineOrder::kDaysNewestFirst) {
    for (size_t r = runs.size(); r-- > 0;)
      for (uint32_t k = runs[r].first; k < runs[r].second; k++) seq.push_back(k);
  } else {
    for (const auto& [from, to] : runs)
      for (uint32_t k = to; k-- > from;) seq.push_back(k);
  }
  return seq;
}

// The steps of every line in one order: oldest first (each line's balance against the one
// before it, or a balance row right before it) or newest first (against the line after it,
// or a balance row right after it; the opening balance after the last line); under a
// day-grouped order, against the line before it in time, the first against the opening
// balance. A line is held against the last line of its own currency only, and a line without
// a balance breaks the chain. `moved` gets each line's move where it is kOther.
std::vector<Step> balanceSteps(const StatementFile& st, const std::vector<int64_t>& balances,
                               const std::vector<BalanceAnchor>& anchors, LineOrder order,
                               const std::vector<uint8_t>& accounts, std::vector<int64_t>* moved) {
  const size_t n = st.transactions.size();
  std::vector<Step> steps(n, Step::kUnknown);
  if (moved != nullptr) moved->assign(n, 0);
  // The last balance of each account (up to eight) in each currency (up to eight).
  int64_t last[64];
  for (int64_t& v : last) v = kNoBalance;
  const bool oldestFirst = order == LineOrder::kOldestFirst;
  const bool grouped = order == LineOrder::kDaysNewestFirst || order == LineOrder::kDaysOldestFirst;
  std::vector<uint32_t> seq;
  if (grouped) {
    seq = chronological(st, order);
    if (st.has_opening) last[0] = st.opening_cents;
  }
  size_t anchor = oldestFirst ? 0 : anchors.size();
  for (size_t step = 0; step < n; step++) {
    const size_t k = grouped ? seq[step] : oldestFirst ? step : n - 1 - step;
    const uint8_t cur = static_cast<uint8_t>((st.transactions[k].currency & 7) |
                                             (k < accounts.size() ? (accounts[k] & 7) << 3 : 0));
    // The balance rows that stand between this line and the one before it.
    if (oldestFirst) {
      while (anchor < anchors.size() && anchors[anchor].lines <= k) last[0] = anchors[anchor++].cents;
    } else if (!grouped) {
      while (anchor > 0 && anchors[anchor - 1].lines > k) {
        anchor--;
        if (anchors[anchor].lines == k + 1) last[0] = anchors[anchor].cents;
      }
      if (k + 1 == n && last[0] == kNoBalance && st.has_opening) last[0] = st.opening_cents;
    }
    const int64_t before = last[cur];
    last[cur] = balances[k];
    const int64_t amount = st.transactions[k].amount_cents;
    const int64_t magnitude = amount < 0 ? -amount : amount;
    int64_t move = 0;
    if (before == kNoBalance || balances[k] == kNoBalance || magnitude == 0 ||
        __builtin_sub_overflow(balances[k], before, &move))
      continue;
    if (move == magnitude)
      steps[k] = Step::kUp;
    else if (move == -magnitude)
      steps[k] = Step::kDown;
    else
      steps[k] = Step::kOther;
    if (moved != nullptr) (*moved)[k] = move;
  }
  return steps;
}

}  // namespace

void signLines(StatementFile& st, const std::vector<SaidSign>& said,
               const std::vector<BalanceAnchor>& anchors, bool euro, const SignConventions& file,
               const std::vector<uint8_t>& accounts) {
  st.owed_balance = file.cardAccount;
  const size_t n = std::min(st.transactions.size(), said.size());
  std::vector<int64_t> balances(st.transactions.size(), kNoBalance);
  bool anyBalance = false;
  for (size_t k = 0; k < n; k++) {
    int64_t cents = 0;
    if (!st.transactions[k].balance.empty() &&
        parseStatementAmount(st.transactions[k].balance, euro, &cents)) {
      balances[k] = cents;
      anyBalance = true;
    }
  }
  std::vector<Step> steps;
  std::vector<int64_t> moved;
  if (anyBalance) {
    // The order the lines were written in is the one their balances fit most; the day-grouped
    // orders are tried only where the plain ones leave lines that do not fit.
    auto fits = [&](const std::vector<Step>& s) {
      return std::count_if(s.begin(), s.end(), [](Step x) { return x == Step::kUp || x == Step::kDown; });
    };
    auto misses = [&](const std::vector<Step>& s) { return std::count(s.begin(), s.end(), Step::kOther); };
    LineOrder best = LineOrder::kOldestFirst;
    steps = balanceSteps(st, balances, anchors, best, accounts, nullptr);
    for (LineOrder o : {LineOrder::kNewestFirst, LineOrder::kDaysNewestFirst, LineOrder::kDaysOldestFirst}) {
      if (misses(steps) == 0) break;
      std::vector<Step> other = balanceSteps(st, balances, anchors, o, accounts, nullptr);
      if (fits(other) > fits(steps)) {
        best = o;
        steps = std::move(other);
      }
    }
    steps = balanceSteps(st, balances, anchors, best, accounts, &moved);
  } else {
    steps.assign(st.transactions.size(), Step::kUnknown);
  }
  std::vector<int64_t>().swap(balances);
  // A card account's balance is what is owed: it rises with a charge.
  const int up = file.cardAccount ? -1 : 1;
  // A bare amount takes the file's convention only where the balances do not show most such
  // lines went the other way.
  size_t agree = 0, disagree = 0;
  for (size_t k = 0; k < n; k++) {
    if (said[k].by != SaidBy::kBareAmount || said[k].sign == 0) continue;
    if (steps[k] == Step::kUp || steps[k] == Step::kDown)
      ((steps[k] == Step::kUp ? up : -up) == said[k].sign ? agree : disagree)++;
  }
  const bool bareHolds = disagree == 0 || agree >= 9 * disagree;
  auto notRead = [&](const StatementTransaction& t, const std::string& why) {
    if (st.lines_not_read.size() >= kMaxLinesNotRead) {
      st.lines_not_read_more++;
      return;
    }
    st.lines_not_read.push_back(
        {t.source_line, t.date.str(), fmt::format("line {} not read ({})", t.source_line, why)});
  };
  // The counted lines whose balance moved by another amount than theirs: said each when they
  // are few, else in one row.
  constexpr size_t kSaidEach = 3;
  std::vector<std::pair<size_t, int64_t>> offChain;  // (line place among the kept, move)
  size_t offChainCount = 0;
  std::vector<std::string> offChainWhy;
  size_t kept = 0;
  bool dropped = false;
  for (size_t k = 0; k < st.transactions.size(); k++) {
    StatementTransaction& t = st.transactions[k];
    const SaidSign s = k < n ? said[k] : SaidSign{};
    const int64_t magnitude = t.amount_cents < 0 ? -t.amount_cents : t.amount_cents;
    const bool placed = steps[k] == Step::kUp || steps[k] == Step::kDown;
    const int stepSign = !placed ? 0 : steps[k] == Step::kUp ? up : -up;
    int sign = 0;
    std::string why;
    const std::string& currency = LineCurrency(st, t);
    if (magnitude == 0) {
      sign = 1;
    } else if (written(s)) {
      sign = s.sign;
      if (placed && stepSign != sign)
        checkLine(st, t.source_line, t.date.view(),
                  fmt::format("line {}: {} {} but its balance went {}; counted as written", t.source_line,
                              formatMoney(currency, magnitude), whatWasSaid(s),
                              steps[k] == Step::kUp ? "up" : "down"));
    } else if (placed) {
      sign = stepSign;
    } else if (s.sign != 0 && bareHolds) {
      sign = s.sign;
    } else if (steps[k] == Step::kOther) {
      why = fmt::format("its balance moved by {}, not by its amount {}", formatMoney(currency, moved[k]),
                        formatMoney(currency, magnitude));
    } else {
      why = fmt::format("money in or out unknown: {} has no sign{} and {}", formatMoney(currency, magnitude),
                        s.by == SaidBy::kType ? ", its type says neither way" : "",
                        t.balance.empty() ? "no balance beside it" : "its balance does not say");
    }
    if (sign == 0) {
      notRead(t, why);
      dropped = true;
      continue;
    }
    if (steps[k] == Step::kOther && magnitude != 0) {
      if (++offChainCount <= kSaidEach)
        offChainWhy.push_back(
            fmt::format("line {}: its balance moved by {}, not by its amount {}; counted as {}",
                        t.source_line, formatMoney(currency, moved[k]), formatMoney(currency, magnitude),
                        sign > 0 ? "money in" : "money out"));
      offChain.push_back({kept, moved[k]});
    }
    t.amount_cents = sign * magnitude;
    if (kept != k) st.transactions[kept] = std::move(t);
    kept++;
  }
  st.transactions.resize(kept);
  if (offChainCount > 0 && offChainCount <= kSaidEach) {
    for (size_t j = 0; j < offChain.size(); j++) {
      const StatementTransaction& t = st.transactions[offChain[j].first];
      checkLine(st, t.source_line, t.date.view(), std::move(offChainWhy[j]));
    }
  } else if (offChainCount > kSaidEach) {
    const StatementTransaction& first = st.transactions[offChain.front().first];
    checkLine(st, first.source_line, first.date.view(),
              fmt::format("the running balance does not follow {} of the {} lines, from line {}: each is "
                          "counted as written",
                          offChainCount, kept, first.source_line));
  }
  auto byLine = [](const auto& a, const auto& b) { return a.source_line < b.source_line; };
  std::stable_sort(st.lines_to_check.begin(), st.lines_to_check.end(), byLine);
  if (dropped) std::stable_sort(st.lines_not_read.begin(), st.lines_not_read.end(), byLine);
}
}  // namespace tools::ledger::internal
