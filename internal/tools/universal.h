// The document parse service and the extraction router: one file on disk to one result record
// (status, method, pages, paragraph blocks, fields, warnings), and the reader choice behind it.
//
//   auto reg = tools::NewRegistry();
//   auto rec = reg->parseDocumentForTools("/docs/invoice.pdf", false, {});
//   if (rec && rec->status == "ok") use(rec->fields);
//   tools::extract::extractedText t = tools::extractRawText("/docs/note.txt");   // text, method, warnings
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docpipeline/pipeline.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/file_kind.h"
#include "internal/tools/registry.h"

namespace tools {

// One page of a parse result. JSON: {"number", "text"}; numbers count from 1.
struct documentParsePage {
  int number = 0;
  std::string text;

  platform::json::Value ToJSON() const;
};

// One block of a page. JSON: {"page", "type", "text"}; type is "paragraph" (or "table" for a
// Touchstone measurement table).
struct documentTextBlock {
  int page = 0;
  std::string type;
  std::string text;

  platform::json::Value ToJSON() const;
};

// A table of a parse result. JSON: {"name", "headers", "rows"}, every cell a string. The rows
// are made one at a time when asked for, from what the reader keeps of the document (a
// Touchstone file's numbers), so a table of a million rows is never held whole as text.
struct documentTable {
  std::string name;
  std::vector<std::string> headers;
  size_t rowCount = 0;
  std::function<std::vector<std::string>(size_t)> row;  // the cells of row i < rowCount

  platform::json::Value ToJSON() const;
};

// The parse result. JSON keys in this order: status, method, path, pages (null when empty),
// text_blocks (null when empty), tables (always a list), fields (always an object, keys in byte
// order), then, each left out when empty: verification_status, entities, ambiguous_keys,
// warnings, notes, document_type, raw_text.
struct documentParseOutput {
  std::string status;  // "ok", "failed", "needs_ocr" or "needs_vision"
  std::string method;
  std::string path;
  std::vector<documentParsePage> pages;
  std::vector<documentTextBlock> text_blocks;
  std::vector<documentTable> tables;
  std::map<std::string, std::string> fields;
  std::string verification_status;
  std::vector<docpipeline::ResolvedEntity> entities;
  std::vector<std::string> ambiguous_keys;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  std::string document_type;
  std::string raw_text;

