// The statement readers on the CSV variants banks export (testdata/statements) and on a PDF
// statement, the amount and date readers, and the balance check sentence.
#include "internal/tools/ledger/statements.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "internal/platform/files.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"
#include "pdf/testbuilder.h"

namespace tools::ledger {
namespace {

const std::string kDir = CORVALEN_TESTDATA_DIR "/statements/";

StatementFile readCSV(const std::string& name) {
  auto st = ReadStatementCSV(kDir + name);
  EXPECT_TRUE(st) << name << ": " << (st ? "" : st.error().message());
  return st ? *st : StatementFile{};
}

TEST(ReadStatementCSV, SemicolonsAndDecimalCommas) {
  StatementFile st = readCSV("german.csv");
  ASSERT_FALSE(st.unreadable) << st.unreadable_why;
  EXPECT_EQ(st.base, "german.csv");
  EXPECT_EQ(st.currency, "EUR");
  ASSERT_EQ(st.transactions.size(), 2u);
  const auto& t = st.transactions[0];
  EXPECT_EQ(t.date, "2024-02-05");
  EXPECT_EQ(t.description, "Miete");
  EXPECT_EQ(t.amount_cents, -75000);
  EXPECT_EQ(t.balance, "1.234,56");
  EXPECT_EQ(t.source_line, 2);
  EXPECT_EQ(st.transactions[1].date, "2024-02-05");
  EXPECT_EQ(st.transactions[1].description, "Kaffee \"Eck\"");
  EXPECT_EQ(st.transactions[1].amount_cents, -350);
}

TEST(ReadStatementCSV, SlashDateVote) {
  StatementFile m = readCSV("slash-month-first.csv");
  ASSERT_EQ(m.transactions.size(), 2u);
  EXPECT_EQ(m.transactions[0].date, "2024-03-04");
  EXPECT_EQ(m.transactions[1].date, "2024-04-03");
  EXPECT_EQ(m.currency, "USD");
  EXPECT_EQ(m.date_order_note, "dates read month-first (MM/DD/YYYY)");
  StatementFile d = readCSV("slash-day-first.csv");
  ASSERT_EQ(d.transactions.size(), 4u);  // 02/13/2024 does not read day-first
  EXPECT_EQ(d.transactions[0].date, "2024-04-03");
  EXPECT_EQ(d.transactions[1].date, "2024-03-04");
  EXPECT_EQ(d.transactions[2].date, "2024-03-25");
  EXPECT_EQ(d.transactions[3].date, "2024-03-26");
  EXPECT_EQ(d.date_order_note, "dates read day-first (DD/MM/YYYY)");
}

TEST(ReadStatementCSV, MoneyInAndOutColumns) {
  StatementFile st = readCSV("in-out.csv");
  ASSERT_EQ(st.transactions.size(), 3u);
  EXPECT_EQ(st.transactions[0].amount_cents, -1200);
  EXPECT_EQ(st.transactions[0].balance, "88.00");
  EXPECT_EQ(st.transactions[1].amount_cents, -500);
  EXPECT_EQ(st.transactions[1].source_line, 4);
  EXPECT_EQ(st.transactions[2].description, "Pay, with comma");
  EXPECT_EQ(st.transactions[2].amount_cents, 10000);
}

TEST(ReadStatementCSV, OpeningAndClosingRows) {
  StatementFile st = readCSV("debit-credit.csv");
  EXPECT_TRUE(st.has_opening);
  EXPECT_EQ(st.opening_cents, 100000);
  EXPECT_TRUE(st.has_closing);
  EXPECT_EQ(st.closing_cents, 99500);
  ASSERT_EQ(st.transactions.size(), 1u);
  EXPECT_EQ(st.transactions[0].description, "Anfangssaldo correction");
  EXPECT_EQ(st.transactions[0].date, "2024-01-02");
  EXPECT_EQ(st.transactions[0].amount_cents, -500);
  EXPECT_EQ(BalanceCheckMessage(st), "debit-credit.csv: lines add up to the bank's closing balance.");
}

TEST(ReadStatementCSV, Unreadable) {
  struct Case {
    const char* file;
    const char* why;
  } cases[] = {{"empty.csv", "empty file"}, {"no-amount.csv", "no header row"}, {"tie.csv", "no header row"}};
  for (const auto& c : cases) {
    StatementFile st = readCSV(c.file);
    EXPECT_TRUE(st.unreadable) << c.file;
    EXPECT_EQ(st.unreadable_why, c.why) << c.file;
  }
  auto missing = ReadStatementCSV(kDir + "missing.csv");
  EXPECT_FALSE(missing);
}

// CSV statements written to a file: line ends, a byte-order mark, and rows that look like
// balances but are not, or are balances without an amount.
TEST(ReadStatementCSV, LineEndsMarksAndBalanceRows) {
  platform::TempDir tmp("statements-csv");
  struct Line {
    std::string date, description;
    int64_t cents;
    int source;
  };
  struct Case {
    std::string name, body;
    std::vector<Line> lines;
    bool hasOpening, hasClosing;
    int64_t opening, closing;
  } cases[] = {
      {"crlf.csv",
       "Date,Description,Amount\r\n2024-01-02,Shop,-1.00\r\n\r\n2024-01-03,Pay,2.00\r\n",
       {{"2024-01-02", "Shop", -100, 2}, {"2024-01-03", "Pay", 200, 3}},
       false,
       false,
       0,
       0},
      {"cr.csv",
       "Date,Description,Amount\r2024-01-02,Shop,-1.00\r2024-01-03,\"Pay\rday\",2.00\r",
       {{"2024-01-02", "Shop", -100, 2}, {"2024-01-03", "Pay\nday", 200, 3}},
       false,
       false,
       0,
       0},
      {"bom.csv",
       "\xEF\xBB\xBF"
       "date,amount\n2024-01-01,5.00\n",
       {{"2024-01-01", "", 500, 2}},
       false,
       false,
       0,
       0},
      {"fee.csv",
       "Date,Description,Amount,Balance\n2024-01-01,Opening balance,,100.00\n"
       "2024-01-02,Account closing fee,-5.00,95.00\n2024-01-31,Closing balance,,95.00\n",
       {{"2024-01-02", "Account closing fee", -500, 3}},
       true,
       true,
       10000,
       9500},
      {"endsaldo.csv",
       "Datum;Beschreibung;Betrag;Kontostand\n01.12.2024;Anfangssaldo;;100,00\n02.12.2024;Miete;-50,00;50,"
       "00\n"
       "31.12.2024;Endsaldo;;\n",
       {{"2024-12-02", "Miete", -5000, 3}},
       true,
       false,
       10000,
       0},
      {"saldo.csv",
       "Date,Description,Amount\n2024-01-01,Kontosaldo,5.00\n2024-01-02,Rebalanced portfolio,-3.00\n"
       "2024-01-03,Closing Balance,9.00\n",
       {{"2024-01-02", "Rebalanced portfolio", -300, 3}},
       true,
       true,
       500,
       900},
  };
  for (const auto& c : cases) {
    std::string path = tmp.Join(c.name);
    std::ofstream(path, std::ios::binary) << c.body;
    auto st = ReadStatementCSV(path);
    ASSERT_TRUE(st) << c.name;
    ASSERT_FALSE(st->unreadable) << c.name << ": " << st->unreadable_why;
    ASSERT_EQ(st->transactions.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < c.lines.size(); i++) {
      EXPECT_EQ(st->transactions[i].date, c.lines[i].date) << c.name;
      EXPECT_EQ(st->transactions[i].description, c.lines[i].description) << c.name;
      EXPECT_EQ(st->transactions[i].amount_cents, c.lines[i].cents) << c.name;
      EXPECT_EQ(st->transactions[i].source_line, c.lines[i].source) << c.name;
    }
    EXPECT_EQ(st->has_opening, c.hasOpening) << c.name;
    EXPECT_EQ(st->has_closing, c.hasClosing) << c.name;
    if (c.hasOpening) {
      EXPECT_EQ(st->opening_cents, c.opening) << c.name;
    }
    if (c.hasClosing) {
      EXPECT_EQ(st->closing_cents, c.closing) << c.name;
    }
  }
}

// One statement CSV written by the test, read back.
StatementFile readBody(platform::TempDir& tmp, const std::string& name, const std::string& body) {
  std::string path = tmp.Join(name);
  std::ofstream(path, std::ios::binary) << body;
  auto st = ReadStatementCSV(path);
  EXPECT_TRUE(st) << name;
  return st ? *st : StatementFile{};
}

std::vector<int64_t> amounts(const StatementFile& st) {
  std::vector<int64_t> out;
  for (const auto& t : st.transactions) out.push_back(t.amount_cents);
  return out;
}

std::vector<std::string> notRead(const StatementFile& st) {
  std::vector<std::string> out;
  for (const auto& n : st.lines_not_read) out.push_back(n.reason);
  return out;
}

// The lines counted that need a look.
std::vector<std::string> checked(const StatementFile& st) {
  std::vector<std::string> out;
  for (const auto& n : st.lines_to_check) out.push_back(n.reason);
  return out;
}

TEST(ReadStatementCSV, TypeColumnGivesTheSign) {
  platform::TempDir tmp("statements-type");
  struct Case {
    std::string name, body;
    std::vector<int64_t> cents;
    std::vector<std::string> notRead;
  } cases[] = {
      {"transaction-type.csv",
       "Date,Description,Amount,Transaction Type,Category,Account Name\n"
       "01/02/2024,Payroll ACME,5000.00,credit,Paycheck,Checking\n"
       "01/03/2024,Rent January,2000.00,debit,Rent,Checking\n"
       "01/05/2024,Whole Foods,3000.00,debit,Groceries,Checking\n",
       {500000, -200000, -300000},
       {}},
      {"dr-cr.csv",
       "Date,Details,Type,Amount\n2024-01-02,Salary,CR,5000.00\n2024-01-03,Rent,DR,2000.00\n"
       "2024-01-04,Card fee,dr,1.50\n",
       {500000, -200000, -150},
       {}},
      {"debit-credit.csv",
       "Date;Payee;Amount;Debit/Credit\n02.01.2024;Arbeitgeber "
       "GmbH;5000,00;Credit\n03.01.2024;Vermieter;2000,00;Debit\n",
       {500000, -200000},
       {}},
      {"soll-haben.csv",
       "Datum;Beschreibung;Betrag;Soll/Haben\n02.01.2024;Gehalt;5000,00;H\n03.01.2024;Miete;2000,00;S\n",
       {500000, -200000},
       {}},
      {"type-unknown.csv",
       "Date,Description,Amount,Type\n2024-01-02,Salary,5000.00,credit\n2024-01-03,Refund?,20.00,\n"
       "2024-01-04,Card payment,12.00,Card payment\n",
       {500000},
       {"line 3 not read (money in or out unknown: $20.00 has no sign, its type says neither way and no "
        "balance beside it)",
        "line 4 not read (money in or out unknown: $12.00 has no sign, its type says neither way and no "
        "balance beside it)"}},
      // Amounts that carry their own sign keep it: the type column only describes the line.
      {"signed-with-type.csv",
       "Details,Date,Description,Amount,Type,Balance\n"
       "DEBIT,01/02/2024,COFFEE SHOP,-4.50,DEBIT_CARD,995.50\n"
       "CREDIT,01/03/2024,CHECK DEPOSIT,100.00,CHECK_DEPOSIT,1095.50\n",
       {-450, 10000},
       {}},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    ASSERT_FALSE(st.unreadable) << c.name << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.name;
    EXPECT_EQ(notRead(st), c.notRead) << c.name;
  }
  StatementFile chase = readBody(tmp, "chase.csv", cases[5].body);
  ASSERT_EQ(chase.transactions.size(), 2u);
  EXPECT_EQ(chase.transactions[0].description, "COFFEE SHOP");
}

TEST(ReadStatementCSV, LinesNotReadAreSaid) {
  platform::TempDir tmp("statements-unread");
  struct Case {
    std::string name, body;
    std::vector<int64_t> cents;
    std::vector<std::string> notRead;
  } cases[] = {
      {"sap.csv",
       "Buchungsdatum;Text;Betrag\n"
       "Datum;Text;Betrag\n05.01.2024;Lieferant A;100,00-\n06.01.2024;Kunde B;250,00\n",
       {-10000, 25000},
       {}},
      {"dashed-day-first.csv",
       "Date,Description,Amount\n05-01-2024,Shop,-1.00\n25-01-2024,Shop,-2.00\n",
       {-100, -200},
       {}},
      {"dashed-us.csv",
       "Date,Description,Amount\n05-01-2024,Shop,-1.00\n01-25-2024,Shop,-2.00\n",
       {-100, -200},
       {}},
      {"two-digit-years.csv",
       "Date,Description,Amount\n2024-01-02,Shop,-1.00\n01/05/24,Shop,-2.00\n2024-01-06,Shop,12.00 DR\n"
       "2024-01-07,Pending,\nTotal,,-3.00\n",
       {-100, -1200},
       {"line 3 not read (date \"01/05/24\")", "line 6 not read (date \"Total\")"}},
      {"in-out-unread.csv",
       "Date,Description,Debit,Credit\n2024-01-02,Shop,1.00,\n2024-01-03,Shop,1.OO,\n",
       {-100},
       {"line 3 not read (amount \"1.OO\")"}},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    ASSERT_FALSE(st.unreadable) << c.name << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.name;
    EXPECT_EQ(notRead(st), c.notRead) << c.name;
  }
  StatementFile us = readBody(tmp, "us.csv", cases[2].body);
  ASSERT_EQ(us.transactions.size(), 2u);
  EXPECT_EQ(us.transactions[0].date, "2024-05-01");
  EXPECT_EQ(us.transactions[1].date, "2024-01-25");
  StatementFile dmy = readBody(tmp, "dmy.csv", cases[1].body);
  ASSERT_EQ(dmy.transactions.size(), 2u);
  EXPECT_EQ(dmy.transactions[0].date, "2024-01-05");
  EXPECT_EQ(dmy.date_order_note, "dates read day-first (DD/MM/YYYY)");
}

TEST(ReadStatementCSV, DescriptionColumnBeforeKindColumns) {
  platform::TempDir tmp("statements-desc");
  struct Case {
    std::string name, body, description;
  } cases[] = {
      {"ing.csv", "date,class,desc,amount\n2024-01-02,Card,Blue Bistro Amsterdam,-12.00\n",
       "Blue Bistro Amsterdam"},
      {"details.csv", "Date,Category,Details,Amount\n2024-01-02,Food,Corner Market,-3.00\n", "Corner Market"},
      {"payee.csv", "Date,Type,Payee,Amount\n2024-01-02,POS,City Pharmacy,-3.00\n", "City Pharmacy"},
      {"unnamed.csv", "Date,Category,Counterparty,Amount\n2024-01-02,Food,Corner Market,-3.00\n",
       "Corner Market"},
      {"only-kind.csv", "Date,Category,Amount\n2024-01-02,Food,-3.00\n", "Food"},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    ASSERT_EQ(st.transactions.size(), 1u) << c.name;
    EXPECT_EQ(st.transactions[0].description, c.description) << c.name;
  }
}

// Each line's sign is its own: an amount written with a sign keeps it, a bare one takes its
// type, and a sign its type contradicts is said rather than guessed.
TEST(ReadStatementCSV, SignDecidedPerLine) {
  platform::TempDir tmp("statements-sign");
  struct Case {
    std::string name, body;
    std::vector<int64_t> cents;
    std::vector<std::string> notRead;
    std::vector<std::string> checked = {};
  } cases[] = {
      // Unsigned amounts typed DEBIT or CREDIT, and one reversal written with a minus.
      {"reversal.csv",
       "Date,Description,Amount,Type\n"
       "01/02/2024,Payroll,2000.00,CREDIT\n01/03/2024,Rent,1200.00,DEBIT\n"
       "01/05/2024,Groceries,95.00,DEBIT\n01/06/2024,Card reversal,-15.00,DEBIT\n",
       {200000, -120000, -9500, -1500},
       {}},
      // Signed amounts with one bare amount typed DEBIT: money out.
      {"signed-one-bare.csv",
       "Date,Description,Amount,Type\n"
       "2024-01-02,Salary,2000.00,CREDIT\n2024-01-03,Rent,-1200.00,DEBIT\n"
       "2024-01-04,Utility,80.00,DEBIT\n2024-01-05,Refund,12.00,\n2024-01-06,Cafe,-4.50,DEBIT\n",
       {200000, -120000, -8000, 1200, -450},
       {}},
      // A minus typed CREDIT: the amount's own sign holds, and the two are said.
      {"contradiction.csv",
       "Date,Description,Amount,Type\n"
       "2024-01-02,Salary,2000.00,CREDIT\n2024-01-03,Chargeback,-40.00,CREDIT\n"
       "2024-01-04,Deposit,+25.00,DEBIT\n",
       {200000, -4000, 2500},
       {},
       {"line 3: amount \"-40.00\" but type \"CREDIT\"; counted as written",
        "line 4: amount \"+25.00\" but type \"DEBIT\"; counted as written"}},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    ASSERT_FALSE(st.unreadable) << c.name << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.name;
    EXPECT_EQ(notRead(st), c.notRead) << c.name;
    EXPECT_EQ(checked(st), c.checked) << c.name;
  }
}

// A balance row says it is a balance; a transaction that starts with "Opening" or "Closing"
// is a transaction, and an amount without a date is said.
TEST(ReadStatementCSV, BalanceRowsSayTheyAreBalances) {
  platform::TempDir tmp("statements-balance");
  struct Case {
    std::string name, body;
    std::vector<int64_t> cents;
    bool hasOpening, hasClosing;
    int64_t opening, closing;
    std::vector<std::string> notRead;
  } cases[] = {
      {"house.csv",
       "Date,Description,Amount,Balance\n"
       "2024-03-01,Opening balance,,10000.00\n2024-03-02,Opening deposit savings,-500.00,9500.00\n"
       "2024-03-05,Closing costs 12 Elm St,-4200.00,5300.00\n2024-03-31,Closing balance,,5300.00\n",
       {-50000, -420000},
       true,
       true,
       1000000,
       530000,
       {}},
      {"forward.csv",
       "Date,Description,Amount\n2024-03-01,Balance brought forward,100.00\n2024-03-02,Shop,-10.00\n"
       "2024-03-03,\"Balance transfer, end of promotion\",-5.00\n"
       "2024-03-31,Balance carried forward,90.00\n",
       {-1000, -500},
       true,
       true,
       10000,
       9000,
       {}},
      {"saldo.csv",
       "Datum;Beschreibung;Betrag\n01.03.2024;Saldo;100,00\n02.03.2024;Miete;-10,00\n"
       "31.03.2024;Saldo;90,00\n",
       {-1000},
       true,
       true,
       10000,
       9000,
       {}},
      {"no-date.csv",
       "Date,Description,Amount\n2024-03-02,Shop,-10.00\n,Late fee,-5.00\nTotal,,-15.00\n",
       {-1000},
       false,
       false,
       0,
       0,
       {"line 3 not read (no date)", "line 4 not read (date \"Total\")"}},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    ASSERT_FALSE(st.unreadable) << c.name << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.name;
    EXPECT_EQ(st.has_opening, c.hasOpening) << c.name;
    EXPECT_EQ(st.has_closing, c.hasClosing) << c.name;
    if (c.hasOpening) {
      EXPECT_EQ(st.opening_cents, c.opening) << c.name;
    }
    if (c.hasClosing) {
      EXPECT_EQ(st.closing_cents, c.closing) << c.name;
    }
    EXPECT_EQ(notRead(st), c.notRead) << c.name;
  }
  StatementFile house = readBody(tmp, "house2.csv", cases[0].body);
  EXPECT_EQ(BalanceCheckMessage(house), "house2.csv: lines add up to the bank's closing balance.");
}

// The description is the first description column that holds text on the line.
TEST(ReadStatementCSV, DescriptionFromTheColumnThatHoldsIt) {
  platform::TempDir tmp("statements-memo");
  StatementFile st = readBody(tmp, "credit-union.csv",
                              "Date,Description,Memo,Amount\n2024-01-02,NETFLIX.COM,,-15.99\n"
                              "2024-01-03,,Check 1042,-200.00\n2024-01-04,KROGER #123,POS purchase,-40.00\n");
  ASSERT_EQ(st.transactions.size(), 3u);
  EXPECT_EQ(st.transactions[0].description, "NETFLIX.COM");
  EXPECT_EQ(st.transactions[1].description, "Check 1042");
  EXPECT_EQ(st.transactions[2].description, "KROGER #123");
}

// A currency the file states names it; none stated is a guess said once for the file.
TEST(ReadStatementCSV, CurrencyAsTheFileStatesIt) {
  platform::TempDir tmp("statements-currency");
  struct Case {
    std::string name, body, currency, note;
  } cases[] = {
      {"column.csv", "Date,Description,Amount,Currency\n2024-01-02,Shop,-1.00,GBP\n2024-01-03,Pay,2.00,GBP\n",
       "GBP", ""},
      {"column-eur.csv", "Date,Description,Amount,Currency\n2024-01-02,Tienda,-1.00,EUR\n", "EUR", ""},
      {"posted.csv", "Date,Description,Amount,Posted Currency\n2024-01-02,Tesco Dublin,-1.00,EUR\n", "EUR",
       ""},
      {"rupees.csv", "Date,Description,Amount\n2024-01-02,Grocer,Rs. 450.00\n", "INR", ""},
      {"rupee-sign.csv", "Date,Description,Amount\n2024-01-02,Grocer,\"-₹1,200.00\"\n", "INR", ""},
      {"inr.csv", "Date,Description,Amount\n2024-01-02,Grocer,-450.00 INR\n", "INR", ""},
      {"pounds.csv", "Date,Description,Amount\n2024-01-02,Shop,-£3.00\n", "GBP", ""},
      {"plain.csv", "Date,Description,Amount\n2024-01-02,Shop,-3.00\n", "USD",
       "currency not stated; counted as USD"},
      {"odd.csv", "Date,Description,Amount,Currency\n2024-01-02,Shop,-1.00,CHF\n", "USD",
       "currency \"CHF\" not known; counted as USD"},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    EXPECT_EQ(st.currency, c.currency) << c.name;
    EXPECT_EQ(st.currency_note, c.note) << c.name;
  }
  StatementFile rs = readBody(tmp, "rs2.csv", cases[3].body);
  ASSERT_EQ(rs.transactions.size(), 1u);
  EXPECT_EQ(rs.transactions[0].amount_cents, 45000);
  StatementFile sign = readBody(tmp, "sign2.csv", cases[4].body);
  ASSERT_EQ(sign.transactions.size(), 1u);
  EXPECT_EQ(sign.transactions[0].amount_cents, -120000);
  StatementFile euro = readBody(tmp, "euro.csv", "Datum;Beschreibung;Betrag\n02.01.2024;Laden;-3,00\n");
  EXPECT_EQ(euro.currency, "EUR");
  EXPECT_EQ(euro.currency_note, "currency not stated; counted as EUR");
}

// A statement larger than the blocks it is read in: records whose quoted cells hold line ends
// fall across the blocks' edges, and every line still reads whole, in its place.
TEST(ReadStatementCSV, LargeFileReadInBlocks) {
  platform::TempDir tmp("statements-blocks");
  std::string body =
      "\xEF\xBB\xBF"
      "Date,Description,Amount\r\n";
  const int lines = 400000;
  for (int i = 0; i < lines; i++)
    body += fmt::format("2024-01-{:02d},\"Shop {}\r\nbranch, {}\",-{}.{:02d}\r\n", i % 28 + 1, i, i % 7,
                        i % 90 + 1, i % 100);
  StatementFile st = readBody(tmp, "big.csv", body);
  ASSERT_FALSE(st.unreadable) << st.unreadable_why;
  ASSERT_EQ(st.transactions.size(), static_cast<size_t>(lines));
  for (int i = 0; i < lines; i += 997) {
    const auto& t = st.transactions[i];
    ASSERT_EQ(t.description, fmt::format("Shop {}\nbranch, {}", i, i % 7)) << i;
    ASSERT_EQ(t.amount_cents, -((i % 90 + 1) * 100 + i % 100)) << i;
    ASSERT_EQ(t.source_line, i + 2) << i;
  }
  EXPECT_EQ(st.transactions.back().source_line, lines + 1);
  EXPECT_EQ(st.currency_note, "currency not stated; counted as USD");
}

// One quoted cell of many MiB that never closes: read in a few passes, not one per piece, and
// read as a whole text is: everything after the quote is that cell, so the record has no
// amount and the file one money line.
TEST(ReadStatementCSV, AnEndlessQuotedCellIsReadOnce) {
  platform::TempDir tmp("statements-endless");
  std::string body = "Date,Description,Amount\n2024-01-02,Shop,-1.00\n2024-01-03,\"";
  body.append(size_t(40) << 20, 'x');
  for (int i = 0; i < 1000; i++) body += "\n2024-01-04,more,-1.00";
  StatementFile st = readBody(tmp, "endless.csv", body);
  ASSERT_FALSE(st.unreadable) << st.unreadable_why;
  ASSERT_EQ(st.transactions.size(), 1u);
  EXPECT_EQ(st.transactions[0].description, "Shop");
  EXPECT_EQ(splitCSVRecords(body, ',').size(), 3u);
}

TEST(ReadStatementCSV, Windows1252Export) {
  platform::TempDir tmp("statements-1252");
  StatementFile st = readBody(tmp, "legacy.csv",
                              "Datum;Beschreibung;Betrag\n05.02.2024;Caf\xE9 M\xFCller;-3,50\n"
                              "06.02.2024;\x80 Geb\xFChr;-1,00\n");
  ASSERT_EQ(st.transactions.size(), 2u);
  EXPECT_EQ(st.transactions[0].description, "Café Müller");
  EXPECT_EQ(st.transactions[1].description, "€ Gebühr");
  EXPECT_EQ(st.currency, "EUR");
  EXPECT_EQ(st.encoding_warning, kReadAsWindows1252);
  StatementFile utf8 = readBody(tmp, "utf8.csv", "Datum;Beschreibung;Betrag\n05.02.2024;Café Müller;-3,50\n");
  EXPECT_EQ(utf8.encoding_warning, "");
  EXPECT_EQ(utf8.transactions.at(0).description, "Café Müller");
  StatementFile stray = readBody(tmp, "stray.csv", "Date,Description,Amount\n2024-01-02,A\x81Z,-1.00\n");
  EXPECT_EQ(stray.transactions.at(0).description, "A\u0081Z");  // as browsers read the byte
  EXPECT_NE(stray.encoding_warning, "");
  // One line from a legacy program in a UTF-8 file: that line is named.
  StatementFile one = readBody(
      tmp, "one-line.csv", "Datum;Beschreibung;Betrag\n05.02.2024;Café;-3,50\n06.02.2024;Caf\xE9;-1,00\n");
  EXPECT_EQ(
      one.encoding_warning,
      "line 3 is not UTF-8; it was read as Windows-1252 (Western European), check its accented letters");
  EXPECT_EQ(one.transactions.at(1).description, "Café");
}

// Each line's currency as the line writes it, and the money lines summed per currency.
std::map<std::string, std::pair<int64_t, int64_t>> inAndOutByCurrency(const StatementFile& st) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (const auto& t : st.transactions) {
    auto& [in, outs] = out[LineCurrency(st, t)];
    (t.amount_cents < 0 ? outs : in) += t.amount_cents < 0 ? -t.amount_cents : t.amount_cents;
  }
  return out;
}

// A line is in the currency its own cells name; the statement's is the one its amounts are
// written in, then its currency column, then its header or account lines, never a code inside
// one line's description.
TEST(ReadStatementCSV, EachAmountInItsOwnCurrency) {
  using Totals = std::map<std::string, std::pair<int64_t, int64_t>>;
  struct Case {
    std::string file, currency, note;
    Totals totals;  // currency -> money in, money out
  } cases[] = {
      {"mixed-currencies.csv",
       "USD",
       "",
       {{"USD", {250000, 6000}}, {"JPY", {0, 500000}}, {"EUR", {0, 30000}}, {"GBP", {0, 4000}}}},
      {"euro-with-a-dollar-line.csv", "EUR", "", {{"EUR", {300000, 80000}}, {"USD", {250000, 0}}}},
      {"dollars-with-euro-description.csv", "USD", "", {{"USD", {200000, 585}}}},
      {"code-in-description.csv", "USD", "currency not stated; counted as USD", {{"USD", {150000, 500}}}},
      {"account-line-currency.csv", "EUR", "", {{"EUR", {150000, 500}}}},
      {"n26.csv", "EUR", "", {{"EUR", {280000, 2340}}}},
      {"monzo.csv", "GBP", "", {{"GBP", {150000, 450}}}},
  };
  for (const auto& c : cases) {
    StatementFile st = readCSV(c.file);
    ASSERT_FALSE(st.unreadable) << c.file << ": " << st.unreadable_why;
    EXPECT_EQ(st.currency, c.currency) << c.file;
    EXPECT_EQ(st.currency_note, c.note) << c.file;
    EXPECT_EQ(inAndOutByCurrency(st), c.totals) << c.file;
    EXPECT_EQ(notRead(st), std::vector<std::string>{}) << c.file;
  }
  // A line in a currency not known here, beside lines in known ones, is said, not counted.
  platform::TempDir tmp("statements-odd-currency");
  StatementFile odd = readBody(tmp, "chf.csv",
                               "Date,Description,Amount,Currency\n2024-01-02,Shop,-1.00,EUR\n"
                               "2024-01-03,Pay,2.00,EUR\n2024-01-04,Zurich,-3.00,CHF\n");
  EXPECT_EQ(inAndOutByCurrency(odd), (Totals{{"EUR", {200, 100}}}));
  EXPECT_EQ(notRead(odd), std::vector<std::string>{"line 4 not read (currency \"CHF\" not known)"});
}

// The sign of a line from the statement's own columns: a card account's charges are money out,
// an unsigned amount takes its way from the running balance (in either date order) and is said
// where no balance tells; a filled debit and credit are netted.
TEST(ReadStatementCSV, SignsFromTheStatementsColumns) {
  struct Case {
    std::string file;
    std::vector<int64_t> cents;
    std::vector<std::string> notRead;
  } cases[] = {
      {"card-export.csv", {-1398, -3633, 5031}, {}},
      {"unsigned-with-balance.csv",
       {-80000, 200000},
       {"line 5 not read (money in or out unknown: $5.00 has no sign and no balance beside it)"}},
      {"unsigned-newest-first.csv",
       {200000, -80000},
       {"line 4 not read (money in or out unknown: $50.00 has no sign and its balance does not say)"}},
      {"debit-and-credit-filled.csv", {1500, -1200}, {"line 4 not read (debit and credit both \"7.00\")"}},
  };
  for (const auto& c : cases) {
    StatementFile st = readCSV(c.file);
    ASSERT_FALSE(st.unreadable) << c.file << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.file;
    EXPECT_EQ(notRead(st), c.notRead) << c.file;
  }
  // Every line read: a gap in the balances blames no unread line.
  StatementFile st = readCSV("unsigned-with-balance.csv");
  st.lines_not_read.clear();
  st.has_closing = true;
  st.closing_cents = 220500;
  EXPECT_EQ(
      BalanceCheckMessage(st),
      "unsigned-with-balance.csv: These lines don't add up to the bank's closing balance: $5.00 is extra.");
}

// Balance rows in the words banks write are balances, not income; a payment whose description
// holds a balance phrase is a payment.
TEST(ReadStatementCSV, BalanceWordsBanksUse) {
  StatementFile st = readCSV("balance-words.csv");
  ASSERT_FALSE(st.unreadable) << st.unreadable_why;
  EXPECT_EQ(amounts(st), (std::vector<int64_t>{-150000, -4500, -1000, 50000}));
  ASSERT_TRUE(st.has_opening && st.has_closing);
  EXPECT_EQ(st.opening_cents, 195000);
  EXPECT_EQ(st.closing_cents, 89500);
  EXPECT_EQ(BalanceCheckMessage(st), "balance-words.csv: lines add up to the bank's closing balance.");

  enum Kind { kOpening, kClosing, kMoney };
  const std::pair<std::string, Kind> rows[] = {
      {"Balance b/f", kOpening},
      {"Balance c/f", kClosing},
      {"Opening Bal", kOpening},
      {"Closing Bal.", kClosing},
      {"Saldo inicial", kOpening},
      {"Saldo final", kClosing},
      {"Saldo anterior", kOpening},
      {"Solde initial", kOpening},
      {"Solde final", kClosing},
      {"Beginsaldo", kOpening},
      {"Eindsaldo", kClosing},
      {"Kontosaldo", kOpening},
      {"Saldo", kOpening},
      {"Balance as of 01/31/2024", kOpening},
      {"Solde prix prestations", kMoney},
      {"Balance transfer fee", kMoney},
      {"Interest on balance", kMoney},
      {"FINAL BALANCE PAYMENT CITY WATER", kMoney},
  };
  platform::TempDir tmp("statements-balance-words");
  for (const auto& [description, kind] : rows) {
    StatementFile one =
        readBody(tmp, "one.csv", "Date,Description,Amount\n2024-01-01," + description + ",10.00\n");
    EXPECT_EQ(one.has_opening, kind == kOpening) << description;
    EXPECT_EQ(one.has_closing, kind == kClosing) << description;
    EXPECT_EQ(one.transactions.size(), kind == kMoney ? 1u : 0u) << description;
  }
}

// Exports whose headers name their columns in other words than the plainest.
TEST(ReadStatementCSV, HeadersBanksWrite) {
  StatementFile monzo = readCSV("monzo.csv");
  ASSERT_EQ(monzo.transactions.size(), 2u);
  EXPECT_EQ(monzo.transactions[0].date, "2024-02-01");
  EXPECT_EQ(monzo.transactions[0].description, "Pret A Manger");
  StatementFile n26 = readCSV("n26.csv");
  ASSERT_EQ(n26.transactions.size(), 2u);
  EXPECT_EQ(n26.transactions[1].description, "Arbeitgeber GmbH");
  EXPECT_EQ(amounts(n26), (std::vector<int64_t>{-2340, 280000}));
  StatementFile none = readCSV("no-date-column.csv");
  EXPECT_TRUE(none.unreadable);
  EXPECT_EQ(none.unreadable_why, "header row names no date column");
}

TEST(SplitCSVRecords, Lenient) {
  auto recs = splitCSVRecords("a,\"b,c\",\"say \"\"hi\"\"\"\n\nx\"y,\"open\nline\"\r\nlast,", ',');
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
  EXPECT_EQ(recs[1], (std::vector<std::string>{"x\"y", "open\nline"}));
  EXPECT_EQ(recs[2], (std::vector<std::string>{"last", ""}));
  recs = splitCSVRecords("a\rb\r\r\nc", ',');
  EXPECT_EQ(recs, (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
  recs = splitCSVRecords("\"unterminated,x", ',');
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (std::vector<std::string>{"unterminated,x"}));
}

TEST(ParseStatementAmount, Table) {
  struct Case {
    std::string text;
    bool euro;
    bool ok;
    int64_t cents;
  } cases[] = {
      {"-1.234,56", true, true, -123456},
      {"(12.50)", false, true, -1250},
      {"$1,200", false, true, 120000},
      {"1,234.56", true, true, 123},
      {"(1,234.50)", false, true, -123450},
      {"\u221212.00", false, true, -1200},
      {"(-12.00)", false, true, -1200},
      // A trailing minus, as SAP and German exports write it.
      {"12.00-", false, true, -1200},
      {"100.00-", false, true, -10000},
      {"1.234,56-", true, true, -123456},
      {"12,50 -", true, true, -1250},
      {"12.00\u2212", false, true, -1200},
      {"-12.00-", false, true, -1200},
      {"-", false, false, 0},
      {"", false, false, 0},
      {"EUR 5,00", true, true, 500},
      {"abc", false, false, 0},
      {"--3", false, true, -300},
      {"1.005", false, true, 101},
      {"-9,99", false, true, -999},
      {"1e308", false, false, 0},
      {"99999999999999999999", false, false, 0},
      {"(92233720368547758.07)", false, true, -INT64_MAX},
      // Plain amounts; with a decimal comma a point groups thousands, but a point before two last
      // digits and no comma is a decimal point ("-$25.00" on a statement in euros).
      {"-7", false, true, -700},
      {".5", false, true, 50},
      {"5.", false, true, 500},
      {"-0.00", false, true, 0},
      {"12.50", true, true, 1250},
      {"-$25.00", true, true, -2500},
      {"1.250", true, true, 125000},
      {"1.234,50", true, true, 123450},
      {"-12", true, true, -1200},
      {"1.2.3", false, false, 0},
  };
  for (const auto& c : cases) {
    int64_t cents = 0;
    EXPECT_EQ(parseStatementAmount(c.text, c.euro, &cents), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cents, c.cents) << c.text;
    }
  }
}

TEST(ParseStatementDate, Table) {
  struct Case {
    std::string text;
    bool dayFirst;
    std::string want;  // empty: no date
  } cases[] = {
      {"2024-02-29", false, "2024-02-29"},
      {"13/02/2024", false, "2024-02-13"},
      {"02/13/2024", true, ""},
      {"5.2.2024", false, "2024-02-05"},
      {"31.02.2024", true, ""},
      {"3/4/2024", true, "2024-04-03"},
      {"3/4/2024", false, "2024-03-04"},
      {"2024-1-5", false, ""},
      {" 01/02/2024 ", false, "2024-01-02"},
      // Dashed dates follow the slash rules: day first when so voted, else US order with
      // day-first for a first number above 12.
      {"05-01-2024", false, "2024-05-01"},
      {"05-01-2024", true, "2024-01-05"},
      {"25-01-2024", false, "2024-01-25"},
      {"5-1-2024", true, "2024-01-05"},
      {"01-25-2024", true, ""},
      {"05-01/2024", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    bool ok = parseStatementDate(c.text, c.dayFirst, &got);
    EXPECT_EQ(ok, !c.want.empty()) << c.text;
    if (ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(BalanceCheckMessage, Sentences) {
  StatementFile st;
  st.base = "jan.csv";
  st.currency = "USD";
  EXPECT_EQ(BalanceCheckMessage(st), "");
  st.has_opening = st.has_closing = true;
  st.opening_cents = 100000;
  st.transactions = {{"2024-01-01", "a", -3000}, {"2024-01-02", "b", 500}};
  st.closing_cents = 97000;
  EXPECT_EQ(BalanceCheckMessage(st),
            "jan.csv: These lines don't add up to the bank's closing balance: $5.00 is missing.");
  st.closing_cents = 98000;
  EXPECT_EQ(BalanceCheckMessage(st),
            "jan.csv: These lines don't add up to the bank's closing balance: $5.00 is extra.");
  // Lines that were not read may be what is missing.
  st.lines_not_read.push_back({3, "2024-01-03", "line 3 not read (amount \"1.OO\")"});
  EXPECT_EQ(
      BalanceCheckMessage(st),
      "jan.csv: These lines don't add up to the bank's closing balance: $5.00 is extra. Some lines may not "
      "have been read.");
  st.lines_not_read.clear();
  st.closing_cents = 97500;
  EXPECT_EQ(BalanceCheckMessage(st), "jan.csv: lines add up to the bank's closing balance.");
  // Sums beyond 64 bits are added exactly and refused when the gap does not fit.
  st.opening_cents = INT64_MAX;
  st.transactions = {{"2024-01-01", "a", INT64_MAX}, {"2024-01-02", "b", -INT64_MAX}};
  st.closing_cents = INT64_MAX - 1;
  int64_t gap = 0;
  ASSERT_TRUE(statementBalanceGap(st, &gap));
  EXPECT_EQ(gap, -1);
  st.closing_cents = -INT64_MAX;
  EXPECT_FALSE(statementBalanceGap(st, &gap));
  EXPECT_EQ(BalanceCheckMessage(st), "jan.csv: the lines and balances are too large to add up.");
}

// A one-page PDF whose lines are shown one below the other; with `winAnsi` its bytes are read
// in WinAnsi, where 0x80 is the euro sign and 0xA3 the pound sign.
std::string statementPDF(const std::vector<std::string>& lines, bool winAnsi = false) {
  std::string content = "BT /F1 11 Tf 14 TL 72 720 Td";
  for (const auto& l : lines) content += " (" + l + ") Tj T*";
  content += " ET";
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>");
  b.stream(4, "", content);
  b.obj(5, std::string("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica") +
               (winAnsi ? " /Encoding /WinAnsiEncoding" : "") + " >>");
  return b.finishTable("/Root 1 0 R");
}

// A PDF of several pages, each page's lines one below the other.
std::string statementPDFPages(const std::vector<std::vector<std::string>>& pages) {
  pdf::testing::PdfBuilder b;
  std::string kids;
  int n = static_cast<int>(pages.size());
  for (int p = 0; p < n; p++) kids += std::to_string(10 + 2 * p) + " 0 R ";
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 0; p < n; p++) {
    std::string content = "BT /F1 11 Tf 14 TL 72 720 Td";
    for (const auto& l : pages[p]) content += " (" + l + ") Tj T*";
    content += " ET";
    b.obj(10 + 2 * p,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
          "/Contents " +
              std::to_string(11 + 2 * p) + " 0 R >>");
    b.stream(11 + 2 * p, "", content);
  }
  return b.finishTable("/Root 1 0 R");
}

// Writes the lines as a one-page statement PDF and reads it.
StatementFile readPDFLines(platform::TempDir& tmp, Registry& reg, const std::string& name,
                           const std::vector<std::string>& lines) {
  std::string path = tmp.Join(name);
  std::ofstream(path, std::ios::binary) << statementPDF(lines, true);
  auto st = ReadStatementPDF(path, reg);
  EXPECT_TRUE(st) << name;
  StatementFile out = st ? *st : StatementFile{};
  EXPECT_FALSE(out.unreadable) << name;
  return out;
}

std::vector<std::string> datesOf(const StatementFile& st) {
  std::vector<std::string> dates;
  for (const auto& t : st.transactions) dates.push_back(t.date.str());
  return dates;
}

TEST(ReadStatementPDF, EveryPageAndTheLastTwoNumbers) {
  platform::TempDir tmp("statements-pages");
  std::string path = tmp.Join("two-pages.pdf");
  std::ofstream(path, std::ios::binary) << statementPDFPages(
      {{"First Bank statement", "Opening balance 1,000.00", "2024-03-01 Shell Station 4411 -40.00 960.00"},
       {"Page 2", "2024-03-02 Flat 12 rent -500.00 460.00", "03/05/2024 Salary 1,000.00 1,460.00",
        "Closing balance 1,460.00 on 03/31/2024"}});
  auto reg = NewRegistry();
  auto st = ReadStatementPDF(path, *reg);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->unreadable);
  ASSERT_EQ(st->transactions.size(), 3u);
  EXPECT_EQ(st->transactions[0].description, "Shell Station 4411");
  EXPECT_EQ(st->transactions[0].amount_cents, -4000);
  EXPECT_EQ(st->transactions[0].balance, "960.00");
  EXPECT_EQ(st->transactions[1].description, "Flat 12 rent");
  EXPECT_EQ(st->transactions[1].amount_cents, -50000);
  EXPECT_EQ(st->transactions[2].date, "2024-03-05");
  EXPECT_EQ(st->transactions[2].amount_cents, 100000);
  EXPECT_EQ(st->opening_cents, 100000);
  ASSERT_TRUE(st->has_closing);
  EXPECT_EQ(st->closing_cents, 146000);
  EXPECT_EQ(BalanceCheckMessage(*st), "two-pages.pdf: lines add up to the bank's closing balance.");
}

// A PDF statement's amounts may carry their currency's sign, and the sign names the currency.
TEST(ReadStatementPDF, AmountsWithTheirCurrencySign) {
  platform::TempDir tmp("statements-pdf-sign");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string currency, note;
    std::vector<int64_t> cents;
  } cases[] = {
      {"euro.pdf",
       {"Banco statement",
        "2024-03-01 Tienda -\x80"
        "4.50 \x80"
        "995.50",
        "2024-03-02 Nomina \x80"
        "1,000.00 \x80"
        "1,995.50"},
       "EUR",
       "",
       {-450, 100000}},
      {"pound.pdf",
       {"Bank statement",
        "2024-03-01 Tesco -\xA3"
        "12.00 \xA3"
        "88.00"},
       "GBP",
       "",
       {-1200}},
      {"plain.pdf",
       {"Bank statement", "2024-03-01 Shop -12.00 88.00"},
       "USD",
       "currency not stated; counted as USD",
       {-1200}},
      {"comma.pdf",
       {"Extracto", "01/03/2024 Tienda -12,50 1.087,50", "02/03/2024 Nomina 1.000,00 2.087,50"},
       "EUR",
       "currency not stated; counted as EUR",
       {-1250, 100000}},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    std::string path = tmp.Join(c.name);
    std::ofstream(path, std::ios::binary) << statementPDF(c.lines, true);
    auto st = ReadStatementPDF(path, *reg);
    ASSERT_TRUE(st) << c.name;
    ASSERT_FALSE(st->unreadable) << c.name;
    EXPECT_EQ(st->currency, c.currency) << c.name;
    EXPECT_EQ(st->currency_note, c.note) << c.name;
    EXPECT_EQ(amounts(*st), c.cents) << c.name;
  }
}

// PDF statements as banks write them: unsigned amounts in paid-out and paid-in columns take
// their way from the running balance, one date order and one decimal mark for the whole
// statement, signs and currency marks before or after the number, and balance rows in the
// words banks use.
TEST(ReadStatementPDF, LinesBanksWrite) {
  platform::TempDir tmp("statements-pdf-banks");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> dates;
    std::vector<int64_t> cents;
    std::string currency, balanceCheck;
    size_t notRead;
  } cases[] = {
      {"paid-out-paid-in.pdf",
       {"UK Bank statement in GBP", "Date Description Paid out Paid in Balance", "Opening balance 1,000.00",
        "05/03/2024 Tesco 45.90 954.10", "13/03/2024 Salary 2,000.00 2,954.10",
        "20/03/2024 Rent 1,000.00 1,954.10", "Closing balance 1,954.10"},
       {"2024-03-05", "2024-03-13", "2024-03-20"},
       {-4590, 200000, -100000},
       "GBP",
       "paid-out-paid-in.pdf: lines add up to the bank's closing balance.",
       0},
      {"german.pdf",
       {"Kontoauszug", "Alter Saldo 1.000,00", "05-03-2024 Lastschrift Strom -45,90 954,10",
        "13-03-2024 Gehalt 2.000,00 2.954,10", "Neuer Saldo 2.954,10"},
       {"2024-03-05", "2024-03-13"},
       {-4590, 200000},
       "EUR",
       "german.pdf: lines add up to the bank's closing balance.",
       0},
      {"signs-after.pdf",
       {"Releve",
        "2024-01-01 Virement salaire +\x80"
        "2,000.00 \x80"
        "2,000.00",
        "2024-01-02 Boulangerie -12.50 \x80  1,987.50 \x80", "2024-01-03 Frais -1.50"},
       {"2024-01-01", "2024-01-02", "2024-01-03"},
       {200000, -1250, -150},
       "EUR",
       "",
       0},
      {"dotted.pdf",
       {"Kontoauszug EUR", "02.01.2024 Kaffee -12,50 1.987,50", "03.01.2024 Miete -800,00 1.187,50"},
       {"2024-01-02", "2024-01-03"},
       {-1250, -80000},
       "EUR",
       "",
       0},
      {"balance-forward.pdf",
       {"Statement", "01/03/2024 Balance brought forward 1,950.00", "01/04/2024 Shop -50.00 1,900.00",
        "01/31/2024 Balance carried forward 1,900.00"},
       {"2024-01-04"},
       {-5000},
       "USD",
       "balance-forward.pdf: lines add up to the bank's closing balance.",
       0},
      // Unsigned amounts with no balance to tell their way are said, not counted as income.
      {"no-balance.pdf",
       {"Statement", "Date Description Paid out Paid in", "01/03/2024 Shop 50.00",
        "01/04/2024 Salary 900.00"},
       {},
       {},
       "USD",
       "",
       2},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    std::string path = tmp.Join(c.name);
    std::ofstream(path, std::ios::binary) << statementPDF(c.lines, true);
    auto st = ReadStatementPDF(path, *reg);
    ASSERT_TRUE(st) << c.name;
    ASSERT_FALSE(st->unreadable) << c.name;
    std::vector<std::string> dates;
    for (const auto& t : st->transactions) dates.push_back(t.date.str());
    EXPECT_EQ(dates, c.dates) << c.name;
    EXPECT_EQ(amounts(*st), c.cents) << c.name;
    EXPECT_EQ(st->currency, c.currency) << c.name;
    EXPECT_EQ(BalanceCheckMessage(*st), c.balanceCheck) << c.name;
    EXPECT_EQ(st->lines_not_read.size(), c.notRead) << c.name;
  }
}

TEST(ReadStatementPDF, LinesAndBalances) {
  platform::TempDir tmp("statements-test");
  std::string path = tmp.Join("march.pdf");
  std::ofstream(path, std::ios::binary) << statementPDF(
      {"First Bank statement", "Opening balance 1,204.50", "2024-03-01 Coffee Shop -4.50 1,200.00",
       "03/02/2024 Salary 1,000.00 2,200.00", "Closing balance 2,200.00"});
  auto reg = NewRegistry();
  auto st = ReadStatementPDF(path, *reg);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->unreadable);
  EXPECT_EQ(st->currency, "USD");
  EXPECT_TRUE(st->has_opening);
  EXPECT_EQ(st->opening_cents, 120450);
  EXPECT_EQ(st->closing_cents, 220000);
  ASSERT_EQ(st->transactions.size(), 2u);
  EXPECT_EQ(st->transactions[0].date, "2024-03-01");
  EXPECT_EQ(st->transactions[0].description, "Coffee Shop");
  EXPECT_EQ(st->transactions[0].amount_cents, -450);
  EXPECT_EQ(st->transactions[0].balance, "1,200.00");
  EXPECT_EQ(st->transactions[1].date, "2024-03-02");
  EXPECT_EQ(st->transactions[1].amount_cents, 100000);
  EXPECT_EQ(BalanceCheckMessage(*st), "march.pdf: lines add up to the bank's closing balance.");

