#include "pdf/lex.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/platform/strfmt.h"
#include "internal/platform/unicode.h"
#include "pdf/security.h"
#include "pdf/syntax.h"
#include "pdf/text.h"

namespace pdf {

// ---- Objects ------------------------------------------------------------------------------

bool isEOF(const object& o) { return std::holds_alternative<endOfData>(o); }

bool isKeyword(const object& o, std::string_view word) {
  const auto* k = std::get_if<keyword>(&o);
  return k != nullptr && k->s == word;
}

const std::string* keywordText(const object& o) {
  const auto* k = std::get_if<keyword>(&o);
  return k ? &k->s : nullptr;
}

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

std::string nameOf(const object* o) {
  if (o == nullptr) return std::string();
  const auto* n = std::get_if<name>(o);
  return n ? n->s : std::string();
}

int64_t intOr0(const object* o) {
  if (o == nullptr) return 0;
  const auto* i = std::get_if<int64_t>(o);
  return i ? *i : 0;
}

namespace {

// objfmt of nested objects; depth is bounded by the parser's own limit, but values built by
// hand could be deeper, so the text stops descending at a fixed depth.
void appendFmt(std::string& out, const object& o, int depth) {
  if (depth > 1100) {
    out += "...";
    return;
  }
  struct V {
    std::string& out;
    int depth;
    void operator()(std::monostate) const { out += "<nil>"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += fmt::format("{}", i); }
    void operator()(double d) const { out += platform::FormatNumber(d); }
    void operator()(const std::string& s) const { out += platform::Quote(textOf(s)); }
    void operator()(const name& n) const {
      out += '/';
      out += n.s;
    }
    void operator()(const dictPtr& d) const {
      out += "<<";
      bool first = true;
      if (d) {
        for (const auto& [k, v] : d->m) {
          if (!first) out += ' ';
          first = false;
          out += '/';
          out += k;
          out += ' ';
          appendFmt(out, v, depth + 1);
        }
      }
      out += ">>";
    }
    void operator()(const arrayPtr& a) const {
      out += '[';
      if (a) {
        for (size_t i = 0; i < a->v.size(); i++) {
          if (i > 0) out += ' ';
          appendFmt(out, a->v[i], depth + 1);
        }
      }
      out += ']';
    }
    void operator()(const streamPtr& s) const {
      if (s) {
        (*this)(s->hdr);
        out += fmt::format("@{}", s->offset);
      }
    }
    void operator()(const objptr& p) const { out += fmt::format("{} {} R", p.id, p.gen); }
    void operator()(const objdefPtr& d) const {
      if (d) {
        out += fmt::format("{{{} {} obj}}", d->ptr.id, d->ptr.gen);
        appendFmt(out, d->obj, depth + 1);
      }
    }
    void operator()(const keyword& k) const { out += k.s; }
    void operator()(endOfData) const { out += "EOF"; }
  };
  std::visit(V{out, depth}, o);
}

}  // namespace

std::string objfmt(const object& o) {
  std::string out;
  appendFmt(out, o, 0);
  return out;
}

std::string typeName(const object& o) {
  static const char* const names[] = {"null",       "boolean",    "integer",    "real",   "string",
                                      "name",       "dictionary", "array",      "stream", "reference",
                                      "definition", "keyword",    "end of data"};
  static_assert(std::variant_size_v<object> == 13);
  return names[o.index()];
}

std::string plainText(const object& o) {
  if (const auto* k = std::get_if<keyword>(&o)) return k->s;
  if (const auto* s = std::get_if<std::string>(&o)) return *s;
  if (const auto* n = std::get_if<name>(&o)) return n->s;
  if (const auto* p = std::get_if<objptr>(&o)) return fmt::format("{{{} {}}}", p->id, p->gen);
  if (isEOF(o)) return "{}";
  return objfmt(o);
}

// ---- Failures -----------------------------------------------------------------------------

void raise(platform::Error err) { throw Failure(std::move(err), false); }
void errorf(std::string message, platform::ErrorKind kind) {
  throw Failure(platform::Error(std::move(message), kind), false);
}
void raisePlain(std::string text) { throw Failure(platform::Error(std::move(text)), true); }

// ---- Byte readers -------------------------------------------------------------------------

platform::Error errEOF() { return platform::Error("EOF", platform::ErrorKind::kEOF); }
platform::Error errUnexpectedEOF() {
  return platform::Error("unexpected EOF", platform::ErrorKind::kUnexpectedEOF);
}
bool isEOFError(const platform::Status& st) {
  return !st.ok() && st.error().kind() == platform::ErrorKind::kEOF;
}

size_t readFull(ByteReader& r, char* p, size_t n, platform::Status* st) {
  size_t got = 0;
  *st = platform::OkStatus();
  while (got < n) {
    platform::Status s;
    size_t k = r.Read(p + got, n - got, &s);
    got += k;
    if (got >= n) break;
    if (!s.ok()) {
      *st = (isEOFError(s) && got > 0) ? platform::Status(errUnexpectedEOF()) : s;
      return got;
    }
    if (k == 0) {  // no progress and no error: treat as the end
      *st = got > 0 ? platform::Status(errUnexpectedEOF()) : platform::Status(errEOF());
      return got;
    }
  }
  return got;
}

std::string readAll(ByteReader& r, platform::Status* st, int64_t limit) {
  std::string out;
  *st = platform::OkStatus();
  char chunk[8192];
  for (;;) {
    platform::Status s;
    size_t k = r.Read(chunk, sizeof chunk, &s);
    if (limit > 0 && out.size() + k > static_cast<uint64_t>(limit)) {
      *st = platform::Error(fmt::format("data exceeds {} bytes", limit), platform::ErrorKind::kTooLarge);
      return out;
    }
    out.append(chunk, k);
    if (!s.ok()) {
      if (!isEOFError(s)) *st = s;
      return out;
    }
    if (k == 0) return out;
  }
}

namespace {

class stringReader : public ByteReader {
 public:
  explicit stringReader(std::string data) : data_(std::move(data)) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (pos_ >= data_.size()) {
      *st = errEOF();
      return 0;
    }
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

int unhex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %c of a byte: the character with that code point, as UTF-8.
std::string charText(int c) {
  std::string s;
  platform::unicode::AppendRune(s, static_cast<char32_t>(c));
  return s;
}

bool isIntegerWord(std::string_view w) {
  size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) i++;
  if (i == w.size()) return false;
  for (; i < w.size(); i++) {
    if (w[i] < '0' || w[i] > '9') return false;
  }
  return true;
}

// The value of decimal digits with at most one point and no sign, as a real: a value too large
// for a real reads as the largest real, one too small as zero. False when there is no digit.
bool decimalValue(std::string_view digits, double* v) {
  if (digits.find_first_of("0123456789") == std::string_view::npos) return false;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), *v);
  if (res.ec == std::errc::result_out_of_range) {
    std::string_view ip = digits.substr(0, digits.find('.'));
    while (!ip.empty() && ip[0] == '0') ip.remove_prefix(1);
    *v = ip.empty() ? 0.0 : std::numeric_limits<double>::max();
    return true;
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  if (std::isinf(*v)) *v = std::numeric_limits<double>::max();
  return true;
}

// A word as error messages quote it: a long one cut, with its length.
std::string shortWord(std::string_view w) {
  constexpr size_t kMost = 40;
  if (w.size() <= kMost) return std::string(w);
  return fmt::format("{}... ({} bytes)", w.substr(0, kMost), w.size());
}

bool isRealWord(std::string_view w) {
  size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) i++;
  if (i == w.size()) return false;
  int dots = 0;
  for (; i < w.size(); i++) {
    if (w[i] == '.') {
      dots++;
    } else if (w[i] < '0' || w[i] > '9') {
      return false;
    }
  }
  return dots == 1;
}

