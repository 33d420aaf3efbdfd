#include "internal/platform/pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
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
constexpr size_t kHeldBytes = size_t{32} << 20;
// The most items between the one handed back and the last one started, whatever they hold: the
// ring of slots is this long. A run holds a few hundred small results at most (a small parse
// answer and its log lines hold about 2.5 KiB), so its memory does not grow with the folder.
constexpr size_t kMaxAhead = 1024;

size_t heldBudget() {
  size_t b = gHeldBytesForTest.load();
  return b > 0 ? b : kHeldBytes;
}

// The items of one ForEachIndex call: its caller takes them in order, and so does any thread of
// the same pool that has nothing else to do. Guarded by the pool's mutex.
struct jobGroup {
  const std::function<void(size_t)>* job = nullptr;
  size_t count = 0;
  size_t most = 0;     // the most items under way at once
  size_t next = 0;     // the next item to take
  size_t running = 0;  // items under way
  std::exception_ptr failure;
  std::vector<std::string> messages;  // per item: what it wrote to standard error
};

// The threads of one run (a folder run, or a ForEachIndex called outside any run) and the
// groups of items their work queued. Every ForEachIndex called on one of these threads queues
// its items here, so work within work shares the run's threads and never starts threads of its
// own.
struct sharedPool {
  std::mutex mu;
  // Whatever changed: the threads waiting for their own group or for a run's room wait here.
  std::condition_variable changed;
  // An item may start: the helpers of a ForEachIndex called outside any run, which only take
  // queued items, wait here, so that an item that ends wakes one of them rather than all (every
  // thread of the machine woken for each of ten thousand short pages spends the time on the lock).
  std::condition_variable idle;
  std::vector<jobGroup*> groups;  // open groups, oldest first
  size_t threads = 1;             // threads that take items: the workers (or the caller and its helpers)
};

// The pool a thread works for: a run started there works on that thread alone, and the items of a
// ForEachIndex called there go to that pool, so runs within runs never multiply the threads.
thread_local sharedPool* tPool = nullptr;
thread_local bool tSideBySide = false;

// Sets the calling thread's pool while it lives, then the one it had.
struct poolOfThread {
  explicit poolOfThread(sharedPool* p) : was(tPool) { tPool = p; }
  ~poolOfThread() { tPool = was; }
  poolOfThread(const poolOfThread&) = delete;
  poolOfThread& operator=(const poolOfThread&) = delete;
  sharedPool* was;
};

// An item of g that may start now (under the lock).
bool hasItem(const jobGroup& g) { return g.next < g.count && g.running < g.most && !StopRequested(); }

// Runs item i of g with the lock released, its messages held for the group's caller; false
// when it raised, which ends the group.
void runGroupItem(sharedPool& p, jobGroup& g, size_t i, std::unique_lock<std::mutex>& lock) {
  g.running++;
  lock.unlock();
  std::exception_ptr failure;
  std::string messages;
  {
    const bool was = tSideBySide;
    tSideBySide = true;
    log::Capture capture;
    try {
      (*g.job)(i);
    } catch (...) {
      failure = std::current_exception();
    }
    messages = capture.Take();
    tSideBySide = was;
  }
  lock.lock();
  g.running--;
  g.messages[i] = std::move(messages);
  if (failure && !g.failure) {
    g.failure = failure;
    g.next = g.count;
  }
  // The thread that ran the item goes on to the next one itself, so an ending item wakes others
  // only when its group has an item no thread will take: more free room than this one place, or
  // an older group with items that this thread takes first. The group's own thread is woken
  // when the group's last item under way ends.
  bool olderHasItem = false;
  for (jobGroup* other : p.groups) {
    if (other == &g) break;
    if (hasItem(*other)) olderHasItem = true;
  }
  const bool wantsTaker = hasItem(g) && (g.running + 1 < g.most || olderHasItem);
  if (g.running == 0 || wantsTaker) p.changed.notify_all();
  if (wantsTaker) p.idle.notify_one();
}

// Runs one item of the oldest group that has one (under the lock); false when none has.
bool helpOnce(sharedPool& p, std::unique_lock<std::mutex>& lock) {
  for (jobGroup* g : p.groups) {
    if (hasItem(*g)) {
      runGroupItem(p, *g, g->next++, lock);
      return true;
    }
  }
  return false;
}

