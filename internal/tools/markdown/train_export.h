// Training files for fine-tuning: documents to Markdown (words inside pictures kept, picture
// links dropped), cut at page or paragraph boundaries into chunks near a target word count,
// short and garbage chunks dropped, written as JSON Lines {"text": chunk}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/markdown/markdown_export.h"

namespace tools::markdown {

// Writes the JSONL file (replaced only once every chunk is ready). A target under 100 becomes
// 800. A file with the same bytes as one before it in `paths` is read once (a warning names it). Errors: "%s:
// %w" for a document that cannot be read, "no text extracted", write errors; nothing is written on error.
platform::Status BuildTrainingJSONLOpts(const std::vector<std::string>& paths, const std::string& outPath,
                                        int64_t targetWords, bool noImages, bool noOCR);

// The document's Markdown with pictures read for words in a temporary folder, links removed, and
// without the export's own notes on its pictures.
platform::Result<std::string> markdownTextForTraining(const std::string& path,
                                                      const MarkdownExportOptions& opts);
// Without picture link lines (the words read in a picture stay).
std::string stripMarkdownPictureLinks(std::string_view markdown);
std::vector<std::string> chunkTrainingText(std::string_view text, int target);
std::vector<std::string> chunkTrainingFromPages(const std::vector<std::string>& pages, int target);
std::string joinParagraphs(const std::vector<std::string>& paragraphs);
bool mostlyGarbageText(std::string_view text);

// A folder's direct regular files (links followed) in name order: no subfolders, no names
// starting with ".", no FIFOs or devices, and not the file `leaveOut` names (an output being
// written into the folder). Any other path stands alone and must be a regular file ("PATH: not
// a regular file"); the stat error for a path that cannot be examined.
platform::Result<std::vector<std::string>> CollectDocumentPaths(
    const std::string& path, const std::optional<fileIdentity>& leaveOut = std::nullopt);

}  // namespace tools::markdown
