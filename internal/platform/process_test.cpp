#include "internal/platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/platform/compiler.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// True once the process is gone or only a zombie waiting for its (new) parent.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Waits until the process is gone; false after two minutes (a hang: a killed process goes at
// once).
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 4800; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Waits until the file holds a process id and its line end, and returns it; 0 when it never
// came within two minutes (a hang: the shell writes it at once).
pid_t WaitForPidFile(const std::string& path) {
  for (int i = 0; i < 24000; ++i) {
    auto text = ReadFile(path);
    if (text && !text->empty() && text->back() == '\n') return static_cast<pid_t>(std::atol(text->c_str()));
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

TEST(RunProgram, CapturesOutputAndExitCode) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"echo hi; echo oops >&2", 0, "hi\n", "oops\n"},
      {"printf 'a\\0b'; exit 3", 3, std::string("a\0b", 3), ""},
      {"exit 255", 255, "", ""},
  };
  for (const auto& c : cases) {
    auto r = RunProgram("sh", {"-c", c.script});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->ErrorText(), c.exit_code == 0 ? "" : "exit status " + std::to_string(c.exit_code));
  }
}

TEST(RunProgram, SignalEndsWithMinusOne) {
  auto r = RunProgram("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->ErrorText(), "signal: killed");
  auto term = RunProgram("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(term);
  EXPECT_EQ(term->ErrorText(), "signal: terminated");
}

// A child that spins past its CPU time ends by SIGXCPU, long before the wall-clock deadline
// (a hang guard only): the limit counts the child's own work, however busy the machine is.
TEST(RunProgram, CPUTimeLimitEndsAChildThatSpins) {
  RunOptions o;
  o.max_cpu_seconds = 1;
  o.timeout = std::chrono::seconds(300);
  auto r = RunProgram("/bin/sh", {"-c", "while :; do :; done"}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->signal == SIGXCPU || r->signal == SIGKILL) << r->signal;
  EXPECT_EQ(r->exit_code, -1);
}

TEST(RunProgram, InputAndLargeOutputTogether) {
  // Both directions at once: a child that echoes megabytes back must not dead-lock.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions o;
  o.input = input;
  o.timeout = 60s;
  auto r = RunProgram("cat", {}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, input);
}

TEST(RunProgram, ChildThatIgnoresInputDoesNotHurtUs) {
  RunOptions o;
  o.input = std::string(4 << 20, 'x');
  auto r = RunProgram("true", {}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProgram, OutputIsCutAtTheLimit) {
  RunOptions o;
  o.max_output = 1000;
  auto r = RunProgram("head", {"-c", "100000", "/dev/zero"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1000u);
}

// A child that prints its own environment block (the one execve gave it, as other processes
// of the user can read it in /proc) finds no encryption key there, whichever way it was started.
TEST(RunProgram, ChildrenNeverInheritTheEncryptionKey) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  ::setenv("CORVALEN_ENCRYPTION_KEY", key.c_str(), 1);
  ::setenv("DROVEL_ENCRYPTION_KEY", key.c_str(), 1);
  ::setenv("CORVALEN_ENCRYPTION_KEY_NOTE", "kept", 1);
  TempDir dir("envchild");
  ASSERT_TRUE(dir.ok());
  RunOptions o;
  o.env = {"CORVALEN_TEST_VALUE=abc"};
  auto r = RunProgram("sh", {"-c", "tr '\\0' '\\n' < /proc/self/environ"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find(key), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("ENCRYPTION_KEY="), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("CORVALEN_ENCRYPTION_KEY_NOTE=kept\n"), std::string::npos);
  EXPECT_NE(r->out.find("CORVALEN_TEST_VALUE=abc\n"), std::string::npos);

  // A program started without waiting gets the same environment.
  std::string out = dir.Join("env.txt");
  ASSERT_TRUE(StartProgram(
      "sh", {"-c", "tr '\\0' '\\n' < /proc/self/environ > " + out + ".tmp && mv " + out + ".tmp " + out}));
  std::string seen;
  for (int i = 0; i < 6000 && seen.empty(); ++i) {
    auto got = ReadFile(out);
    if (got) seen = *got;
    if (seen.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.find(key), std::string::npos);
  EXPECT_NE(seen.find("CORVALEN_ENCRYPTION_KEY_NOTE=kept"), std::string::npos);
  ::unsetenv("CORVALEN_ENCRYPTION_KEY");
  ::unsetenv("DROVEL_ENCRYPTION_KEY");
  ::unsetenv("CORVALEN_ENCRYPTION_KEY_NOTE");
}

TEST(RunProgram, WorkingFolderAndEnvironment) {
  TempDir dir("proc");
  ASSERT_TRUE(dir.ok());
  RunOptions o;
  o.dir = dir.path();
  o.env = {"CORVALEN_TEST_VALUE=abc", "HOME=/nowhere"};
  auto r = RunProgram("sh", {"-c", "pwd -P; echo $CORVALEN_TEST_VALUE $HOME"}, o);
  ASSERT_TRUE(r);
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, std::string(real) + "\nabc /nowhere\n");

  o.dir = dir.Join("missing");
  auto bad = RunProgram("sh", {"-c", "true"}, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "chdir " + o.dir + ": no such file or directory");
}

// The deadline ends the shell and the grandchild it started. A deadline that comes before the
// shell has started its grandchild (and said so, with a whole line) shows nothing of that: the
// run is made again with twice the deadline until the grandchild was there when it came.
TEST(RunProgram, DeadlineKillsTheWholeGroup) {
  RunOptions o;
  o.timeout = 300ms;
  Result<RunResult> r = Error("not run");
  for (int run = 0; run < 12; run++, o.timeout = *o.timeout * 2) {
    r = RunProgram("sh", {"-c", "sleep 100 & echo $!; sleep 100"}, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->ErrorText(), "signal: killed");
    if (!r->out.empty() && r->out.back() == '\n') break;
  }
  ASSERT_FALSE(r->out.empty()) << "the shell never started its grandchild before the deadline";
  ASSERT_EQ(r->out.back(), '\n') << r->out;
  pid_t grandchild = static_cast<pid_t>(std::atol(r->out.c_str()));
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_TRUE(WaitGone(grandchild));
}

// What a stopping process does: every child being waited for goes, with what it started.
TEST(RunProgram, KillRunningProgramsTakesDownTheGroups) {
  platform::TempDir dir("kill-running");
  const std::string pidFile = dir.Join("grandchild");
  Result<RunResult> r = Error("not run");
  std::thread runner([&] {
    r = RunProgram("sh", {"-c", "sleep 100 & echo $! > '" + pidFile + "'; sleep 100"});
  });
  // Once the grandchild is there (its id written whole), everything is stopped.
  const pid_t grandchild = WaitForPidFile(pidFile);
  KillRunningPrograms();
  runner.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->ErrorText(), "signal: killed");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(WaitGone(grandchild));
  // Nothing is left registered once RunProgram has returned.
  KillRunningPrograms();
}

// A child dies with the process that started it, even when that process is killed outright
// and can clean nothing up.
TEST(RunProgram, ChildDiesWithAKilledParent) {
  platform::TempDir dir("pdeathsig");
  const std::string pidFile = dir.Join("child");
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)RunProgram("sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 300"});
    ::_exit(0);
  }
  pid_t child = WaitForPidFile(pidFile);
  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitGone(child));
}

