#include "pdf/objstm.h"

#include <algorithm>
#include <cstring>

namespace pdf {

std::shared_ptr<const objStm> objStmCache::get(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->s;
}

void objStmCache::put(uint64_t key, std::shared_ptr<const objStm> s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (index_.count(key) != 0) return;
  total_ += s->bytes();
  lru_.push_front(slot{key, std::move(s)});
  index_[key] = lru_.begin();
  while (total_ > kBudget && lru_.size() > 1) {
    total_ -= lru_.back().s->bytes();
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

namespace {

class objStmBytes : public ByteReader {
 public:
  objStmBytes(std::shared_ptr<const objStm> s, size_t pos, size_t end)
      : s_(std::move(s)), pos_(pos), end_(end) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (pos_ >= end_) {
      *st = s_->end.ok() || end_ < s_->data.size() ? platform::Status(errEOF()) : s_->end;
      return 0;
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, s_->data.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const objStm> s_;
  size_t pos_;
  size_t end_;
};

}  // namespace

std::unique_ptr<ByteReader> objStmReader(std::shared_ptr<const objStm> s, int64_t pos, int64_t end) {
  size_t at = pos < 0 ? 0 : std::min(static_cast<size_t>(pos), s->data.size());
  size_t stop = end < 0 ? s->data.size() : std::min(static_cast<size_t>(end), s->data.size());
  return std::make_unique<objStmBytes>(std::move(s), at, std::max(at, stop));
}

int64_t objStm::endOf(int64_t at) const {
  auto next = std::upper_bound(starts.begin(), starts.end(), at);
  if (next != starts.end()) return *next;
  return std::max(at, lastEnd);
}

std::shared_ptr<const objStm> decodeObjStm(const Value& s, int64_t first, int64_t n) {
  auto out = std::make_shared<objStm>();
  out->self = s;
  std::unique_ptr<ByteReader> rd = s.Reader();
  char chunk[16384];
  for (;;) {
    platform::Status st;
    size_t k = rd->Read(chunk, sizeof chunk, &st);
    if (out->data.size() + k > objStmCache::kBudget) {
      out->data.append(chunk, objStmCache::kBudget - out->data.size());
      out->cut = true;
      out->end = errEOF();
      break;
    }
    out->data.append(chunk, k);
    if (!st.ok()) {
      out->end = st;
      break;
    }
    if (k == 0) {
      out->end = errEOF();
      break;
    }
  }
  // White space at the end reads as the end of the data, so it is not kept: reading the last
  // member would otherwise go through all of it at every lookup, looking for the next token.
  size_t keep = out->data.size();
  while (keep > 0 && isSpace(static_cast<unsigned char>(out->data[keep - 1]))) keep--;
  out->data.resize(keep);
  out->data.shrink_to_fit();
  // The header, read as the reader always reads it: n pairs of tokens, a token that is not an
  // integer counting as 0, stopping early at the end of the data.
  std::shared_ptr<const objStm> view = out;
  buffer b(objStmReader(view, 0), 0);
  b.allowEOF = true;
  try {
    int64_t id = 0;
    int64_t at = 0;
    for (int64_t i = 0; i < n && readObjStmPair(b, first, &id, &at); i++) {
      out->members.try_emplace(static_cast<uint32_t>(id), objStm::member{at, b.readOffset()});
    }
  } catch (const Failure& f) {
    out->headerFailure = f;
  }
  for (const auto& [id, m] : out->members) out->starts.push_back(m.at);
  std::sort(out->starts.begin(), out->starts.end());
  out->starts.erase(std::unique(out->starts.begin(), out->starts.end()), out->starts.end());
  out->lastEnd = static_cast<int64_t>(out->data.size());
  if (!out->starts.empty() && out->starts.back() >= 0 && out->starts.back() < out->lastEnd) {
    // The last member's data ends with its last token: comments and white space after it read
    // as the end of the data, so they are found once here rather than at every lookup.
    int64_t last = out->starts.back();
    buffer lb(objStmReader(view, last), last);
    lb.allowEOF = true;
    int64_t end = last;
    try {
      for (token t = lb.readToken(); !isEOF(t); t = lb.readToken()) end = lb.readOffset();
      out->lastEnd = end;
    } catch (const Failure&) {
      // The data runs to its end, as before; a lookup fails as the reading did.
    }
  }
  return out;
}

bool readObjStmPair(buffer& b, int64_t first, int64_t* num, int64_t* at) {
  token t1 = b.readToken();
  token t2 = b.readToken();
  if (isEOF(t1)) return false;
  *num = std::holds_alternative<int64_t>(t1) ? std::get<int64_t>(t1) : 0;
  int64_t off = std::holds_alternative<int64_t>(t2) ? std::get<int64_t>(t2) : 0;
  *at = first;
  if (off > 0 && *at > INT64_MAX - off)
    *at = INT64_MAX;
  else if (off < 0 && *at < INT64_MIN - off)
    *at = INT64_MIN;
  else
    *at += off;
  return true;
}

}  // namespace pdf