  // Dashed and dotted dates and a line of one amount are read; a line with a date and an
  // amount that no rule reads is said, once.
  std::string odd = tmp.Join("odd.pdf");
  std::ofstream(odd, std::ios::binary) << statementPDF(
      {"First Bank statement", "Opening balance 100.00", "05-03-2024 Dashed date -4.50 95.50",
       "03/06/2024 Card fee -1.50", "03.07.2024 Dotted date -2.00 92.00",
       "02/31/2024 No such day -1.00 91.00", "Closing balance 91.00", "03/31/2024 Statement ends"});
  auto o = ReadStatementPDF(odd, *reg);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->transactions.size(), 3u);
  EXPECT_EQ(o->transactions[0].date, "2024-05-03");
  EXPECT_EQ(o->transactions[0].amount_cents, -450);
  EXPECT_EQ(o->transactions[1].date, "2024-03-06");
  EXPECT_EQ(o->transactions[1].amount_cents, -150);
  EXPECT_EQ(o->transactions[1].balance, "");
  EXPECT_EQ(o->transactions[2].date, "2024-07-03");
  ASSERT_EQ(o->lines_not_read.size(), 1u);
  EXPECT_EQ(o->lines_not_read[0].date, "");
  EXPECT_NE(o->lines_not_read[0].reason.find("02/31/2024 No such day"), std::string::npos)
      << o->lines_not_read[0].reason;
  EXPECT_EQ(
      BalanceCheckMessage(*o),
      "odd.pdf: These lines don't add up to the bank's closing balance: $1.00 is missing. Some lines may not "
      "have been read.");

  std::string bad = tmp.Join("bad.pdf");
  std::ofstream(bad) << "%PDF-1.4 garbage";
  auto un = ReadStatementPDF(bad, *reg);
  ASSERT_TRUE(un);
  EXPECT_TRUE(un->unreadable);
  EXPECT_EQ(un->unreadable_why, "unreadable");
}

