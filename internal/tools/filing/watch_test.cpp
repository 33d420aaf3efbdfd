// The inbox watch as its callers meet it: a real temporary inbox, the real parse service, short
// poll and settle times, and the sheet, state and events it leaves behind.
#include "internal/tools/filing/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/testmanifest.h"
#include "internal/tools/filing/running_sheet.h"
#include "internal/tools/filing/tidy_apply.h"
#include "internal/tools/filing/watch_state.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/universal.h"
#include "pdf/testbuilder.h"

namespace tools::filing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kReceipt[] =
    "ACME Supply Co.\nInvoice Number: INV-1001\nDate: 2024-03-15\nOffice paper and ink\nTotal: $42.50\n";
const char kInvoice[] =
    "Acme Corp\nINVOICE\nInvoice Number: INV-2024-031\nInvoice Date: 2024-03-15\nBill To: Jane Doe\n"
    "Description: consulting services\nSubtotal: $100.00\nTax: $8.00\nTotal: $108.00\n";
const char kNoTotal[] = "Corner Store\nThanks for shopping\nMilk 2.00\n";

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readFile(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string();
}

// A fresh inbox with its own state and category files for each test.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox_ = dir_.Join("inbox");
    fs::create_directories(inbox_);
    statePath_ = dir_.Join("state/watch-processed.json");
    setenv("CORVALEN_WATCH_STATE_FILE", statePath_.c_str(), 1);
    setenv("CORVALEN_CATEGORIES_FILE", dir_.Join("categories.json").c_str(), 1);
    unsetenv("CORVALEN_PACKS");
  }

  WatchConfig config(bool once) {
    WatchConfig cfg;
    cfg.Root = inbox_;
    // Once mode reads a file at the second pass that sees it; its window (settle time plus three
    // polls) leaves room for a slow machine. A running watch polls fast.
    cfg.PollInterval = once ? 300ms : 60ms;
    cfg.StableFor = once ? 1ms : 120ms;
    cfg.Once = once;
    cfg.Stdout = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      out_ += s;
    };
    cfg.OnEvent = [this](const WatchEvent& ev) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(ev);
    };
    return cfg;
  }

  std::vector<WatchEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    out_.clear();
  }

  platform::TempDir dir_{"watch-test"};
  std::string inbox_, statePath_;
  std::mutex mu_;
  std::vector<WatchEvent> events_;
  std::string out_;
};

TEST_F(WatchTest, ReadsANewReceiptOnceAndRemembersItAcrossRuns) {
  WatchCancel cancel;
  WatchConfig cfg = config(false);
  platform::Status result;
  std::thread run([&] { result = RunWatch(cancel, cfg); });
  writeFile(inbox_ + "/scan.txt", kReceipt);
  for (int i = 0; i < 1500 && events().empty(); i++) std::this_thread::sleep_for(20ms);
  // A few more passes must not read it again.
  std::this_thread::sleep_for(400ms);
  cancel.Cancel();
  run.join();
  ASSERT_TRUE(result.ok()) << result.error().message();

  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "read");
  EXPECT_EQ(evs[0].file_name, "scan.txt");
  EXPECT_EQ(evs[0].vendor, "ACME Supply Co.");
  EXPECT_EQ(evs[0].total, "$42.50");
  EXPECT_EQ(evs[0].date, "2024-03-15");
  EXPECT_EQ(evs[0].summary_line,
            "Read scan.txt: ACME Supply Co. invoice, $42.50, 2024-03-15. Added to the sheet.");
  EXPECT_EQ(out(), evs[0].summary_line + "\n");
  auto json = evs[0].ToJSON();
  EXPECT_EQ(platform::json::Marshal(json).find("\"filed_to\""), std::string::npos);
  EXPECT_EQ(json.begin().key(), "time");

  // The running sheet: the CSV with its header and one row, and the workbook built from it.
  std::string csv = readFile(inbox_ + "/Corvalen sheet.csv");
  auto receiptHash = ledger::hashFile(inbox_ + "/scan.txt");
  ASSERT_TRUE(receiptHash.ok());
  EXPECT_EQ(csv,
            "date,vendor,category,how_decided,document_type,total,tax,currency,file,path,sha256\n"
            "2024-03-15,ACME Supply Co.,Office & supplies,word match: supply,invoice,$42.50,,USD,scan.txt," +
                inbox_ + "/scan.txt," + *receiptHash + "\n");
  auto py = platform::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import sys, openpyxl\n"
       "wb = openpyxl.load_workbook(sys.argv[1])\n"
       "print(wb.sheetnames)\n"
       "for row in wb['Every document'].iter_rows(values_only=True): print('|'.join(c or '' for c in row))\n",
       inbox_ + "/Corvalen sheet.xlsx"},
      [] {
        platform::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        return o;
      }());
  ASSERT_TRUE(py.ok());
  EXPECT_EQ(py->exit_code, 0) << py->err;
  EXPECT_EQ(py->out,
            "['Every document']\n"
            "date|vendor|category|how_decided|document_type|total|tax|currency|file|path\n"
            "2024-03-15|ACME Supply Co.|Office & supplies|word match: supply|invoice|$42.50||USD|scan.txt|" +
                inbox_ + "/scan.txt\n");

  // The state remembers the content under its first name.
  auto state = loadWatchState(inbox_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Folder, inbox_);
  ASSERT_EQ(state->ByHash.size(), 1u);
  EXPECT_EQ(state->ByHash.begin()->second.FirstFile, "scan.txt");
  EXPECT_EQ(state->ByHash.begin()->first.size(), 64u);

  // A restart skips it silently (once mode counts it); the same content under another name
  // is a duplicate, and neither adds a row.
  clear();
  writeFile(inbox_ + "/copy of scan.txt", kReceipt);
  WatchCancel again;
  ASSERT_TRUE(RunWatch(again, config(true)).ok());
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "duplicate");
  EXPECT_EQ(evs[0].duplicate_of, "scan.txt");
  EXPECT_EQ(evs[0].summary_line, "Duplicate copy of scan.txt (same content as scan.txt). Not added again.");
  EXPECT_EQ(out(), evs[0].summary_line + "\n1 file already read, skipped.\n");
  EXPECT_EQ(readFile(inbox_ + "/Corvalen sheet.csv"), csv);
}

