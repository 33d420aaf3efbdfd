#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/platform/errno_text.h"
#include "internal/platform/sandbox.h"
#include "internal/platform/strfmt.h"

extern char** environ;

namespace platform {

namespace {

ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kIO;
  }
}

// A program that could not be started: exec: "name": reason.
Error ExecError(const std::string& name, const std::string& reason, ErrorKind kind) {
  return Error("exec: " + Quote(name) + ": " + reason, kind);
}

// 0 when the file is a regular file with an execute bit, else an errno value.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    close_r();
    close_w();
  }
};

// argv/envp as C arrays that stay valid while the vectors live.
struct CArgs {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CArgs(std::vector<std::string> v) : store(std::move(v)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

// The settings no child inherits: the encryption key is this process's alone (a shell or a
// renderer it starts could print it, or leave it readable in /proc/PID/environ). A caller that
// means a child to have one passes it in RunOptions::env.
constexpr std::string_view kWithheldFromChildren[] = {"CORVALEN_ENCRYPTION_KEY", "DROVEL_ENCRYPTION_KEY"};

bool Withheld(std::string_view entry) {
  for (std::string_view name : kWithheldFromChildren) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return true;
  }
  return false;
}

std::vector<std::string> BuildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!Withheld(*e)) env.emplace_back(*e);
  }
  for (const auto& x : extra) {
    std::string name = x.substr(0, x.find('='));
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
        it = env.erase(it);
      } else {
        ++it;
      }
    }
    env.push_back(x);
  }
  return env;
}

// The process groups of the children RunProgram is waiting for, so that a process that is being
// stopped can take them down with it (they are in groups of their own, which a terminal's Ctrl+C
// does not reach). A slot is cleared while its child is still an unreaped zombie, so its group id
// can never belong to an unrelated process when KillRunningPrograms reads it.
constexpr int kLiveSlots = 512;
std::atomic<pid_t> gLiveGroups[kLiveSlots];

class LiveGroup {
 public:
  explicit LiveGroup(pid_t pgid) {
    for (int i = 0; i < kLiveSlots; ++i) {
      pid_t expected = 0;
      if (gLiveGroups[i].compare_exchange_strong(expected, pgid)) {
        slot_ = i;
        return;
      }
    }
  }
  ~LiveGroup() { Clear(); }
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;
  void Clear() {
    if (slot_ >= 0) gLiveGroups[slot_].store(0);
    slot_ = -1;
  }

 private:
  int slot_ = -1;
};

// The program path to execute: a name without "/" is looked up on PATH.
Result<std::string> Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return LookPath(program);
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Children start with no blocked signals and the default SIGPIPE action, whatever this
// process has set for itself.
void DefaultSignals(posix_spawnattr_t* attr, short extra_flags) {
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &def);
  posix_spawnattr_setflags(attr,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// True once the child has ended; it stays a zombie (not reaped) so its pid and process group
// id cannot be reused while we may still signal them.
bool Exited(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

// Blocks SIGPIPE on this thread while we write the child's input, so a child that closes its
// standard input early gives EPIPE instead of killing us; a pending SIGPIPE is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec zero {};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

using SteadyClock = std::chrono::steady_clock;

// How long output is still read after the child ended while something it started keeps the
// pipes open.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = CheckExecutable(name);
    if (err == 0) return name;
    if (err == EACCES) return ExecError(name, "permission denied", ErrorKind::kPermission);
    return ExecError(name, "stat " + name + ": " + ErrnoText(err), KindOf(err));
  }
  if (name.empty()) return ExecError(name, "executable file not found in $PATH", ErrorKind::kNotFound);
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t start = 0;
  bool any = !path.empty();
  while (any) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir.push_back('.');
    std::string full = dir;
    full.push_back('/');
    full.append(name);
    if (CheckExecutable(full) == 0) {
      // A program found through a relative PATH entry would run from the working folder.
      if (full[0] != '/') {
        return ExecError(name, "cannot run executable found relative to current directory",
                         ErrorKind::kNotFound);
      }
      return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return ExecError(name, "executable file not found in $PATH", ErrorKind::kNotFound);
}

namespace {

// Makes this process unreadable to its children before the first one starts: not dumpable, so
// no process of the same account without the right to trace (which a child in a user namespace
// of its own never holds over us) reads our memory through /proc/PID/mem or traces us.
void hideFromChildren() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); });
}

