#include "pdf/font.h"

#include <algorithm>
#include <cstring>

#include "pdf/encodings.h"
#include "pdf/name.h"
#include "pdf/ps.h"
#include "pdf/text.h"

namespace pdf {
namespace {

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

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

}  // namespace

// ---- Decoders -------------------------------------------------------------------------------

void TextEncoding::Glyphs(std::string_view raw, std::vector<decodedGlyph>& out) const {
  for (size_t i = 0; i < raw.size(); i++) {
    out.push_back({static_cast<unsigned char>(raw[i]), Decode(raw.substr(i, 1))});
  }
}

std::string nopEncoder::Decode(std::string_view raw) const { return std::string(raw); }

std::string byteEncoder::Decode(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) appendRune(out, table[c]);
  return out;
}

dictEncoder::dictEncoder(Value differences) : v(std::move(differences)) {
  bool set[256] = {};
  for (int b = 0; b < 256; b++) map_[b] = static_cast<char32_t>(b);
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
  for (unsigned char c : raw) appendRune(out, map_[c]);
  return out;
}

std::string ucs2Encoder::Decode(std::string_view raw) const { return utf16Decode(raw); }

void ucs2Encoder::Glyphs(std::string_view raw, std::vector<decodedGlyph>& out) const {
  for (size_t i = 0; i < raw.size(); i += 2) {
    std::string_view unit = raw.substr(i, 2);
    out.push_back({bigEndian(unit), Decode(unit)});
  }
}

void cmap::index() {
  chars_.clear();
  for (const auto& c : bfchar) chars_.emplace(c.orig, utf16Decode(c.repl));
  memo_.clear();
}

int cmap::codeLength(std::string_view s) const {
  for (int n = 1; n <= 4 && static_cast<size_t>(n) <= s.size(); n++) {
    std::string_view code = s.substr(0, n);
    for (const auto& r : space[n - 1]) {
      if (std::string_view(r.low) <= code && code <= std::string_view(r.high)) return n;
    }
  }
  return 0;
}

const std::string& cmap::lookup(std::string_view code) const {
  std::string key(code);
  auto m = memo_.find(key);
  if (m != memo_.end()) return m->second;
  std::string text;
  auto c = chars_.find(key);
  if (c != chars_.end()) {
    text = c->second;
  } else {
    bool found = false;
    for (const auto& r : bfrange) {
      if (r.lo.size() != code.size()) continue;
      if (!(std::string_view(r.lo) <= code && code <= std::string_view(r.hi))) continue;
      found = true;
      int delta = (static_cast<unsigned char>(code.back()) - static_cast<unsigned char>(r.lo.back()) + 256) % 256;
      if (r.dst.Kind() == KindString) {
        std::string d = r.dst.RawString();
        if (d.empty()) {
          text.clear();
        } else {
          if (code != r.lo) d.back() = static_cast<char>(static_cast<unsigned char>(d.back()) + delta);
          text = utf16Decode(d);
        }
      } else if (r.dst.Kind() == KindArray) {
        Value e = r.dst.Index(delta);
        text = e.Kind() == KindString ? utf16Decode(e.RawString()) : kReplacement;
      } else {
        text = kReplacement;
      }
      break;
    }
    if (!found) {
      for (const auto& r : cidranges) {
        if (r.lo.size() != code.size()) continue;
        if (!(std::string_view(r.lo) <= code && code <= std::string_view(r.hi))) continue;
        int64_t cp = r.first + (bigEndian(code) - bigEndian(r.lo));
        // Code points 0 to 31 name no printable character; such a map is not text.
        if (cp >= 32 && cp <= 0x10FFFF) {
          appendRune(text, static_cast<char32_t>(cp));
          found = true;
        }
        break;
      }
    }
    if (!found) text = kReplacement;
  }
  // The memo is bounded so that a stream of distinct four-byte codes cannot grow it forever.
  if (memo_.size() >= (1u << 16)) memo_.clear();
  return memo_.emplace(std::move(key), std::move(text)).first->second;
}

std::string cmap::Decode(std::string_view raw) const {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    int n = codeLength(raw.substr(i));
    if (n == 0) {
      out += kReplacement;
      i++;
      continue;
    }
    out += lookup(raw.substr(i, n));
    i += n;
  }
  return out;
}

void cmap::Glyphs(std::string_view raw, std::vector<decodedGlyph>& out) const {
  size_t i = 0;
  while (i < raw.size()) {
    int n = codeLength(raw.substr(i));
    if (n == 0) {
      out.push_back({static_cast<unsigned char>(raw[i]), kReplacement});
      i++;
      continue;
    }
    std::string_view code = raw.substr(i, n);
    out.push_back({bigEndian(code), lookup(code)});
    i += n;
  }
}

