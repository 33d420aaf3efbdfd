// The statement readers on the CSV variants banks export (testdata/statements) and on a PDF
// statement, the amount and date readers, and the balance check sentence.
#include "internal/tools/ledger/statements.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/files.h"
#include "internal/tools/registry.h"
#include "pdf/testbuilder.h"

namespace tools {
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
  EXPECT_EQ(t.source_file, "german.csv");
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
  } cases[] = {{"empty.csv", "empty file"},
               {"no-amount.csv", "no header row"},
               {"bom.csv", "no header row"},
               {"tie.csv", "no header row"}};
  for (const auto& c : cases) {
    StatementFile st = readCSV(c.file);
    EXPECT_TRUE(st.unreadable) << c.file;
    EXPECT_EQ(st.unreadable_why, c.why) << c.file;
  }
  auto missing = ReadStatementCSV(kDir + "missing.csv");
  EXPECT_FALSE(missing);
}

TEST(SplitCSVRecords, Lenient) {
  auto recs = splitCSVRecords("a,\"b,c\",\"say \"\"hi\"\"\"\n\nx\"y,\"open\nline\"\r\nlast,", ',');
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
  EXPECT_EQ(recs[1], (std::vector<std::string>{"x\"y", "open\nline"}));
  EXPECT_EQ(recs[2], (std::vector<std::string>{"last", ""}));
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
      {"-1.234,56", true, true, -123456}, {"(12.50)", false, true, -1250},   {"$1,200", false, true, 120000},
      {"1,234.56", true, true, 123},      {"(1,234.50)", false, true, -123450}, {"\u221212.00", false, true, -1200},
      {"(-12.00)", false, true, -1200},   {"12.00-", false, false, 0},        {"", false, false, 0},
      {"EUR 5,00", true, true, 500},      {"abc", false, false, 0},           {"--3", false, true, -300},
  };
  for (const auto& c : cases) {
    int64_t cents = 0;
    EXPECT_EQ(parseStatementAmount(c.text, c.euro, &cents), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(cents, c.cents) << c.text;
  }
}

TEST(ParseStatementDate, Table) {
  struct Case {
    std::string text;
    bool dayFirst;
    std::string want;  // empty: no date
  } cases[] = {
      {"2024-02-29", false, "2024-02-29"}, {"13/02/2024", false, "2024-02-13"}, {"02/13/2024", true, ""},
      {"5.2.2024", false, "2024-02-05"},   {"31.02.2024", true, ""},           {"3/4/2024", true, "2024-04-03"},
      {"3/4/2024", false, "2024-03-04"},   {"2024-1-5", false, ""},             {" 01/02/2024 ", false, "2024-01-02"},
  };
  for (const auto& c : cases) {
    std::string got;
    bool ok = parseStatementDate(c.text, c.dayFirst, &got);
    EXPECT_EQ(ok, !c.want.empty()) << c.text;
    if (ok) EXPECT_EQ(got, c.want) << c.text;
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
            "jan.csv: These lines don't add up to the bank's closing balance: $5.00 is missing. Some lines may not "
            "have been read.");
  st.closing_cents = 98000;
  EXPECT_EQ(BalanceCheckMessage(st),
            "jan.csv: These lines don't add up to the bank's closing balance: $5.00 is extra. Some lines may not "
            "have been read.");
  st.closing_cents = 97500;
  EXPECT_EQ(BalanceCheckMessage(st), "jan.csv: lines add up to the bank's closing balance.");
}

// A one-page PDF whose lines are shown one below the other.
std::string statementPDF(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 11 Tf 14 TL 72 720 Td";
  for (const auto& l : lines) content += " (" + l + ") Tj T*";
  content += " ET";
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", content);
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return b.finishTable("/Root 1 0 R");
}

TEST(ReadStatementPDF, LinesAndBalances) {
  platform::TempDir tmp("statements-test");
  std::string path = tmp.Join("march.pdf");
  std::ofstream(path, std::ios::binary) << statementPDF({"First Bank statement", "Opening balance 1,204.50",
                                                         "2024-03-01 Coffee Shop -4.50 1,200.00",
                                                         "03/02/2024 Salary 1,000.00 2,200.00",
                                                         "Closing balance 2,200.00"});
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

  std::string bad = tmp.Join("bad.pdf");
  std::ofstream(bad) << "%PDF-1.4 garbage";
  auto un = ReadStatementPDF(bad, *reg);
  ASSERT_TRUE(un);
  EXPECT_TRUE(un->unreadable);
  EXPECT_EQ(un->unreadable_why, "unreadable");
}

}  // namespace
}  // namespace tools
