// Every statement we hold, each alone in a folder through the budget of 2024: its money in and
// out per currency and the rows that need a look. The files are this folder's statement
// fixtures and the hand-made statements of the corpus (testdata/corpus/statements), whose
// READMEs give the outcome each should have. A rule of signs, balances, currencies or dates
// that moves any row changes that row, with the reason, in the same change.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/tools/ledger/budget.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxpack.h"

namespace tools::ledger {
namespace {

namespace fs = std::filesystem;

// One expected outcome of a statement file, as written in the table below: the money text, the
// needs-a-look reasons and the balance check sentences that BuildBudget gives for that file alone.
// EveryStatementGivesItsRow compares all three parts, and rowText prints an outcome back in this
// same brace shape, so a changed row can be pasted over the old one.
struct Row {
  const char* file;                // under testdata/statements/ ("fixture/...") or the corpus ("set-N/...")
  const char* money;               // per currency: "$2,000.00 in, $625.90 out", joined by "; "
  std::vector<const char*> looks;  // the reasons of its needs-a-look rows, in their order
  // The empty default lets a row be written with only three braced parts. rowText leaves out the
  // fourth list when it is empty, so a printed row and a hand-written one have the same shape.
  std::vector<const char*> checks = {};  // its balance check sentences, without the file's name
};

// Maps a row's file name to the file on disk. A name starting with "fixture/" (eight characters,
// cut off by substr) lies under the test data's statements folder, and any other name lies under
// the corpus's. Example: "fixture/banks/lloyds.csv" gives <testdata>/statements/banks/lloyds.csv,
// and "set-3/sbi_export.csv" gives <corpus>/statements/set-3/sbi_export.csv. EveryFileHasARow
// names the files it finds with the same two forms, so a listed name always leads back to its
// file.
std::string pathOf(const std::string& file) {
  if (file.starts_with("fixture/"))
    return std::string(CORVALEN_TESTDATA_DIR) + "/statements/" + file.substr(8);
  // Corpus names keep their set folder, so files of the same base name in different sets stay
  // apart in the table, even though budgetOf copies only the base name.
  return std::string(CORVALEN_CORPUS_DIR) + "/statements/" + file;
}

// What one budget run of a single file gives, in the three parts a Row holds. The strings are
// owned, so an outcome can be compared with a row's texts and printed by rowText.
struct Outcome {
  std::string money;
  std::vector<std::string> looks;
  std::vector<std::string> checks;
};

// Writes a string as a C++ string literal for rowText. It wraps the text in double quotes and puts
// a backslash before each double quote and each backslash, passing every other byte as it is, so
// UTF-8 signs such as € stay as written. Example: not understood: "Spent" becomes "not understood:
// \"Spent\"".
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the double quote and the backslash get a backslash before them. The check comes before
    // the character is appended, so the escape lands in front of it.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs the budget of 2024 over one statement file alone and turns the result into the table's
// texts. The file is copied into a fresh temporary folder, so no other statement joins the run and
// each row depends only on its own file. When BuildBudget fails, the money text is "error: "
// followed by the error's message, and the looks and checks stay empty, so such a row compares as
// exactly that text.
Outcome budgetOf(const std::string& file) {
  platform::TempDir dir("table");
  // Only the file name is kept: "set-3/sbi_export.csv" is copied as sbi_export.csv at the top of
  // the folder, so the budget sees the base name and no set folder.
  fs::copy_file(pathOf(file), dir.Join(fs::path(file).filename().string()));
  auto r = BuildBudget(dir.path(), 2024, false, "", false);
  Outcome o;
  if (!r) {
    o.money = "error: " + r.error().message();
    return o;
  }
  // The currencies come from both maps into an ordered set. A currency with money only in or only
  // out still gets both halves ("$0.00 in"), and the currencies are listed in the byte order of
  // the maps' keys. The mixed-currency rows show the result: €, £, ¥ and then $, and "CA$" before
  // "$".
  std::set<std::string> currencies;
  for (const auto& [c, v] : r->summary.money_in) currencies.insert(c);
  for (const auto& [c, v] : r->summary.money_out) currencies.insert(c);
  for (const std::string& c : currencies) {
    // A currency absent from one of the two maps counts as zero cents there, which formatMoney
    // writes as "$0.00".
    auto cents = [&](const CentsMap& m) {
      auto it = m.find(c);
      return it == m.end() ? int64_t(0) : it->second;
    };
    // Currencies are joined by "; ", which the table's money texts follow exactly. A file with no
    // money in or out at all gives an empty money text, as the "not understood" and "no header
    // row" rows show.
    if (!o.money.empty()) o.money += "; ";
    o.money += formatMoney(c, cents(r->summary.money_in)) + " in, " +
               formatMoney(c, cents(r->summary.money_out)) + " out";
  }
  // The reasons keep the order BuildBudget gives them in. EXPECT_EQ on the two vectors compares
  // that order too, so a row's looks must be listed in the same order.
  for (const auto& n : r->needs_look) o.looks.push_back(n.reason);
  for (const auto& c : r->balance_checks) {
    // Each check sentence begins with the file's name and ": ". Cutting that prefix keeps file
    // names out of the table. A sentence without the prefix is kept whole.
    const std::string name = c.file_name + ": ";
    o.checks.push_back(c.result.starts_with(name) ? c.result.substr(name.size()) : c.result);
  }
  return o;
}

// The row an outcome makes, as it is written in the table.
std::string rowText(const std::string& file, const Outcome& o) {
  // Prints a vector of texts as a braced list of literals: {"a", "b"}, or {} when the vector is
  // empty.
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "{";
    // The comma and space go before each element after the first, so no separator trails the last
    // element.
    for (size_t k = 0; k < v.size(); k++) out += (k ? ", " : "") + literal(v[k]);
    return out + "}";
  };
  // A row is printed indented four spaces, as the table's rows are written, with the file and
  // money text as literals and the looks list always present.
  std::string row = "    {" + literal(file) + ", " + literal(o.money) + ", " + list(o.looks);
  // The checks list is added only when there are checks, matching Row's empty default, so a
  // printed row equals the way it would be written by hand.
  if (!o.checks.empty()) row += ", " + list(o.checks);
  // Each row ends with a comma and a newline, so EveryFileHasARow can concatenate many rows into
  // lines ready to paste into the table.
  return row + "},\n";
}

// The table of every statement file's expected outcome. It is built once, on the first call, as a
// function-local static and shared by both tests that read it. Its file names must match what
// EveryFileHasARow finds on disk: the "fixture/" prefix for test data and no prefix for the
// corpus.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      // clang-format off
    {"fixture/account-line-currency.csv", "€1,500.00 in, €5.00 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"fixture/balance-words.csv", "$500.00 in, $1,555.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/banks/balance-words-2.csv", "$2.31 in, $89.99 out", {"currency not stated; counted as USD"}},
    {"fixture/banks/chase-refund.csv", "$20.00 in, $34.50 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/banks/disagree.csv", "$0.00 in, $67.00 out", {"line 3: $12.00 written as money out but its balance went up; counted as written", "currency not stated; counted as USD"}},
    {"fixture/banks/kontostand.csv", "€1,950.00 in, €800.00 out", {"currency not stated; counted as EUR"}, {"lines add up to the bank's closing balance."}},
    {"fixture/banks/lloyds.csv", "$250.00 in, $27.50 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/banks/nationwide.csv", "£250.00 in, £27.50 out", {}},
    {"fixture/banks/not-understood.csv", "", {"header row names no amount column; not understood: \"Spent\", \"Received\""}},
    {"fixture/banks/one-minus.csv", "$0.00 in, $545.90 out", {"currency not stated; counted as USD"}},
    {"fixture/banks/revolut.csv", "£100.00 in, £10.50 out", {}},
    {"fixture/banks/ricardo_checking_2024.csv", "$2,000.00 in, $6.40 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/banks/stripe_payments.csv", "$112.50 in, $0.00 out", {}},
    {"fixture/banks/two-months.csv", "$1,840.00 in, $1,060.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/banks/wise.csv", "£2,550.00 in, £45.20 out", {}},
    {"fixture/bom.csv", "$5.00 in, $0.00 out", {"currency not stated; counted as USD"}},
    {"fixture/card-export.csv", "$50.31 in, $50.31 out", {"currency not stated; counted as USD"}},
    {"fixture/code-in-description.csv", "$1,500.00 in, $5.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/debit-and-credit-filled.csv", "$15.00 in, $12.00 out", {"line 4 not read (debit and credit both \"7.00\")", "currency not stated; counted as USD"}},
    {"fixture/debit-credit.csv", "$0.00 in, $5.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/dollars-with-euro-description.csv", "$2,000.00 in, $5.85 out", {}},
    {"fixture/empty.csv", "", {"empty file"}},
    {"fixture/euro-with-a-dollar-line.csv", "€3,000.00 in, €800.00 out; $2,500.00 in, $0.00 out", {}},
    {"fixture/german.csv", "€0.00 in, €753.50 out", {"line 4 not read (date \"31.02.2024\")", "currency not stated; counted as EUR"}},
    {"fixture/in-out.csv", "$100.00 in, $17.00 out", {"currency not stated; counted as USD"}},
    {"fixture/mixed-currencies.csv", "€0.00 in, €300.00 out; £0.00 in, £40.00 out; ¥0.00 in, ¥5,000.00 out; $2,500.00 in, $60.00 out", {}},
    {"fixture/monzo.csv", "£1,500.00 in, £4.50 out", {}},
    {"fixture/n26.csv", "€2,800.00 in, €23.40 out", {}},
    {"fixture/no-amount.csv", "", {"no header row"}},
    {"fixture/no-date-column.csv", "", {"header row names no date column"}},
    {"fixture/shapes/amex.csv", "$544.99 in, $430.62 out", {"currency not stated; counted as USD"}},
    {"fixture/shapes/ancien-solde.csv", "$0.00 in, $500.00 out", {"currency not stated; counted as USD"}},
    {"fixture/shapes/bom-minus-after-dollar.csv", "$10.00 in, $4.50 out", {}},
    {"fixture/shapes/brought-forward-dr.pdf", "$1,000.00 in, $45.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"fixture/shapes/card-member-one-each.csv", "$86.12 in, $86.12 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/shapes/card-owed-balance.csv", "$120.00 in, $75.90 out", {"currency not stated; counted as USD"}},
    {"fixture/shapes/date-in-description.csv", "£2,012.00 in, £45.90 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"fixture/shapes/discover.csv", "$150.00 in, $45.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/shapes/euro-github-in-dollars.pdf", "€3,000.00 in, €1,223.05 out", {}},
    {"fixture/shapes/euro-minus-after-mark.csv", "€3,000.00 in, €550.40 out", {}},
    {"fixture/shapes/euro-one-dollar-line.pdf", "€3,000.00 in, €1,245.90 out; $0.00 in, $25.00 out", {}},
    {"fixture/shapes/gbp-amazon-in-euros.pdf", "£2,000.00 in, £84.52 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"fixture/shapes/halifax-newest-first-days-posted.csv", "$2,000.00 in, $580.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/shapes/ingaende-saldo.csv", "$0.00 in, $500.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/shapes/minus-after-dollar-sign.csv", "$2,000.00 in, $557.90 out", {"dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/shapes/plus-credits-bare-debits.csv", "$2,000.00 in, $625.90 out", {"currency not stated; counted as USD"}},
    {"fixture/shapes/plus-credits-bare-debits.pdf", "$2,000.00 in, $545.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"fixture/shapes/saldo-iniziale.csv", "$0.00 in, $500.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/shapes/solde-precedent.csv", "$0.00 in, $512.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"fixture/shapes/sorted-by-amount.csv", "$2,000.00 in, $630.40 out", {"line 4: its balance moved by -$1,000.00, not by its amount $45.90; counted as money out", "line 5: its balance moved by $920.00, not by its amount $80.00; counted as money out", "line 6: its balance moved by -$924.50, not by its amount $4.50; counted as money out", "currency not stated; counted as USD"}},
    {"fixture/shapes/stripe-usd-and-cad.csv", "CA$80.00 in, CA$0.00 out; $132.50 in, $0.00 out", {}},
    {"fixture/shapes/trans-date-checking.csv", "$2,000.00 in, $45.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/shapes/two-accounts.csv", "$2,101.20 in, $547.90 out", {"currency not stated; counted as USD"}},
    {"fixture/shapes/us-checking-hotel-in-euros.pdf", "$2,000.00 in, $774.42 out", {"dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/shapes/usd-minus-after-code.csv", "$2,000.00 in, $545.90 out", {}},
    {"fixture/shapes/visa-debit-checking.csv", "$2,000.00 in, $545.90 out", {"currency not stated; counted as USD"}},
    {"fixture/shapes/visa-statement-bare-charges.pdf", "$120.00 in, $75.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"fixture/slash-day-first.csv", "$11.00 in, $0.00 out", {"line 5 not read (date \"02/13/2024\")", "currency not stated; counted as USD"}},
    {"fixture/slash-month-first.csv", "$3.00 in, $0.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"fixture/tie.csv", "", {"no header row"}},
    {"fixture/unsigned-newest-first.csv", "$2,000.00 in, $800.00 out", {"line 4 not read (money in or out unknown: $50.00 has no sign and its balance does not say)", "currency not stated; counted as USD"}},
    {"fixture/unsigned-with-balance.csv", "$2,000.00 in, $800.00 out", {"line 5 not read (money in or out unknown: $5.00 has no sign and no balance beside it)", "currency not stated; counted as USD"}},
    {"set-1/csv_amount_without_date.csv", "$5,000.00 in, $20.00 out", {"line 3 not read (no date)", "currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-1/csv_closing_opening_words.csv", "$5,000.00 in, $4,780.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-1/csv_type_column_one_negative.csv", "$2,000.00 in, $1,295.00 out", {"line 5: amount \"-15.00\" but type \"credit\"; counted as written", "currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-1/csv_type_debit_written_positive.csv", "$2,000.00 in, $1,280.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_balance_forward_words.csv", "$0.00 in, $50.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-2/csv_beginsaldo_eindsaldo.csv", "$0.00 in, $50.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-2/csv_debit_and_credit_both_filled.csv", "$2,025.00 in, $1,300.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_dollar_amounts_one_eur_word.csv", "$3,000.00 in, $1,281.35 out", {"dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_final_balance_payment.csv", "$2,000.00 in, $1,580.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_kontosaldo.csv", "$0.00 in, $50.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_mixed_currency_column.csv", "€0.00 in, €300.00 out; £0.00 in, £100.00 out; ¥0.00 in, ¥5,000.00 out; $2,000.00 in, $50.00 out", {"dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_mixed_currency_column_mostly_eur.csv", "€3,000.00 in, €1,200.00 out; $0.00 in, $2,500.00 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"set-2/csv_rupee_money_out.csv", "$50,000.00 in, $450.00 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-2/csv_saldo_inicial_final.csv", "$0.00 in, $50.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-2/csv_solde_initial_final.csv", "$0.00 in, $50.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-2/csv_summary_block_final_balance_payment.csv", "$2,000.00 in, $130.00 out", {"currency not stated; counted as USD"}},
    {"set-2/pdf_statement_day_first_dates.pdf", "£2,000.00 in, £545.90 out", {}, {"lines add up to the bank's closing balance."}},
    {"set-2/pdf_statement_euro_dashed_dates.pdf", "€3,000.00 in, €1,245.90 out", {"currency not stated; counted as EUR", "dates read day-first (DD/MM/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-2/pdf_statement_unsigned_paid_out.pdf", "$2,000.00 in, $545.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/barclays_export.csv", "$2,000.00 in, $165.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/chase_checking_export.csv", "$2,024.99 in, $105.75 out", {"currency not stated; counted as USD"}},
    {"set-3/csv_alter_neuer_kontostand.csv", "€0.00 in, €50.00 out", {"currency not stated; counted as EUR"}, {"lines add up to the bank's closing balance."}},
    {"set-3/csv_amount_cells_dollar_prefixes.csv", "$2,000.00 in, $0.00 out", {"line 3 not read (amount \"-CA$300.00\")", "line 4 not read (amount \"-NZ$20.00\")", "line 5 not read (amount \"-R$50.00\")", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/csv_balance_word_payees.csv", "$2.31 in, $441.50 out", {"currency not stated; counted as USD"}, {"These lines don't add up to the bank's closing balance: $106.29 is missing."}},
    {"set-3/csv_currency_cells_dollar_prefixes.csv", "A$0.00 in, A$20.00 out; CA$0.00 in, CA$300.00 out; $2,000.00 in, $50.00 out", {"dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/csv_currency_column_missing_cells.csv", "€3,000.00 in, €1,264.50 out; £0.00 in, £100.00 out; $0.00 in, $250.00 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"set-3/csv_header_symbol_only.csv", "£2,000.00 in, £71.70 out", {}},
    {"set-3/csv_monthly_opening_bal.csv", "$0.00 in, $110.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-3/csv_monthly_opening_balance_full.csv", "$0.00 in, $110.00 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-3/csv_nbsp_thousands.csv", "€2,500.00 in, €1,280.46 out", {"currency not stated; counted as EUR"}},
    {"set-3/csv_new_balance_merchant.csv", "$2,002.31 in, $139.99 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/csv_picardie_line_before_header.csv", "$2,000.00 in, $625.90 out", {"currency not stated; counted as USD"}},
    {"set-3/csv_space_thousands.csv", "€2,500.00 in, €1,280.46 out", {"currency not stated; counted as EUR"}},
    {"set-3/csv_symbols_before_after.csv", "€2,015.00 in, €905.20 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"set-3/csv_unsigned_balance_equal_amounts_gap.csv", "$2,200.00 in, $245.90 out", {"line 4 not read (its balance moved by -$300.00, not by its amount $200.00)", "currency not stated; counted as USD"}},
    {"set-3/csv_unsigned_balance_first_two_equal.csv", "$2,000.00 in, $503.20 out", {"line 2 not read (money in or out unknown: $3.20 has no sign and its balance does not say)", "currency not stated; counted as USD"}},
    {"set-3/csv_unsigned_balance_missing_line.csv", "$2,000.00 in, $245.90 out", {"line 4 not read (its balance moved by -$700.00, not by its amount $200.00)", "currency not stated; counted as USD"}},
    {"set-3/csv_unsigned_balance_newest_first.csv", "$2,000.00 in, $625.90 out", {"currency not stated; counted as USD"}},
    {"set-3/csv_unsigned_balance_newest_first_last_two_equal.csv", "$2,000.00 in, $503.20 out", {"line 5 not read (money in or out unknown: $3.20 has no sign and its balance does not say)", "currency not stated; counted as USD"}},
    {"set-3/csv_unsigned_balance_oldest_first.csv", "$2,000.00 in, $625.90 out", {"currency not stated; counted as USD"}},
    {"set-3/csv_unsigned_one_minus_line.csv", "$2,000.00 in, $550.90 out", {"currency not stated; counted as USD"}},
    {"set-3/hdfc_export.csv", "", {"header row names no amount column; not understood: \"Chq./Ref.No.\", \"Value Dt\", \"Withdrawal Amt.\", \"Deposit Amt.\", \"Closing Balance\""}},
    {"set-3/lloyds_export.csv", "$2,000.00 in, $1,045.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/monzo_export.csv", "£2,000.00 in, £575.89 out", {}},
    {"set-3/monzo_export_legacy.csv", "£2,000.00 in, £54.52 out", {}},
    {"set-3/n26_export.csv", "€3,000.00 in, €255.05 out", {}},
    {"set-3/n26_export_legacy.csv", "€3,000.00 in, €209.15 out", {}},
    {"set-3/nationwide_export.csv", "£2,000.00 in, £591.80 out", {}},
    {"set-3/pdf_ambiguous_dates_gbp_header.pdf", "£2,000.00 in, £545.90 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_ambiguous_lines_period_day_first.pdf", "£2,000.00 in, £545.90 out", {}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_carried_brought_forward_pages.pdf", "$2,000.00 in, $625.90 out", {"currency not stated; counted as USD"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_cr_dr_suffix.pdf", "$2,000.00 in, $545.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_credit_suffix_balance_taken.pdf", "$2,025.00 in, $545.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_day_end_balances.pdf", "$2,000.00 in, $500.00 out", {"line 4 not read (money in or out unknown: $45.90 has no sign and no balance beside it)", "line 5 not read (money in or out unknown: $3.20 has no sign and its balance does not say)", "currency not stated; counted as USD"}, {"These lines don't add up to the bank's closing balance: $49.10 is missing. Some lines may not have been read."}},
    {"set-3/pdf_euro_after_issue_form.pdf", "€2,000.00 in, €812.50 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_euro_dotted_dates.pdf", "€3,000.00 in, €1,212.50 out", {"currency not stated; counted as EUR"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_euro_symbol_after.pdf", "", {"line 3 not read (its balance moved by €987.50, not by its amount €1.00)", "line 4 not read (its balance moved by -€800.00, not by its amount €1.00)", "line 5 not read (its balance moved by €0.00, not by its amount €3.00)", "no transaction lines read"}, {"These lines don't add up to the bank's closing balance: €187.50 is extra. Some lines may not have been read."}},
    {"set-3/pdf_gbp_header_after_lines.pdf", "£2,000.00 in, £545.90 out", {}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_gbp_in_balance_line.pdf", "£2,000.00 in, £545.90 out", {}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_gbp_only_in_balances.pdf", "£2,000.00 in, £545.90 out", {}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_new_balance_purchase.pdf", "$2,000.99 in, $589.99 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_no_balance_number_in_desc.pdf", "$2,000.00 in, $549.40 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/pdf_plus_euro_before.pdf", "€2,000.00 in, €812.50 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_signed_cr_suffix_balance_as_amount.pdf", "$2,000.00 in, $545.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_trailing_minus.pdf", "€3,000.00 in, €1,245.90 out", {"currency not stated; counted as EUR"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_unsigned_first_two_equal.pdf", "$2,000.00 in, $503.20 out", {"line 3 not read (money in or out unknown: $3.20 has no sign and its balance does not say)", "currency not stated; counted as USD"}},
    {"set-3/pdf_unsigned_newest_first.pdf", "$2,000.00 in, $545.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}},
    {"set-3/pdf_unsigned_one_minus_line.pdf", "$2,000.00 in, $550.90 out", {"currency not stated; counted as USD", "dates read month-first (MM/DD/YYYY): no date in the statement says which"}, {"lines add up to the bank's closing balance."}},
    {"set-3/pdf_word_month_dates.pdf", "", {"no transaction lines read"}},
    {"set-3/revolut_export.csv", "£1,000.00 in, £159.90 out", {}},
    {"set-3/ricardo_checking_2024.csv", "$2,000.00 in, $625.90 out", {"currency not stated; counted as USD"}},
    {"set-3/sbi_export.csv", "$50,000.00 in, $450.00 out", {"currency not stated; counted as USD"}},
    {"set-3/starling_export.csv", "£2,000.00 in, £580.90 out", {"dates read day-first (DD/MM/YYYY): no date in the statement says which"}},
    {"set-3/wise_export.csv", "£2,000.00 in, £645.90 out", {}},
    {"set-3/wise_export_mostly_received.csv", "€2,950.00 in, €45.90 out", {}},
      // clang-format on
  };
  return kRows;
}

// Each test of this suite runs with CORVALEN_CATEGORIES_FILE set to a path inside the suite's own
// temporary folder, so the budget and tax pack runs see that path rather than any value the
// environment held. tmp_ is a member, so it exists before SetUp joins a path onto it and lasts
// until after TearDown.
class StatementTable : public ::testing::Test {
 protected:
  // The third argument of setenv, 1, replaces a value that is already set. TearDown unsets the
  // variable afterwards, so the value does not carry over into tests that run later in the same
  // process.
  void SetUp() override { setenv("CORVALEN_CATEGORIES_FILE", tmp_.Join("categories.json").c_str(), 1); }
  void TearDown() override { unsetenv("CORVALEN_CATEGORIES_FILE"); }
  platform::TempDir tmp_{"table-home"};
};

// Every row's file is run through budgetOf and its three parts are compared with EXPECT rather
// than ASSERT, so one changed row does not hide the others.
TEST_F(StatementTable, EveryStatementGivesItsRow) {
  for (const Row& row : rows()) {
    // SCOPED_TRACE adds the row's file name to every failure raised in this pass of the loop.
    SCOPED_TRACE(row.file);
    Outcome o = budgetOf(row.file);
    // The rows hold const char* texts. Copying them into std::string vectors makes EXPECT_EQ
    // compare the texts and not the pointers.
    const std::vector<std::string> looks(row.looks.begin(), row.looks.end());
    const std::vector<std::string> checks(row.checks.begin(), row.checks.end());
    // The money is compared as one text, so the currency order and the "; " join are part of what
    // each row pins down.
    EXPECT_EQ(o.money, row.money);
    EXPECT_EQ(o.looks, looks);
    EXPECT_EQ(o.checks, checks);
    // On any mismatch, the row the file gives today is printed in table form, so the new outcome
    // can be checked and pasted in place of the old row.
    if (o.money != row.money || o.looks != looks || o.checks != checks)
      ADD_FAILURE() << "the row it gives:\n" << rowText(row.file, o);
  }
}

// Every statement of the corpus and every fixture has its row.
TEST_F(StatementTable, EveryFileHasARow) {
  // The names the table lists, held in a set so each file found on disk is looked up once.
  std::set<std::string> listed;
  for (const Row& row : rows()) listed.insert(row.file);
  std::vector<std::string> missing;
  // Walks a folder and every folder below it, keeping only regular files that end in .csv or .pdf,
  // so READMEs and other files need no row.
  auto look = [&](const fs::path& root, const std::string& prefix) {
    // A root that does not exist makes recursive_directory_iterator throw, which fails the test
    // rather than passing it with nothing found.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".csv" && ext != ".pdf")) continue;
      // The name is the prefix plus the path relative to the walked folder. For example,
      // <corpus>/statements/set-3/wise_export.csv gives "set-3/wise_export.csv", the same form
      // pathOf turns back into the file.
      const std::string name = prefix + fs::relative(e.path(), root).string();
      if (!listed.count(name)) missing.push_back(name);
    }
  };
  // Test data files are named with "fixture/" and corpus files with no prefix, the same two forms
  // pathOf reads.
  look(fs::path(CORVALEN_TESTDATA_DIR) / "statements", "fixture/");
  look(fs::path(CORVALEN_CORPUS_DIR) / "statements", "");
  // Sorting lists the files in the message in the same order on every run, whatever order the
  // directory walk yields.
  std::sort(missing.begin(), missing.end());
  std::string rowsToAdd;
  // Each file without a row is run through budgetOf, so the failure message holds rows with
  // today's outcome, ready to check against the file's README and add.
  for (const std::string& m : missing) {
    rowsToAdd += rowText(m, budgetOf(m));
  }
  // Only files without a row fail here. A row whose file no longer exists fails instead in
  // EveryStatementGivesItsRow, where fs::copy_file throws on a missing source.
  EXPECT_TRUE(missing.empty()) << "files without a row; what they give today:\n" << rowsToAdd;
}

// Receipts, invoices and credit notes, each alone in a folder through the tax pack of 2024: the
// corpus's invoice and receipt texts and the shapes that were counted wrong. Each row: the
// document's counted total per currency, its type and date as counted, and its needs-a-look
// rows.
struct TaxRow {
  const char* name;  // a corpus file ("set-N/...") or a name for `text`
  const char* text;  // nullptr: the corpus file
  // The documents counted, each written as its type, date, total and currency and joined by "; "
  // in the order the tax pack lists them. Example: "invoice 2024-03-12 $245.00 USD".
  const char* counted;
  // The needs-a-look reasons in order, or {} when the document needs none.
  std::vector<const char*> looks;
};

// Each bill runs alone through the tax pack of 2024. A row with no text is copied from the corpus,
// and a row with text is written as a file of that name. The counted documents and needs-a-look
// reasons are then compared with the row.
TEST_F(StatementTable, EveryBillGivesItsTaxPackRow) {
  // Rows with text carry whole documents inline, each written under the base name of its name,
  // such as amount-paid.txt. The expected totals show which figure is counted: arrear.txt counts
  // its current charges of $95.40, not the $215.40 due, and range.txt counts the first figure of
  // $120.00-$150.00.
  const TaxRow rows[] = {
      {"set-2/invoice_dollar_total_eur_word.txt", nullptr, "invoice 2024-03-05 $120.00 USD", {}},
      {"set-3/invoice_deposit_balance_due.txt", nullptr, "invoice 2024-03-20 $10,000.00 USD", {}},
      {"set-3/invoice_paid_balance_due_zero.txt",
       nullptr,
       "invoice 2024-03-05 $120.00 USD",
       {"currency unclear (counted as USD)"}},
      {"set-3/receipt_paid_balance_due_zero.txt", nullptr, "invoice 2024-03-11 $245.00 USD", {}},
      {"amount-paid.txt",
       "Bright Dental Care\nReceipt number: R-2024-0312\nDate: 03/12/2024\nCleaning and exam $245.00\n"
       "Amount paid (Visa ****1234): $245.00\nBalance due: $0.00\n",
       "invoice 2024-03-12 $245.00 USD",
       {}},
      {"total-paid.txt",
       "City Clinic\nDate: 03/14/2024\nConsultation $245.00\nTotal paid: $245.00\n",
       "invoice 2024-03-14 $245.00 USD",
       {}},
      {"payment-then-zero-due.txt",
       "Harbor Hardware\nInvoice number: 4412\nDate: 2024-03-06\nTotal: $120.00\nPayment -$120.00\n"
       "Total due: $0.00\n",
       "invoice 2024-03-06 $120.00 USD",
       {}},
      {"arrear.txt",
       "City Water\nInvoice number: W-5521\nDate: 2024-03-08\nPrevious balance (unpaid) $120.00\n"
       "Current charges $95.40\nAmount due: $215.40\n",
       "invoice 2024-03-08 $95.40 USD",
       {}},
      {"range.txt",
       "Skip Hire Co\nQuote number: Q-77\nDate: 2024-03-09\nTotal $120.00-$150.00 depending on waste "
       "volume\n",
       "invoice 2024-03-09 $120.00 USD",
       {}},
      {"credit-note.txt",
       "Harbor Hardware\nCREDIT NOTE\nDate: 03/09/2024\nReturned bolts\nTotal: (45.00)\n",
       "invoice 2024-03-09 -$45.00 USD",
       {"currency unclear (counted as USD)"}},
  };
  // SCOPED_TRACE names the row on each failure, since the rows share one test.
  for (const TaxRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new temporary folder per row keeps each bill alone in its tax pack run.
    platform::TempDir dir("taxtable");
    // Only the base name is used, so "set-3/receipt_paid_balance_due_zero.txt" is copied as
    // receipt_paid_balance_due_zero.txt.
    const std::string name = fs::path(row.name).filename().string();
    if (row.text == nullptr) {
      fs::copy_file(pathOf(row.name), dir.Join(name));
    } else {
      // This ASSERT_TRUE, like the one after BuildTaxPack, ends the whole test at the first row
      // that cannot be written or built. The EXPECTs below let the loop go on.
      ASSERT_TRUE(platform::WriteFile(dir.Join(name), row.text));
    }
    auto r = BuildTaxPack(dir.path(), 2024, false, "", "", nullptr, false);
    ASSERT_TRUE(r) << r.error().message();
    std::string counted;
    // Each document adds its type, date, total and currency. The "; " goes only before the second
    // and later documents, so a single document gives "invoice 2024-03-06 $120.00 USD".
    for (const TaxPackDocument& d : r->documents)
      counted +=
          (counted.empty() ? "" : "; ") + d.document_type + " " + d.date + " " + d.total + " " + d.currency;
    std::vector<std::string> looks;
    // The reasons keep the tax pack's order, and the vector comparison below checks that order
    // too.
    for (const TaxPackNeedsRow& n : r->needs_look) looks.push_back(n.reason);
    EXPECT_EQ(counted, row.counted);
    // The row's const char* reasons are turned into std::string, so the comparison is by text.
    EXPECT_EQ(looks, std::vector<std::string>(row.looks.begin(), row.looks.end()));
  }
}

}  // namespace
}  // namespace tools::ledger
