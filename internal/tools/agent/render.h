// Document renderers: plain text or light Markdown (headings, bullets, rules, bars tables,
// **bold** / __bold__) laid out as a Letter-size PDF, or written as a minimal Word document.
// Both write into the folder "outputs" beneath the workspace root (reached through the file
// tools' descriptor walk: an outputs link leading out is refused) under
// "<UTC YYYYMMDD-HHMMSS>-<name>.<ext>", and answer with that file's path below the root, which the
// file tools take as it is. An existing file is never replaced: when the name is taken, "-2",
// "-3", ... goes before the extension.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/base/tool.h"

namespace tools::agent {

// render_pdf: `content` (required), `title`, `filename` (sanitizeOutputName; "document").
// When a character could not be drawn, a second line names each one: "Could not show N
// characters (written as "?"): ✓ (U+2713), ...".
// "PDF created at outputs/<file>"; failures "content is required",
// "content must be text", "mkdir: %v",
// "write pdf: %v".
base::ToolResult toolRenderPDF(const base::ToolArgs& args);
// render_docx: the same arguments; "DOCX created at outputs/<file>"; failures
// "content is required", "mkdir: %v", "write docx: %v".
base::ToolResult toolRenderDOCX(const base::ToolArgs& args);

// The PDF bytes for the content (what render_pdf writes), or the writer's error. The text is
// set in an embedded Unicode font (DejaVu Sans, from fonts-dejavu-core) and comes out as given;
// a character that font cannot draw (or, without the font installed, any character outside
// Windows-1252) is written "?" and added to `unshown`. Every part of a composite letter is
// embedded with it. Lines are set left to right and letters never joined: text of a
// right-to-left script (Hebrew, Arabic, ...) is named in `notLaidOut` ("Could not lay out
// right-to-left text: ..."; empty when there is none). A table cell's text wraps within its
// column.
platform::Result<std::string> renderPDFBytes(const std::string& title, const std::string& content,
                                             std::set<char32_t>* unshown = nullptr,
                                             std::string* notLaidOut = nullptr);
// The WordprocessingML document part for the content.
std::string docxDocumentXML(const std::string& title, const std::string& content);
// One paragraph: <w:p><w:r><w:rPr>[<w:b/>]<w:sz/><w:szCs/></w:rPr><w:t xml:space="preserve">
// escaped text</w:t></w:r></w:p>; size in half-points.
std::string docxParagraph(std::string_view text, int halfPoints, bool bold);
// The three-member DOCX package ([Content_Types].xml, _rels/.rels, word/document.xml).
platform::Result<std::string> docxPackage(const std::string& documentXML);
// Creates `name` in the open folder `dirFd` as a new file (never an existing one, nor through a
// link: error kind "exists" when something is there) holding `data`; a failed write removes the
// new file again. Errors name `path`.
platform::Status writeNewFile(int dirFd, const std::string& name, const std::string& path,
                              std::string_view data);

}  // namespace tools::agent
