// A folder of bank statements becomes a budget: money in and out per month and category,
// overlapping and duplicate statements, balance checks, the headline, and the written workbook
// (read back by openpyxl) and CSV.
#include "internal/tools/ledger/budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/unicode.h"
#include "internal/tools/universal.h"

namespace tools::ledger {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so files in subfolders such as "Budget statements/may.csv" can
// be written. Binary mode keeps the bytes exactly as given, which the Windows-1252 statement below
// depends on.
void put(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Balance trace: 1000.00 + 3000.00 - 4.50 - 4.50 - 500.00 - 10.00 - 80.00 - 20.00 = 3381.00, the
// closing balance, so its gap is 0. The 2023 line enters that check but not the 2024 totals. The
// two identical Coffee Shop lines of one statement are both counted, and its February lines
// reappear in kFeb.
const char* const kJan =
    "Date,Description,Amount,Balance\n"
    "2024-01-01,Opening balance,,1000.00\n"
    "2024-01-05,Salary,$3000.00,4000.00\n"
    "2024-01-10,Coffee Shop,-4.50,3995.50\n"
    "2024-01-10,Coffee Shop,-4.50,3991.00\n"
    "2024-01-20,TRANSFER TO SAVINGS,-500.00,3491.00\n"
    "2023-12-31,Old line,-10.00,3481.00\n"
    "2024-02-01,Electric Company,-80.00,3401.00\n"
    "2024-02-03,Corner Market,-20.00,3381.00\n"
    "2024-02-03,Closing balance,,3381.00\n";

// Its first two lines repeat kJan's February lines and are refused as overlaps. Gap trace: closing
// 3272.01 - opening 3381.00 - lines (-80.00 - 20.00 - 15.99 + 12.00 = -103.99) = -5.00, the -500
// cents and "$5.00 is missing" expected below.
const char* const kFeb =
    "Date,Description,Amount,Balance\n"
    "2024-02-01,Opening balance,,3381.00\n"
    "2024-02-01,Electric Company,-80.00,3301.00\n"
    "2024-02-03,Corner Market,-20.00,3281.00\n"
    "2024-02-10,Netflix,-$15.99,3265.01\n"
    "2024-02-12,Corner Market,12.00,3277.01\n"
    "2024-02-28,Closing balance,,3272.01\n";

class BudgetTest : public ::testing::Test {
 protected:
  // Points the saved category choices at a file in the test's temporary folder, so
  // SaveBudgetCategoryChoice never writes the user's own file; TearDown clears the variable again.
  void SetUp() override {
    setenv("CORVALEN_CATEGORIES_FILE", tmp_.Join("categories.json").c_str(), 1);
    root_ = tmp_.Join("bank");
    fs::create_directories(root_);
  }
  void TearDown() override { unsetenv("CORVALEN_CATEGORIES_FILE"); }
  // Each file takes one path through BuildBudget: zz-copy.csv repeats a-jan.csv, noheader.csv has
  // no header row and bad.pdf cannot be read. "Budget 2023.csv" is named like the tool's own
  // output and notes.txt is no statement; neither appears in the transactions or in needs_look.
  void fill() {
    put(root_ + "/a-jan.csv", kJan);
    put(root_ + "/b-feb.csv", kFeb);
    put(root_ + "/zz-copy.csv", kJan);
    put(root_ + "/noheader.csv", "just,some,words\n");
    put(root_ + "/bad.pdf", "%PDF-1.4 garbage");
    put(root_ + "/Budget 2023.csv", kJan);
    put(root_ + "/notes.txt", "not a statement");
    // This saved choice later decides both Corner Market lines, the money-in one included, ahead
    // of the money-in rule.
    ASSERT_TRUE(SaveBudgetCategoryChoice("Corner Market", "Groceries & food"));
  }
  platform::TempDir tmp_{"budget-test"};
  std::string root_;
};

TEST_F(BudgetTest, EmptyFolder) {
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headline, "2024: $0.00 in, $0.00 out, $0.00 left over.");
  EXPECT_TRUE(r->transactions.empty());
  EXPECT_TRUE(r->needs_look.empty());
  auto json = BudgetSummaryJSON(*r);
  ASSERT_TRUE(json);
  auto v = platform::json::Parse(*json);
  ASSERT_TRUE(v);
  // With no lines, money_in is still an object with no entries, and month_category is empty.
  EXPECT_TRUE((*v)["summary"]["money_in"].is_object());
  EXPECT_TRUE((*v)["summary"]["month_category"].empty());
  auto rows = buildBudgetSummarySheet(*r);
  // An empty year still gives two summary rows, and the transaction and balance sheets are their
  // header row alone.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(buildBudgetTransactionsSheet(r->transactions).size(), 1u);
  EXPECT_EQ(buildBudgetBalanceSheet(r->balance_checks).size(), 1u);
}

// Statements of other years make no budget of this one: the run says which years they hold and
// writes nothing.
TEST_F(BudgetTest, StatementsOfAnotherYearAreSaid) {
  put(root_ + "/old.csv", "Date,Description,Amount\n2022-03-01,Salary,2000.00\n2022-03-02,Rent,-500.00\n");
  auto r = BuildBudget(root_, 2026, false, "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the statements hold lines of 2022 only, none of 2026: run with --year 2022");
  // The year check fails before any output folder is made, although write was on.
  EXPECT_FALSE(fs::exists(root_ + "/Budget 2026"));
  // With a second year the years are listed in ascending order, joined by "and", and the
  // suggestion stays 2022.
  put(root_ + "/older.csv", "Date,Description,Amount\n2021-05-01,Salary,2000.00\n");
  r = BuildBudget(root_, 2026, false, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the statements hold lines of 2021 and 2022 only, none of 2026: run with --year 2022");
  // A year that has lines is counted as before.
  EXPECT_TRUE(BuildBudget(root_, 2022, false, "", false));
}

TEST_F(BudgetTest, StatementsBecomeABudget) {
  fill();
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      r->headline,
      "2024: $3,012.00 in, $624.99 out, $2,387.01 left over. Biggest: Utilities $80.00. 5 lines need a look. "
      "b-feb.csv: These lines don't add up to the bank's closing balance: $5.00 is missing.");
  const BudgetSummary& s = r->summary;
  EXPECT_EQ(s.transaction_count, 8);
  EXPECT_EQ(s.needs_look_count, 5);
  // Money in: Salary $3,000.00 plus the Corner Market $12.00 = 301200. The 2023 line and
  // b-feb.csv's two repeated lines are not counted.
  EXPECT_EQ(s.money_in, (CentsMap{{"USD", 301200}}));
  // Money out: 4.50 + 4.50 + 500.00 + 80.00 + 20.00 + 15.99 = 624.99. The transfer is in this
  // total though it never reaches by_category.
  EXPECT_EQ(s.money_out, (CentsMap{{"USD", 62499}}));
  EXPECT_EQ(s.left_over, (CentsMap{{"USD", 238701}}));
  // The +$12.00 Corner Market line is money in, so "Groceries & food" holds only the $20.00 out;
  // Other is 4.50 + 4.50 + 15.99.
  EXPECT_EQ(s.by_category.at("USD"),
            (CentsMap{{"Groceries & food", 2000}, {"Other", 2499}, {"Utilities", 8000}}));
  EXPECT_EQ(s.by_month_in.at("USD"), (CentsMap{{"2024-01", 300000}, {"2024-02", 1200}}));
  // January out: 509.00 = the two coffees (9.00) plus the 500.00 transfer, which the month totals
  // keep.
  EXPECT_EQ(s.by_month_out.at("USD"), (CentsMap{{"2024-01", 50900}, {"2024-02", 11599}}));
  // February net: 1200 - 11599 = -10399.
  EXPECT_EQ(s.by_month_net.at("USD"), (CentsMap{{"2024-01", 249100}, {"2024-02", -10399}}));
  // January's spending map holds only the coffees, because the transfer is left out of
  // month_category.
  EXPECT_EQ(s.month_category.at("USD").at("2024-01"), (CentsMap{{"Other", 900}}));
  EXPECT_EQ(s.month_category.at("USD").at("2024-02"),
            (CentsMap{{"Groceries & food", 2000}, {"Other", 1599}, {"Utilities", 8000}}));

  struct Want {
    std::string date, description, category, how, amount, file;
    int64_t line;
  } want[] = {
      {"2024-01-05", "Salary", "Income", "money in", "$3,000.00", "a-jan.csv", 3},
      {"2024-01-10", "Coffee Shop", "Other", "no rule matched", "-$4.50", "a-jan.csv", 4},
      {"2024-01-10", "Coffee Shop", "Other", "no rule matched", "-$4.50", "a-jan.csv", 5},
      {"2024-01-20", "TRANSFER TO SAVINGS", "Transfers", "word match: transfer", "-$500.00", "a-jan.csv", 6},
      {"2024-02-01", "Electric Company", "Utilities", "word match: electric", "-$80.00", "a-jan.csv", 8},
      {"2024-02-03", "Corner Market", "Groceries & food", "your choice", "-$20.00", "a-jan.csv", 9},
      {"2024-02-10", "Netflix", "Other", "no rule matched", "-$15.99", "b-feb.csv", 5},
      {"2024-02-12", "Corner Market", "Groceries & food", "your choice", "$12.00", "b-feb.csv", 6},
  };
  ASSERT_EQ(r->transactions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    const auto& t = r->transactions[i];
    EXPECT_EQ(t.date, want[i].date) << i;
    EXPECT_EQ(t.description, want[i].description) << i;
    EXPECT_EQ(t.category, want[i].category) << i;
    EXPECT_EQ(t.how_decided, want[i].how) << i;
    EXPECT_EQ(t.amount, want[i].amount) << i;
    EXPECT_EQ(t.file_name, want[i].file) << i;
    EXPECT_EQ(t.source_line, want[i].line) << i;
    EXPECT_EQ(t.currency, "USD");
  }
  // Sorted by file name. zz-copy.csv gets one row as a whole duplicate, while b-feb.csv gets one
  // row per refused line.
  std::vector<std::pair<std::string, std::string>> wantNeeds = {
      {"b-feb.csv", "overlapping duplicate line (kept from a-jan.csv)"},
      {"b-feb.csv", "overlapping duplicate line (kept from a-jan.csv)"},
      {"bad.pdf", "unreadable"},
      {"noheader.csv", "no header row"},
      {"zz-copy.csv", "probable duplicate of a-jan.csv"},
  };
  ASSERT_EQ(r->needs_look.size(), wantNeeds.size());
  for (size_t i = 0; i < wantNeeds.size(); i++) {
    EXPECT_EQ(r->needs_look[i].file_name, wantNeeds[i].first);
    EXPECT_EQ(r->needs_look[i].reason, wantNeeds[i].second);
  }
  // Only a-jan.csv and b-feb.csv are checked; the duplicate zz-copy.csv is not.
  ASSERT_EQ(r->balance_checks.size(), 2u);
  EXPECT_EQ(r->balance_checks[0].file_name, "a-jan.csv");
  EXPECT_EQ(r->balance_checks[0].gap_cents, 0);
  EXPECT_EQ(r->balance_checks[0].result, "a-jan.csv: lines add up to the bank's closing balance.");
  EXPECT_EQ(r->balance_checks[1].gap_cents, -500);

  // The category list runs from most to least except "Other", which comes last though its $24.99
  // passes the $20.00 of "Groceries & food".
  EXPECT_EQ(FormatBudgetSummaryText(*r), r->headline +
                                             "\n\nBy month (in / out / left):\n"
                                             "  2024-01  in $3,000.00  out $509.00  left $2,491.00\n"
                                             "  2024-02  in $12.00  out $115.99  left -$103.99\n"
                                             "\nSpending by category:\n"
                                             "  Utilities                    $80.00\n"
                                             "  Groceries & food             $20.00\n"
                                             "  Other                        $24.99\n\n");
}

TEST_F(BudgetTest, WritesWorkbookAndCSV) {
  fill();
  // With "Budget 2024" already present, that folder is left alone and the run picks "Budget 2024
  // (2)", while the files inside keep the plain name.
  fs::create_directories(root_ + "/Budget 2024");
  auto r = BuildBudget(root_, 2024, false, "", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out_dir, root_ + "/Budget 2024 (2)");
  EXPECT_EQ(r->xlsx_path, root_ + "/Budget 2024 (2)/Budget 2024.xlsx");
  std::string csv = *platform::ReadFile(r->csv_path);
  std::string p = root_ + "/";
  // The first two CSV lines. One header serves the transaction, needs_a_look and balance_check
  // sections, with empty cells where a section has no value; the amount is quoted for its
  // thousands comma.
  EXPECT_EQ(
      csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1),
      "section,date,description,category,how_decided,amount,currency,balance,file,path,source_line,reason\n"
      "transaction,2024-01-05,Salary,Income,money in,\"$3,000.00\",USD,4000.00,a-jan.csv," +
          p + "a-jan.csv,3,\n");
  EXPECT_NE(
      csv.find("needs_a_look,,,,,,,,zz-copy.csv," + p + "zz-copy.csv,,probable duplicate of a-jan.csv\n"),
      std::string::npos);
  EXPECT_NE(csv.find("balance_check,,,,,,USD,,a-jan.csv," + p +
                     "a-jan.csv,,a-jan.csv: lines add up to the bank's closing balance.\n"),
            std::string::npos);

