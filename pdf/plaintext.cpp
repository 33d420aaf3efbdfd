#include "pdf/plaintext.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "pdf/ps.h"

namespace pdf {
namespace {

constexpr int kMaxFormDepth = 10;
// Rows and columns stop collecting after this many strings.
constexpr size_t kMaxWalkItems = 2'000'000;

using formKey = std::pair<uint32_t, uint16_t>;

// Raised when the text being built reaches kMaxPageTextBytes.
struct textLimit {};

// The longest prefix of s of at most max bytes that does not end inside a UTF-8 character.
void cutUTF8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t n = max;
  // Step back over continuation bytes to the start of the character that crosses the cut.
  size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && n - k < 4) k--;
  s.resize(k);
}

void appendText(std::string& out, const TextEncoding& enc, std::string_view raw) {
  out += decodeText(enc, raw);
  if (out.size() >= kMaxPageTextBytes) throw textLimit{};
}

void appendLineFeed(std::string& out) {
  out.push_back('\n');
  if (out.size() >= kMaxPageTextBytes) throw textLimit{};
}

// The text of a failure for the error value that a page-text reader returns.
template <typename F>
platform::Status recoverTo(F&& body) {
  try {
    body();
    return platform::OkStatus();
  } catch (const Failure& f) {
    return platform::Error(f.error().message());
  } catch (const std::exception& e) {
    return platform::Error(e.what());
  }
}

int64_t truncKey(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

void plainTextOf(const Value& content, FontMap& fonts, std::string& out, int depth, pageBudget& budget,
                 const Value& resources) {
  std::set<formKey>& reading = budget.reading;
  const TextEncoding* enc = nopEncoding().get();
  std::shared_ptr<const TextEncoding> hold;  // keeps `enc` alive
  std::vector<Value> a;
  Interpret(
      content,
      [&](Stack& stk, std::string_view op) {
    popArgs(stk, a);
    if (op == "Tj") {
      if (a.size() != 1) raisePlain("bad Tj operator");
      if (a[0].Kind() == KindString) appendText(out, *enc, a[0].RawString());
    } else if (op == "TJ") {
      if (a.empty()) raisePlain("bad TJ operator");
      const Value& arr = a[0];
      int n = arr.Len();
      for (int i = 0; i < n; i++) {
        Value x = arr.Index(i);
        if (x.Kind() == KindString) appendText(out, *enc, x.RawString());
      }
    } else if (op == "BT" || op == "T*") {
      appendLineFeed(out);
    } else if (op == "Tf") {
      if (a.size() != 2) raisePlain("bad TL");
      auto it = fonts.find(a[0].Name());
      if (it != fonts.end()) {
        hold = it->second->EncoderPtr();
      } else {
        hold = nopEncoding();
      }
      enc = hold.get();
    } else if (op == "'") {
      if (a.size() != 1) raisePlain("bad ' operator");
      if (a[0].Kind() == KindString) appendText(out, *enc, a[0].RawString());
    } else if (op == "\"") {
      if (a.size() != 3) raisePlain("bad \" operator");
      if (a[2].Kind() == KindString) appendText(out, *enc, a[2].RawString());
    } else if (op == "Do") {
      if (a.size() != 1 || depth >= kMaxFormDepth) return;
      Value x = resources.Key("XObject").Key(a[0].Name());
      if (x.Kind() != KindStream || x.Key("Subtype").Name() != "Form") return;
      objptr ref = x.ptr();
      formKey key{ref.id, ref.gen};
      bool tracked = !ref.isZero();
      if (tracked && reading.count(key)) return;
      if (budget.formsPainted >= kMaxFormPaints) return;
      budget.formsPainted++;
      if (tracked) reading.insert(key);
      Value formResources = x.Key("Resources");
      FontMap formFonts;
      FontMap* useFonts = &fonts;
      const Value* useResources = &resources;
      if (!formResources.IsNull()) {
        formFonts = fontsOf(formResources);
        useFonts = &formFonts;
        useResources = &formResources;
      }
      try {
        plainTextOf(x, *useFonts, out, depth + 1, budget, *useResources);
      } catch (const textLimit&) {
        if (tracked) reading.erase(key);
        throw;
      } catch (...) {
        // A failing form keeps the text it wrote; the page goes on after its "Do".
      }
      if (tracked) reading.erase(key);
    }
  },
      &budget.bytesLeft);
}

platform::Result<std::string> Page::GetPlainText(FontMap* fonts) const {
  std::string out;
  platform::Status st = recoverTo([&] {
    if (V.IsNull()) return;
    Value contents = V.Key("Contents");
    if (contents.IsNull()) return;
    FontMap own;
    if (fonts == nullptr) {
      own = fontCache();
      fonts = &own;
    }
    pageBudget budget;
    try {
      plainTextOf(contents, *fonts, out, 0, budget, Resources());
    } catch (const textLimit&) {
      cutUTF8(out, kMaxPageTextBytes);
    }
  });
  if (!st.ok()) return st.error();
  return out;
}

platform::Result<std::string> Reader::GetPlainText() const {
  std::string all;
  int64_t n = NumPage();
  for (int64_t i = 1; i <= n; i++) {
    pdf::Page p = Page(i);
    FontMap fonts;
    platform::Status st = recoverTo([&] { fonts = fontsOf(p.Resources()); });
    if (!st.ok()) return st.error();
    auto text = p.GetPlainText(&fonts);
    if (!text) return text.error();
    all += *text;
    if (all.size() >= kMaxPageTextBytes) {
      cutUTF8(all, kMaxPageTextBytes);
      break;
    }
  }
  return all;
}

void Page::walkTextBlocks(const TextWalker& walker) const {
  if (V.IsNull()) return;
  Value contents = V.Key("Contents");
  if (contents.IsNull()) return;
  FontMap fonts = fontCache();
  std::shared_ptr<const TextEncoding> enc = nopEncoding();
  double x = 0, y = 0;
  std::vector<Value> a;
  static const std::string kEmpty;
  Interpret(contents, [&](Stack& stk, std::string_view op) {
    popArgs(stk, a);
    if (op == "Tj") {
      if (a.size() != 1) raisePlain("bad Tj operator");
      walker(enc.get(), x, y, a[0].RawString());
    } else if (op == "'") {
      if (a.size() != 1) raisePlain("bad ' operator");
      walker(enc.get(), x, y, a[0].RawString());
    } else if (op == "\"") {
      if (a.size() != 3) raisePlain("bad \" operator");
      walker(enc.get(), x, y, a[2].RawString());
    } else if (op == "TJ") {
      if (a.empty()) raisePlain("bad TJ operator");
      int n = a[0].Len();
      for (int i = 0; i < n; i++) {
        Value s = a[0].Index(i);
        if (s.Kind() == KindString) walker(enc.get(), x, y, s.RawString());
      }
    } else if (op == "Td") {
      walker(enc.get(), x, y, kEmpty);
    } else if (op == "Tm") {
      if (a.size() < 6) raisePlain("bad Tm operator");
      x = a[4].Float64();
      y = a[5].Float64();
    } else if (op == "Tf") {
      if (a.size() != 2) raisePlain("bad TL");
      auto it = fonts.find(a[0].Name());
      enc = it != fonts.end() ? it->second->EncoderPtr() : nopEncoding();
    }
  });
}

namespace {

// Groups the walked strings by a key taken from x or y; each group's items in the group's
// order, the groups by Position (descending for rows, ascending for columns).
template <typename Group, bool byY>
platform::Result<std::vector<Group>> groupTexts(const Page& page) {
  std::vector<Group> groups;
  platform::Status st = recoverTo([&] {
    std::unordered_map<int64_t, size_t> where;
    size_t items = 0, bytes = 0;
    page.walkTextBlocks([&](const TextEncoding* enc, double x, double y, const std::string& raw) {
      if (items >= kMaxWalkItems || bytes >= kMaxPageTextBytes) return;
      items++;
      std::string s = enc != nullptr ? decodeText(*enc, raw) : decodeText(*nopEncoding(), raw);
      bytes += s.size();
      int64_t key = truncKey(byY ? y : x);
      auto it = where.find(key);
      size_t gi;
      if (it == where.end()) {
        gi = groups.size();
        where.emplace(key, gi);
        groups.push_back(Group{key, {}});
      } else {
        gi = it->second;
      }
      pdf::Text t;
      t.X = x;
      t.Y = y;
      t.S = std::move(s);
      groups[gi].Content.push_back(std::move(t));
    });
    for (auto& g : groups) {
      auto& c = g.Content;
      std::sort(c.begin(), c.end(), [](const pdf::Text& a, const pdf::Text& b) {
        if (byY) return a.X != b.X ? a.X < b.X : a.Y > b.Y;
        return a.Y != b.Y ? a.Y > b.Y : a.X < b.X;
      });
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return byY ? a.Position > b.Position : a.Position < b.Position;
    });
  });
  if (!st.ok()) return st.error();
  return groups;
}

}  // namespace

