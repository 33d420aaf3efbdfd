/*
 * Checks the logger's output on standard error. CaptureStderr points descriptor 2 at a temporary
 * file with dup2, runs the code, puts the saved descriptor back and returns the file's text. The
 * tests cover added line ends, quiet, lines from many threads staying whole, and a JoinedLine
 * longer than one 64 KiB piece.
 */
#include "internal/platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/platform/files.h"

namespace platform::log {
namespace {

// Runs fn with standard error sent to a file and returns what was written.
template <typename F>
std::string CaptureStderr(F fn) {
  TempFile f("log");
  int fd = ::open(f.path().c_str(), O_WRONLY | O_TRUNC);
  // The old standard error is kept in a copy so it can be restored after fn. Everything fn writes
  // goes to the file in the meantime.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ReadFile(f.path()).value_or("");
}

TEST(Log, PlainLines) {
  std::string got = CaptureStderr([] {
    Line("first");
    Line("second\n");
    Printf("tool [{}] executed OK (output_len={})", "document_parse", 42);
    SetQuiet(true);
    EXPECT_TRUE(Quiet());
    Line("hidden");
    SetQuiet(false);
    // An empty line still writes its line end, hence the final "\n\n".
    Line("");
  });
  EXPECT_EQ(got, "first\nsecond\ntool [document_parse] executed OK (output_len=42)\n\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  const int threads = 8, lines = 200;
  std::string got = CaptureStderr([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < lines; ++i) Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
    for (auto& th : ts) th.join();
  });
  std::istringstream in(got);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // Each of the 1600 lines is distinct and must end in its 100 x's. Interleaved writes would cut
    // a line or fold two lines together, and the distinct-line count would fall short.
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'x'));
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

TEST(Log, AJoinedLineIsWholeAndCapturedLikeALine) {
  // Longer than one piece of the writer, with other threads' lines going on beside it.
  std::vector<std::string> items(30000, "warning text");
  // 30000 items of 12 characters, joined by 3-character separators, make about 450000 bytes,
  // several 64 KiB pieces, yet the line must reach the file whole.
  std::string want = "head: " + items[0];
  for (size_t i = 1; i < items.size(); ++i) want += " | " + items[i];
  std::string got = CaptureStderr([&] {
    std::thread other([] {
      for (int i = 0; i < 200; ++i) Line("other");
    });
    JoinedLine("head: ", items, " | ");
    other.join();
    // A silenced JoinedLine writes nothing, so exactly one joined line is expected.
    SetQuiet(true);
    JoinedLine("hidden: ", items, " | ");
    SetQuiet(false);
  });
  std::istringstream in(got);
  std::string line;
  int others = 0, joined = 0;
  while (std::getline(in, line)) {
    if (line == "other") {
      others++;
    } else {
      EXPECT_EQ(line, want);
      joined++;
    }
  }
  EXPECT_EQ(others, 200);
  EXPECT_EQ(joined, 1);

  // With a Capture on this thread, JoinedLine appends to it. An empty list still gives the head
  // and a line end.
  Capture c;
  JoinedLine("h: ", {"a", "b"}, "; ");
  JoinedLine("empty: ", {}, "; ");
  EXPECT_EQ(c.Take(), "h: a; b\nempty: \n");
}

}  // namespace
}  // namespace platform::log