TEST_F(WatchTest, UnreadableFilesAreEventsAndTheWatchGoesOn) {
  writeFile(inbox_ + "/blank.txt", "");
  writeFile(inbox_ + "/shop.txt", kNoTotal);
  // Names the watch never reads.
  for (const char* name : {"report.pdf.part", "x.crdownload", "a.TMP", "~$letter.docx", ".hidden.txt",
                           "watch-processed.json", "my-watch-state.json"}) {
    writeFile(inbox_ + "/" + name, kReceipt);
  }
  ASSERT_EQ(mkfifo((inbox_ + "/pipe.pdf").c_str(), 0644), 0);  // never opened: it would block
  fs::create_directories(inbox_ + "/sub");
  writeFile(inbox_ + "/sub/inner.txt", kReceipt);

  for (int run = 0; run < 2; run++) {
    clear();
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok());
    auto evs = events();
    ASSERT_EQ(evs.size(), run == 0 ? 2u : 1u) << out();
    EXPECT_EQ(evs[0].kind, "unreadable");
    EXPECT_EQ(evs[0].summary_line, "Unreadable blank.txt \u2014 left in place.");
    if (run == 0) {
      EXPECT_EQ(evs[1].kind, "needs_look");
      EXPECT_EQ(evs[1].summary_line,
                "Read shop.txt: found no vendor, total or date; added to the sheet for a look.");
      EXPECT_EQ(evs[1].vendor, "Unknown vendor");
      EXPECT_EQ(evs[1].total, "");
    } else {
      EXPECT_EQ(out(), evs[0].summary_line + "\n1 file already read, skipped.\n");
    }
  }
  EXPECT_TRUE(fs::exists(inbox_ + "/blank.txt"));
  auto state = loadWatchState(inbox_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->ByHash.size(), 1u);  // the unreadable file is not remembered
}

TEST_F(WatchTest, FilesAnInvoiceWithTheTidyRules) {
  writeFile(inbox_ + "/scan.txt", kInvoice);
  writeFile(inbox_ + "/shop.txt", kNoTotal);
  WatchCancel cancel;
  WatchConfig cfg = config(true);
  cfg.FileThem = true;
  ASSERT_TRUE(RunWatch(cancel, cfg).ok()) << out();
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, "filed");
  EXPECT_EQ(evs[0].filed_to, "Bills/Invoices/2024/Acme Corp/");
  EXPECT_EQ(evs[0].summary_line,
            "Read scan.txt: Acme Corp invoice, $108.00, 2024-03-15. Added to the sheet. Filed to "
            "Bills/Invoices/2024/Acme Corp/.");
  EXPECT_TRUE(fs::exists(evs[0].undo_path)) << evs[0].undo_path;
  EXPECT_EQ(platform::DirName(evs[0].undo_path), inbox_);
  EXPECT_TRUE(fs::exists(inbox_ + "/Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt"));
  EXPECT_FALSE(fs::exists(inbox_ + "/scan.txt"));
  // A document that needs a look is filed too, and its summary keeps the reason.
  EXPECT_EQ(evs[1].kind, "filed");
  EXPECT_EQ(
      evs[1].summary_line,
      "Read shop.txt: found no vendor, total or date; added to the sheet for a look; filed to Documents/.");
  // The sheet stays in place, and its path column says where each file is now.
  std::string csv = readFile(inbox_ + "/Corvalen sheet.csv");
  EXPECT_NE(
      csv.find(",scan.txt," + inbox_ + "/Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt,"),
      std::string::npos)
      << csv;
  EXPECT_EQ(csv.find(inbox_ + "/scan.txt"), std::string::npos) << csv;
  EXPECT_EQ(csv.find(inbox_ + "/shop.txt"), std::string::npos) << csv;
}

// Files that come and go in the inbox while the watch lists, hashes and files (a download
// folder, a program's lock files) are skipped for that pass; the watch goes on and the new
// invoice is filed. The churn has the invoice's size, so the plan hashes every copy it sees.
TEST_F(WatchTest, FilesThatVanishAreSkippedAndTheNewFileIsStillFiled) {
  writeFile(inbox_ + "/scan.txt", kInvoice);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 200000 && !stop; i++) {
      std::string p = inbox_ + "/churn-" + std::to_string(i % 7) + ".txt";
      writeFile(p, kInvoice);
      ::unlink(p.c_str());
    }
  });
  WatchCancel cancel;
  WatchConfig cfg = config(true);
  cfg.FileThem = true;
  auto st = RunWatch(cancel, cfg);
  stop = true;
  churn.join();
  ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << out();
  bool filed = false;
  for (const auto& ev : events()) filed = filed || (ev.file_name == "scan.txt" && ev.kind == "filed");
  EXPECT_TRUE(filed) << out();
  EXPECT_TRUE(fs::exists(inbox_ + "/Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt"))
      << out();
}

// A sheet or state write that was cut off earlier left a hidden temporary; the next start
// removes it.
TEST_F(WatchTest, StartRemovesStaleTemporariesOfSheetAndState) {
  const std::string sheetTmp = inbox_ + "/.Corvalen sheet.csv.tmp-Ab12Cd";
  const std::string stateTmp = dir_.Join("state/.watch-processed.json.tmp-Ef34Gh");
  fs::create_directories(dir_.Join("state"));
  for (const auto& p : {sheetTmp, stateTmp}) {
    writeFile(p, "half a write");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  WatchCancel cancel;
  cancel.Cancel();  // start, clean up, and stop at once
  ASSERT_TRUE(RunWatch(cancel, config(false)).ok());
  EXPECT_FALSE(fs::exists(sheetTmp));
  EXPECT_FALSE(fs::exists(stateTmp));
}

// A file that is gone by the time it would be filed is not an error: nothing is filed.
TEST_F(WatchTest, FilingAFileThatIsGoneFilesNothing) {
  writeFile(inbox_ + "/other.txt", kReceipt);
  testing::internal::CaptureStdout();
  auto filed = watchFileWithTidy(inbox_, inbox_ + "/gone.txt", "");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  EXPECT_EQ(filed->filed_to, "");
  EXPECT_EQ(filed->undo_path, "");
}

TEST_F(WatchTest, ErrorsThatStopTheWatch) {
  WatchCancel cancel;
  WatchConfig cfg = config(true);

  writeFile(dir_.Join("file.txt"), "x");
  cfg.Root = dir_.Join("file.txt");
  auto st = RunWatch(cancel, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), dir_.Join("file.txt") + " is a file, not a folder; watch a folder");

  cfg.Root = dir_.Join("missing");
  st = RunWatch(cancel, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "the folder " + dir_.Join("missing") + " does not exist; create it or watch another folder");

  // A state file that does not decode stops the watch before it starts.
  cfg.Root = inbox_;
  fs::create_directories(dir_.Join("state"));
  writeFile(statePath_, "{not json");
  st = RunWatch(cancel, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("watch state: ", 0), 0u) << st.error().message();
  fs::remove(statePath_);

  // A sheet the user broke ends the watch before it reads anything and stays untouched.
  const std::string broken = "date,vendor\n\"open,quote\n";
  writeFile(inbox_ + "/Corvalen sheet.csv", broken);
  writeFile(inbox_ + "/scan.txt", kReceipt);
  st = RunWatch(cancel, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "parse error on line 2, column 13: extraneous or missing \" in quoted-field");
  EXPECT_EQ(readFile(inbox_ + "/Corvalen sheet.csv"), broken);
  EXPECT_FALSE(fs::exists(statePath_));
}

