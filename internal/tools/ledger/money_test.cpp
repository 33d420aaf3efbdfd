// Money in cents, currencies, the keyword categories and the saved category choices file.
#include "internal/tools/ledger/money.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/files.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/keywords.h"
#include "internal/tools/universal.h"

namespace tools::ledger {
namespace {

// Each row runs the whole reading path: the currency is found, its marks are removed, the decimal
// mark is settled, then the digits are read exactly. "1,234" has no comma-plus-two-digits ending,
// so the comma groups thousands (123400), while "1.234" keeps "." as the decimal point and rounds
// to 123. "12,50" ends in a comma and two digits, so it reads as 12.50. "JPY 1000" fails because
// only "¥" is removed, so the letters stay.
TEST(ParseMoneyTotal, Table) {
  struct Case {
    std::string in, currency;
    // cents and currency are checked even when found is false, so a failed read must return 0 and
    // "" (see "US$ 5", whose "$" alone would name USD).
    int64_t cents;
    bool found;
  } cases[] = {
      {"$1,234.56", "USD", 123456, true},
      {"12.00 USD", "USD", 1200, true},
      {"-12.50", "", -1250, true},
      {"€ 9,99", "EUR", 999, true},
      {"1.234,56", "", 123456, true},
      {"-1.234,56 €", "EUR", -123456, true},
      {"1,234", "", 123400, true},
      {"1.234", "", 123, true},
      {"£3", "GBP", 300, true},
      {"¥1000", "JPY", 100000, true},
      {"\u20b91,180.00", "INR", 118000, true},
      {"Rs. 1,20,000.50", "INR", 12000050, true},
      {"Rs 450", "INR", 45000, true},
      {"450.00 INR", "INR", 45000, true},
      {"US$ 5", "", 0, false},
      {"CHF 12.00", "", 0, false},
      {"JPY 1000", "", 0, false},
      {"", "", 0, false},
      {"   ", "", 0, false},
      {"0.125", "", 13, true},
      {"-0.125", "", -13, true},
      {"12.345", "", 1235, true},
      {"1.005", "", 101, true},
      {"-1.005", "", -101, true},
      {"0.004", "", 0, true},
      {"0.005", "", 1, true},
      {"5e-3", "", 1, true},
      {"0e999999999", "", 0, true},
      {".5", "", 50, true},
      {"5.", "", 500, true},
      {"1e2", "", 10000, true},
      {"inf", "", 0, false},
      {"NaN", "", 0, false},
      {"0x10", "", 0, false},
      {"12,50", "", 1250, true},
      {"12,5", "", 12500, true},
      {"92233720368547758.07", "", INT64_MAX, true},
      {"-92233720368547758.07", "", -INT64_MAX, true},
      {"92233720368547758.08", "", 0, false},
      {"92233720368547758.075", "", 0, false},
      {"92233720368547758.065", "", INT64_MAX, true},
      {"1e308", "", 0, false},
      {"1e17", "", 0, false},
      {"1e16", "", 1000000000000000000, true},
      {"1e-999999", "", 0, true},
      {"+-1", "", 0, false},
  };
  for (const auto& c : cases) {
    MoneyAmount m = parseMoneyTotal(c.in);
    // Each expectation prints the input, so a failing row names itself.
    EXPECT_EQ(m.found, c.found) << c.in;
    EXPECT_EQ(m.cents, c.cents) << c.in;
    EXPECT_EQ(m.currency, c.currency) << c.in;
  }
}

// The limit is asymmetric. INT64_MAX - 1 + 1 reaches INT64_MAX exactly, and one more is refused
// with the sum unchanged. Going down, -INT64_MAX - 1 is INT64_MIN, which still fits, so only the
// next -1 is refused. Sums may therefore reach INT64_MIN, although parseDecimalCents stops at
// -INT64_MAX.
TEST(AddCents, RefusesOverflow) {
  int64_t sum = INT64_MAX - 1;
  EXPECT_TRUE(addCents(&sum, 1));
  EXPECT_EQ(sum, INT64_MAX);
  EXPECT_FALSE(addCents(&sum, 1));
  EXPECT_EQ(sum, INT64_MAX);
  sum = -INT64_MAX;
  EXPECT_TRUE(addCents(&sum, -1));
  EXPECT_FALSE(addCents(&sum, -1));
  EXPECT_EQ(sum, INT64_MIN);
}

// Codes are tested in a fixed order, not by position in the text, so "$5 and £3" is GBP and "¥ and
// $" is JPY. A code joined to an amount ("12.00USD", "USD12.00") counts. A code inside a longer
// word or ID ("Europe", "EURO", "x7gbp3k", "GBPX-1") does not, whatever the letter case.
TEST(DetectCurrency, OrderAndWords) {
  struct Case {
    std::string text, currency;
  } cases[] = {
      {"Welcome to Europe", ""},
      {"an entrepreneur", ""},
      {"Europe Travel Books Total: 20.00", ""},
      {"Total 20.00 EUR", "EUR"},
      {"eur 5", "EUR"},
      {"ref x7gbp3k paid $12.00", "USD"},
      {"ID GBPX-1 $5", "USD"},
      {"price (GBP)", "GBP"},
      {"$5 and £3", "GBP"},
      {"12.00USD", "USD"},
      {"USD12.00", "USD"},
      {"EURO 5", ""},
      // Texts beyond ASCII read the same way.
      {"Café prix 5 eur", "EUR"},
      {"naïve europe", ""},
      {"Überweisung 5 Usd", "USD"},
      {"Gbp—fee", "GBP"},
      // Rupees: the sign, the code, and "Rs" before a number.
      {"Total \u20b9 1,180.00", "INR"},
      {"Amount in INR 2,000", "INR"},
      {"Total: Rs. 450.00", "INR"},
      {"Rs450", "INR"},
      {"Mrs. Rao paid 450", ""},
      {"RS-232 cable 12.00", ""},
      {"Rs. and Ps.", ""},
  };
  // Rupee rows: "Rs" counts only when a number follows it, so "Mrs." and "Rs. and Ps." name
  // nothing, and neither does "RS-232".
  for (const auto& c : cases) EXPECT_EQ(detectCurrency(c.text), c.currency) << c.text;
  EXPECT_EQ(detectCurrency("¥ and $"), "JPY");
  EXPECT_EQ(detectCurrency("usd"), "USD");
  EXPECT_EQ(detectCurrency("plain"), "");
  // A total with no mark of its own takes the currency the document names. A total's own sign wins
  // over the document ("€1" stays EUR next to "GBP").
  EXPECT_EQ(effectiveCurrency("12.00", "Total in GBP"), "GBP");
  EXPECT_EQ(effectiveCurrency("€1", "Total in GBP"), "EUR");
  // The sign written against the total's own number decides before a code elsewhere.
  const std::string invoice = "Invoice 42\nTotal: $120.00\n(EUR 15.00 customs fee already included)";
  // Scanning the whole invoice would give EUR, because EUR is tested before "$". Looking beside
  // each total's number gives USD for 120.00 and EUR for 15.00.
  EXPECT_EQ(effectiveCurrency("120.00", invoice), "USD");
  EXPECT_EQ(effectiveCurrency("15.00", invoice), "EUR");
  // A code written after the number also counts as being against it.
  EXPECT_EQ(effectiveCurrency("99.50", "Amount due 99.50 GBP, thank you"), "GBP");
  EXPECT_EQ(effectiveCurrency("1,200.00", "Total Rs. 1,200.00"), "INR");
  // Neither amount in the text has a mark beside it, so the choice falls back to the currency the
  // whole text names.
  EXPECT_EQ(effectiveCurrency("20.00", "Paid 120.00, total 20.00\nPrices in GBP"), "GBP");  // none beside it
}

// "nothing" holds no amount, so the result is empty and not unclear, even though the text has "€"
// and a fallback is given. An empty fallback becomes USD, and any fallback is marked unclear.
TEST(TaxPackCurrencyForDocument, Table) {
  auto c = taxPackCurrencyForDocument("nothing", "€", "GBP");
  EXPECT_EQ(c.currency, "");
  EXPECT_FALSE(c.unclear);
  c = taxPackCurrencyForDocument("12.00", "price in €", "");
  EXPECT_EQ(c.currency, "EUR");
  EXPECT_FALSE(c.unclear);
  c = taxPackCurrencyForDocument("12.00", "plain", "");
  EXPECT_EQ(c.currency, "USD");
  EXPECT_TRUE(c.unclear);
  c = taxPackCurrencyForDocument("12.00", "plain", "GBP");
  EXPECT_EQ(c.currency, "GBP");
  EXPECT_TRUE(c.unclear);
}

// Pages are trimmed, the blank page 2 is dropped, and the rest are joined by "\n". A record with
// no pages falls back to bestDocumentText, which supplies the placeholder shown.
TEST(DocumentRawForCurrency, PagesElseBestText) {
  documentParseOutput rec;
  rec.pages = {{1, "  one "}, {2, "   "}, {3, "three"}};
  EXPECT_EQ(documentRawForCurrency(rec), "one\nthree");
  documentParseOutput none;
  EXPECT_EQ(documentRawForCurrency(none), "(document parser returned no text)");
}

// Unknown codes ("CHF") and the empty code print "$". JPY still prints two cent digits. The
// INT64_MIN row shows the magnitude 9223372036854775808 cents, one past INT64_MAX, printed in
// full.
TEST(FormatMoney, Table) {
  EXPECT_EQ(formatMoney("", 0), "$0.00");
  EXPECT_EQ(formatMoney("GBP", -5), "-£0.05");
  EXPECT_EQ(formatMoney("USD", 123456789), "$1,234,567.89");
  EXPECT_EQ(formatMoney("EUR", -123456), "-€1,234.56");
  EXPECT_EQ(formatMoney("JPY", 100000), "¥1,000.00");
  EXPECT_EQ(formatMoney("CHF", 99999), "$999.99");
  EXPECT_EQ(formatMoney("USD", INT64_MIN), "-$92,233,720,368,547,758.08");
  // Commas start only at four digits: 999 has none, 1000 has one.
  EXPECT_EQ(formatIntComma(0), "0");
  EXPECT_EQ(formatIntComma(999), "999");
  EXPECT_EQ(formatIntComma(1000), "1,000");
  EXPECT_EQ(formatIntComma(123456), "123,456");
}

// Keywords are found only as whole words, so "ink" in "drink" and "rent" in "current" match
// nothing. A trailing plural still matches ("inks", "tolls"). The vendor name is searched as well,
// so "Blue Bistro" with empty text is a restaurant. Rules run in table order, so "Water Street
// Cafe" is Utilities before it is a meal. The unaccented "cafe" keyword finds "CAFE-BAR" but not
// "Café-Bar". The document type is trimmed before it is compared.
TEST(PickTaxCategory, RulesInOrder) {
  CategoryChoices none;
  struct Case {
    std::string vendor, type, text, category, how;
  } cases[] = {
      // Keywords stand as words: none is found inside another word.
      {"Corner Store", "receipt", "one drink", "Other", "no rule matched"},
      {"Acme", "receipt", "current account", "Other", "no rule matched"},
      {"Acme", "receipt", "first visit", "Other", "no rule matched"},
      {"Oak & Iron Furniture", "invoice", "Please pay within 30 days.\nOak dining table 1 899.00", "Other",
       "no rule matched"},
      {"Acme", "invoice", "Please find the link to your order below", "Other", "no rule matched"},
      {"Acme", "invoice", "Training: PowerPoint for beginners", "Other", "no rule matched"},
      {"Reef Tours", "receipt", "Snorkel trip, Ari atoll", "Other", "no rule matched"},
      {"Acme", "invoice", "Amount payable by the current due date", "Other", "no rule matched"},
      {"Oakwood Properties", "invoice", "Monthly rent, flat 2B", "Rent & housing", "word match: rent"},
      {"Acme", "invoice", "RENT: March", "Rent & housing", "word match: rent"},
      {"Acme", "receipt", "Printer ink, black", "Office & supplies", "word match: ink"},
      {"Acme", "receipt", "2 x printer inks", "Office & supplies", "word match: ink"},
      {"Highway Authority", "receipt", "Bridge tolls, March", "Fuel & travel", "word match: toll"},
      {"Acme", "receipt", "see our privacy policy", "Insurance", "word match: policy"},
      {"Acme", "receipt", "Internal Revenue Service (IRS) notice", "Taxes", "word match: irs"},
      // A stem needs only to start a word.
      {"Northern Electricity Board", "invoice", "", "Utilities", "word match: electric"},
      {"Acme", "bill", "Water & Sewerage", "Utilities", "word match: water"},
      {"Acme", "bill", "Sewerage charge", "Utilities", "word match: sewer"},
      {"Acme", "receipt", "Petroleum products", "Fuel & travel", "word match: petrol"},
      {"Blue Bistro", "receipt", "", "Restaurants & meals", "word match: bistro"},
      {"Acme", "receipt", "Café-Bar", "Other", "no rule matched"},
      {"Acme", "receipt", "CAFE-BAR", "Restaurants & meals", "word match: cafe"},
      {"Water Street Cafe", "receipt", "", "Utilities", "word match: water"},
      {"AT&T", "invoice", "", "Phone & internet", "word match: at&t"},
      {"Nobody", "bank_statement", "", "Bank & fees", "document type"},
      {"Nobody", " medical_record ", "", "Medical", "document type"},
      {"Nobody", "invoice", "thanks", "Other", "no rule matched"},
  };
  for (const auto& c : cases) {
    auto d = PickTaxCategory(c.vendor, c.type, c.text, none);
    EXPECT_EQ(d.category, c.category) << c.vendor << " " << c.text;
    EXPECT_EQ(d.howDecided, c.how) << c.vendor << " " << c.text;
  }
  // Choices are keyed by the vendor lower-cased with its spaces removed ("Water Street Cafe" ->
  // "waterstreetcafe"). The lookup is exact, so the near-miss key "watersteetcafe" is never used.
  // An empty vendor looks up "unknownvendor". The empty saved value for "acme" falls through to
  // the rules and ends as "Other".
  CategoryChoices saved = {{"watersteetcafe", "Taxes"},
                           {"waterstreetcafe", "Restaurants & meals"},
                           {"unknownvendor", "Medical"},
                           {"acme", ""}};
  auto d = PickTaxCategory("Water Street Cafe", "receipt", "", saved);
  EXPECT_EQ(d.category, "Restaurants & meals");
  EXPECT_EQ(d.howDecided, "your choice");
  d = PickTaxCategory("", "receipt", "", saved);
  EXPECT_EQ(d.category, "Medical");
  d = PickTaxCategory("Acme", "receipt", "", saved);  // an empty saved choice is ignored
  EXPECT_EQ(d.category, "Other");
}

// A word may take a plural "s" or "es" ("leases", "taxes") but no other ending ("leased", "taxi").
// A phrase must also end at a word boundary: "gas co" misses "gas company" but finds "city gas
// co.". A stem ("network*") must start a word, so "mininetwork" fails. An empty keyword, or "*"
// alone, finds nothing.
TEST(Keywords, WholeWordsOrStems) {
  struct Case {
    std::string keyword, text;
    bool found;
  } cases[] = {
      {"lease", "please sign", false},
      {"lease", "lease agreement", true},
      {"Lease", "the leases end", true},
      {"lease", "leased car", false},
      {"rent", "current", false},
      {"rent", "rent-free", true},
      {"tax", "syntax", false},
      {"tax", "taxes due", true},
      {"tax", "taxi", false},
      {"gas co", "gas company", false},
      {"gas co", "city gas co.", true},
      {"at&t", "at&t wireless", true},
      {"network*", "networking basics", true},
      {"network*", "a mininetwork", false},
      {"café", "le café", true},
      {"ink", "tinkerbell ink", true},
      {"ink", "inkjet", false},
      {"ink*", "inkjet", true},
      {"ink", "münk", false},
      {"", "anything", false},
      {"*", "anything", false},
  };
  for (const auto& c : cases) {
    // The keyword is trimmed, lower-cased and stripped of its "*" into the stem flag (see the
    // Electric* check). The text is lower-cased here because findKeyword searches lower-case text.
    Keyword k = prepareKeyword(c.keyword);
    EXPECT_EQ(findKeyword(platform::unicode::ToLower(c.text), k), c.found) << c.keyword << " in " << c.text;
  }
  EXPECT_EQ(prepareKeyword(" Electric* ").text, "electric");
  EXPECT_TRUE(prepareKeyword(" Electric* ").stem);
}

// There are 12 keyword rules for 13 tax categories. ValidBudgetCategory trims the name but
// compares letter case exactly.
TEST(Categories, Lists) {
  ASSERT_EQ(taxCategories().size(), 13u);
  EXPECT_EQ(taxCategories().front(), "Utilities");
  EXPECT_EQ(taxCategories().back(), "Other");
  ASSERT_EQ(budgetCategories().size(), 15u);
  EXPECT_EQ(budgetCategories()[0], "Income");
  EXPECT_EQ(budgetCategories()[1], "Transfers");
  EXPECT_EQ(taxKeywordRules().size(), 12u);
  EXPECT_TRUE(ValidBudgetCategory(" Medical "));
  EXPECT_TRUE(ValidBudgetCategory("Transfers"));
  EXPECT_FALSE(ValidBudgetCategory("medical"));
  EXPECT_FALSE(ValidBudgetCategory("Groceries"));
}

// The split is at the first "=", so "a=b=c" keeps "b=c" as the category. " Acme = " fails because
// after trimming the "=" is the last character. Every malformed form gets the same message.
TEST(ParseSetCategoryFlag, Table) {
  auto r = ParseSetCategoryFlag("ACME SUPPLY CO.=Office & supplies");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vendor, "ACME SUPPLY CO.");
  EXPECT_EQ(r->category, "Office & supplies");
  r = ParseSetCategoryFlag("a=b=c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vendor, "a");
  EXPECT_EQ(r->category, "b=c");
  for (const char* bad : {"=Medical", "Acme=", "Acme", "", " Acme = "}) {
    auto e = ParseSetCategoryFlag(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "use Vendor=Category (one equals sign)");
  }
}

// The path variable is set with spaces around it, to show that categoriesJSONPath trims it. Its
// parent folders do not exist yet, so a save has to create them. TearDown unsets the variable so
// later tests get the default path.
class ChoicesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.Join("settings/sub/categories.json");
    setenv("CORVALEN_CATEGORIES_FILE", ("  " + path_ + " ").c_str(), 1);
  }
  void TearDown() override { unsetenv("CORVALEN_CATEGORIES_FILE"); }
  // Writes raw text straight to the file, for contents a save would never produce.
  void write(const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_) << body;
  }
  platform::TempDir tmp_{"money-test"};
  std::string path_;
};

