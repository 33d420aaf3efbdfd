#include "pdf/xref.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pdf/source.h"

namespace pdf {

bool xrefTable::ensureLen(int64_t n) {
  if (n < 0 || n > kMaxEntries) return false;
  len_ = std::max(len_, n);
  return true;
}

const xref* xrefTable::find(uint32_t id) const {
  if (id >= len_) return nullptr;
  if (id < dense_.size()) return &dense_[id];
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : &it->second;
}

xref& xrefTable::slot(uint32_t id) {
  if (id < dense_.size()) return dense_[id];
  if (auto it = sparse_.find(id); it != sparse_.end()) return it->second;
  // A new entry. Dense storage may reach past the entries made by a fixed margin and a factor:
  // ordinary tables number their objects closely, while far-off numbers go to the map.
  filled_++;
  if (static_cast<int64_t>(id) < 65536 + 4 * filled_) {
    dense_.resize(static_cast<size_t>(id) + 1);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first <= id) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
    return dense_[id];
  }
  return sparse_[id];
}

namespace {

// The reading of one document's sections. Values over cross-reference stream dictionaries
// carry the document `r`, whose table is not installed yet: their references resolve to null.
class xrefReader {
 public:
  xrefReader(const Reader& r, const ReaderAt& f, int64_t end, int64_t newest, bool followPrev = true)
      : r(r), f(f), end(end), newest(newest), followPrev(followPrev) {}

  const Reader& r;
  const ReaderAt& f;
  int64_t end;
  // The offset of the newest section (the startxref number).
  int64_t newest;
  // False when only the newest section is read, its Prev left alone.
  bool followPrev;
  xrefSections out;

  buffer bufferAt(int64_t off) const { return buffer(sectionReader(&f, off, -1, end), off); }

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
    if (!followPrev) return;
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
    if (auto st = readXrefTableData(b, out.table); !st.ok()) errorf("malformed PDF: " + st.error().message());
    object tr = b.readObject();
    const auto* trailer = std::get_if<dictPtr>(&tr);
    if (trailer == nullptr || !*trailer)
      errorf("malformed PDF: xref table not followed by trailer dictionary");
    const object* prev = dictEntry(trailer->get(), "Prev");
    readPrevXrefs(prev ? *prev : object{}, [&](buffer& pb) -> object {
      if (!isKeyword(pb.readToken(), "xref")) errorf("malformed PDF: xref Prev does not point to xref");
      if (auto st = readXrefTableData(pb, out.table); !st.ok())
        errorf("malformed PDF: " + st.error().message());
      object t = pb.readObject();
      const auto* d = std::get_if<dictPtr>(&t);
      if (d == nullptr || !*d) errorf("malformed PDF: xref Prev table not followed by trailer dictionary");
      const object* next = dictEntry(d->get(), "Prev");
      return next ? *next : object{};
    });
    const object* size = dictEntry(trailer->get(), "Size");
    if (size == nullptr || !std::holds_alternative<int64_t>(*size))
      errorf("malformed PDF: trailer missing /Size entry");
    int64_t n = std::get<int64_t>(*size);
    if (n < 0) errorf(fmt::format("malformed PDF: invalid /Size {}", n));
    // A Size below the entries the sections list is common (a merge that kept the first file's
    // trailer): the entries stand, and references to them resolve.
    out.trailer = *trailer;
    out.trailerptr = objptr{};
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
      if (start < 0 || count < 0 || count > xrefTable::kMaxEntries ||
          start > xrefTable::kMaxEntries - count) {
        return platform::Error(fmt::format("invalid Index array {}", idx.String()));
      }
      for (int64_t j = 0; j < count; j++) {
        platform::Status st;
        readFull(*rd, rec.data(), rec.size(), &st);
        if (!st.ok())
          return platform::Error(fmt::format("error reading xref stream: {}", st.error().message()));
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
    if (def == nullptr || !*def)
      errorf(fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(o)), kXrefNotFoundKind);
    const auto* sp = std::get_if<streamPtr>(&(*def)->obj);
    if (sp == nullptr || !*sp)
      errorf(fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(o)), kXrefNotFoundKind);
    const dict* hdr = (*sp)->hdr.get();
    if (nameOf(dictEntry(hdr, "Type")) != "XRef")
      errorf("malformed PDF: xref stream does not have type XRef");
    const object* size = dictEntry(hdr, "Size");
    if (size == nullptr || !std::holds_alternative<int64_t>(*size))
      errorf("malformed PDF: xref stream missing Size");
    int64_t n = std::get<int64_t>(*size);
    if (!out.table.ensureLen(n)) errorf(fmt::format("malformed PDF: xref stream Size {} out of range", n));
    Value sv(&r, (*def)->ptr, *sp);
    if (auto st = readXrefStreamData(sv, out.table, n); !st.ok())
      errorf("malformed PDF: " + st.error().message());
    const object* prev = dictEntry(hdr, "Prev");
    readPrevXrefs(prev ? *prev : object{}, [&](buffer& pb) -> object {
      object po = pb.readObject();
      const auto* pd = std::get_if<objdefPtr>(&po);
      const streamPtr* ps = (pd && *pd) ? std::get_if<streamPtr>(&(*pd)->obj) : nullptr;
      if (ps == nullptr || !*ps)
        errorf(fmt::format("malformed PDF: xref prev stream not found: {}", objfmt(po)));
      Value pv(&r, (*pd)->ptr, *ps);
      if (pv.Key("Type").Name() != "XRef") errorf("malformed PDF: xref prev stream does not have type XRef");
      int64_t psize = pv.Key("Size").Int64();
      if (psize > n) errorf("malformed PDF: xref prev stream larger than last stream");
      if (auto st = readXrefStreamData(pv, out.table, psize); !st.ok()) {
        errorf("malformed PDF: reading xref prev stream: " + st.error().message());
      }
      const object* next = dictEntry((*ps)->hdr.get(), "Prev");
      return next ? *next : object{};
    });
    out.trailer = (*sp)->hdr;
    out.trailerptr = (*def)->ptr;
  }

  void readXref(buffer& b) {
    token t = b.readToken();
    if (isKeyword(t, "xref")) {
      readXrefTable(b);
    } else if (std::holds_alternative<int64_t>(t)) {
      b.unreadToken(std::move(t));
      readXrefStream(b);
    } else {
      errorf(fmt::format("malformed PDF: cross-reference table not found: {}", plainText(t)),
             kXrefNotFoundKind);
    }
  }
};

}  // namespace

