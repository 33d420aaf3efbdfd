// A folder of text receipts becomes a tax pack: totals per currency, category and month in
// cents, duplicates, needs-a-look rows, and the written workbook (read back by openpyxl) and CSV.
#include "internal/tools/ledger/taxpack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"

namespace tools::ledger {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders so nested paths work, and writes in binary mode so the bytes land
// as given.
void put(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

class TaxPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the category choices into the temporary folder; SavedChoicesAndOverrides writes here
    // and WholeRunFailures plants a broken file here.
    setenv("CORVALEN_CATEGORIES_FILE", tmp_.Join("categories.json").c_str(), 1);
    // Cleared so no value from the outside environment reaches the run.
    unsetenv("CORVALEN_PACKS");
    root_ = tmp_.Join("receipts");
    fs::create_directories(root_);
  }
  void TearDown() override { unsetenv("CORVALEN_CATEGORIES_FILE"); }

  // Thirteen files, each hitting one outcome. acme.txt and acme2.txt are byte-identical. cafe.txt
  // and cafe-again.txt differ only by the table line, so their hashes differ but vendor, date and
  // total match. plain.txt names no currency. empty.txt and bad.pdf cannot be read. "Tax pack
  // 2024.csv" is earlier output and never listed. That leaves twelve rows: five documents, seven
  // needs-only rows and plain.txt in both, so eight needs rows.
  void fillReceipts() {
    const std::string acme =
        "ACME Supply Co.\nINVOICE\nInvoice Number: INV-1001\nDate: 2025-03-14\nTotal: $108.00\nThank you.\n";
    put(root_ + "/acme.txt", acme);
    put(root_ + "/acme2.txt", acme);
    put(root_ + "/cafe-again.txt", "Blue Bistro\nRECEIPT\nDate: 2025-01-05\nTotal: $20.50\nTable 4\n");
    put(root_ + "/cafe.txt", "Blue Bistro\nRECEIPT\nDate: 2025-01-05\nTotal: $20.50\n");
    put(root_ + "/euro.txt", "Le Petit Bistro\nRECEIPT\nDate: 2025-01-20\nTotal: 20.50 EUR\n");
    // A slash date, which the document later shows as "2025-02-10".
    put(root_ + "/fuel.txt", "Shell Fuel\nRECEIPT\nDate: 02/10/2025\nTotal: $40.00\n");
    put(root_ + "/nodate.txt", "Corner Shop\nRECEIPT\nTotal: $5.00\n");
    // Has a date but "TBD" as the amount, so it gives "no total found".
    put(root_ + "/nototal.txt",
        "Corner Shop\nINVOICE\nInvoice Number: INV-7\nDate: 2025-02-01\nAmount due: TBD\n");
    // Dated the year before, so it gives "outside 2025".
    put(root_ + "/old.txt", "Corner Shop\nRECEIPT\nDate: 2024-12-31\nTotal: $9.00\n");
    put(root_ + "/plain.txt", "Quiet Place\nRECEIPT\nDate: 2025-06-01\nTotal: 7.25\n");
    put(root_ + "/empty.txt", "");
    put(root_ + "/bad.pdf", "%PDF-1.4 garbage");
    put(root_ + "/Tax pack 2024.csv", "section\n");
  }

  // Declared before root_, which SetUp builds from it.
  platform::TempDir tmp_{"taxpack-test"};
  std::string root_;
};

// Writing with nothing to count still makes the output folder, a workbook and a header-only CSV;
// with no outDir the folder is "Tax pack 2025" inside the root. The JSON keeps by_category an
// object even when empty.
TEST_F(TaxPackTest, EmptyFolder) {
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headline, "2025: 0 documents, $0.00 across 0 categories. 0 need a look.");
  EXPECT_TRUE(r->documents.empty());
  EXPECT_TRUE(r->needs_look.empty());
  EXPECT_EQ(r->out_dir, root_ + "/Tax pack 2025");
  EXPECT_TRUE(platform::IsRegularFile(r->xlsx_path));
  EXPECT_EQ(*platform::ReadFile(r->csv_path),
            "section,date,vendor,category,how_decided,document_type,total,tax,currency,file,path,reason\n");
  auto json = TaxPackSummaryJSON(*r);
  ASSERT_TRUE(json);
  auto v = platform::json::Parse(*json);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["needs_look"], 0);
  EXPECT_TRUE((*v)["summary"]["by_category"].is_object());
  EXPECT_TRUE((*v)["summary"]["grand_total"].empty());
}

