// Inside the PDF reader only: what one document may cost, over all its pages, beside what each
// page may (pdf/ps.h, pdf/content.h). Pages often share their resources, so a bomb that one
// page names is usually named by all of them: a shared stream that went over its cap or failed
// is remembered by reference, and a later page that names it gets that failure at once instead
// of decoding it again, and so is a copy of it under another reference (the same stored bytes
// and filters). The totals below end whatever sharing cannot catch; they are charged only for
// what a page decodes (or paints) past its own allowance, a copy of a stream already charged
// costs nothing again, and a stream left out for its cap gives back what it took, so an
// ordinary page is never refused for what other pages cost. Pages of a PageTurns reading
// (pdf/page.h) take from the totals in page order, so the page a total runs out on is the same
// on every machine. Safe for concurrent use (pages are read by several threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pdf/lex.h"
#include "pdf/read.h"
#include "pdf/syntax.h"

namespace pdf {

// Decoded bytes of content streams, forms and CMap programs that one document may read in all
// (eight pages that each read to kMaxContentBytes); forms that one document may paint in all.
inline constexpr int64_t kMaxDocumentContentBytes = int64_t{2} << 30;
inline constexpr int64_t kMaxDocumentFormPaints = 1'000'000;
// Decoded bytes one page (its content streams and forms together) reads, and forms it paints,
// before anything is taken off the document's totals.
inline constexpr int64_t kPageContentAllowance = int64_t{64} << 20;
inline constexpr int kPageFormAllowance = 100;
// Decoded bytes past the pages' allowances that copies of streams already charged may read in
// all: they cost nothing off the total above, but their decoding still takes time.
inline constexpr int64_t kMaxDocumentRepeatBytes = int64_t{8} << 30;
// Decoded bytes past the pages' allowances of streams found over their cap and left out, in
// all: they are given back to the totals above (a page keeps what it reads beside a bomb), up
// to this much (26 bombs, each decoded to its cap once, about a second each); past it they stay
// taken.
inline constexpr int64_t kMaxDocumentLeftOutBytes = int64_t{5} << 30;

namespace internal {
// Divides the reader's byte budgets (a content stream's cap, kMaxContentBytes in pdf/ps.h; a
// page's allowance; the document's totals above) by 2^shift, so that a test of those budgets
// decodes megabytes where a document would decode gigabytes; 0 puts them back. Set it only while
// no document is being read.
void SetByteBudgetShiftForTest(int shift);
int ByteBudgetShift();
// How many times a page was read again from its start (for a stream over its cap, or to take
// from the totals in its turn), over every document: what the page order costs, counted.
int64_t PagesReadAgain();
void NoteReadAgain();
}  // namespace internal

// One of the byte budgets above (or kMaxContentBytes) as the reader applies it.
inline int64_t budgetBytes(int64_t b) { return b >> internal::ByteBudgetShift(); }

// The identity of a stream's stored data: its bytes (decrypted, not filtered) and its filters,
// so two copies of one stream under different references are known as one. Zero when the
// stream has no data or its bytes could not be read (such a stream is never taken for another).
uint64_t streamContentKey(const Value& strm);

class docBudget {
 public:
  // Takes n decoded bytes off the document's total; false (taking what was left) when it has
  // run out.
  bool takeContentBytes(int64_t n);
  // Marks stream content `key` (streamContentKey) as charged; false when it was charged before,
  // so that a copy of it costs nothing.
  bool firstCharge(uint64_t key);
  // Takes n bytes read again from a copy already charged; false when that total has run out.
  bool takeRepeatBytes(int64_t n);
  // Takes one form paint off the document's total; false when none is left.
  bool takeFormPaint();
  // Gives back n bytes taken by takeContentBytes (or takeRepeatBytes when `repeat`) for a
  // stream that was left out for its cap, taking them off the left-out total instead; false
  // (nothing given back) when that total cannot take them.
  bool leaveOut(int64_t n, bool repeat);