// The totals of a statement's lines, per currency.
std::map<std::string, int64_t> totals(const StatementFile& st) {
  std::map<std::string, int64_t> out;
  for (const auto& t : st.transactions) out[LineCurrency(st, t)] += t.amount_cents;
  return out;
}

// Statements as banks write them, one small file each: every line's sign from the strongest
// evidence the file gives (its running balance, a sign it writes, its columns, a type that is
// a direction word), balance rows by what they are, and a line whose evidence disagrees said.
TEST(ReadStatementCSV, EvidenceOfEachLine) {
  struct Case {
    std::string file;
    std::vector<int64_t> cents;
    std::map<std::string, int64_t> totals;
    std::vector<std::string> notRead;
    std::string balanceCheck;  // the sentence without the file name, empty for none
    std::vector<std::string> checked = {};
  } cases[] = {
      // A checking export whose name holds "card" in "ricardo": the balance says the salary
      // came in, and each of two equal coffees went out.
      {"ricardo_checking_2024.csv",
       {200000, -320, -320},
       {{"USD", 199360}},
       {},
       "lines add up to the bank's closing balance."},
      // Wise: a "Card Last Four Digits" column does not make the account a card's.
      {"wise.csv", {150000, 75000, -4520, 30000}, {{"GBP", 250480}}, {}, ""},
      // Stripe: a card_id column neither.
      {"stripe_payments.csv", {6250, 5000}, {{"USD", 11250}}, {}, ""},
      // One minus in a file that writes its debits bare: the balances say each line's way.
      {"one-minus.csv", {-50000, -4090, -500}, {{"USD", -54590}}, {}, ""},
      // A bare refund typed DEBIT_CARD (a channel, no direction) whose balance went up.
      {"chase-refund.csv", {-450, 2000, -3000}, {{"USD", -1450}}, {}, ""},
      // A minus whose balance went up: counted as written, and a look.
      {"disagree.csv",
       {-1200, -300, -5000, -200},
       {{"USD", -6700}},
       {},
       "",
       {"line 3: $12.00 written as money out but its balance went up; counted as written"}},
      // German balance rows are balances, not income.
      {"kontostand.csv",
       {-80000, 195000},
       {{"EUR", 115000}},
       {},
       "lines add up to the bank's closing balance."},
      // Two months, each with its opening and closing row.
      {"two-months.csv",
       {-6000, 184000, -100000},
       {{"USD", 78000}},
       {},
       "lines add up to the bank's closing balance."},
      // A shop's descriptor and an interest line that name a balance are payments.
      {"balance-words-2.csv", {-8999, 231}, {{"USD", -8768}}, {}, ""},
  };
  for (const auto& c : cases) {
    StatementFile st = readCSV("banks/" + c.file);
    ASSERT_FALSE(st.unreadable) << c.file << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.file;
    EXPECT_EQ(totals(st), c.totals) << c.file;
    EXPECT_EQ(notRead(st), c.notRead) << c.file;
    EXPECT_EQ(checked(st), c.checked) << c.file;
    EXPECT_EQ(BalanceCheckMessage(st), c.balanceCheck.empty() ? "" : c.file + ": " + c.balanceCheck)
        << c.file;
  }
  StatementFile words = readCSV("banks/balance-words-2.csv");
  ASSERT_TRUE(words.has_opening);
  EXPECT_EQ(words.opening_cents, 2000);
}

