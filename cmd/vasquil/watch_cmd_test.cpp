// The `watch` command and the watch routes as users meet them: the built program runs in a
// fresh working folder with its own workspace, and is stopped, signalled or asked over HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/folder_claim.h"
#include "internal/platform/json.h"
#include "internal/platform/testmanifest.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

const std::string& kBinary = vasquil::testsupport::kVasquil;
const char kReceipt[] =
    "ACME Supply Co.\nInvoice Number: INV-1001\nDate: 2024-03-15\nOffice paper and ink\nTotal: $42.50\n";

std::string readAll(const std::string& path) { return vasquil::testsupport::ReadAll(path); }

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One run of the program in its own working folder, with the workspace, state and category
// files inside it and its output in files.
class Program {
 public:
  Program() : root_("watch-cmd") {
    work_ = root_.Join("work");
    fs::create_directories(work_);
    inbox_ = root_.Join("inbox");
    fs::create_directories(inbox_);
    outPath_ = root_.Join("stdout.txt");
    errPath_ = root_.Join("stderr.txt");
  }

  void Start(std::vector<std::string> args) {
    auto env = vasquil::testsupport::EnvWithout({"HOME=", "CORVALEN_", "DROVEL_", "LOCALAPPDATA="});
    env.push_back("HOME=" + root_.Join("home"));
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    env.push_back("CORVALEN_WORKSPACE=" + root_.Join("workspace"));
    args.insert(args.begin(), kBinary);
    child_.Start(std::move(args), work_, std::move(env), outPath_, errPath_);
  }

  bool Exited() { return child_.Exited(); }

  // The exit code, or -1 when the program did not end within the limit.
  int WaitExit(std::chrono::milliseconds limit) { return child_.WaitExit(limit); }

  // The port of a started `serve`, once its start line is out; 0 when it never came.
  int ServePort() { return vasquil::testsupport::WaitForServePort(child_, errPath_); }

