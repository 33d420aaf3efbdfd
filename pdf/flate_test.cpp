/*
 * Checks that checkZlibHeader accepts and refuses the right two-byte headers with the right
 * message. Runs Inflater over whole, empty, truncated, wrongly checksummed and corrupt data, each
 * fed all at once and then one byte at a time, and compares the output and the Outcome. On kEnd,
 * consumed() must equal the whole input.
 */
#include "pdf/flate.h"

#include <gtest/gtest.h>

#include "pdf/testbuilder.h"

namespace pdf {
namespace {

// Example: in "\x08\x1d" the low nibble 8 is deflate and the window is 2^(0+8) = 256 bytes; 0x081d
// = 2077 = 31 × 67. "\x78\xbb" passes the check (30907 = 31 × 997) but sets bit 0x20, so it fails
// on the dictionary.
TEST(Flate, ZlibHeaders) {
  const struct {
    std::string head;
    std::string want;  // empty: accepted
  } cases[] = {
      {"\x78\x9c", ""},
      {"\x78\x01", ""},
      {"\x78\xda", ""},
      {"\x08\x1d", ""},                          // window of 256 bytes
      {"\x78", "zlib: invalid header"},          // too short
      {"", "zlib: invalid header"},              //
      {"\x79\x9c", "zlib: invalid header"},      // not deflate
      {"\x88\x98", "zlib: invalid header"},      // window over 32 KiB
      {"\x78\x9d", "zlib: invalid header"},      // check value
      {"\x78\xbb", "zlib: invalid dictionary"},  // preset dictionary
      {"plain text", "zlib: invalid header"},
  };
  for (const auto& c : cases) {
    platform::Status st = checkZlibHeader(c.head);
    EXPECT_EQ(st.ok() ? std::string() : st.error().message(), c.want) << c.head;
  }
}

// Inflates everything fed at once, or one byte at a time, through a small output buffer.
std::string inflateAll(std::string_view data, bool byteByByte, Inflater::Outcome* how, uint64_t* used) {
  Inflater z;
  EXPECT_TRUE(z.ok());
  std::string out;
  size_t at = 0;
  char buf[7];
  // The guard stops a decoder that never finishes from hanging the test.
  for (int guard = 0; guard < 1000000; guard++) {
    if (z.pending() == 0 && at < data.size()) {
      size_t k = byteByByte ? 1 : data.size();
      z.feed(data.substr(at, k));
      at += k;
    }
    out.append(buf, z.inflate(buf, sizeof buf, how));
    if (*how == Inflater::Outcome::kMore) continue;
    // kStalled with input still to feed means go on. Once the input is exhausted it is the final
    // outcome, as in the cut-off case.
    if (*how == Inflater::Outcome::kStalled && at < data.size()) continue;
    break;
  }
  *used = z.consumed();
  return out;
}

TEST(Flate, InflateOutcomes) {
  std::string text;
  for (int i = 0; i < 300; i++) text += "line " + std::to_string(i) + "\n";
  std::string full = testing::flate(text);
  std::string badSum = full;
  // Flipping one bit of the last byte corrupts the Adler-32 trailer while every deflate block
  // still decodes.
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  const struct {
    std::string name;
    std::string data;
    Inflater::Outcome want;
    std::string wantOut;  // the bytes that come out before the stop
  } cases[] = {
      {"whole", full, Inflater::Outcome::kEnd, text},
      {"empty input", testing::flate(""), Inflater::Outcome::kEnd, ""},
      {"checksum cut off", full.substr(0, full.size() - 4), Inflater::Outcome::kStalled, text},
      {"wrong checksum", badSum, Inflater::Outcome::kBadChecksum, text},
      {"bad block type", std::string("\x78\x9c\xff\xff\xff", 5), Inflater::Outcome::kCorrupt, ""},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(c.name + (byteByByte ? " byte by byte" : ""));
      Inflater::Outcome how;
      uint64_t used = 0;
      EXPECT_EQ(inflateAll(c.data, byteByByte, &how, &used), c.wantOut);
      EXPECT_EQ(how, c.want);
      // consumed() is compared only on kEnd, because every other stop may leave fed bytes unread.
      if (how == Inflater::Outcome::kEnd) {
        EXPECT_EQ(used, c.data.size());
      }
    }
  }
  // The loop stops at the first outcome other than kMore, which for this data is kBadChecksum.
  Inflater z;
  z.feed(badSum);
  char buf[4096];
  Inflater::Outcome how = Inflater::Outcome::kMore;
  while (how == Inflater::Outcome::kMore) z.inflate(buf, sizeof buf, &how);
  EXPECT_EQ(z.message(), "incorrect data check");
}

}  // namespace
}  // namespace pdf
