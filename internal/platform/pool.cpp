#include "internal/platform/pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/platform/log.h"
#include "internal/platform/process.h"

namespace platform {
namespace {

std::atomic<int> gWorkersForTest{0};
std::atomic<size_t> gHeldBytesForTest{0};

// The results waiting for their turn hold at most this many bytes (and the messages logged with
// them); past it no new item starts until the caller has taken some.
constexpr size_t kHeldBytes = size_t{256} << 20;
// The most items between the one handed back and the last one started, whatever they hold: the
// ring of slots is this long.
constexpr size_t kMaxAhead = 4096;

// Set on the threads of a run: a run started from inside one works on that thread alone, so
// runs within runs never multiply the threads.
thread_local bool tOnWorker = false;
thread_local bool tSideBySide = false;

size_t heldBudget() {
  size_t b = gHeldBytesForTest.load();
  return b > 0 ? b : kHeldBytes;
}

// What the workers and the calling thread share. Item i lives in slot i % ahead from the time it
// starts until it is handed back.
struct orderedRun {
  std::mutex mu;
  std::condition_variable changed;
  size_t next = 0;       // the next item to start
  size_t delivered = 0;  // the next item to hand back
  size_t held = 0;       // bytes the finished items not yet handed back hold
  bool stop = false;
  std::vector<char> done;             // per slot: the item's work has finished
  std::vector<size_t> bytes;          // per slot: what its result and messages hold
  std::vector<std::string> messages;  // per slot: what the item wrote to standard error
  std::vector<std::exception_ptr> failures;
};

void workLoop(orderedRun& run, size_t count, size_t ahead, size_t budget,
              const std::function<size_t(size_t, size_t)>& task) {
  tOnWorker = true;
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock<std::mutex> lock(run.mu);
      // The item being waited for always starts (items start in order, so it is never behind
      // a later one); a later one only while the results waiting are within the budget.
      run.changed.wait(lock, [&] {
        return run.stop || StopRequested() || run.next >= count ||
               (run.next < run.delivered + ahead && (run.next == run.delivered || run.held < budget));
      });
      if (run.stop || StopRequested() || run.next >= count) return;
      i = run.next++;
    }
    const size_t s = i % ahead;
    std::string messages;
    std::exception_ptr failure;
    size_t bytes = 0;
    {
      log::Capture capture;
      try {
        bytes = task(i, s);
      } catch (...) {
        failure = std::current_exception();
      }
      messages = capture.Take();
    }
    std::lock_guard<std::mutex> lock(run.mu);
    bytes += messages.size();
    run.messages[s] = std::move(messages);
    run.failures[s] = failure;
    run.bytes[s] = bytes;
    run.held += bytes;
    run.done[s] = 1;
    run.changed.notify_all();
  }
}

void runHere(size_t count, size_t ahead, const std::function<size_t(size_t, size_t)>& task,
             const std::function<bool(size_t, size_t)>& ready) {
  for (size_t i = 0; i < count && !StopRequested(); i++) {
    task(i, i % ahead);
    if (StopRequested() || !ready(i, i % ahead)) return;
  }
}

}  // namespace

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int PoolWorkers() {
  if (int n = gWorkersForTest.load(); n > 0) return n;
  return ProcessorCount();
}

bool InSideBySideRun() { return tSideBySide; }

bool OnPoolWorker() { return tOnWorker; }

SideBySideMark::SideBySideMark(bool on) : was_(tSideBySide) { tSideBySide = on; }
SideBySideMark::~SideBySideMark() { tSideBySide = was_; }

