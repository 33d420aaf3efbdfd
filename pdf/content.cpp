#include "pdf/content.h"

#include <memory>
#include <set>
#include <utility>

#include "pdf/font.h"
#include "pdf/ps.h"

namespace pdf {
namespace {

constexpr matrix kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Forms are painted at most this many levels below the page.
constexpr int kMaxFormDepth = 10;

matrix fromOperands(const std::vector<Value>& a) {
  return {{{a[0].Float64(), a[1].Float64(), 0}, {a[2].Float64(), a[3].Float64(), 0}, {a[4].Float64(), a[5].Float64(), 1}}};
}

// Translation by (tx, ty) on the left of m: rows [1 0 0], [0 1 0], [tx ty 1] × m.
matrix translate(double tx, double ty, const matrix& m) {
  matrix r = m;
  for (int j = 0; j < 3; j++) r[2][j] = tx * m[0][j] + ty * m[1][j] + m[2][j];
  return r;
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
  std::string fontName;  // Tf's BaseFont without its subset prefix
};

// Raised when a page has produced kMaxContentItems items; ends the page with what it has.
struct contentLimit {};

using formKey = std::pair<uint32_t, uint16_t>;

class contentRun {
 public:
  pdf::Content out;

  void run(const Value& strm, int depth, const Value& resources) {
    FontMap fonts = fontsOf(resources);
    std::vector<Value> a;
    Interpret(
        strm,
        [&](Stack& stk, std::string_view op) {
          popArgs(stk, a);
          dispatch(op, a, fonts, depth, resources);
        },
        &bytesLeft_);
  }

 private:
  gstate g_;
  std::vector<gstate> stack_;
  std::shared_ptr<const TextEncoding> enc_ = nopEncoding();
  std::set<formKey> painting_;
  std::vector<decodedGlyph> glyphs_;
  size_t textBytes_ = 0;
  int formsPainted_ = 0;
  int64_t bytesLeft_ = kMaxContentBytes;

  static void need(const std::vector<Value>& a, size_t n, const char* failure) {
    if (a.size() != n) raisePlain(failure);
  }

  void dispatch(std::string_view op, const std::vector<Value>& a, FontMap& fonts, int depth, const Value& resources) {
    if (op == "Tj") {
      need(a, 1, "bad Tj operator");
      show(a[0].RawString());
    } else if (op == "TJ") {
      if (a.empty()) raisePlain("bad TJ operator");
      const Value& arr = a[0];
      int n = arr.Len();
      for (int i = 0; i < n; i++) {
        Value x = arr.Index(i);
        if (x.Kind() == KindString) {
          show(x.RawString());
        } else {
          double tx = -x.Float64() / 1000 * g_.Tfs * g_.Th;
          g_.Tm = translate(tx, 0, g_.Tm);
        }
      }
    } else if (op == "Td") {
      need(a, 2, "bad Td");
      g_.Tlm = translate(a[0].Float64(), a[1].Float64(), g_.Tlm);
      g_.Tm = g_.Tlm;
    } else if (op == "TD") {
      need(a, 2, "bad Td");
      g_.Tl = -a[1].Float64();
      g_.Tlm = translate(a[0].Float64(), a[1].Float64(), g_.Tlm);
      g_.Tm = g_.Tlm;
    } else if (op == "Tm") {
      need(a, 6, "bad g.Tm");
      g_.Tm = fromOperands(a);
      g_.Tlm = g_.Tm;
    } else if (op == "T*") {
      nextLine();
    } else if (op == "'") {
      need(a, 1, "bad ' operator");
      nextLine();
      show(a[0].RawString());
    } else if (op == "\"") {
      need(a, 3, "bad \" operator");
      g_.Tw = a[0].Float64();
      g_.Tc = a[1].Float64();
      nextLine();
      show(a[2].RawString());
    } else if (op == "BT") {
      g_.Tm = kIdentity;
      g_.Tlm = kIdentity;
    } else if (op == "Tf") {
      need(a, 2, "bad TL");
      selectFont(a[0].Name(), fonts, resources);
      g_.Tfs = a[1].Float64();
    } else if (op == "q") {
      if (stack_.size() < kMaxStateDepth) stack_.push_back(g_);
    } else if (op == "Q") {
      // An unmatched Q is ignored: the state stays as it is.
      if (!stack_.empty()) {
        g_ = std::move(stack_.back());
        stack_.pop_back();
      }
    } else if (op == "cm") {
      need(a, 6, "bad g.Tm");
      g_.CTM = mul(fromOperands(a), g_.CTM);
    } else if (op == "Tc") {
      need(a, 1, "bad g.Tc");
      g_.Tc = a[0].Float64();
    } else if (op == "Tw") {
      need(a, 1, "bad g.Tw");
      g_.Tw = a[0].Float64();
    } else if (op == "Tz") {
      need(a, 1, "bad Tz");
      g_.Th = a[0].Float64() / 100;
    } else if (op == "TL") {
      need(a, 1, "bad TL");
      g_.Tl = a[0].Float64();
    } else if (op == "Ts") {
      need(a, 1, "bad Ts");
      g_.Trise = a[0].Float64();
    } else if (op == "Tr") {
      need(a, 1, "bad Tr");
      g_.Tmode = a[0].Int64();
    } else if (op == "re") {
      need(a, 4, "bad re");
      if (out.Rect.size() >= kMaxContentItems) throw contentLimit{};
      double x = a[0].Float64(), y = a[1].Float64();
      out.Rect.push_back({{x, y}, {x + a[2].Float64(), y + a[3].Float64()}});
    } else if (op == "Do") {
      if (a.size() == 1) paintForm(a[0].Name(), depth, resources);
    }
  }