  // Reads the workbook back with openpyxl and prints each sheet, keyed by its title, as a JSON
  // list of rows of cell values.
  const char* script = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(json.dumps({ws.title: [[c.value for c in row] for row in ws.iter_rows()] for ws in wb.worksheets}))
)";
  auto run = platform::RunProgram("/usr/bin/python3", {"-c", script, r->xlsx_path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto book = platform::json::Parse(run->out);
  ASSERT_TRUE(book);
  std::vector<std::string> names;
  for (auto it = book->begin(); it != book->end(); ++it) names.push_back(it.key());
  // Sorted before comparing, so the check does not hang on the key order of the parsed JSON
  // object.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Balance check", "Every transaction", "Needs a look", "Summary"}));
  const auto& sum = (*book)["Summary"];
  EXPECT_EQ(sum[0][0], r->headline);
  // Summary row 2 is Money in, with its amount in column 1 as a number and its currency in column
  // 2.
  EXPECT_EQ(sum[2][0], "Money in");
  // Amounts are numbers a spreadsheet sums, each beside its currency.
  EXPECT_EQ(sum[2][1], 3012.0);
  EXPECT_EQ(sum[2][2], "USD");
  // Row 6 heads the month table and row 7 is January: 3000 in, 509 out, 2491 left.
  EXPECT_EQ(sum[6], (platform::json::Value{"By month", "in", "out", "left", "currency"}));
  EXPECT_EQ(sum[7][1], 3000.0);
  EXPECT_EQ(sum[7][2], 509.0);
  EXPECT_EQ(sum[7][3], 2491.0);
  EXPECT_EQ(sum[7][4], "USD");
  // Top places: the transfer leads although it is no spending category.
  size_t top = 0;
  for (size_t i = 0; i < sum.size(); i++) {
    if (!sum[i].empty() && sum[i][0] == "Top 20 places money went") top = i;
  }
  ASSERT_GT(top, 0u);
  EXPECT_EQ(sum[top + 1][0], "TRANSFER TO SAVINGS");
  EXPECT_EQ(sum[top + 1][1], 500.0);
  EXPECT_EQ(sum[top + 1][2], "USD");
  EXPECT_EQ(sum[top + 2][0], "Electric Company");
  // Eight counted lines under one header row.
  EXPECT_EQ((*book)["Every transaction"].size(), 9u);
  // Without the CSV's leading section column, source_line lands at index 9.
  EXPECT_EQ((*book)["Every transaction"][0][9], "source_line");
  // Row 2 is b-feb.csv's check, and column 3 holds its result text.
  EXPECT_EQ((*book)["Balance check"][2][3], r->balance_checks[1].result);

  // With an output folder given, the files go straight into it, with no "(2)" suffix.
  auto given = BuildBudget(root_, 2024, false, tmp_.Join("out"), true);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->out_dir, tmp_.Join("out"));
  EXPECT_TRUE(fs::exists(tmp_.Join("out/Budget 2024.csv")));
}