// One receipt with no currency is counted as USD, the fallback when nothing is counted yet, and
// also flagged, so both counts are one and the singular words are used.
TEST_F(TaxPackTest, HeadlineCountsInTheirNumber) {
  put(root_ + "/shop.txt", "Corner Shop\nRECEIPT\nDate: 2025-03-01\nTotal: 5.00\n");
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headline, "2025: 1 document, $5.00 across 1 category. 1 needs a look.");
}

// USD is 20.50 + 40.00 + 108.00 + 7.25 = 175.75 and EUR is 20.50 alone. There are four categories
// because the two meals share one, and eight needs rows as traced in fillReceipts. Nothing is
// written because write is false.
TEST_F(TaxPackTest, ReceiptsBecomeTotalsAndNeedsALook) {
  fillReceipts();
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headline, "2025: 5 documents, €20.50 + $175.75 across 4 categories. 8 need a look.");
  EXPECT_EQ(r->disclaimer, kTaxPackDisclaimer);
  EXPECT_TRUE(r->out_dir.empty());
  EXPECT_FALSE(fs::exists(root_ + "/Tax pack 2025"));

  // Expected documents in date order; euro.txt sits between the USD rows because only dates and
  // names decide the order.
  struct Doc {
    std::string file, date, vendor, category, how, total, currency;
  } wantDocs[] = {
      {"cafe-again.txt", "2025-01-05", "Blue Bistro", "Restaurants & meals", "word match: bistro", "$20.50",
       "USD"},
      {"euro.txt", "2025-01-20", "Le Petit Bistro", "Restaurants & meals", "word match: bistro", "€20.50",
       "EUR"},
      {"fuel.txt", "2025-02-10", "Shell Fuel", "Fuel & travel", "word match: fuel", "$40.00", "USD"},
      {"acme.txt", "2025-03-14", "ACME Supply Co.", "Office & supplies", "word match: supply", "$108.00",
       "USD"},
      {"plain.txt", "2025-06-01", "Quiet Place", "Other", "no rule matched", "$7.25", "USD"},
  };
  ASSERT_EQ(r->documents.size(), std::size(wantDocs));
  for (size_t i = 0; i < std::size(wantDocs); i++) {
    const auto& d = r->documents[i];
    const auto& w = wantDocs[i];
    EXPECT_EQ(d.file_name, w.file);
    EXPECT_EQ(d.full_path, root_ + "/" + w.file);
    EXPECT_EQ(d.date, w.date) << w.file;
    EXPECT_EQ(d.vendor, w.vendor) << w.file;
    EXPECT_EQ(d.category, w.category) << w.file;
    EXPECT_EQ(d.how_decided, w.how) << w.file;
    EXPECT_EQ(d.total, w.total) << w.file;
    EXPECT_EQ(d.currency, w.currency) << w.file;
  }
  // Sorted by file name, so the duplicate rows sit among the others rather than in check order.
  std::vector<std::pair<std::string, std::string>> wantNeeds = {
      {"acme2.txt", "probable duplicate of acme.txt"},
      {"bad.pdf", "unreadable"},
      {"cafe.txt", "probable duplicate of cafe-again.txt"},
      {"empty.txt", "unreadable"},
      {"nodate.txt", "no date"},
      {"nototal.txt", "no total found"},
      {"old.txt", "outside 2025"},
      {"plain.txt", "currency unclear (counted as USD)"},
  };
  ASSERT_EQ(r->needs_look.size(), wantNeeds.size());
  for (size_t i = 0; i < wantNeeds.size(); i++) {
    EXPECT_EQ(r->needs_look[i].file_name, wantNeeds[i].first);
    EXPECT_EQ(r->needs_look[i].reason, wantNeeds[i].second);
  }

  const TaxPackSummary& s = r->summary;
  EXPECT_EQ(s.document_count, 5);
  EXPECT_EQ(s.needs_look_count, 8);
  // 17575 cents is 2050 + 4000 + 10800 + 725.
  EXPECT_EQ(s.grand_total, (CentsMap{{"EUR", 2050}, {"USD", 17575}}));
  EXPECT_EQ(s.by_category.at("USD"), (CentsMap{{"Fuel & travel", 4000},
                                               {"Office & supplies", 10800},
                                               {"Other", 725},
                                               {"Restaurants & meals", 2050}}));
  EXPECT_EQ(s.by_month.at("USD"),
            (CentsMap{{"2025-01", 2050}, {"2025-02", 4000}, {"2025-03", 10800}, {"2025-06", 725}}));
  EXPECT_EQ(s.by_month.at("EUR"), (CentsMap{{"2025-01", 2050}}));
  EXPECT_EQ(s.by_vendor.at("USD").at("ACME Supply Co."), 10800);

  std::string text = FormatTaxPackSummaryText(*r);
  // EUR sorts first, and with two currencies each block opens with a "Currency:" line, so all text
  // before it is the headline and the disclaimer.
  EXPECT_EQ(text.substr(0, text.find("\n\nCurrency: EUR")),
            r->headline + "\n\n" + std::string(kTaxPackDisclaimer));
  // The USD categories come in taxCategories order, not by amount or name.
  EXPECT_NE(text.find("Currency: USD\nBy category:\n  Restaurants & meals          $20.50\n"
                      "  Fuel & travel                $40.00\n  Office & supplies            $108.00\n"
                      "  Other                        $7.25\n\nBy month:\n  2025-01  $20.50\n"),
            std::string::npos)
      << text;
}

