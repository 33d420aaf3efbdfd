// The Markdown export with picture options: any document to Markdown, a PDF's pictures and
// drawn charts written into a picture folder and linked, note lines for what the picture export
// left undone; and Markdown bundles (report.md with report_images beside it), their ZIP files
// and temporary bundles for the web route.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/markdown/markdown_export.h"

namespace tools::markdown {

// The Markdown of an export and what its picture export did. `markdown` begins with the
// program's own notes on the pictures (a cut, pictures not read, Tesseract missing) when there are
// any; body() is the document's Markdown without them, what a skill or a training file takes.
struct markdownExport {
  std::string markdown;
  MarkdownExportReport report;
  size_t notesSize = 0;  // the bytes of `markdown` that are notes, with the blank line after them
  std::string_view body() const { return std::string_view(markdown).substr(notesSize); }
};

// The `markdown` command's export: DocumentToMarkdown when pictures are off or no folder is
// given, else the picture export into `imagesDir` with links under `relPrefix`.
platform::Result<std::string> DocumentToMarkdownWithExport(const std::string& path, bool noImages, bool noOCR,
                                                           const std::string& imagesDir,
                                                           const std::string& relPrefix);

// The picture folder of a Markdown output: the trimmed path without its extension, then
// "_images" (out/report.md -> out/report_images); empty for a blank path.
std::string MarkdownDirForOutput(std::string_view mdPath);

// Any document to Markdown; only a PDF uses the options. "path is required" for a blank path.
platform::Result<markdownExport> DocumentToMarkdownOpts(const std::string& path,
                                                        const MarkdownExportOptions& opts);
platform::Result<markdownExport> pdfToMarkdownOpts(const std::string& path,
                                                   const MarkdownExportOptions& opts);

// The report's note lines (cap or drawn-chart note, unreadable note, missing Tesseract), a
// blank line, then the Markdown; the Markdown unchanged when there is no note.
std::string prefixMarkdownImageNotes(const std::string& markdown, const MarkdownExportReport& report);

// A written bundle: the report and whether any picture file was written.
struct markdownBundle {
  MarkdownExportReport report;
  bool wroteImages = false;
};
// Exports `sourcePath` into `mdPath` (its folder created) with pictures in `imagesDir`, linked by
// that folder's base name. Only NoImages and NoOCR of `opts` count.
platform::Result<markdownBundle> WriteMarkdownBundle(const std::string& sourcePath, const std::string& mdPath,
                                                     const std::string& imagesDir,
                                                     const MarkdownExportOptions& opts);

// One ZIP member: its name in the archive and the file it copies.
struct zipFileEntry {
  std::string name;
  std::string path;
};
// Every regular file below `folder`, depth first in byte order of names, named `prefix` + the
// path relative to the folder with "/" (links are not followed). The first error is returned.
platform::Result<std::vector<zipFileEntry>> zipEntriesOfFolder(const std::string& folder,
                                                               const std::string& prefix);
// Writes the files as a ZIP (Deflate, each file's modification time and permission bits). The
// archive is written beside the target and renamed over it only when complete.
platform::Status writeZipFile(const std::string& zipPath, const std::vector<zipFileEntry>& entries);

// The Markdown file under its base name, then its picture folder's files under
// "<folder name>/...". A missing picture folder gives the Markdown alone.
platform::Status ZipMarkdownFolder(const std::string& mdPath, const std::string& zipPath);
// The same ZIP as bytes (built in a temporary file that is removed).
platform::Result<std::string> ZipMarkdownBundleBytes(const std::string& mdPath);

// A bundle in a new temporary folder ("export.md", "export_images"); the picture folder is
// removed when no picture was written. `cleanup` removes the whole folder; on error nothing is
// left behind.
struct tempMarkdownBundle {
  std::string mdPath;
  bool wroteImages = false;
  std::function<void()> cleanup;
};
platform::Result<tempMarkdownBundle> TempMarkdownBundle(const std::string& sourcePath,
                                                        const MarkdownExportOptions& opts);

}  // namespace tools::markdown
