// The router's reader routes, one function per route, so a reader can be swapped in without
// touching the router. Each answers like extractRawText.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/base/warning.h"

namespace tools::extract {

// What the router answers: the text, the method name and the readers' warnings, or an error.
// On failure text and warnings are empty and method is empty except for a locked PDF
// ("pdf_extract").
struct extractedText {
  std::string text;
  std::string method;
  std::vector<base::Warning> warnings;
  std::optional<platform::Error> error;
  // Reading stopped before the end of the document (damage it could not pass), or left pages
  // out: the text is what was read, and the parse is no clean success.
  bool incomplete = false;
  // For a reader of pages (a PDF, a scan, a TIFF of several pages): where each page lies in
  // `text`, whose pages are trimmed and joined by printedPageBreak, an empty page keeping its
  // place (compactPages). Empty for a reader that gives one text.
  std::vector<base::PageSpan> pages;
  // `text` is only the reader's sentence that it found no text.
  bool noText = false;

  bool ok() const { return !error.has_value(); }
};

// PDF text layer, then OCR of the pages; a locked PDF stops at once (method "pdf_extract"), its
// error of the reader's lock kind (pdf::IsInvalidPassword, pdf::IsLockUnsupported).
extractedText extractPDFRoute(const std::string& path);
// The DOCX reader's text, unchanged, its warnings (a cut, a read that stopped) apart; failure
// "docx_extract: <reason>".
extractedText extractDOCXRoute(const std::string& path);
// A Touchstone file as Markdown (method "touchstone"); the parser's error unchanged.
extractedText extractTouchstoneRoute(const std::string& path);
// The vision server, then OCR; failure "image_extract: <reason>", or for a picture over the
// pixel limit "this picture of W x H pixels is larger than the 50 million pixel limit: save a
// smaller copy of it and read that" (kind kTooLarge).
extractedText extractImageRoute(const std::string& path);

}  // namespace tools::extract