TEST_F(ChoicesFile, SaveAndLoad) {
  EXPECT_EQ(categoriesJSONPath(), path_);
  auto empty = LoadCategoryChoices();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(SaveCategoryChoice("ACME Supply Co.", "  Office & supplies "));
  ASSERT_TRUE(SaveCategoryChoice("", "Income"));
  auto data = platform::ReadFile(path_);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data,
            "{\n  \"vendors\": {\n    \"acmesupplyco\": \"Office \\u0026 supplies\",\n"
            "    \"unknownvendor\": \"Income\"\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(tmp_.Join("settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto loaded = LoadCategoryChoices();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at("acmesupplyco"), "Office & supplies");

  // Letter case makes "medical" unknown, and the message lists all 15 budget categories in order.
  auto bad = SaveCategoryChoice("Acme", "medical");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown category \"medical\"; use one of: Income, Transfers, Utilities, Groceries & food, "
            "Restaurants & meals, Fuel & travel, Office & supplies, Software & subscriptions, Phone & "
            "internet, Medical, Rent & housing, Insurance, Bank & fees, Taxes, Other");
  // A name with no ASCII letters or digits has an empty key, so it is refused.
  bad = SaveCategoryChoice("日本の店", "Medical");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vendor name required");
}

// Thirty processes save at the same moment; each one's choice survives the others' rewrites.
TEST_F(ChoicesFile, ConcurrentSavesFromProcessesKeepEveryChoice) {
  // The pipe is a start gate. Each child blocks on read until the parent has forked every child
  // and closed its write end. A child closes its own copy of the write end first, or the read
  // would never see end of file. Each child saves a distinct vendor ("Vendor 7" -> "vendor7") and
  // uses _exit so no test-framework teardown runs in it.
  constexpr int kProcesses = 30;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcesses; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // end of file once the parent has started every child
      bool ok = static_cast<bool>(SaveCategoryChoice("Vendor " + std::to_string(i), "Medical"));
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 30 keys must be present, so no save's read-modify-write may drop an entry another process
  // wrote in the meantime.
  auto loaded = LoadCategoryChoices();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->size(), static_cast<size_t>(kProcesses));
  for (int i = 0; i < kProcesses; i++) EXPECT_EQ(loaded->count("vendor" + std::to_string(i)), 1u) << i;
}

