#include "internal/platform/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/files_internal.h"
#include "internal/platform/process.h"

namespace platform {

namespace {

// The stop: a flag, the signal that asked for it, and a pipe that becomes readable when the flag
// is set (so every wait in RunProgram and the stop's own thread wake at once).
std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopSignal{0};
int gStopPipe[2] = {-1, -1};
int gDevNull = -1;  // opened before any signal, so the handler only has to dup2 it

// Opens the stop's pipe once; safe to call from any thread before the first signal.
void openStopPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
  });
}

}  // namespace

void RequestStop() noexcept {
  gStopRequested.store(true);
  if (gStopPipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(gStopPipe[1], &c, 1);
    (void)ignored;
  }
}

bool StopRequested() noexcept { return gStopRequested.load(); }

namespace {

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  int expected = 0;
  if (!gStopSignal.compare_exchange_strong(expected, sig) || gStopRequested.load()) {
    // A second signal ends the process at once.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  // Standard output goes nowhere from now on: a write blocked on a full pipe is restarted on
  // /dev/null and ends, and whatever the stopped command still prints waits for nobody.
  if (gDevNull >= 0) ::dup2(gDevNull, STDOUT_FILENO);
  RequestStop();
  errno = saved;
}

// The callbacks of the OnStop objects alive, and the thread that runs them when a stop comes.
struct stopCallbacks {
  std::mutex mu;
  std::condition_variable idle;
  std::map<uint64_t, std::function<void()>> fns;
  uint64_t next = 1;
  uint64_t running = 0;  // the id of the callback under way, 0 for none
  bool fired = false;    // the stop came: callbacks registered later run at once
};

stopCallbacks& callbacks() {
  static stopCallbacks* c = new stopCallbacks;  // lives as long as the process: never destroyed
  return *c;
}

// Runs fn as the callback `id`, the lock held by `lock` released meanwhile.
void runCallback(stopCallbacks& c, std::unique_lock<std::mutex>& lock, uint64_t id,
                 std::function<void()> fn) {
  c.running = id;
  lock.unlock();
  try {
    fn();
  } catch (...) {
    // A callback that fails has done what it could; the stop goes on.
  }
  lock.lock();
  c.running = 0;
  c.idle.notify_all();
}

void startStopThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    openStopPipe();
    // Detached on purpose: it only waits for the stop and runs the callbacks; it never ends the
    // process (the main thread does), so nothing waits for it.
    std::thread([] {
      while (!StopRequested()) {
        pollfd p{gStopPipe[0], POLLIN, 0};
        ::poll(&p, gStopPipe[0] >= 0 ? 1 : 0, 200);
      }
      stopCallbacks& c = callbacks();
      std::unique_lock<std::mutex> lock(c.mu);
      c.fired = true;
      while (!c.fns.empty()) {
        auto it = c.fns.begin();
        uint64_t id = it->first;
        std::function<void()> fn = std::move(it->second);
        c.fns.erase(it);
        runCallback(c, lock, id, std::move(fn));
      }
    }).detach();
  });
}

}  // namespace

void InstallStopSignals() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  openStopPipe();
  gDevNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void EndIfStopped() noexcept {
  if (!StopRequested()) return;
  KillRunningPrograms();
  // The command cleaned up its temporaries on its way here: its record of them goes too.
  internal::DropRunRecord();
  std::fflush(stdout);
  std::fflush(stderr);
  int sig = gStopSignal.load();
  if (sig == 0) sig = SIGTERM;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

OnStop::OnStop(std::function<void()> fn) {
  startStopThread();
  stopCallbacks& c = callbacks();
  std::unique_lock<std::mutex> lock(c.mu);
  id_ = c.next++;
  if (c.fired) {
    runCallback(c, lock, id_, std::move(fn));
    return;
  }
  c.fns.emplace(id_, std::move(fn));
  lock.unlock();
  // A stop that came before the callback was in the list is not missed: the thread reads the
  // list only after the flag is set.
}

OnStop::~OnStop() {
  stopCallbacks& c = callbacks();
  std::unique_lock<std::mutex> lock(c.mu);
  c.fns.erase(id_);
  c.idle.wait(lock, [&] { return c.running != id_; });
}

namespace internal {

int StopWakeFd() noexcept { return gStopPipe[0]; }

}  // namespace internal

}  // namespace platform
