// One interpretation of a page's content streams with the text and graphics state, feeding the
// positioned content (Page::Content), the plain text (Page::GetPlainText) or both at once
// (Page::Read): every shown string is placed once, and each output takes what it needs from the
// same pass. Internal to the PDF reader.
#pragma once

#include <string>

#include "pdf/content.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"
#include "pdf/ps.h"

namespace pdf {

// Where a shown string lies on the page, for the line and word breaks of the plain text.
struct shownString {
  double x = 0, y = 0;        // origin of its first glyph, in page space
  double endX = 0, endY = 0;  // the text position after its last glyph
  double dx = 1, dy = 0;      // the direction of its baseline (a unit vector)
  double hsize = 0;           // the font size along the baseline
  double vsize = 0;           // the font size across it
  bool oriented = false;      // its baseline and size are known (no degenerate matrix)
  int unknownWidths = 0;      // glyphs without a width from the font (the end leaves them out)
};

// The plain text of one page, put together as the strings are shown (pdf/plaintext.cpp).
class plainTextBuilder {
 public:
  // A line feed that the text objects ask for ("BT", "T*").
  void lineFeed();
  // The text position was set by something other than a glyph advance or a TJ offset.
  void moved();
  // A shown string, decoded, and where it lies.
  void show(const std::string& text, const shownString& where);
  // False once the text has reached kMaxPageTextBytes.
  bool open() const { return out_.size() < kMaxPageTextBytes; }
  // The text, cut at kMaxPageTextBytes.
  std::string finish();
  // The text reached kMaxPageTextBytes: strings were left out or cut.
  bool cut() const { return cut_; }

 private:
  void flushLineFeeds();
  void startLine(const shownString& s);

  std::string out_;
  bool cut_ = false;
  int lineFeeds_ = 0;  // asked for since the last shown string, not yet written
  bool havePrev_ = false;
  shownString prev_;
  bool prevEndsBlank_ = false;
  bool moved_ = false;                      // since the previous string ended
  double lineStartX_ = 0, lineStartY_ = 0;  // the first string of the current line
};

// What one pass collects; a null output is not collected.
struct pagePassOutputs {
  pdf::Content* content = nullptr;
  // The same, kept compactly (instead of content).
  PageGlyphs* glyphs = nullptr;
  // Set when Content() would have raised instead of returning (only when text is collected too).
  bool contentFailed = false;
  plainTextBuilder* text = nullptr;
  // The plain text's font map for the page's own stream; null: the page's fonts.
  FontMap* textFonts = nullptr;
  // The forms that failed ("form NAME could not be read: failure"), when set.
  std::vector<std::string>* failedForms = nullptr;
  // When set, the streams are read keeping what decoded (pdf/ps.h), and what was read past
  // goes here; a failure of the page's own content then ends the page with the text before it.
  ContentTrouble* trouble = nullptr;
  // The fonts whose text looks undecoded ("the text of font NAME may not be decoded right"),
  // when set.
  std::vector<std::string>* doubtfulFonts = nullptr;
};

// Runs the page's "Contents" once. Collecting only the content, every failure unwinds as
// Content() promises. Collecting the text, the failures that only the positioned content
// raises (a bad "Td", "cm", "re", ... operand count) are no failures of the text: they mark the
// content failed (or end it inside a form, as there) and the pass goes on; the text's own
// failures unwind. Collecting trouble, a stream first found over its cap, or a form first found
// to run the page out of forms, starts the pass again without it, and so does a page of a
// PageTurns reading when its turn comes (at most kMaxContentRestarts times), so the outputs hold
// only the last pass. Every stream over its cap costs the document's budgets (pdf/docbudget.h),
// so they end a page's bombs well before its restarts do.
void runPagePass(const Page& page, pagePassOutputs& out);
inline constexpr int kMaxContentRestarts = 64;

}  // namespace pdf
