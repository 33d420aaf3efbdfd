/*
 * Turns what a page shows into text in several ways. plainTextBuilder gets lineFeed, moved and
 * show calls from runPagePass and decides where line feeds and spaces go by comparing each string
 * with the one before it; finish writes any pending line feeds and cuts at the cap. GetPlainText
 * and Read run one pass inside recoverTo, so exceptions come back as error values, and PageGlyphs
 * stores the positioned glyphs of that pass compactly. walkTextBlocks is a separate, lighter
 * interpretation that feeds groupTexts for rows and columns, and GetStyledTexts merges the glyphs
 * of Content() into runs with IsSameSentence.
 */
#include "pdf/plaintext.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>

#include "internal/platform/unicode.h"
#include "pdf/pagepass.h"
#include "pdf/ps.h"

namespace pdf {
namespace {

// Rows and columns stop collecting after this many strings.
constexpr size_t kMaxWalkItems = 2'000'000;

// A blank a string brings of its own at its start or end: space, tab, line feed, no-break
// space, the typographic spaces U+2000 to U+200A and the ideographic space.
bool isBlankAt(std::string_view s, bool atEnd) {
  // An empty string brings no blank at either end.
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(atEnd ? s.back() : s.front());
  if (c == ' ' || c == '\t' || c == '\n') return true;
  // Every other ASCII byte is not a blank; a byte of 0x80 or more may belong to a multi-byte
  // blank, so the bytes around it are examined.
  if (c < 0x80) return false;
  // t is the last three bytes, or the first three, of s; when s is shorter, t is the whole string.
  std::string_view t = atEnd ? s.substr(s.size() >= 3 ? s.size() - 3 : 0) : s.substr(0, 3);
  // At the end the blank must be a suffix of t, at the start a prefix of it, so a blank in the
  // middle of the window never counts.
  auto has = [&](std::string_view blank) {
    return atEnd ? t.size() >= blank.size() && t.substr(t.size() - blank.size()) == blank
                 : t.substr(0, blank.size()) == blank;
  };
  if (has("\xC2\xA0") || has("\xE3\x80\x80")) return true;
  // The typographic spaces share their first two bytes and differ only in the third; t must be
  // exactly three bytes, so a shorter string never matches here.
  if (t.size() == 3 && static_cast<unsigned char>(t[0]) == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
    unsigned char c2 = static_cast<unsigned char>(t[2]);
    return c2 >= 0x80 && c2 <= 0x8A;
  }
  return false;
}

// A failure as the error value that a page-text reader returns; its kind stays, so that a
// limit of the reader's is told from damage.
template <typename F>
platform::Status recoverTo(F&& body) {
  // The body runs once; it is OK only if it returns without throwing.
  try {
    body();
    return platform::OkStatus();
  } catch (const Failure& f) {
    // A Failure carries its own error value, so its kind stays as it was raised.
    return f.error();
  } catch (const std::bad_alloc&) {
    // Told apart by its kind, so that a caller can say the page failed rather than guess.
    return platform::Error("out of memory", platform::ErrorKind::kOutOfMemory);
  } catch (const std::exception& e) {
    // Any other standard exception keeps only its message and gets no special kind.
    return platform::Error(e.what());
  }
}

// Turns a coordinate into a group key by truncating toward zero: 700.9 and 700.2 both give 700,
// and -0.5 and 0.5 both give 0. NaN gives 0, and values past about ±9.2e18 are clamped to the
// int64 limits so the cast stays defined.
int64_t truncKey(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

// Line feeds are only counted here, so show can still drop them when the next string continues the
// previous one.
void plainTextBuilder::lineFeed() { lineFeeds_++; }

// Once the position has moved, the gap after a string whose widths are unknown can no longer be
// measured from its end.
void plainTextBuilder::moved() { moved_ = true; }

// Pending feeds are written only while under the cap; the count is cleared anyway, so none carry
// over to a later string.
void plainTextBuilder::flushLineFeeds() {
  for (; lineFeeds_ > 0 && open(); lineFeeds_--) out_.push_back('\n');
  lineFeeds_ = 0;
}

void plainTextBuilder::show(const std::string& text, const shownString& s) {
  // An empty string changes nothing, not even prev_, so it never becomes the string that the next
  // one is measured against.
  if (text.empty() || !open()) return;
  // Positions are compared along the previous string's baseline (u) and across it (v); a
  // string running another way cannot be judged by them.
  bool comparable = havePrev_ && prev_.oriented && s.oriented && prev_.dx * s.dx + prev_.dy * s.dy > 0.995;
  if (!comparable) {
    // The line feeds of the text objects decide.
    flushLineFeeds();
    startLine(s);
  } else {
    // u measures along the previous baseline and v across it. For a baseline (0,1), u(x,y) = y and
    // v(x,y) = -x.
    auto u = [&](double x, double y) { return x * prev_.dx + y * prev_.dy; };
    auto v = [&](double x, double y) { return y * prev_.dx - x * prev_.dy; };
    // The larger size of the two strings scales every threshold, so a small string next to a big
    // one is judged by the big one.
    double h = std::max(prev_.hsize, s.hsize);
    double size = std::max(prev_.vsize, s.vsize);
    double at = u(s.x, s.y);
    // With size 10, a shift of 6 across the baseline (more than 5) starts a new line and a shift
    // of 3 does not. Starting at 50 after "abc" at 100, with the line also starting at 100 and h =
    // 10, the string is left of 90 for both, so it starts a new line; starting at 108 it stays on
    // the line.
    bool newLine = std::fabs(v(s.x, s.y) - v(prev_.x, prev_.y)) > kLineShift * size ||
                   (at < u(lineStartX_, lineStartY_) - h && at < u(prev_.x, prev_.y) - h);
    // Where the previous string ends is known from its widths, or, without them, when only its
    // own advance and TJ offsets moved the text position since. Otherwise its glyphs are taken
    // to be kGuessedGlyphWidth wide, and only a clear gap counts.
    bool gapKnown = prev_.unknownWidths == 0 || !moved_;
    // For F3 at size 10, "Hello" at 72 ends at 97. "30 0 Td" puts the next string at 102, a gap of
    // 5, which is more than 1.5 and so a space; "26 0 Td" puts it at 98, a gap of 1, which is
    // none.
    double gap = at - u(prev_.endX, prev_.endY);
    bool wordGap = gapKnown
                       ? gap > kWordGap * h
                       : gap - prev_.unknownWidths * kGuessedGlyphWidth * prev_.hsize > kGuessedWordGap * h;
    if (newLine) {
      // Exactly one line feed is added unless the text objects already asked for some or the text
      // already breaks there. out_ cannot be empty here, because a previous non-empty string was
      // appended.
      if (lineFeeds_ == 0 && out_.back() != '\n' && text.front() != '\n') lineFeeds_ = 1;
      flushLineFeeds();
      startLine(s);
    } else if (lineFeeds_ > 0) {
      // Line feeds from BT or T* are dropped only when the gap is known and lies between -1 and
      // 1.5 at h = 10. Glyphs shown one text object each, each placed where the last one ended
      // (gap 0), join; "12.00" at 200 after "Total" ends at 97 keeps its feed.
      if (gapKnown && gap >= -kJoinOverlap * h && gap <= kWordGap * h) {
        lineFeeds_ = 0;  // the string continues the previous one
      } else {
        flushLineFeeds();
        startLine(s);
      }
    } else if (wordGap && !prevEndsBlank_ && !isBlankAt(text, false)) {
      out_.push_back(' ');
    }
  }
  out_ += text;
  havePrev_ = true;
  prev_ = s;
  // The next string checks this before adding a space of its own.
  prevEndsBlank_ = isBlankAt(text, true);
  // Each string starts a fresh count of moves, which ends at the next string.
  moved_ = false;
}

// The origin of the first string on a line is the reference for the "jumps back left" test in
// show.
void plainTextBuilder::startLine(const shownString& s) {
  lineStartX_ = s.x;
  lineStartY_ = s.y;
}

std::string plainTextBuilder::finish() {
  // Line feeds still pending are written here, so a text object that shows nothing still leaves
  // its "\n".
  flushLineFeeds();
  // At the cap, strings were left out or the last one is cut below.
  cut_ = out_.size() >= kMaxPageTextBytes;
  // Trimmed to at most kMaxPageTextBytes, ending on a whole UTF-8 character.
  out_.resize(platform::unicode::CutUTF8(out_, kMaxPageTextBytes).size());
  return std::move(out_);
}

// Collects only the text. A null fonts leaves the pass to use the page's fonts. finish runs inside
// recoverTo, so a failure returns no partial text.
platform::Result<std::string> Page::GetPlainText(FontMap* fonts) const {
  std::string out;
  platform::Status st = recoverTo([&] {
    plainTextBuilder text;
    pagePassOutputs o;
    o.text = &text;
    o.textFonts = fonts;
    runPagePass(*this, o);
    out = text.finish();
  });
  if (!st.ok()) return st.error();
  return out;
}

platform::Result<std::string> Page::Read(PageGlyphs& glyphs, FontMap* fonts, PageLeftOut* leftOut) const {
  // Clearing first lets one PageGlyphs be reused from page to page.
  glyphs.clear();
  std::string out;
  plainTextBuilder text;
  pagePassOutputs o;
  o.text = &text;
  o.glyphs = &glyphs;
  o.textFonts = fonts;
  ContentTrouble trouble;
  // Without leftOut no trouble is collected, so the streams are read without keeping what decoded
  // before a failure.
  if (leftOut != nullptr) {
    o.failedForms = &leftOut->forms;
    o.trouble = &trouble;
  }
  if (leftOut != nullptr) o.doubtfulFonts = &leftOut->fonts;
  platform::Status st = recoverTo([&] {
    runPagePass(*this, o);
    out = text.finish();
  });
  // leftOut is filled even when the pass failed, with whatever it collected before that.
  if (leftOut != nullptr) {
    leftOut->textCut = text.cut();
    leftOut->streams = std::move(trouble.notes);
    leftOut->repaired = std::move(trouble.repairs);
    leftOut->guessedEnds = std::move(trouble.guessedEnds);
    leftOut->cut = trouble.cut;
  }
  // The glyphs are marked failed both when the pass raised and when only the positioned content
  // failed, so Content() then gives nothing.
  if (!st.ok() || o.contentFailed) glyphs.fail();
  if (!st.ok()) return st.error();
  return out;
}

void PageGlyphs::clear() {
  glyphs_.clear();
  text_.clear();
  fonts_.clear();
  rects_.clear();
  ok_ = true;
}

// A linear search by name, so each font name is stored once and its index never changes.
uint32_t PageGlyphs::fontIndex(const std::string& font) {
  for (uint32_t i = 0; i < fonts_.size(); i++) {
    if (fonts_[i] == font) return i;
  }
  fonts_.push_back(font);
  return static_cast<uint32_t>(fonts_.size() - 1);
}

// All text shares one buffer; each glyph stores only where its text ends, and the glyph before it
// gives the start.
void PageGlyphs::add(uint32_t font, double size, double x, double y, double w, std::string_view text) {
  text_.append(text);
  glyphs_.push_back({size, x, y, w, font, static_cast<uint32_t>(text_.size())});
}

pdf::Content PageGlyphs::Content() const {
  pdf::Content c;
  // A failed reading gives an empty Content, matching the case where Page::Content would raise.
  if (!ok_) return c;
  c.Text.reserve(glyphs_.size());
  uint32_t start = 0;
  for (const glyph& g : glyphs_) {
    c.Text.push_back({fonts_[g.font], g.size, g.x, g.y, g.w, text_.substr(start, g.textEnd - start)});
    start = g.textEnd;
  }
  c.Rect = rects_;
  return c;
}

// Each page is read with its own font map, so two pages that call different fonts by one name each
// decode right. The first page that fails, or whose fonts fail to load, fails the whole document.
// Reading stops once the combined text reaches the cap, cut at a character boundary.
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
      all.resize(platform::unicode::CutUTF8(all, kMaxPageTextBytes).size());
      break;
    }
  }
  return all;
}

