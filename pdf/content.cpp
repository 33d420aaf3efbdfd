#include "pdf/content.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "pdf/docbudget.h"
#include "pdf/font.h"
#include "pdf/pagepass.h"
#include "pdf/ps.h"

namespace pdf {
namespace {

constexpr matrix kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Forms are painted at most this many levels below the page.
constexpr int kMaxFormDepth = 10;
// Glyphs decoded at a time from one shown string.
constexpr size_t kShowBatch = 4096;

matrix fromOperands(const std::vector<Value>& a) {
  return {{{a[0].Float64(), a[1].Float64(), 0},
           {a[2].Float64(), a[3].Float64(), 0},
           {a[4].Float64(), a[5].Float64(), 1}}};
}

// Entry [i][j] of the product x × y, summed in the order mul sums it.
double mulAt(const matrix& x, const matrix& y, int i, int j) {
  double s = 0;
  for (int k = 0; k < 3; k++) s += x[i][k] * y[k][j];
  return s;
}

// Translation by (tx, ty) on the left of m: rows [1 0 0], [0 1 0], [tx ty 1] × m.
matrix translate(double tx, double ty, const matrix& m) {
  matrix r = m;
  for (int j = 0; j < 3; j++) r[2][j] = tx * m[0][j] + ty * m[1][j] + m[2][j];
  return r;
}

// The bytes of a string operand (operands hold their data themselves), else empty.
const std::string& rawString(const Value& v) {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&v.data());
  return s != nullptr ? *s : kEmpty;
}

std::string withoutSubsetPrefix(std::string name) {
  size_t plus = name.find('+');
  if (plus != std::string::npos) name.erase(0, plus + 1);
  return name;
}

// The text and graphics state.
struct gstate {
  double Tc = 0;
  double Tw = 0;
  double Th = 1;
  double Tl = 0;
  std::shared_ptr<Font> Tf = std::make_shared<Font>();
  double Tfs = 0;
  int64_t Tmode = 0;
  double Trise = 0;
  matrix Tm{};
  matrix Tlm{};
  matrix Trm{};
  matrix CTM = kIdentity;
  std::string fontName;   // Tf's BaseFont without its subset prefix
  int64_t sinkFont = -1;  // fontName's number in the page's PageGlyphs, -1 until asked
  int64_t reading = -1;   // Tf's entry in the page's font readings, -1 when none is kept
  // Where Tf's glyphs land is known: not a font written top to bottom (its glyphs are placed
  // left to right here), nor one whose codes are split without their character map.
  bool placeKnown = true;
};

// Raised when a page has produced kMaxContentItems items and only the content is collected;
// ends the page with what it has.
struct contentLimit {};
// Raised when no output wants anything more from the page (the text is full).
struct passDone {};

using formKey = std::pair<uint32_t, uint16_t>;

constexpr int kNoDepth = 1 << 30;

// The failed forms that a page names at most (the same form failing again is named once).
constexpr size_t kMaxFailedFormsNamed = 16;

// The width a glyph without one is taken to have, in thousandths of the font size, to judge
// whether it lies on the page.
constexpr double kGuessedWidth = 600;

// A page's visible box in default user space, corners ordered.
struct pageBox {
  double llx, lly, urx, ury;
};

// The page's CropBox, else its MediaBox (both inherited); unset when neither is an array of
// four numbers enclosing some area.
std::optional<pageBox> visibleBox(const Page& page) {
  for (const char* key : {"CropBox", "MediaBox"}) {
    Value a = page.findInherited(key);
    if (a.Kind() != KindArray || a.Len() != 4) continue;
    double v[4];
    bool numbers = true;
    for (int i = 0; i < 4; i++) {
      Value e = a.Index(i);
      numbers = numbers && (e.Kind() == KindInteger || e.Kind() == KindReal);
      v[i] = e.Float64();
    }
    if (!numbers || !std::isfinite(v[0] + v[1] + v[2] + v[3])) continue;
    pageBox b{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
    if (b.urx - b.llx < 1 || b.ury - b.lly < 1) continue;
    return b;
  }
  return std::nullopt;
}

// A composite font whose character map writes top to bottom: a predefined map whose name ends
// in "-V", or an embedded one with WMode 1.
bool writtenVertically(const Value& font) {
  if (font.Key("Subtype").Name() != "Type0") return false;
  Value e = font.Key("Encoding");
  if (e.Kind() == KindName) {
    std::string n = e.Name();
    return n.size() >= 2 && n.compare(n.size() - 2, 2, "-V") == 0;
  }
  return e.Kind() == KindStream && e.Key("WMode").Int64() == 1;
}

// How the glyphs of one font read on a page, to tell text that was not decoded.
struct fontReading {
  std::string name;        // its resource name
  bool simple = false;     // one byte a code, read through a code table, Differences or as bytes
  bool undecoded = false;  // a composite font read one byte a code: nothing decodes its codes
  size_t glyphs = 0;
  size_t controls = 0;    // glyphs that read as a control character
  size_t high = 0;        // codes of 0x80 and above read as Latin-1 or punctuation
  size_t highInRuns = 0;  // of those, the ones next to another (two bytes a character)
  bool type3 = false;     // a Type 3 font: its glyphs are drawn by the document itself
  // The codes whose glyphs read as a control character, up to kMaxSymbolCodes + 1 of them.
  std::vector<int64_t> controlCodes;
};

// What a page's reading takes from a font's dictionary when the font is selected.
struct fontFacts {
  std::shared_ptr<Font> font;
  bool placeKnown = false;  // written horizontally, its codes decoded: its glyphs' places are known
  std::string name;         // BaseFont without a subset prefix
};

// Whether a glyph's text is what a byte of a multi-byte encoding reads as one byte a character:
// a raw byte, U+0080 to U+02FF, the punctuation of U+2000 to U+20FF, or U+FFFD.
bool readsAsStrayByte(std::string_view t) {
  if (t.size() == 1) return static_cast<unsigned char>(t[0]) >= 0x80;
  if (t.size() == 2) {
    unsigned char c = static_cast<unsigned char>(t[0]);
    return c >= 0xC2 && c <= 0xCB;
  }
  if (t.size() == 3) {
    unsigned char c = static_cast<unsigned char>(t[0]), c1 = static_cast<unsigned char>(t[1]);
    return (c == 0xE2 && c1 >= 0x80 && c1 <= 0x82) || t == "\xEF\xBF\xBD";
  }
  return false;
}

// Whether a glyph's text is control characters only (tab, line feed and carriage return aside).
bool readsAsControl(std::string_view t) {
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size(); i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\t' || c == '\n' || c == '\r') return false;
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      i++;
      continue;
    }
    return false;
  }
  return true;
}