// In the child: every descriptor above the standard streams closes at exec, whoever opened it
// and however, so no child inherits a file or socket of ours. Safe between fork and exec.
void closeInheritedAtExec() {
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit lim {};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < top) top = lim.rlim_cur;
  for (int fd = 3; fd < static_cast<int>(top); ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// What the child writes on its error pipe when it cannot start: the step, then the errno value.
struct childFailure {
  int step = 0;
  int err = 0;
};

// A child RunProgram started: its pid and the pipes to its standard streams.
struct Child {
  pid_t pid = -1;
  Pipe in, out, err;
};

// Checks the working folder, makes the pipes and starts the program at `path` in a process group
// of its own. Fails when it cannot be started; the child that failed to exec is reaped here.
Status StartChild(const std::string& program, const std::string& path, const std::vector<std::string>& args,
                  const RunOptions& options, Child& child) {
  if (!options.dir.empty()) {
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0) {
      return Error("chdir " + options.dir + ": " + ErrnoText(errno), KindOf(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Error("chdir " + options.dir + ": not a directory", ErrorKind::kIO);
  }

  Pipe& in = child.in;
  Pipe& out = child.out;
  Pipe& err = child.err;
  if (!out.open() || !err.open() || !in.open()) return Error("pipe: " + ErrnoText(errno), ErrorKind::kIO);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CArgs cargv(std::move(argv));
  CArgs cenv(BuildEnv(options.env));

  // fork and exec rather than posix_spawn: between the two the child asks the kernel to kill it
  // when we die (PR_SET_PDEATHSIG), so a vasquil killed outright (SIGKILL, a crash) never leaves
  // a renderer running without a deadline. Between fork and exec only async-signal-safe calls.
  Pipe execErr;
  if (!execErr.open()) return Error("pipe: " + ErrnoText(errno), ErrorKind::kIO);
  const pid_t parent = ::getpid();
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  char** childArgv = cargv.get();
  char** childEnv = cenv.get();
  const uint64_t maxMemory = options.max_memory;
  const uint64_t maxCPU = options.max_cpu_seconds;
  // The child's box is made ready here: the Landlock rules (whose failure is ours to report) and
  // the socket filter; the child only enters them.
  internal::childBox box;
  box.noNetwork = options.no_network;
  box.userNamespace = options.own_user_namespace || options.no_network;
  box.mapRoot = ::geteuid() == 0;
  if (box.noNetwork) {
    box.socketFilter = internal::socketFilter();
    if (box.socketFilter == nullptr)
      return Error("socket filter: not written for this processor", ErrorKind::kNoIsolation);
  }
  FileDesc ruleset;
  if (options.writable_only) {
    auto made = internal::landlockRuleset(*options.writable_only);
    if (!made) return made.error();
    ruleset = std::move(*made);
    box.landlockRuleset = ruleset.get();
  }
  hideFromChildren();
  pid_t pid = ::fork();
  if (pid < 0) return Error("fork/exec " + path + ": " + ErrnoText(errno), KindOf(errno));
  if (pid == 0) {
    auto failAt = [&](internal::boxStep step, int err) {
      childFailure f{static_cast<int>(step), err};
      ssize_t ignored = ::write(execErr.w, &f, sizeof f);
      (void)ignored;
      ::_exit(127);
    };
    auto failChild = [&](int err) { failAt(internal::boxStep::kNone, err); };
    // Its own process group, so the deadline can take down everything it started.
    ::setpgid(0, 0);
    // The namespace comes before the death signal: a new user namespace changes the child's
    // credentials, which clears a death signal asked for earlier.
    internal::boxStep step = internal::boxStep::kNone;
    if (int err = internal::enterNamespaces(box, &step); err != 0) failAt(step, err);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // we died before the request took hold
    // No blocked signals and the default SIGPIPE action, whatever this process set for itself.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    auto onto = [&](int fd, int target) {
      if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
      } else if (::dup2(fd, target) < 0) {
        failChild(errno);
      }
    };
    onto(in.r, STDIN_FILENO);
    onto(out.w, STDOUT_FILENO);
    onto(err.w, STDERR_FILENO);
    if (dir != nullptr && ::chdir(dir) != 0) failChild(errno);
    if (maxMemory > 0) {
      // Only ever lowered (RLIM_INFINITY is the largest value): a limit we run under stays.
      struct rlimit lim {};
      if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur > maxMemory) {
        lim.rlim_cur = static_cast<rlim_t>(maxMemory);
        ::setrlimit(RLIMIT_AS, &lim);
      }
    }
    if (maxCPU > 0) {
      struct rlimit lim {};
      if (::getrlimit(RLIMIT_CPU, &lim) == 0 && lim.rlim_cur > maxCPU) {
        lim.rlim_cur = static_cast<rlim_t>(maxCPU);
        if (lim.rlim_max > maxCPU + 1) lim.rlim_max = static_cast<rlim_t>(maxCPU + 1);
        ::setrlimit(RLIMIT_CPU, &lim);
      }
    }
    // Last before the exec: the filter and the rules hold for the program from its first step.
    if (int err = internal::enterRestrictions(box, &step); err != 0) failAt(step, err);
    closeInheritedAtExec();
    ::execve(path.c_str(), childArgv, childEnv);
    failChild(errno);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before we ever signal it
  execErr.close_w();
  {
    childFailure f;
    ssize_t n;
    while ((n = ::read(execErr.r, &f, sizeof f)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof f)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      const auto step = static_cast<internal::boxStep>(f.step);
      if (step != internal::boxStep::kNone)
        return Error(internal::boxStepText(step) + ": " + ErrnoText(f.err), ErrorKind::kNoIsolation);
      return Error("fork/exec " + path + ": " + ErrnoText(f.err), KindOf(f.err));
    }
  }
  child.pid = pid;
  return OkStatus();
}

// One wait for a child: its pipes and pidfd, the input written so far, and the times that end
// the wait (the deadline, and the grace for the output after the child's end).
class childWait {
 public:
  childWait(Child& child, const RunOptions& options, RunResult& result)
      : child_(child), options_(options), result_(result) {}

  // Feeds the child its input and captures its output until it has ended and its output is read
  // (or the grace after its end is over), the deadline passes or a stop comes; the last two kill
  // its process group. The child is left unreaped.
  void Run() {
    start();
    while (child_.out.r >= 0 || child_.err.r >= 0 || !exited_) {
      const auto now = SteadyClock::now();
      if (over(now)) break;
      fillPollSet();
      const int pr = ::poll(fds_, static_cast<nfds_t>(nf_), static_cast<int>(waitMs(now)));
      if (pr < 0 && errno != EINTR) break;
      readInto(iOut_, child_.out, result_.out, pr);
      readInto(iErr_, child_.err, result_.err, pr);
      feedInput(pr);
      noteExit(pr);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    child_.in.close_w();
    child_.out.close_r();
    child_.err.close_r();
  }

 private:
  // Our ends of the pipes only; the input without a text to give is closed at once, else it is
  // written as the child takes it.
  void start() {
    child_.in.close_r();
    child_.out.close_w();
    child_.err.close_w();
    if (options_.timeout) deadline_ = SteadyClock::now() + *options_.timeout;
    pidfd_ = OpenPidfd(child_.pid);
    if (options_.input.empty()) {
      child_.in.close_w();
    } else {
      ::fcntl(child_.in.w, F_SETFL, ::fcntl(child_.in.w, F_GETFL) | O_NONBLOCK);
    }
  }

  void killGroup() {
    ::kill(-child_.pid, SIGKILL);
    ::kill(child_.pid, SIGKILL);
  }

  // True once the wait ends: at the deadline or a stop (the group killed), once the child has
  // ended and its output is read, or when the grace after its end is over.
  bool over(SteadyClock::time_point now) {
    if (deadline_ && now >= *deadline_) {
      killGroup();
      result_.timed_out = true;
      return true;
    }
    if (StopRequested()) {
      killGroup();
      result_.stopped = true;
      return true;
    }
    if (exited_ && child_.out.r < 0 && child_.err.r < 0) return true;
    if (exited_ && !drainUntil_) drainUntil_ = now + kDrainGrace;
    return drainUntil_ && now >= *drainUntil_;
  }

  // What the poll waits for: the stop's wake, the output, room for the input, the child's end.
  void fillPollSet() {
    nf_ = 0;
    iOut_ = iErr_ = iIn_ = iPid_ = -1;
    if (const int stopFd = internal::StopWakeFd(); stopFd >= 0) fds_[nf_++] = {stopFd, POLLIN, 0};
    if (child_.out.r >= 0) {
      iOut_ = nf_;
      fds_[nf_++] = {child_.out.r, POLLIN, 0};
    }
    if (child_.err.r >= 0) {
      iErr_ = nf_;
      fds_[nf_++] = {child_.err.r, POLLIN, 0};
    }
    if (child_.in.w >= 0) {
      iIn_ = nf_;
      fds_[nf_++] = {child_.in.w, POLLOUT, 0};
    }
    if (pidfd_ >= 0 && !exited_) {
      iPid_ = nf_;
      fds_[nf_++] = {pidfd_, POLLIN, 0};
    }
  }

  // How long one poll may wait: a second, up to the nearer of the deadline and the end of the
  // grace. Without a pidfd the child's end is noticed by checking every 20 ms.
  long waitMs(SteadyClock::time_point now) const {
    long ms = (pidfd_ >= 0 || exited_) ? 1000 : 20;
    auto limit = deadline_ ? deadline_ : drainUntil_;
    if (drainUntil_ && deadline_ && *drainUntil_ < *deadline_) limit = drainUntil_;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now).count() + 1;
      if (left < ms) ms = left;
    }
    return ms;
  }

  // Appends what one output stream has, up to the cap; its end (or a failure) closes it.
  void readInto(int idx, Pipe& p, std::string& dst, int pr) {
    if (idx < 0 || pr <= 0 || (fds_[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    ssize_t n = ::read(p.r, buf_, sizeof buf_);
    if (n > 0) {
      size_t room = options_.max_output > dst.size() ? options_.max_output - dst.size() : 0;
      dst.append(buf_, std::min(room, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      p.close_r();
    }
  }

  // Writes what the child's input has room for; once all is written, or the child closed its
  // end, the input is closed.
  void feedInput(int pr) {
    if (iIn_ < 0 || pr <= 0 || fds_[iIn_].revents == 0) return;
    if (fds_[iIn_].revents & (POLLERR | POLLHUP)) {
      child_.in.close_w();
      return;
    }
    ssize_t n = ::write(child_.in.w, options_.input.data() + inputPos_, options_.input.size() - inputPos_);
    if (n > 0) {
      inputPos_ += static_cast<size_t>(n);
      if (inputPos_ >= options_.input.size()) child_.in.close_w();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      child_.in.close_w();  // the child closed its input (EPIPE): the rest is not wanted
    }
  }

  void noteExit(int pr) {
    if (exited_) return;
    if (iPid_ >= 0 && pr > 0 && (fds_[iPid_].revents & POLLIN))
      exited_ = Exited(child_.pid);
    else if (pidfd_ < 0 || pr == 0)
      exited_ = Exited(child_.pid);
  }

  Child& child_;
  const RunOptions& options_;
  RunResult& result_;
  int pidfd_ = -1;
  size_t inputPos_ = 0;
  bool exited_ = false;
  std::optional<SteadyClock::time_point> deadline_, drainUntil_;
  pollfd fds_[5];
  int nf_ = 0, iOut_ = -1, iErr_ = -1, iIn_ = -1, iPid_ = -1;
  char buf_[65536];
};

// Feeds the child its input and captures its output until it has ended and its output is read
// (or the grace after its end is over), the deadline passes or a stop comes; the last two kill
// its process group. The child is left unreaped.
void WaitForChild(Child& child, const RunOptions& options, RunResult& result) {
  childWait(child, options, result).Run();
}

// Reaps the child, its group first taken off the list a stop kills, and records how it ended.
void ReapChild(pid_t pid, LiveGroup& live, RunResult& result) {
  int status = 0;
  bool core = false;
  live.Clear();
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  result.exit_code = -1;
  if (status != -1 && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    core = WCOREDUMP(status);
  }
  if (result.timed_out || result.stopped) {
    result.exit_code = -1;
    result.signal = SIGKILL;
  }
  result.core_dumped = core;
}

}  // namespace

Result<RunResult> RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options) {
  if (StopRequested()) return ExecError(program, "the program is stopping", ErrorKind::kStopped);
  auto resolved = Resolve(program);
  if (!resolved) return resolved.error();

  SigpipeGuard sigpipe;
  Child child;
  if (Status started = StartChild(program, *resolved, args, options, child); !started.ok())
    return started.error();
  LiveGroup live(child.pid);
  RunResult result;
  WaitForChild(child, options, result);
  ReapChild(child.pid, live, result);
  return result;
}

std::string RunResult::ErrorText() const {
  if (stopped) return "stopped";
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    std::string s = name ? name : ("signal " + std::to_string(signal));
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
      s[0] = static_cast<char>(s[0] + 32);
    }
    s = "signal: " + s;
    if (core_dumped) s += " (core dumped)";
    return s;
  }
  if (exit_code == 0) return "";
  return "exit status " + std::to_string(exit_code);
}

void KillRunningPrograms() noexcept {
  for (auto& slot : gLiveGroups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

Status StartProgram(const std::string& program, const std::vector<std::string>& args) {
  auto resolved = Resolve(program);
  if (!resolved) return resolved.error();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CArgs cargv(std::move(argv));
  CArgs cenv(BuildEnv({}));
  pid_t pid = -1;
  hideFromChildren();
  {
    SpawnSetup sp;
    // Standard streams go to /dev/null: the program outlives any reader we could give it.
    posix_spawn_file_actions_addopen(&sp.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&sp.fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&sp.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    DefaultSignals(&sp.attr, 0);
    int rc = ::posix_spawn(&pid, resolved->c_str(), &sp.fa, &sp.attr, cargv.get(), cenv.get());
    if (rc != 0) return Error("fork/exec " + *resolved + ": " + ErrnoText(rc), KindOf(rc));
  }
  // Reaped by a waiter of its own, so no zombie stays behind and SIGCHLD keeps its default.
  std::thread([pid]() {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return OkStatus();
}

}  // namespace platform