TEST_F(BudgetTest, TwoCurrencies) {
  // Semicolons, day.month.year dates and decimal commas with no currency sign: the euro guess
  // behind the needs-a-look row below.
  put(root_ + "/eur.csv", "Datum;Beschreibung;Betrag\n02.01.2024;Gehalt;100,00\n03.01.2024;Miete;-50,00\n");
  put(root_ + "/usd.csv",
      "Date,Description,Amount\n2024-01-02,Pay EUR,$2000.00\n2024-01-03,Rent,-$1000.00\n");
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r);
  // The headline leads with dollars, and the EUR part follows the needs-a-look count. "Biggest"
  // comes from the dollar categories. "Pay EUR" in a description does not make the line euros.
  EXPECT_EQ(r->headline,
            "2024: $2,000.00 in, $1,000.00 out, $1,000.00 left over. Biggest: Rent & housing $1,000.00. "
            "1 line needs a look. EUR: €100.00 in, €50.00 out, €50.00 left over");
  // The euro statement writes no currency: decimal commas give EUR, said as the guess it is.
  ASSERT_EQ(r->needs_look.size(), 1u);
  EXPECT_EQ(r->needs_look[0].file_name, "eur.csv");
  EXPECT_EQ(r->needs_look[0].reason, "currency not stated; counted as EUR");
  std::string text = FormatBudgetSummaryText(*r);
  EXPECT_NE(text.find("Currency: EUR\nBy month"), std::string::npos);
  EXPECT_NE(text.find("Currency: USD\nBy month"), std::string::npos);
  auto sheet = buildBudgetSummarySheet(*r);
  // Row 2 of the summary sheet opens the EUR block with a bold heading.
  EXPECT_EQ(sheet[2][0].text, "Currency: EUR");
  EXPECT_TRUE(sheet[2][0].bold);
}