// Checks the written files themselves: the exact CSV text, then the workbook read back by openpyxl
// under python3, which must be installed.
TEST_F(TaxPackTest, WritesWorkbookAndCSV) {
  fillReceipts();
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out_dir, root_ + "/Tax pack 2025");
  EXPECT_EQ(r->xlsx_path, root_ + "/Tax pack 2025/Tax pack 2025.xlsx");
  EXPECT_EQ(r->csv_path, root_ + "/Tax pack 2025/Tax pack 2025.csv");
  std::string csv = *platform::ReadFile(r->csv_path);
  std::string p = root_ + "/";
  // Document rows carry the parsed document type ("receipt" or "invoice") and an empty tax column
  // for these receipts; needs rows follow in file-name order.
  EXPECT_EQ(
      csv,
      "section,date,vendor,category,how_decided,document_type,total,tax,currency,file,path,reason\n"
      "document,2025-01-05,Blue Bistro,Restaurants & meals,word match: bistro,receipt,$20.50,,USD,"
      "cafe-again.txt," +
          p +
          "cafe-again.txt,\n"
          "document,2025-01-20,Le Petit Bistro,Restaurants & meals,word match: bistro,receipt,€20.50,,EUR,"
          "euro.txt," +
          p +
          "euro.txt,\n"
          "document,2025-02-10,Shell Fuel,Fuel & travel,word match: fuel,receipt,$40.00,,USD,fuel.txt," +
          p +
          "fuel.txt,\n"
          "document,2025-03-14,ACME Supply Co.,Office & supplies,word match: supply,invoice,$108.00,,USD,"
          "acme.txt," +
          p +
          "acme.txt,\n"
          "document,2025-06-01,Quiet Place,Other,no rule matched,receipt,$7.25,,USD,plain.txt," +
          p +
          "plain.txt,\n"
          "needs_a_look,,,,,,,,,acme2.txt," +
          p +
          "acme2.txt,probable duplicate of acme.txt\n"
          "needs_a_look,,,,,,,,,bad.pdf," +
          p +
          "bad.pdf,unreadable\n"
          "needs_a_look,,,,,,,,,cafe.txt," +
          p +
          "cafe.txt,probable duplicate of cafe-again.txt\n"
          "needs_a_look,,,,,,,,,empty.txt," +
          p +
          "empty.txt,unreadable\n"
          "needs_a_look,,,,,,,,,nodate.txt," +
          p +
          "nodate.txt,no date\n"
          "needs_a_look,,,,,,,,,nototal.txt," +
          p +
          "nototal.txt,no total found\n"
          "needs_a_look,,,,,,,,,old.txt," +
          p +
          "old.txt,outside 2025\n"
          "needs_a_look,,,,,,,,,plain.txt," +
          p + "plain.txt,currency unclear (counted as USD)\n");

  // An independent reader opens the workbook.
  const char* script = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {}
