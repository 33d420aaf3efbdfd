// Markdown from one document: text files and DOCX bodies with aligned-column tables, Touchstone
// previews, PDFs page by page (chart labels quoted, repeated header and footer lines removed,
// headings from font sizes, figure blocks, "<!-- page N -->" markers), everything else through
// the document_parse tool. Also the records of the picture export and the section splitter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/markdown/pdf_lines.h"
#include "pdf/read.h"

namespace tools::markdown {

// One picture file shown on a PDF page. `Source` is "drawn" for a cropped render of a chart
// drawn with lines and text, empty for a picture stored in the PDF.
struct PageFigure {
  int Page = 0;
  std::string FileName;
  std::string RelLink;
  int Width = 0;
  int Height = 0;
  std::string OCRText;
  std::string OCRQuote;
  std::string AbsPath;
  std::string ContentSHA;
  std::string Source;
};

// Picture options of an export. No `ImagesDir` means no picture files; `RelPrefix` empty means
// the base name of `ImagesDir`.
struct MarkdownExportOptions {
  bool NoImages = false;
  bool NoOCR = false;
  std::string ImagesDir;
  std::string RelPrefix;
};

// What the picture export did (all zero unless a PDF was exported with pictures on).
struct MarkdownExportReport {
  int ImagesFound = 0;
  int ImagesWritten = 0;
  int SkippedSmall = 0;
  int Unreadable = 0;
  int SkippedRepeats = 0;
  bool LimitReached = false;
  std::string LimitNote;
  std::string UnreadableNote;
  bool TesseractMissing = false;
  std::vector<PageFigure> Figures;
};

// One top-level section of Markdown ("# " headings); the body is trimmed.
struct MarkdownSection {
  std::string Title;
  std::string Body;
};

// Markdown of any supported file without picture files. "path is required" for a blank path;
// read, parse and open errors come back unchanged; a failing document_parse gives its error text.
platform::Result<std::string> DocumentToMarkdown(const std::string& path);
// The document holds no text to export: its reader said so (kind kNoText), or its
// Markdown is blank (page markers aside). A folder's skill or training file leaves such a
// document out with a warning.
bool isNoTextError(const platform::Error& error);
bool isBlankMarkdown(std::string_view markdown);
// The warning of a document left out of a skill or training file for having no text.
std::string textlessDocumentWarning(const std::string& path);
platform::Result<std::string> plainFileToMarkdown(const std::string& path);
platform::Result<std::string> docxToMarkdown(const std::string& path);
// A PDF that the reader does not open (junk before its header, a broken or looping
// cross-reference, nesting past the reader's depth) gives the Markdown of the text that the
// extraction router reads from it (its repair and salvage), as `text` does, with the router's
// warnings written as "warning: <path>: <warning>" lines; only a file that yields no text there
// either gives the open error.
platform::Result<std::string> pdfToMarkdown(const std::string& path);
// That fallback alone: the router's text of `path` as a text body, or `openError`.
platform::Result<std::string> unopenedPDFToMarkdown(const std::string& path,
                                                    const platform::Error& openError);
// Markdown of the raw text that document_parse gives for the path (a new registry each call).
platform::Result<std::string> parseToolMarkdown(const std::string& path);

// The Markdown of collected PDF pages: chart labels quoted, edge lines removed, headings, figure
// blocks (and, when `imageMarkers` is set, "<!-- image on page N -->" for pages that name an
// XObject and have no figure), page markers, then cleaning and tables. A result without text
// falls back to document_parse's raw text when `path` is set. Never fails.
std::string finishMarkdownPagesWithFigures(const pdf::Reader& reader, const std::vector<mdPage>& pages,
                                           const std::string& path, const std::vector<PageFigure>& figures,
                                           bool imageMarkers);

// Cleaned text with aligned-column tables as Markdown tables; pages joined by a blank line,
// no headings and no markers.
std::string textBodyToMarkdown(std::string_view text);

std::vector<MarkdownSection> MarkdownTopLevelSections(std::string_view markdown);
std::string markdownFigureBlock(const PageFigure& f);
// "> Text in this picture: " and the words joined by " · "; empty for a text without words.
std::string formatPictureOCRQuote(std::string_view text);
// The text without control characters other than tab and line feed (C0, DEL and C1): a NUL
// left in Markdown makes tools take the whole file for binary.
std::string removeControlCharacters(std::string_view text);
// The Markdown without lines whose trimmed form begins with "<!--".
std::string stripMarkdownComments(std::string_view markdown);

// Internal steps, exposed for tests.
std::string headingPrefix(std::string_view text, double fontSize, double bodySize);
bool looksLikeBodySentence(std::string_view text);
bool shortTitleLine(std::string_view text);
std::vector<std::string> repeatedEdgeLines(const std::vector<mdPage>& pages);
std::string normalizeEdgeLine(std::string_view line);
std::string formatMarkdownTablesOnly(std::string_view text);
std::vector<std::string> splitTableRow(std::string_view line);
std::string renderMarkdownTable(const std::vector<std::vector<std::string>>& rows);
// Whether the page's inherited resources name any XObject (a failure counts as none).
bool pdfPageHasXObjectImage(const pdf::Page& page);

}  // namespace tools::markdown