  platform::json::Value ToJSON() const;
  // platform::json::MarshalIndent(ToJSON()), written with each table row made only as it is
  // written.
  std::string MarshalIndent() const;
  // The same bytes handed to `write` in pieces of about a megabyte as they are made, so that
  // the answer is never held whole; returns the number of bytes written.
  size_t WriteIndented(const std::function<void(std::string_view)>& write) const;
};

// The document_parse answer in two steps, for a caller that writes the JSON where it goes as it
// is made (documentParseOutput::WriteIndented) rather than holding it whole: `result` is what
// the tool answers with its output left empty, and `record`, set exactly when result.success,
// the record that output is made from (notes split off, log lines written).
struct heldDocumentParse {
  base::ToolResult result;
  std::optional<documentParseOutput> record;
};

// The document_parse tool for these arguments (paths under the names the tool reads), up to the
// writing of its JSON: toolDocumentParse is this, then record->MarshalIndent() as the output.
heldDocumentParse holdDocumentParse(Registry& reg, const base::ToolArgs& args);

// Picks a reader by extension (and "%PDF" magic), falls back from one reader to the next, and
// returns the text with its method name ("pdf_extract", "ocr_extract(pdf)", "docx_extract",
// "touchstone", "lm_studio_vision", "image_extract", "read_file", "read_file(fallback)").
// Only the PDF routes split off the warnings block and clean the text. A path that is not a
// regular file (a folder, a FIFO, a device) fails with "PATH is a pipe, not a regular file, and
// was not read" (refuseNonRegularFile) before anything opens it.
extract::extractedText extractRawText(const std::string& path);

// The most bytes of a plain text file that are read; the rest is left out with a warning.
inline constexpr size_t kPlainTextCap = size_t{256} << 20;

// The warning of a text file (or statement) that is not UTF-8 and was read as Windows-1252.
inline constexpr const char* kReadAsWindows1252 =
    "the file is not UTF-8; it was read as Windows-1252 (Western European), check its accented letters";

// The warning for the bytes of a file read as Windows-1252: kReadAsWindows1252, or, when one
// line alone is not UTF-8, "line N is not UTF-8; it was read as Windows-1252 (Western
// European), check its accented letters" naming it.
std::string readAsWindows1252Warning(std::string_view bytes);

// A text file read once: at most kPlainTextCap bytes (cut at a character start, with the
// warning "the text is longer than 256 MiB; only the first 256 MiB were read"); text that is
// not UTF-8 is read as Windows-1252 when every byte is a character there (with the warning
// kReadAsWindows1252), else each byte that is not UTF-8 is repaired once to U+FFFD, so every
// later pattern sees valid text. A file that
// is mostly not text (isProbablyText false) fails with "not a text file: most of its bytes are
// not text". Read failures are wrapped in `readContext`. `method` names the route.
extract::extractedText readPlainText(const std::string& path, std::string_view readContext,
                                     std::string method);

// The file kind: "pdf" for a name ending in ".pdf" or "%PDF-" in the first 1,024 bytes, else
// from the first 512 bytes "docx", "image", "hl7", "text" or "unknown".
// Images need their full signature (JPEG FF D8 FF, PNG 89 "PNG", "GIF87a"/"GIF89a", "BM" with a
// plausible header), so text starting "BMW" or "GIFT" is text. Fails when the file cannot be
// opened or read, and as refuseNonRegularFile says for a folder, FIFO or device.
platform::Result<std::string> detectFileType(const std::string& path);

// At most `limit` bytes from the start of the file; refused as refuseNonRegularFile says for a
// folder, FIFO or device.
platform::Result<std::string> readCapped(const std::string& path, size_t limit);

// More than 90% of the bytes are tab, LF, CR, 0x20-0x7E or 0x80 and above (false when empty).
using extract::isProbablyText;

// The first paragraph block's text; else the first page's; else "Document parsing did not
// produce clean text: " + warnings joined by "; "; else "(document parser returned no text)".
std::string bestDocumentText(const documentParseOutput& rec);

// The plain-text report: status, method, verification, fields, warnings, extracted text; trimmed.
std::string documentParseReport(const documentParseOutput& rec);

// "name: value" lines in byte order of names, trimmed; "(no structured fields detected)" when
// there are none.
std::string formatParsedFields(const std::map<std::string, std::string>& fields);

// The reader's warnings as an answer says them, appended in order: the pages read (kind
// kPagesRead) are notes, the rest warnings, and the symbols a reader could not read (kind
// kSymbolsUnread, every page's summed) one sentence after them, "some symbols in this PDF
// couldn't be read as text (N)": a note when N is under 1 in 100 of `textSize` (the bytes of
// raw_text and all page texts), else a warning. Decided by the kinds and counts alone.
void splitNotes(std::vector<base::Warning> said, size_t textSize, std::vector<std::string>& warnings,
                std::vector<std::string>& notes);

// Paragraph blocks of a page text: split at blank lines, trimmed, empty ones dropped, each cut
// at 2,000 bytes (+ "\n... [truncated block]"), at most 40.
std::vector<std::string> splitTextBlocks(std::string_view pageText);

// The status ("failed", "needs_ocr" or "needs_vision") an extraction error stands for.
std::string classifyDocumentParseFailure(const platform::Error& err);

// Keeps only document_type, title, author and pages, trimmed, non-empty.
std::map<std::string, std::string> documentOnlyFields(const std::map<std::string, std::string>& fields);

// The auto_ingest handler (reached through Dispatch only when no usable path was given).
base::ToolResult toolAutoIngest(const base::ToolArgs& args);
// "[detected=<kind> via=<inner tool>]\n" + inner output, with the inner success and error.
base::ToolResult wrapIngest(std::string_view kind, const base::ToolResult& inner);

}  // namespace tools
