// DOCX text: the main part of a Word document ("word/document.xml" in the ZIP container)
// walked into plain text. Paragraphs become lines, tabs and breaks are kept, table cells are
// separated by tabs and table rows by line breaks. Elements are matched by local name, so any
// namespace prefix reads.
//
//   tools::base::ToolResult r = tools::extract::toolDOCXExtract({{"path", "/tmp/letter.docx"}});
//   auto text = tools::extract::readDocxBodyText("/tmp/letter.docx");   // Result<std::string>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/tools/base/tool.h"

namespace tools::extract {

// The largest "word/document.xml" read (512 MiB), whatever the archive claims; a larger part
// fails instead of filling memory.
inline constexpr uint64_t kDocxDocumentPartLimit = uint64_t{512} << 20;

// Handler of `docx_extract`: reads `path` (text; anything else counts as missing). Success with
// the document text (cut at maxOutputBytes with "\n\n... [truncated]"), or with "(docx contained
// no text — possibly only images or tables)"; failures "path is required", "file not found: %s",
// "open: %s: not a regular file" (a folder, FIFO or device is never opened),
// "not a valid .docx (zip) file: %v", "word/document.xml not found — file is not a standard
// .docx", "open document.xml: %v", "read document.xml: %v". A damaged document part is not a
// failure: the text before the damage is returned. Text is collected only up to the cap and
// one byte more; the rest of the part is not read.
base::ToolResult toolDOCXExtract(const base::ToolArgs& args);

// The same text without the tool's wrapping, for the Markdown export, under the same cap:
// past maxOutputBytes it is cut with "\n\n... [truncated]" and `cut` (when given) set. Errors:
// "not a valid .docx (zip): <cause>" (cause wrapped), "word/document.xml not found", the part's
// own open or read error, "docx contained no text".
platform::Result<std::string> readDocxBodyText(const std::string& path, bool* cut = nullptr);

// The warning of a DOCX text cut at maxOutputBytes.
inline constexpr std::string_view kDocxTextCutWarning =
    "the document's text is longer than 20 MB; only the first 20 MB were read";

// The WordprocessingML walk over one document part. Reading ends quietly at the first token
// that cannot be read and at a DOCTYPE (no entity is ever declared or loaded); the text read so
// far is kept. Trailing spaces and tabs of each line and surrounding white space are removed.
std::string docxPlainText(std::string_view xml);

}  // namespace tools::extract