// A font's text is in doubt with at least this many suspect glyphs, making up at least the
// given share of its glyphs on the page.
constexpr size_t kMinDoubtfulGlyphs = 4;
constexpr double kControlShare = 0.02;
constexpr double kStrayByteShare = 0.5;
// A Type 3 font whose control-character glyphs come from at most this many codes draws a
// symbol with no Unicode (a TeX bullet): beside text that decoded, at least kDecodedBesideSymbol
// times as many glyphs, it is no sign of undecoded text.
constexpr size_t kMaxSymbolCodes = 2;
constexpr size_t kDecodedBesideSymbol = 4;
// Fonts a page keeps readings of; a page that selects more is not judged on the rest.
constexpr size_t kMaxFontReadings = 256;

class pagePass {
 public:
  pagePass(pagePassOutputs& out, objptr page, std::optional<pageBox> box)
      : out_(out),
        page_(page),
        content_(out.content),
        glyphSink_(out.glyphs),
        text_(out.text),
        contentOnly_(out.text == nullptr),
        collecting_(out.content != nullptr || out.glyphs != nullptr),
        box_(box) {}

  // Runs a content stream at `depth` (0 for the page) with its resources; `textFonts` is the
  // plain text's font map, null for the fonts of `resources`.
  void run(const Value& strm, int depth, const Value& resources, FontMap* textFonts,
           ContentTrouble* trouble = nullptr) {
    FontMap fonts = fontsOf(resources);
    FontMap* tf = textFonts != nullptr ? textFonts : &fonts;
    std::vector<Value> a;
    Interpret(
        strm,
        [&](Stack& stk, std::string_view op) {
          popArgs(stk, a);
          dispatch(op, a, fonts, *tf, depth, resources, textFonts);
        },
        &bytesLeft_, page_, depth == 0 ? out_.trouble : trouble);
  }

 private:
  pagePassOutputs& out_;
  objptr page_;  // the page's own reference
  pdf::Content* content_;
  PageGlyphs* glyphSink_;  // the content kept compactly, instead of content_
  plainTextBuilder* text_;
  bool contentOnly_;  // failures unwind as Content() promises
  bool collecting_;   // content_ or glyphSink_

