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
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/base/tool.h"

namespace tools::extract {

// The largest "word/document.xml" read (512 MiB), whatever the archive claims; a larger part
// fails instead of filling memory.
inline constexpr uint64_t kDocxDocumentPartLimit = uint64_t{512} << 20;

// Handler of `docx_extract`: reads `path` (text; anything else counts as missing). Success with
// the document text (cut at maxOutputBytes with "\n\n... [truncated]"), or with "(docx contained
// no text — possibly only images or tables)" when it holds pictures only; failures "path is
// required", "file not found: %s", kDocxLocked (kind kLocked), kDocxEmpty (kind kNoText),
// "%s is a pipe, not a regular file, and was not read" (refuseNonRegularFile: a folder, FIFO or
// device is never opened), "not a valid .docx (zip) file: %v", "word/document.xml not found —
// file is not a standard .docx", "open document.xml: %v", "read document.xml: %v". A damaged
// document part is not a failure: the text before the damage is returned. Text is collected
// only up to the cap and one byte more; the rest of the part is not read.
base::ToolResult toolDOCXExtract(const base::ToolArgs& args);

// The same text without the tool's wrapping, for the Markdown export, under the same cap:
// past maxOutputBytes it is cut with "\n\n... [truncated]" and `cut` (when given) set. Errors:
// "not a valid .docx (zip): <cause>" (cause wrapped), "word/document.xml not found", the part's
// own open or read error, kDocxLocked (kind kLocked), "docx contained no text" (kind kNoText).
// `warnings` (when given) receives what the
// read could not do other than the cut: reading stopped by damage, bytes that were not UTF-8.
platform::Result<std::string> readDocxBodyText(const std::string& path, bool* cut = nullptr,
                                               std::vector<std::string>* warnings = nullptr);

// The failure of a Word file whose document part is encrypted (kind kLocked), and of one that
// holds neither text nor pictures (kind kNoText).
inline constexpr std::string_view kDocxLocked =
    "This Word file is locked with a password. Open it, save a copy without the password, and try again.";
inline constexpr std::string_view kDocxEmpty = "This Word file is empty: it holds no text.";
// The failure of a Word file whose body is empty while its footnotes or endnotes hold words
// (kind kNoText): the notes are not read as the document's text.
inline constexpr std::string_view kDocxOnlyNotes =
    "The body of this Word file is empty; its only text is in footnotes, which are not read: save it as PDF "
    "and read that.";

// The warning of a DOCX text cut at maxOutputBytes.
inline constexpr std::string_view kDocxTextCutWarning =
    "the document's text is longer than 20 MB; only the first 20 MB were read";

// The warning of a read that stopped before the end of the document part: `why` names the line
// and the damage. The tool's answer carries it in its warnings block, and the parse of such a
// document is not a clean success.
std::string docxStoppedWarning(std::string_view why);
inline constexpr std::string_view kDocxStoppedWarningHead = "docx: reading stopped at damage";

// The WordprocessingML walk over one document part. What a reader can pass over is passed over:
// control characters XML refuses read as spaces, an ampersand that starts no known reference
// ("&nbsp;", a bare "&") as the text it is. Reading ends at the first token that still cannot be
// read and at an entity declaration (no entity is ever declared or loaded); the text read so
// far is kept. A tab counts only inside a run (`w:tab` in `w:pPr`'s tab stops is no text);
// `w:cr` is a line break, `w:noBreakHyphen` a hyphen, `w:softHyphen` nothing. Of
// `mc:AlternateContent`, known by its namespace, one branch is read. Trailing spaces and tabs of
// each line and surrounding white space are removed.
std::string docxPlainText(std::string_view xml);

}  // namespace tools::extract