// Bounds on what one token or one array or dictionary may hold, so that a decompressed stream of
// hostile size cannot turn into unbounded memory; far beyond anything a real document writes.
constexpr size_t kMaxTokenBytes = size_t{1} << 26;
constexpr size_t kMaxElements = size_t{1} << 21;

void checkTokenSize(const std::string& s) {
  if (s.size() > kMaxTokenBytes)
    errorf(fmt::format("malformed PDF: token longer than {} bytes", kMaxTokenBytes));
}

struct depthGuard {
  int& d;
  ~depthGuard() { d--; }
};

}  // namespace

std::unique_ptr<ByteReader> bytesReader(std::string data) {
  return std::make_unique<stringReader>(std::move(data));
}

// ---- The tokenizer ------------------------------------------------------------------------

namespace {

constexpr bool spaceByte(int c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

constexpr bool delimByte(int c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

// For each byte, whether it ends a word (white space or a delimiter): one look-up a byte.
struct wordEnds {
  bool at[256] = {};
  constexpr wordEnds() {
    for (int c = 0; c < 256; c++) at[c] = spaceByte(c) || delimByte(c);
  }
};
constexpr wordEnds kWordEnds;

bool endsWord(char c) { return kWordEnds.at[static_cast<unsigned char>(c)]; }

}  // namespace

bool isSpace(int c) { return spaceByte(c); }

bool isDelim(int c) { return delimByte(c); }

buffer::buffer(std::unique_ptr<ByteReader> source, int64_t offset) : r_(std::move(source)), offset_(offset) {
  buf_.reserve(4096);
}

bool buffer::reload() {
  buf_.clear();
  pos_ = 0;
  if (endPending_) {
    eof = true;
    return false;
  }
  return append();
}

bool buffer::append() {
  constexpr int64_t C = 4096;
  if (offset_ < 0) {
    errorf(fmt::format("malformed PDF: reading at offset {}: negative offset", offset_));
  }
  if (!r_) {
    if (allowEOF) {
      eof = true;
      return false;
    }
    errorf(fmt::format("malformed PDF: reading at offset {}: {}", offset_, "stream not present"));
  }
  size_t want = static_cast<size_t>(C - offset_ % C);
  size_t had = buf_.size();
  buf_.resize(had + want);
  platform::Status st;
  size_t n = r_->Read(buf_.data() + had, want, &st);
  if (n > want) n = want;
  if (n == 0 && st.ok()) st = errEOF();  // a source that makes no progress has ended
  if (n > 0) {
    offset_ += static_cast<int64_t>(n);
    buf_.resize(had + n);
    return true;
  }
  buf_.resize(had);
  if (allowEOF && isEOFError(st)) {
    eof = true;
    return false;
  }
  errorf(fmt::format("malformed PDF: reading at offset {}: {}", offset_, st.error().message()));
}

std::string_view buffer::peek(size_t n) {
  if (buf_.size() - pos_ < n && !eof && !endPending_) {
    // The bytes already read go once they outnumber the unread ones, so the buffer holds about
    // twice the bytes looked at and each byte is moved a bounded number of times.
    if (pos_ > buf_.size() - pos_) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    while (buf_.size() - pos_ < n && append()) {
    }
    if (eof && pos_ < buf_.size()) {
      // The source has ended but bytes are still to be read: the end comes after them.
      eof = false;
      endPending_ = true;
    }
  }
  return std::string_view(buf_).substr(pos_, n);
}

void buffer::skip(size_t n) { pos_ += std::min(n, buf_.size() - pos_); }

int buffer::readByte() {
  if (pos_ >= buf_.size()) {
    if (eof) return '\n';
    reload();
    if (buf_.empty()) return '\n';
  }
  return static_cast<unsigned char>(buf_[pos_++]);
}

void buffer::unreadByte() {
  if (pos_ > 0) pos_--;
}

bool buffer::readWordByte(int& c) {
  c = readByte();
  if (isSpace(c) || isDelim(c)) {
    unreadByte();
    return false;
  }
  return true;
}

void buffer::unreadToken(token t) { unread_.push_back(std::move(t)); }

int64_t buffer::readOffset() const {
  return offset_ - static_cast<int64_t>(buf_.size()) + static_cast<int64_t>(pos_);
}

void buffer::seekForward(int64_t target) {
  unread_.clear();
  while (offset_ < target) {
    if (!reload() || buf_.empty()) {
      pos_ = buf_.size();
      return;
    }
  }
  if (target < offset_ - static_cast<int64_t>(buf_.size())) {
    errorf(fmt::format("malformed PDF: offset {} lies before the data still buffered", target));
  }
  pos_ = buf_.size() - static_cast<size_t>(offset_ - target);
}

token buffer::readToken() {
  if (!unread_.empty()) {
    token t = std::move(unread_.back());
    unread_.pop_back();
    return t;
  }
  // White space buffered ahead is passed over in place.
  if (!eof) {
    while (pos_ < buf_.size() && spaceByte(static_cast<unsigned char>(buf_[pos_]))) pos_++;
  }
  int c = readByte();
  for (;;) {
    if (isSpace(c)) {
      if (eof) return endOfData{};
      c = readByte();
    } else if (c == '%') {
      while (c != '\r' && c != '\n') c = readByte();
    } else {
      break;
    }
  }
  switch (c) {
    case '<': {
      int c2 = readByte();
      if (c2 == '<') return keyword{"<<"};
      unreadByte();
      return readHexString();
    }
    case '>': {
      int c2 = readByte();
      if (c2 == '>') return keyword{">>"};
      unreadByte();
      errorf("unexpected delimiter '>'");
    }
    case '(':
      return readLiteralString();
    case '/':
      return readName();
    case '[':
      return keyword{"["};
    case ']':
      return keyword{"]"};
    case '{':
      return keyword{"{"};
    case '}':
      return keyword{"}"};
    case ')':
      errorf("unexpected delimiter ')'");
    default:
      unreadByte();
      return readKeyword();
  }
}

// Hexadecimal strings follow ISO 32000-1 7.3.4.3: white space is ignored and an odd final
// digit is completed with 0. End of data ends the string with the bytes read.
std::string buffer::readHexString() {
  std::string s;
  for (;;) {
    // Pairs of digits buffered ahead are read in place; anything else (white space, the end, a
    // bad digit) goes the byte-at-a-time way below.
    while (!eof && pos_ + 1 < buf_.size()) {
      int x = unhex(static_cast<unsigned char>(buf_[pos_])),
          y = unhex(static_cast<unsigned char>(buf_[pos_ + 1]));
      if (x < 0 || y < 0) break;
      s.push_back(static_cast<char>(x << 4 | y));
      pos_ += 2;
      checkTokenSize(s);
    }
    int c = readByte();
    while (isSpace(c)) {
      if (eof) return s;
      c = readByte();
    }
    if (c == '>') return s;
    int c2 = readByte();
    while (isSpace(c2)) {
      if (eof) {
        c2 = '0';
        break;
      }
      c2 = readByte();
    }
    bool last = false;
    if (c2 == '>') {
      c2 = '0';
      last = true;
    }
    int x = unhex(c), y = unhex(c2);
    if (x < 0 || y < 0) {
      errorf(fmt::format("malformed hex string {} {} {}", charText(c), charText(c2),
                         std::string_view(buf_).substr(std::min(pos_, buf_.size()))));
    }
    s.push_back(static_cast<char>(x << 4 | y));
    checkTokenSize(s);
    if (last || eof) return s;
  }
}

// Literal strings follow ISO 32000-1 7.3.4.2: an unknown escape drops the backslash and an
// octal escape above 255 keeps its low 8 bits. End of data ends the string.
std::string buffer::readLiteralString() {
  tmp_.clear();
  int depth = 1;
  while (!eof) {
    // The plain bytes buffered ahead go in at once, at most up to the one that makes the string
    // too long (raised there, as one byte at a time would).
    size_t end = pos_;
    const size_t most = std::min(buf_.size(), pos_ + (kMaxTokenBytes - tmp_.size() + 1));
    while (end < most && buf_[end] != '(' && buf_[end] != ')' && buf_[end] != '\\') end++;
    if (end > pos_) {
      tmp_.append(buf_, pos_, end - pos_);
      pos_ = end;
      checkTokenSize(tmp_);
      continue;
    }
    int c = readByte();
    if (eof) break;
    switch (c) {
      case '(':
        depth++;
        tmp_.push_back(static_cast<char>(c));
        break;
      case ')':
        if (--depth == 0) return tmp_;
        tmp_.push_back(static_cast<char>(c));
        break;
      case '\\': {
        c = readByte();
        if (eof) break;
        switch (c) {
          case 'n':
            tmp_.push_back('\n');
            break;
          case 'r':
            tmp_.push_back('\r');
            break;
          case 't':
            tmp_.push_back('\t');
            break;
          case 'b':
            tmp_.push_back('\b');
            break;
          case 'f':
            tmp_.push_back('\f');
            break;
          case '\n':
            break;
          case '\r':
            c = readByte();
            if (c != '\n') unreadByte();
            break;
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7': {
            int x = c - '0';
            for (int k = 0; k < 2; k++) {
              c = readByte();
              if (c < '0' || c > '7') {
                unreadByte();
                break;
              }
              x = x * 8 + (c - '0');
            }
            tmp_.push_back(static_cast<char>(x & 0xFF));
            break;
          }
          default:  // "(", ")", "\" and unknown escapes: the character itself
            tmp_.push_back(static_cast<char>(c));
            break;
        }
        break;
      }
      default:
        tmp_.push_back(static_cast<char>(c));
        break;
    }
    checkTokenSize(tmp_);
  }
  return tmp_;
}

name buffer::readName() {
  // A name without escapes that ends inside the bytes already buffered is taken as it lies.
  size_t end = pos_;
  while (end < buf_.size() && !endsWord(buf_[end]) && buf_[end] != '#') end++;
  if (end < buf_.size() && buf_[end] != '#' && end - pos_ <= kMaxTokenBytes) {
    name n{buf_.substr(pos_, end - pos_)};
    pos_ = end;
    return n;
  }
  tmp_.clear();
  for (int c; readWordByte(c);) {
    if (c == '#') {
      // "#" and two hex digits is one byte; a "#" that two hex digits do not follow is kept as
      // it is, with the bytes after it.
      std::string_view next = peek(2);
      int x = next.size() == 2 ? unhex(static_cast<unsigned char>(next[0])) : -1;
      int y = next.size() == 2 ? unhex(static_cast<unsigned char>(next[1])) : -1;
      if (x >= 0 && y >= 0) {
        skip(2);
        tmp_.push_back(static_cast<char>(x << 4 | y));
      } else {
        tmp_.push_back('#');
      }
      checkTokenSize(tmp_);
      continue;
    }
    tmp_.push_back(static_cast<char>(c));
    checkTokenSize(tmp_);
  }
  return name{tmp_};
}

token buffer::readKeyword() {
  std::string_view w;
  // A word that ends inside the bytes already buffered is read where it lies.
  size_t end = pos_;
  while (end < buf_.size() && !endsWord(buf_[end])) end++;
  if (end < buf_.size() && end - pos_ <= kMaxTokenBytes) {
    w = std::string_view(buf_).substr(pos_, end - pos_);
    pos_ = end;
  } else {
    tmp_.clear();
    for (int c; readWordByte(c);) {
      tmp_.push_back(static_cast<char>(c));
      checkTokenSize(tmp_);
    }
    w = tmp_;
  }
  if (w == "true") return true;
  if (w == "false") return false;
  if (isIntegerWord(w)) {
    std::string_view digits(w);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) return v;
    // An integer beyond 64 bits reads as a real of its value, as readers take it: a number
    // never stops the reading of what holds it, however many digits it has.
    bool neg = !digits.empty() && digits[0] == '-';
    if (neg) digits.remove_prefix(1);
    double r = 0;
    if (!decimalValue(digits, &r)) errorf(fmt::format("invalid integer {}", shortWord(w)));
    return neg ? -r : r;
  }
  if (isRealWord(w)) {
    std::string_view digits(w);
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    double v = 0;
    if (!decimalValue(digits, &v)) errorf(fmt::format("invalid real {}", shortWord(w)));
    return neg ? -v : v;
  }
  return keyword{std::string(w)};
}