  // Waits (bounded) until standard error holds the text.
  bool WaitForStderr(const std::string& text) {
    for (int i = 0; i < 500; i++) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits (bounded) until the process catches SIGINT and SIGTERM (the program's stop handlers,
  // in place from its start) and the watch's cancel is hooked to the stop (the stop's thread).
  bool WaitForStopHandlers() {
    const unsigned long want = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1));
    for (int i = 0; i < 500 && !Exited(); i++) {
      std::string st = readAll("/proc/" + std::to_string(pid()) + "/status");
      auto pos = st.find("SigCgt:");
      auto threads = st.find("Threads:");
      if (pos != std::string::npos && threads != std::string::npos &&
          std::stoi(st.substr(threads + 8, 16)) >= 2) {
        unsigned long caught = std::stoul(st.substr(pos + 7, 32), nullptr, 16);
        if ((caught & want) == want) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pid_t pid() const { return child_.pid(); }
  const std::string& inbox() const { return inbox_; }
  std::string Join(const std::string& name) const { return root_.Join(name); }
  std::string Stdout() const { return readAll(outPath_); }
  std::string Stderr() const { return readAll(errPath_); }

 private:
  platform::TempDir root_;
  std::string work_, inbox_, outPath_, errPath_;
  vasquil::testsupport::Child child_;
};

TEST(WatchCommand, UsageAndFolderErrors) {
  Program none;
  none.Start({"watch"});
  EXPECT_EQ(none.WaitExit(60s), 2);
  EXPECT_EQ(none.Stderr(),
            "watch: folder path required\n\n"
            "  vasquil watch /path/to/inbox\n"
            "  vasquil watch /path/to/inbox --file-them\n"
            "  vasquil watch /path/to/inbox --sheet \"/path/Corvalen sheet.xlsx\"\n"
            "  vasquil watch /path/to/inbox --once\n");

  Program bogus;
  bogus.Start({"watch", "--bogus", "x"});
  EXPECT_EQ(bogus.WaitExit(60s), 2);
  EXPECT_NE(bogus.Stderr().find("Usage of watch:"), std::string::npos);

  Program file;
  writeFile(file.Join("file.txt"), "x");
  file.Start({"watch", file.Join("file.txt")});
  EXPECT_EQ(file.WaitExit(60s), 1);
  EXPECT_EQ(file.Stderr(), "watch: " + file.Join("file.txt") + " is a file, not a folder; watch a folder\n");
}

// An interrupt ends the watch at its next check; the program then ends as by the signal.
TEST(WatchCommand, InterruptEndsAWatchAsByTheSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    Program run;
    run.Start({"watch", run.inbox()});
    ASSERT_TRUE(run.WaitForStopHandlers()) << run.Stderr();
    kill(run.pid(), sig);
    EXPECT_EQ(run.WaitExit(30s), 128 + sig) << run.Stderr();
    EXPECT_EQ(run.Stderr(), "");
  }
}

TEST(WatchCommand, OnceReadsWhatIsThereAndEndsByItself) {
  Program run;
  writeFile(run.inbox() + "/scan.txt", kReceipt);
  run.Start({"watch", "--once", run.inbox()});
  EXPECT_EQ(run.WaitExit(120s), 0) << run.Stderr();
  EXPECT_EQ(run.Stdout(),
            "Read scan.txt: ACME Supply Co. invoice, $42.50, 2024-03-15. Added to the sheet.\n");
  EXPECT_TRUE(fs::exists(run.inbox() + "/Corvalen sheet.csv"));
  EXPECT_TRUE(fs::exists(run.inbox() + "/Corvalen sheet.xlsx"));
  EXPECT_TRUE(fs::exists(run.Join("workspace/watch-processed.json")));
}

// A watch stopped after it wrote rows says what it wrote (its standard output is gone by then),
// not that nothing was written.
TEST(WatchCommand, AStoppedWatchSaysWhatItWrote) {
  Program run;
  for (int i = 1; i <= 3; i++) {
    writeFile(run.inbox() + "/receipt-" + std::to_string(i) + ".txt",
              "ACME Supply Co.\nInvoice Number: INV-100" + std::to_string(i) +
                  "\nDate: 2024-03-15\nTotal: $4" + std::to_string(i) + ".50\n");
  }
  run.Start({"watch", "--once", run.inbox()});
  auto rows = [&] {
    const std::string out = run.Stdout();
    int n = 0;
    for (size_t at = out.find("Added to the sheet."); at != std::string::npos;
         at = out.find("Added to the sheet.", at + 1))
      n++;
    return n;
  };
  // The three rows told, and the pass ended (its workbook made).
  const std::string book = run.inbox() + "/Corvalen sheet.xlsx";
  for (int i = 0; i < 6000 && (rows() < 3 || !fs::exists(book)) && !run.Exited(); i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(rows(), 3) << run.Stderr();
  kill(run.pid(), SIGINT);
  EXPECT_EQ(run.WaitExit(60s), 128 + SIGINT) << run.Stderr();
  EXPECT_EQ(run.Stderr(), "watch: stopped; 3 rows were added to " + run.inbox() + "/Corvalen sheet.csv.\n");
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(httplib::Client& cli, const std::string& path, const std::string& body) {
  auto r = cli.Post(path, body, "application/json");
  return r ? Answer{r->status, r->body} : Answer{};
}

Answer get(httplib::Client& cli, const std::string& path) {
  auto r = cli.Get(path);
  return r ? Answer{r->status, r->body} : Answer{};
}

json::Value status(httplib::Client& cli) {
  auto a = get(cli, "/v1/watch/status");
  auto v = json::Parse(a.body);
  return v ? *v : json::Value();
}

TEST(WatchRoutes, StartStatusStopAndOneWatchAtATime) {
  Program serve;
  serve.Start({"serve", "--port", "0"});
  int port = serve.ServePort();
  ASSERT_GT(port, 0) << serve.Stderr();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);

  EXPECT_EQ(get(cli, "/v1/watch/status").body,
            "{\"events\":[],\"headline\":\"Not watching a folder.\",\"running\":false}\n");
  EXPECT_EQ(post(cli, "/v1/watch/stop", "").body, "{\"ok\":true}\n");
  EXPECT_EQ(get(cli, "/v1/watch/start").status, 405);
  Answer wrong = post(cli, "/v1/watch/status", "{}");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "GET only\n");
  Answer bad = post(cli, "/v1/watch/start", "{\"folder\": 3}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid JSON\n");
  bad = post(cli, "/v1/watch/start", "{\"folder\": \"" + serve.Join("inbox/nothing.txt") + "\"}");
  EXPECT_EQ(bad.status, 400);

  writeFile(serve.inbox() + "/scan.txt", kReceipt);
  const std::string start = "{\"folder\": \"" + serve.inbox() + "\", \"file_them\": false}";
  Answer started = post(cli, "/v1/watch/start", start);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"folder\":\"" + serve.inbox() + "\",\"ok\":true}\n");

  json::Value s = status(cli);
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(s["events"].is_null());
  EXPECT_EQ(s["headline"], "Watching Inbox: 0 files read today, 0 filed, 0 needs a look.");
  EXPECT_EQ(s["folder"], serve.inbox());
  EXPECT_EQ(s["sheet"], serve.inbox() + "/Corvalen sheet.xlsx");
  EXPECT_EQ(s["file_them"], false);

  Answer second = post(cli, "/v1/watch/start", start);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "watch already running\n");