// A balance step that is not the line's amount is said, and the line is counted as written; a
// line whose balance is unknown takes the sign the file writes.
TEST(ReadStatementCSV, BalanceStepNotTheAmount) {
  platform::TempDir tmp("statements-step");
  StatementFile st = readBody(tmp, "step.csv",
                              "Date,Description,Amount,Balance\n2024-03-01,Opening balance,,100.00\n"
                              "2024-03-02,Shop,-10.00,90.00\n2024-03-03,Cafe,-3.00,80.00\n"
                              "2024-03-04,Pending,-1.00,\n2024-03-05,Salary,50.00,129.00\n");
  EXPECT_EQ(amounts(st), (std::vector<int64_t>{-1000, -300, -100, 5000}));
  EXPECT_TRUE(notRead(st).empty());
  EXPECT_EQ(checked(st), (std::vector<std::string>{"line 4: its balance moved by -$10.00, not by its amount "
                                                   "$3.00; counted as money out"}));
}

// PDF statements: "CR" and "DR" written after an amount are its way; one minus in a statement
// that writes its debits bare does not make them income; a statement of two pages, each with
// its balance brought and carried forward, adds up.
TEST(ReadStatementPDF, EvidenceOfEachLine) {
  platform::TempDir tmp("statements-pdf-evidence");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<int64_t> cents;
    std::string balanceCheck;
    size_t notRead;
  } cases[] = {
      {"cr.pdf",
       {"Statement", "Opening balance 454.10", "01/03/2024 Salary 2,000.00 CR 2,454.10",
        "02/03/2024 Shop 54.10 DR 2,400.00", "Closing balance 2,400.00"},
       {200000, -5410},
       "cr.pdf: lines add up to the bank's closing balance.",
       0},
      {"one-minus.pdf",
       {"Statement", "Opening balance 1,000.00", "03/01/2024 Rent 500.00 500.00",
        "03/02/2024 Shop 40.90 459.10", "03/03/2024 Fee -5.00 454.10", "Closing balance 454.10"},
       {-50000, -4090, -500},
       "one-minus.pdf: lines add up to the bank's closing balance.",
       0},
      {"pages.pdf",
       {"Statement", "Balance brought forward 1,000.00", "03/01/2024 Rent 500.00 500.00",
        "Balance carried forward 500.00", "Page 2", "Balance brought forward 500.00",
        "03/02/2024 Refund 20.00 520.00", "Balance carried forward 520.00"},
       {-50000, 2000},
       "pages.pdf: lines add up to the bank's closing balance.",
       0},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    StatementFile st = readPDFLines(tmp, *reg, c.name, c.lines);
    EXPECT_EQ(amounts(st), c.cents) << c.name;
    EXPECT_EQ(BalanceCheckMessage(st), c.balanceCheck) << c.name;
    EXPECT_EQ(st.lines_not_read.size(), c.notRead) << c.name;
  }
}

