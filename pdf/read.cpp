#include "pdf/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "pdf/ascii85.h"
#include "pdf/encrypt_v5.h"
#include "pdf/objstm.h"
#include "pdf/pagetree.h"
#include "pdf/text.h"
#include "pdf/xref.h"

namespace pdf {

namespace {

const dict* dictOf(const object& o) {
  if (const auto* d = std::get_if<dictPtr>(&o)) return d->get();
  if (const auto* s = std::get_if<streamPtr>(&o)) return (*s && (*s)->hdr) ? (*s)->hdr.get() : nullptr;
  return nullptr;
}

const object* dictEntry(const dict* d, std::string_view key) {
  if (d == nullptr) return nullptr;
  auto it = d->m.find(key);
  return it == d->m.end() ? nullptr : &it->second;
}

int64_t intOr0(const object* o) {
  if (o == nullptr) return 0;
  const auto* i = std::get_if<int64_t>(o);
  return i ? *i : 0;
}

std::string nameOf(const object* o) {
  if (o == nullptr) return std::string();
  const auto* n = std::get_if<name>(o);
  return n ? n->s : std::string();
}

// Nested resolves (an object stream whose Length lies in another object stream, ...) are
// bounded so that streams pointing into themselves or into each other end in an error.
thread_local int resolveDepth = 0;
constexpr int kMaxResolveDepth = 32;

struct resolveGuard {
  resolveGuard() {
    if (++resolveDepth > kMaxResolveDepth) {
      resolveDepth--;
      errorf("malformed PDF: object references nested too deeply");
    }
  }
  ~resolveGuard() { resolveDepth--; }
  resolveGuard(const resolveGuard&) = delete;
  resolveGuard& operator=(const resolveGuard&) = delete;
};

std::string fmtPtr(objptr p) { return fmt::format("{{{} {}}}", p.id, p.gen); }

// ---- Byte sources -------------------------------------------------------------------------

class bytesAt : public ReaderAt {
 public:
  explicit bytesAt(std::string d) : data_(std::move(d)) {}
  size_t ReadAt(char* p, size_t n, int64_t off, platform::Status* st) const override {
    if (off < 0) {
      *st = platform::Error("negative offset");
      return 0;
    }
    if (static_cast<uint64_t>(off) >= data_.size()) {
      *st = errEOF();
      return 0;
    }
    size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(p, data_.data() + off, k);
    if (k < n) *st = errEOF();
    return k;
  }

 private:
  std::string data_;
};

class fileAt : public ReaderAt {
 public:
  fileAt(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileAt() override { ::close(fd_); }
  size_t ReadAt(char* p, size_t n, int64_t off, platform::Status* st) const override {
    if (off < 0) {
      *st = platform::Error(fmt::format("read {}: negative offset", path_));
      return 0;
    }
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd_, p + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
      if (k < 0) {
        if (errno == EINTR) continue;
        *st = platform::Error(fmt::format("read {}: {}", path_, std::strerror(errno)));
        return got;
      }
      if (k == 0) {
        *st = errEOF();
        return got;
      }
      got += static_cast<size_t>(k);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;
};

// A section of a random-access source read front to back; length < 0 runs to the end.
class sectionReader : public ByteReader {
 public:
  sectionReader(const ReaderAt* src, int64_t off, int64_t length, int64_t end)
      : src_(src), off_(off), limit_(length < 0 ? end : (off > end - length ? end : off + length)) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (off_ < 0) {
      *st = platform::Error("negative offset");
      return 0;
    }
    if (off_ >= limit_) {
      *st = errEOF();
      return 0;
    }
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - off_));
    platform::Status s;
    size_t got = src_->ReadAt(p, k, off_, &s);
    off_ += static_cast<int64_t>(got);
    if (got == 0) *st = s.ok() ? platform::Status(errEOF()) : s;
    return got;
  }

 private:
  const ReaderAt* src_;
  int64_t off_;
  int64_t limit_;
};

class errorReadCloser : public ByteReader {
 public:
  explicit errorReadCloser(platform::Error e) : err_(std::move(e)) {}
  size_t Read(char*, size_t, platform::Status* st) override {
    *st = err_;
    return 0;
  }

 private:
  platform::Error err_;
};

// ---- RC4 ----------------------------------------------------------------------------------

class rc4 {
 public:
  explicit rc4(std::string_view key) {
    for (int i = 0; i < 256; i++) s_[i] = static_cast<uint8_t>(i);
    if (key.empty()) return;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
      j = static_cast<uint8_t>(j + s_[i] + static_cast<uint8_t>(key[static_cast<size_t>(i) % key.size()]));
      std::swap(s_[i], s_[j]);
    }
  }
  void apply(char* p, size_t n) {
    for (size_t k = 0; k < n; k++) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      p[k] = static_cast<char>(static_cast<uint8_t>(p[k]) ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
    }
  }
  std::string apply(std::string s) {
    apply(s.data(), s.size());
    return s;
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

class rc4Reader : public ByteReader {
 public:
  rc4Reader(std::string_view key, std::unique_ptr<ByteReader> src) : c_(key), src_(std::move(src)) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    size_t k = src_->Read(p, n, st);
    c_.apply(p, k);
    return k;
  }

 private:
  rc4 c_;
  std::unique_ptr<ByteReader> src_;
};

// The length of PKCS #5 padding at the end of a decrypted block run, 0 when it is not valid.
size_t paddingLen(std::string_view b) {
  if (b.empty()) return 0;
  unsigned char p = static_cast<unsigned char>(b.back());
  if (p == 0 || p > 16 || p > b.size()) return 0;
  for (size_t i = b.size() - p; i < b.size(); i++) {
    if (static_cast<unsigned char>(b[i]) != p) return 0;
  }
  return p;
}

// AES-CBC stream decryption, one chunk ahead so that the last block loses its padding.
class cbcReader : public ByteReader {
 public:
  cbcReader(std::string key, std::string iv, std::unique_ptr<ByteReader> rd)
      : key_(std::move(key)), prev_(std::move(iv)), rd_(std::move(rd)) {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    while (pendPos_ >= pend_.size()) {
      if (done_) {
        *st = final_.ok() ? platform::Status(errEOF()) : final_;
        return 0;
      }
      advance();
    }
    size_t k = std::min(n, pend_.size() - pendPos_);
    std::memcpy(p, pend_.data() + pendPos_, k);
    pendPos_ += k;
    return k;
  }