// A stop request (what Ctrl+C makes) ends the child being waited for and refuses new ones; the
// waiting code returns and removes its temporary folder; then the main thread ends the process
// as by the signal.
TEST(RunProgram, GracefulStopCleansUpBeforeTheProcessEnds) {
  platform::TempDir dir("graceful");
  const std::string pidFile = dir.Join("child");
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(MkdirAll(tmp).ok());
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    InstallStopSignals();
    {
      TempDir pages("pages");
      (void)WriteFile(pages.Join("page-1.png"), "x");
      auto r = RunProgram("sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 300"});
      bool stopped = r && r->stopped && r->ErrorText() == "stopped";
      (void)WriteFile(dir.Join(stopped ? "stopped" : "not-stopped"), "");
      auto again = RunProgram("true", {});
      (void)WriteFile(
          dir.Join(!again && again.error().kind() == ErrorKind::kStopped ? "refused" : "not-refused"), "");
      // A writer does not put a file in place once the stop came.
      auto st = WriteFileAtomic(dir.Join("result"), "new");
      (void)WriteFile(dir.Join(!st && st.error().kind() == ErrorKind::kStopped ? "kept" : "replaced"), "");
    }
    EndIfStopped();
    ::_exit(0);
  }
  pid_t child = WaitForPidFile(pidFile);
  ASSERT_GT(child, 0);
  ::kill(runner, SIGTERM);
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(WaitGone(child));
  EXPECT_TRUE(FileExists(dir.Join("stopped")));
  EXPECT_TRUE(FileExists(dir.Join("refused")));
  EXPECT_TRUE(FileExists(dir.Join("kept")));
  EXPECT_FALSE(FileExists(dir.Join("result")));
  auto left = ReadDir(tmp);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty()) << left->front().name;
}