// A --sheet setting that names a user's own workbook or CSV is refused at start, with the
// reason; the files keep every byte and nothing is read or remembered. An empty CSV beside a
// workbook is no evidence: the workbook is ours only when its own first sheet or the CSV holds
// the running sheet's header.
TEST_F(WatchTest, RefusesASheetItDidNotMake) {
  const std::string budget = "month,item,amount\n2024-01,rent,900\n";
  const std::string book = "PK\x03\x04 a workbook of the user's";
  const std::string user = dir_.Join("user");
  fs::create_directories(user);
  writeFile(user + "/budget.csv", budget);
  writeFile(user + "/expenses.xlsx", book);
  writeFile(user + "/expenses.csv", "");
  writeFile(user + "/alone.xlsx", book);
  writeFile(inbox_ + "/scan.txt", kReceipt);
  struct Case {
    std::string setting, refused, reason;
  };
  const std::vector<Case> cases = {
      {user + "/budget.csv", user + "/budget.csv", "its header is not the running sheet's"},
      {user + "/expenses.xlsx", user + "/expenses.xlsx",
       "neither it nor a CSV beside it holds the running sheet's header"},
      {user + "/alone.xlsx", user + "/alone.xlsx",
       "neither it nor a CSV beside it holds the running sheet's header"},
  };
  auto before = platform::testfiles::FolderManifest(user);
  for (const auto& c : cases) {
    WatchCancel cancel;
    WatchConfig cfg = config(true);
    cfg.SheetPath = c.setting;
    auto st = RunWatch(cancel, cfg);
    ASSERT_FALSE(st.ok()) << c.setting;
    EXPECT_EQ(st.error().message(), "watch: " + c.refused + " is not a running sheet this program made (" +
                                        c.reason + "); it is left as it was: choose another --sheet");
  }
  EXPECT_EQ(platform::testfiles::FolderManifest(user), before);
  EXPECT_FALSE(fs::exists(statePath_));
  EXPECT_TRUE(events().empty());

  // Our own workbook says so itself: with its CSV emptied (or gone) it is still taken.
  WatchCancel cancel;
  WatchConfig cfg = config(true);
  cfg.SheetPath = dir_.Join("books/sheet.xlsx");
  ASSERT_TRUE(RunWatch(cancel, cfg).ok()) << out();
  writeFile(dir_.Join("books/sheet.csv"), "");
  writeFile(inbox_ + "/note.txt", kNoTotal);
  ASSERT_TRUE(RunWatch(cancel, cfg).ok()) << out();
  EXPECT_TRUE(isRunningSheetWorkbook(dir_.Join("books/sheet.xlsx")));
  EXPECT_FALSE(isRunningSheetWorkbook(user + "/expenses.xlsx"));
}

// Files the watch writes are never read, wherever they are: a sheet set inside the inbox under
// another name, and the state file kept there too. Run after run, only the documents become
// rows, nothing of the watch's own is filed away, and the next run starts.
TEST_F(WatchTest, NeverReadsOrFilesWhatItWrites) {
  const std::string state = inbox_ + "/my-state.json";
  setenv("CORVALEN_WATCH_STATE_FILE", state.c_str(), 1);
  writeFile(inbox_ + "/scan.txt", kInvoice);
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    clear();
    if (run == 1) writeFile(inbox_ + "/shop.txt", kNoTotal);
    WatchCancel cancel;
    WatchConfig cfg = config(true);
    cfg.FileThem = true;
    cfg.SheetPath = inbox_ + "/books";
    auto st = RunWatch(cancel, cfg);
    ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << out();
    for (const auto& ev : events()) {
      EXPECT_TRUE(ev.file_name == "scan.txt" || ev.file_name == "shop.txt") << ev.summary_line;
    }
    EXPECT_TRUE(fs::exists(inbox_ + "/books.csv"));
    EXPECT_TRUE(fs::exists(inbox_ + "/books.xlsx"));
    EXPECT_TRUE(fs::exists(state));
  }
  auto docs = readWatchCSVDocuments(inbox_ + "/books.csv");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].file_name, "scan.txt");
  EXPECT_EQ((*docs)[1].file_name, "shop.txt");
  unsetenv("CORVALEN_WATCH_STATE_FILE");
  setenv("CORVALEN_WATCH_STATE_FILE", statePath_.c_str(), 1);
}