// A statement with a Currency column: every line is counted in the currency its own cell
// names, the totals kept apart per currency, and the rows and CSV say each line's currency.
TEST_F(BudgetTest, EachLineInItsOwnCurrency) {
  // rupees.csv states its currency only by the rupee sign before the amount, and that is enough:
  // no needs-a-look row results.
  put(root_ + "/mixed.csv", *platform::ReadFile(CORVALEN_TESTDATA_DIR "/statements/mixed-currencies.csv"));
  put(root_ + "/rupees.csv", "Date,Description,Amount\n2024-03-06,Grocer,-\u20b9450.00\n");
  auto r = BuildBudget(root_, 2024, false, tmp_.Join("out"), true);
  ASSERT_TRUE(r) << r.error().message();
  const BudgetSummary& s = r->summary;
  EXPECT_EQ(s.money_in, (CentsMap{{"USD", 250000}}));
  EXPECT_EQ(s.money_out,
            (CentsMap{{"EUR", 30000}, {"GBP", 4000}, {"INR", 45000}, {"JPY", 500000}, {"USD", 6000}}));
  EXPECT_EQ(r->headline, "2024: $2,500.00 in, $60.00 out, $2,440.00 left over. Biggest: Other $60.00.");
  EXPECT_TRUE(r->needs_look.empty());
  std::map<std::string, std::string> currencyOf;
  for (const auto& row : r->transactions) currencyOf[row.description] = row.currency + " " + row.amount;
  // Amounts show in the line's own currency with two decimals, yen included: 500000 cents are
  // shown as 5,000.00.
  EXPECT_EQ(currencyOf["Tokyo hotel"], "JPY -\u00a55,000.00");
  EXPECT_EQ(currencyOf["Paris cafe"], "EUR -\u20ac300.00");
  EXPECT_EQ(currencyOf["London taxi"], "GBP -\u00a340.00");
  EXPECT_EQ(currencyOf["Grocer"], "INR -\u20b9450.00");
  std::string csv = *platform::ReadFile(r->csv_path);
  EXPECT_NE(csv.find(",Paris cafe,Restaurants & meals,word match: cafe,-\u20ac300.00,EUR,"),
            std::string::npos)
      << csv;
  // A rupee amount is a plain amount to a spreadsheet, as the other signs are.
  EXPECT_NE(csv.find(",-\u20b9450.00,INR,"), std::string::npos) << csv;
}

