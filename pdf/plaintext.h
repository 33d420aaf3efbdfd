// The reader's text outputs besides positioned glyphs: a page's plain text in content order
// (the text layer the extraction reads page by page), a whole document's, the shown strings
// grouped into rows by baseline or columns by left edge, and styled runs of one font, size and
// line.
//
//   auto text = page.GetPlainText();          // Result<std::string>; failures become errors
//   auto rows = page.GetTextByRow();           // Result<pdf::Rows>, top of the page first
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pdf/content.h"
#include "pdf/font.h"
#include "pdf/page.h"
#include "pdf/ps.h"

namespace pdf {

// Texts ordered left to right (X ascending; equal X: Y descending).
class TextHorizontal : public std::vector<pdf::Text> {
 public:
  int Len() const { return static_cast<int>(size()); }
  bool Less(int i, int j) const;
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }
};

// Texts ordered top to bottom (Y descending; equal Y: X ascending).
class TextVertical : public std::vector<pdf::Text> {
 public:
  int Len() const { return static_cast<int>(size()); }
  bool Less(int i, int j) const;
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }
};

// The strings whose baseline y truncates to Position. Their Text items carry only X, Y and S.
struct Row {
  int64_t Position = 0;
  TextHorizontal Content;
};

// The strings whose x truncates to Position.
struct Column {
  int64_t Position = 0;
  TextVertical Content;
};

// A page's plain text stops growing at this many bytes (cut at a character boundary), so a
// compressed-stream bomb cannot exhaust memory; so does a document's.
inline constexpr size_t kMaxPageTextBytes = 20'000'000;

// What one reading of a page left out, so that its reader can say so.
struct PageLeftOut {
  bool textCut = false;  // the text reached kMaxPageTextBytes and was cut there
  // The forms whose content failed, each as "form NAME could not be read: failure"; what they painted before
  // the failure stays on the page.
  std::vector<std::string> forms;
  // What the page's streams gave up on while the text before it was kept, one line each
  // ("content stream 7 0 R ends badly (zlib: incorrect data check); the text before it is
  // kept"), and whether the reading stopped at a cap or a budget.
  std::vector<std::string> streams;
  // The streams read whole although their length was wrong, one line each ("content stream 7 0
  // R had a wrong length; it was read up to its end marker"): nothing of them was left out.
  std::vector<std::string> repaired;
  // Of `repaired`, those whose end was guessed (the end of the object, the next object or the
  // end of the file) rather than found at the stream's end marker.
  std::vector<std::string> guessedEnds;
  bool cut = false;
  // The fonts whose shown codes look like text the reader did not decode (control characters
  // where letters or spaces stand, a multi-byte encoding read one byte a character), each as
  // "the text of font NAME may not be decoded right".
  std::vector<std::string> fonts;
};

// The plain text follows the positions of the shown strings, compared along and across the
// baseline of two strings that run the same way, on top of the line feeds that "BT" and "T*"
// write:
// - a line feed where the next string starts a new line: its baseline moves by more than
//   kLineShift times the font size, or it jumps back left, by more than the font size, of both
//   the previous string and the start of the line;
// - a space where it goes on along the line after a gap wider than kWordGap times the font
//   size and neither string brings a blank of its own;
// - no line feed of "BT" or "T*" where the next string goes on from the previous one along its
//   baseline (a gap between -kJoinOverlap and kWordGap times the font size), so glyphs shown
//   one text object each still read as one word.
// A page whose strings are already kept apart by line feeds and blanks reads as before. Where
// the previous string's end is unknown (its font gives no widths), a gap is told by TJ offsets,
// or by a move more than kGuessedWordGap past where the string would end if each of its glyphs
// were kGuessedGlyphWidth times the font size wide; such a string never joins the next.
inline constexpr double kLineShift = 0.5;
inline constexpr double kWordGap = 0.15;
inline constexpr double kJoinOverlap = 0.1;
inline constexpr double kGuessedGlyphWidth = 0.6;
inline constexpr double kGuessedWordGap = 0.5;

// The positioned glyphs and rectangles of a page, kept compactly by Page::Read alongside its
// plain text, so that keeping them costs little when nobody asks for them (one value can serve
// page after page and keeps its memory). Content() builds what Page::Content gives.
class PageGlyphs {
 public:
  // False where Page::Content would raise instead of returning.
  bool ok() const { return ok_; }
  // What Page::Content gives for the page read last (empty when !ok()).
  pdf::Content Content() const;

  // ---- Filled by the page pass ----
  void clear();
  void fail() { ok_ = false; }
  // The number of a font name among the page's (added when new).
  uint32_t fontIndex(const std::string& font);
  void add(uint32_t font, double size, double x, double y, double w, std::string_view text);
  void addRect(const pdf::Rect& r) { rects_.push_back(r); }
  size_t glyphs() const { return glyphs_.size(); }
  size_t rects() const { return rects_.size(); }

  // Glyph i as Content() would give it, without copying its text or font name: valid while the
  // glyphs are neither cleared nor added to.
  struct view {
    double size, x, y, w;
    std::string_view text;
  };
  view glyphAt(size_t i) const {
    const glyph& g = glyphs_[i];
    uint32_t start = i == 0 ? 0 : glyphs_[i - 1].textEnd;
    return {g.size, g.x, g.y, g.w, std::string_view(text_).substr(start, g.textEnd - start)};
  }

 private:
  struct glyph {
    double size, x, y, w;
    uint32_t font;     // index into fonts_
    uint32_t textEnd;  // the glyph's text ends there in text_ (it starts where the last ended)
  };
  std::vector<glyph> glyphs_;
  std::string text_;
  std::vector<std::string> fonts_;
  std::vector<pdf::Rect> rects_;
  bool ok_ = true;
};

// Two glyphs belong to one styled run: same font, sizes within 0.1, baselines within 5, and
// the run is not empty.
bool IsSameSentence(const pdf::Text& run, const pdf::Text& next);

}  // namespace pdf