 private:
  void advance() {
    pend_.clear();
    pendPos_ = 0;
    if (!primed_) {
      primed_ = true;
      ahead_ = readChunk();
    }
    std::string cur = std::move(ahead_);
    ahead_.clear();
    if (cur.empty()) {
      done_ = true;
      return;
    }
    if (cur.size() % 16 == 0) ahead_ = readChunk();
    bool last = ahead_.empty();
    size_t whole = cur.size() - cur.size() % 16;
    std::string dec;
    if (whole > 0) {
      if (!aesCBC(false, key_, prev_, std::string_view(cur).substr(0, whole), &dec)) {
        done_ = true;
        final_ = platform::Error("AES: decryption failed");
        return;
      }
      prev_ = cur.substr(whole - 16, 16);
    }
    if (whole != cur.size()) {
      done_ = true;
      if (final_.ok()) final_ = errUnexpectedEOF();
    } else if (last) {
      dec.resize(dec.size() - paddingLen(dec));
      done_ = true;
    }
    pend_ = std::move(dec);
  }

  std::string readChunk() {
    std::string b(4096, '\0');
    platform::Status s;
    size_t got = readFull(*rd_, b.data(), b.size(), &s);
    b.resize(got);
    if (!s.ok() && !isEOFError(s) && s.error().kind() != "unexpected_eof") final_ = s;
    return b;
  }

  std::string key_;
  std::string prev_;
  std::unique_ptr<ByteReader> rd_;
  std::string ahead_;
  std::string pend_;
  size_t pendPos_ = 0;
  bool primed_ = false;
  bool done_ = false;
  platform::Status final_;
};

}  // namespace

// ---- The security handler: per-object keys and decryption ---------------------------------

namespace {

std::string cryptKey(const std::string& key, bool useAES, objptr ptr) {
  if (key.size() == 32) return key;
  std::string in = key;
  in.push_back(static_cast<char>(ptr.id & 0xFF));
  in.push_back(static_cast<char>((ptr.id >> 8) & 0xFF));
  in.push_back(static_cast<char>((ptr.id >> 16) & 0xFF));
  in.push_back(static_cast<char>(ptr.gen & 0xFF));
  in.push_back(static_cast<char>((ptr.gen >> 8) & 0xFF));
  if (useAES) in += "sAlT";
  std::string h = md5(in);
  return h.substr(0, std::min<size_t>(key.size() + 5, 16));
}

std::unique_ptr<ByteReader> decryptStream(const std::string& key, bool useAES, objptr ptr,
                                          std::unique_ptr<ByteReader> rd) {
  std::string k = cryptKey(key, useAES, ptr);
  if (!useAES) return std::make_unique<rc4Reader>(k, std::move(rd));
  if (k.size() != 16 && k.size() != 24 && k.size() != 32) {
    raisePlain(fmt::format("AES: invalid key size {}", k.size()));
  }
  std::string iv(16, '\0');
  platform::Status st;
  readFull(*rd, iv.data(), 16, &st);
  return std::make_unique<cbcReader>(std::move(k), std::move(iv), std::move(rd));
}

}  // namespace

std::string decryptString(const std::string& key, bool useAES, objptr ptr, const std::string& s) {
  std::string k = cryptKey(key, useAES, ptr);
  if (!useAES) return rc4(k).apply(s);
  if (s.empty()) return s;
  if (s.size() < 16) raisePlain("Encrypted text shorter that AES block size");
  if ((s.size() - 16) % 16 != 0) raisePlain("Encrypted text is not a whole number of AES blocks");
  std::string out;
  if (!aesCBC(false, k, std::string_view(s).substr(0, 16), std::string_view(s).substr(16), &out)) {
    raisePlain(fmt::format("AES: invalid key size {}", k.size()));
  }
  out.resize(out.size() - paddingLen(out));
  return out;
}

const platform::Error& errWrongPassword() {
  static const platform::Error e("encrypted PDF: invalid password", kInvalidPasswordKind);
  return e;
}

bool IsInvalidPassword(const platform::Error& e) { return platform::Is(e, kInvalidPasswordKind); }

// ---- Value --------------------------------------------------------------------------------

bool Value::IsNull() const { return std::holds_alternative<std::monostate>(data_); }

ValueKind Value::Kind() const {
  switch (data_.index()) {
    case 1: return KindBool;
    case 2: return KindInteger;
    case 3: return KindReal;
    case 4: return KindString;
    case 5: return KindName;
    case 6: return KindDict;
    case 7: return KindArray;
    case 8: return KindStream;
    default: return KindNull;
  }
}

bool Value::Bool() const {
  const auto* b = std::get_if<bool>(&data_);
  return b ? *b : false;
}

int64_t Value::Int64() const {
  const auto* i = std::get_if<int64_t>(&data_);
  return i ? *i : 0;
}

double Value::Float64() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return 0;
}

std::string Value::RawString() const {
  const auto* s = std::get_if<std::string>(&data_);
  return s ? *s : std::string();
}

std::string Value::Text() const {
  const auto* s = std::get_if<std::string>(&data_);
  return s ? textOf(*s) : std::string();
}

