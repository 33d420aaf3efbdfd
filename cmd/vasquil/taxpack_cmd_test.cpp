// The taxpack command through the built program (exit codes, messages, files), and the
// tax-pack routes through the multiplexer they register on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cmd/vasquil/routes.h"
#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;

using testsupport::PutFile;

class TaxpackCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.Join("receipts");
    PutFile(folder_ + "/acme.txt",
            "ACME Supply Co.\nINVOICE\nInvoice Number: INV-1\nDate: 2025-03-14\nTotal: $108.00\n");
    PutFile(folder_ + "/quiet.txt", "Quiet Place\nRECEIPT\nDate: 2025-06-01\nTotal: $7.25\n");
  }
  // Runs the built program with "taxpack" put in front of `args`, in the temp folder. The
  // categories file and HOME point into that folder and CORVALEN_PACKS is empty, so no choices
  // from outside the test are read and saved choices land in the temp folder. If the program could
  // not be started, this records a failure and returns an empty RunResult.
  platform::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "taxpack");
    std::vector<std::string> env = {"CORVALEN_CATEGORIES_FILE=" + tmp_.Join("categories.json"),
                                    "CORVALEN_PACKS=", "HOME=" + tmp_.path()};
    auto r = testsupport::RunVasquil(args, tmp_.path(), env, std::chrono::seconds(120));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::RunResult{};
  }
  platform::TempDir tmp_{"taxpack-cmd"};
  std::string folder_;
};

// Must equal kTaxpackExamples, because every usage error ends with it.
const char* const kUsageTail =
    "\n"
    "  vasquil taxpack /path/to/folder --year 2026\n"
    "  vasquil taxpack /path/to/folder --year 2026 --deep\n"
    "  vasquil taxpack /path/to/folder --year 2026 --json\n"
    "  vasquil taxpack /path/to/folder --year 2026 --out /path/to/write\n"
    "  vasquil taxpack /path/to/folder --year 2026 --set-category \"ACME SUPPLY CO.=Office & supplies\"\n";

TEST_F(TaxpackCommand, UsageErrors) {
  // Both argument lists lack a folder. The second shows that a well-formed --set-category is still
  // refused when no folder is given.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--set-category", "Acme=Medical"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, std::string("taxpack: folder path required\n") + kUsageTail);
  }
  // No categories file exists afterwards, which shows the refused runs saved no choice.
  EXPECT_FALSE(fs::exists(tmp_.Join("categories.json")));
  auto r = run({"--bogus", folder_});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos);
  r = run({"--set-category", "Acme", folder_});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "taxpack: use Vendor=Category (one equals sign)\n");
  r = run({"--set-category", "Acme=Food", folder_});
  // Exit code 1, not 2: the flag's form is valid, but the category is not one of the names listed.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "taxpack: unknown category \"Food\"; use one of: Income, Transfers, Utilities, Groceries & food, "
            "Restaurants & meals, Fuel & travel, Office & supplies, Software & subscriptions, Phone & "
            "internet, Medical, Rent & housing, Insurance, Bank & fees, Taxes, Other\n");
  // A negative year is refused with the same message as a missing year.
  r = run({"--year", "-1", folder_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "taxpack: year required\n");
  r = run({"--year", "2025", tmp_.Join("missing")});
  EXPECT_EQ(r.exit_code, 1);
  // A folder that does not exist fails with nothing written to standard output.
  EXPECT_EQ(r.out, "");
}

