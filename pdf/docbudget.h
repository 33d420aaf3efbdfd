// Inside the PDF reader only: what one document may cost, over all its pages, beside what each
// page may (pdf/ps.h, pdf/content.h). Pages often share their resources, so a bomb that one
// page names is usually named by all of them: a shared stream that went over its cap or failed
// is remembered by reference, and a later page that names it gets that failure at once instead
// of decoding it again. The totals below end whatever sharing cannot catch. Safe for concurrent
// use (pages are read by several threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pdf/lex.h"
#include "pdf/syntax.h"

namespace pdf {

// Decoded bytes of content streams, forms and CMap programs that one document may read in all
// (eight pages that each read to kMaxContentBytes); forms that one document may paint in all.
inline constexpr int64_t kMaxDocumentContentBytes = int64_t{2} << 30;
inline constexpr int64_t kMaxDocumentFormPaints = 1'000'000;

class docBudget {
 public:
  // Takes n decoded bytes off the document's total; false (taking what was left) when it has
  // run out.
  bool takeContentBytes(int64_t n);
  // Takes one form paint off the document's total; false when none is left.
  bool takeFormPaint();

  // The failure remembered for stream `ref` (a content stream or a form that went over its cap
  // or failed to decode) when it is read for `page`, if any: a page that is read again meets
  // its own streams as it did the first time, so the failure is not remembered for the page
  // that met it (a zero `page` is no page).
  std::optional<Failure> failureOf(objptr ref, objptr page);
  // Remembers the failure of stream `ref`, met while reading `page`; the first one stays.
  void remember(objptr ref, objptr page, const Failure& f);

  // Forms whose painting ran a page out of its form budget: other pages do not paint them (the
  // page that ran out paints them again when it is read again, to the same end).
  bool overBudget(objptr form, objptr page);
  void markOverBudget(objptr form, objptr page);

 private:
  std::atomic<int64_t> contentBytes_{kMaxDocumentContentBytes};
  std::atomic<int64_t> formPaints_{kMaxDocumentFormPaints};
  std::mutex mu_;
  struct failed {
    Failure failure;
    uint64_t page;
  };
  std::unordered_map<uint64_t, failed> failed_;
  std::unordered_map<uint64_t, uint64_t> overBudget_;  // form -> the page that ran out
};

}  // namespace pdf