object buffer::readObject() {
  depth_++;
  depthGuard guard{depth_};
  if (depth_ > kMaxDepth)
    errorf(fmt::format("object nesting exceeds maximum depth {}", kMaxDepth), platform::ErrorKind::kTooLarge);

  token tok = readToken();
  if (const auto* kw = std::get_if<keyword>(&tok)) {
    if (kw->s == "[") return readArray();
    if (kw->s == "<<") return readDict();
    if (kw->s == "null" || kw->s == "]" || kw->s == ">>") return std::monostate{};
    errorf(fmt::format("unexpected keyword {} parsing object", platform::Quote(shortWord(kw->s))));
  }
  if (auto* s = std::get_if<std::string>(&tok)) {
    if (!key.empty() && objPtr.id != 0) return decryptString(key, useAES, objPtr, *s);
    return tok;
  }
  if (!allowObjptr) return tok;
  const auto* first = std::get_if<int64_t>(&tok);
  if (first == nullptr || *first < 0 || *first > 4294967295LL) return tok;
  token t2 = readToken();
  const auto* second = std::get_if<int64_t>(&t2);
  if (second == nullptr || *second < 0 || *second > 65535) {
    unreadToken(std::move(t2));
    return tok;
  }
  pdf::objptr p{static_cast<uint32_t>(*first), static_cast<uint16_t>(*second)};
  token t3 = readToken();
  if (isKeyword(t3, "R")) return p;
  if (isKeyword(t3, "obj")) {
    pdf::objptr old = objPtr;
    objPtr = p;
    object body = readObject();
    if (!std::holds_alternative<streamPtr>(body)) {
      token t4 = readToken();
      if (!isKeyword(t4, "endobj")) {
        objPtr = old;
        errorf("missing endobj after indirect object definition");
      }
    }
    objPtr = old;
    return std::make_shared<const objdef>(objdef{p, std::move(body)});
  }
  unreadToken(std::move(t3));
  unreadToken(std::move(t2));
  return tok;
}