// The currency and the date order a statement states are the ones used: its currency from any
// line outside a description (a foot line, its balances) before a guess; its period line votes
// for the date order; a tie is day-first on a statement in euros or pounds or with decimal
// commas, and a guessed order is said.
TEST(ReadStatementPDF, CurrencyAndDateOrderFromTheStatement) {
  platform::TempDir tmp("statements-pdf-order");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string currency, note;
    std::vector<std::string> dates;
    bool guessed;
  } cases[] = {
      {"foot.pdf",
       {"Bank statement", "03/01/2024 Tesco -12.00 88.00", "04/01/2024 Boots -8.00 80.00",
        "Amounts in GBP (\xA3)"},
       "GBP",
       "",
       {"2024-01-03", "2024-01-04"},
       true},
      {"balances.pdf",
       {"Bank statement",
        "03/01/2024 Tesco -12.00 \xA3"
        "88.00"},
       "GBP",
       "",
       {"2024-01-03"},
       true},
      {"period.pdf",
       {"Statement period 01/03/2024 to 31/03/2024", "03/02/2024 Shop -12.00 88.00",
        "03/04/2024 Cafe -2.00 86.00"},
       "USD",
       "currency not stated; counted as USD",
       {"2024-02-03", "2024-04-03"},
       false},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    StatementFile st = readPDFLines(tmp, *reg, c.name, c.lines);
    EXPECT_EQ(st.currency, c.currency) << c.name;
    EXPECT_EQ(st.currency_note, c.note) << c.name;
    EXPECT_EQ(datesOf(st), c.dates) << c.name;
    EXPECT_EQ(st.date_order_guessed, c.guessed) << c.name;
  }
}