// A null "vendors", an empty object and unknown members all load as no choices. Loading does not
// validate values, so a hand-edited "Hand Edited" comes back unchanged. An empty file is a decoder
// error with the file name put in front of it.
TEST_F(ChoicesFile, ReadingVariants) {
  write("{\"vendors\": null, \"other\": 1}");
  auto r = LoadCategoryChoices();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  write("{}");
  r = LoadCategoryChoices();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  write("{\"vendors\": {\"x\": \"Hand Edited\"}}");
  r = LoadCategoryChoices();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("x"), "Hand Edited");
  write("");
  r = LoadCategoryChoices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "categories.json: unexpected end of JSON input");
  // A member of the wrong kind names the member and what it must be.
  const std::vector<std::pair<std::string, std::string>> wrongKinds = {
      {"[]", "categories.json: json: the file must be an object with \"vendors\", not an array"},
      {"{\"vendors\": [\"x\"]}",
       "categories.json: json: \"vendors\" must be an object that maps names to categories, not an array"},
      {"{\"vendors\": {\"x\": 5}}",
       "categories.json: json: each category in \"vendors\" must be a text, not a number"},
  };
  // Each wrong-kind file must also carry the JSON type error kind, not just its message.
  for (const auto& [text, want] : wrongKinds) {
    write(text);
    auto w = LoadCategoryChoices();
    ASSERT_FALSE(w) << text;
    EXPECT_EQ(w.error().message(), want) << text;
    EXPECT_TRUE(platform::Is(w.error(), platform::ErrorKind::kJSONType)) << text;
  }
  // A save loads the file first and stops on the load error, so the broken file is left exactly as
  // it was.
  write("");
  // A save over a broken file fails and leaves it as it was.
  auto st = SaveCategoryChoice("Acme", "Medical");
  ASSERT_FALSE(st);
  EXPECT_EQ(*platform::ReadFile(path_), "");
}

}  // namespace
}  // namespace tools::ledger