bool TextHorizontal::Less(int i, int j) const {
  const auto& a = (*this)[i];
  const auto& b = (*this)[j];
  return a.X != b.X ? a.X < b.X : a.Y > b.Y;
}

bool TextVertical::Less(int i, int j) const {
  const auto& a = (*this)[i];
  const auto& b = (*this)[j];
  return a.Y != b.Y ? a.Y > b.Y : a.X < b.X;
}

platform::Result<Rows> Page::GetTextByRow() const { return groupTexts<Row, true>(*this); }

platform::Result<Columns> Page::GetTextByColumn() const { return groupTexts<Column, false>(*this); }

bool IsSameSentence(const pdf::Text& run, const pdf::Text& next) {
  return run.Font == next.Font && std::fabs(run.FontSize - next.FontSize) < 0.1 && std::fabs(run.Y - next.Y) < 5 &&
         !run.S.empty();
}

std::vector<pdf::Text> Reader::GetStyledTexts() const {
  std::vector<pdf::Text> result;
  int64_t n = NumPage();
  const pdf::Text empty;
  for (int64_t i = 1; i <= n; i++) {
    pdf::Page p = Page(i);
    if (p.V.IsNull() || p.V.Key("Contents").IsNull()) continue;
    pdf::Content c = p.Content();
    pdf::Text run;
    for (pdf::Text& t : c.Text) {
      if (run == empty) {
        run = std::move(t);
      } else if (IsSameSentence(run, t)) {
        run.S += t.S;
      } else {
        result.push_back(std::move(run));
        run = std::move(t);
      }
    }
    if (!run.S.empty()) result.push_back(std::move(run));
  }
  return result;
}

}  // namespace pdf