TEST_F(BudgetTest, OverlapsAreRefusedPerOccurrence) {
  put(root_ + "/a.csv", "Date,Description,Amount\n2024-03-01,Coffee,-$4.50\n");
  put(root_ + "/b.csv", "Date,Description,Amount\n2024-03-01,Coffee,-$4.50\n2024-03-01,Coffee,-$4.50\n");
  put(root_ + "/c.csv",
      "Date,Description,Amount\n2024-03-01,Coffee,-$4.50\n2024-03-01,Coffee,-$4.50\n2024-03-01,Coffee,-$4."
      "50\n");
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r) << r.error().message();
  // a holds one, b two (one of them new), c three (one new beyond the two b holds).
  EXPECT_EQ(r->summary.money_out, (CentsMap{{"USD", 3 * 450}}));
  ASSERT_EQ(r->transactions.size(), 3u);
  EXPECT_EQ(r->transactions[0].file_name, "a.csv");
  EXPECT_EQ(r->transactions[1].file_name, "b.csv");
  EXPECT_EQ(r->transactions[1].source_line, 3);
  EXPECT_EQ(r->transactions[2].file_name, "c.csv");
  EXPECT_EQ(r->transactions[2].source_line, 4);
  ASSERT_EQ(r->needs_look.size(), 3u);
  // Three refused lines, one in b.csv and two in c.csv, each naming a.csv as where it was kept.
  for (const auto& n : r->needs_look) EXPECT_EQ(n.reason, "overlapping duplicate line (kept from a.csv)");
}

TEST_F(BudgetTest, EveryStatementIsReadOrNamed) {
  // Two-digit years read as no date: the statement is named, not silently counted as read.
  put(root_ + "/short-years.csv", "Date,Description,Amount\n01/02/24,Shop,-1.00\n");
  put(root_ + "/header-only.csv", "Date,Description,Amount\n");
  // Folders and files the user named are read; only our own outputs are skipped.
  const std::string line = "Date,Description,Amount\n2024-05-01,Shop,-$1.00\n";
  put(root_ + "/Budget statements/may.csv", line);
  // The line's last seven characters "-$1.00\n" become "$2.00\n", so this file holds one $2.00
  // money-in line.
  put(root_ + "/Budget planning May.csv", line.substr(0, line.size() - 7) + "$2.00\n");
  put(root_ + "/Tax pack receipts 2024/june.csv", "Date,Description,Amount\n2024-06-01,Shop,-$3.00\n");
  // These three are named like the tool's output folders and are skipped. "Budget statements" and
  // "Tax pack receipts 2024" are not, and deep reads them.
  put(root_ + "/Budget 2023/old.csv", line);
  put(root_ + "/Budget 2024 (2)/Budget 2024.csv", line);
  put(root_ + "/Tax pack 2024/x.csv", line);
  auto r = BuildBudget(root_, 2024, true, "", false);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> files;
  for (const auto& t : r->transactions) files.push_back(t.file_name);
  // The May 1 lines sort by file name, so "Budget planning May.csv" comes before "may.csv";
  // june.csv's June 1 line comes last.
  EXPECT_EQ(files, (std::vector<std::string>{"Budget planning May.csv", "may.csv", "june.csv"}));
  ASSERT_EQ(r->needs_look.size(), 3u);
  EXPECT_EQ(r->needs_look[0].file_name, "header-only.csv");
  EXPECT_EQ(r->needs_look[0].reason, "no transaction lines read");
  EXPECT_EQ(r->needs_look[1].file_name, "short-years.csv");
  // A statement whose lines are all refused has those lines listed, then "no transaction lines
  // read".
  EXPECT_EQ(r->needs_look[1].reason, "line 2 not read (date \"01/02/24\")");
  EXPECT_EQ(r->needs_look[2].file_name, "short-years.csv");
  EXPECT_EQ(r->needs_look[2].reason, "no transaction lines read");
}