// A ForEachIndex on a thread of pool p: the items go to the pool, this thread takes them in
// order with the others, then waits for those under way elsewhere; the messages come out in item
// order.
void shareItems(sharedPool& p, size_t count, size_t most, const std::function<void(size_t)>& job) {
  jobGroup g;
  g.job = &job;
  g.count = count;
  g.most = most;
  g.messages.resize(count);
  std::unique_lock<std::mutex> lock(p.mu);
  p.groups.push_back(&g);
  p.changed.notify_all();
  p.idle.notify_all();
  for (;;) {
    if (hasItem(g)) {
      runGroupItem(p, g, g.next++, lock);
      continue;
    }
    if (g.running == 0) break;
    p.changed.wait(lock);
  }
  p.groups.erase(std::find(p.groups.begin(), p.groups.end(), &g));
  lock.unlock();
  for (const std::string& m : g.messages) log::Message(m);
  if (g.failure) std::rethrow_exception(g.failure);
}

// What the workers and the calling thread share. Item i lives in slot i % ahead from the time it
// starts until it is handed back.
struct orderedRun {
  sharedPool pool;
  size_t next = 0;       // the next item to start
  size_t delivered = 0;  // the next item to hand back
  size_t held = 0;       // bytes the finished items not yet handed back hold
  size_t active = 0;     // items under way
  bool stop = false;
  bool full = false;                  // a worker found no room: none starts until half of it is free again
  std::vector<char> done;             // per slot: the item's work has finished
  std::vector<size_t> bytes;          // per slot: what its result and messages hold
  std::vector<std::string> messages;  // per slot: what the item wrote to standard error
  std::vector<std::exception_ptr> failures;
};

// Whether a worker may start the next item (under the lock). The item being waited for always
// starts (items start in order, so it is never behind a later one); a later one only while the
// ring has a free slot and the results waiting are within the budget. Once a worker found no
// room, the workers start again only when the caller has taken half of it back, so that they
// start many items at each wake-up rather than one at every result handed back.
bool hasRoom(const orderedRun& run, size_t ahead, size_t budget) {
  if (run.next == run.delivered) return true;
  if (run.full) return run.next - run.delivered <= ahead / 2 && run.held <= budget / 2;
  return run.next < run.delivered + ahead && run.held < budget;
}

// A worker takes the items queued by the work of any item first (they finish the documents
// started, the one waited for among them), then the next item of the run; it ends once the run
// has no item left to start and none under way.
void workLoop(orderedRun& run, size_t count, size_t ahead, size_t budget,
              const std::function<size_t(size_t, size_t)>& task) {
  poolOfThread mine(&run.pool);
  std::unique_lock<std::mutex> lock(run.pool.mu);
  for (;;) {
    if (helpOnce(run.pool, lock)) continue;
    const bool ended = run.stop || StopRequested();
    if (ended || run.next >= count || !hasRoom(run, ahead, budget)) {
      if (ended || (run.next >= count && run.active == 0)) return;
      if (run.next < count) run.full = true;
      run.pool.changed.wait(lock);
      continue;
    }
    run.full = false;
    const size_t i = run.next++;
    run.active++;
    lock.unlock();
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
    lock.lock();
    bytes += messages.capacity();  // the room the log lines take, as a result's HeldBytes counts
    run.messages[s] = std::move(messages);
    run.failures[s] = failure;
    run.bytes[s] = bytes;
    run.held += bytes;
    run.done[s] = 1;
    run.active--;
    run.pool.changed.notify_all();
  }
}

void runHere(size_t count, size_t ahead, const std::function<size_t(size_t, size_t)>& task,
             const std::function<bool(size_t, size_t)>& ready) {
  for (size_t i = 0; i < count && !StopRequested(); i++) {
    task(i, i % ahead);
    if (StopRequested() || !ready(i, i % ahead)) return;
  }
}

// The items of a ForEachIndex called on no pool's thread, one after another here.
void runIndexesHere(size_t count, const std::function<void(size_t)>& job) {
  for (size_t i = 0; i < count && !StopRequested(); i++) job(i);
}