  // The text and graphics state, shared by both outputs.
  gstate g_;
  std::vector<gstate> stack_;
  std::set<formKey> painting_;
  int formsPainted_ = 0;
  // The form the page itself is painting (from its own content), if any: what its painting
  // needs is a fact of the form, remembered for every page when it runs the page out.
  struct topPainting {
    objptr ref;
    objptr shares;  // the resources it inherits, or none
    int left;       // the forms the page had left when it began
    std::string name;
  };
  std::optional<topPainting> topForm_;
  bool ranOut_ = false;  // the page has run out of kMaxFormPaints
  int64_t bytesLeft_ = budgetBytes(kMaxContentBytes);
  std::vector<decodedGlyph> glyphs_;

  // The positioned content: its decoder, its size, and from which form depth on it has ended
  // (a failure there ends the content of that form, as a failure inside Content() does).
  std::shared_ptr<const TextEncoding> enc_ = nopEncoding();
  size_t textBytes_ = 0;
  bool contentFull_ = false;
  int contentEndedAt_ = kNoDepth;

  // The plain text's decoder: its own, since a form starts with none and a font its map lacks
  // reads as bytes.
  std::shared_ptr<const TextEncoding> textEnc_ = nopEncoding();

  // The page's crop box (else its media box); glyphs wholly outside it are left out. Unset when
  // the page has no usable box.
  std::optional<pageBox> box_;

  // How each font selected on the page reads.
  std::vector<fontReading> readings_;
  std::map<const Font*, size_t> readingOf_;
  std::map<const Font*, fontFacts> facts_;
  fontFacts uncounted_;  // the facts of a font past the kept ones

  bool recording(int depth) const { return collecting_ && !contentFull_ && depth < contentEndedAt_; }
  size_t glyphCount() const { return content_ != nullptr ? content_->Text.size() : glyphSink_->glyphs(); }
  size_t rectCount() const { return content_ != nullptr ? content_->Rect.size() : glyphSink_->rects(); }

  // A failure that only the positioned content raises: unwinds when only the content is
  // collected; otherwise ends the content from this depth on and the operator is skipped.
  void contentFailure(int depth, const std::exception_ptr& failure) {
    if (contentOnly_) std::rethrow_exception(failure);
    if (depth < contentEndedAt_) {
      contentEndedAt_ = depth;
      if (depth == 0 && collecting_) out_.contentFailed = true;
    }
  }

  // Whether a has n operands; a wrong count is a failure of the positioned content only.
  bool need(const std::vector<Value>& a, size_t n, const char* failure, int depth) {
    if (a.size() == n) return true;
    contentFailure(depth, std::make_exception_ptr(Failure(platform::Error(failure), true)));
    return false;
  }

  void moved() {
    if (text_ != nullptr) text_->moved();
  }

