#include "pdf/objstm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdf/page.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

std::shared_ptr<const objStm> streamOf(size_t bytes) {
  auto s = std::make_shared<objStm>();
  s->data.assign(bytes, 'x');
  return s;
}

TEST(ObjStmCache, KeepsStreamsUpToItsBudget) {
  objStmCache cache;
  const size_t half = objStmCache::kBudget / 2 - 4096;
  auto a = streamOf(half);
  auto b = streamOf(objStmCache::kBudget / 4);
  cache.put(1, a);
  cache.put(2, b);
  EXPECT_EQ(cache.get(1), a);
  EXPECT_EQ(cache.get(2), b);
  // A third stream passes the budget: the least recently used one goes (2, as 1 was used last).
  ASSERT_EQ(cache.get(1), a);
  auto c = streamOf(half);
  cache.put(3, c);
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_EQ(cache.get(1), a);
  EXPECT_EQ(cache.get(3), c);
  // A stream handed out stays whole after it left the cache.
  cache.put(4, streamOf(objStmCache::kBudget));
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(a->data.size(), half);
  // The first entry under a key stays.
  auto d = streamOf(10);
  cache.put(5, d);
  cache.put(5, streamOf(20));
  EXPECT_EQ(cache.get(5), d);
}

TEST(ObjStmCache, ConcurrentReadersOfOneDocument) {
  // Pages in object streams read by several threads at once, each in its own order: the
  // decoded streams and the page tree they share give every thread the same text.
  auto r = NewReaderFromBytes(testing::largeFlatPDF(300, true, 2));
  ASSERT_TRUE(r) << r.error().message();
  const Reader& doc = **r;
  const int kThreads = 4;
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(300));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        int n = t % 2 == 0 ? i + 1 : 300 - i;
        auto text = doc.Page(n).GetPlainText();
        got[t][n - 1] = text ? *text : "error: " + text.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n = 1; n <= 300; n++) {
    std::string want = "Page " + std::to_string(n) + " line 2: the quick brown fox jumps over the lazy dog";
    for (int t = 0; t < kThreads; t++) {
      EXPECT_NE(got[t][n - 1].find(want), std::string::npos) << "thread " << t << " page " << n;
    }
  }
}

}  // namespace
}  // namespace pdf