// A ForEachIndex called on no pool's thread with work for several: this thread and up to
// `helpers` more make a pool of their own, which the work within its items shares too.
void indexPool(size_t count, size_t most, size_t helpers, const std::function<void(size_t)>& job) {
  sharedPool p;
  bool closed = false;
  auto help = [&p, &closed] {
    poolOfThread mine(&p);
    std::unique_lock<std::mutex> lock(p.mu);
    for (;;) {
      if (helpOnce(p, lock)) continue;
      if (closed) return;
      p.idle.wait(lock);
    }
  };
  std::vector<std::thread> threads;
  // Closed and joined on every way out, an exception of this thread's own included.
  struct joiner {
    sharedPool& p;
    bool& closed;
    std::vector<std::thread>& threads;
    ~joiner() {
      {
        std::lock_guard<std::mutex> lock(p.mu);
        closed = true;
      }
      p.changed.notify_all();
      p.idle.notify_all();
      for (auto& t : threads) t.join();
    }
  } join{p, closed, threads};
  try {
    threads.reserve(helpers);
    for (size_t k = 0; k < helpers; k++) threads.emplace_back(help);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the work.
  }
  p.threads = threads.size() + 1;
  poolOfThread mine(&p);
  shareItems(p, count, most, job);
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

void ForEachIndex(size_t count, size_t most, const std::function<void(size_t)>& job) {
  most = std::max<size_t>(most, 1);
  if (tPool != nullptr) {
    if (count <= 1 || most <= 1 || tPool->threads <= 1) return runIndexesHere(count, job);
    return shareItems(*tPool, count, most, job);
  }
  // The pool takes every thread the machine gives, not one per item: the items take at most
  // `most` of them at once, and the work within the items (a scan's pages) takes the rest.
  const size_t threads = static_cast<size_t>(PoolWorkers());
  if (count <= 1 || most <= 1 || threads <= 1) return runIndexesHere(count, job);
  indexPool(count, most, threads - 1, job);
}

void ForEachIndex(size_t count, const std::function<void(size_t)>& job) {
  ForEachIndex(count, std::numeric_limits<size_t>::max(), job);
}

namespace internal {

void SetPoolWorkersForTest(int workers) { gWorkersForTest.store(workers > 0 ? workers : 0); }

void SetPoolHeldBytesForTest(size_t bytes) { gHeldBytesForTest.store(bytes); }

size_t PoolAhead(size_t count) { return std::clamp<size_t>(count, 1, kMaxAhead); }

void RunOrdered(size_t count, size_t ahead, const std::function<size_t(size_t, size_t)>& task,
                const std::function<bool(size_t, size_t)>& ready) {
  ahead = std::max<size_t>(ahead, 1);
  // Every thread the machine gives, whatever the number of items: no more than `count` items
  // run at once (fewer while the ring or the byte budget is full), and a worker with no item
  // of its own takes the work the items queued (their pages), so four documents on sixteen
  // processors keep all sixteen busy.
  const size_t workers = static_cast<size_t>(PoolWorkers());
  // A run inside a run's work goes on the thread that asked for it.
  if (workers <= 1 || count <= 1 || tPool != nullptr) return runHere(count, ahead, task, ready);

  orderedRun run;
  run.pool.threads = workers;
  run.done.assign(ahead, 0);
  run.bytes.assign(ahead, 0);
  run.messages.resize(ahead);
  run.failures.resize(ahead);
  std::vector<std::thread> threads;
  // A stop wakes the workers waiting for room, so they end instead of starting more.
  OnStop wake([&run] {
    std::lock_guard<std::mutex> lock(run.pool.mu);
    run.pool.changed.notify_all();
  });
  // Whatever way this returns, the workers are stopped and joined first: no item outlives the
  // run, and no child program outlives the thread that waits for it.
  struct joiner {
    orderedRun& run;
    std::vector<std::thread>& threads;
    ~joiner() {
      {
        std::lock_guard<std::mutex> lock(run.pool.mu);
        run.stop = true;
      }
      run.pool.changed.notify_all();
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
  // What deliver asks to be done side by side goes to the run's workers too.
  poolOfThread mine(&run.pool);

  for (size_t i = 0; i < count; i++) {
    const size_t s = i % ahead;
    std::string messages;
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(run.pool.mu);
      run.pool.changed.wait(lock, [&] { return run.done[s] != 0 || StopRequested(); });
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
    bool room = false;
    {
      std::lock_guard<std::mutex> lock(run.pool.mu);
      run.delivered = i + 1;
      room = hasRoom(run, ahead, budget);
    }
    // The workers waiting for room are woken only once there is some.
    if (room) run.pool.changed.notify_all();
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