// A second signal ends the process at once, whatever its cleanup is still doing; a stop callback
// runs on the stop's own thread, also for a callback registered after the stop came.
TEST(RunProgram, SecondSignalEndsAtOnceAndCallbacksRun) {
  platform::TempDir dir("second-signal");
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    InstallStopSignals();
    OnStop early([&] { (void)WriteFile(dir.Join("early"), ""); });
    (void)WriteFile(dir.Join("ready"), "");
    while (!StopRequested()) std::this_thread::sleep_for(5ms);
    OnStop late([&] { (void)WriteFile(dir.Join("late"), ""); });
    for (;;) ::pause();  // cleanup that never ends
  }
  // Each wait ends at its file; the bound (two minutes) only ends a hang.
  for (int i = 0; i < 12000 && !FileExists(dir.Join("ready")); i++) std::this_thread::sleep_for(10ms);
  ::kill(runner, SIGINT);
  for (int i = 0; i < 12000 && !FileExists(dir.Join("late")); i++) std::this_thread::sleep_for(10ms);
  ::kill(runner, SIGINT);
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(FileExists(dir.Join("early")));
  EXPECT_TRUE(FileExists(dir.Join("late")));
}

// Standard output that nobody reads never holds the stop: a write blocked on a full pipe ends
// and the process ends as by the signal.
TEST(RunProgram, BlockedStandardOutputDoesNotHoldTheStop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    InstallStopSignals();
    std::string line(4096, 'x');
    while (!StopRequested()) std::fwrite(line.data(), 1, line.size(), stdout);
    EndIfStopped();
    ::_exit(0);
  }
  ::close(fds[1]);
  // Until the pipe is full and the write waits (the bound, two minutes, only ends a hang).
  const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  int queued = 0;
  for (int i = 0; i < 12000 && (::ioctl(fds[0], FIONREAD, &queued) != 0 || queued < capacity); i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(queued, capacity);
  ::kill(runner, SIGTERM);
  // It ends without a byte read; one that has not within two minutes is held, and is killed.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 12000 && (ended = ::waitpid(runner, &status, WNOHANG)) == 0; i++)
    std::this_thread::sleep_for(10ms);
  if (ended == 0) {
    ::kill(runner, SIGKILL);
    ::waitpid(runner, &status, 0);
  }
  EXPECT_EQ(ended, runner) << "the stop was held by the full pipe";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ::close(fds[0]);
}

// The child runs within the address space it is given; a lower limit we run under stays.
TEST(RunProgram, AddressSpaceLimit) {
  constexpr uint64_t MiB = 1 << 20;
  struct {
    uint64_t ours;   // our own limit, 0 for the one the test runs under
    uint64_t given;  // RunOptions::max_memory
    std::string want;
  } cases[] = {
      {0, 512 * MiB, "524288"},
      {1024 * MiB, 768 * MiB, "786432"},
      {512 * MiB, 1024 * MiB, "524288"},
  };
  platform::TempDir dir("limits");
  for (const auto& c : cases) {
    const std::string out = dir.Join("out");
    (void)Remove(out);
    pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      if (c.ours > 0) {
        struct rlimit lim {
          c.ours, c.ours
        };
        ::setrlimit(RLIMIT_AS, &lim);
      }
      RunOptions o;
      o.max_memory = c.given;
      auto r = RunProgram("sh", {"-c", "ulimit -v"}, o);
      (void)WriteFile(out, r ? r->out : r.error().message());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(runner, &status, 0);
    EXPECT_EQ(ReadFile(out).value_or(""), c.want + "\n") << c.ours << " " << c.given;
  }
}

