// Pages of an open document: the page tree walk, attributes a page inherits from its ancestors
// (Resources), and the outline. The Reader keeps the tree as far as lookups have walked it, so
// looking every page up in turn reads each node once; the outline is read again on each call.
//
//   for (int64_t i = 1; i <= r->NumPage(); i++) {
//     pdf::Page p = r->Page(i);
//     if (p.V.IsNull()) continue;
//     pdf::Value fonts = p.Resources().Key("Font");
//   }
//
// These operations return no errors; Key and Index underneath may raise a pdf::Failure on a
// damaged object, which unwinds to the caller's recovery point.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "pdf/read.h"

namespace pdf {

// Types of the font, content and plain-text layers (pdf/font.h, pdf/content.h,
// pdf/plaintext.h), named here so that Page can carry their operations.
class Font;
class TextEncoding;
struct Content;
class PageGlyphs;
struct Row;
struct Column;
struct PageLeftOut;
using FontMap = std::map<std::string, std::shared_ptr<Font>>;
using Rows = std::vector<Row>;
using Columns = std::vector<Column>;
// Called by walkTextBlocks for every shown string: the current encoding (null before any font
// was selected), the text-matrix position and the string's raw bytes.
using TextWalker = std::function<void(const TextEncoding* enc, double x, double y, const std::string& raw)>;

// The pages a document may have: NumPage answers at most this many and Page of a higher number
// answers the null page, whatever the tree's Count claims (real documents stay far below it).
inline constexpr int64_t kMaxPages = 100'000;

// One page; the null page (every failed lookup) has a null V.
struct Page {
  Value V;

  // The key's value in the page dictionary or in the nearest ancestor that has it; null when
  // none has it. A Parent that is not a dictionary, or a loop, ends the chain.
  Value findInherited(std::string_view key) const;
  // findInherited("Resources").
  Value Resources() const;

  // ---- Defined by the font, content and plain-text layers ----
  // Names under Font in the inherited Resources, sorted (pdf/font.cpp).
  std::vector<std::string> Fonts() const;
  // The font resource of that name (null V when absent) (pdf/font.cpp).
  pdf::Font Font(std::string_view name) const;
  // One Font record per name that Fonts lists (pdf/font.cpp).
  FontMap fontCache() const;
  // Every shown glyph and rectangle of the page (pdf/content.cpp). May raise a pdf::Failure.
  pdf::Content Content() const;
  // The page's text in content order; with no map the page's own fontCache is used. A failure
  // while reading gives an error whose text is the failure's text (pdf/plaintext.cpp).
  platform::Result<std::string> GetPlainText(FontMap* fonts = nullptr) const;
  // GetPlainText, and Content kept in `glyphs`, from one interpretation of the page
  // (pdf/plaintext.cpp). What the reading left out (a form that failed, the text cut at its
  // cap) goes to `leftOut` when it is set.
  platform::Result<std::string> Read(PageGlyphs& glyphs, FontMap* fonts = nullptr,
                                     PageLeftOut* leftOut = nullptr) const;
  // Shown strings grouped by baseline / left edge (pdf/plaintext.cpp).
  platform::Result<Rows> GetTextByRow() const;
  platform::Result<Columns> GetTextByColumn() const;
  void walkTextBlocks(const TextWalker& walker) const;
};

// Pages read side by side by several threads take from the document's totals (the bytes it
// may decode and the forms it may paint past each page's own allowance) in page order: while a
// thread holds a Turn for the page at `index` (0, 1, 2, ... over one reading of the document's
// pages), what that page reads past its allowance is taken off the totals after every page
// before it. A page whose bytes past its allowance fit in the totals even if every page before
// it not yet read took the most a page can (kMaxContentBytes - kPageContentAllowance) reads on
// without waiting: it notes what it read, and at the end of its reading it takes that off the
// totals in its turn (waiting only for pages before it still being read). Any other page, and
// one that meets anything else past its allowance (a stream over its cap, the page's own limit,
// forms past its allowance), waits until every page before it has given its turn back and reads
// again from its start (unless they had all given it back before the turn was taken); so does a
// page whose noted bytes the totals do not hold in its turn, or that began before a page ahead
// of it learned of a stream that failed. So a page's answer never depends on which thread read
// which page first. Every index below `pages` is taken once and given back (a page skipped
// included), in index order (as platform::ForEachIndex hands its indexes out), so the pages
// before a waiting page are all being read or done and the lowest one never waits; a thread that
// holds a turn reads that page alone.
//
//   pdf::PageTurns turns(pages.size());
//   platform::ForEachIndex(pages.size(), [&](size_t k) {
//     pdf::PageTurns::Turn turn(turns, k);
//     read(pages[k]);
//   });
class PageTurns {
 public:
  explicit PageTurns(size_t pages);
  ~PageTurns();
  PageTurns(const PageTurns&) = delete;
  PageTurns& operator=(const PageTurns&) = delete;

  class Turn {
   public:
    Turn(PageTurns& turns, size_t index);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class docBudget;
    PageTurns& turns_;
    size_t index_;
    bool granted_ = false;
    bool ahead_ = false;  // reading ahead of its turn, noting what it reads past its allowance
    uint64_t learnedAtStart_ = 0;
    struct noted {
      uint64_t key;
      int64_t bytes;
    };
    std::vector<noted> noted_;  // one for each stream read past the allowance
    Turn* was_;
  };

 private:
  friend class docBudget;
  struct state;
  std::unique_ptr<state> s_;
};

// One outline entry; the record for the whole document stands for the outline dictionary, so
// its Title is usually empty and Child holds the top-level entries.
struct Outline {
  std::string Title;
  std::vector<Outline> Child;
};

}  // namespace pdf
