// Stream data: the stored bytes cut out of the file by Length, decrypted when the document is
// encrypted, then through the filter chain (FlateDecode with PNG or TIFF prediction,
// ASCII85Decode, ASCIIHexDecode; DCTDecode, JPXDecode and JBIG2Decode pass through).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

#include "pdf/ascii85.h"
#include "pdf/flate.h"
#include "pdf/predict.h"
#include "pdf/read.h"
#include "pdf/security.h"
#include "pdf/source.h"
#include "pdf/syntax.h"

namespace pdf {

namespace {

class flateReader : public ByteReader {
 public:
  flateReader(std::unique_ptr<ByteReader> src, std::string header)
      : src_(std::move(src)), in_(std::move(header)) {
    if (!z_.ok()) err_ = platform::Error("zlib: cannot initialise inflater");
    z_.feed(in_);
  }

  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (n == 0) return 0;
    if (!err_.ok()) {
      *st = err_;
      return 0;
    }
    for (;;) {
      if (z_.pending() == 0 && !srcDone_) {
        // The compressed bytes come into a buffer made once and never cleared: the source
        // overwrites them, and only the count it gives is fed.
        if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
        platform::Status s;
        size_t k = std::min(src_->Read(chunk_.get(), kChunk, &s), kChunk);
        z_.feed(std::string_view(chunk_.get(), k));
        if (!s.ok()) {
          srcDone_ = true;
          if (!isEOFError(s)) srcErr_ = s;
        }
      }
      Inflater::Outcome how;
      size_t produced = z_.inflate(p, n, &how);
      if (how == Inflater::Outcome::kEnd) {
        err_ = errEOF();
        if (produced == 0) *st = err_;
        return produced;
      }
      if (how == Inflater::Outcome::kBadChecksum || how == Inflater::Outcome::kCorrupt) {
        err_ = platform::Error(fmt::format("zlib: {}", z_.message()));
        if (produced == 0) *st = err_;
        return produced;
      }
      if (produced > 0) return produced;
      if (z_.pending() == 0 && srcDone_) {
        err_ = srcErr_.ok() ? platform::Status(errUnexpectedEOF()) : srcErr_;
        *st = err_;
        return 0;
      }
    }
  }

 private:
  static constexpr size_t kChunk = 16384;
  std::unique_ptr<ByteReader> src_;
  std::string in_;  // the header, read before the reader was made
  std::unique_ptr<char[]> chunk_;
  Inflater z_;
  bool srcDone_ = false;
  platform::Status srcErr_;
  platform::Status err_;
};

// PNG predictors (per-row type None, Sub, Up, Average, Paeth) and TIFF predictor 2, a row at a
// time as the caller reads.
class predictReader : public ByteReader {
 public:
  predictReader(std::unique_ptr<ByteReader> r, bool png, size_t rowLen, size_t bpp)
      : r_(std::move(r)), png_(png), bpp_(bpp), hist_(rowLen, '\0'), tmp_(rowLen + (png ? 1 : 0), '\0') {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    size_t done = 0;
    while (done < n) {
      if (pendPos_ < pend_.size()) {
        size_t k = std::min(n - done, pend_.size() - pendPos_);
        std::memcpy(p + done, pend_.data() + pendPos_, k);
        pendPos_ += k;
        done += k;
        continue;
      }
      platform::Status s;
      readFull(*r_, tmp_.data(), tmp_.size(), &s);
      if (!s.ok()) {
        *st = s;
        return done;
      }
      if (!decodeRow()) {
        *st = platform::Error("malformed PNG-Up encoding");
        return done;
      }
      pend_.assign(hist_);
      pendPos_ = 0;
    }
    return done;
  }

 private:
  // Undoes the row read into tmp_ against the row above in hist_, which then holds it.
  bool decodeRow() {
    auto bytes = [](std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); };
    size_t n = hist_.size();
    if (!png_) {
      std::memcpy(hist_.data(), tmp_.data(), n);
      undoTIFFRow(bytes(hist_), n, bpp_);
      return true;
    }
    uint8_t* row = bytes(tmp_) + 1;
    if (!undoPNGRow(bytes(tmp_)[0], row, bytes(hist_), n, bpp_)) return false;
    std::memcpy(hist_.data(), row, n);
    return true;
  }