TEST(RunProgram, ReturnsWhenALeftoverProcessKeepsThePipesOpen) {
  auto r = RunProgram("sh", {"-c", "sleep 30 & echo $!"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  pid_t left = static_cast<pid_t>(std::atol(r->out.c_str()));
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
}

TEST(RunProgram, MissingProgram) {
  auto r = RunProgram("corvalen-no-such-program", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(exec: "corvalen-no-such-program": executable file not found in $PATH)");
  EXPECT_TRUE(Is(r.error(), ErrorKind::kNotFound));

  auto p = RunProgram("/nonexistent/prog", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(LookPath, SearchPathOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ((*sh)[0], '/');
  EXPECT_TRUE(LookPath("/bin/sh"));

  auto missing = LookPath("./corvalen-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            R"(exec: "./corvalen-missing": stat ./corvalen-missing: no such file or directory)");

  // A program in the working folder is not found unless PATH names the folder.
  TempDir dir("look");
  ASSERT_TRUE(WriteFile(dir.Join("corvalen-tool"), "#!/bin/sh\necho local\n"));
  ASSERT_EQ(::chmod(dir.Join("corvalen-tool").c_str(), 0755), 0);
  std::string oldWd = WorkingDir();
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto notFound = LookPath("corvalen-tool");
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  auto found = LookPath("corvalen-tool");
  CORVALEN_FALSE_RESTRICT_BEGIN
  ::setenv("PATH", ("." + std::string(":") + oldPath).c_str(), 1);
  CORVALEN_FALSE_RESTRICT_END
  auto dot = LookPath("corvalen-tool");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(::chdir(oldWd.c_str()), 0);

  ASSERT_FALSE(notFound);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.Join("corvalen-tool"));
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().message(),
            R"(exec: "corvalen-tool": cannot run executable found relative to current directory)");
}

TEST(StartProgram, RunsWithoutWaiting) {
  TempDir dir("start");
  std::string mark = dir.Join("mark");
  ASSERT_TRUE(StartProgram("sh", {"-c", "echo started > '" + mark + "'"}));
  bool seen = false;
  for (int i = 0; i < 4800 && !seen; ++i) {
    seen = FileExists(mark);
    if (!seen) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(seen);
  auto bad = StartProgram("corvalen-no-such-program", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrorKind::kNotFound));
}

// ---- a child without the network -------------------------------------------------------------
// The checks run inside the child itself (this test program again, in its namespace), so they
// need no outside program: what the child sees of the network, and whether it reaches us.

constexpr const char* kNoNetworkChild = "CORVALEN_NO_NETWORK_CHILD";
constexpr const char* kNoNetworkAccount = "CORVALEN_NO_NETWORK_ACCOUNT";
constexpr const char* kNoNetworkPort = "CORVALEN_NO_NETWORK_PORT";

// A TCP socket on 127.0.0.1 at `port` (0: any), listening when `listen` is set; -1 on failure.
int loopbackSocket(int port, bool listen, sockaddr_in* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (listen && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = a;
  return fd;
}

// 0 when a connection to 127.0.0.1:port is made, else the errno value.
int connectLoopback(int port) {
  sockaddr_in a{};
  int fd = loopbackSocket(port, false, &a);
  if (fd < 0) return errno;
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Runs this program's NoNetworkChild test in a network namespace of its own and expects it to
// pass; the namespace refused says so as the run's error.
void runWithoutNetwork(const std::string& port) {
  RunOptions o;
  o.no_network = true;
  o.timeout = std::chrono::minutes(5);
  o.env = {std::string(kNoNetworkChild) + "=1", std::string(kNoNetworkAccount) + "=",
           std::string(kNoNetworkPort) + "=" + port};
  auto r = RunProgram("/proc/self/exe", {"--gtest_filter=NoNetworkChild.*"}, o);
  if (!r.ok() && Is(r.error(), ErrorKind::kNoIsolation))
    GTEST_SKIP() << "the kernel makes no network namespace here: " << r.error().message();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(NoNetworkChild, OnlyItsOwnLoopback) {
  if (std::getenv(kNoNetworkChild) == nullptr) GTEST_SKIP() << "runs in the child of RunProgram.NoNetwork";
  // The namespace holds one interface, the loopback.
  std::ifstream dev("/proc/self/net/dev");
  std::string line, names;
  int interfaces = 0;
  while (std::getline(dev, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
    ++interfaces;
    names += line.substr(0, colon);
  }
  EXPECT_EQ(interfaces, 1) << names;
  EXPECT_NE(names.find("lo"), std::string::npos) << names;
  // Its loopback is up: a listener of its own there takes a connection.
  sockaddr_in own{};
  int fd = loopbackSocket(0, true, &own);
  ASSERT_GE(fd, 0) << "no listener on the namespace's own loopback: " << ErrnoText(errno);
  EXPECT_EQ(connectLoopback(ntohs(own.sin_port)), 0);
  ::close(fd);
  // The parent's listener on its 127.0.0.1 is out of reach.
  const char* port = std::getenv(kNoNetworkPort);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(connectLoopback(std::atoi(port)), ECONNREFUSED);
}

TEST(NoNetworkAccount, RunsAChildWithoutNetwork) {
  const char* port = std::getenv(kNoNetworkAccount);
  if (port == nullptr || *port == '\0') GTEST_SKIP() << "runs under another account for RunProgram.NoNetwork";
  EXPECT_NE(::geteuid(), 0u);
  runWithoutNetwork(port);
  if (IsSkipped()) return;
}

// The kernel keeps a child off the network: its namespace has only its own loopback, as root and
// as an ordinary account (both inside a user namespace of their own).
TEST(RunProgram, NoNetworkReachesOnlyItsOwnLoopback) {
  sockaddr_in a{};
  int listener = loopbackSocket(0, true, &a);
  ASSERT_GE(listener, 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // Without the option the child reaches the listener: the check below means something.
  ASSERT_EQ(connectLoopback(ntohs(a.sin_port)), 0);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(first, 0);
  ::close(first);

  runWithoutNetwork(port);
  if (IsSkipped()) return;
  if (::geteuid() == 0) {
    // The same as an ordinary account, which makes the namespace inside a user namespace.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    auto setpriv = LookPath("setpriv");
    if (setpriv) {
      RunOptions o;
      o.timeout = std::chrono::minutes(5);
      o.env = {std::string(kNoNetworkAccount) + "=" + port};
      auto r = RunProgram(
          *setpriv,
          {"--reuid=65534", "--regid=65534", "--clear-groups", self, "--gtest_filter=NoNetworkAccount.*"}, o);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
      EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
    }
  }
  // Nothing reached the listener from inside a namespace.
  int reached = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(reached, 0);
  if (reached >= 0) ::close(reached);
  ::close(listener);
}

// A child kept to some folders writes, makes, renames and removes there and nowhere else, also
// through the shell's own redirections; it still reads what it may and writes into /dev/null.
TEST(RunProgram, WritableOnlyKeepsChangesInItsFolders) {
  TempDir d("landlock");
  ASSERT_TRUE(MkdirAll(d.Join("in")).ok());
  ASSERT_TRUE(MkdirAll(d.Join("out/sub")).ok());
  ASSERT_TRUE(WriteFile(d.Join("out/keep"), "keep").ok());
  RunOptions o;
  o.dir = d.path();
  o.writable_only = std::vector<std::string>{d.Join("in")};
  auto r = RunProgram("sh",
                      {"-c",
                       "echo a > in/made; mkdir in/dir; mv in/made in/dir/moved; cat out/keep; "
                       "echo x > /dev/null; echo b > out/f; mkdir out/x; rm out/keep; rmdir out/sub; "
                       "mv out/keep in/stolen; ln -s keep out/link; : > out/keep; ln out/keep in/hard; "
                       "exit 0"},
                      o);
  if (!r.ok() && Is(r.error(), ErrorKind::kNoIsolation)) GTEST_SKIP() << r.error().message();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "keep");
  EXPECT_TRUE(IsRegularFile(d.Join("in/dir/moved")));
  EXPECT_EQ(ReadFile(d.Join("out/keep")).value_or(""), "keep");
  EXPECT_TRUE(IsDirectory(d.Join("out/sub")));
  for (const char* gone : {"out/f", "out/x", "out/link", "in/stolen", "in/hard"})
    EXPECT_FALSE(FileExists(d.Join(gone))) << gone;
  EXPECT_NE(r->err.find("Permission denied"), std::string::npos) << r->err;
  // A folder that is not there refuses the run.
  o.writable_only = std::vector<std::string>{d.Join("none")};
  auto missing = RunProgram("true", {}, o);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNoIsolation));
  EXPECT_EQ(missing.error().message(), "Landlock: open " + d.Join("none") + ": no such file or directory");
}

// Without network a child makes Internet sockets of its own namespace and socket pairs, but no
// Unix socket (through which another process's socket could be reached by path) and no vsock.
TEST(RunProgram, NoNetworkRefusesForeignSocketFamilies) {
  auto python = LookPath("python3");
  if (!python) GTEST_SKIP() << "no python3 to make sockets with";
  RunOptions o;
  o.no_network = true;
  auto r = RunProgram(*python, {"-c", R"(import socket
for name, fam in (("inet", socket.AF_INET), ("inet6", socket.AF_INET6), ("unix", socket.AF_UNIX), ("vsock", 40)):
    try:
        socket.socket(fam, socket.SOCK_STREAM).close()
        print(name, "made")
    except OSError as e:
        print(name, e.errno)
a, b = socket.socketpair()
print("pair made")
)"},
                      o);
  if (!r.ok() && Is(r.error(), ErrorKind::kNoIsolation)) GTEST_SKIP() << r.error().message();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "inet made\ninet6 made\nunix 13\nvsock 13\npair made\n") << r->err;
}

}  // namespace
}  // namespace platform
