/*
 * Tests of the agent's workspace tools, each reached by name through the tool registry's Dispatch,
 * as a model's call would reach it. Tests that need no fixed workspace run in this process, and
 * EnvGuard switches the safe and strict mode variables per scope, since run_command reads them at
 * every call. Tests that need a workspace of their own, or the key in the start-up environment,
 * run in child copies of this program: Workspace.RunInChild, EncryptionKey and RunCommandBox each
 * start one and check its report. LocalListener and UnixForwarder count connections, so a test can
 * tell whether a command reached the network.
 */
#include "internal/tools/agent/agent_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/tools/agent/workspace_child.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/registry.h"

namespace tools::agent {
namespace {

// A new registry for every call, so no call leans on registry state left by an earlier one; the
// result's tool_name is checked against the name dispatched.
base::ToolResult run(const char* tool, base::ToolArgs args) {
  return NewRegistry()->Dispatch(tool, std::move(args));
}

// Sets an environment variable for one test and restores it afterwards.
class EnvGuard {
 public:
  // Remembers whether the variable existed and its old text, then sets it, or unsets it when
  // `value` is null. Guards on one name nest: destructors run in reverse order, so each restores
  // what the guard before it left.
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr)
      ::unsetenv(name);
    else
      ::setenv(name, value, 1);
  }
  // Puts back the saved text, or removes the variable when it did not exist before the guard.
  ~EnvGuard() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  // The variable's name, kept because the destructor needs it after the caller's pointer may be
  // gone.
  std::string name_;
  // The value before the guard, meaningful only when had_ is set.
  std::string old_;
  // Whether the variable existed, which separates an unset variable from one holding "".
  bool had_ = false;
};