  std::unique_ptr<ByteReader> r_;
  bool png_;
  size_t bpp_;
  std::string hist_;
  std::string tmp_;
  std::string pend_;
  size_t pendPos_ = 0;
};

// ASCIIHexDecode: pairs of hex digits, white space skipped, ">" ends the data; an odd last
// digit counts as followed by 0. Any other byte is damage.
class asciiHexReader : public ByteReader {
 public:
  explicit asciiHexReader(std::unique_ptr<ByteReader> r) : r_(std::move(r)), in_(4096, '\0') {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        if (ended_) break;
        platform::Status rs;
        len_ = r_->Read(in_.data(), in_.size(), &rs);
        pos_ = 0;
        if (len_ == 0) {
          if (!rs.ok() && !isEOFError(rs)) {
            *st = rs;
            return done;
          }
          ended_ = true;  // the end of the data without ">" ends it too
          break;
        }
      }
      char c = in_[pos_++];
      if (c == '>') {
        ended_ = true;
        pos_ = len_;
        break;
      }
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0') continue;
      int v = hexValue(c);
      if (v < 0) {
        err_ = platform::Error(
            fmt::format("ASCIIHexDecode: invalid byte 0x{:02x}", static_cast<unsigned char>(c)));
        if (done == 0) *st = err_;
        return done;
      }
      if (high_ < 0) {
        high_ = v;
      } else {
        p[done++] = static_cast<char>(high_ << 4 | v);
        high_ = -1;
      }
    }
    if (ended_ && high_ >= 0 && done < n) {
      p[done++] = static_cast<char>(high_ << 4);
      high_ = -1;
    }
    if (done == 0) *st = err_.ok() ? platform::Status(errEOF()) : err_;
    return done;
  }

 private:
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::unique_ptr<ByteReader> r_;
  std::string in_;
  size_t pos_ = 0, len_ = 0;
  int high_ = -1;
  bool ended_ = false;
  platform::Status err_;
};

int64_t intOr(const Value& v, int64_t def) { return v.Kind() == KindInteger ? v.Int64() : def; }

// Filters one stream may name at most. Real files use one to three; each filter is one more
// reader in the chain, and a read goes down the whole chain, so the file must not set its length.
constexpr int kMaxFilters = 32;

std::unique_ptr<ByteReader> applyFilter(std::unique_ptr<ByteReader> rd, const std::string& fname,
                                        const Value& param) {
  if (fname == "DCTDecode" || fname == "JPXDecode" || fname == "JBIG2Decode") return rd;
  if (fname == "FlateDecode") {
    std::string hdr(2, '\0');
    platform::Status st;
    size_t got = readFull(*rd, hdr.data(), 2, &st);
    if (got < 2) raise(st.ok() ? errEOF() : st.error());
    if (platform::Status bad = checkZlibHeader(hdr); !bad.ok()) raise(bad.error());
    std::unique_ptr<ByteReader> z = std::make_unique<flateReader>(std::move(rd), std::move(hdr));
    Value pred = (param.Kind() == KindDict || param.Kind() == KindStream) ? param.Key("Predictor") : Value();
    if (pred.IsNull()) return z;
    int64_t p = intOr(pred, 0);
    if (p == 1) return z;
    int64_t columns = intOr(param.Key("Columns"), 1);
    int64_t colors = intOr(param.Key("Colors"), 1);
    int64_t bpc = intOr(param.Key("BitsPerComponent"), 8);
    if (columns <= 0 || columns > (1 << 24) || colors <= 0 || colors > 32 ||
        !(bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16)) {
      raisePlain("pred");
    }
    int64_t rowBytes = (columns * colors * bpc + 7) / 8;
    if (rowBytes > (1 << 24)) raisePlain("pred");
    size_t rowLen = static_cast<size_t>(rowBytes);
    size_t bpp = static_cast<size_t>(std::max<int64_t>(1, (colors * bpc + 7) / 8));
    if (p >= 10 && p <= 15) return std::make_unique<predictReader>(std::move(z), true, rowLen, bpp);
    if (p == 2 && bpc == 8) return std::make_unique<predictReader>(std::move(z), false, rowLen, bpp);
    raisePlain("pred");
  }
  if (fname == "ASCII85Decode") {
    if (param.Kind() == KindDict || param.Kind() == KindStream)
      raisePlain("not expected DecodeParms for ascii85");
    return newASCII85Decoder(newAlphaReader(std::move(rd)));
  }
  if (fname == "ASCIIHexDecode") return std::make_unique<asciiHexReader>(std::move(rd));
  raisePlain("unknown filter " + fname);
}

}  // namespace