// Every amount of the workbook is a number a spreadsheet sums, beside the currency it is in;
// read back by a reader of its own.
TEST_F(TaxpackCommand, WorkbookAmountsAreNumbersWithTheirCurrency) {
  // Adds a euro receipt whose total uses a thousands separator. It must come out as the number
  // 1234.5.
  PutFile(folder_ + "/cafe.txt", "Bistro Nord\nRECEIPT\nDate: 2025-04-02\nTotal: 1,234.50 EUR\n");
  auto r = run({"--year", "2025", folder_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto dump = testsupport::OpenpyxlDump(folder_ + "/Tax pack 2025/Tax pack 2025.xlsx", true);
  // The test is skipped rather than failed when the reader is missing, because the check needs a
  // workbook reader other than the program's own.
  if (!dump) GTEST_SKIP() << "/usr/bin/python3 with openpyxl is not installed";
  // Each expected line is one dumped row of "type:value" cells, where "!" marks a bold cell. The
  // rows are: a bold EUR currency heading with the grand total 1234.5; the Office & supplies total
  // of 108.0 USD; the 2025-06 month total; the Quiet Place vendor total; and ACME's document row
  // with its date, vendor, category, the reason "word match: supply", its kind, the amount, an
  // empty cell, the currency and the file name.
  for (const char* line : {
           "\nstr:Currency: EUR!|NoneType:|NoneType:\nstr:Grand total|float:1234.5|str:EUR\n",
           "\nstr:Office & supplies|float:108.0|str:USD\n",
           "\nstr:2025-06|float:7.25|str:USD\n",
           "\nstr:Quiet Place|float:7.25|str:USD\n",
           "\nstr:2025-03-14|str:ACME Supply Co.|str:Office & supplies|str:word match: supply|str:invoice|"
           "float:108.0|str:|str:USD|str:acme.txt|",
       })
    EXPECT_NE(dump->find(line), std::string::npos) << line << "\n" << *dump;
  // No amount is left as text anywhere in the workbook.
  EXPECT_EQ(dump->find("str:$"), std::string::npos) << *dump;
  // No euro-sign text is left in the workbook either.
  EXPECT_EQ(dump->find("str:\u20ac"), std::string::npos) << *dump;
  // The euro document's row keeps the amount as a number and the currency in a separate cell.
  EXPECT_NE(dump->find("|float:1234.5|str:|str:EUR|str:cafe.txt|"), std::string::npos) << *dump;
}

// One run saves the Quiet Place choice, writes both files, prints their paths on standard error,
// and prints the text summary followed by the JSON on standard output.
TEST_F(TaxpackCommand, WritesAndPrints) {
  auto r = run({"--year", "2025", "--json", "--set-category", "QUIET PLACE=Medical", folder_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string dir = folder_ + "/Tax pack 2025";
  EXPECT_EQ(r.err, "Wrote " + dir + "/Tax pack 2025.xlsx and " + dir + "/Tax pack 2025.csv\n");
  // The total is 108.00 + 7.25 = 115.25, spread over the two categories.
  std::string head = "2025: 2 documents, $115.25 across 2 categories. 0 need a look.\n\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(
      r.out.find(
          "Currency: USD\nBy category:\n  Office & supplies            $108.00\n"
          "  Medical                      $7.25\n\nBy month:\n  2025-03  $108.00\n  2025-06  $7.25\n\n{\n"),
      std::string::npos)
      << r.out;
  // The JSON begins at the first line that is just "{", which comes after the blank line ending
  // the text summary.
  size_t brace = r.out.find("\n{\n");
  ASSERT_NE(brace, std::string::npos);
  std::string json = r.out.substr(brace + 1);
  ASSERT_EQ(json.back(), '\n');
  auto v = platform::json::Parse(json);
  ASSERT_TRUE(v) << json;
  EXPECT_EQ((*v)["output_dir"], dir);
  EXPECT_EQ((*v)["needs_look"], 0);
  // JSON amounts are whole cents, keyed by currency and then by category: $7.25 becomes 725.
  EXPECT_EQ((*v)["summary"]["by_category"]["USD"]["Medical"], 725);
  EXPECT_NE(json.find("\"Office \\u0026 supplies\": 10800"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "/Tax pack 2025.xlsx"));
  // In the saved file, "QUIET PLACE" is stored under the key "quietplace".
  EXPECT_NE(platform::ReadFile(tmp_.Join("categories.json"))->find("\"quietplace\": \"Medical\""),
            std::string::npos);

  // No year: last year, so nothing of 2025 counts unless that is last year.
  r = run({"--out", tmp_.Join("elsewhere"), folder_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string y = std::to_string(tools::ledger::DefaultTaxPackYear());
  // Only the "YEAR:" prefix is checked, because which documents count depends on today's date.
  EXPECT_EQ(r.out.substr(0, y.size() + 1), y + ":");
  EXPECT_TRUE(fs::exists(tmp_.Join("elsewhere/Tax pack " + y + ".csv")));
}

// ---- Routes ----------------------------------------------------------------------------

using testsupport::CallMux;

// The same two documents are used, but the requests are served in-process through a Mux that holds
// only the taxpack routes. Because no child process is started, the environment is set with
// setenv. TearDown also clears CORVALEN_NO_OPEN_BROWSER, which OpenLocalFile sets.
class TaxpackRoutes : public TaxpackCommand {
 protected:
  void SetUp() override {
    TaxpackCommand::SetUp();
    setenv("CORVALEN_CATEGORIES_FILE", tmp_.Join("categories.json").c_str(), 1);
    unsetenv("CORVALEN_PACKS");
    registerTaxpackRoutes(mux_);
  }
  void TearDown() override {
    unsetenv("CORVALEN_CATEGORIES_FILE");
    unsetenv("CORVALEN_NO_OPEN_BROWSER");
  }
  // Builds a request body with the folder and year 2025. Extra fields are added by dropping the
  // closing brace: with extra "\"vendor\":\"X\"" the body becomes {...,"vendor":"X"}.
  std::string body(const std::string& extra = "") {
    platform::json::Value v = platform::json::Value::object();
    v["folder"] = folder_;
    v["year"] = 2025;
    std::string s = platform::json::Marshal(v);
    if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
    return s;
  }
  Mux mux_;
};

TEST_F(TaxpackRoutes, PlanSaveAndCategory) {
  auto a = CallMux(mux_, "GET", "/v1/taxpack/plan", "");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "POST only\n");
  a = CallMux(mux_, "POST", "/v1/taxpack/plan", "{nope");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid JSON\n");
  // A folder given with the wrong JSON type is answered the same way as malformed JSON.
  a = CallMux(mux_, "POST", "/v1/taxpack/plan", "{\"folder\": 5}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid JSON\n");
  // A missing folder gives 400 with the system's error text.
  a = CallMux(mux_, "POST", "/v1/taxpack/plan", "{\"folder\": \"" + tmp_.Join("missing") + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("no such file or directory"), std::string::npos);

  a = CallMux(mux_, "POST", "/v1/taxpack/plan", body());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.type, "application/json");
  ASSERT_EQ(a.body.back(), '\n');
  auto v = platform::json::Parse(a.body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "disclaimer", "documents", "headline", "needs_look",
                                            "summary"}));
  EXPECT_EQ((*v)["categories"].size(), 13u);
  EXPECT_EQ((*v)["documents"].size(), 2u);
  // Here needs_look is null when no document needs a look, while the command's JSON gives 0.
  EXPECT_TRUE((*v)["needs_look"].is_null());
  EXPECT_EQ((*v)["headline"], "2025: 2 documents, $115.25 across 2 categories. 0 need a look.");
  EXPECT_FALSE(fs::exists(folder_ + "/Tax pack 2025"));

  // No year: last year.
  a = CallMux(mux_, "POST", "/v1/taxpack/plan", "{\"folder\": \"" + folder_ + "\"}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ((*platform::json::Parse(a.body))["summary"]["year"], tools::ledger::DefaultTaxPackYear());

  // Saving twice does not overwrite the first output. The second save goes to "Tax pack 2025 (2)".
  for (const char* want : {"/Tax pack 2025", "/Tax pack 2025 (2)"}) {
    a = CallMux(mux_, "POST", "/v1/taxpack/save", body());
    ASSERT_EQ(a.status, 200) << a.body;
    v = platform::json::Parse(a.body);
    EXPECT_EQ((*v)["out_dir"], folder_ + want);
    EXPECT_TRUE(fs::exists((*v)["xlsx"].get<std::string>()));
    EXPECT_TRUE(fs::exists((*v)["csv"].get<std::string>()));
  }

  // "Groceries" is refused because only the full name "Groceries & food" is accepted.
  a = CallMux(mux_, "POST", "/v1/taxpack/category",
              body("\"vendor\":\"Quiet Place\",\"category\":\"Groceries\""));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body,
            "unknown category \"Groceries\"; use one of: Income, Transfers, Utilities, Groceries & food, "
            "Restaurants & meals, Fuel & travel, Office & supplies, Software & subscriptions, Phone & "
            "internet, Medical, Rent & housing, Insurance, Bank & fees, Taxes, Other\n");
  // No choice is saved for the placeholder of documents without a vendor.
  for (const char* vendor : {"", "  ", "Unknown vendor", "UNKNOWN VENDOR", "\u65e5\u672c"}) {
    a = CallMux(mux_, "POST", "/v1/taxpack/category",
                body(std::string("\"vendor\":\"") + vendor + "\",\"category\":\"Taxes\""));
    EXPECT_EQ(a.status, 422) << vendor;
    EXPECT_EQ(a.body, "vendor name required\n") << vendor;
  }
  // None of the refused requests created the categories file.
  EXPECT_FALSE(fs::exists(tmp_.Join("categories.json")));
  // A successful request answers with a fresh plan in which the vendor's documents carry the
  // chosen category, marked "your choice".
  a = CallMux(mux_, "POST", "/v1/taxpack/category",
              body("\"vendor\":\"Quiet Place\",\"category\":\"Taxes\""));
  ASSERT_EQ(a.status, 200) << a.body;
  v = platform::json::Parse(a.body);
  bool found = false;
  for (const auto& d : (*v)["documents"]) {
    if (d["vendor"] == "Quiet Place") {
      found = true;
      EXPECT_EQ(d["category"], "Taxes");
      EXPECT_EQ(d["how_decided"], "your choice");
    }
  }
  EXPECT_TRUE(found);
  // The choice is saved even when the folder then fails.
  a = CallMux(
      mux_, "POST", "/v1/taxpack/category",
      "{\"vendor\":\"Other Shop\",\"category\":\"Medical\",\"folder\":\"" + tmp_.Join("missing") + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(platform::ReadFile(tmp_.Join("categories.json"))->find("othershop"), std::string::npos);
}

TEST_F(TaxpackRoutes, OpenLocalFile) {
  auto a = CallMux(mux_, "GET", "/v1/open", "");
  EXPECT_EQ(a.status, 405);
  // A path made only of spaces counts as no path.
  a = CallMux(mux_, "POST", "/v1/open", "{\"path\": \"   \"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "path required\n");
  a = CallMux(mux_, "POST", "/v1/open", "{\"path\": \"" + tmp_.Join("missing.pdf") + "\"}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "file not found\n");
  // With this variable set, no viewer is launched, so "opened" is false.
  setenv("CORVALEN_NO_OPEN_BROWSER", "true", 1);
  // The spaces around the path are trimmed before the path is used and echoed back.
  a = CallMux(mux_, "POST", "/v1/open", "{\"path\": \" " + folder_ + "/acme.txt \"}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true,\"opened\":false,\"path\":\"" + folder_ + "/acme.txt\"}\n");
  // A name with "#", "?" and "%20" is handed on as it is, and only regular files that are no
  // program are opened.
  std::string odd = folder_ + "/a#b?c%20d.pdf";
  PutFile(odd, "x");
  a = CallMux(mux_, "POST", "/v1/open", "{\"path\": \"" + odd + "\"}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true,\"opened\":false,\"path\":\"" + odd + "\"}\n");
  std::string program = folder_ + "/run.sh";
  PutFile(program, "#!/bin/sh\n");
  // owner_all makes the script executable, which is what makes the route refuse it.
  fs::permissions(program, fs::perms::owner_all);
  struct Refused {
    std::string path, body;
  } refused[] = {{folder_, "not a regular file\n"}, {program, "refusing to open a program\n"}};
  for (const auto& r : refused) {
    a = CallMux(mux_, "POST", "/v1/open", "{\"path\": \"" + r.path + "\"}");
    EXPECT_EQ(a.status, 400) << r.path;
    EXPECT_EQ(a.body, r.body) << r.path;
  }
}

// Builds the full service Mux and checks that it has the taxpack, open and budget routes.
TEST(FeatureRoutes, RegisteredByTheService) {
  auto mux = configureHTTPServer("");
  ASSERT_NE(mux, nullptr);
  for (const char* path : {"/v1/taxpack/plan", "/v1/taxpack/save", "/v1/taxpack/category", "/v1/open",
                           "/v1/budget/plan", "/v1/budget/save", "/v1/budget/category"}) {
    EXPECT_TRUE(mux->Has(path)) << path;
  }
}

}  // namespace
}  // namespace vasquil