for ws in wb.worksheets:
    out[ws.title] = [[c.value for c in row] for row in ws.iter_rows()]
print(json.dumps(out))
)";
  auto run = platform::RunProgram("/usr/bin/python3", {"-c", script, r->xlsx_path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto book = platform::json::Parse(run->out);
  ASSERT_TRUE(book) << run->out;
  std::vector<std::string> names;
  for (auto it = book->begin(); it != book->end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names.size(), 3u);
  // Summary sheet rows: 0 is the headline, 1 the disclaimer, 3 the first currency block (EUR by
  // code order), 4 its grand total as the number 20.5 with its code, and 5 the category heading.
  const auto& summary = (*book)["Summary"];
  EXPECT_EQ(summary[0][0], r->headline);
  EXPECT_EQ(summary[1][0], std::string(kTaxPackDisclaimer));
  EXPECT_EQ(summary[3][0], "Currency: EUR");
  EXPECT_EQ(summary[4][0], "Grand total");
  EXPECT_EQ(summary[4][1], 20.5);
  EXPECT_EQ(summary[4][2], "EUR");
  EXPECT_EQ(summary[5][0], "Totals by category");
  const auto& docs = (*book)["Every document"];
  // The header plus five documents; row 4 is acme.txt, fourth by date, with its amount stored as a
  // number.
  ASSERT_EQ(docs.size(), 6u);
  EXPECT_EQ(docs[0][8], "file");
  EXPECT_EQ(docs[4][1], "ACME Supply Co.");
  EXPECT_EQ(docs[4][5], 108.0);
  EXPECT_EQ(docs[4][7], "USD");
  const auto& needs = (*book)["Needs a look"];
  // The header plus eight needs rows; plain.txt's row comes last by name.
  ASSERT_EQ(needs.size(), 9u);
  EXPECT_EQ(needs[0][2], "reason");
  EXPECT_EQ(needs[8][2], "currency unclear (counted as USD)");

  // A second save takes the next free name.
  auto again = BuildTaxPack(root_, 2025, false, "", "", nullptr, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->out_dir, root_ + "/Tax pack 2025 (2)");
  // A deep run does not read the packs written before.
  auto deep = BuildTaxPack(root_, 2025, true, "", "", nullptr, false);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->needs_look.size(), 8u);
  // An output folder given: written straight into it.
  auto given = BuildTaxPack(root_, 2025, false, tmp_.Join("out/here"), "", nullptr, true);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->xlsx_path, tmp_.Join("out/here/Tax pack 2025.xlsx"));
}

// The expected values follow from taking rows in name order. 0.txt finds nothing counted and takes
// USD; a.txt counts EUR; b.txt counts USD; c.txt meets a one-all tie and takes EUR, first by code.
// So EUR is 10.00 + 10.00 and USD is 1.00 + 10.00, and the needs rows, by name, are 0.txt then
// c.txt.
TEST_F(TaxPackTest, CurrencyOfADocumentWithoutOne) {
  put(root_ + "/a.txt", "Shop A\nRECEIPT\nDate: 2025-01-02\nTotal: 10.00 EUR\n");
  put(root_ + "/b.txt", "Shop B\nRECEIPT\nDate: 2025-01-03\nTotal: $10.00\n");
  put(root_ + "/c.txt", "Shop C\nRECEIPT\nDate: 2025-01-04\nTotal: 10.00\n");
  put(root_ + "/0.txt", "Shop Z\nRECEIPT\nDate: 2025-01-01\nTotal: 1.00\n");
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->needs_look.size(), 2u);
  EXPECT_EQ(r->needs_look[0].reason, "currency unclear (counted as USD)");
  EXPECT_EQ(r->needs_look[1].reason, "currency unclear (counted as EUR)");
  EXPECT_EQ(r->summary.grand_total, (CentsMap{{"EUR", 2000}, {"USD", 1100}}));
  EXPECT_EQ(r->summary.document_count, 4);
}