TEST_F(BudgetTest, SumsThatWouldOverflowAreShown) {
  // $92233720368547758.07 is INT64_MAX cents. The next $1.00 in would overflow money_in and is
  // refused, while the $1.00 out still counts.
  put(root_ + "/big.csv",
      "Date,Description,Amount\n2024-01-01,Huge,$92233720368547758.07\n2024-01-02,Huge again,1.00\n"
      "2024-01-03,Out,-1.00\n");
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary.money_in, (CentsMap{{"USD", INT64_MAX}}));
  EXPECT_EQ(r->summary.money_out, (CentsMap{{"USD", 100}}));
  // Two lines are counted, Huge and Out; the refused line adds no transaction.
  EXPECT_EQ(r->summary.transaction_count, 2);
  ASSERT_EQ(r->needs_look.size(), 1u);
  EXPECT_EQ(r->needs_look[0].reason, "amount too large to add up");
}

TEST_F(BudgetTest, SignsFromTheTypeColumnAndLinesNotRead) {
  // The common export layout: unsigned amounts, the sign in "Transaction Type".
  put(root_ + "/checking.csv",
      "Date,Description,Amount,Transaction Type,Category\n"
      "01/02/2024,Payroll ACME,2000.00,credit,Paycheck\n"
      "01/03/2024,Rent January,5000.00,debit,Rent\n"
      "01/04/2024,Mystery,7.00,pending,Other\n"
      "01/05/24,Old layout line,1.00,debit,Other\n"
      "02/05/2023,Last year,1.00,,Other\n");
  // A Windows-1252 export: its text is written out as UTF-8.
  put(root_ + "/legacy.csv",
      "Datum;Beschreibung;Betrag\n05.02.2024;Caf\xE9 M\xFC"
      "ller;-3,50\n");
  // Writing is on so the CSV can be read back for the accented name.
  auto r = BuildBudget(root_, 2024, false, "", true);
  ASSERT_TRUE(r) << r.error().message();
  // Payroll credit is +2000.00 and Rent debit -5000.00. The pending line has no sign, the
  // two-digit year is not read, and the 2023 line falls outside the year with no needs-a-look row.
  // Left over: 2000 - 5000 = -3000.00.
  EXPECT_EQ(r->summary.money_in.at("USD"), 200000);
  EXPECT_EQ(r->summary.money_out.at("USD"), 500000);
  EXPECT_EQ(r->summary.left_over.at("USD"), -300000);
  std::vector<std::string> reasons;
  for (const auto& n : r->needs_look) reasons.push_back(n.file_name + ": " + n.reason);
  // Per file, the lines not read come first, then the currency guess, then the month-first date
  // note.
  EXPECT_EQ(reasons,
            (std::vector<std::string>{
                "checking.csv: line 4 not read (money in or out unknown: $7.00 has no sign, its type says "
                "neither way and no balance beside it)",
                "checking.csv: line 5 not read (date \"01/05/24\")",
                "checking.csv: currency not stated; counted as USD",
                "checking.csv: dates read month-first (MM/DD/YYYY): no date in the statement says which",
                "legacy.csv: line 2 is not UTF-8; it was read as Windows-1252 (Western European), check its "
                "accented letters",
                "legacy.csv: currency not stated; counted as EUR",
            }));
  std::string csv = *platform::ReadFile(r->csv_path);
  // The Windows-1252 description reaches the CSV as UTF-8, and the whole CSV passes the UTF-8
  // check.
  EXPECT_NE(csv.find("Café Müller"), std::string::npos);
  EXPECT_TRUE(platform::unicode::ValidUTF8(csv));
}

