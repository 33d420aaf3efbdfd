// The count a folder command shows as its files finish: on a terminal ("1 of 2" on standard
// error, -q or not), and nothing when standard error is a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmd/vasquil/console.h"
#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"

namespace vasquil {
namespace {

using testsupport::PutFile;

// Runs the built program in `dir` with a terminal for its standard streams; everything it
// wrote to the terminal, once it has ended, and its exit code. The wait is bounded by the
// terminal closing (the program ended), not by time.
struct TerminalRun {
  std::string text;
  int code = -1;
};
TerminalRun runOnTerminal(const std::string& dir, const std::vector<std::string>& args) {
  TerminalRun out;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return out;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("CORVALEN_PACKS", "", 1);
    ::setenv("CORVALEN_CATEGORIES_FILE", (dir + "/categories.json").c_str(), 1);
    testsupport::ExecVasquil(args);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program and its children have closed the terminal
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.code = WEXITSTATUS(status);
  return out;
}

class FolderProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutFile(tmp_.Join("D/a.txt"),
            "ACME Supply Co.\nINVOICE\nInvoice Number: INV-1\nDate: 2025-03-14\nTotal: $108.00\n");
    PutFile(tmp_.Join("D/b.txt"), "Quiet Place\nRECEIPT\nDate: 2025-06-01\nTotal: $7.25\n");
    PutFile(tmp_.Join("B/jan.csv"), "Date,Description,Amount\n2024-01-05,Salary,3000.00\n");
    PutFile(tmp_.Join("B/feb.csv"), "Date,Description,Amount\n2024-02-05,Grocer,-12.00\n");
  }
  platform::TempDir tmp_{"folder-progress"};
};

TEST(ProgressLine, CountsAndClearsTheLine) { EXPECT_EQ(internal::progressLine(3, 9), "\x1b[K3 of 9\r"); }

// Every folder command counts its files on a terminal; -q keeps the count.
TEST_F(FolderProgressTest, EachFolderCommandCountsOnATerminal) {
  const std::vector<std::vector<std::string>> commands = {
      {"batch", "-q", "--in", "D", "--out", "O"},
      {"taxpack", "D", "--year", "2025", "--out", "T"},
      {"budget", "B", "--year", "2024", "--out", "BO"},
      {"tidy", "D"},
      {"skill", "D", "--name", "s", "-o", "S"},
      {"train", "D", "-o", "tr.jsonl"},
      {"watch", "D", "--once"},
  };
  for (const auto& args : commands) {
    const TerminalRun r = runOnTerminal(tmp_.path(), args);
    EXPECT_NE(r.text.find("\x1b[K1 of 2\r"), std::string::npos) << args[0] << ": " << r.text;
  }
}

TEST_F(FolderProgressTest, NoCountOffATerminal) {
  auto r = testsupport::RunVasquil({"batch", "--in", "D", "--out", "O"}, tmp_.path(), {"CORVALEN_PACKS="},
                                   std::chrono::seconds(300));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->err.find(" of 2"), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("\x1b["), std::string::npos) << r->err;
}

}  // namespace
}  // namespace vasquil