TEST(ReadStatementCSV, DateOrderOnATie) {
  platform::TempDir tmp("statements-order");
  struct Case {
    std::string name, body;
    std::vector<std::string> dates;
    std::string note;
  } cases[] = {
      {"kontoauszug.csv",
       "Kontoauszug;Girokonto\nDatum;Beschreibung;Betrag\n05/06/2024;Miete;-800,00\n06/07/"
       "2024;Gehalt;1.950,00\n",
       {"2024-06-05", "2024-07-06"},
       "dates read day-first (DD/MM/YYYY)"},
      {"starling.csv",
       "Date,Counter Party,Reference,Type,Amount (GBP),Balance "
       "(GBP)\n01/02/2024,Tesco,TESCO,CARD,-12.00,88.00\n"
       "03/02/2024,Employer,PAY,FASTER PAYMENT,100.00,188.00\n",
       {"2024-02-01", "2024-02-03"},
       "dates read day-first (DD/MM/YYYY)"},
      {"us.csv",
       "Date,Description,Amount\n01/02/2024,Shop,-1.00\n03/02/2024,Shop,-2.00\n",
       {"2024-01-02", "2024-03-02"},
       "dates read month-first (MM/DD/YYYY)"},
  };
  for (const auto& c : cases) {
    StatementFile st = readBody(tmp, c.name, c.body);
    EXPECT_EQ(datesOf(st), c.dates) << c.name;
    EXPECT_EQ(st.date_order_note, c.note) << c.name;
    EXPECT_TRUE(st.date_order_guessed) << c.name;
  }
}

