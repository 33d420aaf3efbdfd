#include "internal/tools/ledger/statement_evidence.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/money.h"

namespace tools::ledger::internal {

void StatementVotes::add(const std::vector<std::string>& cells) {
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

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// True when the lower-cased text holds `word` with no ASCII letter right before or after it.
bool holdsWord(std::string_view lower, std::string_view word) {
  for (size_t pos = lower.find(word); pos != std::string_view::npos; pos = lower.find(word, pos + 1)) {
    size_t end = pos + word.size();
    if ((pos == 0 || !asciiLetter(lower[pos - 1])) && (end >= lower.size() || !asciiLetter(lower[end])))
      return true;
  }
  return false;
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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace tools::ledger::internal