// A rupee invoice is counted in rupees, whether it writes the sign, the code or "Rs".
TEST_F(TaxPackTest, RupeesAsTheInvoiceWritesThem) {
  // 1,180.00 + 450.00 + 2,000.00 = 3,630.00 rupees, or 363000 cents. sign.txt and code.txt have
  // bare totals, so the rest of the page must give the currency, and no needs row may mention
  // currency.
  put(root_ + "/sign.txt",
      "Sharma Traders\nTAX INVOICE\nDate: 2025-05-02\nTotal: 1,180.00\nAll amounts in \u20b9\n");
  put(root_ + "/rs.txt", "Gupta Stores\nRECEIPT\nDate: 2025-05-03\nTotal: 450.00 INR\nPaid Rs. 450 cash\n");
  put(root_ + "/code.txt", "Mehta & Sons\nINVOICE\nDate: 2025-05-04\nAmount in INR\nTotal: 2,000.00\n");
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->documents.size(), 3u);
  for (const auto& d : r->documents) EXPECT_EQ(d.currency, "INR") << d.file_name;
  EXPECT_EQ(r->summary.grand_total, (CentsMap{{"INR", 363000}}));
  for (const auto& n : r->needs_look) EXPECT_EQ(n.reason.find("currency"), std::string::npos) << n.reason;
  EXPECT_EQ(formatMoney("INR", 118000), "\u20b91,180.00");
}

TEST_F(TaxPackTest, UserNamedFoldersAndWordCurrencies) {
  // A deep run: "Tax pack receipts 2025" is not an output name and is read, while the CSV inside
  // "Tax pack 2025 (2)" is skipped. books.txt has no currency beside its total, so it is counted
  // as USD with one needs row.
  put(root_ + "/Tax pack receipts 2025/books.txt",
      "Europe Travel Books\nRECEIPT\nDate: 2025-04-01\nTotal: 20.00\n");
  put(root_ + "/Tax pack 2025 (2)/Tax pack 2025.csv", "section\n");
  put(root_ + "/eu.txt", "Le Petit Bistro\nRECEIPT\nDate: 2025-04-02\nTotal: 9.99 EUR\n");
  auto r = BuildTaxPack(root_, 2025, true, "", "", nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->documents.size(), 2u);
  EXPECT_EQ(r->documents[0].file_name, "books.txt");
  EXPECT_EQ(r->documents[0].currency, "USD");  // "Europe" names no currency
  EXPECT_EQ(r->documents[1].total, "€9.99");
  EXPECT_EQ(r->summary.grand_total, (CentsMap{{"EUR", 999}, {"USD", 2000}}));
  ASSERT_EQ(r->needs_look.size(), 1u);
  EXPECT_EQ(r->needs_look[0].reason, "currency unclear (counted as USD)");
}

// A paid receipt counts what it cost, not its zero balance, so paid bills of one day are not
// one another's duplicates; a credit note's trailing minus takes the amount off.
TEST_F(TaxPackTest, PaidBillsCountWhatTheyCostAndCreditsTakeOff) {
  // Each bill has a total, a paid line and a zero balance, and the expected totals are the costs.
  // The credit note's "45.00-" becomes -4500 cents, so the grand total is 24500 + 18000 + 3240 -
  // 4500 = 41240. Any needs row fails the test.
  put(root_ + "/dental.txt",
      "Bright Smile Dental\nRECEIPT\nReceipt #: 4471\nDate: 2025-03-12\nCleaning 245.00\nTotal $245.00\n"
      "Paid by Visa $245.00\nBalance due $0.00\n");
  put(root_ + "/optician.txt",
      "Clear View Optics\nINVOICE\nInvoice #: 88\nDate: 2025-03-12\nTotal: $180.00\nPaid $180.00\n"
      "Balance due: $0.00\n");
  put(root_ + "/pharmacy.txt",
      "Main Street Pharmacy\nINVOICE\nInvoice #: 301\nDate: 2025-03-12\nTotal: $32.40\nAmount paid $32.40\n"
      "Amount due: $0.00\n");
  put(root_ + "/credit.txt",
      "Clear View Optics\nCREDIT NOTE\nCredit #: CN-7\nDate: 2025-03-20\nTotal: 45.00-\nAll amounts in "
      "USD\n");
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& n : r->needs_look) ADD_FAILURE() << n.file_name << ": " << n.reason;
  std::map<std::string, std::string> totals;
  for (const auto& d : r->documents) totals[d.file_name] = d.total;
  EXPECT_EQ(totals, (std::map<std::string, std::string>{{"credit.txt", formatMoney("USD", -4500)},
                                                        {"dental.txt", "$245.00"},
                                                        {"optician.txt", "$180.00"},
                                                        {"pharmacy.txt", "$32.40"}}));
  EXPECT_EQ(r->summary.grand_total, (CentsMap{{"USD", 24500 + 18000 + 3240 - 4500}}));
}

