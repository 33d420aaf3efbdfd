#include "pdf/font.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "internal/platform/unicode.h"
#include "pdf/encodings.h"
#include "pdf/glyph_names.h"
#include "pdf/ps.h"
#include "pdf/text.h"

namespace pdf {
namespace {

using platform::unicode::AppendRune;

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte does not begin one.
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

std::string validUTF8(std::string s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  std::string out(s, 0, i);
  while (i < s.size()) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

int64_t bigEndian(std::string_view b) {
  int64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

const std::string kReplacement = "\xEF\xBF\xBD";

// Codes listed one by one in `metrics` before a W range is kept as a range instead.
constexpr int64_t kMaxListedSpan = 1 << 16;
constexpr size_t kMaxListedWidths = 1 << 20;
// W entries kept as ranges; entries past this are ignored (their codes get the default width).
constexpr size_t kMaxWidthRanges = 1024;
// Entries a ToUnicode CMap may hold (twice the codes of a two-byte code space); later ones are
// ignored, so a decompression bomb cannot exhaust memory.
constexpr size_t kMaxCmapEntries = 1 << 17;

// The longest text one code of a ToUnicode map may stand for, in UTF-16 bytes: a ligature or
// a short word; an entry that says more is refused (every code of its range would copy it).
constexpr size_t kMaxCmapDestination = 512;

// A bfrange destination within that length: a string, or an array of at most 256 such strings
// (one per code of the range); anything else is kept as it is (it reads U+FFFD).
bool saneDestination(const Value& dst) {
  if (dst.Kind() == KindString) return dst.RawString().size() <= kMaxCmapDestination;
  if (dst.Kind() != KindArray) return true;
  int n = dst.Len();
  if (n > 256) return false;
  for (int i = 0; i < n; i++) {
    Value e = dst.Index(i);
    if (e.Kind() == KindString && e.RawString().size() > kMaxCmapDestination) return false;
  }
  return true;
}

// a + b, or false when it does not fit in 64 bits.
bool addOK(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// The embedded TrueType program of a Type0 font is read only up to this size.
constexpr int64_t kMaxFontProgram = 32 << 20;

uint32_t be16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}

uint32_t be32(std::string_view b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return (be16(b, at) << 16) | be16(b, at + 2);
}

// Glyph id to the first code point that the font's Unicode cmap subtable gives it. Codes of
// two bytes only ever name glyphs below 65,536, so those are kept in a table indexed by glyph
// id; a higher glyph id only counts towards the map not being empty.
class glyphUnicode {
 public:
  void emplace(uint32_t gid, char32_t c) {
    any_ = true;
    if (gid > 0xFFFF) return;
    if (gid >= table_.size()) table_.resize(gid + 1, kNone);
    if (table_[gid] == kNone) table_[gid] = c;
  }
  // The code point of `gid`; false when the map gives it none.
  bool find(uint32_t gid, char32_t* c) const {
    if (gid >= table_.size() || table_[gid] == kNone) return false;
    *c = table_[gid];
    return true;
  }
  bool empty() const { return !any_; }

 private:
  static constexpr char32_t kNone = 0xFFFFFFFF;
  std::vector<char32_t> table_;
  bool any_ = false;
};

// Format 4: segments of codes sorted by their end code. A code belongs to the first segment
// whose end is not below it, so each code is visited once: a segment only adds the codes
// above every earlier segment's end (a table of overlapping segments costs no more than one
// of disjoint ones).
void readCmapFormat4(std::string_view t, size_t at, glyphUnicode& out) {
  size_t segs = be16(t, at + 6) / 2;
  size_t ends = at + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs, ranges = deltas + 2 * segs;
  if (ranges + 2 * segs > t.size()) return;
  uint32_t next = 0;  // the lowest code no earlier segment has covered
  for (size_t s = 0; s < segs && next < 0xFFFF; s++) {
    uint32_t end = be16(t, ends + 2 * s), start = be16(t, starts + 2 * s);
    uint32_t delta = be16(t, deltas + 2 * s), ro = be16(t, ranges + 2 * s);
    uint32_t first = std::max(start, next);
    if (end + 1 > next) next = end + 1;
    for (uint32_t c = first; c <= end && c < 0xFFFF; c++) {
      uint32_t gid;
      if (ro == 0) {
        gid = (c + delta) & 0xFFFF;
      } else {
        size_t addr = ranges + 2 * s + ro + 2 * static_cast<size_t>(c - start);
        if (addr + 2 > t.size()) break;
        gid = be16(t, addr);
        if (gid != 0) gid = (gid + delta) & 0xFFFF;
      }
      if (gid != 0) out.emplace(gid, c);
    }
  }
}

void readCmapFormat12(std::string_view t, size_t at, glyphUnicode& out) {
  uint32_t groups = be32(t, at + 12);
  size_t total = 0;
  for (uint32_t g = 0; g < groups; g++) {
    size_t rec = at + 16 + 12 * static_cast<size_t>(g);
    if (rec + 12 > t.size()) return;
    uint32_t first = be32(t, rec), last = be32(t, rec + 4), gid = be32(t, rec + 8);
    if (last > 0x10FFFF || first > last) continue;
    for (uint32_t c = first; c <= last; c++, gid++) {
      if (++total > (1u << 20)) return;
      if (gid != 0) out.emplace(gid, c);
    }
  }
}

// The Unicode cmap of a TrueType program (platform 3 encoding 1 or 10, or platform 0), inverted
// to glyph ids; empty when the program has none.
glyphUnicode trueTypeUnicode(std::string_view f) {
  glyphUnicode out;
  size_t n = be16(f, 4);
  size_t cmapAt = 0, cmapLen = 0;
  for (size_t i = 0; i < n; i++) {
    size_t rec = 12 + 16 * i;
    if (rec + 16 > f.size()) break;
    if (f.substr(rec, 4) == "cmap") {
      cmapAt = be32(f, rec + 8);
      cmapLen = be32(f, rec + 12);
    }
  }
  if (cmapAt == 0 || cmapAt >= f.size()) return out;
  std::string_view t = f.substr(cmapAt, std::min(cmapLen, f.size() - cmapAt));
  size_t subtables = be16(t, 2);
  size_t best = 0;
  int bestRank = 0;
  for (size_t i = 0; i < subtables; i++) {
    size_t rec = 4 + 8 * i;
    if (rec + 8 > t.size()) break;
    uint32_t platform = be16(t, rec), encoding = be16(t, rec + 2), off = be32(t, rec + 4);
    uint32_t format = be16(t, off);
    int rank = 0;
    if (format == 12 && (platform == 0 || (platform == 3 && encoding == 10))) rank = 3;
    if (format == 4 && (platform == 0 || (platform == 3 && encoding == 1))) rank = 2;
    if (rank > bestRank && off < t.size()) {
      bestRank = rank;
      best = off;
    }
  }
  if (bestRank == 3) readCmapFormat12(t, best, out);
  if (bestRank == 2) readCmapFormat4(t, best, out);
  return out;
}

// Two-byte codes of an Identity-H font that are glyph ids of its embedded TrueType program,
// read through that program's own Unicode cmap; a glyph it does not name reads U+FFFD.
class glyphIdEncoder : public TextEncoding {
 public:
  explicit glyphIdEncoder(glyphUnicode m) : m_(std::move(m)) {}
  std::string Decode(std::string_view raw) const override {
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 2) AppendRune(out, rune(raw.substr(i, 2)));
    return out;
  }
  size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const override {
    size_t i = 0;
    for (size_t n = 0; i < raw.size() && n < max; i += 2, n++) {
      std::string_view unit = raw.substr(i, 2);
      std::string text;
      AppendRune(text, rune(unit));
      out.push_back({bigEndian(unit), std::move(text)});
    }
    return std::min(i, raw.size());
  }

 private:
  char32_t rune(std::string_view unit) const {
    if (unit.size() < 2) return 0xFFFD;
    char32_t c;
    return m_.find(static_cast<uint32_t>(bigEndian(unit)), &c) ? c : 0xFFFD;
  }
  glyphUnicode m_;
};

}  // namespace

// ---- Decoders -------------------------------------------------------------------------------

size_t TextEncoding::Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const {
  size_t n = std::min(raw.size(), max);
  for (size_t i = 0; i < n; i++) {
    out.push_back({static_cast<unsigned char>(raw[i]), Decode(raw.substr(i, 1))});
  }
  return n;
}

std::string nopEncoder::Decode(std::string_view raw) const { return std::string(raw); }

std::string byteEncoder::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) AppendRune(out, table[c]);
  return out;
}