namespace {

bool isWhite(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// Whether "endstream" follows at `off` of `src` after white space.
bool endstreamAt(const ReaderAt& src, int64_t off, int64_t end) {
  constexpr std::string_view kWord = "endstream";
  if (off < 0 || off >= end) return false;
  std::string buf(64, '\0');
  platform::Status st;
  size_t k = src.ReadAt(buf.data(), buf.size(), off, &st);
  buf.resize(k);
  size_t i = 0;
  while (i < buf.size() && isWhite(buf[i])) i++;
  return buf.compare(i, kWord.size(), kWord) == 0;
}

// Whether the `length` bytes of data at `off` end with the word "endstream" (white space after
// it allowed), standing on its own: a Length that counts the end marker in. The data's length
// before the word (the line end before it left out), or -1.
int64_t endstreamEndsAt(const ReaderAt& src, int64_t off, int64_t length) {
  constexpr std::string_view kWord = "endstream";
  if (off < 0 || length < static_cast<int64_t>(kWord.size())) return -1;
  const int64_t from = std::max<int64_t>(off, off + length - 64);
  std::string buf(static_cast<size_t>(off + length - from), '\0');
  platform::Status st;
  if (src.ReadAt(buf.data(), buf.size(), from, &st) != buf.size()) return -1;
  size_t n = buf.size();
  while (n > 0 && isWhite(buf[n - 1])) n--;
  if (n < kWord.size() || buf.compare(n - kWord.size(), kWord.size(), kWord) != 0) return -1;
  size_t at = n - kWord.size();
  if (at > 0 && !isWhite(buf[at - 1])) return -1;
  if (at == 0 && from != off) return -1;
  if (at > 0 && buf[at - 1] == '\n') at--;
  if (at > 0 && buf[at - 1] == '\r') at--;
  return from - off + static_cast<int64_t>(at);
}

// Whether the bytes of `src` in [from, to) are all white space (or cannot be read).
bool onlyWhiteBetween(const ReaderAt& src, int64_t from, int64_t to) {
  std::string buf(4096, '\0');
  for (int64_t at = from; at < to;) {
    platform::Status st;
    size_t k = src.ReadAt(buf.data(), static_cast<size_t>(std::min<int64_t>(4096, to - at)), at, &st);
    if (k == 0) return true;
    for (size_t i = 0; i < k; i++) {
      if (!isWhite(buf[i])) return false;
    }
    at += static_cast<int64_t>(k);
  }
  return true;
}

// Whether `buf[at]` begins "obj" of an object header "N G obj" that stands on its own: white
// space or the start before N, white space between the parts, and a byte after "obj" that is
// no letter or digit (npos when the buffer ends before that byte). The index where N starts, or
// npos.
size_t objectHeaderAt(std::string_view buf, size_t at) {
  if (at + 3 >= buf.size()) return std::string::npos;
  unsigned char after = static_cast<unsigned char>(buf[at + 3]);
  if (std::isalnum(after)) return std::string::npos;
  size_t i = at;
  auto spaces = [&] {
    size_t n = 0;
    while (i > 0 && isWhite(buf[i - 1])) i--, n++;
    return n;
  };
  auto digits = [&] {
    size_t n = 0;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(buf[i - 1]))) i--, n++;
    return n;
  };
  if (spaces() == 0 || digits() == 0 || spaces() == 0 || digits() == 0) return std::string::npos;
  if (i > 0 && !isWhite(buf[i - 1])) return std::string::npos;
  return i;
}

