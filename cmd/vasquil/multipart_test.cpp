// The multipart reader and the Range reader, called directly.
#include "cmd/vasquil/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vasquil::http {
namespace {

// What one read produced: each part's head and its bytes at the same index, the final state, and
// the reader's status and message.
struct Parts {
  std::vector<MultipartFormData> heads;
  std::vector<std::string> bodies;
  MultipartReader::State state = MultipartReader::State::More;
  int status = 0;
  std::string message;
};

// Reads `body` handed over in pieces of `piece` bytes (0: whole).
Parts readParts(const std::string& boundary, const std::string& body, size_t piece) {
  Parts out;
  MultipartReader reader(
      boundary,
      [&](const MultipartFormData& part) {
        out.heads.push_back(part);
        // An empty body is added with each head, so a part without data still has an entry and the
        // data receiver can append to the last one.
        out.bodies.emplace_back();
        return true;
      },
      [&](const char* data, size_t n) {
        out.bodies.back().append(data, n);
        return true;
      });
  // Piece 0 feeds the body whole; an empty body feeds nothing and goes straight to Finish.
  size_t step = piece == 0 ? body.size() : piece;
  // Feeding stops once the state leaves More, and Finish is called only when the bytes ran out
  // while still More.
  for (size_t at = 0; at < body.size() && out.state == MultipartReader::State::More; at += step) {
    out.state = reader.Feed(std::string_view(body).substr(at, step));
  }
  if (out.state == MultipartReader::State::More) out.state = reader.Finish();
  out.status = reader.status();
  out.message = reader.message();
  return out;
}

// The same parts whatever the pieces, the delimiter's look-alikes inside a part kept as data,
// parameters read in any order and quoting, and nothing after the close delimiter.
TEST(MultipartReader, PartsDoNotDependOnThePieces) {
  // The first part's data holds "\r\n--B\r\n-B7 ", which starts like the delimiter but is not one;
  // "--B7  " with trailing spaces still counts as a delimiter; the part after "--B7--" must never
  // be reported.
  const std::string body =
      "preamble\r\n--B7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline one\r\n--B\r\n-B7 \r\n--B7  \r\n"
      "content-disposition: form-data; filename=plain.txt; name=path\r\n\r\n/tmp/x\r\n--B7--\r\n"
      "--B7\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nnever\r\n--B7--\r\n";
  // With piece 1, the six-byte delimiter "\r\n--B7" is split at every possible point.
  for (size_t piece : {0, 1, 2, 3, 5, 7, 8, 64}) {
    Parts p = readParts("B7", body, piece);
    ASSERT_EQ(p.state, MultipartReader::State::Done) << piece << " " << p.message;
    ASSERT_EQ(p.heads.size(), 2u) << piece;
    EXPECT_EQ(p.heads[0].name, "file");
    EXPECT_EQ(p.heads[0].filename, "a;b.txt");
    EXPECT_EQ(p.heads[0].content_type, "text/plain");
    // The CR LF before the next delimiter belongs to the delimiter, so the data ends at "-B7 ".
    EXPECT_EQ(p.bodies[0], "line one\r\n--B\r\n-B7 ") << piece;
    EXPECT_EQ(p.heads[1].name, "path");
    EXPECT_EQ(p.heads[1].filename, "plain.txt");
    EXPECT_EQ(p.bodies[1], "/tmp/x") << piece;
  }
  // The first delimiter may open the body.
  Parts first = readParts("q", "--q\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n--q--", 1);
  ASSERT_EQ(first.state, MultipartReader::State::Done);
  EXPECT_EQ(first.bodies, std::vector<std::string>{"1"});
}

TEST(MultipartReader, LimitsAndFaults) {
  auto withHeader = [](const std::string& line) { return "--b\r\n" + line + "\r\n\r\ndata\r\n--b--\r\n"; };
  const std::string start = "Content-Disposition: form-data; name=\"f\"; x=";
  // The line plus its CR LF is exactly kMaxPartHeaderLine (2048) bytes and is accepted; one more
  // "x" makes 2049, which is refused with 431.
  std::string longest = start + std::string(kMaxPartHeaderLine - 2 - start.size(), 'x');
  EXPECT_EQ(readParts("b", withHeader(longest), 0).state, MultipartReader::State::Done);
  Parts tooLong = readParts("b", withHeader(longest + "x"), 0);
  EXPECT_EQ(tooLong.state, MultipartReader::State::Refused);
  EXPECT_EQ(tooLong.status, 431);
  EXPECT_EQ(tooLong.message, "multipart: part header line too long");

  std::string many = "--b\r\n";
  // The loop runs kMaxPartHeaders + 1 times, giving 17 lines, one past the limit.
  for (size_t i = 0; i <= kMaxPartHeaders; i++) many += "X-H: v\r\n";
  Parts manyLines = readParts("b", many + "\r\nd\r\n--b--", 3);
  EXPECT_EQ(manyLines.status, 431);
  EXPECT_EQ(manyLines.message, "multipart: too many part header lines");

  struct Case {
    const char* name;
    std::string body;
  } faults[] = {
      {"cut short in a part", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata"},
      {"no delimiter at all", "just text"},
      {"text after a delimiter", "--b junk\r\n\r\n--b--"},
      {"a header line without a colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
  };
  for (const auto& f : faults) {
    // Each fault is fed one byte at a time and must end with 400, not 431.
    Parts p = readParts("b", f.body, 1);
    EXPECT_EQ(p.state, MultipartReader::State::Refused) << f.name;
    EXPECT_EQ(p.status, 400) << f.name;
  }
}

// A missing end comes back as -1. The table accepts spaces around the whole value and around the
// dash, but refuses an upper-case unit with spaces around "=", lists, signs and a missing dash.
TEST(ParseSingleRange, Table) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last;
  } cases[] = {
      {"bytes=0-9", true, 0, 9},      {"bytes=5-", true, 5, -1},     {"bytes=-5", true, -1, 5},
      {"BYTES = 1 - 2", false, 0, 0}, {" bytes=1 - 2 ", true, 1, 2}, {"bytes=0-1,4-5", false, 0, 0},
      {"bytes=-", false, 0, 0},       {"items=0-1", false, 0, 0},    {"bytes=a-b", false, 0, 0},
      {"bytes=+1-2", false, 0, 0},    {"bytes=1", false, 0, 0},
  };
  for (const auto& c : cases) {
    // r starts at {0, 0} and is checked only when the case expects success.
    std::pair<int64_t, int64_t> r{0, 0};
    EXPECT_EQ(ParseSingleRange(c.value, &r), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(r.first, c.first) << c.value;
      EXPECT_EQ(r.second, c.last) << c.value;
    }
  }
}

}  // namespace
}  // namespace vasquil::http
