// Damaged PDFs: the one way every reader opens a PDF (`openPDFWithRepair`, which repairs a
// `startxref` number that points beside the cross-reference section in a temporary copy), the
// structural diagnosis from plain byte searches, the literal-string salvage of files whose
// structure cannot be read, and the `pdf_diagnose` tool.
//
//   auto opened = tools::extract::openPDFWithRepair(path);        // Result<openedPDF>
//   if (!opened) { ...opened.error()... }
//   opened->reader->NumPage();                           // the copy (if any) goes with `opened`
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/tools/base/tool.h"
#include "pdf/read.h"

namespace tools::extract {

// A PDF opened by openPDFWithRepair. Destroying it closes the document first, then removes the
// repaired copy (when there is one). Movable, not copyable.
struct openedPDF {
  // The path actually opened: the given path, or the repaired copy's path.
  std::string path;
  // The repaired temporary copy ("corvalen-pdf-repair-XXXXXX.pdf"); empty when the file opened
  // as it is. Declared before `reader` so that the reader goes first.
  std::optional<platform::TempFile> copy;
  std::unique_ptr<pdf::Reader> reader;

  bool repaired() const { return copy.has_value() && copy->ok(); }
  // Closes the document and removes the copy now; the record is empty afterwards.
  void Close();
};

// Opens the PDF with the reader; when the reader finds no cross-reference section where
// startxref points (pdf::IsXrefNotFound), opens a temporary copy whose last `startxref` number is corrected
// instead. On failure nothing stays open and no copy remains; the error is the first open's error, or the
// copy's open error when a repaired copy was written but still does not open. Never throws.
platform::Result<openedPDF> openPDFWithRepair(const std::string& path);

// The repaired temporary copy of the file at `path` for the failed open's error, or an error
// (the given open error itself when no repair applies).
platform::Result<platform::TempFile> repairPDFStartXRefOffset(const std::string& path,
                                                              const platform::Error& openError);

// A copy of the bytes whose last `startxref` number names the real cross-reference section
// (digits zero-padded to the old width, or longer when needed), or nothing when no change is
// needed or possible (no `startxref`, a number beyond 64 bits, no section found, or already right).
std::optional<std::string> repairPDFStartXRefBytes(std::string_view data);

// The position of the cross-reference section near the claimed offset: the first "xref" keyword
// (never the tail of "startxref") or cross-reference stream object that starts in
// [claimed-256, claimed+4096); else the first keyword in the file, else its first stream, else -1.
int64_t findActualXRefOffset(std::string_view data, int64_t claimed);

// The structural findings of a file from byte searches (fields in this order).
struct pdfDiagnosis {
  bool hasHeader = false;           // "%PDF-" occurs
  bool hasEOF = false;              // "%%EOF" occurs
  bool hasTrailer = false;          // "trailer" occurs, or the file has a cross-reference stream
  bool hasStartXRef = false;        // `startxref\s+(\d+)` matches
  int64_t declaredXRefOffset = 0;   // its first number; 0 when absent or beyond 64 bits
  int64_t xrefOffset = -1;          // the first "xref" keyword (never the tail of "startxref"); in a file
                                    // of cross-reference streams only, the stream startxref names, else
                                    // its first stream; -1 none
  bool utf8ExpandedMarker = false;  // the binary-marker comment re-encoded as UTF-8
  int recoverableFragments = 0;     // countSalvagedPDFStrings
  std::vector<std::string> issues;  // fixed texts in a fixed order

  // The multi-line report that `pdf_diagnose` prints, naming `path`.
  std::string summary(std::string_view path) const;
  std::string recommendedAction() const;
  // "Detected issues: ...; .... Recommended action: ..." (the action alone without issues).
  std::string failureMessage() const;
  // The reason sentence of a "(no text found — ...)" answer.
  std::string noTextMessage() const;
};

// Whether any issue contains `text` (exact, case-sensitive).
bool hasIssueContaining(const std::vector<std::string>& issues, std::string_view text);

pdfDiagnosis diagnosePDFBytes(std::string_view data);

// The whole file's bytes with their diagnosis.
struct diagnosedPDF {
  std::string bytes;
  pdfDiagnosis diagnosis;
};
// The most of a file the diagnosis reads from its start, and from its end when it is larger.
inline constexpr size_t kMaxDiagnosedBytes = size_t{256} << 20;
inline constexpr size_t kDiagnosedTailBytes = size_t{1} << 20;
// Reads and diagnoses the file; a read failure is the error. A file larger than
// kMaxDiagnosedBytes is diagnosed from its first kMaxDiagnosedBytes (they are `bytes`) and its
// last kDiagnosedTailBytes, so a huge (or sparse) file costs no more than that.
platform::Result<diagnosedPDF> diagnosePDFFile(const std::string& path);

namespace internal {
// The diagnosis of a file's first bytes `data` and its last bytes `tail` (empty when `data` is
// the whole file of `fileSize` bytes).
pdfDiagnosis diagnosePDFParts(std::string_view data, std::string_view tail, int64_t fileSize);
}  // namespace internal

// The distinct human-looking literal strings of the raw bytes, in order of first appearance;
// the bodies of streams with a filter are skipped (their bytes are no text). Linear in the size
// of the data.
std::vector<std::string> findPDFLiteralStrings(std::string_view data);
// The same for the strings that page content shows: the operand of "Tj", "'" or "\"", or the
// strings of a "TJ" array joined into one fragment (a space where an offset moves on by a word
// gap). The document's other strings (its Info, its metadata, font and form strings) are no
// page text.
std::vector<std::string> findShownPDFStrings(std::string_view data);
// The shown fragments joined by single line feeds; empty when there are none.
std::string salvagePDFTextFromBytes(std::string_view data);
// The number of shown fragments.
int countSalvagedPDFStrings(std::string_view data);
// The bytes a hex string's digits give (white space skipped, an odd last digit followed by 0),
// read as a literal string's bytes are; nullopt when a character is no hex digit.
std::optional<std::string> decodePDFHexString(std::string_view hex);
// The raw bytes (escapes kept) of the literal string whose "(" is at `pos`, and the position
// just behind its closing ")". False when `pos` holds no "(" or the string does not close before
// the next "endstream" or "endobj" (or the end of the data): such a "string" is stream bytes.
bool readPDFLiteralString(std::string_view data, size_t pos, std::string* raw, size_t* next);
// The string's escapes decoded; the result is UTF-8 (bytes read as UTF-8 when valid, else as
// Latin-1; code points when an octal escape exceeds 255).
std::string decodePDFLiteralString(std::string_view raw);
// At least 4 bytes, an ASCII letter, and at least three quarters printable characters (control
// characters, C0 and C1, and DEL are not printable).
bool looksLikeHumanText(std::string_view text);
// At least one word (3+ ASCII letters, letters 70% of the field), words making 30% of the
// fields: the salvage takes only what pages show, so one real word is text.
bool salvageLooksReadable(std::string_view text);

// The handler of `pdf_diagnose`: the summary of the file at `path` (any file).
base::ToolResult toolPDFDiagnose(const base::ToolArgs& args);

}  // namespace tools::extract