// Tracks only a position set by Tm's last two operands and the current encoding. Td reports an
// empty string and does not move. Every string of a TJ is reported at the same position, and its
// numbers are ignored.
void Page::walkTextBlocks(const TextWalker& walker) const {
  if (V.IsNull()) return;
  Value contents = V.Key("Contents");
  if (contents.IsNull()) return;
  // Fonts come from the page's cache; a name missing from it falls back to nopEncoding.
  FontMap fonts = fontCache();
  std::shared_ptr<const TextEncoding> enc = nopEncoding();
  double x = 0, y = 0;
  std::vector<Value> a;
  static const std::string kEmpty;
  // popArgs puts the operands of each operator into a, in order.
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
      // Elements of the TJ array that are not strings are skipped.
      int n = a[0].Len();
      for (int i = 0; i < n; i++) {
        Value s = a[0].Index(i);
        if (s.Kind() == KindString) walker(enc.get(), x, y, s.RawString());
      }
    } else if (op == "Td") {
      // An empty item at the current position, which groupTexts then files like any string.
      walker(enc.get(), x, y, kEmpty);
    } else if (op == "Tm") {
      // Only the translation (operands 4 and 5) is used; the rest of the matrix is ignored, and
      // fewer than six operands fail the walk.
      if (a.size() < 6) raisePlain("bad Tm operator");
      x = a[4].Float64();
      y = a[5].Float64();
    } else if (op == "Tf") {
      // Tf needs exactly a name and a size.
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
    // Maps a key to its group's index, so every string with that key lands in one group; groups
    // keep their first-seen order until the final sort.
    std::unordered_map<int64_t, size_t> where;
    size_t items = 0, bytes = 0;
    page.walkTextBlocks([&](const TextEncoding* enc, double x, double y, const std::string& raw) {
      // Past either cap the remaining strings are skipped, but the walk still runs to the end.
      if (items >= kMaxWalkItems || bytes >= kMaxPageTextBytes) return;
      items++;
      // A null encoding is read as nopEncoding.
      std::string s = enc != nullptr ? decodeText(*enc, raw) : decodeText(*nopEncoding(), raw);
      bytes += s.size();
      int64_t key = truncKey(byY ? y : x);
      auto it = where.find(key);
      size_t gi;
      if (it == where.end()) {
        gi = groups.size();
        where.emplace(key, gi);
        // A new group starts with the key of its first string as its Position.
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
      // Rows order their items by X ascending, columns by Y descending, matching
      // TextHorizontal::Less and TextVertical::Less.
      std::sort(c.begin(), c.end(), [](const pdf::Text& a, const pdf::Text& b) {
        if (byY) return a.X != b.X ? a.X < b.X : a.Y > b.Y;
        return a.Y != b.Y ? a.Y > b.Y : a.X < b.X;
      });
    }
    // Rows put the top of the page first (higher Position first); columns put the left edge first.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return byY ? a.Position > b.Position : a.Position < b.Position;
    });
  });
  if (!st.ok()) return st.error();
  return groups;
}

}  // namespace