std::string Value::TextFromUTF16() const {
  const auto* s = std::get_if<std::string>(&data_);
  if (s == nullptr || s->empty() || s->size() % 2 != 0) return std::string();
  return utf16Decode(*s);
}

std::string Value::Name() const {
  const auto* n = std::get_if<name>(&data_);
  return n ? n->s : std::string();
}

Value Value::Key(std::string_view key) const {
  const object* o = dictEntry(dictOf(data_), key);
  if (o == nullptr) return Value();
  if (r_ == nullptr) {
    if (std::holds_alternative<objptr>(*o)) return Value();
    return Value(nullptr, ptr_, *o);
  }
  return r_->resolve(ptr_, *o);
}

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> keys;
  if (const dict* d = dictOf(data_)) {
    keys.reserve(d->m.size());
    for (const auto& [k, v] : d->m) keys.push_back(k);
  }
  return keys;
}

Value Value::Index(int i) const {
  const auto* a = std::get_if<arrayPtr>(&data_);
  if (a == nullptr || !*a || i < 0 || static_cast<size_t>(i) >= (*a)->v.size()) return Value();
  const object& o = (*a)->v[static_cast<size_t>(i)];
  if (r_ == nullptr) {
    if (std::holds_alternative<objptr>(o)) return Value();
    return Value(nullptr, ptr_, o);
  }
  return r_->resolve(ptr_, o);
}