// A document that cannot be filed (a link stands where the Bills folder goes) is read into the
// sheet once with the reason, and the watch goes on with the others. Later runs add nothing
// for it; once the obstacle is gone, a running watch files it and the sheet's row follows it.
TEST_F(WatchTest, AnUnfileableDocumentIsRecordedOnceAndFiledWhenTheReasonGoes) {
  fs::create_directories(dir_.Join("elsewhere"));
  fs::create_directory_symlink(dir_.Join("elsewhere"), inbox_ + "/Bills");
  writeFile(inbox_ + "/scan.txt", kInvoice);
  writeFile(inbox_ + "/shop.txt", kNoTotal);
  const std::string why = "could not be filed: " + inbox_ + "/Bills is a link, not a folder";
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    clear();
    WatchCancel cancel;
    WatchConfig cfg = config(true);
    cfg.FileThem = true;
    testing::internal::CaptureStdout();
    auto st = RunWatch(cancel, cfg);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto evs = events();
    if (run == 0) {
      ASSERT_EQ(evs.size(), 2u) << out();
      EXPECT_EQ(evs[0].file_name, "scan.txt");
      EXPECT_EQ(evs[0].kind, "needs_look");
      EXPECT_EQ(evs[0].summary_line,
                "Read scan.txt: Acme Corp invoice, $108.00, 2024-03-15. Added to the sheet. (" + why + ")");
      EXPECT_EQ(evs[1].kind, "filed");  // the others go on
    } else {
      EXPECT_TRUE(evs.empty()) << out();
      EXPECT_EQ(out(), "1 file already read, skipped.\n");
    }
    auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
    ASSERT_TRUE(docs.ok());
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].full_path, inbox_ + "/scan.txt");
    EXPECT_TRUE(fs::exists(inbox_ + "/scan.txt"));
    EXPECT_TRUE(fs::is_empty(dir_.Join("elsewhere")));
  }
  auto state = loadWatchState(inbox_);
  ASSERT_TRUE(state.ok());
  std::string notFiled;
  for (const auto& [hash, rec] : state->ByHash) {
    if (rec.FirstFile == "scan.txt") notFiled = rec.NotFiled;
  }
  EXPECT_EQ("could not be filed: " + notFiled, why);

  // A running watch notices when the link goes.
  clear();
  WatchCancel cancel;
  WatchConfig cfg = config(false);
  cfg.FileThem = true;
  platform::Status result;
  testing::internal::CaptureStdout();
  std::thread run([&] { result = RunWatch(cancel, cfg); });
  std::this_thread::sleep_for(300ms);
  fs::remove(inbox_ + "/Bills");
  bool filed = false;
  for (int i = 0; i < 1500 && !filed; i++) {
    for (const auto& ev : events()) filed = filed || ev.kind == "filed";
    if (!filed) std::this_thread::sleep_for(20ms);
  }
  cancel.Cancel();
  run.join();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u) << out();
  EXPECT_EQ(evs[0].kind, "filed");
  EXPECT_EQ(evs[0].summary_line, "Filed scan.txt to Bills/Invoices/2024/Acme Corp/.");
  const std::string now = inbox_ + "/Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt";
  EXPECT_TRUE(fs::exists(now));
  auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].full_path, now);
  state = loadWatchState(inbox_);
  ASSERT_TRUE(state.ok());
  for (const auto& [hash, rec] : state->ByHash) EXPECT_EQ(rec.NotFiled, "") << rec.FirstFile;
}

// One watch per inbox: while one runs, a second (in this process or another, under any name of
// the folder) is refused and names the process that holds it; once the first ends, it starts.
TEST_F(WatchTest, OneWatchPerInbox) {
  WatchCancel first;
  WatchConfig cfg = config(false);
  platform::Status result;
  cfg.Stdout = nullptr;
  auto claim = claimWatchInbox(inbox_);
  ASSERT_TRUE(claim.ok());
  cfg.Claim = *claim;
  claim = platform::Error("moved");
  std::thread run([&] { result = RunWatch(first, cfg); });
  for (const std::string& name : {inbox_, inbox_ + "/."}) {
    WatchCancel second;
    WatchConfig other = config(true);
    other.Root = name;
    auto st = RunWatch(second, other);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message().rfind("watch: " + inbox_ + " is already being watched by process " +
                                             std::to_string(::getpid()) + " (",
                                         0),
              0u)
        << st.error().message();
    EXPECT_NE(st.error().message().find("); one watch per folder at a time"), std::string::npos);
  }
  first.Cancel();
  run.join();
  ASSERT_TRUE(result.ok());
  cfg.Claim.reset();
  WatchCancel again;
  again.Cancel();
  EXPECT_TRUE(RunWatch(again, config(false)).ok());
}

// A run killed right after any step of reading one document (simulated by ending a forked
// child at that exact step) leaves the document filed, or still in the inbox to be filed: the
// next run files it and nothing stays "already read" in the inbox.
TEST_F(WatchTest, KillPointsLeaveEveryDocumentFiledOrToBeFiled) {
  const std::string filed = inbox_ + "/Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt";
  for (const char* step : {"sheet_written", "filed", "state_saved"}) {
    SCOPED_TRACE(step);
    fs::remove_all(inbox_);
    fs::remove_all(dir_.Join("state"));
    fs::create_directories(inbox_);
    writeFile(inbox_ + "/scan.txt", kInvoice);
    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string at = step;
      internal::watchStepHook = [at](std::string_view s) {
        if (s == at) ::_exit(42);
      };
      WatchCancel cancel;
      WatchConfig cfg = config(true);
      cfg.FileThem = true;
      (void)RunWatch(cancel, cfg);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);  // it stopped at that step

    clear();
    WatchCancel cancel;
    WatchConfig cfg = config(true);
    cfg.FileThem = true;
    ASSERT_TRUE(RunWatch(cancel, cfg).ok()) << out();
    EXPECT_TRUE(fs::exists(filed)) << out();
    EXPECT_FALSE(fs::exists(inbox_ + "/scan.txt")) << out();
    // One document, one row, wherever the run was killed.
    auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
    ASSERT_TRUE(docs.ok());
    ASSERT_EQ(docs->size(), 1u) << readFile(inbox_ + "/Corvalen sheet.csv");
    EXPECT_EQ((*docs)[0].full_path, filed);
  }
  // Without filing too: a run killed between its row and its state gives no second row.
  for (const char* step : {"sheet_written", "state_saved"}) {
    SCOPED_TRACE(step);
    fs::remove_all(inbox_);
    fs::remove_all(dir_.Join("state"));
    fs::create_directories(inbox_);
    writeFile(inbox_ + "/scan.txt", kInvoice);
    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string at = step;
      internal::watchStepHook = [at](std::string_view s) {
        if (s == at) ::_exit(42);
      };
      WatchCancel cancel;
      (void)RunWatch(cancel, config(true));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    clear();
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
    auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
    ASSERT_TRUE(docs.ok());
    EXPECT_EQ(docs->size(), 1u) << readFile(inbox_ + "/Corvalen sheet.csv");
  }
}