xrefSections readXref(const Reader& r, const ReaderAt& f, int64_t end, int64_t startxref) {
  xrefReader xr(r, f, end, startxref);
  buffer b = xr.bufferAt(startxref);
  xr.readXref(b);
  return std::move(xr.out);
}

xrefSections readXrefSection(const Reader& r, const ReaderAt& f, int64_t end, int64_t at) {
  xrefReader xr(r, f, end, at, false);
  buffer b = xr.bufferAt(at);
  xr.readXref(b);
  return std::move(xr.out);
}

namespace {

bool isWhiteByte(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

// The object number, generation and offset of the header "N G obj" whose "obj" is at buf[at],
// when one stands there: white space (or the start of the file) before N, white space between
// the parts, and no letter or digit after "obj".
bool headerAt(std::string_view buf, size_t at, bool atFileStart, uint32_t* id, uint16_t* gen, size_t* start) {
  if (at + 3 < buf.size()) {
    char after = buf[at + 3];
    if (std::isalnum(static_cast<unsigned char>(after))) return false;
  }
  size_t i = at;
  auto skip = [&](auto pred, size_t most) {
    size_t n = 0;
    while (i > 0 && n < most && pred(buf[i - 1])) i--, n++;
    return n;
  };
  if (skip(isWhiteByte, 64) == 0) return false;
  size_t genEnd = i;
  size_t genDigits = skip(isDigitByte, 5);
  if (genDigits == 0) return false;
  size_t genStart = i;
  if (skip(isWhiteByte, 64) == 0) return false;
  size_t idEnd = i;
  size_t idDigits = skip(isDigitByte, 10);
  if (idDigits == 0) return false;
  if (i > 0 ? !isWhiteByte(buf[i - 1]) : !atFileStart) return false;
  uint64_t n = 0, g = 0;
  for (size_t k = i; k < idEnd; k++) n = n * 10 + static_cast<uint64_t>(buf[k] - '0');
  for (size_t k = genStart; k < genEnd; k++) g = g * 10 + static_cast<uint64_t>(buf[k] - '0');
  if (n >= static_cast<uint64_t>(xrefTable::kMaxEntries) || g > 65535) return false;
  *id = static_cast<uint32_t>(n);
  *gen = static_cast<uint16_t>(g);
  *start = i;
  return true;
}

}  // namespace

std::vector<objptr> addObjectsFound(xrefTable& t, const ReaderAt& f, int64_t end) {
  // The last definition of each number in the file, as an update appended to a file would give.
  std::unordered_map<uint32_t, std::pair<int64_t, uint16_t>> found;
  constexpr int64_t kChunk = int64_t{1} << 20;
  constexpr int64_t kBack = 96;  // bytes before a chunk that a header ending in it may need
  std::string buf;
  for (int64_t lo = 0; lo < end; lo += kChunk) {
    const int64_t from = std::max<int64_t>(0, lo - kBack);
    const int64_t to = std::min(end, lo + kChunk + 4);
    buf.resize(static_cast<size_t>(to - from));
    platform::Status st;
    buf.resize(f.ReadAt(buf.data(), buf.size(), from, &st));
    const std::string_view v(buf);
    for (size_t p = v.find("obj", static_cast<size_t>(lo - from));
         p != std::string_view::npos && from + static_cast<int64_t>(p) < lo + kChunk;
         p = v.find("obj", p + 1)) {
      uint32_t id = 0;
      uint16_t gen = 0;
      size_t start = 0;
      if (!headerAt(v, p, from == 0, &id, &gen, &start)) continue;
      found[id] = {from + static_cast<int64_t>(start), gen};
    }
    if (buf.size() < static_cast<size_t>(to - from)) break;  // the source cannot be read further
  }
  // A file cut short may end inside its last object: one whose definition does not read whole
  // is not there.
  auto last = std::max_element(found.begin(), found.end(),
                               [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  if (last != found.end()) {
    try {
      buffer b(sectionReader(&f, last->second.first, -1, end), last->second.first);
      b.readObject();
    } catch (const Failure&) {
      found.erase(last);
    }
  }
  std::vector<objptr> added;
  for (const auto& [id, at] : found) {
    if (!t.ensureLen(int64_t{id} + 1)) continue;
    xref& e = t.slot(id);
    if (e.state != xref::kEmpty || e.offset != 0) continue;
    e.state = xref::kUsed;
    e.gen = at.second;
    e.offset = at.first;
    added.push_back(objptr{id, at.second});
  }
  std::sort(added.begin(), added.end(), [](objptr a, objptr b) { return a.id < b.id; });
  return added;
}

}  // namespace pdf
