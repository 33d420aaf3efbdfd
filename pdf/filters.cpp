// Stream data: the stored bytes cut out of the file by Length, decrypted when the document is
// encrypted, then through the filter chain (FlateDecode with PNG or TIFF prediction,
// ASCII85Decode, ASCIIHexDecode; DCTDecode, JPXDecode and JBIG2Decode pass through).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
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
        in_.resize(16384);
        platform::Status s;
        size_t k = src_->Read(in_.data(), in_.size(), &s);
        in_.resize(k);
        z_.feed(in_);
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
  std::unique_ptr<ByteReader> src_;
  std::string in_;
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

// The length of the data from `off` up to the first "endstream" (one line end before it left
// out), or -1 when none lies within kMaxEndstreamScan bytes.
int64_t lengthToEndstream(const ReaderAt& src, int64_t off, int64_t end) {
  constexpr std::string_view kWord = "endstream";
  constexpr size_t kChunk = 64 * 1024;
  if (off < 0) return -1;
  const int64_t stop = std::min(end, off + kMaxEndstreamScan + static_cast<int64_t>(kWord.size()));
  std::string buf;
  std::string chunk(kChunk, '\0');
  int64_t bufStart = off;  // the file offset of buf[0]
  for (int64_t at = off; at < stop;) {
    platform::Status st;
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, stop - at));
    size_t k = src.ReadAt(chunk.data(), want, at, &st);
    if (k == 0) return -1;
    buf.append(chunk.data(), k);
    at += static_cast<int64_t>(k);
    size_t hit = buf.find(kWord);
    if (hit != std::string::npos) {
      int64_t len = bufStart + static_cast<int64_t>(hit) - off;
      size_t p = hit;
      if (p > 0 && buf[p - 1] == '\n') {
        p--;
        len--;
      }
      if (p > 0 && buf[p - 1] == '\r') len--;
      return std::max<int64_t>(len, 0);
    }
    // Keep the tail that may hold the start of the word.
    size_t keep = std::min(buf.size(), kWord.size() - 1);
    bufStart += static_cast<int64_t>(buf.size() - keep);
    buf.erase(0, buf.size() - keep);
  }
  return -1;
}

}  // namespace

int64_t Value::storedLength(const stream& s, int* how) const {
  *how = 0;
  Value len = Key("Length");
  const bool usable = len.Kind() == KindInteger && len.Int64() >= 0;
  const int64_t declared = usable ? len.Int64() : 0;
  if (r_ == nullptr) return declared;
  const ReaderAt& src = r_->source();
  if (usable && declared <= r_->size() - s.offset && endstreamAt(src, s.offset + declared, r_->size()))
    return declared;
  int64_t found = lengthToEndstream(src, s.offset, r_->size());
  if (found < 0 || (usable && found == declared)) return len.Kind() == KindInteger ? len.Int64() : 0;
  *how = usable ? 2 : 1;
  return found;
}

std::string Value::LengthRepair() const {
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp || r_ == nullptr) return std::string();
  int how = 0;
  storedLength(**sp, &how);
  if (how == 1) return "has no usable /Length; its data was read up to endstream";
  if (how == 2) return "has a /Length that endstream does not follow; its data was read up to endstream";
  return std::string();
}

std::unique_ptr<ByteReader> Value::storedData(const stream& s, int64_t* length) const {
  const pdf::Reader* r = r_;
  int how = 0;
  *length = storedLength(s, &how);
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
    int how = 0;
    int64_t length = storedLength(**sp, &how);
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
