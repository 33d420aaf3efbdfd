// The document: the open (header, tail, startxref, cross-references, the security handler,
// the catalog), the accessors of Value, and the resolution of references (objects in the file
// and in object streams).
#include "pdf/read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include "internal/platform/errno_text.h"
#include "pdf/docbudget.h"
#include "pdf/objstm.h"
#include "pdf/pagetree.h"
#include "pdf/security.h"
#include "pdf/source.h"
#include "pdf/syntax.h"
#include "pdf/text.h"
#include "pdf/xref.h"

namespace pdf {

// Builds a Reader: it sets the private fields while the document is opened.
struct ReaderBuilder {
  static platform::Result<std::unique_ptr<Reader>> build(std::shared_ptr<const ReaderAt> source, int64_t size,
                                                         PasswordSource passwords);
  // The open itself; `checkHeader` false when the caller has found the header elsewhere.
  static platform::Result<std::unique_ptr<Reader>> open(std::shared_ptr<const ReaderAt> source, int64_t size,
                                                        PasswordSource passwords, bool checkHeader);
  // The cross-reference sections that the last startxref names, with their Prev chain.
  static platform::Status readSections(const Reader& r, xrefSections* xs);
  // A linearized file shorter than its linearization dictionary says: its first page's section
  // and the objects found by their headers, with *declared the length it says. False when the
  // file is no such file or that section does not read.
  static bool readCutLinearized(const Reader& r, xrefSections* xs, std::vector<objptr>* found,
                                int64_t* declared);
};

namespace {

// Nested resolves (an object stream whose Length lies in another object stream, ...) are
// bounded so that streams pointing into themselves or into each other end in an error.
thread_local int resolveDepth = 0;
constexpr int kMaxResolveDepth = 32;

struct resolveGuard {
  resolveGuard() {
    if (++resolveDepth > kMaxResolveDepth) {
      resolveDepth--;
      errorf("malformed PDF: object references nested too deeply", platform::ErrorKind::kTooLarge);
    }
  }
  ~resolveGuard() { resolveDepth--; }
  resolveGuard(const resolveGuard&) = delete;
  resolveGuard& operator=(const resolveGuard&) = delete;
};

std::string fmtPtr(objptr p) { return fmt::format("{{{} {}}}", p.id, p.gen); }

}  // namespace

// ---- Value --------------------------------------------------------------------------------

bool Value::IsNull() const { return std::holds_alternative<std::monostate>(data_); }

ValueKind Value::Kind() const {
  switch (data_.index()) {
    case 1:
      return KindBool;
    case 2:
      return KindInteger;
    case 3:
      return KindReal;
    case 4:
      return KindString;
    case 5:
      return KindName;
    case 6:
      return KindDict;
    case 7:
      return KindArray;
    case 8:
      return KindStream;
    default:
      return KindNull;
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

// ---- Resolving references -----------------------------------------------------------------

Reader::Reader()
    : objStms_(std::make_unique<objStmCache>()),
      pages_(std::make_unique<pageIndex>()),
      budget_(std::make_unique<docBudget>()) {}
Reader::~Reader() = default;

Value Reader::Trailer() const { return Value(this, trailerptr_, trailer_ ? object(trailer_) : object{}); }

namespace {

uint64_t streamKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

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
  if (s->cut && at >= static_cast<int64_t>(s->data.size())) {
    errorf(fmt::format("malformed PDF: object stream is over the {}-byte limit", objStmCache::kBudget),
           platform::ErrorKind::kTooLarge);
  }
  int64_t pos = std::min<int64_t>(at, static_cast<int64_t>(s->data.size()));
  buffer b(objStmReader(s, pos, s->endOf(at)), pos);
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
      cached = decodeObjStm(s, first.Int64(), n);
      if (ref) objStms_->put(streamKey(*ref), cached);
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
      buffer b(sectionReader(f_.get(), e.offset, -1, end_), e.offset);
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
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      return Value(this, parent, *cur);
    default:
      errorf(fmt::format("unexpected value type {} in resolve", typeName(*cur)));
  }
}

// ---- Open ---------------------------------------------------------------------------------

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

// How far into a file readers look for its header: mail gateways and download wrappers put
// bytes before "%PDF-".
constexpr size_t kHeaderWindow = 1024;

// The bytes read at a time while the last "%%EOF" is sought back from the file's end.
constexpr int64_t kTailWindow = 64 * 1024;

// The offset of the file's last "%%EOF", sought back from its end through as much of the file
// as it takes (a tail of NULs or of junk after it costs one read of that tail), or -1.
int64_t findLastEOF(const ReaderAt& f, int64_t size) {
  constexpr std::string_view kWord = "%%EOF";
  std::string buf;
  // Each window ends where the one after it began, plus the bytes of a word cut between them.
  for (int64_t hi = size; hi > 0;) {
    int64_t lo = std::max<int64_t>(0, hi - kTailWindow);
    int64_t end = std::min<int64_t>(size, hi + static_cast<int64_t>(kWord.size()) - 1);
    buf.resize(static_cast<size_t>(end - lo));
    platform::Status ignored;
    buf.resize(f.ReadAt(buf.data(), buf.size(), lo, &ignored));
    if (size_t at = buf.rfind(kWord); at != std::string::npos) return lo + static_cast<int64_t>(at);
    if (buf.size() < static_cast<size_t>(hi - lo)) return -1;  // the file cannot be read there
    hi = lo;
  }
  return -1;
}

// A source seen from `shift` bytes in: offsets written in the file count from its header.
class shiftedAt : public ReaderAt {
 public:
  shiftedAt(std::shared_ptr<const ReaderAt> inner, int64_t shift) : inner_(std::move(inner)), shift_(shift) {}
  size_t ReadAt(char* p, size_t n, int64_t off, platform::Status* st) const override {
    return inner_->ReadAt(p, n, off + shift_, st);
  }

 private:
  std::shared_ptr<const ReaderAt> inner_;
  int64_t shift_;
};

}  // namespace

platform::Status ReaderBuilder::readSections(const Reader& r, xrefSections* xs) {
  const int64_t size = r.end_;
  try {
    // The last "%%EOF" in the file ends the PDF, whatever follows it: a comment line, NUL
    // padding or a page a download left, however long. startxref stands in the 100 bytes
    // before it.
    int64_t eof = findLastEOF(*r.f_, size);
    if (eof < 0 || eof + 5 < 100) return platform::Error("not a PDF file: missing %%EOF");
    int64_t winAt = eof + 5 - 100;
    std::string win(100, '\0');
    platform::Status ignored;
    win.resize(r.f_->ReadAt(win.data(), win.size(), winAt, &ignored));
    size_t i = 0;
    if (!findLastLine(win, "startxref", &i))
      return platform::Error("malformed PDF file: missing final startxref");
    int64_t at = winAt + static_cast<int64_t>(i);
    buffer b(sectionReader(r.f_.get(), at, -1, size), at);
    if (!isKeyword(b.readToken(), "startxref"))
      return platform::Error("malformed PDF file: missing startxref");
    token t = b.readToken();
    const auto* startxref = std::get_if<int64_t>(&t);
    if (startxref == nullptr) return platform::Error("malformed PDF file: startxref not followed by integer");
    *xs = readXref(r, *r.f_, size, *startxref);
    return platform::OkStatus();
  } catch (const Failure& f) {
    if (f.plain()) return platform::Error("malformed PDF: " + f.error().message(), f.error().kind());
    return f.error();
  }
}

bool ReaderBuilder::readCutLinearized(const Reader& r, xrefSections* xs, std::vector<objptr>* found,
                                      int64_t* declared) {
  const int64_t size = r.end_;
  try {
    // The linearization dictionary is the file's first object; its L is the file's length.
    buffer b(sectionReader(r.f_.get(), 0, -1, size), 0);
    object first = b.readObject();
    const auto* def = std::get_if<objdefPtr>(&first);
    if (def == nullptr || !*def) return false;
    const dict* lin = dictOf((*def)->obj);
    const object* flag = dictEntry(lin, "Linearized");
    const object* length = dictEntry(lin, "L");
    if (flag == nullptr || length == nullptr || !std::holds_alternative<int64_t>(*length)) return false;
    *declared = std::get<int64_t>(*length);
    if (*declared <= size) return false;
    // The first page's section follows it; the objects it does not list are found by their
    // headers.
    xrefSections one = readXrefSection(r, *r.f_, size, b.readOffset());
    if (!one.trailer) return false;
    *found = addObjectsFound(one.table, *r.f_, size);
    *xs = std::move(one);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

void Reader::addObjectStreamMembers(const std::vector<objptr>& found) {
  for (objptr p : found) {
    if (p.gen != 0) continue;
    try {
      Value s = resolve(objptr{}, p);
      if (s.Kind() != KindStream || s.Key("Type").Name() != "ObjStm") continue;
      Value first = s.Key("First");
      if (first.Kind() != KindInteger || first.Int64() == 0) continue;
      std::shared_ptr<const objStm> decoded = decodeObjStm(s, first.Int64(), s.Key("N").Int64());
      if (!decoded) continue;
      objStms_->put(streamKey(p), decoded);
      for (const auto& [id, m] : decoded->members) {
        if (!xref_->ensureLen(int64_t{id} + 1)) continue;
        xref& e = xref_->slot(id);
        if (e.state != xref::kEmpty) continue;
        e.state = xref::kUsed;
        e.inStream = true;
        e.stream = p.id;
      }
    } catch (const Failure&) {
      // An object that does not read is no object stream to take members from.
    }
  }
}

platform::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::shared_ptr<const ReaderAt> source,
                                                             int64_t size, PasswordSource passwords) {
  return ReaderBuilder::build(std::move(source), size, std::move(passwords));
}

platform::Result<std::unique_ptr<Reader>> ReaderBuilder::build(std::shared_ptr<const ReaderAt> source,
                                                               int64_t size, PasswordSource passwords) {
  if (!source) return platform::Error("not a PDF file: invalid header");
  std::string head(std::min<int64_t>(kHeaderWindow, std::max<int64_t>(size, 0)), '\0');
  platform::Status ignored;
  head.resize(source->ReadAt(head.data(), head.size(), 0, &ignored));
  size_t at = head.find("%PDF-");
  if (at == 0 || at == std::string::npos) return open(std::move(source), size, std::move(passwords), true);
  // Junk before the header: the offsets in the file count from the header (as when the junk was
  // put in front of a finished file), else from the start of the file.
  auto shifted = std::make_shared<shiftedAt>(source, static_cast<int64_t>(at));
  auto r = open(shifted, size - static_cast<int64_t>(at), passwords, true);
  if (r) return r;
  auto whole = open(std::move(source), size, std::move(passwords), false);
  if (whole) return whole;
  return r;
}

platform::Result<std::unique_ptr<Reader>> ReaderBuilder::open(std::shared_ptr<const ReaderAt> source,
                                                              int64_t size, PasswordSource passwords,
                                                              bool checkHeader) {
  std::unique_ptr<Reader> r(new Reader());
  r->f_ = std::move(source);
  r->end_ = size;
  try {
    if (!r->f_) return platform::Error("not a PDF file: invalid header");
    std::string head(16, '\0');
    platform::Status ignored;
    r->f_->ReadAt(head.data(), 16, 0, &ignored);
    char b8 = head[8];
    if (checkHeader &&
        (head.compare(0, 5, "%PDF-") != 0 || !(b8 == '\n' || b8 == '\r' || b8 == ' ' || b8 == '%'))) {
      return platform::Error("not a PDF file: invalid header");
    }
    xrefSections xs;
    platform::Status sections = readSections(*r, &xs);
    std::vector<objptr> found;
    if (!sections.ok()) {
      // A linearized file cut short (a download that stopped) ends with the first page's
      // section, whose older section is not in the file: its objects are read from where they
      // stand, and the open says the file ends early.
      int64_t declared = 0;
      if (!readCutLinearized(*r, &xs, &found, &declared)) return sections.error();
      r->endsEarly_ = true;
      r->openWarnings_.push_back(fmt::format(
          "this PDF ends early (perhaps an unfinished download): it has {} of the {} bytes it says it has, "
          "and what is there was read",
          size, declared));
    }
    r->trailer_ = std::move(xs.trailer);
    r->trailerptr_ = xs.trailerptr;
    r->xref_ = std::make_unique<xrefTable>(std::move(xs.table));

    const object* enc = dictEntry(r->trailer_.get(), "Encrypt");
    if (enc != nullptr && !std::holds_alternative<std::monostate>(*enc)) {
      Value ev = r->resolve(objptr{}, *enc);
      auto key = initEncrypt(ev, r->trailer_.get(), "");
      if (!key) {
        if (!passwords || !IsInvalidPassword(key.error())) return key.error();
        platform::Error firstErr = key.error();
        for (int tries = 0; tries < 1000 && !key; tries++) {
          std::string pw = passwords();
          if (pw.empty()) return firstErr;
          key = initEncrypt(ev, r->trailer_.get(), pw);
        }
        if (!key) return firstErr;
      }
      r->key_ = key->key;
      r->useAES_ = key->useAES;
      r->encryptMetadata_ = key->encryptMetadata;
    }
    // (After the key: the object streams are decrypted as they are decoded.)
    if (r->endsEarly_) r->addObjectStreamMembers(found);
    // A document whose catalog or page tree cannot be found has no pages to read; failing here
    // sends the caller to its damage handling instead of treating the file as empty.
    Value root = r->Trailer().Key("Root");
    const bool pages = root.Kind() == KindDict && root.Key("Pages").Kind() == KindDict;
    if (!pages && r->endsEarly_) {
      // The page tree lay in the part of a cut file that is missing.
      return platform::Error("malformed PDF: " + r->openWarnings_.front() + ", but its page tree is not",
                             platform::ErrorKind::kUnexpectedEOF);
    }
    if (root.Kind() != KindDict) return platform::Error("malformed PDF: /Root does not resolve");
    if (!pages) return platform::Error("malformed PDF: /Pages does not resolve");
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
    return platform::PathError("open", path, errno);
  }
  struct stat stt;
  if (::fstat(fd, &stt) != 0) {
    int e = errno;
    ::close(fd);
    return platform::PathError("stat", path, e);
  }
  if (!S_ISREG(stt.st_mode)) {
    ::close(fd);
    return platform::Error(fmt::format("open {}: not a regular file", path));
  }
  auto src = fileReaderAt(fd, path);
  return NewReader(std::move(src), static_cast<int64_t>(stt.st_size));
}

}  // namespace pdf