// A file read while it was still being copied (with a pause longer than the settle time) is read
// again when it changes, and its row replaced: in the same run, and in a later one.
TEST_F(WatchTest, AFileThatChangedAfterItWasReadReplacesItsRow) {
  const std::string half(kReceipt, 40), rest(kReceipt + 40);
  const std::string path = inbox_ + "/scan.txt";
  writeFile(path, half);
  WatchCancel cancel;
  platform::Status result;
  std::thread run([&] { result = RunWatch(cancel, config(false)); });
  for (int i = 0; i < 1500 && events().empty(); i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(events().size(), 1u);
  std::ofstream(path, std::ios::app | std::ios::binary) << rest;
  for (int i = 0; i < 1500 && events().size() < 2; i++) std::this_thread::sleep_for(20ms);
  cancel.Cancel();
  run.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u) << out();
  EXPECT_EQ(evs[1].summary_line,
            "Read scan.txt: ACME Supply Co. invoice, $42.50, 2024-03-15. Its row in the sheet was replaced.");
  auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].total, "$42.50");
  auto state = loadWatchState(inbox_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->ByHash.size(), 1u);  // the half-written content is forgotten

  // Across runs: the file changes while no watch runs.
  std::ofstream(path, std::ios::app | std::ios::binary) << "Thank you\n";
  clear();
  WatchCancel again;
  ASSERT_TRUE(RunWatch(again, config(true)).ok());
  docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->size(), 1u) << out();
  EXPECT_NE(out().find("Its row in the sheet was replaced."), std::string::npos) << out();
}

// A PDF without its end is still being written: it is not read (no false row), and once mode
// says it waits.
TEST_F(WatchTest, APDFWithoutItsEndIsNotSettled) {
  writeFile(inbox_ + "/bill.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok());
  EXPECT_TRUE(events().empty()) << out();
  EXPECT_EQ(out(),
            "bill.pdf is still being written (a PDF without its end); it is read once it is complete.\n");
  EXPECT_FALSE(fs::exists(inbox_ + "/Corvalen sheet.csv"));
}

// A finished PDF whose last 4 KiB lack the end markers (padding after "%%EOF") and that has not
// changed for long is read as it is, in once mode too.
TEST_F(WatchTest, AFinishedPDFWithoutEndMarkersIsRead) {
  const std::string path = inbox_ + "/invoice.pdf";
  writeFile(path, pdf::testing::onePagePDF("Harbour Hotel Invoice Total: $120.00 Date: 2024-03-15") +
                      std::string(5000, '\0'));
  struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok());
  ASSERT_EQ(events().size(), 1u) << out();
  EXPECT_EQ(events()[0].file_name, "invoice.pdf");
  EXPECT_EQ(out().find("still being written"), std::string::npos) << out();
  auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->size(), 1u);
}

// Another document copied over one already read (the same file, its bytes replaced whole) is a
// new row; the row of the first stays.
TEST_F(WatchTest, ADifferentDocumentUnderTheSameNameIsANewRow) {
  const std::string path = inbox_ + "/invoice.txt";
  writeFile(path, kReceipt);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok());
  }
  writeFile(path, kInvoice);  // truncated and written again: the same file, as cp does
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  clear();
  WatchCancel again;
  ASSERT_TRUE(RunWatch(again, config(true)).ok());
  EXPECT_NE(out().find("Added to the sheet."), std::string::npos) << out();
  EXPECT_EQ(out().find("replaced"), std::string::npos) << out();
  auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].total, "$42.50");
  EXPECT_EQ((*docs)[1].total, "$108.00");
}

// The sheet follows a file it holds by the file's identity: renamed in the inbox, its row names
// its new place; put back by an undo of its filing, the next run files it again and its row
// names where it went.
TEST_F(WatchTest, TheSheetFollowsAFileByItsIdentity) {
  writeFile(inbox_ + "/scan.txt", kReceipt);
  {
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  }
  fs::rename(inbox_ + "/scan.txt", inbox_ + "/acme receipt.txt");
  clear();
  {
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  }
  EXPECT_EQ(out(), "1 file already read, skipped.\n");
  std::string csv = readFile(inbox_ + "/Corvalen sheet.csv");
  EXPECT_NE(csv.find(",acme receipt.txt," + inbox_ + "/acme receipt.txt,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("scan.txt"), std::string::npos) << csv;

  // Copied under another name and the first removed (a move across disks): no duplicate, the
  // row follows the copy.
  fs::copy_file(inbox_ + "/acme receipt.txt", inbox_ + "/receipt March.txt");
  fs::remove(inbox_ + "/acme receipt.txt");
  clear();
  {
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  }
  EXPECT_EQ(out(), "1 file already read, skipped.\n");
  csv = readFile(inbox_ + "/Corvalen sheet.csv");
  EXPECT_NE(csv.find(",receipt March.txt," + inbox_ + "/receipt March.txt,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("acme receipt.txt"), std::string::npos) << csv;

  writeFile(inbox_ + "/bill.txt", kInvoice);
  WatchConfig cfg = config(true);
  cfg.FileThem = true;
  clear();
  {
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, cfg).ok()) << out();
  }
  std::string undoPath;
  for (const auto& ev : events())
    if (ev.file_name == "bill.txt") undoPath = ev.undo_path;
  ASSERT_FALSE(undoPath.empty()) << out();
  testing::internal::CaptureStdout();
  auto undone = UndoTidy(undoPath);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(undone) << undone.error().message();
  ASSERT_TRUE(fs::exists(inbox_ + "/bill.txt"));
  clear();
  {
    WatchCancel cancel;
    ASSERT_TRUE(RunWatch(cancel, cfg).ok()) << out();
  }
  EXPECT_NE(out().find("Filed bill.txt to Bills/Invoices/2024/Acme Corp/."), std::string::npos) << out();
  EXPECT_FALSE(fs::exists(inbox_ + "/bill.txt"));
  auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  for (const auto& d : *docs) EXPECT_TRUE(fs::exists(d.full_path)) << d.full_path;
}

// One state serves every inbox: a file whose bytes were read in another inbox is told, with the
// file it copies and the day it was read, and gets no row.
TEST_F(WatchTest, AFileReadInAnotherInboxIsTold) {
  writeFile(inbox_ + "/bill.txt", kReceipt);
  WatchCancel first;
  ASSERT_TRUE(RunWatch(first, config(true)).ok());
  auto state = loadWatchState(inbox_);
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->ByHash.size(), 1u);
  const std::string day = state->ByHash.begin()->second.FirstSeen.substr(0, 10);
  const std::string other = dir_.Join("new-inbox");
  fs::create_directories(other);
  writeFile(other + "/bill.txt", kReceipt);
  clear();
  WatchConfig cfg = config(true);
  cfg.Root = other;
  WatchCancel second;
  ASSERT_TRUE(RunWatch(second, cfg).ok());
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u) << out();
  EXPECT_EQ(evs[0].kind, "duplicate");
  EXPECT_EQ(evs[0].duplicate_of, inbox_ + "/bill.txt");
  EXPECT_EQ(evs[0].summary_line,
            "bill.txt: already read as " + inbox_ + "/bill.txt on " + day + "; not added again.");
  EXPECT_EQ(out(), evs[0].summary_line + "\n");
  EXPECT_FALSE(fs::exists(other + "/Corvalen sheet.csv"));
}