// Where the data from `off` ends when its Length cannot be trusted: at the first "endstream"
// before the next object's header (so that the search never runs into another object's
// stream); failing that, at the first "endobj" before that header; failing that, at the header
// itself, or at the end of the file. A line end before the word is left out. No end (length
// -1) when none lies within kMaxEndstreamScan bytes.
//
// Text can say "endobj" or "1 0 obj" too: those two count only where they stand outside the
// data's strings and comments, or at the start of a line, where writers put them (data that is
// no content, compressed bytes, has no strings to follow, and a stray "(" in it must not hide
// the object's real end). "endstream" counts wherever it is, as it always did.
struct foundEnd {
  int64_t length = -1;
  streamEndWord word = streamEndWord::endstream;
};
foundEnd findStreamEnd(const ReaderAt& src, int64_t off, int64_t end) {
  constexpr std::string_view kEndstream = "endstream";
  constexpr std::string_view kEndobj = "endobj";
  constexpr size_t kChunk = 64 * 1024;
  // Bytes kept from one chunk to the next: enough for a word or an object header cut between
  // them, with the bytes before it.
  constexpr size_t kKeep = 48;
  if (off < 0) return {};
  const int64_t stop = std::min(end, off + kMaxEndstreamScan + static_cast<int64_t>(kEndstream.size()));
  std::string buf;
  std::string chunk(kChunk, '\0');
  int64_t bufStart = off;  // the file offset of buf[0]
  // The length of the data up to `at` (a file offset), the line end before it left out.
  auto lengthTo = [&](int64_t at) {
    size_t hit = static_cast<size_t>(at - bufStart);
    int64_t len = at - off;
    if (hit > 0 && buf[hit - 1] == '\n') {
      hit--;
      len--;
    }
    if (hit > 0 && buf[hit - 1] == '\r') len--;
    return std::max<int64_t>(len, 0);
  };
  int64_t endobjLength = -1;  // the length up to the first "endobj" that counts, once seen
  // The lexical state at the byte being looked at: in a string (its nesting depth), in a
  // comment, or neither.
  int depth = 0;
  bool comment = false;
  bool escaped = false;  // the byte before was a string's backslash
  size_t i = 0;          // the next byte of buf to look at
  auto outside = [&] { return depth == 0 && !comment; };
  // Whether buf[k] is the first byte of the data or of a line.
  auto startsLine = [&](size_t k) {
    if (bufStart + static_cast<int64_t>(k) == off) return true;
    return k > 0 && (buf[k - 1] == '\n' || buf[k - 1] == '\r');
  };
  for (int64_t at = off; at < stop || i < buf.size();) {
    bool last = at >= stop;
    if (!last) {
      platform::Status st;
      size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, stop - at));
      size_t k = src.ReadAt(chunk.data(), want, at, &st);
      if (k == 0) {
        last = true;
        at = stop;
      } else {
        buf.append(chunk.data(), k);
        at += static_cast<int64_t>(k);
        last = at >= stop;
      }
    }
    // The bytes looked at in this round: all of them at the end, else those that have enough
    // bytes after them for a word.
    const size_t upto = last ? buf.size() : buf.size() - std::min(buf.size(), kEndstream.size());
    for (; i < upto; i++) {
      const char c = buf[i];
      if (c == 'e' && buf.compare(i, kEndstream.size(), kEndstream) == 0)
        return {lengthTo(bufStart + static_cast<int64_t>(i)), streamEndWord::endstream};
      if (c == 'e' && endobjLength < 0 && (outside() || startsLine(i)) &&
          buf.compare(i, kEndobj.size(), kEndobj) == 0)
        endobjLength = lengthTo(bufStart + static_cast<int64_t>(i));
      if (c == 'o' && buf.compare(i, 3, "obj") == 0) {
        size_t h = objectHeaderAt(buf, i);
        if (h != std::string::npos && (outside() || startsLine(h))) {
          if (endobjLength >= 0) return {endobjLength, streamEndWord::endobj};
          return {lengthTo(bufStart + static_cast<int64_t>(h)), streamEndWord::nextObject};
        }
      }
      if (comment) {
        if (c == '\n' || c == '\r') comment = false;
      } else if (escaped) {
        escaped = false;  // the escaped byte is no delimiter
      } else if (depth > 0) {
        if (c == '\\') {
          escaped = true;
        } else if (c == '(') {
          depth++;
        } else if (c == ')') {
          depth--;
        }
      } else if (c == '(') {
        depth = 1;
      } else if (c == '%') {
        comment = true;
      }
    }
    if (last) break;
    // Keep the last bytes: a word may start in them, and a header looks back from "obj".
    size_t drop = std::min(i, buf.size() - std::min(buf.size(), kKeep));
    bufStart += static_cast<int64_t>(drop);
    buf.erase(0, drop);
    i -= drop;
  }
  if (endobjLength >= 0) return {endobjLength, streamEndWord::endobj};
  // The file ends with the stream's data.
  if (stop == end) return {std::max<int64_t>(end - off, 0), streamEndWord::fileEnd};
  return {};
}

}  // namespace