  void dispatch(std::string_view op, const std::vector<Value>& a, FontMap& fonts, FontMap& textFonts,
                int depth, const Value& resources, FontMap* inheritedTextFonts) {
    // Every operator handled here is one or two characters long and begins with T, B, D, Q,
    // q, c, r, ' or ": the path, colour and marked-content operators go no further.
    if (op.empty() || op.size() > 2) return;
    switch (op[0]) {
      case 'T':
      case 'B':
      case 'D':
      case 'Q':
      case 'q':
      case 'c':
      case 'r':
      case '\'':
      case '"':
        break;
      default:
        return;
    }
    if (op == "Tj") {
      if (a.size() != 1) raisePlain("bad Tj operator");
      show(rawString(a[0]), depth);
    } else if (op == "TJ") {
      if (a.empty()) raisePlain("bad TJ operator");
      const Value& arr = a[0];
      const auto* elems = std::get_if<arrayPtr>(&arr.data());
      if (arr.reader() == nullptr && elems != nullptr && *elems) {
        // An operand holds its elements itself: they are read in place.
        for (const object& x : (*elems)->v) {
          if (const auto* s = std::get_if<std::string>(&x)) {
            show(*s, depth);
          } else {
            double n = 0;
            if (const auto* i = std::get_if<int64_t>(&x)) n = static_cast<double>(*i);
            if (const auto* d = std::get_if<double>(&x)) n = *d;
            g_.Tm = translate(-n / 1000 * g_.Tfs * g_.Th, 0, g_.Tm);
          }
        }
        return;
      }
      int n = arr.Len();
      for (int i = 0; i < n; i++) {
        Value x = arr.Index(i);
        if (x.Kind() == KindString) {
          show(x.RawString(), depth);
        } else {
          double tx = -x.Float64() / 1000 * g_.Tfs * g_.Th;
          g_.Tm = translate(tx, 0, g_.Tm);
        }
      }
    } else if (op == "Td") {
      if (!need(a, 2, "bad Td", depth)) return;
      g_.Tlm = translate(a[0].Float64(), a[1].Float64(), g_.Tlm);
      g_.Tm = g_.Tlm;
      moved();
    } else if (op == "TD") {
      if (!need(a, 2, "bad Td", depth)) return;
      g_.Tl = -a[1].Float64();
      g_.Tlm = translate(a[0].Float64(), a[1].Float64(), g_.Tlm);
      g_.Tm = g_.Tlm;
      moved();
    } else if (op == "Tm") {
      if (!need(a, 6, "bad g.Tm", depth)) return;
      g_.Tm = fromOperands(a);
      g_.Tlm = g_.Tm;
      moved();
    } else if (op == "T*") {
      nextLine();
      if (text_ != nullptr) text_->lineFeed();
    } else if (op == "'") {
      if (a.size() != 1) raisePlain("bad ' operator");
      nextLine();
      show(rawString(a[0]), depth);
    } else if (op == "\"") {
      if (a.size() != 3) raisePlain("bad \" operator");
      g_.Tw = a[0].Float64();
      g_.Tc = a[1].Float64();
      nextLine();
      show(rawString(a[2]), depth);
    } else if (op == "BT") {
      g_.Tm = kIdentity;
      g_.Tlm = kIdentity;
      moved();
      if (text_ != nullptr) text_->lineFeed();
    } else if (op == "Tf") {
      if (a.size() != 2) raisePlain("bad TL");
      selectFont(a[0].Name(), fonts, textFonts, resources, depth);
      g_.Tfs = a[1].Float64();
    } else if (op == "q") {
      if (stack_.size() < kMaxStateDepth) stack_.push_back(g_);
    } else if (op == "Q") {
      // An unmatched Q is ignored: the state stays as it is.
      if (!stack_.empty()) {
        g_ = std::move(stack_.back());
        stack_.pop_back();
        moved();
      }
    } else if (op == "cm") {
      if (!need(a, 6, "bad g.Tm", depth)) return;
      g_.CTM = mul(fromOperands(a), g_.CTM);
      moved();
    } else if (op == "Tc") {
      if (!need(a, 1, "bad g.Tc", depth)) return;
      g_.Tc = a[0].Float64();
    } else if (op == "Tw") {
      if (!need(a, 1, "bad g.Tw", depth)) return;
      g_.Tw = a[0].Float64();
    } else if (op == "Tz") {
      if (!need(a, 1, "bad Tz", depth)) return;
      g_.Th = a[0].Float64() / 100;
    } else if (op == "TL") {
      if (!need(a, 1, "bad TL", depth)) return;
      g_.Tl = a[0].Float64();
    } else if (op == "Ts") {
      if (!need(a, 1, "bad Ts", depth)) return;
      g_.Trise = a[0].Float64();
      moved();
    } else if (op == "Tr") {
      if (!need(a, 1, "bad Tr", depth)) return;
      g_.Tmode = a[0].Int64();
    } else if (op == "re") {
      if (!need(a, 4, "bad re", depth)) return;
      if (!recording(depth)) return;
      if (rectCount() >= kMaxContentItems) {
        full();
        return;
      }
      double x = a[0].Float64(), y = a[1].Float64();
      pdf::Rect r{{x, y}, {x + a[2].Float64(), y + a[3].Float64()}};
      if (content_ != nullptr) {
        content_->Rect.push_back(r);
      } else {
        glyphSink_->addRect(r);
      }
    } else if (op == "Do") {
      if (a.size() == 1) paintForm(a[0].Name(), depth, resources, inheritedTextFonts);
    }
  }

  // The content has reached its item limit.
  void full() {
    if (contentOnly_) throw contentLimit{};
    contentFull_ = true;
  }

  void nextLine() {
    g_.Tlm = translate(0, -g_.Tl, g_.Tlm);
    g_.Tm = g_.Tlm;
    moved();
  }

  void selectFont(const std::string& name, FontMap& fonts, FontMap& textFonts, const Value& resources,
                  int depth) {
    auto it = fonts.find(name);
    std::shared_ptr<Font> f;
    if (it != fonts.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Font>(resources.Key("Font").Key(name));
    }
    try {
      f->loadMetrics();
    } catch (const Failure&) {
      contentFailure(depth, std::current_exception());
    }
    enc_ = f->EncoderPtr();
    noteFont(name, *f);
    const fontFacts& facts = factsOf(f);
    g_.placeKnown = facts.placeKnown;
    g_.fontName = facts.name;
    g_.Tf = std::move(f);
    g_.sinkFont = -1;
    if (text_ != nullptr) {
      auto t = textFonts.find(name);
      textEnc_ = t != textFonts.end() ? t->second->EncoderPtr() : nopEncoding();
    }
  }

