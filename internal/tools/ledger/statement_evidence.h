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
  // Every cell's decimal mark only.
  void addMarks(const std::vector<std::string>& cells);
  // One date text d/m/yyyy or d-m-yyyy.
  void voteDate(std::string_view p);

  bool euro() const { return commaSamples > pointSamples; }
  bool dayFirstDates() const { return dayFirst > monthFirst; }
};

// The date order of a statement's slash and dashed dates: the one its dates vote for (a date
// whose first or second number is above 12, the statement's period line too); on a tie,
// day-first where the statement writes decimal commas or counts in euros or pounds, else
// month-first. Sets the statement's date_order_note where it holds such dates, and
// date_order_guessed where no date told.
bool decideDateOrder(const StatementVotes& votes, bool euro, std::string_view currency, StatementFile& st);

// The sign a type cell gives when the cell is a direction word by itself: -1 money out
// ("Debit", "DR", "Soll", "Withdrawal"), +1 money in ("Credit", "CR", "Haben", "Deposit"), 0 for
// anything else ("DEBIT_CARD", "Direct Debit" and "ACH_CREDIT" name a channel).
int signFromTypeCell(std::string_view cell);

// The sign an amount cell is written with, currency marks around the number aside ("$-45.90",
// "EUR -500,00", "-3,20 €"): -1 for a minus before or after the number or for parentheses, +1
// for a plus before or after it, -2 and +2 for a way written in words after it ("45.90 DR",
// "12.00 CR", "25.00 S", "25.00 H"), 0 for a bare number.
int writtenSign(std::string_view cell);

// A balance row among the money lines: the balance after the first `lines` of them.
struct BalanceAnchor {
  size_t lines = 0;
  int64_t cents = 0;
};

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
// `scratch` is the caller's buffer for that text, kept from line to line. A row is a balance
// only by its own words: one whose phrase has another word before it ("Interest on closing
// balance"), a payee after it ("Final balance payment City Water") or a number of its own
// ("NEW BALANCE #0123") is a payment.
BalanceRow balanceRowKind(std::string_view description, std::string_view dateCell, std::string& scratch);

// A row's kind by its words and its place: a balance named with no side ("Saldo") is the
// opening before any money line (`linesBefore` of them were read), else the closing. Never
// kBare.
BalanceRow statementRowKind(std::string_view description, std::string_view dateCell, std::string& scratch,
                            size_t linesBefore, bool hasOpening);

// Notes a balance row that stands after `linesBefore` money lines: the statement's opening is
// the one before its first money line (or the first one), its closing the last; every balance
// row is kept in `anchors`, for the line after it to be held against. A statement of several
// periods or pages states a balance on each.
void noteBalanceRow(StatementFile& st, std::vector<BalanceAnchor>& anchors, BalanceRow kind, int64_t cents,
                    size_t linesBefore);

// True when the whole words of a lower-cased text (a line before a statement's lines, its
// file name) say the account is a card's: "Visa", "Mastercard", "Amex", "American Express",
// "credit card", "card account". "ricardo_checking" and "Card Last Four Digits" say nothing, and
// a debit or prepaid card ("Visa Debit") is a bank account's.
bool namesACard(std::string_view lower);

// The most counted key of a tally, the first in byte order among equals; empty when none.
std::string mostCounted(const std::map<std::string, size_t>& tally);

// What a line's own cells say of the way its money went, and by what.
enum class SaidBy : uint8_t {
  kNothing,
  kWrittenSign,  // a minus, parentheses or a plus written with the amount
  kWay,          // CR, DR, H or S written after the amount
  kColumn,       // the money-in or money-out column it stands in
  kType,         // a type cell that is a direction word by itself ("Debit", "CR", "Haben")
  kCardPayment,  // a minus on a card account's export: a payment or a refund, money in
  kBareAmount,   // no sign: the file's convention for a bare amount (sign), where it has one
};
// Two bytes a line: a statement of a million lines keeps a million of them while it is read.
struct SaidSign {
  int8_t sign = 0;  // -1 money out, +1 money in, 0 not said
  SaidBy by = SaidBy::kNothing;
};

// What the line's own cells wrote, as against what the file's convention gives a bare amount.
inline bool written(const SaidSign& s) { return s.sign != 0 && s.by != SaidBy::kBareAmount; }

// How a file writes the lines of an amount column, decided once for the file.
struct SignConventions {
  // The way of a bare amount: +1 where the file writes money out with a minus, -1 where it
  // writes money in with a plus or is a card account's, 0 where the balance alone can say.
  int bareSign = 0;
  // A card account's: a bare amount is a charge, a minus a payment, and its balance is what is
  // owed, which rises with a charge.
  bool cardAccount = false;
};

// What an amount written with `written` (writtenSign) beside a type cell that says `typed`
// (signFromTypeCell) says of its line: what is written first, then the type, then the file's
// convention for a bare amount. `disagree` is set when the written sign and the type say
// opposite ways ("-40.00" typed credit); the written sign holds.
SaidSign saidSign(int written, int typed, const SignConventions& file, bool* disagree);

// What a line's own cells said of it, for a reason: "written as money out", "typed money in".
std::string whatWasSaid(const SaidSign& said);

// Gives every line its sign. What the line writes is its sign (a sign with its amount, its
// column, its type, a card account's minus); the running balance decides only a bare amount
// (the way its balance stepped, against the line before it in the order the file's lines are
// written in: oldest or newest first, a day's lines either way, whichever the balances fit
// most); a bare amount whose balance does not say takes the file's convention. The balances
// check the rest: a written sign its balance step goes against is counted as written and
// listed in lines_to_check naming both, and lines whose balance moved by another amount than
// theirs are said (each, or in one row when there are many). Only a bare amount that nothing
// places is taken out of the lines and listed as not read. `said` is parallel to the lines;
// `euro` reads their balances.
// `accounts`, when not empty, is parallel to the lines too: the account each line is of (an
// export of several accounts, one Account column), whose balances chain apart.
void signLines(StatementFile& st, const std::vector<SaidSign>& said,
               const std::vector<BalanceAnchor>& anchors, bool euro, const SignConventions& file,
               const std::vector<uint8_t>& accounts = {});

// Adds a counted line to lines_to_check (at most kMaxLinesNotRead of them, the rest counted).
void checkLine(StatementFile& st, int sourceLine, std::string_view date, std::string reason);

}  // namespace tools::ledger::internal