storedEnd Value::storedLength(const stream& s) const {
  Value len = Key("Length");
  const bool usable = len.Kind() == KindInteger && len.Int64() >= 0;
  const int64_t declared = usable ? len.Int64() : 0;
  if (r_ == nullptr) return {declared, 0, streamEndWord::endstream};
  const ReaderAt& src = r_->source();
  if (usable && declared <= r_->size() - s.offset) {
    if (endstreamAt(src, s.offset + declared, r_->size())) return {declared, 0, streamEndWord::endstream};
    // A Length that takes the end marker in: the data before the marker is the stream's, whatever
    // words its strings hold.
    if (int64_t before = endstreamEndsAt(src, s.offset, declared); before >= 0)
      return {before, 2, streamEndWord::endstream};
  }
  // The search below reads up to kMaxEndstreamScan bytes: it is made once per stream, however
  // many pages or passes read the stream.
  {
    std::lock_guard<std::mutex> lock(r_->streamEndsMu_);
    auto it = r_->streamEnds_.find(s.offset);
    if (it != r_->streamEnds_.end()) return it->second;
  }
  foundEnd found = findStreamEnd(src, s.offset, r_->size());
  storedEnd e{len.Kind() == KindInteger ? len.Int64() : 0, 0, streamEndWord::endstream};
  if (found.length >= 0 && !(usable && found.length == declared)) {
    // A usable Length gives way to an endstream, and to an endobj that more than white space
    // separates from where the Length ends (a Length too short, its data followed by endobj
    // with no endstream); with no usable Length, the data runs up to what ends the object.
    const bool shortBeforeEndobj = usable && found.word == streamEndWord::endobj && found.length > declared &&
                                   !onlyWhiteBetween(src, s.offset + declared, s.offset + found.length);
    if (!usable || found.word == streamEndWord::endstream || shortBeforeEndobj) {
      e = {found.length, usable ? 2 : 1, found.word};
    }
  }
  std::lock_guard<std::mutex> lock(r_->streamEndsMu_);
  r_->streamEnds_.emplace(s.offset, e);
  return e;
}

std::string Value::LengthRepair() const {
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp || r_ == nullptr) return std::string();
  storedEnd e = storedLength(**sp);
  if (e.how == 0) return std::string();
  std::string_view where = "up to its end marker";
  if (e.word == streamEndWord::endobj) where = "up to the end of its object";
  if (e.word == streamEndWord::nextObject) where = "up to the next object";
  if (e.word == streamEndWord::fileEnd) where = "to the end of the file";
  if (e.how == 1) return fmt::format("had no usable length; it was read {}", where);
  return fmt::format("had a wrong length; it was read {}", where);
}