// The export shapes that lost or turned money: a reversal written with a minus among unsigned
// typed amounts (its minus holds over its type, and the two are said), transactions named "Opening…" and
// "Closing…", an empty memo column, and a statement that states no currency.
TEST_F(BudgetTest, EveryLineAsTheStatementWritesIt) {
  put(root_ + "/typed.csv",
      "Date,Description,Amount,Type\n"
      "01/02/2024,Payroll ACME,$2000.00,CREDIT\n01/03/2024,Rent January,$1200.00,DEBIT\n"
      "01/05/2024,Groceries Kroger,$95.00,DEBIT\n01/06/2024,Reversal,-$15.00,CREDIT\n");
  put(root_ + "/house.csv",
      "Date,Description,Memo,Amount,Balance\n"
      "2024-03-01,Opening balance,,,10000.00\n2024-03-02,Opening deposit savings,,-500.00,9500.00\n"
      "2024-03-05,Closing costs 12 Elm St,,-4200.00,5300.00\n,Late fee,,-20.00,\n"
      "2024-03-31,Closing balance,,,5280.00\n");
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary.money_in.at("USD"), 200000);
  // The reversal counts as its minus writes it, against its type.
  EXPECT_EQ(r->summary.money_out.at("USD"), 131000 + 470000);
  std::vector<std::string> reasons;
  for (const auto& n : r->needs_look) reasons.push_back(n.file_name + ": " + n.reason);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{
                "house.csv: line 5 not read (no date)",
                "house.csv: currency not stated; counted as USD",
                "typed.csv: line 5: amount \"-$15.00\" but type \"CREDIT\"; counted as written",
                "typed.csv: dates read month-first (MM/DD/YYYY): no date in the statement says which",
            }));
  // Only house.csv has a Balance column, so only it is checked. Gap: 5280.00 - 10000.00 -
  // (-4700.00) = -20.00.
  ASSERT_EQ(r->balance_checks.size(), 1u);
  // The undated late fee is not counted, so the bank's balance is $20.00 short of the lines.
  EXPECT_EQ(r->balance_checks[0].gap_cents, -2000);
  EXPECT_NE(r->headline.find("$2,000.00 in, $6,010.00 out"), std::string::npos) << r->headline;
  // Four needs-a-look rows, the count the headline gives.
  EXPECT_NE(r->headline.find("4 lines need a look"), std::string::npos) << r->headline;
}

// Past the lines a statement lists as not read, the rest are counted in one row, in their number.
TEST_F(BudgetTest, LinesNotReadPastTheListAreCounted) {
  std::string body = "Date,Description,Amount\n2024-01-02,Shop,-$1.00\n";
  for (size_t i = 0; i < kMaxLinesNotRead + 1; i++) body += ",Undated,-1.00\n";
  put(root_ + "/undated.csv", body);
  auto r = BuildBudget(root_, 2024, false, "", false);
  ASSERT_TRUE(r) << r.error().message();
  // kMaxLinesNotRead listed rows plus the one row counting the last undated line.
  ASSERT_EQ(r->needs_look.size(), kMaxLinesNotRead + 1);
  EXPECT_EQ(r->needs_look.back().reason, "1 more line with a date and an amount not read");
  EXPECT_EQ(r->needs_look.front().reason, "line 3 not read (no date)");
}

TEST(TransactionSheets, NeverPastTheRowOrByteLimit) {
  struct Case {
    std::vector<uint64_t> rows;
    size_t maxRows;
    uint64_t maxBytes;
    std::vector<size_t> starts;
  } cases[] = {
      {{}, 4, 100, {0}},
      {{1, 1, 1}, 4, 100, {0}},        // header + 3 lines: one sheet
      {{1, 1, 1, 1}, 4, 100, {0, 3}},  // the fourth line goes on in a second sheet
      {{1, 1, 1, 1, 1, 1, 1}, 4, 100, {0, 3, 6}},
      {{60, 30, 20, 50, 40}, 100, 100, {0, 2, 4}},  // by bytes: 60+30, 20+50, 40
      {{500, 1}, 100, 100, {0, 1}},                 // a row larger than a sheet still gets one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::transactionSheetStarts(c.rows, c.maxRows, c.maxBytes), c.starts);
  }
}