  void nextLine() {
    g_.Tlm = translate(0, -g_.Tl, g_.Tlm);
    g_.Tm = g_.Tlm;
  }

  void selectFont(const std::string& name, FontMap& fonts, const Value& resources) {
    auto it = fonts.find(name);
    std::shared_ptr<Font> f;
    if (it != fonts.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Font>(resources.Key("Font").Key(name));
    }
    f->loadMetrics();
    enc_ = f->EncoderPtr();
    g_.Tf = std::move(f);
    g_.fontName = withoutSubsetPrefix(g_.Tf->BaseFont());
  }

  void show(const std::string& raw) {
    if (raw.empty()) return;
    glyphs_.clear();
    enc_->Glyphs(raw, glyphs_);
    for (decodedGlyph& gl : glyphs_) dropControls(gl.text);
    Font& f = *g_.Tf;
    for (decodedGlyph& gl : glyphs_) {
      if (out.Text.size() >= kMaxContentItems || textBytes_ > kMaxContentTextBytes) throw contentLimit{};
      textBytes_ += gl.text.size();
      double w0 = f.Width(gl.code);
      matrix m = mul(g_.Tm, g_.CTM);
      double trm00 = g_.Tfs * g_.Th * m[0][0];
      double x = g_.Trise * m[1][0] + m[2][0];
      double y = g_.Trise * m[1][1] + m[2][1];
      out.Text.push_back({g_.fontName, trm00, x, y, w0 / 1000 * trm00, std::move(gl.text)});
      double tx = w0 / 1000 * g_.Tfs + g_.Tc;
      if (gl.code == 32 && !f.composite) tx += g_.Tw;
      tx *= g_.Th;
      g_.Tm = translate(tx, 0, g_.Tm);
    }
  }

  void paintForm(const std::string& name, int depth, const Value& resources) {
    if (depth >= kMaxFormDepth) return;
    Value x = resources.Key("XObject").Key(name);
    if (x.Kind() != KindStream || x.Key("Subtype").Name() != "Form") return;
    objptr ref = x.ptr();
    formKey key{ref.id, ref.gen};
    bool tracked = !ref.isZero();
    if (tracked && painting_.count(key)) return;
    if (formsPainted_ >= kMaxFormPaints) return;
    formsPainted_++;
    if (tracked) painting_.insert(key);
    Value formResources = x.Key("Resources");
    if (formResources.IsNull()) formResources = resources;
    gstate saved = g_;
    auto savedEnc = enc_;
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
      if (stack_.size() > savedDepth) stack_.resize(savedDepth);
      if (tracked) painting_.erase(key);
    };
    try {
      run(x, depth + 1, formResources);
    } catch (const contentLimit&) {
      restore();
      throw;
    } catch (...) {
      // A failing form ends there; what it painted stays and the page goes on.
    }
    restore();
  }
};

}  // namespace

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
  if (V.IsNull()) return {};
  Value contents = V.Key("Contents");
  if (contents.IsNull()) return {};
  contentRun r;
  try {
    r.run(contents, 0, Resources());
  } catch (const contentLimit&) {
    // The page is cut off at the item limit; what was collected is its content.
  }
  return std::move(r.out);
}

}  // namespace pdf