  // With the default times the file present at the start is read at the second pass: waited
  // for until it is (the bound, ten minutes, only ends a hang on a busy machine).
  for (int i = 0; i < 6000 && status(cli)["events"].is_null(); i++) std::this_thread::sleep_for(100ms);
  s = status(cli);
  ASSERT_TRUE(s["events"].is_array()) << json::Marshal(s);
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0]["kind"], "read");
  EXPECT_EQ(s["events"][0]["file_name"], "scan.txt");
  EXPECT_EQ(s["headline"], "Watching Inbox: 1 file read today, 0 filed, 0 needs a look.");
  EXPECT_EQ(s["stats"]["read_today"], 1);

  EXPECT_EQ(post(cli, "/v1/watch/stop", "").body, "{\"ok\":true}\n");
  for (int i = 0; i < 12000 && status(cli)["running"] == true; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status(cli)["running"], false);
  // Idle again: a new watch may start.
  started = post(cli, "/v1/watch/start", start);
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(post(cli, "/v1/watch/stop", "").body, "{\"ok\":true}\n");
}

// A watch started from the screen that ends with an error says so in the log and in the
// status, until the next start.
TEST(WatchRoutes, AFailedWatchLeavesItsError) {
  Program serve;
  fs::create_directories(serve.Join("workspace"));
  writeFile(serve.Join("workspace/watch-processed.json"), "{broken");
  serve.Start({"serve", "--port", "0"});
  int port = serve.ServePort();
  ASSERT_GT(port, 0) << serve.Stderr();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);

  const std::string start = "{\"folder\": \"" + serve.inbox() + "\"}";
  ASSERT_EQ(post(cli, "/v1/watch/start", start).status, 200);
  for (int i = 0; i < 12000 && status(cli)["running"] == true; i++) std::this_thread::sleep_for(50ms);
  json::Value s = status(cli);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["headline"], "Not watching a folder.");
  ASSERT_TRUE(s["last_error"].is_string()) << json::Marshal(s);
  EXPECT_EQ(s["last_error"].get<std::string>().rfind("watch state: ", 0), 0u) << json::Marshal(s);
  EXPECT_TRUE(serve.WaitForStderr("watch: watch state: ")) << serve.Stderr();

  // The next start clears it.
  writeFile(serve.Join("workspace/watch-processed.json"), "{}");
  ASSERT_EQ(post(cli, "/v1/watch/start", start).status, 200);
  s = status(cli);
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(s["last_error"].is_null()) << json::Marshal(s);
  EXPECT_EQ(post(cli, "/v1/watch/stop", "").body, "{\"ok\":true}\n");
}