// A copy of a document the watch of another inbox read and filed is told with where that file is
// now (the path of its row in that inbox's sheet), not where it was first read.
TEST_F(WatchTest, AFileReadAndFiledInAnotherInboxIsToldWhereItIsNow) {
  writeFile(inbox_ + "/bill.txt", kInvoice);
  WatchConfig cfg = config(true);
  cfg.FileThem = true;
  WatchCancel first;
  ASSERT_TRUE(RunWatch(first, cfg).ok()) << out();
  auto rows = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const std::string filed = (*rows)[0].full_path;
  ASSERT_NE(filed, inbox_ + "/bill.txt");
  ASSERT_TRUE(fs::exists(filed)) << filed;

  const std::string other = dir_.Join("new-inbox");
  fs::create_directories(other);
  writeFile(other + "/bill.txt", kInvoice);
  clear();
  cfg.Root = other;
  WatchCancel second;
  ASSERT_TRUE(RunWatch(second, cfg).ok()) << out();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u) << out();
  EXPECT_EQ(evs[0].kind, "duplicate");
  EXPECT_EQ(evs[0].duplicate_of, filed);
  EXPECT_EQ(evs[0].summary_line.rfind("bill.txt: already read as " + filed + " on ", 0), 0u)
      << evs[0].summary_line;
  EXPECT_TRUE(fs::exists(other + "/bill.txt"));  // the copy stays where it is
}

// Filing every document of a pass costs one plan of the inbox, not one a document.
TEST_F(WatchTest, FilingAPassCostsOnePlan) {
  for (int i = 0; i < 4; i++) {
    std::string text = kInvoice;
    text.replace(text.find("INV-2024-031"), 12, "INV-2024-03" + std::to_string(i));
    writeFile(inbox_ + "/scan" + std::to_string(i) + ".txt", text);
  }
  std::atomic<int> plans{0};
  internal::watchStepHook = [&](std::string_view s) {
    if (s == "planned") plans++;
  };
  WatchCancel cancel;
  WatchConfig cfg = config(true);
  cfg.FileThem = true;
  auto st = RunWatch(cancel, cfg);
  internal::watchStepHook = nullptr;
  ASSERT_TRUE(st.ok()) << st.error().message();
  int filed = 0;
  for (const auto& ev : events()) filed += ev.kind == "filed" ? 1 : 0;
  EXPECT_EQ(filed, 4) << out();
  EXPECT_EQ(plans.load(), 1) << out();
}

// Runs a short Python program (with openpyxl, as a spreadsheet program saves: a new file written
// whole and renamed over the old one); its standard output.
std::string python(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  auto py = platform::RunProgram("/usr/bin/python3", argv, o);
  EXPECT_TRUE(py.ok());
  if (!py.ok()) return {};
  EXPECT_EQ(py->exit_code, 0) << py->err;
  return py->out;
}

const char kWorkbookRows[] =
    "import sys, openpyxl\n"
    "wb = openpyxl.load_workbook(sys.argv[1])\n"
    "for row in wb['Every document'].iter_rows(values_only=True): print('|'.join(c or '' for c in "
    "row[:2]))\n";

// The user corrects a vendor in the workbook and saves it: the watch never writes over that
// save. New rows go to the CSV, the watch says once how to bring the workbook up to date, and
// once the user moves the edited workbook away the watch makes it again from the CSV.
TEST_F(WatchTest, AWorkbookTheUserSavedIsKept) {
  const std::string book = inbox_ + "/Corvalen sheet.xlsx";
  writeFile(inbox_ + "/scan.txt", kReceipt);
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  python(
      "import os, sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "wb['Every document']['B2'] = 'Acme Supply (corrected)'\n"
      "wb.save(sys.argv[1] + '.saving')\n"
      "os.replace(sys.argv[1] + '.saving', sys.argv[1])\n",
      {book});
  const std::string saved = readFile(book);

  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    clear();
    std::string text = kInvoice;
    text.replace(text.find("INV-2024-031"), 12, "INV-2024-04" + std::to_string(run));
    writeFile(inbox_ + "/invoice" + std::to_string(run) + ".txt", text);
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
    EXPECT_EQ(readFile(book), saved);  // the user's save stays as it is
    const std::string told = book + " was changed since the watch last wrote it, so it is left as it is;";
    const std::string said = out();
    ASSERT_NE(said.find(told), std::string::npos) << said;
    EXPECT_EQ(said.find(told), said.rfind(told)) << said;  // once a run
    EXPECT_NE(said.find("move it away (your changes stay in it)"), std::string::npos) << said;
    auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
    ASSERT_TRUE(docs.ok());
    EXPECT_EQ(docs->size(), static_cast<size_t>(2 + run));
  }
  EXPECT_EQ(python(kWorkbookRows, {book}), "date|vendor\n2024-03-15|Acme Supply (corrected)\n");

  // Moved away, it is made again from the CSV at the next pass.
  fs::rename(book, dir_.Join("my corrected sheet.xlsx"));
  clear();
  writeFile(inbox_ + "/shop.txt", kNoTotal);
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  EXPECT_EQ(out().find("was changed since"), std::string::npos) << out();
  EXPECT_EQ(python(kWorkbookRows, {book}),
            "date|vendor\n2024-03-15|ACME Supply Co.\n2024-03-15|Acme Corp\n2024-03-15|Acme Corp\n|Unknown "
            "vendor\n");
}

