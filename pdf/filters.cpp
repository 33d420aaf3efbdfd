// Stream data: the stored bytes cut out of the file by Length, decrypted when the document is
// encrypted, then through the filter chain (FlateDecode with PNG or TIFF prediction,
// ASCII85Decode; DCTDecode, JPXDecode and JBIG2Decode pass through).
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pdf/ascii85.h"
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
    std::memset(&zs_, 0, sizeof zs_);
    ok_ = inflateInit(&zs_) == Z_OK;
    if (!ok_) err_ = platform::Error("zlib: cannot initialise inflater");
  }
  ~flateReader() override {
    if (ok_) inflateEnd(&zs_);
  }

  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (n == 0) return 0;
    if (!err_.ok()) {
      *st = err_;
      return 0;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(p);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    size_t before = zs_.avail_out;
    for (;;) {
      if (zs_.avail_in == 0 && !srcDone_) {
        if (inPos_ >= in_.size()) {
          in_.resize(16384);
          platform::Status s;
          size_t k = src_->Read(in_.data(), in_.size(), &s);
          in_.resize(k);
          inPos_ = 0;
          if (!s.ok()) {
            srcDone_ = true;
            if (!isEOFError(s)) srcErr_ = s;
          }
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + inPos_);
        zs_.avail_in = static_cast<uInt>(in_.size() - inPos_);
        inPos_ = in_.size();
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = before - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        err_ = errEOF();
        if (produced == 0) *st = err_;
        return produced;
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        err_ = platform::Error(fmt::format("zlib: {}", zs_.msg ? zs_.msg : "invalid data"));
        if (produced == 0) *st = err_;
        return produced;
      }
      if (produced > 0) return produced;
      if (zs_.avail_in == 0 && srcDone_) {
        err_ = srcErr_.ok() ? platform::Status(errUnexpectedEOF()) : srcErr_;
        *st = err_;
        return 0;
      }
    }
  }

 private:
  std::unique_ptr<ByteReader> src_;
  std::string in_;
  size_t inPos_ = 0;
  z_stream zs_;
  bool ok_ = false;
  bool srcDone_ = false;
  platform::Status srcErr_;
  platform::Status err_;
};

// PNG predictors (per-row type None, Sub, Up, Average, Paeth) and TIFF predictor 2.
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
  bool decodeRow() {
    auto u = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)); };
    size_t n = hist_.size();
    if (!png_) {
      for (size_t i = 0; i < n; i++) {
        unsigned left = i >= bpp_ ? u(hist_[i - bpp_]) : 0;
        hist_[i] = static_cast<char>(u(tmp_[i]) + left);
      }
      return true;
    }
    const char* row = tmp_.data() + 1;
    switch (u(tmp_[0])) {
      case 0:
        std::memcpy(hist_.data(), row, n);
        return true;
      case 1:
        for (size_t i = 0; i < n; i++)
          hist_[i] = static_cast<char>(u(row[i]) + (i >= bpp_ ? u(hist_[i - bpp_]) : 0));
        return true;
      case 2:
        for (size_t i = 0; i < n; i++) hist_[i] = static_cast<char>(u(row[i]) + u(hist_[i]));
        return true;
      case 3:
        for (size_t i = 0; i < n; i++) {
          unsigned left = i >= bpp_ ? u(hist_[i - bpp_]) : 0;
          hist_[i] = static_cast<char>(u(row[i]) + (left + u(hist_[i])) / 2);
        }
        return true;
      case 4: {
        // Paeth needs the previous row's values left of i: keep a copy of the row above.
        std::string up = hist_;
        for (size_t i = 0; i < n; i++) {
          int a = i >= bpp_ ? static_cast<int>(u(hist_[i - bpp_])) : 0;
          int b = static_cast<int>(u(up[i]));
          int c = i >= bpp_ ? static_cast<int>(u(up[i - bpp_])) : 0;
          int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          hist_[i] = static_cast<char>(u(row[i]) + static_cast<unsigned>(pred));
        }
        return true;
      }
      default:
        return false;
    }
  }

  std::unique_ptr<ByteReader> r_;
  bool png_;
  size_t bpp_;
  std::string hist_;
  std::string tmp_;
  std::string pend_;
  size_t pendPos_ = 0;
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
    unsigned char h0 = static_cast<unsigned char>(hdr[0]), h1 = static_cast<unsigned char>(hdr[1]);
    if ((h0 & 0x0F) != 8 || (h0 >> 4) > 7 || ((h0 << 8) | h1) % 31 != 0)
      raise(platform::Error("zlib: invalid header"));
    if (h1 & 0x20) raise(platform::Error("zlib: invalid dictionary"));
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
  raisePlain("unknown filter " + fname);
}

}  // namespace

std::unique_ptr<ByteReader> Value::storedData(const stream& s, int64_t* length) const {
  const pdf::Reader* r = r_;
  Value len = Key("Length");
  *length = len.Kind() == KindInteger ? len.Int64() : 0;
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
        raise(platform::Error(fmt::format("stream has {} filters, over the {} limit", n, kMaxFilters)));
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
    Value len = Key("Length");
    int64_t length = len.Kind() == KindInteger ? len.Int64() : 0;
    if (length <= 0) return out;
    if (limit > 0 && length > limit) {
      *err = platform::Error(fmt::format("stream is {} bytes, over the {} limit", length, limit));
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
