// The budget command through the built program (exit codes, messages, files), and the budget
// routes through the multiplexer they register on.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "cmd/vasquil/routes.h"
#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/ledger/taxpack.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;

using testsupport::PutFile;

// Each test gets its own temporary folder holding a "bank" folder with jan.csv. That file has
// three lines: the Salary and NETFLIX lines of 2024 and one line of 2023-12. A --year 2024 run
// leaves the 2023 line out, which is why the counts below are 2. That same line makes the no-year
// run report that the statements hold lines of 2023 and 2024.
class BudgetCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.Join("bank");
    PutFile(folder_ + "/jan.csv",
            "Date,Description,Amount\n2024-01-05,Salary,$3000.00\n2024-01-10,NETFLIX,-15.99\n2023-12-01,Old,-"
            "1.00\n");
  }
  // Prepends the command word and points the categories file and HOME into the temporary folder,
  // so any categories file a run writes lands there. A program that cannot be run fails the test
  // and yields an empty RunResult, so the checks that follow fail rather than dereference nothing.
  platform::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "budget");
    std::vector<std::string> env = {"CORVALEN_CATEGORIES_FILE=" + tmp_.Join("categories.json"),
                                    "HOME=" + tmp_.path()};
    auto r = testsupport::RunVasquil(args, tmp_.path(), env, std::chrono::seconds(120));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::RunResult{};
  }
  platform::TempDir tmp_{"budget-cmd"};
  std::string folder_;
};