object buffer::readArray() {
  auto a = std::make_shared<array>();
  for (;;) {
    token t = readToken();
    if (isKeyword(t, "]") || isEOF(t)) break;
    unreadToken(std::move(t));
    if (a->v.size() >= kMaxElements) {
      if (!cutLongArrays_) errorf("malformed PDF: array too long", platform::ErrorKind::kTooLarge);
      readObject();  // past the cap: read and dropped
      continue;
    }
    a->v.push_back(readObject());
  }
  return arrayPtr(std::move(a));
}

object buffer::readDict() {
  auto d = std::make_shared<dict>();
  for (;;) {
    token t = readToken();
    if (isKeyword(t, ">>") || isEOF(t)) break;
    auto* n = std::get_if<name>(&t);
    if (n == nullptr) {
      errorf(fmt::format("unexpected non-name key {}({}) parsing dictionary", typeName(t), plainText(t)));
    }
    std::string k = std::move(n->s);
    if (d->m.size() >= kMaxElements) errorf("malformed PDF: dictionary too large");
    // A font's widths past the element cap are cut rather than costing the font and its page.
    struct restoreCut {
      bool& flag;
      bool was;
      ~restoreCut() { flag = was; }
    } restore{cutLongArrays_, cutLongArrays_};
    if (k == "Widths" || k == "W") cutLongArrays_ = true;
    object value = readObject();
    d->m.insert_or_assign(std::move(k), std::move(value));
  }
  dictPtr hdr(std::move(d));
  if (!allowStream) return hdr;
  token t = readToken();
  if (!isKeyword(t, "stream")) {
    unreadToken(std::move(t));
    return hdr;
  }
  int c = readByte();
  if (c == '\r') {
    c = readByte();
    if (c != '\n') unreadByte();
  } else if (c != '\n') {
    errorf("stream keyword not followed by newline");
  }
  return std::make_shared<const stream>(stream{hdr, objPtr, readOffset()});
}

}  // namespace pdf
