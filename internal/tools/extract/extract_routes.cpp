// The reader routes of the extraction router. Each route calls its reader's tool handler with a
// fresh argument map and turns the answer into the router's form.
#include "internal/tools/extract/extract_routes.h"

#include <optional>
#include <set>

#include "internal/platform/log.h"
#include "internal/platform/stop.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/lmstudio.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/picture_check.h"
#include "internal/tools/extract/regular_file.h"
#include "internal/tools/extract/touchstone.h"

namespace tools::extract {

namespace {

extractedText failure(std::string message, std::string method = {},
                      platform::ErrorKind kind = platform::ErrorKind::kNone) {
  extractedText r;
  r.method = std::move(method);
  r.error = platform::Error(std::move(message), kind);
  return r;
}

// A reader's answer in the router's form: its text without the warnings block, its pages
// joined as they print (`paged`), and its warnings as records. The text is taken whole and
// worked on in place, so a long document's text is not held twice more.
extractedText fromAnswer(base::ToolResult answer, std::string method, bool paged) {
  extractedText r;
  r.method = std::move(method);
  r.warnings = base::DedupeWarnings(std::move(answer.warnings));
  r.noText = answer.noText;
  r.text = std::move(answer.output);
  if (answer.pages.empty()) return r;
  if (paged && !answer.noText) {
    r.pages = std::move(answer.pages);
    compactPages(r.text, r.pages);
    return r;
  }
  // One text: what lies before the warnings block.
  r.text.resize(std::min(answer.pages.back().end, r.text.size()));
  r.text.erase(0, std::min(answer.pages.front().begin, r.text.size()));
  return r;
}

}  // namespace

extractedText extractPDFRoute(const std::string& path) {
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  pdfExtractAnswer answer = runPDFExtract(args);
  base::ToolResult& pdf = answer.result;
  // A stop is no failure of the file, and its pages are not read again as pictures.
  if (platform::StopRequested()) return failure("stopped", {}, platform::ErrorKind::kStopped);
  std::string_view trimmed = platform::unicode::TrimSpace(pdf.output);
  // The reader's own finding that the file holds no text comes with the failure of the OCR it ran
  // on the way (below); any other answer is the reading, OCR's included.
  if (pdf.success && !trimmed.empty() && !answer.ocrFailure) {
    extractedText r = fromAnswer(std::move(pdf), "pdf_extract", true);
    r.incomplete = answer.pagesLost > 0;
    return r;
  }
  if (!pdf.success && answer.lock != platform::ErrorKind::kNone)
    return failure(pdf.error, "pdf_extract", answer.lock);
  // The text layer already ran OCR on this file and it failed: reading the same pages again
  // would only double the wait.
  if (answer.ocrFailure)
    return failure("PDF text extraction failed: " + answer.ocrFailure->message(), {},
                   answer.ocrFailure->kind());

  base::ToolArgs ocrArgs = base::ToolArgs::object();
  ocrArgs["path"] = path;
  ocrArgs["language"] = "eng";
  base::ToolResult ocr = toolOCRExtract(ocrArgs);
  if (ocr.success) {
    extractedText r = fromAnswer(std::move(ocr), "ocr_extract(pdf)", true);
    r.incomplete = base::PagesLost(r.warnings) > 0;
    // A file the reader could not open is no clean read, though OCR read its pages: the open
    // failure stands beside OCR's text, as a page's failure does.
    if (!pdf.success && !pdf.error.empty())
      r.warnings.insert(r.warnings.begin(), base::Said("the text layer could not be read (" + pdf.error +
                                                       "); the pages were read by OCR"));
    return r;
  }
  // The reader's own reason (its open error and diagnosis) says more than the renderer's words,
  // which come behind it. OCR's kind (a missing program, a time-out, pages with no text) decides
  // the status.
  // A file cut short is that, whatever the renderer made of it (its words are in the log).
  if (pdf.kind == platform::ErrorKind::kUnexpectedEOF) {
    platform::log::Printf("pdf: {}: reading its pages as pictures failed too: {}", path, ocr.error);
    return failure(pdf.error, {}, pdf.kind);
  }
  if (!pdf.success && !pdf.error.empty())
    return failure("PDF text extraction failed: " + pdf.error +
                       " Reading its pages as pictures failed too: " + ocr.error,
                   {}, ocr.kind);
  return failure("PDF text extraction failed: " + ocr.error, {}, ocr.kind);
}

extractedText extractDOCXRoute(const std::string& path) {
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  base::ToolResult r = toolDOCXExtract(args);
  // A locked or empty file is said as it is, and its kind decides its status.
  if (!r.success && r.kind != platform::ErrorKind::kNone) return failure(r.error, "docx_extract", r.kind);
  if (!r.success) return failure("docx_extract: " + r.error);
  extractedText out = fromAnswer(std::move(r), "docx_extract", false);
  out.incomplete = base::AnyOfKind(out.warnings, base::WarningKind::kStopped);
  return out;
}

extractedText extractTouchstoneRoute(const std::string& path) {
  auto parsed = ParseTouchstoneFile(path);
  if (!parsed) {
    extractedText r;
    r.error = parsed.error();
    return r;
  }
  extractedText out;
  out.text = touchstoneToMarkdown(*parsed);
  for (const std::string& w : parsed->Warnings) out.warnings.push_back(base::Said(w));
  out.method = "touchstone";
  return out;
}

extractedText extractImageRoute(const std::string& path) {
  // A file is read as a picture only when its bytes are one, whatever its name says.
  if (auto info = checkPictureFile(path); !info) {
    // A picture too large to read is said with its size and the limit, and what helps.
    if (info.error().kind() == platform::ErrorKind::kTooLarge) {
      std::string why = info.error().message();
      if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
      return failure("this " + why + ": save a smaller copy of it and read that", "image_extract",
                     platform::ErrorKind::kTooLarge);
    }
    return failure("image_extract: " + info.error().message(), {}, info.error().kind());
  }
  // The vision server's failures are silent; an answer that is blank after trimming counts as
  // no answer, so OCR still gets its chance.
  auto vision = extractImageWithLMStudio(path);
  if (vision && !platform::unicode::TrimSpace(*vision).empty()) {
    extractedText out;
    out.text = *vision;
    out.method = "lm_studio_vision";
    return out;
  }
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  args["language"] = "eng";
  base::ToolResult r = toolImageExtract(args);
  // What happened to a picture that was read (a deadline, damage, no OCR program) is said as it
  // is, and its kind decides the advice.
  if (!r.success && r.kind != platform::ErrorKind::kNone) return failure(r.error, "image_extract", r.kind);
  if (!r.success) return failure("image_extract: " + r.error);
  // A TIFF of several pages comes with its pages and warnings: the pages not read make the text
  // incomplete.
  extractedText out = fromAnswer(std::move(r), "image_extract", true);
  out.incomplete = base::PagesLost(out.warnings) > 0;
  return out;
}

}  // namespace tools::extract
