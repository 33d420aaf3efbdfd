#include "internal/platform/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/log.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Sets the worker count for one test and puts it back afterwards.
class workersFor {
 public:
  explicit workersFor(int n) { internal::SetPoolWorkersForTest(n); }
  ~workersFor() { internal::SetPoolWorkersForTest(0); }
};

// Items that finish in an order of their own (later ones first) still come back in index order,
// each with its own result, whatever the number of workers.
TEST(ForEachInOrder, HandsBackInIndexOrder) {
  for (int workers : {1, 2, 8}) {
    workersFor w(workers);
    std::vector<size_t> seen;
    ForEachInOrder<std::string>(
        50,
        [](size_t i) {
          std::this_thread::sleep_for(std::chrono::microseconds((50 - i) * 20));
          return "item " + std::to_string(i);
        },
        [&](size_t i, std::string& r) {
          EXPECT_EQ(r, "item " + std::to_string(i));
          seen.push_back(i);
          return true;
        });
    ASSERT_EQ(seen.size(), 50u) << workers << " workers";
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], i);
  }
}

// A slow item holds back nobody: the items after it start (and finish) while it runs, and the
// results still come back in index order.
TEST(ForEachInOrder, WorkersRunAheadOfASlowItem) {
  workersFor w(4);
  constexpr size_t kItems = 200;
  std::atomic<bool> lastStarted{false};
  std::atomic<bool> sawLast{false};
  std::vector<size_t> seen;
  ForEachInOrder<int>(
      kItems,
      [&](size_t i) {
        if (i == kItems - 1) lastStarted = true;
        if (i == 0) {
          // Bounded: a pool that does not run ahead fails here, it does not hang.
          for (int k = 0; k < 3000 && !lastStarted.load(); k++) std::this_thread::sleep_for(10ms);
          sawLast = lastStarted.load();
        }
        return static_cast<int>(i);
      },
      [&](size_t i, int& v) {
        EXPECT_EQ(static_cast<size_t>(v), i);
        seen.push_back(i);
        return true;
      });
  EXPECT_TRUE(sawLast.load());
  ASSERT_EQ(seen.size(), kItems);
  for (size_t i = 0; i < kItems; i++) EXPECT_EQ(seen[i], i);
}

// The results waiting for their turn stay within the byte budget: while the first item runs,
// only as many later ones finish as the budget holds (plus the ones running).
TEST(ForEachInOrder, ResultsWaitingStayWithinTheByteBudget) {
  workersFor w(4);
  struct big {
    size_t HeldBytes() const { return 400; }
  };
  internal::SetPoolHeldBytesForTest(1000);
  std::atomic<bool> firstDone{false};
  std::atomic<size_t> startedBeforeFirstDone{0};
  size_t delivered = 0;
  ForEachInOrder<big>(
      100,
      [&](size_t i) {
        if (!firstDone.load()) startedBeforeFirstDone++;
        if (i == 0) {
          std::this_thread::sleep_for(300ms);
          firstDone = true;
        }
        return big{};
      },
      [&](size_t, big&) {
        delivered++;
        return true;
      });
  internal::SetPoolHeldBytesForTest(0);
  EXPECT_EQ(delivered, 100u);
  // The first, three results under the budget (the third reaches it) and three running.
  EXPECT_LE(startedBeforeFirstDone.load(), 1u + 3u + 3u);
}

// What each item logs comes out in index order, just before the item is handed back.
TEST(ForEachInOrder, LogLinesKeepItemOrder) {
  workersFor w(4);
  TempFile f("pool-log");
  ASSERT_TRUE(f.ok());
  std::string got;
  {
    // Standard error goes to the file for the run.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    FILE* out = fopen(f.path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    dup2(fileno(out), STDERR_FILENO);
    ForEachInOrder<int>(
        20,
        [](size_t i) {
          log::Printf("start {}", i);
          std::this_thread::sleep_for(std::chrono::microseconds((20 - i) * 50));
          log::Message("message " + std::to_string(i) + "\n");
          return 0;
        },
        [](size_t i, int&) {
          log::Printf("delivered {}", i);
          return true;
        });
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(out);
    got = ReadFile(f.path()).value();
  }
  std::string want;
  for (int i = 0; i < 20; i++) {
    want += "start " + std::to_string(i) + "\nmessage " + std::to_string(i) + "\ndelivered " +
            std::to_string(i) + "\n";
  }
  EXPECT_EQ(got, want);
}