  // Whether a glyph at (x, y), `advance` wide in text space, reaches into the page's box: its
  // box runs along the baseline by the advance and across it from a quarter of the font size
  // below to the font size above. A glyph whose place is not a number is kept.
  bool onPage(double x, double y, double advance, double m00, double m01, double m10, double m11) const {
    double ax = advance * m00, ay = advance * m01;
    double ux = g_.Tfs * m10, uy = g_.Tfs * m11;
    double xs[4] = {x - ux / 4, x + ax - ux / 4, x + ux, x + ax + ux};
    double ys[4] = {y - uy / 4, y + ay - uy / 4, y + uy, y + ay + uy};
    double lox = *std::min_element(xs, xs + 4), hix = *std::max_element(xs, xs + 4);
    double loy = *std::min_element(ys, ys + 4), hiy = *std::max_element(ys, ys + 4);
    if (!std::isfinite(lox + hix + loy + hiy)) return true;
    const pageBox& b = *box_;
    return hix >= b.llx && lox <= b.urx && hiy >= b.lly && loy <= b.ury;
  }

  // What a font's dictionary says of its glyphs' places and name, worked out once a page for
  // each font it selects (up to kMaxFontReadings fonts; the rest each time). A page selects its
  // few fonts again and again.
  const fontFacts& factsOf(const std::shared_ptr<Font>& f) {
    auto it = facts_.find(f.get());
    if (it != facts_.end()) return it->second;
    fontFacts made;
    made.placeKnown = !writtenVertically(f->V) && undecodedPredefinedCMap(f->V).empty();
    made.name = withoutSubsetPrefix(f->BaseFont());
    if (facts_.size() >= kMaxFontReadings) {
      uncounted_ = std::move(made);
      return uncounted_;
    }
    made.font = f;  // held, so that no other font takes its address while the page is read
    return facts_.emplace(f.get(), std::move(made)).first->second;
  }

  void noteFont(const std::string& name, const Font& f) {
    auto it = readingOf_.find(&f);
    if (it != readingOf_.end()) {
      g_.reading = static_cast<int64_t>(it->second);
      return;
    }
    if (readings_.size() >= kMaxFontReadings) {
      g_.reading = -1;
      return;
    }
    fontReading r;
    r.name = name;
    const TextEncoding* e = enc_.get();
    bool bytes = dynamic_cast<const byteEncoder*>(e) != nullptr ||
                 dynamic_cast<const dictEncoder*>(e) != nullptr ||
                 dynamic_cast<const nopEncoder*>(e) != nullptr;
    r.simple = !f.composite && bytes;
    r.undecoded = f.composite && bytes;
    r.type3 = f.V.Key("Subtype").Name() == "Type3";
    readingOf_.emplace(&f, readings_.size());
    g_.reading = static_cast<int64_t>(readings_.size());
    readings_.push_back(std::move(r));
  }

 public:
  // "the text of font NAME may not be decoded right" for each font whose glyphs read as
  // control characters, for a simple font mostly as bytes of a multi-byte encoding, and for a
  // composite font read one byte a code (no map, no program of its own says what it reads).
  // A Type 3 symbol without Unicode beside decoded text is no doubt (see kMaxSymbolCodes).
  void doubtfulFonts(std::vector<std::string>& out) const {
    std::set<std::string> named;
    size_t decoded = 0;  // the page's glyphs that read as no control character
    for (const fontReading& r : readings_) decoded += r.glyphs - r.controls;
    for (const fontReading& r : readings_) {
      bool symbol =
          r.type3 && r.controlCodes.size() <= kMaxSymbolCodes && decoded >= kDecodedBesideSymbol * r.controls;
      bool controls = !symbol && r.controls >= kMinDoubtfulGlyphs && r.controls >= kControlShare * r.glyphs;
      bool bytes =
          r.simple && r.highInRuns >= kMinDoubtfulGlyphs && r.highInRuns >= kStrayByteShare * r.glyphs;
      bool composite = r.undecoded && r.glyphs >= kMinDoubtfulGlyphs;
      if ((controls || bytes || composite) && named.insert(r.name).second)
        out.push_back(fmt::format("the text of font {} may not be decoded right", r.name));
    }
  }