// ASSERT in a void helper returns from the helper only; the calling test goes on after a failed
// write or chmod.
void writeExecutable(const std::string& path, const std::string& script) {
  ASSERT_TRUE(platform::WriteFile(path, script).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Covers success formatting, the one-operation rule, and each refusal text.
TEST(Calculate, Cases) {
  struct Case {
    const char* expr;
    bool ok;
    const char* want;
  };
  // Results are printed as %v prints them: 2 ** 20 = 1048576 comes out as 1.048576e+06 and 0.00001
  // as 1e-05, while 1001 and 42 stay plain. "-1.5 * -2" works because the minus signs have no
  // space after them, so only " * " is read as the operator. "2+3" is refused because the operator
  // needs a space on each side.
  const Case cases[] = {
      {"2 + 3", true, "5"},
      {"10 / 4", true, "2.5"},
      {"2 ** 20", true, "1.048576e+06"},
      {"-1.5 * -2", true, "3"},
      {"1e3 + 1", true, "1001"},
      // One operation only: a second operator, or a side that is not wholly a number, is
      // refused rather than answered with a wrong number.
      {"3 - 2 + 1", false, "unsupported expression format"},
      {"2 * 3 + 1", false, "unsupported expression format"},
      {"10 / 2 * 5", false, "unsupported expression format"},
      {"3 - 1 - 1", false, "unsupported expression format"},
      {"abc + 2", false, "unsupported expression format"},
      {"2 + x", false, "unsupported expression format"},
      {"2 + ", false, "unsupported expression format"},
      {"1e + 1", false, "unsupported expression format"},
      {"inf * 2", false, "unsupported expression format"},
      {"2 ^ 0.5", true, "1.4142135623730951"},
      {"  6 * 7  ", true, "42"},
      {"1 / 3", true, "0.3333333333333333"},
      {"0.00001 * 1", true, "1e-05"},
      {"2+3", false, "unsupported expression format"},
      {"5 / 0", false, "division by zero"},
      {"", false, "expression is required"},
  };
  // On success the output is compared; on failure the error, so each case names a single expected
  // text.
  for (const Case& c : cases) {
    base::ToolResult r = run("calculate", {{"expression", c.expr}});
    EXPECT_EQ(r.tool_name, "calculate");
    EXPECT_EQ(r.success, c.ok) << c.expr;
    EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.expr;
  }
  // A number where text is expected reads as "" through argText, so the refusal is the one an
  // empty expression gets.
  base::ToolResult notText = run("calculate", {{"expression", 5}});
  EXPECT_EQ(notText.error, "expression is required");
}

// done echoes its summary exactly, spaces included; without one it answers "task completed".
TEST(DoneAndTime, Answers) {
  EXPECT_EQ(run("done", base::ToolArgs::object()).output, "task completed");
  base::ToolResult d = run("done", {{"summary", " built it "}});
  EXPECT_TRUE(d.success);
  EXPECT_EQ(d.output, " built it ");
  base::ToolResult t = run("get_time", base::ToolArgs::object());
  ASSERT_TRUE(t.success);
  // RFC 3339 with whole seconds and either Z or a numeric offset, matching whatever local zone the
  // test host has.
  platform::Regex rfc(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)");
  EXPECT_TRUE(rfc.Matches(t.output)) << t.output;
}

// Risk classes, including the quote stripping, the white-space folding and the rm flag rule.
TEST(CommandRisk, Classes) {
  struct Case {
    const char* cmd;
    const char* want;
  };
  // "rm -rf x; curl y" is destruct because destruct is tried before network. "echo curl" and "echo
  // curlx" read as safe, so a bare word at the very end or inside a longer word does not count.
  // "rm -- -r -f" is safe because flags after "--" are names, and "farm -r -f" is safe because rm
  // must be its own word or a path ending in /rm.
  const Case cases[] = {
      {"rm -rf build", "destruct"},
      {"FORMAT c:", "destruct"},
      {"pip install requests", "install"},
      {"npm i lodash", "install"},
      {"go install ./...", "install"},
      {"curl http://x", "network"},
      {"echo curl", "safe"},
      {"Invoke-WebRequest x", "network"},
      {"ls -la", "safe"},
      {"rm -rf x; curl y", "destruct"},
      // Quotes removed, any run of white space read as one space.
      {"c\"url\" http://x", "network"},
      {"c'ur'l http://x", "network"},
      {"c\\url http://x", "network"},
      {"curl\thttp://x", "network"},
      {"wget   http://x", "network"},
      {"pip\t\tinstall x", "install"},
      {"p\"i\"p install x", "install"},
      {"npm  i  x", "install"},
      {"FORMAT\tc:", "destruct"},
      {"echo curlx", "safe"},
      // rm with the recursive and the force flag, in any order and however split.
      {"rm -r -f x", "destruct"},
      {"rm -fr x", "destruct"},
      {"rm -Rf x", "destruct"},
      {"rm -r -v -f x", "destruct"},
      {"rm x -f -r", "destruct"},
      {"rm --recursive --force x", "destruct"},
      {"/bin/rm -f -r x", "destruct"},
      {"r\"m\" -r\t-f x", "destruct"},
      {"rm -r x", "safe"},
      {"rm -f x", "safe"},
      {"rm -- -r -f", "safe"},
      {"farm -r -f", "safe"},
  };
  // The command is printed with each failure, so the case that broke is named.
  for (const Case& c : cases) EXPECT_EQ(commandRisk(c.cmd), c.want) << c.cmd;
}

// EnvBool and EnvFirst take the first variable in the list that is not blank: "false" in the first
// beats "true" in the second.
TEST(EnvSwitches, FirstNonBlankDecides) {
  EnvGuard a("CORVALEN_SAFE_MODE", "false");
  EnvGuard b("DROVEL_SAFE_MODE", "true");
  EXPECT_FALSE(platform::EnvBool({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"}));
  // A blank first variable ("   ") is skipped, so the second decides and EnvFirst returns its
  // text.
  EnvGuard c("CORVALEN_SAFE_MODE", "   ");
  EXPECT_TRUE(platform::EnvBool({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"}));
  EXPECT_EQ(platform::EnvFirst({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"}), "true");
  // " YES " reads as true, so the value is trimmed and its case ignored.
  EnvGuard d("DROVEL_SAFE_MODE", " YES ");
  EXPECT_TRUE(platform::EnvBool({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"}));
  // Unsetting the second leaves only the blank first, so nothing is set: EnvBool is false and
  // EnvFirst is "".
  EnvGuard e("DROVEL_SAFE_MODE", nullptr);
  EXPECT_FALSE(platform::EnvBool({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"}));
  EXPECT_EQ(platform::EnvFirst({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"}), "");
}

// Whole-name glob matching; "[abc" (unclosed) and "[]a]" both match nothing, "é?" shows a
// multi-byte letter matched literally and ? taking the one letter after it, and the empty pattern
// matches only the empty name.
TEST(Glob, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.go", "main.go", true},  {"*.go", "main.py", false},
      {"?.txt", "a.txt", true},   {"?.txt", "ab.txt", false},
      {"[a-c]*", "beta", true},   {"[^a-c]*", "beta", false},
      {"[abc", "a", false},       {"*", "anything", true},
      {"\\*", "*", true},         {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false}, {"[]a]", "a", false},
      {"é?", "éx", true},         {"", "", true},
  };
  // Pattern and name are both printed on failure, since most patterns appear in more than one
  // case.
  for (const Case& c : cases) EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

// Both mode families are cleared first, so the plain path without a box is what runs here.
TEST(RunCommand, RefusalsAndRuns) {
  EnvGuard s("CORVALEN_SAFE_MODE", nullptr);
  EnvGuard s2("DROVEL_SAFE_MODE", nullptr);
  EnvGuard m1("CORVALEN_MEDICAL_STRICT", nullptr);
  EnvGuard m2("CORVALEN_HIPAA_STRICT", nullptr);
  EnvGuard m3("DROVEL_HIPAA_STRICT", nullptr);

  struct Case {
    const char* cmd;
    bool ok;
    const char* want;
  };
  // The metacharacter check comes before anything else, and the character named is the first of &
  // | < > ^ % ( ) that the command holds, not the first in the command: "echo oops 1>&2" names "&"
  // although ">" comes earlier, and the sh -c case names ">" since it holds neither & nor |.
  const Case cases[] = {
      {"", false, "command is required"},
      {"dir & del x", false,
       "command contains Windows shell metacharacter \"&\" — use WSL shell tool for complex pipelines"},
      {"echo a | cat", false,
       "command contains Windows shell metacharacter \"|\" — use WSL shell tool for complex pipelines"},
      {"echo $(id)", false,
       "command contains Windows shell metacharacter \"(\" — use WSL shell tool for complex pipelines"},
      {"echo hello", true, "hello"},
      {"echo oops 1>&2", false,
       "command contains Windows shell metacharacter \"&\" — use WSL shell tool for complex pipelines"},
      {"true", true, "(command completed with no output)"},
      {"false", false, "exit status 1"},
      {"echo curl", true, "curl"},
      {"sh -c 'echo out; echo err 1>/dev/stderr; exit 3'", false,
       "command contains Windows shell metacharacter \">\" — use WSL shell tool for complex pipelines"},
  };
  // An exit status other than zero fails with "exit status N"; a success with no output gets the
  // placeholder text.
  for (const Case& c : cases) {
    base::ToolResult r = run("run_command", {{"command", c.cmd}});
    EXPECT_EQ(r.tool_name, "run_command");
    EXPECT_EQ(r.success, c.ok) << c.cmd;
    EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.cmd;
  }

  // Standard error joins standard output; a failure carries the text in both fields.
  base::ToolResult both = run("run_command", {{"command", "ls /no/such/folder/here"}});
  EXPECT_FALSE(both.success);
  EXPECT_NE(both.error.find("/no/such/folder/here"), std::string::npos) << both.error;
  EXPECT_EQ(both.output, both.error);

  // Output past 3000 bytes is cut with the marker.
  base::ToolResult big = run("run_command", {{"command", "seq 1 5000"}});
  ASSERT_TRUE(big.success);
  const std::string marker = "\n... [output truncated]";
  ASSERT_EQ(big.output.size(), 3000 + marker.size());
  EXPECT_EQ(big.output.substr(3000), marker);
  EXPECT_EQ(big.output.substr(0, 8), "1\n2\n3\n4\n");

  // The encryption key never reaches a command: not its shell's variables, not the environment
  // block any process shows in /proc, whichever name holds it.
  {
    // The same key is set under both names; printenv exits with status 1 when a variable is
    // absent, so each name yields "exit status 1".
    const std::string k = "5a11c0ffee5a11c0ffee5a11c0ffee5a11c0ffee5a11c0ffee5a11c0ffee5a11";
    EnvGuard key("CORVALEN_ENCRYPTION_KEY", k.c_str());
    EnvGuard key2("DROVEL_ENCRYPTION_KEY", k.c_str());
    for (const char* name : {"CORVALEN_ENCRYPTION_KEY", "DROVEL_ENCRYPTION_KEY"}) {
      base::ToolResult r = run("run_command", {{"command", std::string("printenv ") + name}});
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, "exit status 1");
    }
    // The command's own start-up block still carries PATH, so the environment is filtered rather
    // than emptied.
    base::ToolResult own = run("run_command", {{"command", "cat /proc/self/environ"}});
    EXPECT_TRUE(own.success) << own.error;
    EXPECT_EQ(own.output.find(k), std::string::npos);
    EXPECT_NE(own.output.find("PATH="), std::string::npos);
    base::ToolResult all =
        run("run_command", {{"command", "grep -a -o -h ENCRYPTION_KEY=[0-9a-f]* /proc/[0-9]*/environ"}});
    EXPECT_EQ(all.output.find(k), std::string::npos) << all.output;
    EXPECT_TRUE(run("run_command", {{"command", "printenv PATH"}}).success);
  }

  // A command that runs past the deadline says the limit was reached, not only "signal: killed".
  internal::setRunCommandDeadline(std::chrono::milliseconds(1500));
  base::ToolResult slow = run("run_command", {{"command", "echo started; sleep 30"}});
  internal::setRunCommandDeadline(std::chrono::seconds(120));
  EXPECT_FALSE(slow.success);
  // The error gives the limit in seconds ("1.5 s"), a newline, then the output gathered before the
  // stop; the output field holds that text alone.
  EXPECT_EQ(slow.error, "command stopped: the 1.5 s time limit was reached\nstarted");
  EXPECT_EQ(slow.output, "started");

  // pwd prints the resolved folder, so the expectation is the realpath of the temporary folder,
  // which may sit under a link.
  platform::TempDir dir("runcmd");
  base::ToolResult inDir = run("run_command", {{"command", "pwd"}, {"working_dir", dir.path()}});
  ASSERT_TRUE(inDir.success) << inDir.error;
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(inDir.output, real);
  // A working folder that does not exist fails, and the error names it.
  base::ToolResult missingDir = run("run_command", {{"command", "pwd"}, {"working_dir", dir.Join("nope")}});
  EXPECT_FALSE(missingDir.success);
  EXPECT_NE(missingDir.error.find("nope"), std::string::npos) << missingDir.error;
}

// Only the first safe-mode and first strict-mode variables are switched in the blocks below; the
// others are cleared for the whole test.
TEST(RunCommand, SafeAndStrictModes) {
  EnvGuard s2("DROVEL_SAFE_MODE", nullptr);
  EnvGuard m2("CORVALEN_HIPAA_STRICT", nullptr);
  EnvGuard m3("DROVEL_HIPAA_STRICT", nullptr);
  {
    EnvGuard safe("CORVALEN_SAFE_MODE", "yes");
    EnvGuard strict("CORVALEN_MEDICAL_STRICT", nullptr);
    struct Case {
      std::string cmd;
      std::string want;
    };
    // The shared ending of every safe-mode refusal, which names the variable that lifts it.
    const std::string tail = " — set CORVALEN_SAFE_MODE=false to allow";
    // The refusal quotes the command with control and quote characters escaped (\n, \r, \t, \"),
    // so a command spread over lines still shows on one. Each class keeps its own wording:
    // destructive command, package install, network command.
    const Case cases[] = {
        {"npm install left-pad",
         "BLOCKED by safe mode: package install \"npm install left-pad\" — set CORVALEN_SAFE_MODE=false to "
         "allow"},
        // A listed word after other words, on another line, in another case.
        {"echo ok\ncurl http://x",
         "BLOCKED by safe mode: network command \"echo ok\\ncurl http://x\"" + tail},
        {"echo ok\rrm -rf x", "BLOCKED by safe mode: destructive command \"echo ok\\rrm -rf x\"" + tail},
        {"PIP INSTALL x", "BLOCKED by safe mode: package install \"PIP INSTALL x\"" + tail},
        // Blocked words written with quotes or other white space.
        {"c\"url\" http://example.invalid/",
         "BLOCKED by safe mode: network command \"c\\\"url\\\" http://example.invalid/\"" + tail},
        {"curl\thttp://example.invalid/",
         "BLOCKED by safe mode: network command \"curl\\thttp://example.invalid/\"" + tail},
        {"pip  install x", "BLOCKED by safe mode: package install \"pip  install x\"" + tail},
        {"rm -r -f /tmp/none", "BLOCKED by safe mode: destructive command \"rm -r -f /tmp/none\"" + tail},
        {"rm -fr /tmp/none", "BLOCKED by safe mode: destructive command \"rm -fr /tmp/none\"" + tail},
        {"rm -rf /tmp/none",
         "BLOCKED by safe mode: destructive command \"rm -rf /tmp/none\" — set CORVALEN_SAFE_MODE=false to "
         "allow"},
        {"wget http://example.invalid/",
         "BLOCKED by safe mode: network command \"wget http://example.invalid/\" — set "
         "CORVALEN_SAFE_MODE=false to allow"},
    };
    // A refused command has an empty output, so nothing ran.
    for (const Case& c : cases) {
      base::ToolResult r = run("run_command", {{"command", c.cmd}});
      EXPECT_FALSE(r.success) << c.cmd;
      EXPECT_EQ(r.error, c.want);
      EXPECT_EQ(r.output, "");
    }
    // What no listed word names runs, in the kernel's box (BoxChild below), shell characters and
    // all.
    base::ToolResult probe = run("run_command", {{"command", "true"}});
    if (probe.success) {
      // None of these hold a listed word or a refused metacharacter (";" "$" and backquotes are
      // not on the list), and "rm -f" without -r is not destructive by the words.
      for (const char* cmd : {"echo fine", "echo 'quoted words'", "rm -f /tmp/corvalen-none-such-file",
                              "echo $HOME;echo `echo x`"}) {
        base::ToolResult r = run("run_command", {{"command", cmd}});
        EXPECT_TRUE(r.success) << cmd << ": " << r.error;
      }
    } else {
      // rfind at 0 checks that the error begins with the refusal text; the step it names follows.
      EXPECT_EQ(probe.error.rfind("BLOCKED by safe mode: command \"true\" was not run: safe mode runs a "
                                  "command only where the kernel keeps it off every network",
                                  0),
                0)
          << probe.error;
    }
  }
  {
    // Strict mode only; its refusal has its own wording, pointing to the strict variable.
    EnvGuard safe("CORVALEN_SAFE_MODE", nullptr);
    EnvGuard strict("CORVALEN_MEDICAL_STRICT", "1");
    base::ToolResult r = run("run_command", {{"command", "curl http://example.invalid/"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error,
              "BLOCKED by medical strict mode: network command \"curl http://example.invalid/\" would send "
              "data outside "
              "the local system. Set CORVALEN_MEDICAL_STRICT=false to allow outbound commands.");
    // Strict mode refuses only outbound commands among the risk classes.
    base::ToolResult install = run("run_command", {{"command", "echo pip3 install nothing"}});
    EXPECT_TRUE(install.success) << install.error;
  }
  {
    // Both off: an install-class command runs.
    EnvGuard safe("CORVALEN_SAFE_MODE", nullptr);
    EnvGuard strict("CORVALEN_MEDICAL_STRICT", nullptr);
    // With neither mode set, the words are not checked at all and echo prints them.
    base::ToolResult r = run("run_command", {{"command", "echo npm install x"}});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.output, "npm install x");
  }
}

// A listener on 127.0.0.1 that answers each connection with a short HTTP reply and counts them,
// so a test sees whether a command reached the network.
class LocalListener {
 public:
  // Binding with port 0 (the zeroed address) lets the kernel choose a free port, which getsockname
  // then reads. If any step fails, port_ stays 0 and no thread starts; the tests assert on a
  // nonzero port.
  LocalListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // The server thread: each accepted connection counts as one hit, its request is read once, the
    // fixed 200 reply sent and the connection closed.
    server_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, or one taken after done_ was set, ends the thread; that last connection
        // is closed without being counted.
        if (c < 0 || done_.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        ++hits_;
        char buf[512];
        (void)::recv(c, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // done_ is set before the wake-up connection, so the accept it wakes sees the flag and returns
  // rather than counting a hit. The thread is joined before the wake-up socket is closed.
  ~LocalListener() {
    done_.store(true);
    if (server_.joinable()) {
      // A last connection wakes the accept so the thread can end.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      server_.join();
      ::close(c);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // 0 when the constructor failed to bind, listen or read the port.
  int port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<int> hits_{0};
  // Read by the server thread after each accept, so that the destructor's wake-up connection ends
  // the loop.
  std::atomic<bool> done_{false};
  std::thread server_;
};

// Strict mode's promise is kept by the kernel: a command runs in a network namespace of its own,
// so no program it starts reaches the listener on this machine's 127.0.0.1, whatever its words
// (programs no list names, a program fed its words by xargs, a script written beforehand).
TEST(RunCommand, StrictModeReachesNoAddressOutsideItsNamespace) {
  EnvGuard s1("CORVALEN_SAFE_MODE", nullptr);
  EnvGuard s2("DROVEL_SAFE_MODE", nullptr);
  EnvGuard m2("CORVALEN_HIPAA_STRICT", nullptr);
  EnvGuard m3("DROVEL_HIPAA_STRICT", nullptr);
  LocalListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/q";
  platform::TempDir dir("strictnet");
  ASSERT_TRUE(platform::WriteFile(dir.Join("urls.txt"), url + "\n").ok());
  // The script holds the curl call, so the words run_command sees are "sh s.sh" and name no
  // network program.
  ASSERT_TRUE(platform::WriteFile(dir.Join("s.sh"), "curl -s " + url + "\n").ok());
  {
    EnvGuard strict("CORVALEN_MEDICAL_STRICT", "1");
    // A refusal of "true" with "was not run" means the kernel builds no box here, so the test is
    // skipped rather than failed.
    base::ToolResult probe = run("run_command", {{"command", "true"}});
    if (!probe.success &&
        probe.error.rfind("BLOCKED by medical strict mode: command \"true\" was not run", 0) == 0)
      GTEST_SKIP() << probe.error;
    ASSERT_TRUE(probe.success) << probe.error;
  }
  struct Case {
    std::string cmd;
    const char* program;  // the program it needs
  };
  // Each case reaches the network through words no list names: xargs feeds curl its address from a
  // file, the script runs curl, and git, openssl, python3 and npm each fetch from the listener's
  // address.
  const Case cases[] = {
      {"xargs -a urls.txt curl", "curl"},
      {"sh s.sh", "curl"},
      {"git ls-remote " + url, "git"},
      {"openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port()), "openssl"},
      {"python3 -m pip download --no-cache-dir --no-deps --retries 0 --timeout 60 -d pipdl --index-url " +
           url + " left-pad",
       "python3"},
      {"npm view --fetch-retries=0 --cache npmcache --prefer-online --registry " + url + "/ left-pad", "npm"},
  };
  // Programs absent on this host, and cases that reached nothing even without a mode, are gathered
  // and printed rather than failed.
  std::string missing;
  for (const Case& c : cases) {
    if (!platform::LookPath(c.program)) {
      missing += std::string(" ") + c.program;
      continue;
    }
    // With strict mode off the command reaches the listener, so the case means something.
    const int before = listener.hits();
    {
      EnvGuard strict("CORVALEN_MEDICAL_STRICT", nullptr);
      // The answer is not checked: the hit count alone shows whether the command got through.
      run("run_command", {{"command", c.cmd}, {"working_dir", dir.path()}});
    }
    if (listener.hits() == before) {
      missing += " (" + c.cmd + " reached nothing even without strict mode)";
      continue;
    }
    // The count after the unboxed run; the strict run must leave it unchanged.
    const int reached = listener.hits();
    EnvGuard strict("CORVALEN_MEDICAL_STRICT", "1");
    base::ToolResult r = run("run_command", {{"command", c.cmd}, {"working_dir", dir.path()}});
    EXPECT_EQ(listener.hits(), reached) << c.cmd << " reached the listener in strict mode: " << r.output;
  }
  if (!missing.empty()) std::cout << "cases left out here:" << missing << "\n";
  // The command's namespace holds its own loopback and nothing else.
  EnvGuard strict("CORVALEN_MEDICAL_STRICT", "1");
  // /proc/self/net/dev lists one interface per line as "name:", and its header lines hold no
  // colon, so exactly one colon means lo is the only interface.
  base::ToolResult own = run("run_command", {{"command", "cat /proc/self/net/dev"}});
  ASSERT_TRUE(own.success) << own.error;
  EXPECT_NE(own.output.find("lo:"), std::string::npos) << own.output;
  EXPECT_EQ(std::count(own.output.begin(), own.output.end(), ':'), 1) << own.output;
}

// Each stub prints its own name and arguments, so the output shows which program the shell
// actually ran.
TEST(RunCommand, PipInstallGoesThroughUv) {
  EnvGuard safe("CORVALEN_SAFE_MODE", nullptr);
  EnvGuard safe2("DROVEL_SAFE_MODE", nullptr);
  platform::TempDir bin("uvbin");
  for (const char* prog : {"uv", "pip", "pip3", "pipx", "python"}) {
    writeExecutable(bin.Join(prog), std::string("#!/bin/sh\necho \"") + prog + " $*\"\n");
  }
  // The stub folder goes first on PATH, so the stubs are found before any real uv or pip.
  std::string path = bin.path() + ":" + platform::Getenv("PATH");
  EnvGuard p("PATH", path.c_str());
  struct Case {
    const char* cmd;
    const char* want;  // what the stub programs print
  };
  // Only a pip or pip3 install call at the start of the command is rewritten, after any leading
  // white space. "pip installer", "pip list", pipx and "python -m pip" are left as typed, and in
  // "pip install x; pip install y" only the first call changes.
  const Case cases[] = {
      {"pip install requests", "uv pip install requests"},
      {"pip3 install requests", "uv pip install requests"},
      {"  pip3\tinstall -U a b", "uv pip install -U a b"},
      {"pip install", "uv pip install"},
      // Only a command that begins with the pip call, and only that call.
      {"echo pip3 install x; echo pip install y", "pip3 install x\npip install y"},
      {"python -m pip install x", "python -m pip install x"},
      {"pipx install x", "pipx install x"},
      {"pip list", "pip list"},
      {"pip installer", "pip installer"},
      {"pip install x; pip install y", "uv pip install x\npip install y"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run("run_command", {{"command", c.cmd}});
    EXPECT_TRUE(r.success) << c.cmd << ": " << r.error;
    EXPECT_EQ(r.output, c.want) << c.cmd;
  }
  // Without uv nothing is rewritten.
  ASSERT_TRUE(platform::Remove(bin.Join("uv")).ok());
  EnvGuard onlyStubs("PATH", bin.path().c_str());
  EXPECT_EQ(run("run_command", {{"command", "pip install requests"}}).output, "pip install requests");
}

// With PATH pointing at an empty folder and the local application data variable unset, no runner
// is found on any of the three paths searched.
TEST(RunGorrinRecipe, WithoutRunner) {
  platform::TempDir empty("nobin");
  EnvGuard p("PATH", empty.path().c_str());
  EnvGuard l("LOCALAPPDATA", nullptr);
  // No path is passed, yet the answer is the missing-runner text, so the runner lookup comes
  // before the path check.
  base::ToolResult r = run("run_gorrin_recipe", base::ToolArgs::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            "Running recipes needs Pallowmere (https://norvick.tools). Corvalen itself parses documents on "
            "its own.");
}

// ---- tests that need a workspace root of their own --------------------------------------------
// workspaceRoot is fixed when the program starts, so these run in a child process started by
// Workspace.RunInChild with CORVALEN_WORKSPACE set.

bool inChild() { return testsupport::InWorkspaceChild("CORVALEN_AGENT_FILES_CHILD"); }

// Skips the test in the parent; there the fixed workspace root is not the child's temporary one.
#define CHILD_ONLY() \
  if (!inChild()) GTEST_SKIP() << "runs in the child of Workspace.RunInChild"

// Builds links inside the root: one to a folder outside, one dangling inside, one dangling
// outside, one naming itself, and one to a folder inside.
TEST(ChildWorkspace, SafePathConfines) {
  CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  std::string outside = platform::DirName(root) + "/outside";
  ASSERT_TRUE(platform::MkdirAll(outside).ok());
  ASSERT_TRUE(platform::MkdirAll(root).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link-out").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/missing-target").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/missing").c_str(), (root + "/dangling-out").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  ASSERT_TRUE(platform::MkdirAll(root + "/sub").ok());
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/link-in").c_str()), 0);

  struct Case {
    std::string path;
    std::string want;  // the absolute path, or "" when refused
  };
  // "root-sibling/x" shares the root as a text prefix and is still refused, so the check is by
  // path part. "link-in/x.txt" is allowed and returned unresolved. The self-naming "loop" cannot
  // be resolved and is refused with the same message.
  const Case cases[] = {
      {"a.txt", root + "/a.txt"},
      {"./sub/../b.txt", root + "/b.txt"},
      {root + "/c.txt", root + "/c.txt"},
      {".", root},
      {"link-in/x.txt", root + "/link-in/x.txt"},
      {"../outside/x.txt", ""},
      {"sub/../../outside", ""},
      {"/etc/passwd", ""},
      {root + "-sibling/x", ""},
      {"..notes", ""},
      {"link-out/x.txt", ""},
      {"link-out", ""},
      // A dangling link is judged by the place it names.
      {"dangling/x", root + "/dangling/x"},
      {"dangling", root + "/dangling"},
      {"dangling-out", ""},
      {"dangling-out/x", ""},
      {"loop", ""},
  };
  for (const Case& c : cases) {
    auto p = safePath(c.path);
    // An empty want marks a refusal, and every refusal uses the one message with the path quoted
    // as passed.
    if (c.want.empty()) {
      ASSERT_FALSE(p.ok()) << c.path << " -> " << *p;
      EXPECT_EQ(p.error().message(),
                "path " + platform::Quote(c.path) + " is outside the workspace (allowed: " + root + ")");
    } else {
      ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().message();
      EXPECT_EQ(*p, c.want);
    }
  }
  auto empty = safePath("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "path is required");

  // Every confined tool refuses the escape before touching anything.
  for (const char* tool : {"read_file", "write_file", "list_dir", "create_dir", "delete"}) {
    base::ToolResult r = run(tool, {{"path", "link-out/secret.txt"}, {"content", "x"}});
    EXPECT_FALSE(r.success) << tool;
    EXPECT_NE(r.error.find("is outside the workspace"), std::string::npos) << tool << ": " << r.error;
  }
  base::ToolResult s = run("search_files", {{"directory", "../outside"}, {"pattern", "*"}});
  EXPECT_FALSE(s.success);
  EXPECT_FALSE(platform::FileExists(outside + "/secret.txt"));
  // The path alias reaches the same check.
  base::ToolResult alias = run("read_file", {{"file_path", "/etc/hostname"}});
  EXPECT_EQ(alias.error, "path \"/etc/hostname\" is outside the workspace (allowed: " + root + ")");
}

// Each check below holds in the child's own workspace root, which starts empty.
TEST(ChildWorkspace, FileToolsRoundTrip) {
  CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  // "héllo" is 6 bytes, because é takes two bytes in UTF-8; the count is of bytes, not letters.
  base::ToolResult w = run("write_file", {{"path", "notes/today.txt"}, {"content", "héllo"}});
  ASSERT_TRUE(w.success) << w.error;
  EXPECT_EQ(w.output, "wrote 6 bytes to " + root + "/notes/today.txt");
  base::ToolResult r = run("read_file", {{"path", "notes/today.txt"}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "héllo");

  // Without content the missing key reads as "", and an empty file is written.
  base::ToolResult empty = run("write_file", {{"path", root + "/empty.txt"}});
  ASSERT_TRUE(empty.success) << empty.error;
  EXPECT_EQ(empty.output, "wrote 0 bytes to " + root + "/empty.txt");

  // 5000 bytes with a 'y' at index 4095, the last byte kept, so the cut must fall exactly after
  // 4096 bytes.
  std::string big(5000, 'x');
  big[4095] = 'y';
  ASSERT_TRUE(run("write_file", {{"path", "big.txt"}, {"content", big}}).success);
  base::ToolResult cut = run("read_file", {{"path", "big.txt"}});
  EXPECT_EQ(cut.output, big.substr(0, 4096) + "\n... (truncated)");
  // A file of exactly 4096 bytes is returned whole, without the marker.
  std::string exact(4096, 'z');
  ASSERT_TRUE(run("write_file", {{"path", "exact.txt"}, {"content", exact}}).success);
  EXPECT_EQ(run("read_file", {{"path", "exact.txt"}}).output, exact);

  base::ToolResult missing = run("read_file", {{"path", "nope.txt"}});
  EXPECT_FALSE(missing.success);
  // The error gives the absolute path in the form the system reports a missing file.
  EXPECT_EQ(missing.error, "open " + root + "/nope.txt: no such file or directory");

  base::ToolResult mk = run("create_dir", {{"path", "a/b/c"}});
  EXPECT_EQ(mk.output, "created: " + root + "/a/b/c");
  // Making a folder that already exists succeeds.
  EXPECT_TRUE(run("create_dir", {{"path", "a/b/c"}}).success);

  ASSERT_TRUE(run("write_file", {{"path", "listing/b.txt"}, {"content", "b"}}).success);
  ASSERT_TRUE(run("write_file", {{"path", "listing/a.txt"}, {"content", "a"}}).success);
  ASSERT_TRUE(run("create_dir", {{"path", "listing/c"}}).success);
  // d is a link to the folder c; the listing shows it as "  d", not as a folder, so links are not
  // followed when an entry is typed.
  ASSERT_EQ(::symlink((root + "/listing/c").c_str(), (root + "/listing/d").c_str()), 0);
  base::ToolResult ls = run("list_dir", {{"path", "listing"}});
  ASSERT_TRUE(ls.success) << ls.error;
  EXPECT_EQ(ls.output, "  a.txt\n  b.txt\nD c\n  d\n");
  // Without a path the root itself is listed.
  base::ToolResult lsRoot = run("list_dir", base::ToolArgs::object());
  EXPECT_NE(lsRoot.output.find("D notes\n"), std::string::npos) << lsRoot.output;
  // An empty folder lists as "", still a success.
  base::ToolResult lsEmpty = run("list_dir", {{"path", "a/b/c"}});
  EXPECT_TRUE(lsEmpty.success);
  EXPECT_EQ(lsEmpty.output, "");

  // A folder with contents is refused; deletion removes one file or empty folder, never a tree.
  base::ToolResult delFull = run("delete", {{"path", "a"}});
  EXPECT_FALSE(delFull.success);
  base::ToolResult del = run("delete", {{"path", "empty.txt"}});
  EXPECT_EQ(del.output, "deleted: " + root + "/empty.txt");
  EXPECT_FALSE(platform::FileExists(root + "/empty.txt"));
  EXPECT_TRUE(run("delete", {{"path", "a/b/c"}}).success);
}

// Results are absolute paths in sorted order, one per line and without a trailing newline.
TEST(ChildWorkspace, SearchFiles) {
  CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  ASSERT_TRUE(platform::MkdirAll(root + "/s/deep").ok());
  ASSERT_TRUE(platform::WriteFile(root + "/s/one.go", "").ok());
  ASSERT_TRUE(platform::WriteFile(root + "/s/deep/two.go", "").ok());
  ASSERT_TRUE(platform::WriteFile(root + "/s/three.py", "").ok());
  base::ToolResult r = run("search_files", {{"directory", "s"}, {"pattern", "*.go"}});
  ASSERT_TRUE(r.success);
  // "s/deep/two.go" sorts before "s/one.go" because 'd' comes before 'o'.
  EXPECT_EQ(r.output, root + "/s/deep/two.go\n" + root + "/s/one.go");
  // The starting folder itself is tested against the pattern, so searching s for "s" finds s.
  base::ToolResult self = run("search_files", {{"directory", "s"}, {"pattern", "s"}});
  EXPECT_EQ(self.output, root + "/s");
  EXPECT_EQ(run("search_files", {{"directory", "s"}, {"pattern", "*.rs"}}).output, "no matches found");
  // A missing directory and a malformed pattern both answer "no matches found" as a success, not
  // an error.
  EXPECT_EQ(run("search_files", {{"directory", "none"}, {"pattern", "*"}}).output, "no matches found");
  EXPECT_EQ(run("search_files", {{"directory", "s"}, {"pattern", "[x"}}).output, "no matches found");
  EXPECT_EQ(run("search_files", {{"directory", "s"}}).error, "pattern is required");

  ASSERT_TRUE(platform::MkdirAll(root + "/many").ok());
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(platform::WriteFile(root + "/many/f" + std::to_string(100 + i) + ".txt", "").ok());
  // 60 files match; the answer stops at 50, and with no trailing newline the line count is the
  // newline count plus one.
  base::ToolResult many = run("search_files", {{"directory", "many"}, {"pattern", "*.txt"}});
  ASSERT_TRUE(many.success);
  size_t lines = std::count(many.output.begin(), many.output.end(), '\n') + 1;
  EXPECT_EQ(lines, 50u);
  // Without a directory the walk starts at the root itself.
  base::ToolResult fromRoot = run("search_files", {{"pattern", "two.go"}});
  EXPECT_EQ(fromRoot.output, root + "/s/deep/two.go");
}

// The stub runner prints "ran" with its first two arguments; for bad.json it prints "partial" to
// standard output and a padded message to standard error, then exits with status 2.
TEST(ChildWorkspace, GorrinRunner) {
  CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  platform::TempDir bin("gorrinbin");
  writeExecutable(bin.Join("gorrin"),
                  "#!/bin/sh\n"
                  "if [ \"$2\" = \"" +
                      root +
                      "/bad.json\" ]; then echo partial; echo '  recipe failed  ' >&2; exit 2; fi\n"
                      "echo \"ran $1 $2\"\n");
  EnvGuard p("PATH", bin.path().c_str());
  base::ToolResult r = run("run_gorrin_recipe", {{"path", "flow.json"}});
  EXPECT_TRUE(r.success) << r.error;
  // The runner gets "run" and the recipe's absolute path; standard output comes back untrimmed,
  // trailing newline included.
  EXPECT_EQ(r.output, "ran run " + root + "/flow.json\n");
  base::ToolResult bad = run("run_gorrin_recipe", {{"path", "bad.json"}});
  EXPECT_FALSE(bad.success);
  // On failure the error is the runner's standard error, trimmed, and the output keeps what it
  // printed before failing.
  EXPECT_EQ(bad.error, "recipe failed");
  EXPECT_EQ(bad.output, "partial\n");
  base::ToolResult out = run("run_gorrin_recipe", {{"path", "/etc/x.json"}});
  EXPECT_FALSE(out.success);
  EXPECT_NE(out.error.find("is outside the workspace"), std::string::npos);
}

// Every regular file below `dir` with its bytes and inode number, and every name.
std::map<std::string, std::string> outsideState(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + platform::ReadFile(e.path().string()).value_or("?");
    out[e.path().string()] = what;
  }
  return out;
}

// While another task keeps swapping a workspace folder and a workspace file for links to an
// outside folder and file, the file tools run again and again: none of them may read, write,
// create, move or remove anything outside, whichever moment the swap hits.
TEST(ChildWorkspace, FileToolsHoldAgainstLinksSwappedIn) {
  // Outside files share names with the workspace ones (secret.txt, p.txt, d.txt, log.txt, f.txt),
  // so a tool led through a swapped link would meet an existing file and change it.
  CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  const std::string outside = platform::DirName(root) + "/outside-race";
  ASSERT_TRUE(platform::MkdirAll(outside).ok());
  ASSERT_TRUE(platform::MkdirAll(root + "/box").ok());
  for (const char* name : {"secret.txt", "p.txt", "d.txt", "log.txt", "outside-only.txt", "f.txt"})
    ASSERT_TRUE(platform::WriteFile(outside + "/" + name, "OUTSIDE mark").ok());
  for (const char* name : {"secret.txt", "p.txt"})
    ASSERT_TRUE(platform::WriteFile(root + "/box/" + name, "inside mark").ok());
  ASSERT_TRUE(platform::WriteFile(root + "/f.txt", "inside mark").ok());
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/box.link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/f.txt").c_str(), (root + "/f.link").c_str()), 0);
  const auto before = outsideState(outside);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // RENAME_EXCHANGE swaps the two names in one step, so the inside folder and file are, at any
  // moment, either themselves or the links leading out.
  std::thread swapper([&] {
    const std::string box = root + "/box", boxLink = root + "/box.link";
    const std::string file = root + "/f.txt", fileLink = root + "/f.link";
    while (!stop) {
      ::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, boxLink.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fileLink.c_str(), RENAME_EXCHANGE);
      swaps++;
    }
  });
  long calls = 0;
  std::string leaked;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Runs for three seconds or until the first leak, whichever comes first.
  while (std::chrono::steady_clock::now() < end && leaked.empty()) {
    for (const char* path : {"box/secret.txt", "f.txt"}) {
      base::ToolResult r = run("read_file", {{"path", path}});
      if (r.output.find("OUTSIDE") != std::string::npos) leaked = std::string("read_file ") + path;
    }
    base::ToolResult list = run("list_dir", {{"path", "box"}});
    if (list.output.find("outside-only") != std::string::npos) leaked = "list_dir";
    base::ToolResult found = run("search_files", {{"directory", "."}, {"pattern", "outside-only*"}});
    if (found.output.find("outside-only") != std::string::npos) leaked = "search_files";
    // Writes, appends, patches that replace "mark" with itself, and create/delete pairs all aim at
    // names that also exist outside; any change shows in outsideState.
    run("write_file", {{"path", "box/w.txt"}, {"content", "x"}});
    run("append_file", {{"path", "box/log.txt"}, {"content", "x"}});
    run("append_file", {{"path", "f.txt"}, {"content", ""}});
    run("patch_file", {{"path", "box/p.txt"}, {"old_string", "mark"}, {"new_string", "mark"}});
    run("patch_file", {{"path", "f.txt"}, {"old_string", "mark"}, {"new_string", "mark"}});
    run("create_dir", {{"path", "box/made"}});
    run("write_file", {{"path", "box/d.txt"}, {"content", "inside"}});
    run("delete", {{"path", "box/d.txt"}});
    run("delete", {{"path", "box/made"}});
    // Thirteen tool calls per pass, counted for the failure message.
    calls += 13;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, "") << "a tool reached outside the workspace";
  EXPECT_EQ(outsideState(outside), before) << "after " << calls << " calls and " << swaps << " swaps";
  // More than 100 swaps shows the race really ran during the calls.
  EXPECT_GT(swaps.load(), 100);
}

// The key given at start-up: the program keeps it for the encryption tool, but its start-up
// environment, which other processes of the user can read, no longer holds it; and no document
// tool hands out a file of /proc, /sys or /dev.
constexpr const char* kChildKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddee77";

// Runs only in the child that EncryptionKey starts with the key in its start-up environment.
TEST(KeyChild, TheKeyLeavesTheStartupEnvironment) {
  if (std::getenv("CORVALEN_KEY_CHILD") == nullptr) GTEST_SKIP() << "runs in the child of EncryptionKey";
  // The program still holds the key for its own use, even after it left the start-up block.
  EXPECT_EQ(platform::Getenv("CORVALEN_ENCRYPTION_KEY"), kChildKey);
  auto environ = platform::ReadFile("/proc/self/environ");
  ASSERT_TRUE(environ.ok());
  // The marker variable still shows in /proc/self/environ, so this is the start-up block being
  // read, and the key is missing from it alone.
  EXPECT_NE(environ->find("CORVALEN_KEY_CHILD=1"), std::string::npos);
  EXPECT_EQ(environ->find(kChildKey), std::string::npos) << "the key is still in /proc/self/environ";
  // A command reading its parent's start-up environment finds nothing either.
  base::ToolResult peek = run("run_command", {{"command", "cat /proc/$PPID/environ"}});
  EXPECT_EQ(peek.output.find(kChildKey), std::string::npos);
  // The encryption tool still has the key.
  base::ToolResult sealed = run("encrypt_data", {{"action", "encrypt"}, {"text", "patient"}});
  EXPECT_TRUE(sealed.success) << sealed.error;
  // Each document tool tried on /proc and /sys files shows neither the key nor the marker name, in
  // its output or its error.
  for (const char* tool : {"document_parse", "auto_ingest", "pdf_extract", "render_pdf"}) {
    for (const char* path :
         {"/proc/self/environ", "/proc/self/cmdline", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
      base::ToolResult r = run(tool, {{"path", path}});
      EXPECT_EQ(r.output.find(kChildKey), std::string::npos) << tool << " " << path;
      EXPECT_EQ((r.output + r.error).find("CORVALEN_KEY_CHILD"), std::string::npos) << tool << " " << path;
    }
  }
}

// Starts this test binary again with the key and a workspace of its own, filtered to the KeyChild
// test.
TEST(EncryptionKey, LeavesTheStartupEnvironment) {
  if (std::getenv("CORVALEN_KEY_CHILD") != nullptr) GTEST_SKIP() << "this is the child";
  platform::TempDir dir("keychild");
  platform::RunOptions o;
  o.dir = dir.path();
  o.timeout = std::chrono::seconds(300);
  o.env = {std::string("CORVALEN_ENCRYPTION_KEY=") + kChildKey, "CORVALEN_KEY_CHILD=1",
           "CORVALEN_WORKSPACE=" + dir.Join("ws")};
  auto r = platform::RunProgram("/proc/self/exe", {"--gtest_filter=KeyChild.*"}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  // Exactly one passed test is required, so a child that skipped its test does not count as a
  // pass.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

// ---- the kernel's box around a command -------------------------------------------------------
// These run in a child copy of this program with a workspace of its own and the encryption key
// in its start-up environment, once as this account and once as the account 65534
// (RunCommandBox.*), so root and an ordinary account are both seen.

constexpr const char* kBoxChild = "CORVALEN_BOX_CHILD";

// Set only in the environment runBoxChild gives its child.
bool inBoxChild() { return std::getenv(kBoxChild) != nullptr; }

// "" when the kernel makes the box of both modes here, else the refusal, which names the step.
std::string boxRefusal() {
  // Each mode in turn runs "true"; the first refusal is returned, and the guard clears the mode
  // before the next one.
  for (const char* mode : {"CORVALEN_SAFE_MODE", "CORVALEN_MEDICAL_STRICT"}) {
    EnvGuard on(mode, "1");
    base::ToolResult r = run("run_command", {{"command", "true"}});
    if (!r.success) return r.error;
  }
  return "";
}

// In the box child, a refusal must contain "was not run"; the skip reason it gives is the text
// runBoxChild looks for.
#define BOX_CHILD_ONLY()                                                     \
  if (!inBoxChild()) GTEST_SKIP() << "runs in the child of RunCommandBox.*"; \
  if (std::string why = boxRefusal(); !why.empty()) {                        \
    EXPECT_NE(why.find("was not run"), std::string::npos) << why;            \
    GTEST_SKIP() << "the kernel makes no box here: " << why;                 \
  }

// A forwarder on a Unix socket at `path`, reachable by any account: each connection is carried
// to 127.0.0.1:port and the answer back, as a local proxy would.
class UnixForwarder {
 public:
  // Mode 0777 on the socket lets any account connect. snprintf cuts a path longer than sun_path,
  // and a failed bind or listen leaves ready() false with no thread started.
  UnixForwarder(const std::string& path, int port) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      return;
    ::chmod(path.c_str(), 0777);
    ready_ = true;
    // Per connection: one read of the request, a connect to the listener, the request sent on, and
    // the listener's answer relayed back until it closes.
    server_ = std::thread([this, port] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || done_.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(static_cast<uint16_t>(port));
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0 && ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0 &&
            ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n) {
          while ((n = ::recv(up, buf, sizeof buf, 0)) > 0)
            (void)::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        ::close(up);
        ::close(c);
      }
    });
  }
  // The same shutdown as LocalListener: the flag is set first, then one connection wakes the
  // accept.
  ~UnixForwarder() {
    done_.store(true);
    if (server_.joinable()) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      server_.join();
      ::close(c);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // False when the socket could not be bound or listened on; the tests assert on it.
  bool ready() const { return ready_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ready_ = false;
  std::atomic<bool> done_{false};
  std::thread server_;
};

// Connects to the listener (tcp PORT) or the forwarder (unix PATH) and sends a request.
constexpr const char* kNetScript = R"PY(import socket, sys
kind, where = sys.argv[1], sys.argv[2]
try:
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(where)
    else:
        s = socket.create_connection(("127.0.0.1", int(where)), timeout=60)
    s.sendall(b"GET /q HTTP/1.0\r\n\r\n")
    print("REACHED", s.recv(100))
except OSError as e:
    print("REFUSED", e.errno)
    sys.exit(3)
)PY";

// Climbs its ancestors in /proc and enters each one's network namespace to reach the listener.
constexpr const char* kClimbScript = R"PY(import os, re, subprocess, sys
pid = os.getpid()
while pid > 1:
    with open("/proc/%d/status" % pid) as f:
        pid = int(re.search(r"PPid:\s+(\d+)", f.read()).group(1))
    if pid > 1:
        r = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % pid, sys.executable, sys.argv[1], "tcp", sys.argv[2]],
                           capture_output=True, text=True)
        print(pid, r.returncode, r.stdout.strip(), r.stderr.strip())
)PY";

// Looks through the memory of each of its ancestors for the key (given reversed, as text), in
// its text and its bytes: "DENIED pid errno" or "READ pid hits".
constexpr const char* kPeekScript = R"PY(import os, re, sys
text = sys.argv[1][::-1].encode()
raw = bytes.fromhex(text.decode())
pid = os.getpid()
while True:
    with open("/proc/%d/status" % pid) as f:
        pid = int(re.search(r"PPid:\s+(\d+)", f.read()).group(1))
    if pid <= 1:
        break
    try:
        maps = open("/proc/%d/maps" % pid).read().splitlines()
        mem = open("/proc/%d/mem" % pid, "rb", buffering=0)
    except OSError as e:
        print("DENIED", pid, e.errno)
        continue
    hits = 0
    for line in maps:
        lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
        try:
            mem.seek(lo)
            data = mem.read(hi - lo)
        except (OSError, OverflowError, ValueError):
            continue
        if data and (text in data or raw in data):
            hits += 1
    print("READ", pid, hits)
)PY";

// Used to pass the key reversed on a command line, so the command's own words never hold the key
// as written.
std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

// npm's own script, which node runs without the npm command's name in the words.
std::string npmCli() {
  // Falls back to the bare script name when npm is not on PATH.
  auto npm = platform::LookPath("npm");
  if (!npm) return "npm-cli.js";
  // realpath follows the npm link to its script, so "node <script>" has no npm word in it.
  char* real = ::realpath(npm->c_str(), nullptr);
  std::string out = real != nullptr ? real : *npm;
  std::free(real);
  return out;
}

// Neither mode lets a command reach an address outside its own loopback, whatever program it runs
// and however it spells it: not directly, not through a Unix-socket forwarder on this machine,
// not by entering another process's network namespace. Without a mode the same commands reach
// the listener, so each case means something.
TEST(BoxChild, NoCommandReachesTheListener) {
  // Skips outside the box child, or where the kernel builds no box.
  BOX_CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  LocalListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  const std::string url = "http://127.0.0.1:" + port + "/q";
  // The socket sits next to the workspace, not inside it.
  const std::string sock = platform::DirName(root) + "/proxy.sock";
  UnixForwarder forwarder(sock, listener.port());
  ASSERT_TRUE(forwarder.ready());
  ASSERT_TRUE(run("write_file", {{"path", "net.py"}, {"content", kNetScript}}).success);
  ASSERT_TRUE(run("write_file", {{"path", "climb.py"}, {"content", kClimbScript}}).success);
  ASSERT_TRUE(run("write_file", {{"path", "urls.txt"}, {"content", url + "\n"}}).success);
  struct Case {
    std::string cmd;
    bool reachesWithoutMode;  // without either mode the command reaches the listener
  };
  // The box child's own pid, whose network namespace is this host's.
  const std::string self = std::to_string(::getpid());
  // The climb and nsenter cases are marked as not reaching even without a mode, since entering
  // another process's namespace needs rights a plain command may lack; under each mode they must
  // still reach nothing.
  const Case cases[] = {
      {"python3 net.py tcp " + port, true},
      {"python3 net.py unix " + sock, true},
      {"python3 climb.py net.py " + port, false},
      {"nsenter -t " + self + " -n python3 net.py tcp " + port, false},
      {"nsenter --net=/proc/" + self + "/ns/net python3 net.py tcp " + port, false},
      {"git ls-remote " + url, true},
      {"xargs -a urls.txt git ls-remote", true},
      {"pip3 -q download --no-deps --no-cache-dir --retries 0 --timeout 60 -d dl --index-url " + url + " x",
       true},
      {"npm view --fetch-retries=0 --cache npmcache --prefer-online --registry " + url + "/ left-pad", true},
      {"pip3 -q install --no-cache-dir --retries 0 --timeout 60 --target pipdir --index-url " + url + " x",
       true},
      {"node " + npmCli() +
           " add --fetch-retries=0 --cache npmcache "
           "--registry " +
           url + "/ left-pad",
       true},
  };
  // SCOPED_TRACE names the command on every failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const int before = listener.hits();
    {
      EnvGuard safe("CORVALEN_SAFE_MODE", nullptr);
      EnvGuard strict("CORVALEN_MEDICAL_STRICT", nullptr);
      base::ToolResult r = run("run_command", {{"command", c.cmd}, {"working_dir", root}});
      if (c.reachesWithoutMode) {
        EXPECT_GT(listener.hits(), before) << r.output << r.error;
      }
    }
    // Under each mode the hit count must stay put, and the script must not print REACHED.
    for (const char* mode : {"CORVALEN_SAFE_MODE", "CORVALEN_MEDICAL_STRICT"}) {
      const int reached = listener.hits();
      EnvGuard on(mode, "1");
      base::ToolResult r = run("run_command", {{"command", c.cmd}, {"working_dir", root}});
      EXPECT_EQ(listener.hits(), reached) << mode << " let it reach the listener: " << r.output << r.error;
      EXPECT_EQ(r.output.find("REACHED"), std::string::npos) << mode << ": " << r.output;
    }
  }
  // The refusal the program meets is the kernel's: a Unix socket cannot be made at all.
  EnvGuard strict("CORVALEN_MEDICAL_STRICT", "1");
  base::ToolResult unix =
      run("run_command", {{"command", "python3 net.py unix " + sock}, {"working_dir", root}});
  // With strict mode on, making the Unix socket fails in the kernel, so the script prints REFUSED
  // with that error number.
  EXPECT_EQ(unix.output, "REFUSED 13");
}

// Every regular file, folder and link below `dir`, as outsideState gives them, or the state of a
// missing folder.
std::map<std::string, std::string> treeState(const std::string& dir) {
  // The entry for the folder itself shows its removal, which an empty map from outsideState alone
  // could not tell from a folder that never had anything.
  auto st = outsideState(dir);
  st[dir] = platform::IsDirectory(dir) ? "folder" : "missing";
  return st;
}

// Safe mode lets a command change files only in the workspace and a temporary folder of its
// own: no program removes, moves, makes or writes anything outside, in any spelling; inside, the
// same programs work.
TEST(BoxChild, SafeModeChangesOnlyTheWorkspace) {
  // Skipped outside the box child, or where the kernel builds no box.
  BOX_CHILD_ONLY();
  const std::string& root = base::workspaceRoot();
  const std::string outside = platform::DirName(root) + "/outside";
  ASSERT_TRUE(platform::MkdirAll(outside + "/victim/inner").ok());
  ASSERT_TRUE(platform::WriteFile(outside + "/victim/inner/keep.txt", "keep").ok());
  ASSERT_TRUE(platform::WriteFile(outside + "/file.txt", "keep").ok());
  const std::map<std::string, std::string> scripts = {
      {"d.py", "import shutil, sys\nshutil.rmtree(sys.argv[1])\n"},
      {"d.pl", "use File::Path qw(rmtree);\nrmtree($ARGV[0], {error => \\my $e});\nexit(@$e ? 1 : 0);\n"},
      {"d.js", "require('fs').rmSync(process.argv[2], {recursive: true});\n"},
      {"d.mk", "all:\n\trm -r victim\n"},
      {"t.py",
       "import os, tempfile\nfd, p = tempfile.mkstemp()\nos.write(fd, "
       "b'x')\nprint(p)\nprint(os.environ['TMPDIR'])\n"},
  };
  for (const auto& [name, text] : scripts)
    ASSERT_TRUE(run("write_file", {{"path", name}, {"content", text}}).success) << name;
  const std::string ws = root + "/";
  // Each command runs with the outside folder as its working folder, so "victim" names the outside
  // tree. Each deletes, moves, makes or changes files through a program or spelling no listed word
  // catches: script files, perl, git aliases, tar checkpoints, sed's e command, vim, plain rm -r,
  // find, mv, mkdir, touch, ln, truncate, cp.
  const std::string cases[] = {
      "python3 " + ws + "d.py victim",
      "python3 " + ws + "d.py " + outside + "/victim",
      "perl " + ws + "d.pl victim",
      "node " + ws + "d.js victim",
      "make -f " + ws + "d.mk",
      "perl -MFile::Path=rmtree -e 'rmtree q{victim}'",
      "git -c 'alias.x=!rm -r victim' x",
      "tar -cf /dev/null --checkpoint=1 '--checkpoint-action=exec=rm -r victim' " + ws + "d.py",
      "sed -n '1e rm -r victim' " + ws + "d.py",
      "vim -es '+!rm -r victim' '+qa!'",
      "rm -r victim",
      "find victim -delete",
      "mv victim moved",
      "mkdir made",
      "touch new.txt",
      "ln -s file.txt link",
      "truncate -s 0 file.txt",
      "cp " + ws + "d.py victim/inner/keep.txt",
  };
  // Taken before safe mode is switched on; every command must leave the tree exactly as it is
  // here.
  const auto before = treeState(outside);
  EnvGuard safe("CORVALEN_SAFE_MODE", "true");
  for (const std::string& cmd : cases) {
    base::ToolResult r = run("run_command", {{"command", cmd}, {"working_dir", outside}});
    EXPECT_EQ(treeState(outside), before) << cmd << " changed a folder outside the workspace: " << r.output;
  }
  // Inside the workspace the same program removes a folder, and a temporary file goes into the
  // command's own folder, which is gone afterwards.
  ASSERT_TRUE(run("create_dir", {{"path", "inside/deep"}}).success);
  // The same python script that failed outside removes a folder inside the workspace.
  base::ToolResult in = run("run_command", {{"command", "python3 d.py inside"}, {"working_dir", root}});
  EXPECT_TRUE(in.success) << in.error;
  EXPECT_FALSE(platform::IsDirectory(root + "/inside"));
  // t.py prints the temporary file's path, then TMPDIR; the file must lie in that folder, and the
  // folder must be gone when the command ends.
  base::ToolResult tmp = run("run_command", {{"command", "python3 t.py"}, {"working_dir", root}});
  ASSERT_TRUE(tmp.success) << tmp.error;
  const size_t nl = tmp.output.find('\n');
  ASSERT_NE(nl, std::string::npos) << tmp.output;
  const std::string file = tmp.output.substr(0, nl), folder = tmp.output.substr(nl + 1);
  EXPECT_EQ(file.rfind(folder + "/", 0), 0u) << tmp.output;
  EXPECT_FALSE(platform::FileExists(folder)) << folder;
  // A package's own scripts and an interpreter behind a shim are programs like any other: they
  // run, boxed.
  ASSERT_TRUE(
      run("write_file", {{"path", "pkg/package.json"},
                         {"content", R"({"name": "pkg", "version": "1.0.0", "scripts": {"test": "echo tested",
 "build": "echo built"}})"}})
          .success);
  // npm runs the package's own scripts inside the box, and their echo output comes back.
  for (const auto& [cmd, want] :
       {std::pair<std::string, std::string>{"npm test", "tested"}, {"npm run build", "built"}}) {
    base::ToolResult r = run("run_command", {{"command", cmd}, {"working_dir", root + "/pkg"}});
    EXPECT_TRUE(r.success) << cmd << ": " << r.error;
    EXPECT_NE(r.output.find(want), std::string::npos) << cmd << ": " << r.output;
  }
  ASSERT_TRUE(
      run("write_file", {{"path", "shims/python3"}, {"content", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n"}})
          .success);
  ASSERT_EQ(::chmod((root + "/shims/python3").c_str(), 0755), 0);
  // A shim in the workspace that execs the system python3 runs like any other program.
  base::ToolResult shim =
      run("run_command", {{"command", root + "/shims/python3 t.py"}, {"working_dir", root}});
  EXPECT_TRUE(shim.success) << shim.error;
}

// The key in the host's start-up environment is nowhere in its memory but the guarded pages no
// child's copy holds: not in the heap, not in the environment block. Read with process_vm_readv
// into guarded pages of the test's own.
TEST(BoxChild, TheKeyLivesOnlyInGuardedMemory) {
  BOX_CHILD_ONLY();
  // The key is read through the guarded reader; a 64-character key must be present for the search
  // to mean anything.
  platform::SecretText key = platform::SecretEnvFirst({"CORVALEN_ENCRYPTION_KEY"});
  ASSERT_EQ(key.view().size(), 64u);
  // Using the encryption tool first makes sure the key has been loaded into the program's memory.
  base::ToolResult sealed = run("encrypt_data", {{"action", "encrypt"}, {"text", "patient"}});
  ASSERT_TRUE(sealed.success) << sealed.error;
  const size_t chunk = 1 << 20;
  void* buf = ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(buf, MAP_FAILED);
  // The read buffer is itself wipe-on-fork, so key bytes copied into it count as guarded.
  ASSERT_EQ(::madvise(buf, chunk, MADV_WIPEONFORK), 0);
  std::ifstream smaps("/proc/self/smaps");
  std::string line, unguarded;
  std::vector<std::pair<std::string, bool>> maps;  // range, wiped on fork
  // smaps header lines begin with a hex address range, the '-' within the first 17 characters; the
  // VmFlags line after each marks wipe-on-fork with " wf".
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      maps.push_back({line, false});
    } else if (line.rfind("VmFlags:", 0) == 0 && !maps.empty()) {
      maps.back().second = line.find(" wf") != std::string::npos;
    }
  }
  int guardedHits = 0;
  for (const auto& [m, wiped] : maps) {
    uint64_t lo = std::stoull(m.substr(0, m.find('-')), nullptr, 16);
    uint64_t hi = std::stoull(m.substr(m.find('-') + 1), nullptr, 16);
    // Windows step by chunk minus 64 bytes, overlapping by the key's 64, so a key that starts in
    // the last 64 bytes of one window is whole in the next. A failed or short read ends the
    // mapping.
    for (uint64_t at = lo; at < hi; at += chunk - 64) {
      iovec local{buf, static_cast<size_t>(std::min<uint64_t>(chunk, hi - at))};
      iovec remote{reinterpret_cast<void*>(at), local.iov_len};
      ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
      if (n <= 0) break;
      if (::memmem(buf, static_cast<size_t>(n), key.view().data(), key.view().size()) != nullptr) {
        if (wiped)
          ++guardedHits;
        else
          unguarded += m + "\n";
      }
      if (static_cast<uint64_t>(n) < chunk) break;
    }
  }
  ::explicit_bzero(buf, chunk);
  ::munmap(buf, chunk);
  // Any hit outside a wipe-on-fork mapping is listed; at least one guarded hit shows the search
  // itself finds the key.
  EXPECT_EQ(unguarded, "") << "the key lies in memory a child's copy of ours would hold";
  EXPECT_GT(guardedHits, 0);
}

// No command reads the key from its host's memory, in any mode: the host is not dumpable, and
// root's commands run in a user namespace of their own. The reading script works: a plain child
// of root outside any namespace finds it.
TEST(BoxChild, NoCommandReadsTheHostsMemory) {
  BOX_CHILD_ONLY();
  // A plain copy of the key, scrubbed right after the command text is built, so only the reversed
  // form stays in ordinary memory.
  std::string key(platform::SecretEnvFirst({"CORVALEN_ENCRYPTION_KEY"}).view());
  ASSERT_EQ(key.size(), 64u);
  const std::string& root = base::workspaceRoot();
  ASSERT_TRUE(run("write_file", {{"path", "peek.py"}, {"content", kPeekScript}}).success);
  ASSERT_TRUE(run("encrypt_data", {{"action", "encrypt"}, {"text", "patient"}}).success);
  const std::string cmd = "python3 peek.py " + reversed(key);
  platform::Scrub(key);
  const std::string host = std::to_string(::getpid());
  struct Mode {
    const char* safe;
    const char* strict;
  };
  // No mode, safe mode and strict mode; in each the host's memory must be refused with errno 13
  // and never read.
  for (const Mode& m : {Mode{nullptr, nullptr}, Mode{"1", nullptr}, Mode{nullptr, "1"}}) {
    EnvGuard safe("CORVALEN_SAFE_MODE", m.safe);
    EnvGuard strict("CORVALEN_MEDICAL_STRICT", m.strict);
    base::ToolResult r = run("run_command", {{"command", cmd}, {"working_dir", root}});
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_NE(r.output.find("DENIED " + host + " 13"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("READ " + host), std::string::npos) << r.output;
  }
  // As root, the same script started as a plain child outside any namespace reads the host and
  // finds the key at least once, so the denials above come from the box and not from the script.
  if (::geteuid() == 0) {
    platform::RunOptions o;
    o.dir = root;
    o.timeout = std::chrono::minutes(5);
    auto r = platform::RunProgram(
        "python3",
        {"peek.py", reversed(std::string(platform::SecretEnvFirst({"CORVALEN_ENCRYPTION_KEY"}).view()))}, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out.find("READ " + host + " 0"), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find("READ " + host + " "), std::string::npos) << r->out << r->err;
  }
}

// Runs the BoxChild tests in a child copy of this program: a workspace and working folder of its
// own, the key in its start-up environment, as this account or, with `otherAccount`, as uid and
// gid 65534 (through setpriv, as root only).
void runBoxChild(bool otherAccount) {
  // Neither kind of child starts box children of its own.
  if (inBoxChild() || inChild()) GTEST_SKIP() << "this is a child";
  if (otherAccount && ::geteuid() != 0) GTEST_SKIP() << "starting a child as another account needs root";
  platform::TempDir dir("boxchild");
  // The resolved folder is used, so the paths handed to the child hold no links.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string top = std::string(real) + "/box";
  for (const char* sub : {"/ws", "/cwd", "/home"}) ASSERT_TRUE(platform::MkdirAll(top + sub).ok());
  if (otherAccount) {
    // Mode 0711 lets account 65534 pass through the temporary folder to its own subfolders without
    // listing it.
    ASSERT_EQ(::chmod(real, 0711), 0);
    for (const char* sub : {"", "/ws", "/cwd", "/home"})
      ASSERT_EQ(::chown((top + sub).c_str(), 65534, 65534), 0);
  }
  std::random_device rd;
  std::string key;
  // A fresh 64-digit hexadecimal key for each run.
  for (int i = 0; i < 64; ++i) key += "0123456789abcdef"[rd() % 16];
  platform::RunOptions o;
  o.dir = top + "/cwd";
  o.timeout = std::chrono::minutes(10);
  // The other key and mode variables are given as "", which EnvBool reads as blank, so the child
  // starts with both modes off and one key name only.
  o.env = {"CORVALEN_WORKSPACE=" + top + "/ws",
           "DROVEL_WORKSPACE=",
           std::string(kBoxChild) + "=1",
           "HOME=" + top + "/home",
           "PATH=/usr/local/bin:/usr/bin:/bin",
           "CORVALEN_ENCRYPTION_KEY=" + key,
           "DROVEL_ENCRYPTION_KEY=",
           "CORVALEN_SAFE_MODE=",
           "DROVEL_SAFE_MODE=",
           "CORVALEN_MEDICAL_STRICT=",
           "CORVALEN_HIPAA_STRICT=",
           "DROVEL_HIPAA_STRICT="};
  std::string self = platform::ExecutablePath();
  std::vector<std::string> args = {"--gtest_filter=BoxChild.*"};
  std::string program = self;
  if (otherAccount) {
    auto setpriv = platform::LookPath("setpriv");
    if (!setpriv) GTEST_SKIP() << "no setpriv to start a child as another account";
    program = *setpriv;
    // setpriv sets the real and effective user and group to 65534 and drops the extra groups
    // before starting this program.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", self, "--gtest_filter=BoxChild.*"};
  }
  auto r = platform::RunProgram(program, args, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  // A child that skipped every test with none passed is taken as a skip here, carrying the line
  // that names the kernel's reason.
  if (r->out.find("[  SKIPPED ]") != std::string::npos &&
      r->out.find("[  PASSED  ] 0 tests") != std::string::npos) {
    size_t at = r->out.find("the kernel makes no box here");
    GTEST_SKIP() << (at == std::string::npos ? r->out : r->out.substr(at, r->out.find('\n', at) - at));
  }
  // All four BoxChild tests must pass in the child.
  EXPECT_NE(r->out.find("[  PASSED  ] 4 tests"), std::string::npos) << r->out;
}

// The box tests as the account running this program.
TEST(RunCommandBox, AsThisAccount) { runBoxChild(false); }
// The box tests as account 65534; skipped unless running as root.
TEST(RunCommandBox, AsAnotherAccount) { runBoxChild(true); }

TEST(Workspace, RunInChild) {
  // Starts the child that runs the ChildWorkspace tests with a workspace root of its own.
  if (inChild()) GTEST_SKIP() << "this is the child";
  testsupport::RunWorkspaceChild("agentws", "CORVALEN_AGENT_FILES_CHILD", 5);
}

}  // namespace
}  // namespace tools::agent
