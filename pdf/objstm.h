// Inside the PDF reader only: object streams decoded once per document. An object stream is
// inflated and its header of (number, offset) pairs read the first time one of its members is
// resolved; later members are parsed straight from the kept bytes. The cache is bounded by the
// bytes it keeps (least recently used streams go first) and may be used by several threads. A
// stream is kept up to kBudget decoded bytes, without the white space it ends in; a member that
// lies past that is refused ("object stream is over the 67108864-byte limit"), so no lookup
// decodes a stream again or reads through its trailing white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pdf/read.h"

namespace pdf {

// One decoded object stream.
struct objStm {
  // The stream (its dictionary serves the Extends chain).
  Value self;
  // The decoded bytes, as far as they decode; `end` is how reading them ended (errEOF, or the
  // filter's read error at data.size()).
  std::string data;
  platform::Status end;
  // For each object number (low 32 bits) its first pair: the data offset of the object
  // (First + offset, saturated) and the offset just past the pair.
  struct member {
    int64_t at = 0;
    int64_t afterPair = 0;
  };
  std::unordered_map<uint32_t, member> members;
  // The members' data offsets, sorted and unique: a member's data ends where the next one's
  // begins, so reading it never runs on through what follows.
  std::vector<int64_t> starts;
  // Where the object at the last offset ends (found once, when the stream is decoded): junk
  // after it, a long comment say, is never scanned again.
  int64_t lastEnd = 0;
  // The end of the data of the member at `at`.
  int64_t endOf(int64_t at) const;
  // A failure raised while the pairs were read; objects listed before it are still found.
  std::optional<Failure> headerFailure;
  // The data went on past kBudget bytes and was cut there.
  bool cut = false;

  size_t bytes() const { return data.size() + members.size() * 32 + 256; }
};

class objStmCache {
 public:
  // Decoded streams are kept up to this many bytes in all; a larger one is cut at it.
  static constexpr size_t kBudget = size_t{64} << 20;

  // The stream cached under `key`, or null.
  std::shared_ptr<const objStm> get(uint64_t key);
  // Keeps `s` under `key` (an entry already there stays) and drops the least recently used
  // streams beyond the budget.
  void put(uint64_t key, std::shared_ptr<const objStm> s);

 private:
  struct slot {
    uint64_t key;
    std::shared_ptr<const objStm> s;
  };
  std::mutex mu_;
  std::list<slot> lru_;  // most recently used first
  std::unordered_map<uint64_t, std::list<slot>::iterator> index_;
  size_t total_ = 0;
};

// Decodes the object stream `s` (already checked: a stream of Type ObjStm with a non-zero
// integer First), at most the cache's budget of it, and reads its header. Raises what setting up
// its filters raises.
std::shared_ptr<const objStm> decodeObjStm(const Value& s, int64_t first, int64_t n);

// A byte reader over the bytes of `s` from `pos`, ending as reading the stream ended; or, with
// `end` set, at `end` (as at the end of the data).
std::unique_ptr<ByteReader> objStmReader(std::shared_ptr<const objStm> s, int64_t pos, int64_t end = -1);

// One pair of an object stream's header read from `b`, as the reader always reads it: a token
// that is not an integer counts as 0, and *at is `first` plus the pair's offset, held within
// 64 bits. False at the end of the data.
bool readObjStmPair(buffer& b, int64_t first, int64_t* num, int64_t* at);

}  // namespace pdf
