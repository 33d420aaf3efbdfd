// libFuzzer target: the PDF text layer with its repair and salvage, bytes in and text out, the
// way pdf_extract reads a file but without the file system or OCR: the byte-search diagnosis
// and literal-string salvage of the raw bytes; the open, with the startxref repair when the
// reader reports a misplaced cross-reference section; and the text of every page under the
// recovery guard. Any crash, leak, sanitizer report or exception other than the reader's own
// Failure is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/log.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdfrepair.h"
#include "pdf/read.h"

namespace {

void readTextLayer(const std::string& bytes) {
  auto r = pdf::NewReaderFromBytes(bytes);
  if (!r) {
    if (!pdf::IsXrefNotFound(r.error())) return;
    auto repaired = tools::extract::repairPDFStartXRefBytes(bytes);
    if (!repaired) return;
    r = pdf::NewReaderFromBytes(*repaired);
    if (!r) return;
  }
  try {
    tools::extract::pdfTextLayer layer = tools::extract::extractPDFText(**r);
    (void)tools::extract::capPDFTextLayer(std::move(layer.text), layer.pages);
  } catch (const pdf::Failure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::log::SetQuiet(true);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  tools::extract::pdfDiagnosis d = tools::extract::diagnosePDFBytes(bytes);
  (void)d.summary("fuzz.pdf");
  (void)d.failureMessage();
  std::string salvaged = tools::extract::salvagePDFTextFromBytes(bytes);
  if (tools::extract::salvageLooksReadable(salvaged)) (void)tools::extract::formatSalvagedPDFText(salvaged);
  readTextLayer(bytes);
  return 0;
}
