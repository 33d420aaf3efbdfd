// Large and hostile inputs given to the built program under an address-space cap: no command
// aborts, a picture is only what its bytes say, and names that fit the folder are written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/vasquil/doc_commands.h"
#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/unicode.h"

namespace vasquil {
namespace {

using testsupport::kVasquil;
using testsupport::ReadAll;

struct cappedRun {
  bool signaled = false;
  int code = -1;
  std::string out;
  std::string err;
};

// Runs vasquil with `args` in `dir` under an address-space cap of `capBytes`.
cappedRun runCapped(const std::string& dir, const std::vector<std::string>& args, rlim_t capBytes) {
  std::string outPath = dir + "/.run-out";
  std::string errPath = dir + "/.run-err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    struct rlimit lim {
      capBytes, capBytes
    };
    ::setrlimit(RLIMIT_AS, &lim);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kVasquil.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::setenv("LM_STUDIO_BASE_URL", "http://127.0.0.1:9/v1", 1);
    ::execv(kVasquil.c_str(), argv.data());
    ::_exit(127);
  }
  cappedRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.signaled = WIFSIGNALED(status);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

// A text file of about `bytes` bytes of receipt-like lines.
void writeBigText(const std::string& path, size_t bytes) {
  std::string line = "Total due 12.34 USD paid on 2024-03-05 at the corner shop\n";
  std::string body;
  body.reserve(bytes + line.size());
  while (body.size() < bytes) body += line;
  ASSERT_TRUE(platform::WriteFile(path, body));
}

constexpr rlim_t kLowCap = rlim_t{600} << 20;

TEST(BoundedInput, RunningOutOfMemoryNeverAborts) {
  platform::TempDir dir("bounded");
  writeBigText(dir.Join("big.txt"), size_t{200} << 20);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"markdown", "big.txt", "-o", "big.md"},
        std::vector<std::string>{"parse", "-q", "big.txt"},
        std::vector<std::string>{"text", "-q", "big.txt"}}) {
    cappedRun r = runCapped(dir.path(), args, kLowCap);
    EXPECT_FALSE(r.signaled) << args[0] << " ended by a signal: " << r.err;
    EXPECT_TRUE(r.code == 0 || r.code == 1) << args[0] << " exit " << r.code << ": " << r.err;
    if (r.code == 1 && args[0] == "markdown") {
      EXPECT_FALSE(platform::FileExists(dir.Join("big.md")));
    }
  }
}

TEST(BoundedInput, TaxPackCountsTheDocumentThatRanOutAsOneRow) {
  platform::TempDir dir("bounded-tax");
  std::string inbox = dir.Join("inbox");
  ASSERT_TRUE(platform::MkdirAll(inbox, 0755));
  writeBigText(inbox + "/big.txt", size_t{200} << 20);
  ASSERT_TRUE(platform::WriteFile(inbox + "/receipt.txt", "Corner Shop\nDate: 2024-03-05\nTotal: $12.34\n"));
  cappedRun r = runCapped(dir.path(), {"taxpack", "inbox", "--year", "2024", "--out", "out"}, kLowCap);
  EXPECT_FALSE(r.signaled) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  std::string csv = ReadAll(dir.Join("out/Tax pack 2024.csv"));
  EXPECT_NE(csv.find("receipt.txt"), std::string::npos) << csv;
  EXPECT_NE(csv.find("big.txt"), std::string::npos) << csv;
}

TEST(BoundedInput, AListFileNamedAsAPictureIsRefusedUnread) {
  platform::TempDir dir("bounded-list");
  // The target is a named pipe: anything that opened it would wait for a writer, so a quick
  // answer shows it was never opened.
  std::string target = dir.Join("target.png");
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  ASSERT_TRUE(platform::WriteFile(dir.Join("list.png"), target + "\n"));
  for (const char* command : {"parse", "markdown"}) {
    cappedRun r = runCapped(dir.path(), {command, "-q", "list.png"}, rlim_t{2} << 30);
    EXPECT_FALSE(r.signaled) << command;
    EXPECT_NE((r.out + r.err).find("not a picture"), std::string::npos) << command << ": " << r.out << r.err;
  }
  cappedRun md = runCapped(dir.path(), {"markdown", "list.png", "-o", "list.md"}, rlim_t{2} << 30);
  EXPECT_EQ(md.code, 1) << md.err;
  EXPECT_NE(md.err.find("no text could be read from"), std::string::npos) << md.err;
  EXPECT_FALSE(platform::FileExists(dir.Join("list.md")));
}

TEST(BoundedInput, BinaryBytesAreNotAnsweredOk) {
  platform::TempDir dir("bounded-binary");
  std::string bytes(size_t{8} << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  ASSERT_TRUE(platform::WriteFile(dir.Join("noise.txt"), bytes));
  cappedRun r = runCapped(dir.path(), {"parse", "-q", "noise.txt"}, rlim_t{2} << 30);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.out.find("\"status\": \"ok\""), std::string::npos) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("not a text file"), std::string::npos) << r.out.substr(0, 400);
}

TEST(BatchResultName, LongNamesFitAndStayApart) {
  // Up to 255 bytes the result is the document's name and ".json" as it is; only a longer one
  // is cut at a character start and marked with a hash of the whole name.
  EXPECT_EQ(batchResultName("short.pdf"), "short.pdf.json");
  for (size_t bytes : {246u, 247u, 250u}) {
    const std::string n = std::string(bytes - 4, 'a') + ".pdf";
    EXPECT_EQ(batchResultName(n), n + ".json") << bytes;
  }
  std::string longA = std::string(244, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9.txt";  // 254 bytes
  std::string longB = std::string(244, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA8.txt";
  for (const auto& n : {longA, longB}) {
    std::string r = batchResultName(n);
    EXPECT_LE(r.size(), 255u) << r;
    EXPECT_TRUE(platform::unicode::ValidUTF8(r)) << r;
    EXPECT_EQ(r.substr(r.size() - 5), ".json");
  }
  EXPECT_NE(batchResultName(longA), batchResultName(longB));
}

}  // namespace
}  // namespace vasquil