 private:
  void show(const std::string& raw, int depth) {
    if (raw.empty()) return;
    bool rec = recording(depth);
    // Where the plain text reads the string as the glyphs do, their texts make it.
    bool sameDecoder = text_ != nullptr && textEnc_ == enc_;
    bool join = sameDecoder && enc_->glyphTextsJoin();
    // Off the page, the glyphs' texts make the string's text too (those outside left out).
    bool gather = join || (sameDecoder && box_.has_value());
    bool anyOutside = false;
    std::string joined;
    Font& f = *g_.Tf;
    shownString where;
    bool first = true;
    // The entries of Tm × CTM that place a glyph, each summed as mul sums it. The advance moves
    // only the third row of Tm, so the first two rows of the product hold for every glyph.
    const double m00 = mulAt(g_.Tm, g_.CTM, 0, 0), m01 = mulAt(g_.Tm, g_.CTM, 0, 1);
    const double m10 = mulAt(g_.Tm, g_.CTM, 1, 0), m11 = mulAt(g_.Tm, g_.CTM, 1, 1);
    const double trm00 = g_.Tfs * g_.Th * m00;
    // A batch of glyphs at a time, so a long string never becomes an object per character.
    std::string_view rest(raw);
    while (!rest.empty()) {
      glyphs_.clear();
      size_t used = enc_->Glyphs(rest, kShowBatch, glyphs_);
      rest.remove_prefix(std::min(used, rest.size()));
      // The decoder stops short of the string only where it means to.
      if (glyphs_.size() < kShowBatch) rest = {};
      fontReading* reading = g_.reading >= 0 ? &readings_[static_cast<size_t>(g_.reading)] : nullptr;
      size_t run = 0;  // stray bytes in a row so far
      auto endRun = [&] {
        if (reading != nullptr && run >= 2) reading->highInRuns += run;
        run = 0;
      };
      for (decodedGlyph& gl : glyphs_) {
        if (reading != nullptr) {
          reading->glyphs++;
          if (readsAsControl(gl.text)) {
            reading->controls++;
            auto& codes = reading->controlCodes;
            if (codes.size() <= kMaxSymbolCodes &&
                std::find(codes.begin(), codes.end(), gl.code) == codes.end())
              codes.push_back(gl.code);
          }
          if (reading->simple && gl.code >= 0x80 && readsAsStrayByte(gl.text)) {
            reading->high++;
            run++;
          } else {
            endRun();
          }
        }
        if (rec && (glyphCount() >= kMaxContentItems || textBytes_ > kMaxContentTextBytes)) {
          full();
          rec = false;
        }
        double w0 = f.Width(gl.code);
        double m20 = mulAt(g_.Tm, g_.CTM, 2, 0), m21 = mulAt(g_.Tm, g_.CTM, 2, 1);
        double x = g_.Trise * m10 + m20;
        double y = g_.Trise * m11 + m21;
        if (box_ && g_.placeKnown &&
            !onPage(x, y, (w0 > 0 ? w0 : kGuessedWidth) / 1000 * g_.Tfs * g_.Th, m00, m01, m10, m11)) {
          // A glyph wholly outside the page's visible box is not on the page: it only moves
          // the text position.
          anyOutside = true;
          double tx = w0 / 1000 * g_.Tfs + g_.Tc;
          if (gl.code == 32 && !f.composite) tx += g_.Tw;
          g_.Tm = translate(tx * g_.Th, 0, g_.Tm);
          continue;
        }
        if (first) {
          first = false;
          where.x = x;
          where.y = y;
          double bx = trm00, by = g_.Tfs * g_.Th * mulAt(g_.Tm, g_.CTM, 0, 1);
          where.hsize = std::hypot(bx, by);
          if (where.hsize > 0) {
            where.dx = bx / where.hsize;
            where.dy = by / where.hsize;
          }
          // The part of the glyphs' upward vector that stands across the baseline.
          where.vsize = std::fabs(g_.Tfs * (m11 * where.dx - m10 * where.dy));
          where.oriented =
              where.hsize > 0 && where.vsize > 0 && std::isfinite(where.hsize + where.vsize + x + y);
        }
        if (w0 <= 0) where.unknownWidths++;
        if ((rec || gather) && mayHoldControls(gl.text)) dropControls(gl.text);
        // The page's text keeps no more than kMaxPageTextBytes, so neither does the joined string.
        if (gather && joined.size() <= kMaxPageTextBytes) joined += gl.text;
        if (rec) {
          textBytes_ += gl.text.size();
          if (content_ != nullptr) {
            content_->Text.push_back({g_.fontName, trm00, x, y, w0 / 1000 * trm00, std::move(gl.text)});
          } else {
            if (g_.sinkFont < 0) g_.sinkFont = static_cast<int64_t>(glyphSink_->fontIndex(g_.fontName));
            glyphSink_->add(static_cast<uint32_t>(g_.sinkFont), trm00, x, y, w0 / 1000 * trm00, gl.text);
          }
        }
        double tx = w0 / 1000 * g_.Tfs + g_.Tc;
        if (gl.code == 32 && !f.composite) tx += g_.Tw;
        tx *= g_.Th;
        g_.Tm = translate(tx, 0, g_.Tm);
      }
      endRun();
    }
    if (text_ == nullptr) return;
    matrix m = mul(g_.Tm, g_.CTM);
    where.endX = g_.Trise * m[1][0] + m[2][0];
    where.endY = g_.Trise * m[1][1] + m[2][1];
    if (first) {
      // Every glyph was off the page: the string shows nothing.
      if (anyOutside) return;
      // No glyphs to place: the string stands where the text position is, undecided.
      where.x = where.endX;
      where.y = where.endY;
    }
    if (text_->open()) {
      text_->show(join || (anyOutside && gather) ? joined : decodeText(*textEnc_, raw), where);
    } else if (!collecting_ || contentFull_ || contentEndedAt_ == 0) {
      throw passDone{};
    }
  }