size_t byteEncoder::Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const {
  raw = raw.substr(0, std::min(raw.size(), max));
  for (unsigned char c : raw) {
    out.push_back({c, {}});
    AppendRune(out.back().text, table[c]);
  }
  return raw.size();
}

dictEncoder::dictEncoder(Value differences, const char32_t* base) : v(std::move(differences)) {
  bool set[256] = {};
  for (int b = 0; b < 256; b++) map_[b] = base != nullptr ? base[b] : static_cast<char32_t>(b);
  int64_t n = -1;
  int len = v.Len();
  for (int i = 0; i < len; i++) {
    Value x = v.Index(i);
    switch (x.Kind()) {
      case KindInteger:
        n = x.Int64();
        break;
      case KindName: {
        if (n >= 0 && n < 256 && !set[n]) {
          char32_t r = glyphNameRune(x.Name());
          if (r != 0) {
            map_[n] = r;
            set[n] = true;
          }
        }
        if (n < INT64_MAX) n++;
        break;
      }
      default:
        break;
    }
  }
}

std::string dictEncoder::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) AppendRune(out, map_[c]);
  return out;
}

size_t dictEncoder::Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const {
  raw = raw.substr(0, std::min(raw.size(), max));
  for (unsigned char c : raw) {
    out.push_back({c, {}});
    AppendRune(out.back().text, map_[c]);
  }
  return raw.size();
}

std::string ucs2Encoder::Decode(std::string_view raw) const { return utf16Decode(raw); }

size_t ucs2Encoder::Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const {
  size_t i = 0;
  for (size_t n = 0; i < raw.size() && n < max; i += 2, n++) {
    std::string_view unit = raw.substr(i, 2);
    out.push_back({bigEndian(unit), Decode(unit)});
  }
  return std::min(i, raw.size());
}

size_t utf16Encoder::Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const {
  size_t i = 0;
  for (size_t k = 0; i < raw.size() && k < max; k++) {
    size_t n = 2;
    if (i + 4 <= raw.size()) {
      unsigned hi = static_cast<unsigned char>(raw[i]), lo = static_cast<unsigned char>(raw[i + 2]);
      if (hi >= 0xD8 && hi <= 0xDB && lo >= 0xDC && lo <= 0xDF) n = 4;
    }
    std::string_view unit = raw.substr(i, n);
    out.push_back({bigEndian(unit), Decode(unit)});
    i += n;
  }
  return std::min(i, raw.size());
}

