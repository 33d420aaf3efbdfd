// Reading many documents on every core while everything a caller writes or prints keeps the
// order of one document after another: the work of each item runs on a small pool of worker
// threads, and its result is handed back on the calling thread in item order. Only a bounded
// window of items is ahead of the one being handed back, so memory stays bounded however long
// the list is.
//
//   platform::ForEachInOrder<Parsed>(
//       paths.size(), [&](size_t i) { return parse(paths[i]); },        // on a worker
//       [&](size_t i, Parsed& p) { write(paths[i], p); return true; });   // here, in order
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

// The number of workers a folder run uses: the processors this process may run on, at least 1.
int PoolWorkers();

// Runs work(i) for every i in [0, count) and calls deliver(i, result) for each in index order on
// the calling thread. The log lines and messages that work(i) writes to standard error (through
// platform::log) are held back and written just before deliver(i), so standard error reads as
// it would if the items ran one after another. Work must not touch what deliver changes; it may
// run ahead of deliver by a bounded number of items. A deliver that returns false stops the run:
// no further item starts, items already running finish and are dropped. An exception that work(i)
// throws is thrown again on the calling thread in place of deliver(i), after the running items
// have finished; so is one that deliver throws. With one worker, one item, or when called from a
// worker of another run, everything runs on the calling thread, one item after another.
template <typename T, typename Work, typename Deliver>
void ForEachInOrder(size_t count, Work&& work, Deliver&& deliver);

namespace internal {

// Sets the number of workers PoolWorkers gives (tests compare a run on one worker with a run on
// several); 0 goes back to the processor count.
void SetPoolWorkersForTest(int workers);

// The untyped core: task(i, slot) runs on a worker (slot < window is the ring slot the item
// owns until it is handed back), ready(i, slot) on the calling thread in order.
void RunOrdered(size_t count, size_t window, const std::function<void(size_t, size_t)>& task,
                const std::function<bool(size_t, size_t)>& ready);

// The window for a run: twice the workers, so each worker has an item waiting when it finishes.
size_t PoolWindow();

}  // namespace internal

template <typename T, typename Work, typename Deliver>
void ForEachInOrder(size_t count, Work&& work, Deliver&& deliver) {
  struct slot {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  const size_t window = internal::PoolWindow();
  std::vector<slot> slots(window);
  internal::RunOrdered(
      count, window,
      [&](size_t i, size_t s) {
        try {
          slots[s].value.emplace(work(i));
        } catch (...) {
          slots[s].failure = std::current_exception();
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