TEST_F(BudgetTest, ASheetNeverHoldsMoreRowsThanASpreadsheetOpens) {
  // One line more than a sheet holds under its header, and one more: the last two go on in a
  // second sheet; the CSV and the figures count them all.
  const size_t lines = kMaxSheetRows + 1;
  std::string body = "Date,Description,Amount\n";
  // 26 bytes per line covers the 23-byte line with room to spare, so the string is not regrown
  // while a million lines are appended.
  body.reserve(lines * 26);
  for (size_t i = 0; i < lines; i++) body += "2024-03-01,Shop,-$0.01\n";
  put(root_ + "/big.csv", body);
  // Frees the statement text, now on disk, before the budget is built.
  body.clear();
  body.shrink_to_fit();
  auto r = BuildBudget(root_, 2024, false, tmp_.Join("out"), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary.transaction_count, static_cast<int64_t>(lines));
  EXPECT_EQ(r->summary.money_out.at("USD"), static_cast<int64_t>(lines));
  // Streams each sheet's XML in 4 MiB chunks and counts "<row " tags. The previous chunk's last 4
  // bytes are prefixed, so a tag split across chunks is counted once. The last 4096 bytes give the
  // final row number to set beside the count.
  const char* script = R"py(
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = re.findall(r'<sheet name="([^"]*)"', z.read("xl/workbook.xml").decode())
for k, name in enumerate(names):
    rows, tail = 0, b""
    with z.open("xl/worksheets/sheet%d.xml" % (k + 1)) as f:
        while True:
            chunk = f.read(1 << 22)
            if not chunk:
                break
            rows += (tail[-4:] + chunk).count(b"<row ")
            tail = (tail + chunk)[-4096:]
    print(name, rows, re.findall(rb'<row r="(\d+)"', tail)[-1].decode())
)py";
  auto run = platform::RunProgram("/usr/bin/python3", {"-c", script, r->xlsx_path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(600)});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->err;
  // Each sheet prints its name, row count and last row number; equal pairs mean rows run without
  // gaps. Needs a look and Balance check are a header alone, and the second transaction sheet
  // follows the first.
  EXPECT_EQ(run->out,
            "Summary 16 16\n"
            "Every transaction 1048576 1048576\n"
            "Every transaction (2) 3 3\n"
            "Needs a look 1 1\n"
            "Balance check 1 1\n");
}

TEST_F(BudgetTest, CategoriesAndFailures) {
  CategoryChoices none;
  auto d = PickBudgetCategory("Mystery", -100, none);
  EXPECT_EQ(d.category, "Other");
  EXPECT_EQ(d.howDecided, "no rule matched");
  d = PickBudgetCategory("Refund", 100, none);
  EXPECT_EQ(d.category, "Income");
  EXPECT_EQ(d.howDecided, "money in");
  // The vendor key lowercases and drops the spaces and the '#'; an empty description becomes
  // "unknownvendor".
  EXPECT_EQ(statementLineKey("USD", "2024-03-01", "Coffee Shop #12", -450),
            "USD|2024-03-01|coffeeshop12|-450");
  EXPECT_EQ(statementLineKey("USD", "2024-03-01", "", 1), "USD|2024-03-01|unknownvendor|1");
  auto st = SaveBudgetCategoryChoice("Shop", "Groceries");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "unknown category \"Groceries\"; use one of: Income, Transfers, Utilities, Groceries & food, "
            "Restaurants & meals, Fuel & travel, Office & supplies, Software & subscriptions, Phone & "
            "internet, Medical, Rent & housing, Insurance, Bank & fees, Taxes, Other");
  // A refused choice writes nothing, so the categories file is not created.
  EXPECT_FALSE(fs::exists(tmp_.Join("categories.json")));
  auto r = BuildBudget(root_, 0, false, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "year required");
}

}  // namespace
}  // namespace tools::ledger

namespace tools::ledger {
namespace {

// Past the descriptions a table holds, the money out is added up by sorting the lines: the
// same places and sums, in the same order, as the table gives for the few.
TEST(TopSpend, ManyDescriptionsAddUpAsFewDo) {
  BudgetTransactions rows;
  std::vector<StatementTransaction> lines;
  std::map<std::string, int64_t> want;
  // 70000 lines over 66000 descriptions: Shop 0 to Shop 3999 occur twice and the rest once. Every
  // seventh line is +500 money in, left out of the expected sums.
  for (int i = 0; i < 70000; i++) {
    std::string d = "Shop " + std::to_string(i % 66000);
    // Out amounts fall between 100 and 20099 cents; i * 7919 stays below 554 million, within int.
    int64_t cents = i % 7 == 0 ? 500 : -(100 + (i * 7919) % 20000);
    lines.push_back({d, "", cents, i + 2, "2024-01-01"});
    if (cents < 0) want[d] += -cents;
  }
  // A 500000.00 line puts Shop 5 far ahead.
  lines.push_back({"Shop 5", "", -50000000, 70002, "2024-01-02"});
  want["Shop 5"] += 50000000;
  // lines is passed by value from an lvalue, so it is copied and stays usable for the loop after.
  const size_t st = rows.AddStatement("a.csv", "/a.csv", "USD", lines);
  for (size_t i = 0; i < lines.size(); i++) rows.Add(st, i, {"Other", "no rule matched"});
  // The expected ranking: std::map gives descriptions in order, and stable_sort by sum keeps that
  // order among equal sums, as the tie rule of topSpendByDescription asks.
  std::vector<std::pair<std::string, int64_t>> sorted(want.begin(), want.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  sorted.resize(20);
  EXPECT_EQ(topSpendByDescription(rows, "USD", 20), sorted);
  // The only statement is USD, so EUR has no rows and the answer is empty.
  EXPECT_TRUE(topSpendByDescription(rows, "EUR", 20).empty());
}

}  // namespace
}  // namespace tools::ledger