int64_t Value::StoredLength() const {
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp) return 0;
  return std::max<int64_t>(storedLength(**sp).length, 0);
}

bool Value::LengthEndGuessed() const {
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp || r_ == nullptr) return false;
  storedEnd e = storedLength(**sp);
  return e.how != 0 && e.word != streamEndWord::endstream;
}

std::unique_ptr<ByteReader> Value::storedData(const stream& s, int64_t* length) const {
  const pdf::Reader* r = r_;
  *length = storedLength(s).length;
  if (*length == 0) return nullptr;
  std::unique_ptr<ByteReader> rd = sectionReader(&r->source(), s.offset, *length, r->size());
  // Cross-reference streams are never encrypted (ISO 32000-1 7.6.1), nor metadata streams when
  // the encryption dictionary says EncryptMetadata false.
  std::string type = r->key().empty() ? std::string() : Key("Type").Name();
  if (!r->key().empty() && type != "XRef" && !(type == "Metadata" && !r->encryptMetadata())) {
    // A stream whose first filter is the Identity crypt filter is stored in the clear.
    Value f = Key("Filter");
    bool identity = false;
    if (f.Kind() == KindArray && f.Len() > 0 && f.Index(0).Name() == "Crypt") {
      Value parms = Key("DecodeParms");
      Value p0 = parms.Kind() == KindArray ? parms.Index(0) : parms;
      std::string cf = p0.Key("Name").Name();
      identity = cf.empty() || cf == "Identity";
    } else if (f.Name() == "Crypt") {
      std::string cf = Key("DecodeParms").Key("Name").Name();
      identity = cf.empty() || cf == "Identity";
    }
    if (!identity) rd = decryptStream(r->key(), r->useAES(), s.ptr, std::move(rd));
  }
  return rd;
}

std::unique_ptr<ByteReader> Value::Reader() const {
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp || r_ == nullptr) return errorReader(platform::Error("stream not present"));
  int64_t length = 0;
  std::unique_ptr<ByteReader> rd = storedData(**sp, &length);
  if (!rd) return bytesReader(std::string());
  Value filter = Key("Filter");
  Value param = Key("DecodeParms");
  switch (filter.Kind()) {
    case KindNull:
      break;
    case KindName:
      if (filter.Name() != "Crypt") rd = applyFilter(std::move(rd), filter.Name(), param);
      break;
    case KindArray: {
      int n = filter.Len();
      if (n > kMaxFilters)
        raise(platform::Error(fmt::format("stream has {} filters, over the {} limit", n, kMaxFilters),
                              platform::ErrorKind::kTooLarge));
      for (int i = 0; i < n; i++) {
        std::string fname = filter.Index(i).Name();
        if (i == 0 && fname == "Crypt") continue;
        Value pi = param.Kind() == KindArray ? param.Index(i) : Value();
        rd = applyFilter(std::move(rd), fname, pi);
      }
      break;
    }
    default:
      raise(platform::Error(fmt::format("unsupported filter {}", filter.String())));
  }
  return rd;
}

std::string Value::RawBytes(int64_t limit, platform::Status* err) const {
  *err = platform::OkStatus();
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp || r_ == nullptr) {
    *err = platform::Error("stream not present");
    return std::string();
  }
  std::string out;
  try {
    int64_t length = storedLength(**sp).length;
    if (length <= 0) return out;
    if (limit > 0 && length > limit) {
      *err = platform::Error(fmt::format("stream is {} bytes, over the {} limit", length, limit),
                             platform::ErrorKind::kTooLarge);
      return out;
    }
    std::unique_ptr<ByteReader> rd = storedData(**sp, &length);
    if (!rd) return out;
    out = readAll(*rd, err);
    // The section is cut where the file ends; fewer stored bytes than Length is a short read.
    // (Decryption by itself legitimately gives fewer bytes than it reads.)
    if (err->ok() && (*sp)->offset > r_->size() - length) *err = errUnexpectedEOF();
  } catch (const Failure& f) {
    *err = f.error();
  }
  return out;
}

}  // namespace pdf