bool isPredefinedUnicodeCMap(std::string_view name) {
  if (name.substr(0, 3) != "Uni") return false;
  return name.find("-UCS2-") != std::string_view::npos || name.find("-UTF16-") != std::string_view::npos;
}

std::string undecodedPredefinedCMap(const Value& font) {
  if (font.Key("Subtype").Name() != "Type0") return {};
  Value e = font.Key("Encoding");
  if (e.Kind() != KindName) return {};
  std::string n = e.Name();
  if (n.empty() || n == "Identity-H" || n == "Identity-V" || isPredefinedUnicodeCMap(n)) return {};
  if (font.Key("ToUnicode").Kind() == KindStream) return {};
  return n;
}

namespace {

// A code of one to four bytes as a big-endian number.
uint32_t codeNumber(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// The largest n-byte code that is not above `hi` in byte-string order, or -1 when none is.
int64_t codeUpperBound(std::string_view hi, size_t n) {
  if (hi.size() >= n) return codeNumber(hi.substr(0, n));
  // A shorter bound: the codes that begin with it are above it, so the bound is one below it
  // padded with zero bytes.
  return (static_cast<int64_t>(codeNumber(hi)) << (8 * (n - hi.size()))) - 1;
}

struct interval {
  uint32_t lo, hi, entry;
};

// Cuts intervals that may overlap into sorted disjoint spans, each decided by the interval with
// the lowest entry number that holds it (the first in stored order).
std::vector<cmap::span> firstMatchSpans(std::vector<interval> iv) {
  std::vector<cmap::span> out;
  if (iv.empty()) return out;
  std::sort(iv.begin(), iv.end(), [](const interval& a, const interval& b) { return a.lo < b.lo; });
  std::vector<uint64_t> points;
  points.reserve(2 * iv.size());
  for (const interval& i : iv) {
    points.push_back(i.lo);
    points.push_back(static_cast<uint64_t>(i.hi) + 1);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  // Live intervals by entry number, lowest first; ended ones are dropped when they come up.
  using live = std::pair<uint32_t, uint64_t>;  // entry, end (one past hi)
  std::priority_queue<live, std::vector<live>, std::greater<live>> heap;
  size_t next = 0;
  for (size_t k = 0; k + 1 < points.size(); k++) {
    uint64_t x = points[k];
    while (next < iv.size() && iv[next].lo <= x) {
      heap.push({iv[next].entry, static_cast<uint64_t>(iv[next].hi) + 1});
      next++;
    }
    while (!heap.empty() && heap.top().second <= x) heap.pop();
    if (heap.empty()) continue;
    uint32_t lo = static_cast<uint32_t>(x), hi = static_cast<uint32_t>(points[k + 1] - 1);
    uint32_t entry = heap.top().first;
    if (!out.empty() && out.back().entry == entry && out.back().hi + 1 == lo) {
      out.back().hi = hi;
    } else {
      out.push_back({lo, hi, entry});
    }
  }
  return out;
}

const cmap::span* findSpan(const std::vector<cmap::span>& spans, uint32_t v) {
  auto it = std::upper_bound(spans.begin(), spans.end(), v,
                             [](uint32_t x, const cmap::span& s) { return x < s.lo; });
  if (it == spans.begin()) return nullptr;
  --it;
  return v <= it->hi ? &*it : nullptr;
}

uint64_t charKey(std::string_view code) {
  return (static_cast<uint64_t>(code.size()) << 32) | codeNumber(code);
}

}  // namespace

void cmap::index() {
  chars_.clear();
  for (const auto& c : bfchar) {
    if (c.orig.empty() || c.orig.size() > 4) continue;
    chars_.emplace(charKey(c.orig), utf16Decode(c.repl));
  }
  for (size_t n = 1; n <= 2; n++) {
    std::vector<const std::string*>& direct = directChars_[n - 1];
    direct.clear();
    size_t count = 0;
    uint64_t top = 0;
    for (const auto& [key, text] : chars_) {
      if ((key >> 32) != n) continue;
      count++;
      top = std::max(top, key & 0xFFFFFFFF);
    }
    // At most a few slots for each code held (plus a page of 256), so memory stays with the map.
    if (count == 0 || top + 1 > 4 * count + 256) continue;
    direct.assign(top + 1, nullptr);
    for (const auto& [key, text] : chars_) {
      if ((key >> 32) == n) direct[key & 0xFFFFFFFF] = &text;
    }
  }
  for (size_t n = 1; n <= 4; n++) {
    // Code-space ranges: any one that holds a code will do, so they merge.
    std::vector<interval> sp;
    for (const auto& r : space[n - 1]) {
      uint32_t lo = codeNumber(r.low), hi = codeNumber(r.high);
      if (lo <= hi) sp.push_back({lo, hi, 0});
    }
    spaceSpans_[n - 1] = firstMatchSpans(std::move(sp));
    std::vector<interval> br;
    for (size_t i = 0; i < bfrange.size(); i++) {
      const auto& r = bfrange[i];
      if (r.lo.size() != n) continue;
      int64_t hi = codeUpperBound(r.hi, n);
      uint32_t lo = codeNumber(r.lo);
      if (hi >= lo) br.push_back({lo, static_cast<uint32_t>(hi), static_cast<uint32_t>(i)});
    }
    rangeSpans_[n - 1] = firstMatchSpans(std::move(br));
    std::vector<interval> cr;
    for (size_t i = 0; i < cidranges.size(); i++) {
      const auto& r = cidranges[i];
      if (r.lo.size() != n) continue;
      int64_t hi = codeUpperBound(r.hi, n);
      uint32_t lo = codeNumber(r.lo);
      if (hi >= lo) cr.push_back({lo, static_cast<uint32_t>(hi), static_cast<uint32_t>(i)});
    }
    cidSpans_[n - 1] = firstMatchSpans(std::move(cr));
  }
}

int cmap::codeLength(std::string_view s) const {
  if (oneByteCodes) return s.empty() ? 0 : 1;
  const cmap& t = entries();
  for (size_t n = 1; n <= 4 && n <= s.size(); n++) {
    if (findSpan(t.spaceSpans_[n - 1], codeNumber(s.substr(0, n))) != nullptr) return static_cast<int>(n);
  }
  return 0;
}

bool cmap::appendText(std::string_view code, std::string& out) const {
  if (lookup(code, out)) return true;
  // Some writers give a simple font's one-byte codes as two-byte entries (<0021>).
  if (oneByteCodes && code.size() == 1) return lookup(std::string(1, '\0') + std::string(code), out);
  return false;
}

const std::string* cmap::charText(std::string_view code) const {
  if (!code.empty() && code.size() <= 2 && !directChars_[code.size() - 1].empty()) {
    const std::vector<const std::string*>& direct = directChars_[code.size() - 1];
    uint32_t v = codeNumber(code);
    return v < direct.size() ? direct[v] : nullptr;
  }
  auto c = chars_.find(charKey(code));
  return c != chars_.end() ? &c->second : nullptr;
}

bool cmap::lookup(std::string_view code, std::string& out) const {
  const cmap& t = entries();
  if (const std::string* text = t.charText(code)) {
    out += *text;
    return true;
  }
  uint32_t v = codeNumber(code);
  if (const span* s = findSpan(t.rangeSpans_[code.size() - 1], v)) {
    const pdf::bfrange& r = t.bfrange[s->entry];
    int delta =
        (static_cast<unsigned char>(code.back()) - static_cast<unsigned char>(r.lo.back()) + 256) % 256;
    if (r.dst.Kind() == KindString) {
      std::string d = r.dst.RawString();
      if (!d.empty()) {
        if (v != codeNumber(r.lo)) d.back() = static_cast<char>(static_cast<unsigned char>(d.back()) + delta);
        out += utf16Decode(d);
      }
    } else if (r.dst.Kind() == KindArray) {
      Value e = r.dst.Index(delta);
      out += e.Kind() == KindString ? utf16Decode(e.RawString()) : kReplacement;
    } else {
      out += kReplacement;
    }
    return true;
  }
  if (const span* s = findSpan(t.cidSpans_[code.size() - 1], v)) {
    const cidrange& r = t.cidranges[s->entry];
    int64_t cp;
    // Code points 0 to 31 name no printable character; such a map is not text.
    if (addOK(r.first, static_cast<int64_t>(v) - codeNumber(r.lo), &cp) && cp >= 32 && cp <= 0x10FFFF) {
      AppendRune(out, static_cast<char32_t>(cp));
      return true;
    }
  }
  return false;
}

const TextEncoding* cmap::fallbackEncoding() const {
  if (fallback || !makeFallback) return fallback.get();
  std::call_once(madeFallbackOnce_, [this] {
    try {
      madeFallback_ = makeFallback();
    } catch (const Failure&) {
      // A damaged fallback font decodes nothing; anything else (out of memory) unwinds to the
      // page's reader.
      madeFallback_ = nullptr;
    }
  });
  return madeFallback_.get();
}

void cmap::appendCode(std::string_view code, std::string& out) const {
  if (appendText(code, out)) return;
  if (const TextEncoding* f = fallbackEncoding()) {
    out += f->Decode(code);
  } else {
    out += kReplacement;
  }
}

void cmap::appendByte(std::string_view b, std::string& out) const {
  const TextEncoding* f = fallbackBytes ? fallbackEncoding() : nullptr;
  if (f != nullptr) {
    out += f->Decode(b);
  } else {
    out += kReplacement;
  }
}

std::string cmap::Decode(std::string_view raw) const {
  std::string out;
  size_t i = 0;
  while (i < raw.size() && out.size() < kMaxDecodedBytes) {
    int n = codeLength(raw.substr(i));
    if (n == 0) {
      appendByte(raw.substr(i, 1), out);
      i++;
      continue;
    }
    appendCode(raw.substr(i, n), out);
    i += n;
  }
  return out;
}

size_t cmap::Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const {
  const cmap& t = entries();
  size_t i = 0;
  size_t bytes = 0;
  for (size_t k = 0; i < raw.size() && bytes < kMaxDecodedBytes && k < max; k++) {
    int n = codeLength(raw.substr(i));
    if (n == 0) {
      decodedGlyph g{static_cast<unsigned char>(raw[i]), {}};
      appendByte(raw.substr(i, 1), g.text);
      out.push_back(std::move(g));
      i++;
      continue;
    }
    std::string_view code = raw.substr(i, n);
    decodedGlyph& g = out.emplace_back();
    g.code = bigEndian(code);
    // Most codes are listed one by one: their text is taken straight from the list.
    if (const std::string* listed = t.charText(code)) {
      g.text = *listed;
    } else {
      appendCode(code, g.text);
    }
    bytes += g.text.size();
    i += n;
  }
  return i;
}

namespace {

// What one map entry is charged beside its code and destination bytes: its record and its
// place in the map's index.
constexpr int64_t kMapEntryBytes = 128;
// What an element of a bfrange destination array is charged beside its bytes.
constexpr int64_t kMapArrayElementBytes = 48;

// The bytes a bfrange destination holds: a string's, or an array's strings and elements.
int64_t destinationBytes(const Value& dst) {
  if (dst.Kind() == KindString) return static_cast<int64_t>(dst.RawString().size());
  if (dst.Kind() != KindArray) return 0;
  int64_t n = 0;
  for (int i = 0; i < dst.Len(); i++)
    n += kMapArrayElementBytes + static_cast<int64_t>(dst.Index(i).RawString().size());
  return n;
}

// Raised out of a CMap program's run when its map has spent its budget.
struct mapFull {};

}  // namespace

std::shared_ptr<cmap> readCmap(const Value& toUnicode) {
  auto m = std::make_shared<cmap>();
  int64_t n = -1;
  bool ok = true;
  auto full = [&] { return m->bfchar.size() + m->bfrange.size() + m->cidranges.size() >= kMaxCmapEntries; };
  int64_t budget = kMapFloorBytes;
  if (int64_t stored = toUnicode.StoredLength(); stored > 0) {
    budget = stored > (INT64_MAX - budget) / kMapBytesPerStoredByte
                 ? INT64_MAX
                 : budget + stored * kMapBytesPerStoredByte;
  }
  // Takes an entry of `bytes` code and destination bytes off the budget; ends the reading when
  // it cannot.
  auto charge = [&](int64_t bytes) {
    int64_t cost = kMapEntryBytes + bytes;
    if (cost > budget) {
      m->cut = true;
      throw mapFull{};
    }
    budget -= cost;
  };
  auto popString = [](Stack& stk) {
    Value v = stk.Pop();
    return v.Kind() == KindString ? v.RawString() : std::string();
  };
  try {
    Interpret(toUnicode, [&](Stack& stk, std::string_view op) {
      if (!ok) return;
      if (op == "begincodespacerange" || op == "beginbfchar" || op == "beginbfrange") {
        Value v = stk.Pop();
        n = v.Kind() == KindInteger ? v.Int64() : 0;
      } else if (op == "endcodespacerange") {
        if (n < 0) {
          ok = false;
          return;
        }
        for (int64_t i = 0; i < n; i++) {
          // Past the operands, every pop would give an empty low end, which rejects the CMap.
          if (stk.Len() == 0) {
            ok = false;
            return;
          }
          std::string hi = popString(stk);
          std::string lo = popString(stk);
          if (lo.empty() || lo.size() != hi.size()) {
            ok = false;
            return;
          }
          // Ranges longer than four bytes cannot match any code; they are skipped.
          if (lo.size() <= 4 && m->space[lo.size() - 1].size() < 4096) {
            m->space[lo.size() - 1].push_back({std::move(lo), std::move(hi)});
          }
        }
        n = -1;
      } else if (op == "endbfchar") {
        if (n < 0) raisePlain("missing beginbfchar");
        // A count larger than what is on the stack stops at the empty stack (the further entries
        // would all be empty), so a crafted count costs nothing.
        for (int64_t i = 0; i < n && stk.Len() > 0; i++) {
          std::string repl = popString(stk);
          std::string orig = popString(stk);
          if (!full() && repl.size() <= kMaxCmapDestination) {
            // The destination is held twice: as stored and as the index's UTF-8 text.
            charge(static_cast<int64_t>(orig.size() + 2 * repl.size()));
            m->bfchar.push_back({std::move(orig), std::move(repl)});
          }
        }
      } else if (op == "endbfrange") {
        if (n < 0) raisePlain("missing beginbfrange");
        for (int64_t i = 0; i < n && stk.Len() > 0; i++) {
          Value dst = stk.Pop();
          std::string hi = popString(stk);
          std::string lo = popString(stk);
          if (!full() && saneDestination(dst)) {
            charge(static_cast<int64_t>(lo.size() + hi.size()) + 2 * destinationBytes(dst));
            m->bfrange.push_back({std::move(lo), std::move(hi), std::move(dst)});
          }
        }
      } else if (op == "begincidrange" || op == "begincidchar") {
        Value v = stk.Pop();
        n = v.Kind() == KindInteger ? v.Int64() : 0;
      } else if (op == "endcidrange" || op == "endcidchar") {
        bool range = op == "endcidrange";
        for (int64_t i = 0; n > 0 && i < n && stk.Len() > 0; i++) {
          Value dst = stk.Pop();
          std::string hi = popString(stk);
          std::string lo = range ? popString(stk) : hi;
          if (dst.Kind() == KindInteger && !lo.empty() && lo.size() == hi.size() && !full()) {
            charge(static_cast<int64_t>(lo.size() + hi.size()));
            m->cidranges.push_back({std::move(lo), std::move(hi), dst.Int64()});
          }
        }
      } else if (op == "begincmap") {
        stk.Push(Value(nullptr, objptr{}, dictPtr(std::make_shared<dict>())));
      } else if (op == "endcmap") {
        stk.Pop();
      } else if (op == "findresource") {
        stk.Pop();
        stk.Pop();
        stk.Push(Value(nullptr, objptr{}, dictPtr(std::make_shared<dict>())));
      } else if (op == "defineresource") {
        stk.Pop();
        Value v = stk.Pop();
        stk.Pop();
        stk.Push(std::move(v));
      }
    });
  } catch (const mapFull&) {
    // The entries read before the budget ran out stand.
  }
  if (!ok) return nullptr;
  m->index();
  return m;
}

void dropControls(std::string& s) {
  size_t i = 0;
  while (i < s.size() && !controlByte(static_cast<unsigned char>(s[i]))) i++;
  if (i == s.size()) return;
  size_t out = i;
  for (; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      s[out++] = '\n';
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      // dropped
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      i++;  // U+0080 to U+009F, dropped
    } else {
      s[out++] = s[i];
    }
  }
  s.resize(out);
}

std::string decodeText(const TextEncoding& enc, std::string_view raw) {
  std::string s = validUTF8(enc.Decode(raw));
  dropControls(s);
  return s;
}

std::vector<decodedGlyph> decodeGlyphs(const TextEncoding& enc, std::string_view raw) {
  std::vector<decodedGlyph> out;
  enc.Glyphs(raw, SIZE_MAX, out);
  for (decodedGlyph& g : out) dropControls(g.text);
  return out;
}

const std::shared_ptr<const TextEncoding>& nopEncoding() {
  static const std::shared_ptr<const TextEncoding> nop = std::make_shared<nopEncoder>();
  return nop;
}

// ---- Font -----------------------------------------------------------------------------------

std::string Font::BaseFont() const { return V.Key("BaseFont").Name(); }

int64_t Font::FirstChar() const { return V.Key("FirstChar").Int64(); }

int64_t Font::LastChar() const { return V.Key("LastChar").Int64(); }

std::vector<double> Font::Widths() const {
  Value w = V.Key("Widths");
  std::vector<double> out;
  int n = w.Len();
  out.reserve(n);
  for (int i = 0; i < n; i++) out.push_back(w.Index(i).Float64());
  return out;
}

void Font::loadMetrics() {
  if (metricsReady_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (metricsReady_.load(std::memory_order_relaxed)) return;
  try {
    fillMetrics();
  } catch (...) {
    // A damaged Widths or W ends the filling where it failed; what was read stays.
    fillDense();
    metricsReady_.store(true, std::memory_order_release);
    throw;
  }
  fillDense();
  metricsReady_.store(true, std::memory_order_release);
}

void Font::fillDense() {
  dense_.clear();
  if (!ranges_.empty()) return;
  int64_t top = -1;
  for (const auto& [code, width] : metrics) top = std::max(top, code);
  // At most a few slots for each width listed (plus a page of 256), and two-byte codes at most.
  size_t size = static_cast<size_t>(std::max<int64_t>(top + 1, 256));
  if (size > 65536 || size > 4 * metrics.size() + 256) return;
  dense_.assign(size, defaultWidth);
  for (const auto& [code, width] : metrics) {
    if (code >= 0) dense_[static_cast<size_t>(code)] = width;
  }
}

void Font::fillMetrics() {
  metrics.clear();
  ranges_.clear();
  seq_.clear();
  if (V.Key("Subtype").Name() != "Type0") {
    int64_t first = V.Key("FirstChar").Int64();
    Value w = V.Key("Widths");
    int n = std::min<int>(w.Len(), static_cast<int>(kMaxListedWidths));
    for (int i = 0; i < n; i++) {
      int64_t code;
      if (!addOK(first, i, &code)) break;
      metrics[code] = w.Index(i).Float64();
    }
    return;
  }
  composite = true;
  defaultWidth = 1000;
  Value desc = V.Key("DescendantFonts");
  if (desc.Kind() != KindArray || desc.Len() < 1) return;
  Value d = desc.Index(0);
  Value dw = d.Key("DW");
  if (!dw.IsNull()) defaultWidth = dw.Float64();
  Value w = d.Key("W");
  int n = w.Len();
  uint64_t seq = 0;
  auto setWidth = [&](int64_t code, double width) {
    metrics[code] = width;
    seq_[code] = seq++;
  };
  int i = 0;
  while (i < n) {
    int64_t c = w.Index(i).Int64();
    if (i + 1 >= n) break;
    Value next = w.Index(i + 1);
    if (next.Kind() == KindArray) {
      int m = next.Len();
      for (int k = 0; k < m && metrics.size() < kMaxListedWidths; k++) {
        int64_t code;
        if (!addOK(c, k, &code)) break;
        setWidth(code, next.Index(k).Float64());
      }
      i += 2;
      continue;
    }
    int64_t last = next.Int64();
    if (i + 2 >= n) break;
    double width = w.Index(i + 2).Float64();
    int64_t span;
    if (last >= c && !__builtin_sub_overflow(last, c, &span)) {
      if (span < kMaxListedSpan && metrics.size() + static_cast<size_t>(span) < kMaxListedWidths) {
        for (int64_t code = c; code <= last; code++) setWidth(code, width);
      } else if (ranges_.size() < kMaxWidthRanges) {
        ranges_.push_back({c, last, width, seq++});
      }
    }
    i += 3;
  }
}

double Font::Width(int64_t code) {
  loadMetrics();
  if (code >= 0 && static_cast<uint64_t>(code) < dense_.size()) return dense_[static_cast<size_t>(code)];
  auto it = metrics.find(code);
  if (ranges_.empty()) return it != metrics.end() ? it->second : defaultWidth;
  bool have = it != metrics.end();
  double width = have ? it->second : defaultWidth;
  uint64_t best = 0;
  if (have) {
    auto s = seq_.find(code);
    best = s != seq_.end() ? s->second : 0;
  }
  for (const auto& r : ranges_) {
    if (code >= r.lo && code <= r.hi && (!have || r.seq > best)) {
      width = r.w;
      best = r.seq;
      have = true;
    }
  }
  return width;
}

const std::shared_ptr<const TextEncoding>& Font::EncoderPtr() {
  if (!encReady_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!encReady_.load(std::memory_order_relaxed)) {
      try {
        enc = getEncoder();
      } catch (...) {
        encFailure_ = std::current_exception();
      }
      encReady_.store(true, std::memory_order_release);
    }
  }
  if (encFailure_) std::rethrow_exception(encFailure_);
  return enc;
}

const TextEncoding& Font::Encoder() { return *EncoderPtr(); }

namespace {

// The ToUnicode map of a stream, read once per document when the stream is one of its objects.
std::shared_ptr<cmap> documentCmap(const Value& tu) {
  const Reader* doc = tu.reader();
  if (doc == nullptr || tu.ptr().isZero()) return readCmap(tu);
  return doc->fontStore().toUnicode(tu);
}

}  // namespace

std::shared_ptr<const TextEncoding> Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  // Some writers name the identity map instead of embedding one: the two-byte codes of the
  // Type0 font are then the UTF-16 code units themselves.
  if (tu.Kind() == KindName && (tu.Name() == "Identity-H" || tu.Name() == "Identity-V") &&
      V.Key("Subtype").Name() == "Type0") {
    return std::make_shared<ucs2Encoder>();
  }
  bool composite = V.Key("Subtype").Name() == "Type0";
  // What the font reads without a ToUnicode map: the embedded program's cmap, PDFDocEncoding.
  auto own = [&]() -> std::shared_ptr<const TextEncoding> {
    if (auto g = embeddedGlyphEncoding()) return g;
    if (composite) return nullptr;
    return std::make_shared<byteEncoder>(pdfDocEncoding);
  };
  if (tu.Kind() == KindStream) {
    std::shared_ptr<cmap> m = documentCmap(tu);
    if (!m) return nopEncoding();
    // The codes the map leaves out read as the font would without it; a map without a single
    // entry says nothing, so the font reads as if it had none (a composite font with no
    // program of its own keeps the map: its codes mean nothing else).
    if (!m->empty() && composite) {
      // The embedded program's own map is read only if a code turns out to need it. The Font
      // outlives every page that reads through its map.
      m->makeFallback = [this] { return embeddedGlyphEncoding(); };
      return m;
    }
    std::shared_ptr<const TextEncoding> fallback = own();
    if (!m->empty() || !fallback) {
      m->fallback = std::move(fallback);
      m->fallbackBytes = !composite;
      return m;
    }
    return fallback;  // an empty map: what the font reads without it, worked out just now
  }
  if (auto o = own()) return o;
  return std::make_shared<byteEncoder>(pdfDocEncoding);
}