// Exports UK banks and Revolut write: "Paid out"/"Paid in" and "Debit Amount"/"Credit Amount"
// are the money-out and money-in columns, a header whose amount column is not understood says
// which columns it did not understand, a REVERTED line moves no money and a fee is part of its
// line.
TEST(ReadStatementCSV, ExportsBanksWrite) {
  struct Case {
    std::string file;
    std::vector<int64_t> cents;
    std::string currency;
    std::vector<std::string> dates;
  } cases[] = {
      {"nationwide.csv", {-2750, 25000}, "GBP", {"2024-03-01", "2024-03-02"}},
      {"lloyds.csv", {-2750, 25000}, "USD", {"2024-01-03", "2024-05-03"}},
      {"revolut.csv", {-1050, 10000}, "GBP", {"2024-03-01", "2024-03-05"}},
  };
  for (const auto& c : cases) {
    StatementFile st = readCSV("banks/" + c.file);
    ASSERT_FALSE(st.unreadable) << c.file << ": " << st.unreadable_why;
    EXPECT_EQ(amounts(st), c.cents) << c.file;
    EXPECT_EQ(st.currency, c.currency) << c.file;
    EXPECT_EQ(datesOf(st), c.dates) << c.file;
    EXPECT_EQ(notRead(st), std::vector<std::string>{}) << c.file;
  }
  StatementFile odd = readCSV("banks/not-understood.csv");
  EXPECT_TRUE(odd.unreadable);
  EXPECT_EQ(odd.unreadable_why, "header row names no amount column; not understood: \"Spent\", \"Received\"");
}

}  // namespace
}  // namespace tools::ledger