TEST_F(TaxPackTest, TotalsThatWouldOverflowAreShown) {
  // 9223372036854775807 cents equals INT64_MAX, so a.txt alone fills the USD sums. b.txt's extra
  // 100 cents would overflow, so b.txt becomes a needs row, leaving one document and the sums
  // untouched.
  put(root_ + "/a.txt", "Shop A\nRECEIPT\nDate: 2025-01-02\nTotal: $92233720368547758.07\n");
  put(root_ + "/b.txt", "Shop B\nRECEIPT\nDate: 2025-01-03\nTotal: $1.00\n");
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary.grand_total, (CentsMap{{"USD", INT64_MAX}}));
  EXPECT_EQ(r->summary.document_count, 1);
  ASSERT_EQ(r->needs_look.size(), 1u);
  EXPECT_EQ(r->needs_look[0].file_name, "b.txt");
  EXPECT_EQ(r->needs_look[0].reason, "total too large to add up");
}

TEST_F(TaxPackTest, SavedChoicesAndOverrides) {
  put(root_ + "/a.txt", "Quiet Place\nRECEIPT\nDate: 2025-01-02\nTotal: $10.00\n");
  // The saved choice is reported as "your choice"; on the second run the override keyed
  // "quietplace" lies over it and wins.
  ASSERT_TRUE(SaveCategoryChoice("QUIET PLACE", "Medical"));
  auto r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->documents.size(), 1u);
  EXPECT_EQ(r->documents[0].category, "Medical");
  EXPECT_EQ(r->documents[0].how_decided, "your choice");
  CategoryChoices over = {{"quietplace", "Taxes"}};
  r = BuildTaxPack(root_, 2025, false, "", "", &over, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->documents[0].category, "Taxes");
}

