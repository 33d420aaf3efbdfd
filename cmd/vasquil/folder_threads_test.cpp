// A folder run of the built program never has more threads than its workers (beside the main
// thread and the stop's), nor more outside programs at once than its workers, however its
// documents nest their work: `skill` of long PDFs, whose Markdown runs pdftotext on pages side by
// side, and `batch` of scans, whose pages are drawn and read side by side. The work within a
// document goes to the run's workers instead of threads of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"

namespace vasquil {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;

// The workers the runs below get: the child runs on this many processors.
constexpr int kWorkers = 3;

struct peaks {
  int code = -1;  // the exit code; -1 when it had to be killed at the deadline
  int threads = 0;
  int children = 0;
  std::string err;
};

// The value of a "Name:\tvalue" line of /proc/PID/status, or -1.
long statusField(pid_t pid, const std::string& name) {
  const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

// The processes whose parent is `pid`.
int childrenOf(pid_t pid) {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (statusField(static_cast<pid_t>(std::atol(e->d_name)), "PPid") == pid) n++;
  }
  ::closedir(proc);
  return n;
}

// The first `n` processors this process may run on; empty when it has fewer.
std::vector<int> processors(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE && static_cast<int>(out.size()) < n; c++) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return static_cast<int>(out.size()) == n ? out : std::vector<int>{};
}

// Runs vasquil with `args` in `dir` on kWorkers processors and keeps the most threads and
// children it had at once. The deadline only ends a hang.
peaks runWatched(const std::string& dir, const std::vector<std::string>& args) {
  const std::vector<int> cpus = processors(kWorkers);
  const std::string errPath = dir + "/.run-err";
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    ::dup2(::open("/dev/null", O_WRONLY), 1);
    ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("LM_STUDIO_BASE_URL", "http://127.0.0.1:9/v1", 1);
    testsupport::ExecVasquil(args);
  }
  peaks p;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > 15min) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    p.threads = std::max(p.threads, static_cast<int>(statusField(pid, "Threads")));
    p.children = std::max(p.children, childrenOf(pid));
  }
  if (status != -1) p.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  p.err = ReadAll(errPath);
  return p;
}

// Beside its workers the program has its main thread (which hands the results back in order)
// and the stop's thread.
constexpr int kMostThreads = kWorkers + 2;

TEST(FolderThreads, SkillOfLongPDFsKeepsToItsWorkers) {
  if (processors(kWorkers).empty()) GTEST_SKIP() << "fewer than " << kWorkers << " processors";
  platform::TempDir dir("folder-threads");
  const std::string in = dir.Join("in");
  ASSERT_TRUE(platform::MkdirAll(in, 0700).ok());
  for (const char* name : {"pdfminer-dmca.pdf", "pdfminer-naacl06-shinyama.pdf",
                           "qpdf-11-pages-with-labels.pdf", "pdfminer-pagelabels.pdf"}) {
    ASSERT_TRUE(
        platform::WriteFile(in + "/" + name, ReadAll(std::string(CORVALEN_CORPUS_DIR "/pdf-text/") + name))
            .ok());
  }
  peaks p = runWatched(dir.path(), {"skill", "--name", "docs", "-o", dir.Join("skill"), in});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_LE(p.threads, kMostThreads) << p.err;
  EXPECT_LE(p.children, kWorkers) << p.err;
}

TEST(FolderThreads, BatchOfScansKeepsToItsWorkers) {
  if (processors(kWorkers).empty()) GTEST_SKIP() << "fewer than " << kWorkers << " processors";
  platform::TempDir dir("folder-threads");
  const std::string in = dir.Join("in");
  ASSERT_TRUE(platform::MkdirAll(in, 0700).ok());
  for (const char* name : {"ocrmypdf-3small.pdf", "ocrmypdf-aspect.pdf", "ocrmypdf-c02-22.pdf"}) {
    ASSERT_TRUE(
        platform::WriteFile(in + "/" + name, ReadAll(std::string(CORVALEN_CORPUS_DIR "/pdf-scanned/") + name))
            .ok());
  }
  peaks p = runWatched(dir.path(), {"batch", "--in", in, "--out", dir.Join("out")});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_LE(p.threads, kMostThreads) << p.err;
  EXPECT_LE(p.children, kWorkers) << p.err;
}

}  // namespace
}  // namespace vasquil
