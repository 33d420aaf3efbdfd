// The one pool of worker threads. Reading many documents on every core while everything a caller
// writes or prints keeps the order of one document after another: the work of each item runs on
// worker threads, and its result is handed back on the calling thread in item order. Workers
// run ahead of the item being handed back (a slow document holds back nobody), and the finished
// results waiting for their turn are bounded by the bytes they hold, so memory stays bounded
// however long the list is. Work within work shares the same threads: the pages a document's
// work reads side by side (ForEachIndex) are queued on the run's pool, its own thread takes them
// in order and a worker with nothing else to do takes the next one, so a run never has more
// threads than its workers and no worker idles while any document has a page left. A stop
// (platform::RequestStop, owned by platform/stop.h) ends a run: no item starts and none is handed
// back after it.
//
//   platform::ForEachInOrder<Parsed>(
//       paths.size(), [&](size_t i) { return parse(paths[i]); },        // on a worker
//       [&](size_t i, Parsed& p) { write(paths[i], p); return true; });   // here, in order
//
//   platform::ForEachIndex(pages, [&](size_t i) { read(i); });  // any order, all done on return
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

// The processors this process may run on (its affinity mask), at least 1: the one count for the
// threads of a run and the OCR programs run at once.
int ProcessorCount();

// The number of threads a run uses (a folder run's workers, or the threads of a ForEachIndex called
// outside one): ProcessorCount unless a test set another.
int PoolWorkers();

// What a finished result waiting for its turn holds, in bytes: T::HeldBytes() when T has one,
// else its size.
template <typename T>
size_t HeldBytes(const T& value) {
  if constexpr (requires { value.HeldBytes(); }) {
    return sizeof(T) + static_cast<size_t>(value.HeldBytes());
  } else {
    return sizeof(T);
  }
}

// Runs work(i) for every i in [0, count) and calls deliver(i, result) for each in index order on
// the calling thread. The log lines and messages that work(i) writes to standard error (through
// platform::log) are held back and written just before deliver(i), so standard error reads as
// it would if the items ran one after another. Work must not touch what deliver changes; it may
// run ahead of deliver while the results waiting hold less than the run's byte budget (their
// HeldBytes and their messages). A deliver that returns false stops the run: no further item
// starts, items already running finish and are dropped. So does a stop: once one is requested no
// item is handed back, so no result of an item the stop cut short is ever delivered; the caller
// looks at platform::StopRequested() after the run. An exception that work(i) throws is thrown
// again on the calling thread in place of deliver(i), after the running items have finished; so
// is one that deliver throws. With one worker, one item, or when called from the work of another
// run, everything runs on the calling thread, one item after another. Otherwise the run has
// PoolWorkers() workers whatever the count: at most `count` items run at once, and a ForEachIndex
// that work or deliver calls shares all the workers, so fewer items than processors still keep
// every processor busy.
template <typename T, typename Work, typename Deliver>
void ForEachInOrder(size_t count, Work&& work, Deliver&& deliver);

// Runs job(i) for every i in [0, count), taking the indexes in order, and returns once all have
// run. On a thread of a run (a folder worker, or a thread of another ForEachIndex) the items are
// queued on that run's pool: this thread takes them, and so does any thread of the pool that has
// nothing else to do; no thread is started. Called elsewhere with more than one item, this
// thread and PoolWorkers() - 1 threads started for the call take them (however few the items),
// and the work within the items shares those. No more than `most` items run at once (for items that each hold
// much memory); nothing here is sized by the processors. What the items write through platform::log comes out
// here in item order once all have run. Once a stop is requested no new index is taken. A job that throws
// (out of memory) ends the work: no new index is taken, and the first exception is raised here
// again once the items under way have ended.
void ForEachIndex(size_t count, const std::function<void(size_t)>& job);
void ForEachIndex(size_t count, size_t most, const std::function<void(size_t)>& job);

// True on a thread while it runs an item of a ForEachIndex whose items may run side by side.
bool InSideBySideRun();

// Long work that outlives the request that started it (a watch), on a thread of
// its own that is joined, never left behind: Join waits for it, and so does the destructor.
// The work looks at platform::StopRequested() (or a cancel of its own) to end early.
class SideTask {
 public:
  SideTask() = default;
  ~SideTask();
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Starts `work` after joining the work this task ran before; false (and nothing started)
  // when no thread can be had.
  bool Start(std::function<void()> work);
  // Waits for the work under way, if any.
  void Join();

 private:
  struct State;
  State* state_ = nullptr;
};

namespace internal {

// Sets the number of workers PoolWorkers gives (tests compare a run on one worker with a run on
// several); 0 goes back to the processor count.
void SetPoolWorkersForTest(int workers);
// Sets the byte budget of the results waiting in a run; 0 goes back to the default (32 MiB).
void SetPoolHeldBytesForTest(size_t bytes);

// The untyped core: task(i, slot) runs on a worker and gives the bytes its result holds (slot <
// ahead is the ring slot the item owns until it is handed back), ready(i, slot) on the calling
// thread in order.
void RunOrdered(size_t count, size_t ahead, const std::function<size_t(size_t, size_t)>& task,
                const std::function<bool(size_t, size_t)>& ready);

// The most items a run keeps between the one being handed back and the last one started.
size_t PoolAhead(size_t count);

}  // namespace internal

template <typename T, typename Work, typename Deliver>
void ForEachInOrder(size_t count, Work&& work, Deliver&& deliver) {
  struct slot {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  const size_t ahead = internal::PoolAhead(count);
  std::vector<slot> slots(ahead);
  internal::RunOrdered(
      count, ahead,
      [&](size_t i, size_t s) -> size_t {
        try {
          slots[s].value.emplace(work(i));
          return HeldBytes(*slots[s].value);
        } catch (...) {
          slots[s].failure = std::current_exception();
          return 0;
        }
      },
      [&](size_t i, size_t s) {
        slot held = std::move(slots[s]);
        slots[s] = slot{};
        if (held.failure) std::rethrow_exception(held.failure);
        return static_cast<bool>(deliver(i, *held.value));
      });
}

}  // namespace platform