// Waits (bounded) until the process holds the claim on the folder.
bool waitForClaim(const std::string& folder, pid_t pid) {
  for (int i = 0; i < 1500; i++) {
    if (platform::WhoClaimsFolder(folder).pid == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string heldBy(const std::string& folder, pid_t pid) {
  return "watch: " + folder + " is already being watched by process " + std::to_string(pid) +
         " (vasquil); one watch per folder at a time";
}

// Two watches of one inbox from two terminals: the second says which process holds it and
// exits 1, reading nothing. A watch killed outright leaves no claim behind.
TEST(WatchCommand, OneWatchPerInbox) {
  Program first;
  writeFile(first.inbox() + "/scan.txt", kReceipt);
  first.Start({"watch", first.inbox()});
  ASSERT_TRUE(waitForClaim(first.inbox(), first.pid())) << first.Stderr();
  Program second;
  second.Start({"watch", first.inbox(), "--once"});
  EXPECT_EQ(second.WaitExit(60s), 1) << second.Stderr();
  EXPECT_EQ(second.Stderr(), heldBy(first.inbox(), first.pid()) + "\n");
  EXPECT_EQ(second.Stdout(), "");
  kill(first.pid(), SIGKILL);
  first.WaitExit(30s);
  EXPECT_TRUE(platform::ClaimFolder(first.inbox()).ok());
}

// Tidy does not move files under a running watch: it checks the watch's claim first and
// refuses, naming the process, and nothing in the inbox changes.
TEST(WatchCommand, TidyOfAWatchedInboxIsRefused) {
  Program watch;
  writeFile(watch.inbox() + "/notes.txt", "Meeting notes about the garden and the plants.");
  watch.Start({"watch", watch.inbox()});
  ASSERT_TRUE(waitForClaim(watch.inbox(), watch.pid())) << watch.Stderr();
  auto before = platform::testfiles::FolderManifest(watch.inbox());
  Program tidy;
  tidy.Start({"tidy", watch.inbox(), "--apply"});
  EXPECT_EQ(tidy.WaitExit(60s), 1);
  EXPECT_EQ(tidy.Stderr(), "tidy: " + watch.inbox() + " is being watched by process " +
                               std::to_string(watch.pid()) + "; stop that watch first, then tidy it\n");
  EXPECT_EQ(tidy.Stdout(), "");
  auto after = platform::testfiles::FolderManifest(watch.inbox());
  // The watch itself may have written its sheet meanwhile; tidy moved nothing.
  for (const auto& [name, hash] : before) EXPECT_EQ(after[name], hash) << name;
  kill(watch.pid(), SIGKILL);
  watch.WaitExit(30s);
}

// Two services watching one folder (or a service and a command-line watch): the same claim, so
// the second start answers 409 naming the process that holds the folder; once the first stops,
// the other may start.
TEST(WatchRoutes, TwoServicesOneInbox) {
  Program one, two;
  one.Start({"serve", "--port", "0"});
  two.Start({"serve", "--port", "0"});
  int p1 = one.ServePort(), p2 = two.ServePort();
  ASSERT_GT(p1, 0) << one.Stderr();
  ASSERT_GT(p2, 0) << two.Stderr();
  httplib::Client c1("127.0.0.1", p1), c2("127.0.0.1", p2);
  c1.set_read_timeout(60, 0);
  c2.set_read_timeout(60, 0);
  const std::string start = "{\"folder\": \"" + one.inbox() + "\"}";
  ASSERT_EQ(post(c1, "/v1/watch/start", start).status, 200);
  Answer refused = post(c2, "/v1/watch/start", start);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, heldBy(one.inbox(), one.pid()) + "\n");
  EXPECT_EQ(status(c2)["running"], false);

  // A command-line watch of that folder is refused the same way.
  Program cli;
  cli.Start({"watch", one.inbox(), "--once"});
  EXPECT_EQ(cli.WaitExit(60s), 1);
  EXPECT_EQ(cli.Stderr(), heldBy(one.inbox(), one.pid()) + "\n");

  EXPECT_EQ(post(c1, "/v1/watch/stop", "").body, "{\"ok\":true}\n");
  for (int i = 0; i < 12000 && status(c1)["running"] == true; i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(status(c1)["running"], false);
  Answer now = post(c2, "/v1/watch/start", start);
  EXPECT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(post(c2, "/v1/watch/stop", "").body, "{\"ok\":true}\n");
}

// Two watches of two inboxes writing one sheet and one state at the same time lose no row and
// no record: every document of both inboxes is one row, and a second run of each adds nothing.
TEST(WatchCommand, TwoWatchesOnOneSheetLoseNoRow) {
  platform::TempDir root("watch-two");
  const std::string work = root.Join("work");
  fs::create_directories(work + "/books");
  constexpr int kEach = 12;
  for (const char* inbox : {"a", "b"}) {
    fs::create_directories(work + "/" + inbox);
    for (int i = 0; i < kEach; i++) {
      writeFile(
          fmt::format("{}/{}/receipt-{:02d}.txt", work, inbox, i),
          fmt::format("Harbour Supplies Ltd.\nInvoice Number: {}-{}\nDate: 2024-03-{:02d}\nTotal: ${}.25\n",
                      inbox, i, i + 1, 10 + i + (inbox[0] == 'b' ? 100 : 0)));
    }
  }
  auto env = vasquil::testsupport::EnvWithout({"HOME=", "CORVALEN_", "DROVEL_", "LOCALAPPDATA="});
  env.push_back("HOME=" + root.Join("home"));
  env.push_back("CORVALEN_WORKSPACE=" + root.Join("workspace"));
  auto runBoth = [&](int round) {
    vasquil::testsupport::Child a, b;
    const std::string outA = root.Join(fmt::format("a-{}.out", round)),
                      outB = root.Join(fmt::format("b-{}.out", round));
    a.Start({kBinary, "watch", "a", "--once", "--sheet", "books/expenses.csv"}, work, env, outA,
            outA + ".err");
    b.Start({kBinary, "watch", "b", "--once", "--sheet", "books/expenses.csv"}, work, env, outB,
            outB + ".err");
    EXPECT_EQ(a.WaitExit(300s), 0) << readAll(outA + ".err");
    EXPECT_EQ(b.WaitExit(300s), 0) << readAll(outB + ".err");
    return readAll(outA) + readAll(outB);
  };
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const std::string first = runBoth(1);
  EXPECT_EQ(count(first, "Added to the sheet."), 2 * kEach) << first;
  const std::string csv = readAll(work + "/books/expenses.csv");
  EXPECT_EQ(count(csv, "\n"), 1 + 2 * kEach) << csv;
  auto state = json::Parse(readAll(root.Join("workspace/watch-processed.json")));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["by_hash"].size(), static_cast<size_t>(2 * kEach));
  const auto books = platform::testfiles::FolderManifest(work + "/books");

  const std::string second = runBoth(2);
  EXPECT_EQ(count(second, "Added to the sheet."), 0) << second;
  EXPECT_EQ(platform::testfiles::FolderManifest(work + "/books"), books);
}

}  // namespace
