/*
 * Decodes ASCII base-85 with two stacked readers: alphaReader strips raw input down to digits and
 * 'z', stopping at the first '~', and ascii85Decoder turns that cleaned input into bytes. The
 * decoder reads up to 4096 source bytes per fill(), builds five-digit groups in v_, and appends
 * the decoded bytes to out_, which Read() drains before reading more. An error or end of data is
 * held in err_ and reported only after every decoded byte has been handed out.
 */
#include "pdf/ascii85.h"

#include <fmt/format.h>

#include <cstring>

#include "pdf/syntax.h"

namespace pdf {

namespace {

class alphaReader : public ByteReader {
 public:
  explicit alphaReader(std::unique_ptr<ByteReader> r) : reader_(std::move(r)) {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    // Once '~' has been seen, every later call reports end of data without reading the source
    // again.
    if (eod_) {
      *st = errEOF();
      return 0;
    }
    platform::Status s;
    size_t got = reader_->Read(p, n, &s);
    size_t kept = 0;
    for (size_t i = 0; i < got; i++) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '~') {
        eod_ = true;
        *st = errEOF();
        return kept;
      }
      // Compacts in place: kept never exceeds i, so the kept bytes move down within p.
      if ((c >= '!' && c <= 'u') || c == 'z') p[kept++] = static_cast<char>(c);
    }
    if (!s.ok()) *st = s;
    return kept;
  }

 private:
  std::unique_ptr<ByteReader> reader_;
  bool eod_ = false;
};

class ascii85Decoder : public ByteReader {
 public:
  explicit ascii85Decoder(std::unique_ptr<ByteReader> r) : src_(std::move(r)) {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    size_t done = 0;
    while (done < n) {
      if (outPos_ < out_.size()) {
        size_t k = std::min(n - done, out_.size() - outPos_);
        std::memcpy(p + done, out_.data() + outPos_, k);
        outPos_ += k;
        done += k;
        continue;
      }
      // Bytes already copied are returned before any refill, and err_ is reported only on a call
      // that delivers nothing.
      if (!err_.ok()) break;
      if (done > 0) break;
      fill();
    }
    if (done == 0 && !err_.ok()) *st = err_;
    return done;
  }

 private:
  // Decodes the next chunk of the source into out_, or sets err_.
  void fill() {
    out_.clear();
    outPos_ = 0;
    // The input buffer is a member, not a local: a chain of filters calls fill() once per level
    // on the way down, and must not cost a page of stack per level.
    in_.resize(4096);
    const char* in = in_.data();
    platform::Status s;
    size_t got = src_->Read(in_.data(), in_.size(), &s);
    for (size_t i = 0; i < got; i++) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      pos_++;
      // 'z' counts only between groups; inside a group it fails the range check below, since 'z'
      // lies above 'u'.
      if (c == 'z' && nd_ == 0) {
        out_.append(4, '\0');
        continue;
      }
      if (c < '!' || c > 'u') {
        err_ = platform::Error(fmt::format("illegal ascii85 data at input byte {}", pos_ - 1));
        return;
      }
      v_ = v_ * 85 + (c - '!');
      if (++nd_ == 5) {
        emit(4);
        nd_ = 0;
        v_ = 0;
      }
    }
    if (!s.ok()) {
      if (isEOFError(s)) {
        // At end of data, a single leftover digit cannot encode a byte. Two to four digits are
        // padded with 'u' (value 84) to make five, and they give one byte fewer than their digit
        // count. For example, three digits padded by two emit 2 bytes.
        if (nd_ == 1) {
          err_ = platform::Error(fmt::format("illegal ascii85 data at input byte {}", pos_ - 1));
          return;
        }
        if (nd_ > 1) {
          int k = nd_;
          for (int i = nd_; i < 5; i++) v_ = v_ * 85 + 84;
          emit(k - 1);
          nd_ = 0;
        }
      }
      // This is set even after a partial group is flushed, so Read() hands out those bytes first
      // and reports the end-of-data status afterwards.
      err_ = s;
    }
  }

  void emit(int k) {
    // The bytes are big-endian: the first decoded byte is the top eight bits of v_.
    char b[4] = {static_cast<char>(v_ >> 24), static_cast<char>(v_ >> 16), static_cast<char>(v_ >> 8),
                 static_cast<char>(v_)};
    out_.append(b, static_cast<size_t>(k));
  }

  std::unique_ptr<ByteReader> src_;
  std::string in_;
  std::string out_;
  size_t outPos_ = 0;
  uint32_t v_ = 0;
  int nd_ = 0;
  int64_t pos_ = 0;
  platform::Status err_;
};

}  // namespace

std::unique_ptr<ByteReader> newAlphaReader(std::unique_ptr<ByteReader> source) {
  return std::make_unique<alphaReader>(std::move(source));
}

std::unique_ptr<ByteReader> newASCII85Decoder(std::unique_ptr<ByteReader> source) {
  return std::make_unique<ascii85Decoder>(std::move(source));
}

}  // namespace pdf