// A deliver that says stop ends the run: nothing after it is handed back.
TEST(ForEachInOrder, StopsWhenDeliverSaysSo) {
  workersFor w(4);
  std::vector<size_t> seen;
  ForEachInOrder<int>(
      100, [](size_t i) { return static_cast<int>(i); },
      [&](size_t i, int&) {
        seen.push_back(i);
        return i < 9;
      });
  EXPECT_EQ(seen.size(), 10u);
}

// An item's failure comes back in its place: the items before it were handed back, none after.
TEST(ForEachInOrder, FailureOfAnItemComesBackInItsPlace) {
  for (int workers : {1, 4}) {
    workersFor w(workers);
    std::vector<size_t> seen;
    EXPECT_THROW(ForEachInOrder<int>(
                     30,
                     [](size_t i) {
                       if (i == 7) throw std::runtime_error("item 7");
                       return 0;
                     },
                     [&](size_t i, int&) {
                       seen.push_back(i);
                       return true;
                     }),
                 std::runtime_error);
    EXPECT_EQ(seen.size(), 7u) << workers << " workers";
  }
}

// A run inside an item of another run works on that item's thread alone.
TEST(ForEachInOrder, RunInsideARunStaysOnItsThread) {
  workersFor w(4);
  std::atomic<bool> otherThread{false};
  ForEachInOrder<int>(
      8,
      [&](size_t) {
        const auto self = std::this_thread::get_id();
        int sum = 0;
        ForEachInOrder<int>(
            8,
            [&](size_t j) {
              if (std::this_thread::get_id() != self) otherThread = true;
              return static_cast<int>(j);
            },
            [&](size_t, int& v) {
              sum += v;
              return true;
            });
        return sum;
      },
      [](size_t, int& sum) {
        EXPECT_EQ(sum, 28);
        return true;
      });
  EXPECT_FALSE(otherThread.load());
}

// The threads that ran something, by id.
class threadsSeen {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> ids_;
};

// Waits until `flag` is set or a minute has passed (only a fault takes that long); true if set.
bool waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 60000 && !flag.load(); i++) std::this_thread::sleep_for(1ms);
  return flag.load();
}

// The side-by-side items of a document read in a folder run go to the run's workers: a worker
// that has finished its own document takes the next one, and every item of every level runs on
// the workers, never on a thread of its own.
TEST(ForEachIndex, WorkWithinAFolderRunSharesItsWorkers) {
  workersFor w(3);
  threadsSeen seen;
  std::atomic<bool> secondStarted{false};
  std::atomic<bool> sawSecond{false};
  std::atomic<int> items{0};
  ForEachInOrder<int>(
      6,
      [&](size_t doc) {
        seen.Add();
        ForEachIndex(doc == 0 ? 2 : 8, [&](size_t page) {
          seen.Add();
          if (doc == 0 && page == 1) secondStarted.store(true);
          // The first document's first page waits for its second: only another worker, free
          // of its own documents, can start it.
          if (doc == 0 && page == 0) sawSecond.store(waitFor(secondStarted));
          ForEachIndex(3, [&](size_t) {
            seen.Add();
            items++;
          });
        });
        return static_cast<int>(doc);
      },
      [](size_t, int&) { return true; });
  EXPECT_TRUE(sawSecond.load()) << "no free worker took the waiting page";
  EXPECT_EQ(items.load(), 3 * (2 + 5 * 8));
  EXPECT_LE(seen.Count(), 3u);
}