// Shape errors exit 2: no folder, a --set-category without "=", and -h, which prints the flag
// usage. A well-formed but unknown category and a folder that cannot be opened exit 1. "Groceries"
// is rejected because the list's name is "Groceries & food".
TEST_F(BudgetCommand, UsageErrors) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(
      r.err,
      "budget: folder path required\n\n"
      "  vasquil budget /path/to/folder --year 2026\n"
      "  vasquil budget /path/to/folder --year 2026 --deep\n"
      "  vasquil budget /path/to/folder --year 2026 --json\n"
      "  vasquil budget /path/to/folder --year 2026 --out /path/to/write\n"
      "  vasquil budget /path/to/folder --year 2026 --set-category \"NETFLIX=Software & subscriptions\"\n");
  r = run({"--set-category", "NETFLIX", folder_});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "budget: use Vendor=Category (one equals sign)\n");
  r = run({"--set-category", "NETFLIX=Groceries", folder_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "budget: unknown category \"Groceries\"; use one of: Income, Transfers, Utilities, Groceries & "
            "food, Restaurants & meals, Fuel & travel, Office & supplies, Software & subscriptions, Phone & "
            "internet, Medical, Rent & housing, Insurance, Bank & fees, Taxes, Other\n");
  r = run({"--year", "2024", tmp_.Join("missing")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("budget: open "), std::string::npos);
  r = run({"-h"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Usage of budget:"), std::string::npos);
}

// Every amount of the workbook is a number a spreadsheet sums, beside the currency it is in,
// and the balance a statement writes is one too; read back by a reader of its own.
TEST_F(BudgetCommand, WorkbookAmountsAreNumbersWithTheirCurrency) {
  // With jan's 15.99, Grocer's 1234.56 makes the 1250.55 of money out. The quoted "1,765.44"
  // balance must come back as the number 1765.44.
  PutFile(folder_ + "/feb.csv", "Date,Description,Amount,Balance\n2024-02-03,Grocer,-1234.56,\"1,765.44\"\n");
  auto r = run({"--year", "2024", folder_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each dumped row is "type:value" cells joined by "|", so "float:" shows a numeric cell and
  // "str:" a text cell.
  const auto dump = testsupport::OpenpyxlDump(folder_ + "/Budget 2024/Budget 2024.xlsx", true);
  if (!dump) GTEST_SKIP() << "/usr/bin/python3 with openpyxl is not installed";
  // January is 3000.00 in and 15.99 out, which leaves 3000.00 - 15.99 = 2984.01. February is 0 in
  // and 1234.56 out, which leaves -1234.56. jan.csv has no Balance column, so its NETFLIX row has
  // an empty balance cell.
  for (const char* line : {
           "\nstr:Money out|float:1250.55|str:USD|NoneType:|NoneType:\n",
           "\nstr:By month!|str:in!|str:out!|str:left!|str:currency!\n"
           "str:2024-01|float:3000.0|float:15.99|float:2984.01|str:USD\n"
           "str:2024-02|float:0.0|float:1234.56|float:-1234.56|str:USD\n",
           "\nstr:Grocer|float:1234.56|str:USD|NoneType:|NoneType:\n",
           "\nstr:2024-01-10|str:NETFLIX|str:Other|str:no rule "
           "matched|float:-15.99|str:USD|str:|str:jan.csv|",
           "\nstr:2024-02-03|str:Grocer|str:Other|str:no rule matched|float:-1234.56|str:USD|float:1765.44|"
           "str:feb.csv|",
       })
    EXPECT_NE(dump->find(line), std::string::npos) << line << "\n" << *dump;
  // No amount is stored as formatted currency text.
  EXPECT_EQ(dump->find("str:$"), std::string::npos) << *dump;
  EXPECT_EQ(dump->find("str:-$"), std::string::npos) << *dump;
}

// The single-dash "-json" is accepted like "--json". Moving NETFLIX to Software & subscriptions
// makes that category the biggest at $15.99. Standard output is the text report followed by one
// JSON value ending in a line feed.
TEST_F(BudgetCommand, WritesAndPrints) {
  auto r = run({"--year", "2024", "-json", "--set-category", "NETFLIX=Software & subscriptions", folder_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string dir = folder_ + "/Budget 2024";
  EXPECT_EQ(r.err, "Wrote " + dir + "/Budget 2024.xlsx and " + dir + "/Budget 2024.csv\n");
  std::string text =
      "2024: $3,000.00 in, $15.99 out, $2,984.01 left over. Biggest: Software & subscriptions $15.99.\n\n"
      "By month (in / out / left):\n  2024-01  in $3,000.00  out $15.99  left $2,984.01\n\n"
      "Spending by category:\n  Software & subscriptions     $15.99\n\n";
  ASSERT_EQ(r.out.substr(0, text.size()), text);
  auto v = platform::json::Parse(r.out.substr(text.size()));
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ((*v)["output_dir"], dir);
  EXPECT_EQ((*v)["summary"]["transaction_count"], 2);

  // No year: the current calendar year, of which the statements hold no line: the run says which
  // years they hold and writes no empty budget.
  r = run({"--out", tmp_.Join("o"), folder_});
  // The year named in the message is DefaultTaxPackYear() plus one.
  EXPECT_EQ(r.exit_code, 1);
  std::string y = std::to_string(tools::ledger::DefaultTaxPackYear() + 1);
  EXPECT_NE(
      r.err.find("the statements hold lines of 2023 and 2024 only, none of " + y + ": run with --year 2024"),
      std::string::npos)
      << r.err;
  // A refused run creates not even its --out folder.
  EXPECT_FALSE(fs::exists(tmp_.Join("o")));
}

// A statement that states no currency is counted in the default, and the run says so: in the
// headline's count and as the statement's needs-a-look row.
TEST_F(BudgetCommand, ACurrencyGuessIsSaid) {
  // With jan.csv removed, the Irish line is the only one counted: 0 in, 20 out, 0 - 20 = -20 left.
  PutFile(folder_ + "/irish.csv", "Date,Description,Amount\n2024-02-01,Tesco Dublin,-20.00\n");
  fs::remove(folder_ + "/jan.csv");
  auto r = run({"--year", "2024", "--out", tmp_.Join("guess"), folder_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind at position 0 returning 0 is a starts-with test.
  EXPECT_EQ(r.out.rfind("2024: $0.00 in, $20.00 out, -$20.00 left over. Biggest: Other $20.00. 1 line needs "
                        "a look.\n",
                        0),
            0u)
      << r.out;
  std::string csv = platform::ReadFile(tmp_.Join("guess/Budget 2024.csv")).value_or("");
  // The needs-a-look row gives the file name, its full path, an empty field and the reason.
  EXPECT_NE(csv.find("irish.csv," + folder_ + "/irish.csv,,currency not stated; counted as USD\n"),
            std::string::npos)
      << csv;
}

// Ctrl+C at moments through a run with the default output folder: the statements' folder is
// left as it was (no empty "Budget 2024", no temporary), or holds the whole report; a stop says
// it wrote nothing without naming a temporary; and the next run takes "Budget 2024", not "(2)".
TEST_F(BudgetCommand, AStopLeavesTheFolderAsItWas) {
  // 300000 lines make the run long enough that some of the delays below fall inside it.
  std::string body = "Date,Description,Amount\n";
  for (int i = 0; i < 300000; i++) body += "2024-03-01,Shop " + std::to_string(i) + ",-$1.25\n";
  // The inherited TMPDIR, CORVALEN_ and HOME settings are dropped, and the two that follow point
  // at the test's own folder.
  std::vector<std::string> env = testsupport::EnvWithout({"TMPDIR=", "CORVALEN_", "HOME="});
  env.push_back("CORVALEN_CATEGORIES_FILE=" + tmp_.Join("categories.json"));
  env.push_back("HOME=" + tmp_.path());
  int stopped = 0;
  // The delays spread the interrupt from early reading to after the report is written. Each delay
  // gets its own folder, so one run's leftovers cannot affect another.
  for (int delayMs : {30, 120, 300, 600, 1000, 1600, 2500}) {
    const std::string dir = tmp_.Join("run-" + std::to_string(delayMs));
    PutFile(dir + "/big.csv", body);
    testsupport::Child child;
    child.Start({testsupport::kVasquil, "budget", dir, "--year", "2024"}, tmp_.path(), env, "",
                tmp_.Join("err.txt"));
    const auto start = std::chrono::steady_clock::now();
    while (!child.Exited() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(delayMs))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Only a running child is signalled; one that already exited is judged by its own exit code.
    if (!child.Exited()) ::kill(child.pid(), SIGINT);
    const int code = child.WaitExit(std::chrono::seconds(300));
    const std::string err = platform::ReadFile(tmp_.Join("err.txt")).value_or("");
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      names.insert(fs::relative(e.path(), dir).string());
    // Whether stopped or finished, no message may name a ".tmp-" path.
    EXPECT_EQ(err.find(".tmp-"), std::string::npos) << err;
    // Exit 0 means the run finished before the interrupt, or despite it, so the folder must hold
    // the whole report.
    if (code == 0) {
      EXPECT_EQ(names, (std::set<std::string>{"big.csv", "Budget 2024", "Budget 2024/Budget 2024.csv",
                                              "Budget 2024/Budget 2024.xlsx"}))
          << delayMs;
      continue;
    }
    stopped++;
    // 128 + SIGINT (128 + 2 = 130) is the code of a process ended as by the interrupt.
    EXPECT_EQ(code, 128 + SIGINT) << delayMs << ": " << err;
    EXPECT_EQ(names, (std::set<std::string>{"big.csv"})) << delayMs << ": " << err;
    // A stop early enough may print nothing at all; anything printed must be exactly this line.
    if (!err.empty()) {
      EXPECT_EQ(err, "budget: stopped; nothing was written\n") << delayMs;
    }
    // The next run writes the report under its own name.
    auto again = run({"--year", "2024", dir});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(fs::exists(dir + "/Budget 2024/Budget 2024.csv")) << delayMs;
    EXPECT_FALSE(fs::exists(dir + "/Budget 2024 (2)")) << delayMs;
  }
  // If every run finished first, nothing about stopping was tested.
  EXPECT_GT(stopped, 0) << "no run was stopped: every run ended before its Ctrl+C";
}

using testsupport::CallMux;

// The routes run in this process, so the categories file is set with setenv for the test and unset
// in TearDown, rather than through a child's environment.
class BudgetRoutes : public BudgetCommand {
 protected:
  void SetUp() override {
    BudgetCommand::SetUp();
    setenv("CORVALEN_CATEGORIES_FILE", tmp_.Join("categories.json").c_str(), 1);
    registerBudgetRoutes(mux_);
  }
  void TearDown() override { unsetenv("CORVALEN_CATEGORIES_FILE"); }
  Mux mux_;
};

// A wrong method gives 405, a body that is not JSON gives 400, and an empty folder gives 400.
TEST_F(BudgetRoutes, PlanSaveAndCategory) {
  auto a = CallMux(mux_, "GET", "/v1/budget/plan", "");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "POST only\n");
  a = CallMux(mux_, "POST", "/v1/budget/save", "not json");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "invalid JSON\n");
  a = CallMux(mux_, "POST", "/v1/budget/plan", "{\"folder\": \"\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "folder path required and must exist\n");

  const std::string req = "{\"folder\": \"" + folder_ + "\", \"year\": 2024}";
  a = CallMux(mux_, "POST", "/v1/budget/plan", req);
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = platform::json::Parse(a.body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // The keys are expected in alphabetical order.
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"balance_checks", "categories", "headline", "needs_look",
                                            "summary", "transactions"}));
  // With no balance column and nothing that needs a look, these are null rather than empty arrays.
  EXPECT_TRUE((*v)["balance_checks"].is_null());
  EXPECT_TRUE((*v)["needs_look"].is_null());
  EXPECT_EQ((*v)["categories"].size(), 15u);
  EXPECT_EQ((*v)["categories"][0], "Income");
  EXPECT_EQ((*v)["transactions"].size(), 2u);
  EXPECT_EQ((*v)["transactions"][1]["category"], "Other");
  EXPECT_EQ((*v)["transactions"][1]["source_line"], 3);
  // A plan only reads; it writes no budget folder.
  EXPECT_FALSE(fs::exists(folder_ + "/Budget 2024"));

  a = CallMux(mux_, "POST", "/v1/budget/category",
              "{\"description\": \"NETFLIX\", \"category\": \"Groceries\", \"folder\": \"" + folder_ + "\"}");
  // An unknown category is 422, and the categories file is not created.
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body,
            "unknown category \"Groceries\"; use one of: Income, Transfers, Utilities, Groceries & food, "
            "Restaurants & meals, Fuel & travel, Office & supplies, Software & subscriptions, Phone & "
            "internet, Medical, Rent & housing, Insurance, Bank & fees, Taxes, Other\n");
  EXPECT_FALSE(fs::exists(tmp_.Join("categories.json")));
  // Both an empty description and "Unknown vendor" are refused with 422, and neither writes the
  // categories file.
  for (const char* description : {"", "Unknown vendor"}) {
    a = CallMux(mux_, "POST", "/v1/budget/category",
                std::string("{\"description\": \"") + description +
                    "\", \"category\": \"Income\", \"folder\": \"" + folder_ + "\"}");
    EXPECT_EQ(a.status, 422) << description;
    EXPECT_EQ(a.body, "vendor name required\n") << description;
  }
  EXPECT_FALSE(fs::exists(tmp_.Join("categories.json")));
  // A saved choice answers with the re-planned transactions, which carry the new category and
  // "your choice" as the reason.
  a = CallMux(mux_, "POST", "/v1/budget/category",
              "{\"description\": \"NETFLIX\", \"category\": \"Software & subscriptions\", \"year\": 2024, "
              "\"folder\": \"" +
                  folder_ + "\"}");
  ASSERT_EQ(a.status, 200) << a.body;
  v = platform::json::Parse(a.body);
  EXPECT_EQ((*v)["transactions"][1]["category"], "Software & subscriptions");
  EXPECT_EQ((*v)["transactions"][1]["how_decided"], "your choice");
  // The folder is missing here, yet the rule is still saved: the 400 comes with the categories
  // file now holding the vendor lowercased as "salary".
  a = CallMux(mux_, "POST", "/v1/budget/category",
              "{\"description\": \"Salary\", \"category\": \"Income\", \"folder\": \"" +
                  tmp_.Join("missing") + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(platform::ReadFile(tmp_.Join("categories.json"))->find("\"salary\": \"Income\""),
            std::string::npos);

  // The output folder must exist; the budget goes into a new folder claimed inside it, and a
  // file of the user's there is never replaced.
  auto save = [&](const std::string& outDir) {
    // Folder and output path are spliced into the JSON unescaped, so they must hold no quote or
    // backslash.
    return CallMux(mux_, "POST", "/v1/budget/save",
                   "{\"folder\": \"" + folder_ + "\", \"year\": 2024, \"out_dir\": \"" + outDir + "\"}");
  };
  // An output folder that does not exist is 400 and is not created.
  a = save(tmp_.Join("saved"));
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(fs::exists(tmp_.Join("saved")));
  // The user's file occupies "Budget 2024", so each save claims the next free name: first "(2)",
  // then "(3)".
  PutFile(tmp_.Join("saved/Budget 2024/Budget 2024.csv"), "mine");
  for (const char* want : {"saved/Budget 2024 (2)", "saved/Budget 2024 (3)"}) {
    a = save(tmp_.Join("saved"));
    ASSERT_EQ(a.status, 200) << a.body;
    v = platform::json::Parse(a.body);
    EXPECT_EQ((*v)["out_dir"], tmp_.Join(want));
    EXPECT_EQ((*v)["xlsx"], tmp_.Join(want) + "/Budget 2024.xlsx");
    EXPECT_TRUE(fs::exists(tmp_.Join(want) + "/Budget 2024.csv"));
  }
  // The user's file is left untouched.
  EXPECT_EQ(*platform::ReadFile(tmp_.Join("saved/Budget 2024/Budget 2024.csv")), "mine");
}

}  // namespace
}  // namespace vasquil