std::shared_ptr<const TextEncoding> Font::embeddedGlyphEncoding() const {
  if (V.Key("Subtype").Name() != "Type0") return nullptr;
  Value d = V.Key("DescendantFonts").Index(0);
  if (d.Key("Subtype").Name() != "CIDFontType2") return nullptr;
  Value gidMap = d.Key("CIDToGIDMap");
  bool identity = gidMap.IsNull() || gidMap.Name() == "Identity";
  if (!identity && gidMap.Kind() != KindStream) return nullptr;
  Value file = d.Key("FontDescriptor").Key("FontFile2");
  if (file.Kind() != KindStream) return nullptr;
  auto readStream = [](const Value& v, int64_t limit, std::string* out) {
    std::unique_ptr<ByteReader> rd = v.Reader();
    if (!rd) return false;
    platform::Status st;
    *out = readAll(*rd, &st, limit);
    return st.ok();
  };
  std::string program;
  if (!readStream(file, kMaxFontProgram, &program)) return nullptr;
  glyphUnicode m = trueTypeUnicode(program);
  if (m.empty()) return nullptr;
  if (!identity) {
    // The map stream gives each CID (the two-byte code) its glyph id, two bytes per CID.
    std::string cidToGid;
    if (!readStream(gidMap, 2 << 16, &cidToGid)) return nullptr;
    glyphUnicode byCid;
    for (size_t cid = 0; cid + 1 < cidToGid.size(); cid += 2) {
      char32_t c;
      if (be16(cidToGid, cid) != 0 && m.find(be16(cidToGid, cid), &c))
        byCid.emplace(static_cast<uint32_t>(cid / 2), c);
    }
    if (byCid.empty()) return nullptr;
    m = std::move(byCid);
  }
  return std::make_shared<glyphIdEncoder>(std::move(m));
}