// The workbook is the watch's only while its bytes are what the watch last wrote, as the record
// beside it says: an edit is kept whatever the watch state holds, under a second workspace's
// state and under a state from before the record (with no mark of the workbook, and with the
// mark of the very workbook in place, which is then still the watch's).
TEST_F(WatchTest, AWorkbookTheUserSavedIsKeptWhateverTheStateHolds) {
  const std::string book = inbox_ + "/Corvalen sheet.xlsx";
  const std::string record = watchWorkbookRecordPath(book);
  writeFile(inbox_ + "/scan.txt", kReceipt);
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  ASSERT_TRUE(platform::FileExists(record));
  EXPECT_EQ(platform::BaseName(record), ".Corvalen sheet.xlsx.written");
  python(
      "import os, sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "wb['Every document']['B2'] = 'Acme Supply (corrected)'\n"
      "wb.save(sys.argv[1] + '.saving')\n"
      "os.replace(sys.argv[1] + '.saving', sys.argv[1])\n",
      {book});
  const std::string saved = readFile(book);
  const std::string changed = book + " was changed since the watch last wrote it, so it is left as it is;";
  const std::string unknown = book + " is not a workbook the watch wrote (no record of it is beside it)";

  struct Case {
    const char* name;
    bool recordBeside;  // the record the watch keeps beside the workbook
    std::string told;
  };
  const Case cases[] = {
      {"a second workspace", true, changed},
      {"a state without the workbook's mark", true, changed},
      {"no record anywhere", false, unknown},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A state of its own for each case: what the first run remembered is not there.
    setenv("CORVALEN_WATCH_STATE_FILE", dir_.Join("ws" + std::to_string(n) + "/watch-processed.json").c_str(),
           1);
    if (n == 1) writeFile(dir_.Join("ws1/watch-processed.json"), "{\"folder\": \"" + inbox_ + "\"}\n");
    if (!c.recordBeside) fs::remove(record);
    clear();
    std::string text = kInvoice;
    text.replace(text.find("INV-2024-031"), 12, "INV-2024-05" + std::to_string(n));
    writeFile(inbox_ + "/invoice" + std::to_string(n++) + ".txt", text);
    ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
    EXPECT_EQ(readFile(book), saved);
    EXPECT_NE(out().find(c.told), std::string::npos) << out();
    EXPECT_NE(out().find("move it away (your changes stay in it)"), std::string::npos) << out();
  }
  EXPECT_EQ(python(kWorkbookRows, {book}), "date|vendor\n2024-03-15|Acme Supply (corrected)\n");
  auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(docs->size(), 4u);

  // A state written before the record, holding the mark of the workbook the watch wrote then:
  // that workbook is still the watch's and is made again (and the record is kept from then on).
  fs::rename(book, dir_.Join("my corrected sheet.xlsx"));
  auto made = refreshWatchWorkbook({book, inbox_ + "/Corvalen sheet.csv"});
  ASSERT_TRUE(made.ok());
  const std::string ours = readFile(book);
  fs::remove(record);
  watchProcessedState old;
  old.Folder = inbox_;
  old.Workbooks[book].Sha256 = platform::SHA256Hex(ours);
  setenv("CORVALEN_WATCH_STATE_FILE", dir_.Join("ws9/watch-processed.json").c_str(), 1);
  ASSERT_TRUE(saveWatchState(&old).ok());
  writeFile(inbox_ + "/shop.txt", kNoTotal);
  clear();
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  EXPECT_EQ(out().find("left as it is"), std::string::npos) << out();
  EXPECT_NE(readFile(book), ours);
  EXPECT_TRUE(platform::FileExists(record));
  EXPECT_EQ(python(kWorkbookRows, {book}).substr(0, 39), "date|vendor\n2024-03-15|ACME Supply Co.\n");
}

// A snapshot of the inbox made with hard links (cp -al) stops nothing: the watch writes its
// sheet, the workbook and its record under the inbox's names only, says once that the other names
// keep the earlier copy, and the snapshot stays as it was taken. A workbook of the user's with
// other names is still kept.
TEST_F(WatchTest, AHardLinkSnapshotOfTheInboxStopsNothing) {
  const std::string book = inbox_ + "/Corvalen sheet.xlsx";
  writeFile(inbox_ + "/scan.txt", kReceipt);
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  const std::string snap = dir_.Join("snap");
  auto cp = platform::RunProgram("/bin/cp", {"-al", inbox_, snap}, platform::RunOptions{});
  ASSERT_TRUE(cp.ok() && cp->exit_code == 0);
  const auto before = platform::testfiles::FolderManifest(snap);
  // The workspace snapshotted the same way: the state is written under its own name only.
  fs::create_hard_link(statePath_, dir_.Join("state-snapshot.json"));
  const std::string stateBefore = readFile(statePath_);
  struct stat sb {};
  ASSERT_EQ(::stat(book.c_str(), &sb), 0);
  ASSERT_EQ(sb.st_nlink, 2u);

  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    clear();
    std::string text = kInvoice;
    text.replace(text.find("INV-2024-031"), 12, "INV-2024-06" + std::to_string(run));
    writeFile(inbox_ + "/invoice" + std::to_string(run) + ".txt", text);
    auto st = RunWatch(cancel, config(true));
    ASSERT_TRUE(st.ok()) << st.error().message() << out();
    const std::string said = out();
    const std::string told = book + " had other names (hard links";
    if (run == 0) {
      EXPECT_NE(said.find(told), std::string::npos) << said;
      EXPECT_EQ(said.find(told), said.rfind(told)) << said;
      EXPECT_NE(said.find(inbox_ + "/Corvalen sheet.csv had other names"), std::string::npos) << said;
      EXPECT_NE(said.find("the other names keep the earlier copy"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("other names"), std::string::npos) << said;  // its own names now
    }
    EXPECT_EQ(said.find("nothing was written"), std::string::npos) << said;
    auto docs = readWatchCSVDocuments(inbox_ + "/Corvalen sheet.csv");
    ASSERT_TRUE(docs.ok());
    EXPECT_EQ(docs->size(), static_cast<size_t>(2 + run));
    EXPECT_EQ(python(kWorkbookRows, {book}).size(),
              std::string("date|vendor\n2024-03-15|ACME Supply Co.\n").size() +
                  (1 + run) * std::string("2024-03-15|Acme Corp\n").size());
  }
  EXPECT_EQ(platform::testfiles::FolderManifest(snap), before);  // the snapshot as it was taken
  EXPECT_EQ(readFile(dir_.Join("state-snapshot.json")), stateBefore);
  EXPECT_NE(readFile(statePath_), stateBefore);

  // A workbook the user saved, with other names: kept under every name.
  python(
      "import os, sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "wb['Every document']['B2'] = 'Acme Supply (corrected)'\n"
      "wb.save(sys.argv[1] + '.saving')\n"
      "os.replace(sys.argv[1] + '.saving', sys.argv[1])\n",
      {book});
  fs::remove(dir_.Join("user-copy.xlsx"));
  fs::create_hard_link(book, dir_.Join("user-copy.xlsx"));
  const std::string saved = readFile(book);
  writeFile(inbox_ + "/shop.txt", kNoTotal);
  clear();
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  EXPECT_EQ(readFile(book), saved);
  ASSERT_EQ(::stat(book.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_nlink, 2u);
  EXPECT_NE(out().find("was changed since the watch last wrote it"), std::string::npos) << out();
}

// A column the user adds to the CSV (saved as a spreadsheet program saves a CSV: CR LF) is kept:
// the sheet is still the watch's, new rows get an empty cell there, and the workbook shows the
// sheet's ten columns.
TEST_F(WatchTest, AColumnTheUserAddedIsKept) {
  const std::string csv = inbox_ + "/Corvalen sheet.csv";
  writeFile(inbox_ + "/scan.txt", kReceipt);
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  python(
      "import csv, os, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
      "rows[0].append('notes'); rows[1].append('paid in cash')\n"
      "with open(sys.argv[1] + '.saving', 'w', newline='') as f: csv.writer(f).writerows(rows)\n"
      "os.replace(sys.argv[1] + '.saving', sys.argv[1])\n",
      {csv});
  writeFile(inbox_ + "/invoice.txt", kInvoice);
  clear();
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  auto records = parseStrictCSV(readFile(csv));
  ASSERT_TRUE(records.ok()) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].back(), "notes");
  EXPECT_EQ((*records)[1].back(), "paid in cash");
  EXPECT_EQ((*records)[2][1], "Acme Corp");
  EXPECT_EQ((*records)[2][10], *ledger::hashFile(inbox_ + "/invoice.txt"));
  EXPECT_EQ((*records)[2].back(), "");
  EXPECT_NE(readFile(csv).find("\r\n2024-03-15,Acme Corp,"), std::string::npos);  // its line ends kept
  EXPECT_EQ(python(kWorkbookRows, {inbox_ + "/Corvalen sheet.xlsx"}),
            "date|vendor\n2024-03-15|ACME Supply Co.\n2024-03-15|Acme Corp\n");
}