// Called outside any run, the items go to at most the pool's count of threads, this one among
// them, and the work within each item shares the same threads.
TEST(ForEachIndex, OutsideARunUsesThePoolsCountOfThreads) {
  for (int workers : {1, 2, 4}) {
    workersFor w(workers);
    threadsSeen seen;
    std::atomic<int> items{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> callerTookOne{false};
    ForEachIndex(16, [&](size_t) {
      seen.Add();
      if (std::this_thread::get_id() == caller) callerTookOne.store(true);
      ForEachIndex(4, [&](size_t) {
        seen.Add();
        items++;
      });
    });
    EXPECT_EQ(items.load(), 64);
    EXPECT_LE(seen.Count(), static_cast<size_t>(workers)) << workers << " workers";
    EXPECT_TRUE(callerTookOne.load());
  }
}

// Fewer items than workers still take every worker: the pages of two documents (in a folder
// run, or outside one) run on all eight threads at once. Each page waits until eight pages are
// under way together, which only a pool of eight threads can reach.
TEST(ForEachIndex, FewerItemsThanWorkersStillTakeEveryWorker) {
  constexpr int kWorkers = 8;
  workersFor w(kWorkers);
  for (bool folderRun : {true, false}) {
    threadsSeen seen;
    std::atomic<int> underWay{0};
    std::atomic<bool> allAtOnce{false};
    std::atomic<int> pages{0};
    auto page = [&](size_t) {
      seen.Add();
      if (++underWay >= kWorkers) allAtOnce.store(true);
      waitFor(allAtOnce);
      underWay--;
      pages++;
    };
    auto document = [&](size_t) { ForEachIndex(8, page); };
    if (folderRun) {
      ForEachInOrder<int>(
          2,
          [&](size_t doc) {
            document(doc);
            return 0;
          },
          [](size_t, int&) { return true; });
    } else {
      ForEachIndex(2, document);
    }
    EXPECT_TRUE(allAtOnce.load()) << (folderRun ? "folder run" : "outside a run");
    EXPECT_EQ(pages.load(), 16);
    EXPECT_EQ(seen.Count(), static_cast<size_t>(kWorkers));
  }
}

// What the items write comes out in item order, whichever thread ran them; the first failure is
// raised on the caller once the items under way have ended, and no item starts after it.
TEST(ForEachIndex, MessagesInItemOrderAndTheFirstFailureRaisedHere) {
  workersFor w(4);
  log::Capture capture;
  ForEachIndex(20, [](size_t i) {
    std::this_thread::sleep_for(std::chrono::microseconds((20 - i) * 50));
    log::Message("item " + std::to_string(i) + "\n");
  });
  std::string want;
  for (int i = 0; i < 20; i++) want += "item " + std::to_string(i) + "\n";
  EXPECT_EQ(capture.Take(), want);

  std::atomic<int> ran{0};
  EXPECT_THROW(ForEachIndex(1000, 1,
                            [&](size_t i) {
                              ran++;
                              if (i == 3) throw std::runtime_error("item 3");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 4);
}

// A side task runs its work on a thread of its own and is always joined: by Join, by the next
// Start, and by its destructor, so no work outlives its owner.
TEST(SideTask, WorkIsJoinedNeverLeftBehind) {
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> onOtherThread{false};
  {
    SideTask task;
    ASSERT_TRUE(task.Start([&] {
      onOtherThread.store(std::this_thread::get_id() != caller);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done++;
    }));
    EXPECT_EQ(done.load(), 0);  // Start does not wait for the work
    release.store(true);
    task.Join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_TRUE(onOtherThread.load());
    task.Join();  // nothing under way: returns at once
    ASSERT_TRUE(task.Start([&] { done++; }));
    ASSERT_TRUE(task.Start([&] { done++; }));  // joins the one before
    EXPECT_GE(done.load(), 2);
  }
  EXPECT_EQ(done.load(), 3);  // the destructor joined the last one
}

}  // namespace
}  // namespace platform
