// The stop: how a running command is asked to end (Ctrl+C, SIGTERM, SIGHUP or a request of our
// own) and how it ends once it has cleaned up. RunProgram (process.h) ends its child when a stop
// comes and starts none after it.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The stop: the one owner of stopping in the process. `RequestStop` (safe in a signal handler)
// sets the flag every long step checks, makes every RunProgram call end its child and return,
// refuses every program started after it (kind "stopped") and wakes the OnStop callbacks.
// `InstallStopSignals` makes Ctrl+C, SIGTERM and SIGHUP request the stop; from then on standard
// output goes to /dev/null (a write blocked on a full pipe ends, and nothing the stopped command
// would still print waits for a reader), and a second signal ends the process at once. Nothing
// ends the process behind the command's back: the command returns through its cleanup
// (temporary folders, temporaries of writers, children) and `EndIfStopped`, on the main thread,
// ends it as by the signal.
void RequestStop() noexcept;
bool StopRequested() noexcept;
void InstallStopSignals();

// After a stop: ends the process as by its signal (the signal's default action re-raised; exit
// 128 + N should that return), else SIGTERM's. Returns at once when no stop was requested.
// Called on the main thread once the command has cleaned up.
void EndIfStopped() noexcept;

// While it lives, `fn` runs once, on a thread of the stop's own, when a stop is requested (at
// once, on that thread, if one already was). For work that waits where no flag is looked at: a
// listener to shut, a watch to cancel. The destructor waits for a callback under way.
class OnStop {
 public:
  explicit OnStop(std::function<void()> fn);
  ~OnStop();
  OnStop(const OnStop&) = delete;
  OnStop& operator=(const OnStop&) = delete;

 private:
  uint64_t id_;
};

namespace internal {

// The read end of the stop's pipe, readable once a stop is requested (-1 until the stop's signals
// or its thread are set up): a wait that polls it wakes at once.
int StopWakeFd() noexcept;

}  // namespace internal

}  // namespace platform
