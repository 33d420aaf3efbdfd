// The `watch` command: one inbox watch in the foreground until Ctrl+C, a termination request,
// or the end of its once mode. Signals only wake a task through a pipe; that task cancels the
// watch, which ends at its next check (between polls, or between two files of a pass).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/env.h"
#include "internal/tools/filing/watch.h"

namespace vasquil {
namespace {

constexpr char kUsageLines[] =
    "\n"
    "  vasquil watch /path/to/inbox\n"
    "  vasquil watch /path/to/inbox --file-them\n"
    "  vasquil watch /path/to/inbox --sheet \"/path/Corvalen sheet.xlsx\"\n"
    "  vasquil watch /path/to/inbox --once\n";

// The write end of the pipe the signal handler writes to; -1 while no watch listens.
volatile sig_atomic_t gSignalFd = -1;

void onStopSignal(int) {
  int saved = errno;
  int fd = gSignalFd;
  if (fd >= 0) {
    char c = 's';
    ssize_t n = ::write(fd, &c, 1);
    (void)n;
  }
  errno = saved;
}

// Ctrl+C and termination requests cancel the watch for as long as this object lives; the
// previous handlers come back when it goes.
class StopSignals {
 public:
  explicit StopSignals(tools::filing::WatchCancel& cancel) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);  // a full pipe never blocks the handler
    // The handlers go in before the task starts: a notice that comes first waits in the pipe,
    // and a running task tells that the watch listens.
    gSignalFd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    task_ = std::thread([this, &cancel] {
      char c = 0;
      while (true) {
        ssize_t n = ::read(fds_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == 'q') return;
        cancel.Cancel();  // later notices only repeat it
      }
    });
  }

  ~StopSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    gSignalFd = -1;
    if (task_.joinable()) {
      char c = 'q';
      ssize_t n = -1;
      do {
        n = ::write(fds_[1], &c, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) {
        // The pipe is full of notices: closing the write end ends the task's reads.
        ::close(fds_[1]);
        fds_[1] = -1;
      }
      task_.join();
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::thread task_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
};

}  // namespace

int runWatch(const Args& args) {
  FlagSet fs("watch");
  bool* fileThem = fs.Bool("file-them", false, "move files with tidy rules (undo file written first)");
  std::string* sheet = fs.String("sheet", "", "spreadsheet path (default: <folder>/Corvalen sheet.xlsx)");
  bool* once = fs.Bool("once", false, "process stable files now and exit");
  std::string* pack = fs.String("pack", platform::Getenv("CORVALEN_PACKS"), "optional field pack");
  if (auto code = fs.Parse(args)) return *code;
  std::string folder = fs.Arg(0);
  if (folder.empty()) {
    std::fputs("watch: folder path required\n", stderr);
    std::fputs(kUsageLines, stderr);
    return 2;
  }

  tools::filing::WatchCancel cancel;
  platform::Status st;
  {
    StopSignals signals(cancel);
    tools::filing::WatchConfig cfg;
    cfg.Root = folder;
    cfg.FileThem = *fileThem;
    cfg.SheetPath = *sheet;
    cfg.Pack = *pack;
    cfg.Once = *once;
    cfg.Stdout = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
    st = tools::filing::RunWatch(cancel, cfg);
    cancel.Cancel();
  }
  if (!st) {
    std::fprintf(stderr, "watch: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vasquil