int Value::Len() const {
  const auto* a = std::get_if<arrayPtr>(&data_);
  if (a == nullptr || !*a) return 0;
  size_t n = (*a)->v.size();
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

std::string Value::String() const { return objfmt(data_); }

// ---- Streams and filters ------------------------------------------------------------------

namespace {

class flateReader : public ByteReader {
 public:
  flateReader(std::unique_ptr<ByteReader> src, std::string header) : src_(std::move(src)), in_(std::move(header)) {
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
        for (size_t i = 0; i < n; i++) hist_[i] = static_cast<char>(u(row[i]) + (i >= bpp_ ? u(hist_[i - bpp_]) : 0));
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

std::unique_ptr<ByteReader> applyFilter(std::unique_ptr<ByteReader> rd, const std::string& fname, const Value& param) {
  if (fname == "DCTDecode" || fname == "JPXDecode" || fname == "JBIG2Decode") return rd;
  if (fname == "FlateDecode") {
    std::string hdr(2, '\0');
    platform::Status st;
    size_t got = readFull(*rd, hdr.data(), 2, &st);
    if (got < 2) raise(st.ok() ? errEOF() : st.error());
    unsigned char h0 = static_cast<unsigned char>(hdr[0]), h1 = static_cast<unsigned char>(hdr[1]);
    if ((h0 & 0x0F) != 8 || (h0 >> 4) > 7 || ((h0 << 8) | h1) % 31 != 0) raise(platform::Error("zlib: invalid header"));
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
    if (param.Kind() == KindDict || param.Kind() == KindStream) raisePlain("not expected DecodeParms for ascii85");
    return newASCII85Decoder(newAlphaReader(std::move(rd)));
  }
  raisePlain("unknown filter " + fname);
}

// The stored bytes of a stream, decrypted when the document has a key; nullptr (with the
// length) when the stream is empty.
std::unique_ptr<ByteReader> streamSection(const Value& v, const stream& s, int64_t* length) {
  const Reader* r = v.reader();
  Value len = v.Key("Length");
  *length = len.Kind() == KindInteger ? len.Int64() : 0;
  if (*length == 0) return nullptr;
  std::unique_ptr<ByteReader> rd = std::make_unique<sectionReader>(&r->source(), s.offset, *length, r->size());
  // Cross-reference streams are never encrypted (ISO 32000-1 7.6.1), nor metadata streams when
  // the encryption dictionary says EncryptMetadata false.
  std::string type = r->key().empty() ? std::string() : v.Key("Type").Name();
  if (!r->key().empty() && type != "XRef" && !(type == "Metadata" && !r->encryptMetadata())) {
    // A stream whose first filter is the Identity crypt filter is stored in the clear.
    Value f = v.Key("Filter");
    bool identity = false;
    if (f.Kind() == KindArray && f.Len() > 0 && f.Index(0).Name() == "Crypt") {
      Value parms = v.Key("DecodeParms");
      Value p0 = parms.Kind() == KindArray ? parms.Index(0) : parms;
      std::string cf = p0.Key("Name").Name();
      identity = cf.empty() || cf == "Identity";
    } else if (f.Name() == "Crypt") {
      std::string cf = v.Key("DecodeParms").Key("Name").Name();
      identity = cf.empty() || cf == "Identity";
    }
    if (!identity) rd = decryptStream(r->key(), r->useAES(), s.ptr, std::move(rd));
  }
  return rd;
}

}  // namespace

std::unique_ptr<ByteReader> Value::Reader() const {
  const auto* sp = std::get_if<streamPtr>(&data_);
  if (sp == nullptr || !*sp || r_ == nullptr) return std::make_unique<errorReadCloser>(platform::Error("stream not present"));
  int64_t length = 0;
  std::unique_ptr<ByteReader> rd = streamSection(*this, **sp, &length);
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
    std::unique_ptr<ByteReader> rd = streamSection(*this, **sp, &length);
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

// ---- Open, cross-references and resolve ---------------------------------------------------

std::shared_ptr<const ReaderAt> bytesReaderAt(std::string data) { return std::make_shared<bytesAt>(std::move(data)); }

struct ReaderBuilder {
  static platform::Result<std::unique_ptr<Reader>> build(std::shared_ptr<const ReaderAt> source, int64_t size,
                                                         PasswordSource passwords);
  Reader& r;
  xrefTable table;
  // The offset of the newest section (the startxref number).
  int64_t newest = 0;

  std::unique_ptr<ByteReader> section(int64_t off) const {
    return std::make_unique<sectionReader>(r.f_.get(), off, -1, r.end_);
  }
  buffer bufferAt(int64_t off) const { return buffer(section(off), off); }

  platform::Status readXrefTableData(buffer& b, xrefTable& t) {
    const platform::Error bad("malformed xref table");
    for (;;) {
      token tok = b.readToken();
      if (isKeyword(tok, "trailer")) return platform::OkStatus();
      const auto* s = std::get_if<int64_t>(&tok);
      token tn = b.readToken();
      const auto* n = std::get_if<int64_t>(&tn);
      if (s == nullptr || n == nullptr || *s < 0 || *n < 0) return bad;
      int64_t start = *s, count = *n;
      // The records must be present, so a large count in a small file fails at the first
      // missing record; the numbers they give stay below the table's hard limit.
      if (count > xrefTable::kMaxEntries || start > xrefTable::kMaxEntries - count) {
        return platform::Error("malformed xref table: too many objects");
      }
      for (int64_t k = 0; k < count; k++) {
        token a = b.readToken(), g = b.readToken(), kw = b.readToken();
        const auto* off = std::get_if<int64_t>(&a);
        const auto* gen = std::get_if<int64_t>(&g);
        if (off == nullptr || gen == nullptr || !(isKeyword(kw, "f") || isKeyword(kw, "n"))) return bad;
        int64_t x = start + k;
        t.ensureLen(x + 1);
        if (!isKeyword(kw, "n")) continue;
        xref& e = t.slot(static_cast<uint32_t>(x));
        if (e.offset == 0) {
          e.state = xref::kUsed;
          e.gen = static_cast<uint16_t>(*gen & 0xFFFF);
          e.offset = *off;
        }
      }
    }
  }

  // Follows the chain of older sections. A chain that returns to a section already read has
  // no oldest section: the objects only older sections list (the page tree, typically) are
  // unknown, so the open fails rather than hand out a document without them.
  template <typename Step>
  void readPrevXrefs(object prev, Step step) {
    std::set<int64_t> seen{newest};
    while (!std::holds_alternative<std::monostate>(prev)) {
      const auto* p = std::get_if<int64_t>(&prev);
      if (p == nullptr) errorf(fmt::format("malformed PDF: xref Prev is not integer: {}", objfmt(prev)));
      if (!seen.insert(*p).second) errorf("malformed PDF: xref Prev loop");
      buffer b = bufferAt(*p);
      prev = step(b);
    }
  }

  // A classic table and its /Prev chain.
  void readXrefTable(buffer& b) {
    if (auto st = readXrefTableData(b, table); !st.ok()) errorf("malformed PDF: " + st.error().message());
    object tr = b.readObject();
    const auto* trailer = std::get_if<dictPtr>(&tr);
    if (trailer == nullptr || !*trailer) errorf("malformed PDF: xref table not followed by trailer dictionary");
    const object* prev = dictEntry(trailer->get(), "Prev");
    readPrevXrefs(prev ? *prev : object{}, [&](buffer& pb) -> object {
      if (!isKeyword(pb.readToken(), "xref")) errorf("malformed PDF: xref Prev does not point to xref");
      if (auto st = readXrefTableData(pb, table); !st.ok()) errorf("malformed PDF: " + st.error().message());
      object t = pb.readObject();
      const auto* d = std::get_if<dictPtr>(&t);
      if (d == nullptr || !*d) errorf("malformed PDF: xref Prev table not followed by trailer dictionary");
      const object* next = dictEntry(d->get(), "Prev");
      return next ? *next : object{};
    });
    const object* size = dictEntry(trailer->get(), "Size");
    if (size == nullptr || !std::holds_alternative<int64_t>(*size)) errorf("malformed PDF: trailer missing /Size entry");
    int64_t n = std::get<int64_t>(*size);
    if (n < 0) errorf(fmt::format("malformed PDF: invalid /Size {}", n));
    table.cut(n);
    r.trailer_ = *trailer;
    r.trailerptr_ = objptr{};
  }

  platform::Status readXrefStreamData(const Value& strm, xrefTable& t, int64_t size) {
    Value idx = strm.Key("Index");
    if (idx.Kind() == KindArray) {
      if (idx.Len() % 2 != 0) return platform::Error(fmt::format("invalid Index array {}", idx.String()));
    }
    Value w = strm.Key("W");
    if (w.Kind() != KindArray) return platform::Error("xref stream missing W array");
    if (w.Len() < 3) return platform::Error(fmt::format("invalid W array {}", w.String()));
    std::vector<int64_t> widths;
    int64_t recLen = 0;
    for (int i = 0; i < w.Len(); i++) {
      Value e = w.Index(i);
      if (e.Kind() != KindInteger || e.Int64() < 0 || e.Int64() > 8 || i >= 32) {
        return platform::Error(fmt::format("invalid W array {}", w.String()));
      }
      widths.push_back(e.Int64());
      recLen += e.Int64();
    }
    // Records of no bytes would describe entries without any data.
    if (recLen == 0) return platform::Error(fmt::format("invalid W array {}", w.String()));
    std::unique_ptr<ByteReader> rd = strm.Reader();
    auto field = [](const unsigned char* p, int64_t n) {
      uint64_t v = 0;
      for (int64_t i = 0; i < n; i++) v = v << 8 | p[i];
      return v;
    };
    std::string rec(static_cast<size_t>(recLen), '\0');
    int npairs = idx.Kind() == KindArray ? idx.Len() / 2 : 1;
    for (int pi = 0; pi < npairs; pi++) {
      Value vs, vc;
      int64_t start, count;
      if (idx.Kind() == KindArray) {
        vs = idx.Index(2 * pi);
        vc = idx.Index(2 * pi + 1);
        if (vs.Kind() != KindInteger || vc.Kind() != KindInteger) {
          return platform::Error(fmt::format("malformed Index pair {} {} {} {}", vs.String(), vc.String(),
                                             typeName(vs.data()), typeName(vc.data())));
        }
        start = vs.Int64();
        count = vc.Int64();
      } else {
        start = 0;
        count = size;
      }
      if (start < 0 || count < 0 || count > xrefTable::kMaxEntries || start > xrefTable::kMaxEntries - count) {
        return platform::Error(fmt::format("invalid Index array {}", idx.String()));
      }
      for (int64_t j = 0; j < count; j++) {
        platform::Status st;
        readFull(*rd, rec.data(), rec.size(), &st);
        if (!st.ok()) return platform::Error(fmt::format("error reading xref stream: {}", st.error().message()));
        const auto* p = reinterpret_cast<const unsigned char*>(rec.data());
        uint64_t f1 = field(p, widths[0]);
        uint64_t f2 = field(p + widths[0], widths[1]);
        uint64_t f3 = field(p + widths[0] + widths[1], widths[2]);
        uint64_t type = widths[0] == 0 ? 1 : f1;
        int64_t x = start + j;
        t.ensureLen(x + 1);
        if (type > 2) continue;
        xref& e = t.slot(static_cast<uint32_t>(x));
        if (e.state != xref::kEmpty) continue;
        switch (type) {
          case 0:
            e.state = xref::kFree;
            break;
          case 1:
            e.state = xref::kUsed;
            e.gen = static_cast<uint16_t>(f3 & 0xFFFF);
            e.offset = static_cast<int64_t>(f2);
            break;
          default:
            e.state = xref::kUsed;
            e.inStream = true;
            e.stream = static_cast<uint32_t>(f2);
            e.offset = static_cast<int64_t>(f3);
            break;
        }
      }
    }
    return platform::OkStatus();
  }

  // A cross-reference stream and its /Prev chain.
  void readXrefStream(buffer& b) {
    object o = b.readObject();
    const auto* def = std::get_if<objdefPtr>(&o);
    if (def == nullptr || !*def) errorf(fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(o)));
    const auto* sp = std::get_if<streamPtr>(&(*def)->obj);
    if (sp == nullptr || !*sp) errorf(fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(o)));
    const dict* hdr = (*sp)->hdr.get();
    if (nameOf(dictEntry(hdr, "Type")) != "XRef") errorf("malformed PDF: xref stream does not have type XRef");
    const object* size = dictEntry(hdr, "Size");
    if (size == nullptr || !std::holds_alternative<int64_t>(*size)) errorf("malformed PDF: xref stream missing Size");
    int64_t n = std::get<int64_t>(*size);
    if (!table.ensureLen(n)) errorf(fmt::format("malformed PDF: xref stream Size {} out of range", n));
    Value sv(&r, (*def)->ptr, *sp);
    if (auto st = readXrefStreamData(sv, table, n); !st.ok()) errorf("malformed PDF: " + st.error().message());
    const object* prev = dictEntry(hdr, "Prev");
    readPrevXrefs(prev ? *prev : object{}, [&](buffer& pb) -> object {
      object po = pb.readObject();
      const auto* pd = std::get_if<objdefPtr>(&po);
      const streamPtr* ps = (pd && *pd) ? std::get_if<streamPtr>(&(*pd)->obj) : nullptr;
      if (ps == nullptr || !*ps) errorf(fmt::format("malformed PDF: xref prev stream not found: {}", objfmt(po)));
      Value pv(&r, (*pd)->ptr, *ps);
      if (pv.Key("Type").Name() != "XRef") errorf("malformed PDF: xref prev stream does not have type XRef");
      int64_t psize = pv.Key("Size").Int64();
      if (psize > n) errorf("malformed PDF: xref prev stream larger than last stream");
      if (auto st = readXrefStreamData(pv, table, psize); !st.ok()) {
        errorf("malformed PDF: reading xref prev stream: " + st.error().message());
      }
      const object* next = dictEntry((*ps)->hdr.get(), "Prev");
      return next ? *next : object{};
    });
    r.trailer_ = (*sp)->hdr;
    r.trailerptr_ = (*def)->ptr;
  }

  void readXref(buffer& b) {
    token t = b.readToken();
    if (isKeyword(t, "xref")) {
      readXrefTable(b);
    } else if (std::holds_alternative<int64_t>(t)) {
      b.unreadToken(std::move(t));
      readXrefStream(b);
    } else {
      errorf(fmt::format("malformed PDF: cross-reference table not found: {}", plainText(t)));
    }
  }

  // ---- The standard security handler (V 1, 2 and 4) ----

  static const std::string& padding() {
    static const std::string p(
        "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
        "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
        32);
    return p;
  }

  // The crypt filter that V 4 uses for both strings and streams, or null when the dictionary
  // is not of the one supported form. *cfm is AESV2 or V2; *cfLen its key length in bytes
  // (0 when not given).
  static const dict* okayV4(const dict& enc, std::string* cfm, int64_t* cfLen) {
    const object* cf = dictEntry(&enc, "CF");
    const auto* cfd = cf ? std::get_if<dictPtr>(cf) : nullptr;
    if (cfd == nullptr || !*cfd) return nullptr;
    const object* stmf = dictEntry(&enc, "StmF");
    const object* strf = dictEntry(&enc, "StrF");
    if (stmf == nullptr || strf == nullptr) return nullptr;
    const auto* n1 = std::get_if<name>(stmf);
    const auto* n2 = std::get_if<name>(strf);
    if (n1 == nullptr || n2 == nullptr || n1->s != n2->s) return nullptr;
    const object* f = dictEntry(cfd->get(), n1->s);
    const auto* fd = f ? std::get_if<dictPtr>(f) : nullptr;
    if (fd == nullptr || !*fd) return nullptr;
    if (const object* ae = dictEntry(fd->get(), "AuthEvent")) {
      if (nameOf(ae) != "DocOpen") return nullptr;
    }
    *cfLen = 0;
    if (const object* l = dictEntry(fd->get(), "Length")) {
      const auto* li = std::get_if<int64_t>(l);
      if (li == nullptr) return nullptr;
      // Written in bytes by the standard, in bits by some writers.
      if (*li >= 5 && *li <= 16) *cfLen = *li;
      else if (*li >= 40 && *li <= 128 && *li % 8 == 0) *cfLen = *li / 8;
      else return nullptr;
    }
    *cfm = nameOf(dictEntry(fd->get(), "CFM"));
    if (*cfm != "AESV2" && *cfm != "V2") return nullptr;
    return fd->get();
  }

  platform::Status initEncrypt(const std::string& password) {
    Value ev = r.resolve(objptr{}, *dictEntry(r.trailer_.get(), "Encrypt"));
    static const dict empty;
    const dict* enc = ev.Kind() == KindDict ? dictOf(ev.data()) : &empty;
    const object* filter = dictEntry(enc, "Filter");
    if (nameOf(filter) != "Standard") {
      return platform::Error(fmt::format("unsupported PDF: encryption filter {}", filter ? objfmt(*filter) : "<nil>"));
    }
    bool encryptMetadata = true;
    if (const object* em = dictEntry(enc, "EncryptMetadata")) {
      if (const auto* b = std::get_if<bool>(em)) encryptMetadata = *b;
    }
    int64_t v = intOr0(dictEntry(enc, "V"));
    if (v == 5) {
      auto key = initEncryptV5(*enc, password);
      if (!key) return key.error();
      r.key_ = *key;
      r.useAES_ = true;
      r.encryptMetadata_ = encryptMetadata;
      return platform::OkStatus();
    }
    const object* lenObj = dictEntry(enc, "Length");
    bool lenGiven = lenObj != nullptr && std::holds_alternative<int64_t>(*lenObj);
    int64_t length = intOr0(lenObj);
    if (length == 0) length = 40;
    std::string cfm;
    int64_t cfLen = 0;
    bool v4ok = v == 4 && okayV4(*enc, &cfm, &cfLen) != nullptr;
    bool aes = v4ok && cfm == "AESV2";
    if (aes) {
      length = 128;  // AESV2 keys are 16 bytes whatever the top-level Length says
    } else if (v4ok && cfLen > 0) {
      length = cfLen * 8;
      lenGiven = true;
    }
    if (length % 8 != 0 || length < 40 || length > 128) {
      return platform::Error(fmt::format("malformed PDF: {}-bit encryption key", length));
    }
    if (!(v == 1 || v == 2 || v4ok)) {
      return platform::Error(fmt::format("unsupported PDF: encryption version V={}; {}", v,
                                         ev.Kind() == KindDict ? ev.String() : std::string("<<>>")));
    }
    const object* id = dictEntry(r.trailer_.get(), "ID");
    const auto* ida = id ? std::get_if<arrayPtr>(id) : nullptr;
    const std::string* id0 = (ida && *ida && !(*ida)->v.empty()) ? std::get_if<std::string>(&(*ida)->v[0]) : nullptr;
    if (id0 == nullptr) return platform::Error("malformed PDF: missing ID in trailer");
    int64_t rev = intOr0(dictEntry(enc, "R"));
    if (rev < 2) return platform::Error(fmt::format("malformed PDF: encryption revision R={}", rev));
    if (rev > 4) return platform::Error(fmt::format("unsupported PDF: encryption revision R={}", rev));
    const object* oo = dictEntry(enc, "O");
    const object* uo = dictEntry(enc, "U");
    const std::string* O = oo ? std::get_if<std::string>(oo) : nullptr;
    const std::string* U = uo ? std::get_if<std::string>(uo) : nullptr;
    // R 3 and 4 check only the first 16 bytes of U, so a U cut to 16 bytes still serves.
    if (O == nullptr || U == nullptr || O->size() != 32 || !(U->size() == 32 || (rev >= 3 && U->size() >= 16))) {
      return platform::Error("malformed PDF: missing O= or U= encryption parameters");
    }
    uint32_t p = static_cast<uint32_t>(intOr0(dictEntry(enc, "P")) & 0xFFFFFFFF);

    std::string pw = password.substr(0, std::min<size_t>(password.size(), 32));
    pw += padding().substr(0, 32 - pw.size());
    // A missing Length means 40 bits; writers that leave it out of a 128-bit file exist, so
    // 128 bits is tried second.
    std::vector<int64_t> lengths{length};
    if (!lenGiven && !aes && rev >= 3 && length != 128) lengths.push_back(128);
    for (int64_t bits : lengths) {
      size_t n = static_cast<size_t>(bits / 8);
      std::string in = pw + *O;
      in.push_back(static_cast<char>(p & 0xFF));
      in.push_back(static_cast<char>((p >> 8) & 0xFF));
      in.push_back(static_cast<char>((p >> 16) & 0xFF));
      in.push_back(static_cast<char>((p >> 24) & 0xFF));
      in += *id0;
      if (rev >= 4 && !encryptMetadata) in += std::string(4, '\xFF');
      std::string h = md5(in);
      std::string key;
      if (rev == 2) {
        key = h.substr(0, 5);
      } else {
        for (int i = 0; i < 50; i++) h = md5(std::string_view(h).substr(0, n));
        key = h.substr(0, n);
      }
      bool right;
      if (rev == 2) {
        right = rc4(key).apply(padding()) == *U;
      } else {
        std::string u = rc4(key).apply(md5(padding() + *id0));
        for (int i = 1; i <= 19; i++) {
          std::string k = key;
          for (char& c : k) c = static_cast<char>(c ^ i);
          u = rc4(k).apply(u);
        }
        right = u == U->substr(0, 16);
      }
      if (right) {
        r.key_ = key;
        r.useAES_ = aes;
        r.encryptMetadata_ = encryptMetadata;
        return platform::OkStatus();
      }
    }
    return errWrongPassword();
  }
};

Reader::Reader() : objStms_(std::make_unique<objStmCache>()), pages_(std::make_unique<pageIndex>()) {}
Reader::~Reader() = default;

Value Reader::Trailer() const { return Value(this, trailerptr_, trailer_ ? object(trailer_) : object{}); }

namespace {

uint64_t streamKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

// Searches one object stream front to back for object `id`, reading its data as it goes (the
// way for a stream too large to keep decoded). True with *found set when the stream lists it.
bool searchObjStm(const Value& s, int64_t first, int64_t n, uint32_t id, object* found) {
  buffer b(s.Reader(), 0);
  b.allowEOF = true;
  for (int64_t i = 0; i < n; i++) {
    token t1 = b.readToken();
    token t2 = b.readToken();
    if (isEOF(t1)) break;
    int64_t num = std::holds_alternative<int64_t>(t1) ? std::get<int64_t>(t1) : 0;
    int64_t off = std::holds_alternative<int64_t>(t2) ? std::get<int64_t>(t2) : 0;
    if (static_cast<uint32_t>(num) != id) continue;
    int64_t target = first;
    if (off > 0 && target > INT64_MAX - off) target = INT64_MAX;
    else if (off < 0 && target < INT64_MIN - off) target = INT64_MIN;
    else target += off;
    b.seekForward(target);
    *found = b.readObject();
    return true;
  }
  return false;
}

// Reads member `id` of a decoded object stream. True with *found set when the stream lists it;
// a failure met while its header was read stands for every object not listed before it.
bool memberOf(const std::shared_ptr<const objStm>& s, uint32_t id, object* found) {
  auto it = s->members.find(id);
  if (it == s->members.end()) {
    if (s->headerFailure) throw *s->headerFailure;
    return false;
  }
  int64_t at = it->second.at;
  if (at < it->second.afterPair) {
    errorf(fmt::format("malformed PDF: offset {} lies before the data still buffered", at));
  }
  int64_t pos = std::min<int64_t>(at, static_cast<int64_t>(s->data.size()));
  buffer b(objStmReader(s, pos), pos);
  b.allowEOF = true;
  *found = b.readObject();
  return true;
}

}  // namespace

object Reader::objectInStream(objptr parent, objptr p, uint32_t streamNum) const {
  // The object stream named by the entry, then the streams its Extends chain names. Streams
  // reached through a reference are decoded once and kept; each is searched at most once.
  object link = objptr{streamNum, 0};
  Value s;
  std::set<uint64_t> searched;
  for (bool firstStream = true;; firstStream = false) {
    const auto* ref = std::get_if<objptr>(&link);
    std::shared_ptr<const objStm> cached = ref ? objStms_->get(streamKey(*ref)) : nullptr;
    if (cached) {
      s = cached->self;
      if (!searched.insert(streamKey(s.ptr())).second) raisePlain("cannot find object in stream");
    } else {
      if (firstStream) s = resolve(parent, link);
      if (s.Kind() != KindStream) raisePlain(firstStream ? "not a stream" : "cannot find object in stream");
      if (s.Key("Type").Name() != "ObjStm") raisePlain("not an object stream");
      if (!searched.insert(streamKey(s.ptr())).second) raisePlain("cannot find object in stream");
      int64_t n = s.Key("N").Int64();
      Value first = s.Key("First");
      if (first.Kind() != KindInteger || first.Int64() == 0) raisePlain("missing First");
      if (ref) {
        cached = decodeObjStm(s, first.Int64(), n);
        if (cached) objStms_->put(streamKey(*ref), cached);
      }
      if (!cached) {
        object found;
        if (searchObjStm(s, first.Int64(), n, p.id, &found)) return found;
      }
    }
    if (cached) {
      object found;
      if (memberOf(cached, p.id, &found)) return found;
    }
    const dict* hdr = dictOf(s.data());
    const object* ext = dictEntry(hdr, "Extends");
    link = ext ? *ext : object{};
    s = s.Key("Extends");
    if (s.Kind() != KindStream) raisePlain("cannot find object in stream");
  }
}

Value Reader::resolve(objptr parent, const object& x) const {
  const object* cur = &x;
  object found;
  if (const auto* p = std::get_if<objptr>(&x)) {
    resolveGuard guard;
    const xref* entry = xref_ ? xref_->find(p->id) : nullptr;
    if (entry == nullptr) return Value();
    const xref& e = *entry;
    if (!(e.ptr(p->id) == *p)) return Value();
    if (!e.inStream && e.offset == 0) return Value();
    if (!e.inStream) {
      buffer b(std::make_unique<sectionReader>(f_.get(), e.offset, -1, end_), e.offset);
      b.key = key_;
      b.useAES = useAES_;
      object o = b.readObject();
      const auto* def = std::get_if<objdefPtr>(&o);
      if (def == nullptr || !*def) {
        errorf(fmt::format("loading {}: found {} instead of objdef", fmtPtr(*p), typeName(o)));
      }
      if (!((*def)->ptr == *p)) errorf(fmt::format("loading {}: found {}", fmtPtr(*p), fmtPtr((*def)->ptr)));
      found = (*def)->obj;
    } else {
      found = objectInStream(parent, *p, e.stream);
      if (std::holds_alternative<streamPtr>(found)) errorf("malformed PDF: stream inside object stream");
    }
    parent = *p;
    cur = &found;
  }
  switch (cur->index()) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
      return Value(this, parent, *cur);
    default:
      errorf(fmt::format("unexpected value type {} in resolve", typeName(*cur)));
  }
}

namespace {

// findLastLine: the last occurrence of the word that stands alone on its line.
bool findLastLine(const std::string& buf, std::string_view word, size_t* pos) {
  size_t end = buf.size();
  for (;;) {
    size_t i = buf.rfind(word, end);
    if (i == std::string::npos || i == 0) return false;
    if (i + word.size() >= buf.size()) return false;
    char before = buf[i - 1], after = buf[i + word.size()];
    if ((before == '\r' || before == '\n') && (after == '\r' || after == '\n')) {
      *pos = i;
      return true;
    }
    end = i - 1;
  }
}

}  // namespace

platform::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::shared_ptr<const ReaderAt> source, int64_t size,
                                                             PasswordSource passwords) {
  return ReaderBuilder::build(std::move(source), size, std::move(passwords));
}

