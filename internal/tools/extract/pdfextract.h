// The PDF text layer: the `pdf_extract` tool and `extractPDFText`. Pages are read as plain text,
// rebuilt from their positioned glyphs when they hold almost no spaces, cleaned, and joined by
// the page separator with a warnings block; a file without a text layer goes to OCR and then to
// the literal-string salvage; a locked file, a file that does not open and a crash inside the
// reader each end in a fixed plain-language message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/base/tool.h"
#include "internal/tools/extract/pdfpageimages.h"
#include "pdf/read.h"

namespace tools::extract {

// What a PDF locked with a password, or with a lock the reader cannot open, is said to be.
inline constexpr std::string_view kPDFPasswordLocked =
    "This PDF is locked with a password. Open it, save a copy without the password, and try again.";
inline constexpr std::string_view kPDFOtherLock =
    "This PDF is locked in a way Corvalen can't open yet. Open it, save a copy without the lock, and try "
    "again.";

// The handler of `pdf_extract`: reads the text argument `path`. Success: the text with its
// warnings block (page-count line included), "(no text found — <reason>)" when nothing was
// found, or the salvaged text. A locked file fails with a sentence containing "is locked".
// Catches every exception of the reader.
base::ToolResult toolPDFExtract(const base::ToolArgs& args);

// What pdf_extract answered, and the failure of the OCR it ran on the way when its answer is
// "(no text found — ...)" after that OCR failed. The failure travels in memory only, never in
// the output, so that the router answers with it instead of reading the same scan again.
// `lock` is the reader's kind of lock (pdf::kInvalidPasswordKind, pdf::kLockUnsupportedKind) when
// the answer is the locked-file failure, else kNone: no other reading of the file does better.
// `pagesLost` counts the pages whose text the answer lacks: pages neither the text layer nor OCR
// read, pages past the reader's page cap, and the pages of a file that ends early that lie past
// its end. A page the text layer failed and OCR read, or one
// that lost a stream and kept its others, is no page lost.
struct pdfExtractAnswer {
  base::ToolResult result;
  std::optional<platform::Error> ocrFailure;
  platform::ErrorKind lock = platform::ErrorKind::kNone;
  int64_t pagesLost = 0;
};
pdfExtractAnswer runPDFExtract(const base::ToolArgs& args);

// The text layer of an open document.
struct pdfTextLayer {
  std::string text;                       // cleaned pages joined by the page separator
  std::vector<base::PageSpan> pageSpans;  // where each page found lies in `text`
  int64_t pages = 0;                      // the pages found and read (not a Count that lies)
  std::vector<base::Warning> warnings;    // deduplicated, in order; a stream read whole to its
                                          // end marker past a wrong length (nothing was lost)
                                          // is of kind kStreamRepaired
  std::vector<int64_t> outOfMemory;       // the pages that ran out of memory, which OCR cannot mend
  std::vector<int64_t> failed;            // every page that could not be read, out of memory included
  std::vector<unreadPage> unread;         // the same pages with why, for OCR
  int64_t leftOut = 0;                    // the pages the tree claims past the reader's page cap
  int64_t missing = 0;                    // the pages of a file that ends early that lie past its end
};
// Reads every page; a page whose text fails is logged, warned of ("page N could not be read:
// <why>") and kept as an empty page, as is a page without text, so the pages after it keep
// their numbers. A form that fails
// is warned of on its page, as is a page text cut at its cap (the text ends "\n\n...
// [truncated]" there), and the pages past the reader's page cap by their count. May raise a
// pdf::Failure from the document itself (callers hold the recovery point). The pages are read
// side by side through the one pool (on the calling thread alone inside a folder run); a stop
// leaves the pages not yet started empty, so callers look at platform::StopRequested() after.
pdfTextLayer extractPDFText(const pdf::Reader& reader);

namespace internal {
// Sets the threads that read the pages of a long document outside a folder run (tests compare
// one with several); 0 goes back to one per core, at most four.
void SetPageThreadsForTest(int threads);
}  // namespace internal

// The tool output of a salvage: the text (capped at maxOutputBytes with "\n\n... [truncated]")
// with the warning "this PDF was damaged; the text was recovered".
std::string formatSalvagedPDFText(std::string_view text);

// The text cut at maxOutputBytes (never inside a character) with "\n\n... [truncated, N pages
// total]" appended; unchanged when it fits.
std::string capPDFTextLayer(std::string text, int64_t pages);

// What a user reads after "page N could not be read: " when the reader raised `e` on the page:
// "out of memory", a limit's own words, and for any other failure "its content is damaged". The
// reader's words ("loading {4 0}: found integer instead of objdef") belong in the log, which
// the caller writes.
std::string pageFailureReason(const platform::Error& e);
// The first occurrence of each string, in order; empty strings dropped.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& in);

}  // namespace tools::extract
