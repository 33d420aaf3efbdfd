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

// What one page's text pass shares between the page and its forms: the forms being read, the
// forms painted so far (at most kMaxFormPaints) and the decoded bytes left.
struct pageBudget {
  std::set<std::pair<uint32_t, uint16_t>> reading;
  int formsPainted = 0;
  int64_t bytesLeft = kMaxContentBytes;
};

// Writes the text of `content` into `out`: decoded shown strings, a line feed for each "BT"
// and "T*", forms entered at their "Do" (at most ten levels, never one already being read,
// a failing form swallowed there). Raises what the content raises.
void plainTextOf(const Value& content, FontMap& fonts, std::string& out, int depth, pageBudget& budget,
                 const Value& resources);

// Two glyphs belong to one styled run: same font, sizes within 0.1, baselines within 5, and
// the run is not empty.
bool IsSameSentence(const pdf::Text& run, const pdf::Text& next);

}  // namespace pdf