void ForEachIndex(size_t count, size_t workers, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  const bool sideBySide = workers > 1 && count > 1;
  auto work = [&] {
    const bool was = tSideBySide;
    tSideBySide = was || sideBySide;
    try {
      for (size_t i = 0; !StopRequested() && (i = next.fetch_add(1)) < count;) job(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!failure) failure = std::current_exception();
      next.store(count);
    }
    tSideBySide = was;
  };
  std::vector<std::thread> threads;
  // Joined on every way out, an exception of this thread's own included.
  struct joiner {
    std::vector<std::thread>& threads;
    ~joiner() {
      for (auto& t : threads) t.join();
    }
  } join{threads};
  try {
    threads.reserve(workers);
    for (size_t k = 1; k < std::min(count, workers); k++) threads.emplace_back(work);
  } catch (const std::exception&) {
    // No more threads to be had: the ones started and this one share the work.
  }
  work();
  for (auto& t : threads) t.join();
  threads.clear();
  if (failure) std::rethrow_exception(failure);
}

namespace internal {

void SetPoolWorkersForTest(int workers) { gWorkersForTest.store(workers > 0 ? workers : 0); }

void SetPoolHeldBytesForTest(size_t bytes) { gHeldBytesForTest.store(bytes); }

size_t PoolAhead(size_t count) { return std::clamp<size_t>(count, 1, kMaxAhead); }

void RunOrdered(size_t count, size_t ahead, const std::function<size_t(size_t, size_t)>& task,
                const std::function<bool(size_t, size_t)>& ready) {
  ahead = std::max<size_t>(ahead, 1);
  const size_t workers = std::min<size_t>({static_cast<size_t>(PoolWorkers()), count, ahead});
  if (workers <= 1 || tOnWorker) return runHere(count, ahead, task, ready);

  orderedRun run;
  run.done.assign(ahead, 0);
  run.bytes.assign(ahead, 0);
  run.messages.resize(ahead);
  run.failures.resize(ahead);
  std::vector<std::thread> threads;
  // A stop wakes the workers waiting for room, so they end instead of starting more.
  OnStop wake([&run] {
    std::lock_guard<std::mutex> lock(run.mu);
    run.changed.notify_all();
  });
  // Whatever way this returns, the workers are stopped and joined first: no item outlives the
  // run, and no child program outlives the thread that waits for it.
  struct joiner {
    orderedRun& run;
    std::vector<std::thread>& threads;
    ~joiner() {
      {
        std::lock_guard<std::mutex> lock(run.mu);
        run.stop = true;
      }
      run.changed.notify_all();
      for (auto& t : threads) t.join();
    }
  } join{run, threads};
  const size_t budget = heldBudget();
  threads.reserve(workers);
  for (size_t w = 0; w < workers; w++) {
    try {
      threads.emplace_back(workLoop, std::ref(run), count, ahead, budget, std::cref(task));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running do the work
    }
  }
  if (threads.empty()) return runHere(count, ahead, task, ready);

  for (size_t i = 0; i < count; i++) {
    const size_t s = i % ahead;
    std::string messages;
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(run.mu);
      run.changed.wait(lock, [&] { return run.done[s] != 0 || StopRequested(); });
      // After a stop nothing is handed back: the item may have been cut short by it.
      if (StopRequested()) return;
      run.done[s] = 0;
      run.held -= run.bytes[s];
      run.bytes[s] = 0;
      messages.swap(run.messages[s]);
      failure = run.failures[s];
      run.failures[s] = nullptr;
    }
    log::Message(messages);
    if (failure) std::rethrow_exception(failure);
    if (!ready(i, s)) return;
    {
      std::lock_guard<std::mutex> lock(run.mu);
      run.delivered = i + 1;
    }
    run.changed.notify_all();
  }
}

}  // namespace internal

struct SideTask::State {
  std::thread thread;
};

SideTask::~SideTask() {
  Join();
  delete state_;
}

bool SideTask::Start(std::function<void()> work) {
  Join();
  if (state_ == nullptr) state_ = new State();
  try {
    state_->thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void SideTask::Join() {
  if (state_ != nullptr && state_->thread.joinable()) state_->thread.join();
}

}  // namespace platform