platform::Result<std::unique_ptr<Reader>> ReaderBuilder::build(std::shared_ptr<const ReaderAt> source, int64_t size,
                                                               PasswordSource passwords) {
  std::unique_ptr<Reader> r(new Reader());
  r->f_ = std::move(source);
  r->end_ = size;
  ReaderBuilder rb{*r, {}, 0};
  try {
    if (!r->f_) return platform::Error("not a PDF file: invalid header");
    std::string head(16, '\0');
    platform::Status ignored;
    r->f_->ReadAt(head.data(), 16, 0, &ignored);
    char b8 = head[8];
    if (head.compare(0, 5, "%PDF-") != 0 || !(b8 == '\n' || b8 == '\r' || b8 == ' ' || b8 == '%')) {
      return platform::Error("not a PDF file: invalid header");
    }
    std::string tail(100, '\0');
    if (size - 100 >= 0) r->f_->ReadAt(tail.data(), 100, size - 100, &ignored);
    std::string win = tail;
    while (!win.empty() && (win.back() == '\n' || win.back() == '\r')) win.pop_back();
    while (!win.empty() && (win.back() == '\n' || win.back() == '\r' || win.back() == '\t' || win.back() == ' ')) {
      win.pop_back();
    }
    if (win.size() < 5 || win.compare(win.size() - 5, 5, "%%EOF") != 0) {
      return platform::Error("not a PDF file: missing %%EOF");
    }
    size_t i = 0;
    if (!findLastLine(win, "startxref", &i)) return platform::Error("malformed PDF file: missing final startxref");
    buffer b = rb.bufferAt(size - 100 + static_cast<int64_t>(i));
    if (!isKeyword(b.readToken(), "startxref")) return platform::Error("malformed PDF file: missing startxref");
    token t = b.readToken();
    const auto* startxref = std::get_if<int64_t>(&t);
    if (startxref == nullptr) return platform::Error("malformed PDF file: startxref not followed by integer");
    rb.newest = *startxref;
    buffer xb = rb.bufferAt(*startxref);
    rb.readXref(xb);
    r->xref_ = std::make_unique<xrefTable>(std::move(rb.table));

    const object* enc = dictEntry(r->trailer_.get(), "Encrypt");
    if (enc != nullptr && !std::holds_alternative<std::monostate>(*enc)) {
      platform::Status st = rb.initEncrypt("");
      if (!st.ok()) {
        if (!passwords || !IsInvalidPassword(st.error())) return st.error();
        platform::Error firstErr = st.error();
        bool opened = false;
        for (int tries = 0; tries < 1000 && !opened; tries++) {
          std::string pw = passwords();
          if (pw.empty()) return firstErr;
          opened = rb.initEncrypt(pw).ok();
        }
        if (!opened) return firstErr;
      }
    }
    // A document whose catalog or page tree cannot be found has no pages to read; failing here
    // sends the caller to its damage handling instead of treating the file as empty.
    Value root = r->Trailer().Key("Root");
    if (root.Kind() != KindDict) return platform::Error("malformed PDF: /Root does not resolve");
    if (root.Key("Pages").Kind() != KindDict) return platform::Error("malformed PDF: /Pages does not resolve");
    return r;
  } catch (const Failure& f) {
    if (f.plain()) return platform::Error("malformed PDF: " + f.error().message(), f.error().kind());
    return f.error();
  } catch (const std::bad_alloc&) {
    return platform::Error("malformed PDF: out of memory");
  } catch (const std::length_error&) {
    return platform::Error("malformed PDF: object too large");
  }
}

platform::Result<std::unique_ptr<Reader>> NewReader(std::shared_ptr<const ReaderAt> source, int64_t size) {
  return NewReaderEncrypted(std::move(source), size, nullptr);
}

platform::Result<std::unique_ptr<Reader>> NewReaderFromBytes(std::string data) {
  int64_t size = static_cast<int64_t>(data.size());
  return NewReader(bytesReaderAt(std::move(data)), size);
}

platform::Result<std::unique_ptr<Reader>> Open(const std::string& path) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer. It changes
  // nothing for a regular file, the only kind that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    std::string msg = std::strerror(e);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return platform::Error(fmt::format("open {}: {}", path, msg), e == ENOENT ? "not_found" : "");
  }
  struct stat stt;
  if (::fstat(fd, &stt) != 0) {
    std::string msg = std::strerror(errno);
    ::close(fd);
    return platform::Error(fmt::format("stat {}: {}", path, msg));
  }
  if (!S_ISREG(stt.st_mode)) {
    ::close(fd);
    return platform::Error(fmt::format("open {}: not a regular file", path));
  }
  auto src = std::make_shared<fileAt>(fd, path);
  return NewReader(std::move(src), static_cast<int64_t>(stt.st_size));
}

}  // namespace pdf
