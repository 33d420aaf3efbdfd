// The budget: a folder of bank statements (CSV and PDF) turned into one calendar year of money
// in, money out and money left over per currency, by category, by month and by month and
// category, with balance checks and needs-a-look rows. With writing on, "Budget YYYY.xlsx"
// (four sheets) and ".csv" go into a new output folder. Statements are never changed.
//
//   auto r = tools::ledger::BuildBudget("/bank", 2024, false, "", /*write=*/false);
//   if (r) std::cout << tools::ledger::FormatBudgetSummaryText(*r);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/statements.h"
#include "internal/tools/ledger/taxsheet.h"

namespace tools::ledger {

// Month -> category -> cents, per currency.
using CurrencyMonthCategoryMap = std::map<std::string, std::map<std::string, CentsMap>>;

// The totals. JSON keys in this order: year, transaction_count, needs_look_count, money_in,
// money_out, left_over, by_category, by_month_in, by_month_out, by_month_net, month_category.
// Money out is positive; "Income" and "Transfers" never appear in by_category or
// month_category.
struct BudgetSummary {
  int64_t year = 0;
  int64_t transaction_count = 0;
  int64_t needs_look_count = 0;
  CentsMap money_in;
  CentsMap money_out;
  CentsMap left_over;
  CurrencyCentsMap by_category;
  CurrencyCentsMap by_month_in;
  CurrencyCentsMap by_month_out;
  CurrencyCentsMap by_month_net;
  CurrencyMonthCategoryMap month_category;
  platform::json::Value ToJSON() const;
};

// One counted line. JSON: date, description, category, how_decided, amount (money text),
// currency, balance, file_name, full_path, source_line.
struct BudgetTransactionRow {
  std::string date;
  std::string description;
  std::string category;
  std::string how_decided;
  std::string amount;
  std::string currency;
  std::string balance;
  std::string file_name;
  std::string full_path;
  int64_t source_line = 0;
  platform::json::Value ToJSON() const;
};

// One balance check. JSON: file_name, full_path, result, gap_cents (closing - opening - lines),
// currency.
struct BudgetBalanceRow {
  std::string file_name;
  std::string full_path;
  std::string result;
  int64_t gap_cents = 0;
  std::string currency;
  platform::json::Value ToJSON() const;
};

// The counted lines of a budget, each held once: the statement lines stay in their statement
// (with its name, path and currency) and a counted line is three indexes (statement, line,
// category decision), so a statement of a million lines costs little more than its own text.
// The row of a line is made when it is asked for.
class BudgetTransactions {
 public:
  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  // The row of counted line i; amount is formatMoney of the statement's currency.
  BudgetTransactionRow operator[](size_t i) const;
  // The texts of counted line i as its row shows them, and its cents, without copying any:
  // views into this budget, valid while it is unchanged. What the sheet and CSV writers read.
  struct RowView {
    std::string_view date, description, category, how_decided, currency, balance, file_name, full_path;
    int64_t amount_cents = 0;
    int64_t source_line = 0;
  };
  RowView View(size_t i) const;
  // The pieces of counted line i without making its row.
  const StatementTransaction& line(size_t i) const;
  const std::string& currency(size_t i) const;
  // The bytes of counted line i's texts as its row shows them, but the amount and the source
  // line: what its sheet row holds at most once the amount and line number are added.
  uint64_t RowTextBytes(size_t i) const;

  // Iteration gives the rows in order.
  class iterator {
   public:
    iterator(const BudgetTransactions* all, size_t i) : all_(all), i_(i) {}
    BudgetTransactionRow operator*() const { return (*all_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const BudgetTransactions* all_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, lines_.size()}; }

  // Takes a statement's lines over (name, path, currency as the rows show them); returns its
  // number for Add.
  size_t AddStatement(std::string fileName, std::string fullPath, std::string currency,
                      std::vector<StatementTransaction> lines);
  const std::vector<StatementTransaction>& StatementLines(size_t statement) const;
  // Counts line `index` of a statement under the decision.
  void Add(size_t statement, size_t index, const CategoryDecision& decision);
  // Orders the counted lines by date, then file name, lines equal in both keeping their order.
  void SortByDateAndFile();