// Four whole-run failures. Year 0 fails before any reading. A missing folder fails at listing with
// the system's text. A categories file holding only "{" fails with its path as prefix, and rfind
// at 0 tests that prefix. With "Tax pack 2025" through "(99)" all taken, a writing run finds no
// free name.
TEST_F(TaxPackTest, WholeRunFailures) {
  auto r = BuildTaxPack(root_, 0, false, "", "", nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "year required");
  r = BuildTaxPack(tmp_.Join("missing"), 2025, false, "", "", nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
  put(tmp_.Join("categories.json"), "{");
  r = BuildTaxPack(root_, 2025, false, "", "", nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("categories.json: ", 0), 0u);
  unlink(tmp_.Join("categories.json").c_str());
  fs::create_directories(root_ + "/Tax pack 2025");
  for (int n = 2; n <= 99; n++) fs::create_directories(root_ + "/Tax pack 2025 (" + std::to_string(n) + ")");
  r = BuildTaxPack(root_, 2025, false, "", "", nullptr, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not find free output folder name");
}

// Only exact output names match: a numbered pack folder and a pack CSV are skipped, while "Tax
// pack" alone, other folders and names that merely start with "Tax pack" are read.
TEST(SkipTaxPackScanPath, Table) {
  EXPECT_TRUE(skipTaxPackScanPath("/r/Tax pack 2024 (2)/x.pdf", "/r"));
  EXPECT_TRUE(skipTaxPackScanPath("/r/Tax pack 2024.csv", "/r"));
  EXPECT_FALSE(skipTaxPackScanPath("/r/Tax pack", "/r"));
  EXPECT_FALSE(skipTaxPackScanPath("/r/Budget 2025/x.csv", "/r"));
  EXPECT_FALSE(skipTaxPackScanPath("/r/sub/x.pdf", "/r"));
  EXPECT_FALSE(skipTaxPackScanPath("/r/Tax pack receipts 2025/x.pdf", "/r"));
  EXPECT_FALSE(skipTaxPackScanPath("/r/Tax pack 2025 notes.pdf", "/r"));
}

TEST(TaxSheet, WriterAndRows) {
  std::vector<TaxRow> rows = {{{"a&b<c>\"d'", true}, {"", false}}, {}};
  // Text is escaped for &, <, >, and double quote, but the apostrophe is kept. A true flag gives
  // s="1" and false gives s="0", and an empty row is still written with its number.
  EXPECT_EQ(buildTaxSheetXML(rows),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\">"
            "<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>a&amp;b&lt;c&gt;&quot;d'</t></is></c>"
            "<c r=\"B1\" s=\"0\" t=\"inlineStr\"><is><t></t></is></c></row><row r=\"2\"></row>"
            "</sheetData></worksheet>");
  // 53 columns cross the letter boundaries: column 27 is AA, 52 is AZ and 53 is BA.
  TaxRow wide(53, taxCell{"x", false});
  std::string xml = buildTaxSheetXML({wide});
  EXPECT_NE(xml.find("r=\"AA1\""), std::string::npos);
  EXPECT_NE(xml.find("r=\"AZ1\""), std::string::npos);
  EXPECT_NE(xml.find("r=\"BA1\""), std::string::npos);

  TaxPackSummary s;
  // Twenty-five vendors, where every fifth one (V00, V05, V10, V15, V20) is at 1100 cents and the
  // rest at 100.
  for (int i = 0; i < 25; i++) s.by_vendor["USD"][fmt::format("V{:02d}", i)] = 100 + (i % 5 == 0 ? 1000 : 0);
  s.by_category["USD"] = {{"Other", 5}, {"Taxes", 0}, {"Income", 7}};
  s.by_month["USD"] = {{"2025-01", 0}};
  s.grand_total["USD"] = 12;
  // Only 20 vendors are listed: the five large ones by name at rows 10 to 14, then the small ones
  // by name, V01 at 15 up to V18 at 29. The zero Taxes category and Income are not among the rows,
  // while the zero month is kept.
  auto sheet = buildSummarySheetRows("H", "D", s);
  // headline, disclaimer, blank, "Totals by category", Other, blank, months head, 2025-01, blank,
  // vendors head, 20 vendors, blank.
  ASSERT_EQ(sheet.size(), 31u);
  EXPECT_EQ(sheet[3][0].text, "Totals by category");
  EXPECT_EQ(sheet[4][0].text, "Other");
  EXPECT_EQ(sheet[7][0].text, "2025-01");
  EXPECT_EQ(sheet[10][0].text, "V00");
  EXPECT_EQ(sheet[15][0].text, "V01");
  EXPECT_EQ(sheet[29][0].text, "V18");
}

TEST(CSVRecord, Quoting) {
  // Fields holding the delimiter, a quote, a leading space, a line break or a backslash are
  // quoted, with inner quotes doubled, and an empty field stays bare. With ';' as delimiter,
  // commas no longer need quoting.
  EXPECT_EQ(csvRecord({"a", "b,c", "say \"hi\"", " lead", "x\ny", "", "\\."}),
            "a,\"b,c\",\"say \"\"hi\"\"\",\" lead\",\"x\ny\",,\"\\.\"\n");
  EXPECT_EQ(csvRecord({"a;b", "c,d"}, ';'), "\"a;b\";c,d\n");
}

// A vendor or description that a document supplied is never run as a formula by a spreadsheet
// (the tax pack, the budget and the running sheet all write through csvRecord).
TEST(CSVRecord, FormulaCellsAreText) {
  // Text starting with =, +, @, a tab, or a minus not followed by a plain number gets a leading
  // apostrophe, while "-12.50" stays as it is.
  EXPECT_EQ(csvRecord({"=cmd|' /C calc'!A0", "+1", "@x", "-2+3", "-12.50", "\tz"}),
            "'=cmd|' /C calc'!A0,'+1,'@x,'-2+3,-12.50,'\tz\n");
}

}  // namespace
}  // namespace tools::ledger
