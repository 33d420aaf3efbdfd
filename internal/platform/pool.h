// The one pool of worker threads. Reading many documents on every core while everything a caller
// writes or prints keeps the order of one document after another: the work of each item runs on
// worker threads, and its result is handed back on the calling thread in item order. Workers
// run ahead of the item being handed back (a slow document holds back nobody), and the finished
// results waiting for their turn are bounded by the bytes they hold, so memory stays bounded
// however long the list is. A stop (platform::RequestStop) ends a run: no item starts and none is
// handed back after it.
//
//   platform::ForEachInOrder<Parsed>(
//       paths.size(), [&](size_t i) { return parse(paths[i]); },        // on a worker
//       [&](size_t i, Parsed& p) { write(paths[i], p); return true; });   // here, in order
//
//   platform::ForEachIndex(pages, workers, [&](size_t i) { read(i); });  // any order, all here
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

// The processors this process may run on (its affinity mask), at least 1: the one count for the
// folder pool, the pages of a document read side by side and the OCR programs run at once.
int ProcessorCount();

// The number of workers a folder run uses: ProcessorCount unless a test set another.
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
// is one that deliver throws. With one worker, one item, or when called from a worker of another
// run, everything runs on the calling thread, one item after another.
template <typename T, typename Work, typename Deliver>
void ForEachInOrder(size_t count, Work&& work, Deliver&& deliver);

// Runs job(i) for every i in [0, count) on up to `workers` threads, the calling one among them,
// taking the indexes in order; once a stop is requested no new index is taken. A job that throws
// (out of memory) ends the work: no new index is taken, and the first exception is raised here
// again after every thread ended.
void ForEachIndex(size_t count, size_t workers, const std::function<void(size_t)>& job);

// True on a thread while it runs a job of a ForEachIndex run that has more than one thread.
bool InSideBySideRun();

// True on a worker of a folder run (ForEachInOrder): work started there stays on its thread.
bool OnPoolWorker();

// Gives the calling thread the side-by-side mark `on` while it lives, then the one it had: a
// thread started to take part in a job's work carries the mark of the thread that started it.
class SideBySideMark {
 public:
  explicit SideBySideMark(bool on);
  ~SideBySideMark();
  SideBySideMark(const SideBySideMark&) = delete;
  SideBySideMark& operator=(const SideBySideMark&) = delete;

 private:
  bool was_;
};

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
// Sets the byte budget of the results waiting in a run; 0 goes back to the default (256 MiB).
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