 private:
  struct statement {
    std::string file_name;
    std::string full_path;
    std::string currency;
    std::vector<StatementTransaction> lines;
  };
  struct counted {
    uint32_t statement;
    uint32_t index;
    uint32_t decision;
  };
  std::vector<statement> statements_;
  std::vector<CategoryDecision> decisions_;
  std::map<std::pair<std::string, std::string>, uint32_t> decisionIndex_;
  uint32_t lastDecision_ = UINT32_MAX;  // the decision Add took last; lines repeat it
  std::vector<counted> lines_;
};

// The rows of the lines as JSON objects (null when there are none), as recordsJSON gives them.
platform::json::Value recordsJSON(const BudgetTransactions& rows);

struct BudgetResult {
  std::string headline;
  BudgetSummary summary;
  BudgetTransactions transactions;               // by date, then file name
  std::vector<TaxPackNeedsRow> needs_look;       // by file name
  std::vector<BudgetBalanceRow> balance_checks;  // statement order
  std::string out_dir;
  std::string xlsx_path;
  std::string csv_path;
};

// One year of the folder's statements (with subfolders when deep). Without `write` nothing is
// written and `outDir` is not looked at. Whole-run errors: "year required", the choices file,
// the listing, and when writing the output folder, workbook and CSV failures. A statement
// that cannot be read becomes a needs-a-look row.
platform::Result<BudgetResult> BuildBudget(const std::string& folder, int64_t year, bool deep,
                                           const std::string& outDir, bool write);

// The category of a statement line: a saved choice for the description's vendor key; "transfer"
// in it -> "Transfers"; money in -> "Income" ("money in"); else the keyword rules ("Other",
// "no rule matched" when none matches, never "Bank & fees" by document type).
CategoryDecision PickBudgetCategory(std::string_view description, int64_t cents,
                                    const CategoryChoices& choices);

// Saves a description's category: "unknown category %q" unless ValidBudgetCategory, else what
// SaveCategoryChoice answers.
platform::Status SaveBudgetCategoryChoice(std::string_view description, std::string_view category);

// The statement line key: currency|date|vendor key of the description|cents.
std::string statementLineKey(const std::string& currency, const std::string& date,
                             std::string_view description, int64_t cents);

// Adds one line to the summary (money in or out, the month totals and the spending maps).
// False, with nothing changed, when the currency's money in or money out would overflow.
[[nodiscard]] bool addBudgetMoney(BudgetSummary& s, const std::string& category, std::string_view date,
                                  int64_t cents, const std::string& currency);

// Sets needs_look_count and the headline.
void finalizeBudgetHeadline(BudgetResult& result);

// The text summary the command prints, and the JSON summary {"csv", "headline", "needs_look"
// (a count), "output_dir", "summary", "xlsx"} indented by two spaces; both rebuild the
// headline first.
std::string FormatBudgetSummaryText(BudgetResult& result);
platform::Result<std::string> BudgetSummaryJSON(BudgetResult& result);

// The months of a currency's money in and money out together, sorted.
std::vector<std::string> monthKeysUnion(const BudgetSummary& s, const std::string& currency);

// The budget workbook: "Summary", "Every transaction", "Needs a look", "Balance check". The
// transactions go on in "Every transaction (2)", "(3)", ... past kMaxSheetRows rows (the header
// row included), or before their XML could pass what one ZIP member holds, so every sheet opens
// in a spreadsheet.
platform::Result<std::string> buildBudgetXLSX(const BudgetResult& result);
// The same workbook written into the existing file at `path` (emptied first) as its members
// finish, never held whole, and flushed to disk.
platform::Status writeBudgetXLSX(const BudgetResult& result, const std::string& path);
inline constexpr size_t kMaxSheetRows = 1048576;

namespace internal {
// The first counted line of each transaction sheet, for lines whose rows hold at most
// rowBytes[i] bytes of XML: a sheet takes at most maxRows - 1 lines under its header and at
// most maxBytes of XML, but always one line. {0} when there are no lines.
std::vector<size_t> transactionSheetStarts(const std::vector<uint64_t>& rowBytes, size_t maxRows,
                                           uint64_t maxBytes);
}  // namespace internal
std::vector<TaxRow> buildBudgetSummarySheet(const BudgetResult& result);
std::vector<TaxRow> buildBudgetTransactionsSheet(const BudgetTransactions& rows);
std::vector<TaxRow> buildBudgetBalanceSheet(const std::vector<BudgetBalanceRow>& rows);
// The n descriptions with the most money out (positive cents) among the rows of the currency,
// most first, equal sums by description.
std::vector<std::pair<std::string, int64_t>> topSpendByDescription(const BudgetTransactions& rows,
                                                                   const std::string& currency, size_t n);

}  // namespace tools::ledger
