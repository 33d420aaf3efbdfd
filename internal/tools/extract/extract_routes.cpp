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

// A PDF route's output: the warnings block split off, the text before it cleaned. The text is
// incomplete when the route lost pages (`pagesLost`, or for OCR's answer the pages its warnings
// name as not read).
// The output is taken whole and its body cleaned in place, so a long document's text is not
// held twice more.
extractedText fromPDFOutput(std::string output, std::string method, std::optional<int64_t> pagesLost) {
  std::vector<std::string> blockWarnings;
  if (size_t head = output.find(warningsBlockHead); head != std::string::npos) {
    blockWarnings = splitExtractWarnings(std::string_view(output).substr(head)).second;
    output.resize(head);
  }
  auto [cleaned, cleanWarnings] = CleanExtractionBody(std::move(output));
  std::vector<std::string> all = std::move(blockWarnings);
  all.insert(all.end(), cleanWarnings.begin(), cleanWarnings.end());
  extractedText r;
  r.text = std::move(cleaned);
  r.method = std::move(method);
  r.warnings = dedupeStrings(all);
  r.incomplete = (pagesLost ? *pagesLost : ocrPagesLost(r.warnings)) > 0;
  return r;
}

bool beginsNoTextFound(std::string_view trimmed) { return trimmed.substr(0, 14) == "(no text found"; }

}  // namespace

extractedText extractPDFRoute(const std::string& path) {
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = path;
  pdfExtractAnswer answer = runPDFExtract(args);
  base::ToolResult& pdf = answer.result;
  // A stop is no failure of the file, and its pages are not read again as pictures.
  if (platform::StopRequested()) return failure("stopped", {}, platform::ErrorKind::kStopped);
  std::string_view trimmed = platform::unicode::TrimSpace(pdf.output);
  if (pdf.success && !trimmed.empty() && !beginsNoTextFound(trimmed))
    return fromPDFOutput(std::move(pdf.output), "pdf_extract", answer.pagesLost);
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
    extractedText r = fromPDFOutput(std::move(ocr.output), "ocr_extract(pdf)", std::nullopt);
    // A file the reader could not open is no clean read, though OCR read its pages: the open
    // failure stands beside OCR's text, as a page's failure does.
    if (!pdf.success && !pdf.error.empty())
      r.warnings.insert(r.warnings.begin(),
                        "the text layer could not be read (" + pdf.error + "); the pages were read by OCR");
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
  auto [body, warnings] = splitExtractWarnings(r.output);
  extractedText out;
  out.text = std::move(body);
  out.warnings = std::move(warnings);
  out.method = "docx_extract";
  for (const std::string& w : out.warnings) {
    if (w.starts_with(kDocxStoppedWarningHead)) out.incomplete = true;
  }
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
  out.warnings = parsed->Warnings;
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
  // A TIFF of several pages comes with a warnings block: the pages not read make the text
  // incomplete.
  auto [body, warnings] = splitExtractWarnings(r.output);
  extractedText out;
  out.text = std::move(body);
  out.warnings = std::move(warnings);
  out.method = "image_extract";
  for (const std::string& w : out.warnings) {
    if (w.find(kOCRPageNotRead) != std::string::npos) out.incomplete = true;
  }
  return out;
}

}  // namespace tools::extract