std::shared_ptr<const TextEncoding> Font::namedTableWithMap(std::shared_ptr<const TextEncoding> table) const {
  // Subset fonts are written with a named code table while their codes are glyph numbers
  // (0x21, 0x22, ...); the ToUnicode map is what the document says they read. Codes the map
  // leaves out read through the table, and a map that cannot be read leaves the table alone.
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() != KindStream) return table;
  std::shared_ptr<cmap> m;
  try {
    m = documentCmap(tu);
  } catch (const Failure&) {
    return table;
  }
  if (!m || m->empty()) return table;
  m->fallback = std::move(table);
  m->fallbackBytes = true;
  m->oneByteCodes = true;
  return m;
}

std::shared_ptr<const TextEncoding> Font::getEncoder() const {
  Value e = V.Key("Encoding");
  switch (e.Kind()) {
    case KindNull:
      return charmapEncoding();
    case KindName: {
      std::string n = e.Name();
      // Identity-V differs from Identity-H only in writing mode, so its ToUnicode applies too.
      if (n == "Identity-H" || n == "Identity-V") return charmapEncoding();
      // The predefined Unicode CMaps (UniGB-UCS2-H, UniJIS-UTF16-H, ...) show UTF-16 big-endian
      // codes; a UTF-16 map's surrogate pairs are one glyph each.
      if (isPredefinedUnicodeCMap(n)) {
        if (n.find("-UTF16-") != std::string::npos) return std::make_shared<utf16Encoder>();
        return std::make_shared<ucs2Encoder>();
      }
      if (n == "WinAnsiEncoding" || n == "MacRomanEncoding") {
        auto table = std::make_shared<byteEncoder>(n == "WinAnsiEncoding" ? kWinAnsiEncoding.data()
                                                                          : kMacRomanEncoding.data());
        return namedTableWithMap(std::move(table));
      }
      return nopEncoding();
    }
    case KindDict: {
      Value tu = V.Key("ToUnicode");
      if (tu.Kind() == KindStream) {
        std::shared_ptr<cmap> m = documentCmap(tu);
        if (m && !m->empty()) {
          // Codes the map leaves out read through the Differences over the base encoding.
          std::string base = e.Key("BaseEncoding").Name();
          const char32_t* table = base == "WinAnsiEncoding"    ? kWinAnsiEncoding.data()
                                  : base == "MacRomanEncoding" ? kMacRomanEncoding.data()
                                                               : nullptr;
          m->fallback = std::make_shared<dictEncoder>(e.Key("Differences"), table);
          m->fallbackBytes = true;
          return m;
        }
      }
      return std::make_shared<dictEncoder>(e.Key("Differences"));
    }
    default:
      return nopEncoding();
  }
}