// After a run nothing of the watch's own stays beside the sheet or the state but the files
// themselves: no lock file in the user's inbox, the state whole in its one file.
TEST_F(WatchTest, ARunLeavesNoLockOrChangesFile) {
  writeFile(inbox_ + "/scan.txt", kReceipt);
  writeFile(inbox_ + "/invoice.txt", kInvoice);
  WatchCancel cancel;
  ASSERT_TRUE(RunWatch(cancel, config(true)).ok()) << out();
  std::set<std::string> inbox, state;
  for (const auto& e : fs::directory_iterator(inbox_)) inbox.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(platform::DirName(statePath_)))
    state.insert(e.path().filename().string());
  // The one hidden file: the record of the workbook the watch wrote.
  EXPECT_EQ(inbox, (std::set<std::string>{".Corvalen sheet.xlsx.written", "Corvalen sheet.csv",
                                          "Corvalen sheet.xlsx", "invoice.txt", "scan.txt"}));
  EXPECT_EQ(state, (std::set<std::string>{"watch-processed.json"}));
  auto saved = platform::json::Parse(readFile(statePath_));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["by_hash"].size(), 2u);
}

TEST(WatchNames, SkippedNames) {
  struct Case {
    const char* name;
    bool skip;
  } cases[] = {
      {"report.pdf.part", true},
      {"x.crdownload", true},
      {"a.TMP", true},
      {"~$letter.docx", true},
      {".hidden.pdf", true},
      {"Corvalen sheet.csv", true},
      {"Corvalen Sheet.XLSX", true},
      {"Corvalen sheet (2).xlsx", true},
      {"watch-processed.json", true},
      {"Old-Watch-State.json", true},
      {".corvalen-undo-2024-01-02-10-11-12.json", true},
      {"invoice.pdf", false},
      {"corvalen sheet (2).xlsx", false},
      {"partial.pdf", false},
      {"~letter.docx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipWatchFileName(c.name), c.skip) << c.name;
}

TEST(WatchRows, RowAndSummary) {
  documentParseOutput rec;
  rec.status = "ok";
  rec.pages.push_back({1, "Total 12.00 EUR\nParis"});  // the code as a word names the currency
  std::map<std::string, std::string> fields = {
      {"vendor", "  Café: Lumière  "}, {"document_type", ""}, {"total", " 12.00 "}, {"tax_amount", " 1.00 "}};
  WatchRow wr = watchDocumentRow("/in/a.txt", "a.txt", fields, {}, rec);
  EXPECT_EQ(wr.row.vendor, "Café Lumière");
  EXPECT_EQ(wr.row.document_type, "document");
  EXPECT_EQ(wr.row.currency, "EUR");
  EXPECT_EQ(wr.row.total, "€12.00");
  EXPECT_EQ(wr.row.tax_amount, "1.00");
  EXPECT_EQ(wr.reason, "");
  EXPECT_EQ(wr.row.full_path, "/in/a.txt");
  EXPECT_EQ(formatWatchReadLine("a.txt", wr.reason, wr.row),
            "Read a.txt: Café Lumière document, €12.00, unknown date. Added to the sheet.");

  rec.pages = {{1, "no symbols here"}};
  fields = {{"total", "12.00"}, {"date", "2024-01-02"}};
  wr = watchDocumentRow("/in/b.txt", "b.txt", fields, {}, rec);
  EXPECT_EQ(wr.row.currency, "USD");
  EXPECT_EQ(wr.reason, "currency unclear");
  EXPECT_EQ(
      formatWatchReadLine("b.txt", wr.reason, wr.row),
      "Read b.txt: Unknown vendor document, $12.00, 2024-01-02. Added to the sheet. (currency unclear)");

  // Nothing found at all: one sentence, other reasons inside it.
  wr = watchDocumentRow("/in/oyo.png", "oyo.png", {}, {}, rec);
  EXPECT_EQ(wr.reason, "no total found");
  EXPECT_EQ(formatWatchReadLine("oyo.png", wr.reason, wr.row),
            "Read oyo.png: found no vendor, total or date; added to the sheet for a look.");
  EXPECT_EQ(formatWatchReadLine("oyo.png", wr.reason + "; could not be filed: the disk is full", wr.row),
            "Read oyo.png: found no vendor, total or date; added to the sheet for a look (could not be "
            "filed: the disk is full).");
}

}  // namespace
}  // namespace tools::filing