  // Waits, on a thread that reads a page of a PageTurns reading, until every page before it has
  // been read, the first time the page takes from the totals above; true then unless they were
  // all read before the page began (the page may then start again, so that all it reads is
  // decided after the pages before it; what it noted ahead of its turn is dropped). False on any
  // other call.
  bool awaitTurn();

  // How a page takes the bytes it reads past its allowance (see PageTurns in pdf/page.h).
  enum class pastAllowance {
    live,     // off the totals now: no PageTurns reading, or the page's turn has come
    ahead,    // noted with noteAhead, taken when its turn comes (settleAhead)
    restart,  // the page waited for its turn and reads again from its start
  };
  // Called (on the page's thread) before the page takes bytes past its allowance; `mayRestart`
  // says the page may start again (only then may it read ahead of its turn).
  pastAllowance beforeTaking(bool mayRestart);
  // Notes n bytes of stream content `key` (streamContentKey, 0 for none) that a page reading
  // ahead of its turn read past its allowance; `fresh` starts a stream (the copy test is made
  // once for each stream, as for the bytes taken at once).
  void noteAhead(uint64_t key, int64_t n, bool fresh);
  // At the end of a pass over a page: a page that read ahead of its turn waits for it (each page
  // before it has been read), then takes what it noted off the totals. True when that cannot
  // stand (the totals do not hold it, or a page before it learned of a stream that failed since
  // the page began): the page then reads again from its start, in its turn.
  bool settleAhead();

  // The failure remembered for stream `ref` (a content stream or a form that went over its cap
  // or failed to decode) when it is read for `page`, if any: a page that is read again meets
  // its own streams as it did the first time, so the failure is not remembered for the page
  // that met it (a zero `page` is no page).
  std::optional<Failure> failureOf(objptr ref, objptr page);
  // Remembers the failure of stream `ref`, met while reading `page`; the first one stays.
  void remember(objptr ref, objptr page, const Failure& f);
  // The same by content: `length` is the stream's stored Length, so that only a stream as long
  // as one that failed is worth identifying (streamContentKey) at all.
  bool mayHaveFailedCopy(int64_t length);
  std::optional<Failure> failureOfContent(uint64_t key, objptr page);
  void rememberContent(int64_t length, uint64_t key, objptr page, const Failure& f);

  // What is known of the forms a page paints itself (from its own content): the most forms a
  // page had left when painting form `form` with resources `resources` ran it out of its
  // kMaxFormPaints, so its painting needs more than that (-1 when none ran out). A fact of the
  // form, whichever page found it, so a page with no more left than that leaves the form out
  // without painting it; as with failures, it is not told to `page` when that page found it (a
  // zero `page` is no page).
  int formNeedsMoreThan(objptr form, objptr resources, objptr page);
  void noteFormNeedsMoreThan(objptr form, objptr resources, objptr page, int left);

 private:
  std::atomic<int64_t> contentBytes_{budgetBytes(kMaxDocumentContentBytes)};
  std::atomic<int64_t> repeatBytes_{budgetBytes(kMaxDocumentRepeatBytes)};
  std::atomic<int64_t> formPaints_{kMaxDocumentFormPaints};
  std::atomic<int64_t> leftOutBytes_{budgetBytes(kMaxDocumentLeftOutBytes)};
  // What pages learned of streams and forms that failed (remember, rememberContent,
  // noteFormNeedsMoreThan): a page that read ahead of its turn stands only when this is what
  // it was when the page began.
  void learned();
  std::mutex mu_;
  struct failed {
    Failure failure;
    uint64_t page;
  };
  std::unordered_map<uint64_t, failed> failed_;
  struct formNeeds {
    int left;
    uint64_t page;
  };
  std::map<std::pair<uint64_t, uint64_t>, formNeeds> formNeeds_;  // by (form, resources)
  std::unordered_map<uint64_t, failed> failedContent_;            // by streamContentKey
  std::unordered_set<int64_t> failedLengths_;                     // the stored Lengths of failedContent_
  std::unordered_set<uint64_t> charged_;                          // streamContentKeys charged
};

}  // namespace pdf