// ---- Font maps ------------------------------------------------------------------------------

FontMap fontsOf(const Value& resources) {
  FontMap out;
  Value fonts = resources.Key("Font");
  const dictPtr* d = std::get_if<dictPtr>(&fonts.data());
  const Reader* doc = fonts.reader();
  for (const std::string& k : fonts.Keys()) {
    const objptr* ref = nullptr;
    if (doc != nullptr && d != nullptr && *d != nullptr) {
      auto e = (*d)->m.find(k);
      if (e != (*d)->m.end()) ref = std::get_if<objptr>(&e->second);
    }
    if (ref != nullptr && !ref->isZero()) {
      // A font already set up is not even read again.
      std::shared_ptr<Font> f = doc->fontStore().find(*ref);
      out[k] = f ? std::move(f) : doc->fontStore().record(*ref, fonts.Key(k));
    } else {
      out[k] = std::make_shared<Font>(fonts.Key(k));
    }
  }
  return out;
}

std::shared_ptr<Font> FontStore::find(objptr ref) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fonts_.find(std::make_pair(ref.id, ref.gen));
  return it != fonts_.end() ? it->second : nullptr;
}

std::shared_ptr<Font> FontStore::record(objptr ref, const Value& font) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(ref.id, ref.gen);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  if (fonts_.size() >= kMaxStoredFonts) fonts_.clear();
  auto f = std::make_shared<Font>(font);
  fonts_.emplace(key, f);
  return f;
}