  // Adds a line to the failed forms, once.
  void nameFailedForm(std::string line) {
    if (out_.failedForms == nullptr || out_.failedForms->size() >= kMaxFailedFormsNamed) return;
    if (std::find(out_.failedForms->begin(), out_.failedForms->end(), line) == out_.failedForms->end())
      out_.failedForms->push_back(std::move(line));
  }

  void paintForm(const std::string& name, int depth, const Value& resources, FontMap* textFonts) {
    if (depth >= kMaxFormDepth) return;
    Value x = resources.Key("XObject").Key(name);
    if (x.Kind() != KindStream || x.Key("Subtype").Name() != "Form") return;
    objptr ref = x.ptr();
    formKey key{ref.id, ref.gen};
    bool tracked = !ref.isZero();
    if (tracked && painting_.count(key)) return;
    docBudget* doc = x.reader() != nullptr ? &x.reader()->budget() : nullptr;
    // Keeping what decoded, a page reads alike however the work was shared out: a form that the
    // page paints itself and that would run it out of forms is left out whole (the page is read
    // again without it when it is first found to), and a page that goes past its own allowance
    // takes from the document's paints in its turn.
    const bool alike = out_.trouble != nullptr;
    const bool mayRestart = alike && out_.trouble->mayRestart;
    const int left = kMaxFormPaints - formsPainted_;
    // The resources the form's count of paints depends on: its own, or those it inherits.
    const objptr shares = x.Key("Resources").IsNull() ? resources.ptr() : objptr{};
    const bool top = depth == 0 && tracked;
    if (top && doc != nullptr && doc->formNeedsMoreThan(ref, shares, alike ? objptr{} : page_) >= left) {
      if (alike) {
        nameFailedForm(fmt::format("form {} was left out: painting it goes past the {}-form limit of a page",
                                   name, kMaxFormPaints));
        out_.trouble->cut = true;
      }
      return;
    }
    if (formsPainted_ >= kMaxFormPaints) {
      // The page ran out inside the form it paints (which so needs more than the page had left
      // for it), or before it.
      if (!ranOut_) {
        ranOut_ = true;
        if (topForm_ && doc != nullptr)
          doc->noteFormNeedsMoreThan(topForm_->ref, topForm_->shares, page_, topForm_->left);
        if (topForm_ && mayRestart) throw ContentRestart{};
      }
      if (alike) {
        nameFailedForm(
            topForm_ ? fmt::format("form {} was cut: painting it goes past the {}-form limit of a page",
                                   topForm_->name, kMaxFormPaints)
                     : fmt::format("form {} was left out: painting it goes past the {}-form limit of a page",
                                   name, kMaxFormPaints));
        out_.trouble->cut = true;
      }
      return;
    }
    if (formsPainted_ >= kPageFormAllowance && doc != nullptr) {
      if (doc->awaitTurn() && mayRestart) throw ContentRestart{};
      if (!doc->takeFormPaint()) {
        if (alike) {
          nameFailedForm(fmt::format("form {} was left out: the document paints more than its {}-form budget",
                                     topForm_ ? topForm_->name : name, kMaxDocumentFormPaints));
          out_.trouble->cut = true;
        }
        return;
      }
    }
    if (top) topForm_ = topPainting{ref, shares, left, name};
    formsPainted_++;
    if (tracked) painting_.insert(key);
    Value formResources = x.Key("Resources");
    // A form with resources of its own reads its text in its own fonts; otherwise the fonts in
    // force go on.
    FontMap* formTextFonts = nullptr;
    if (formResources.IsNull()) {
      formResources = resources;
      formTextFonts = textFonts;
    }
    gstate saved = g_;
    auto savedEnc = enc_;
    auto savedTextEnc = textEnc_;
    size_t savedDepth = stack_.size();
    Value mat = x.Key("Matrix");
    if (mat.Kind() == KindArray && mat.Len() == 6) {
      matrix m = kIdentity;
      for (int i = 0; i < 6; i++) m[i / 2][i % 2] = mat.Index(i).Float64();
      g_.CTM = mul(m, g_.CTM);
    }
    auto restore = [&] {
      g_ = std::move(saved);
      enc_ = std::move(savedEnc);
      textEnc_ = std::move(savedTextEnc);
      if (stack_.size() > savedDepth) stack_.resize(savedDepth);
      if (tracked) painting_.erase(key);
      if (top) topForm_.reset();
      // The content ended inside the form comes back after it.
      if (contentEndedAt_ == depth + 1) contentEndedAt_ = kNoDepth;
      moved();
    };
    // The form's text starts with no font, and its font selections end with it.
    textEnc_ = nopEncoding();
    moved();
    try {
      // What the form's stream gave up on is said of the form.
      ContentTrouble formTrouble;
      if (out_.trouble != nullptr) formTrouble.mayRestart = out_.trouble->mayRestart;
      run(x, depth + 1, formResources, formTextFonts, out_.trouble != nullptr ? &formTrouble : nullptr);
      if (out_.trouble != nullptr) {
        if (formTrouble.cut) out_.trouble->cut = true;
        for (const auto* lines : {&formTrouble.repairs, &formTrouble.notes}) {
          for (const std::string& n : *lines) nameFailedForm(fmt::format("form {}: {}", name, n));
        }
      }
    } catch (const contentLimit&) {
      restore();
      throw;
    } catch (const passDone&) {
      restore();
      throw;
    } catch (const Failure& f) {
      // A failing form ends there; what it painted stays, the page goes on, and the page's
      // reader is told. Anything else (out of memory) is no failure of the form and unwinds.
      nameFailedForm(fmt::format("form {} could not be read: {}", name, f.error().message()));
    }
    restore();
  }
};

}  // namespace

