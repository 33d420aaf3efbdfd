// Running outside programs: always an argument list (never a shell), captured output, and an
// optional deadline that kills the child's whole process group.
//
//   platform::RunOptions o; o.timeout = std::chrono::seconds(90);
//   auto r = platform::RunProgram("/usr/bin/tesseract", {"in.png", "stdout"}, o);
//   if (r && r->exit_code == 0) use(r->out);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/stop.h"

namespace platform {

struct RunOptions {
  std::string dir{};                                 // working folder; empty: ours
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it runs
  std::string input{};                               // written to the child's standard input
  // Extra "NAME=value" entries on top of ours. Ours never carries CORVALEN_ENCRYPTION_KEY or
  // DROVEL_ENCRYPTION_KEY: no child inherits the encryption key, only one named here gets it.
  std::vector<std::string> env{};
  size_t max_output = 256u << 20;  // each captured stream is cut at this size
  // The most address space the child may take, in bytes (its RLIMIT_AS); 0: ours. A child
  // that reaches it fails to allocate, which it reports as its own error, instead of taking the
  // machine's memory. Never raises a lower limit this process already runs under.
  uint64_t max_memory = 0;
  // The most CPU time the child may use, in whole seconds (its RLIMIT_CPU); 0: ours. A child
  // that reaches it ends by SIGXCPU (RunResult::signal), and by SIGKILL a second later. Unlike
  // the deadline it does not run faster on an idle machine than on a busy one. Never raises a
  // lower limit this process already runs under.
  uint64_t max_cpu_seconds = 0;
  // Runs the child in a user namespace of its own, so it holds no capability over anything
  // outside it: it cannot trace, read the memory of, or enter the namespaces of any process
  // outside. Root's child keeps root's user and group for its files (both mapped to themselves);
  // an ordinary account's child is left unmapped (it and the owners of files show as the overflow
  // id 65534), which changes nothing of what it may read or write. Where the kernel refuses the
  // namespace nothing runs: kind kNoIsolation and the step ("user namespace: unshare: operation
  // not permitted").
  bool own_user_namespace = false;
  // Keeps the child off every network: in a user namespace of its own (as above, root included),
  // with network and IPC namespaces that hold only its own loopback (brought up), and a
  // system-call filter that refuses every socket but that namespace's Internet and netlink ones,
  // so no Unix socket that another process made (a forwarder reached by its path) and no vsock is
  // reachable either, and io_uring. No program it runs can gain privileges. The kernel keeps all
  // of it, whatever program the child runs. Where any step cannot be made nothing runs: kind
  // kNoIsolation and the step ("network namespace: unshare: operation not permitted").
  bool no_network = false;
  // When set, the child may write, create, rename, link and remove files only beneath these
  // folders (which must exist) and write into /dev/null, /dev/zero and /dev/full, kept by
  // Landlock; it may still read and run what its account may. On a kernel whose Landlock scopes
  // signals (ABI 6 on) it can signal no process outside its own box either. Where the kernel has
  // no Landlock, or one that cannot keep truncation out, nothing runs: kind kNoIsolation and the
  // reason.
  std::optional<std::vector<std::string>> writable_only{};
};

struct RunResult {
  int exit_code = -1;      // the child's exit status; -1 when it ended by a signal
  bool timed_out = false;  // killed at the deadline
  bool stopped = false;    // killed because the process is stopping (RequestStop)
  int signal = 0;          // the signal that ended it (SIGKILL at the deadline); 0 if it exited
  bool core_dumped = false;
  std::string out;  // standard output
  std::string err;  // standard error

  // How the run ended, as one error text: "" after exit status 0, else "exit status 2",
  // "signal: killed", "signal: segmentation fault (core dumped)", "stopped".
  std::string ErrorText() const;
};

// Runs `program` (a path, or a name looked up on the search path) with `args` and waits for it.
// Before the first child starts, this process makes itself unreadable to its children (not
// dumpable: no child of the same account can read its memory through /proc or trace it; with a
// user namespace of their own, root's children cannot either), and no child inherits a
// descriptor beyond its standard streams.
// Fails only when the program cannot be started (`exec: "name": executable file not found in
// $PATH`, "fork/exec PATH: permission denied", "chdir DIR: no such file or directory"); a
// non-zero exit, a signal or the deadline are reported in the result, with what was captured
// up to then.
// At the deadline the whole process group (children and grandchildren) is killed and the call
// returns promptly; so it is when a stop is requested (RequestStop, result `stopped`), and once
// one is, no program starts any more (`exec: "name": the program is stopping`, kind "stopped"). The child is
// killed by the kernel when the thread that started it dies, so it never outlives us, not even a SIGKILL of
// this process. When the program ends but something it started keeps its output open, the output is read for
// another half second and the call returns (that process is left alone). Children get default signal handling
// whatever ours is. Safe to call from several threads.
Result<RunResult> RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {});

// The full path of an executable found on PATH; a name holding "/" is checked as given. Never a
// program from the working folder: a hit through a relative PATH entry (".", or an empty one)
// fails with `exec: "name": cannot run executable found relative to current directory`, so a
// file planted in the folder the user stands in never runs in place of the real program. Fails
// with `exec: "name": executable file not found in $PATH` (kind "not_found").
Result<std::string> LookPath(const std::string& name);

// Kills the process groups of every child RunProgram is still waiting for. Safe to call from a
// signal handler: a process that is being stopped calls it so no outside program outlives it.
void KillRunningPrograms() noexcept;

// Starts a program without waiting for it, its standard streams on /dev/null; a thread of its
// own reaps it when it ends. No deadline: for openers (xdg-open) that return quickly by design.
Status StartProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