std::shared_ptr<cmap> FontStore::toUnicode(const Value& toUnicode) {
  std::shared_ptr<sharedMap> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto key = std::make_pair(toUnicode.ptr().id, toUnicode.ptr().gen);
    auto it = maps_.find(key);
    if (it == maps_.end()) {
      if (maps_.size() >= kMaxStoredFonts) maps_.clear();
      it = maps_.emplace(key, std::make_shared<sharedMap>()).first;
    }
    entry = it->second;
  }
  // Read outside the store's lock, so that other fonts need not wait for this map.
  std::call_once(entry->once, [&] {
    try {
      entry->m = readCmap(toUnicode);
    } catch (...) {
      entry->failure = std::current_exception();
    }
  });
  if (entry->failure) std::rethrow_exception(entry->failure);
  if (!entry->m) return nullptr;
  auto view = std::make_shared<cmap>();
  view->table = entry->m;
  return view;
}

FontStore& Reader::fontStore() const {
  std::call_once(fontStoreOnce_, [this] { fontStore_ = std::make_shared<FontStore>(); });
  return *fontStore_;
}

std::vector<std::string> Page::Fonts() const { return Resources().Key("Font").Keys(); }

pdf::Font Page::Font(std::string_view name) const { return pdf::Font(Resources().Key("Font").Key(name)); }

FontMap Page::fontCache() const { return fontsOf(Resources()); }

}  // namespace pdf
