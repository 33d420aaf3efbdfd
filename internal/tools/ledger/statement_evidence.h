// What a statement's own text says of its lines, shared by the CSV and the PDF reader: the
// date order and decimal mark its cells vote for, the way each line's money went (its written
// sign, its type cell, its running balance) and what kind of row a row is (a money line, the
// opening or the closing balance). Each reader gathers the evidence; the rules that weigh it
// live here once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/ledger/statements.h"

namespace tools::ledger::internal {

// The votes of a statement's cells or dates, gathered one record at a time.
struct StatementVotes {
  // Decimal marks: trimmed cells holding a digit that end in digit,dd or digit.dd.
  size_t commaSamples = 0, pointSamples = 0;
  // Slash or dashed dates d/m/yyyy whose first or second number is above 12.
  int dayFirst = 0, monthFirst = 0;
  size_t numericDates = 0;  // every slash or dashed date seen

  // Every cell's decimal mark, and the slash and dashed dates among the cells split at commas,
  // semicolons and tabs.
  void add(const std::vector<std::string>& cells);
  // One date text d/m/yyyy or d-m-yyyy.
  void voteDate(std::string_view p);

  bool euro() const { return commaSamples > pointSamples; }
  bool dayFirstDates() const { return dayFirst > monthFirst; }
};

// The sign a type cell gives: -1 money out (debit, DR, Soll), +1 money in (credit, CR, Haben),
// 0 when it names neither or both. Words are read apart ("Direct debit", "ACH_CREDIT").
int signFromTypeCell(std::string_view cell);

// The sign an amount cell is written with: -1 for a minus before or after the number or for
// parentheses, +1 for a leading plus, 0 for a bare number.
int writtenSign(std::string_view cell);

// True when the lower-cased text holds `word` with no ASCII letter right before or after it.
bool holdsWord(std::string_view lower, std::string_view word);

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

// The kind of balance row the row's description and date cells make, read in lower case;
// `scratch` is the caller's buffer for that text, kept from line to line.
BalanceRow balanceRowKind(std::string_view description, std::string_view dateCell, std::string& scratch);

// The opening (kOpening) or closing balance of the statement set, replacing one read before.
void setBalance(StatementFile& st, BalanceRow kind, int64_t cents);

// The most counted key of a tally, the first in byte order among equals; empty when none.
std::string mostCounted(const std::map<std::string, size_t>& tally);

// How a bare amount beside a type cell is signed, and what is said when it cannot be:
// `written` the sign the amount cell is written with, `typed` the one its type names (0 for
// neither), `bareIsIn` whether the file writes money out with a minus (so a bare amount whose
// type says neither is money in).
enum class TypedSign { kAsWritten, kAsTyped, kUnclear, kUnknown };
TypedSign typedSign(int written, int typed, bool bareIsIn);

// A line's running balance, when it has one that reads.
struct runningBalance {
  int64_t cents = 0;
  bool known = false;
};

// Gives each line the sign its balance says (`unsignedAt` marks the lines whose amount carries
// no sign; the others keep theirs), and lists the unsigned ones no balance places as lines not
// read, taking them out of the statement's lines.
void signUnsignedLines(StatementFile& st, const std::vector<runningBalance>& balances,
                       const std::vector<bool>& unsignedAt);

}  // namespace tools::ledger::internal
