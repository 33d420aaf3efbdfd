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

namespace platform {
namespace {

std::atomic<int> gWorkersForTest{0};

// Set on the threads of a run: a run started from inside one works on that thread alone, so
// runs within runs never multiply the threads.
thread_local bool tOnWorker = false;

// What the workers and the calling thread share. Item i lives in slot i % window from the
// time it starts until it is handed back.
struct orderedRun {
  std::mutex mu;
  std::condition_variable changed;
  size_t next = 0;       // the next item to start
  size_t delivered = 0;  // the next item to hand back
  bool stop = false;
  std::vector<char> done;             // per slot: the item's work has finished
  std::vector<std::string> messages;  // per slot: what the item wrote to standard error
  std::vector<std::exception_ptr> failures;
};

void workLoop(orderedRun& run, size_t count, size_t window, const std::function<void(size_t, size_t)>& task) {
  tOnWorker = true;
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock<std::mutex> lock(run.mu);
      run.changed.wait(lock,
                       [&] { return run.stop || run.next >= count || run.next < run.delivered + window; });
      if (run.stop || run.next >= count) return;
      i = run.next++;
    }
    const size_t s = i % window;
    std::string messages;
    std::exception_ptr failure;
    {
      log::Capture capture;
      try {
        task(i, s);
      } catch (...) {
        failure = std::current_exception();
      }
      messages = capture.Take();
    }
    std::lock_guard<std::mutex> lock(run.mu);
    run.messages[s] = std::move(messages);
    run.failures[s] = failure;
    run.done[s] = 1;
    run.changed.notify_all();
  }
}

void runHere(size_t count, size_t window, const std::function<void(size_t, size_t)>& task,
             const std::function<bool(size_t, size_t)>& ready) {
  for (size_t i = 0; i < count; i++) {
    task(i, i % window);
    if (!ready(i, i % window)) return;
  }
}

}  // namespace

int PoolWorkers() {
  if (int n = gWorkersForTest.load(); n > 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace internal {

void SetPoolWorkersForTest(int workers) { gWorkersForTest.store(workers > 0 ? workers : 0); }

size_t PoolWindow() { return 2 * static_cast<size_t>(PoolWorkers()); }

void RunOrdered(size_t count, size_t window, const std::function<void(size_t, size_t)>& task,
                const std::function<bool(size_t, size_t)>& ready) {
  window = std::max<size_t>(window, 1);
  const size_t workers = std::min<size_t>({static_cast<size_t>(PoolWorkers()), count, window});
  if (workers <= 1 || tOnWorker) return runHere(count, window, task, ready);

  orderedRun run;
  run.done.assign(window, 0);
  run.messages.resize(window);
  run.failures.resize(window);
  std::vector<std::thread> threads;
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
  threads.reserve(workers);
  for (size_t w = 0; w < workers; w++) {
    try {
      threads.emplace_back(workLoop, std::ref(run), count, window, std::cref(task));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running do the work
    }
  }
  if (threads.empty()) return runHere(count, window, task, ready);

  for (size_t i = 0; i < count; i++) {
    const size_t s = i % window;
    std::string messages;
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(run.mu);
      run.changed.wait(lock, [&] { return run.done[s] != 0; });
      run.done[s] = 0;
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
}  // namespace platform