std::shared_ptr<cmap> readCmap(const Value& toUnicode) {
  auto m = std::make_shared<cmap>();
  int64_t n = -1;
  bool ok = true;
  auto popString = [](Stack& stk) {
    Value v = stk.Pop();
    return v.Kind() == KindString ? v.RawString() : std::string();
  };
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
      // A count larger than what is on the stack stops at the empty stack, so a crafted
      // count costs nothing.
      for (int64_t i = 0; i < n && stk.Len() > 0; i++) {
        std::string hi = popString(stk);
        std::string lo = popString(stk);
        if (lo.empty() || lo.size() != hi.size()) {
          ok = false;
          return;
        }
        // Ranges longer than four bytes cannot match any code; they are skipped.
        if (lo.size() <= 4) m->space[lo.size() - 1].push_back({std::move(lo), std::move(hi)});
      }
      n = -1;
    } else if (op == "endbfchar") {
      if (n < 0) raisePlain("missing beginbfchar");
      for (int64_t i = 0; i < n && stk.Len() > 0; i++) {
        std::string repl = popString(stk);
        std::string orig = popString(stk);
        m->bfchar.push_back({std::move(orig), std::move(repl)});
      }
    } else if (op == "endbfrange") {
      if (n < 0) raisePlain("missing beginbfrange");
      for (int64_t i = 0; i < n && stk.Len() > 0; i++) {
        Value dst = stk.Pop();
        std::string hi = popString(stk);
        std::string lo = popString(stk);
        m->bfrange.push_back({std::move(lo), std::move(hi), std::move(dst)});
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
        if (dst.Kind() == KindInteger && !lo.empty() && lo.size() == hi.size()) {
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
  if (!ok) return nullptr;
  m->index();
  return m;
}

std::string decodeText(const TextEncoding& enc, std::string_view raw) { return validUTF8(enc.Decode(raw)); }

std::vector<decodedGlyph> decodeGlyphs(const TextEncoding& enc, std::string_view raw) {
  std::vector<decodedGlyph> out;
  enc.Glyphs(raw, out);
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
  if (metricsLoaded) return;
  metricsLoaded = true;
  metrics.clear();
  ranges_.clear();
  seq_.clear();
  if (V.Key("Subtype").Name() != "Type0") {
    int64_t first = V.Key("FirstChar").Int64();
    Value w = V.Key("Widths");
    int n = w.Len();
    for (int i = 0; i < n; i++) {
      Value e = w.Index(i);
      double width = (e.Kind() == KindInteger || e.Kind() == KindReal) ? e.Float64() : 0;
      metrics[first + i] = width;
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
      for (int k = 0; k < m; k++) {
        if (metrics.size() >= kMaxListedWidths) {
          ranges_.push_back({c + k, c + k, next.Index(k).Float64(), seq++});
        } else {
          setWidth(c + k, next.Index(k).Float64());
        }
      }
      i += 2;
      continue;
    }
    int64_t last = next.Int64();
    if (i + 2 >= n) break;
    double width = w.Index(i + 2).Float64();
    if (last >= c) {
      if (last - c < kMaxListedSpan && metrics.size() + static_cast<size_t>(last - c) < kMaxListedWidths) {
        for (int64_t code = c; code <= last; code++) setWidth(code, width);
      } else {
        ranges_.push_back({c, last, width, seq++});
      }
    }
    i += 3;
  }
}

double Font::Width(int64_t code) {
  loadMetrics();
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
  if (!enc) enc = getEncoder();
  return enc;
}

const TextEncoding& Font::Encoder() { return *EncoderPtr(); }

std::shared_ptr<const TextEncoding> Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  // Some writers name the identity map instead of embedding one: the two-byte codes of the
  // Type0 font are then the UTF-16 code units themselves.
  if (tu.Kind() == KindName && (tu.Name() == "Identity-H" || tu.Name() == "Identity-V") &&
      V.Key("Subtype").Name() == "Type0") {
    return std::make_shared<ucs2Encoder>();
  }
  if (tu.Kind() == KindStream) {
    std::shared_ptr<cmap> m = readCmap(tu);
    if (m) return m;
    return nopEncoding();
  }
  return std::make_shared<byteEncoder>(pdfDocEncoding);
}

std::shared_ptr<const TextEncoding> Font::getEncoder() const {
  Value e = V.Key("Encoding");
  switch (e.Kind()) {
    case KindNull:
      return charmapEncoding();
    case KindName: {
      std::string n = e.Name();
      if (n == "Identity-H") return charmapEncoding();
      if (n == "UniGB-UCS2-H") return std::make_shared<ucs2Encoder>();
      if (n == "WinAnsiEncoding") return std::make_shared<byteEncoder>(kWinAnsiEncoding.data());
      if (n == "MacRomanEncoding") return std::make_shared<byteEncoder>(kMacRomanEncoding.data());
      return nopEncoding();
    }
    case KindDict: {
      Value tu = V.Key("ToUnicode");
      if (tu.Kind() == KindStream) {
        std::shared_ptr<cmap> m = readCmap(tu);
        if (m) return m;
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
  for (const std::string& k : fonts.Keys()) out[k] = std::make_shared<Font>(fonts.Key(k));
  return out;
}

std::vector<std::string> Page::Fonts() const { return Resources().Key("Font").Keys(); }

pdf::Font Page::Font(std::string_view name) const { return pdf::Font(Resources().Key("Font").Key(name)); }

FontMap Page::fontCache() const { return fontsOf(Resources()); }

}  // namespace pdf