// By index, the same order that groupTexts sorts rows into.
bool TextHorizontal::Less(int i, int j) const {
  const auto& a = (*this)[i];
  const auto& b = (*this)[j];
  return a.X != b.X ? a.X < b.X : a.Y > b.Y;
}

// By index, the same order that groupTexts sorts columns into.
bool TextVertical::Less(int i, int j) const {
  const auto& a = (*this)[i];
  const auto& b = (*this)[j];
  return a.Y != b.Y ? a.Y > b.Y : a.X < b.X;
}

platform::Result<Rows> Page::GetTextByRow() const { return groupTexts<Row, true>(*this); }

platform::Result<Columns> Page::GetTextByColumn() const { return groupTexts<Column, false>(*this); }

// Compares font names, not font objects. An empty run never takes a follower.
bool IsSameSentence(const pdf::Text& run, const pdf::Text& next) {
  return run.Font == next.Font && std::fabs(run.FontSize - next.FontSize) < 0.1 &&
         std::fabs(run.Y - next.Y) < 5 && !run.S.empty();
}

// Pages without Contents are skipped. Nothing here catches what Content() raises, so such a
// failure reaches the caller.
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
      // A run still equal to a default Text means no run has started yet on this page, so this
      // glyph starts one.
      if (run == empty) {
        run = std::move(t);
      } else if (IsSameSentence(run, t)) {
        // Only the text grows; the run keeps the font, size and position of its first glyph, so
        // later glyphs are compared with that first glyph's Y.
        run.S += t.S;
      } else {
        result.push_back(std::move(run));
        run = std::move(t);
      }
    }
    // The last run of a page is kept if it has text; runs never continue across pages.
    if (!run.S.empty()) result.push_back(std::move(run));
  }
  return result;
}

}  // namespace pdf