namespace {

// Empties the outputs for a pass that starts again.
void resetOutputs(pagePassOutputs& out) {
  if (out.content != nullptr) *out.content = pdf::Content{};
  if (out.glyphs != nullptr) out.glyphs->clear();
  if (out.text != nullptr) *out.text = plainTextBuilder{};
  if (out.failedForms != nullptr) out.failedForms->clear();
  if (out.trouble != nullptr) *out.trouble = ContentTrouble{};
  out.contentFailed = false;
}

}  // namespace

void runPagePass(const Page& page, pagePassOutputs& out) {
  if (page.V.IsNull()) return;
  Value contents = page.V.Key("Contents");
  if (contents.IsNull()) return;
  for (int restarts = 0;; restarts++) {
    if (out.trouble != nullptr) out.trouble->mayRestart = restarts < kMaxContentRestarts;
    pagePass p(out, page.V.ptr(), visibleBox(page));
    try {
      p.run(contents, 0, page.Resources(), out.textFonts);
    } catch (const contentLimit&) {
      // The page is cut off at the item limit; what was collected is its content.
    } catch (const passDone&) {
      // Nothing more was wanted from the page.
    } catch (const ContentRestart&) {
      // A stream of the page, or a form, was just found over its cap: the page is read again
      // without it.
      resetOutputs(out);
      internal::NoteReadAgain();
      continue;
    } catch (const Failure& f) {
      // Keeping what decoded, a fault of the page's own content ends the page there.
      if (out.trouble == nullptr) throw;
      out.trouble->note(fmt::format("the page's content stops at a fault ({}); the text before it is kept",
                                    f.error().message()));
    }
    // What the page read ahead of its turn is taken off the document's totals now; if it cannot
    // stand, the page is read again in its turn.
    if (page.V.reader() != nullptr && page.V.reader()->budget().settleAhead()) {
      resetOutputs(out);
      internal::NoteReadAgain();
      continue;
    }
    if (out.doubtfulFonts != nullptr) p.doubtfulFonts(*out.doubtfulFonts);
    return;
  }
}

matrix mul(const matrix& x, const matrix& y) {
  matrix z{};
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      double s = 0;
      for (int k = 0; k < 3; k++) s += x[i][k] * y[k][j];
      z[i][j] = s;
    }
  }
  return z;
}

pdf::Content Page::Content() const {
  pdf::Content c;
  pagePassOutputs out;
  out.content = &c;
  runPagePass(*this, out);
  return c;
}

}  // namespace pdf
