// Document heal: read a file by whatever means its kind allows, repair what can be repaired
// (a PDF's startxref offset, in a copy), and report what was found, fixed and recovered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "internal/tools/extract/tesseract_path.h"
#include "internal/tools/registry.h"

namespace tools {

// JSON keys in this order: file_path, file_type, file_size_bytes, issues*, auto_fixed*,
// text_extracted*, output_path*, succeeded, strategy, user_actions*, summary, error*
// (* left out when empty).
struct HealReport {
  std::string file_path;
  std::string file_type;
  int64_t file_size_bytes = 0;
  std::vector<std::string> issues;
  std::vector<std::string> auto_fixed;
  std::string text_extracted;
  std::string output_path;
  bool succeeded = false;
  std::string strategy;
  std::vector<std::string> user_actions;
  std::string summary;
  std::string error;

  platform::json::Value ToJSON() const;
};

// Heals one file; `outputDir` empty means the relative folder "workspace/outputs". Never
// fails and never throws: every problem, an exception raised inside a reader included, ends up
// in the report. The input file is never modified; a repaired PDF copy is written atomically
// (temporary name, then rename). A file of no known kind is read in chunks, so memory stays
// bounded (about 20 MB) whatever its size.
HealReport HealDocument(const std::string& path, const std::string& outputDir);

// The recovery guard around a heal: an exception escaping `body` is stopped, "internal panic:
// <what>" is appended to the issues, succeeded becomes false and the summary says heal crashed;
// every other field keeps what `body` had put there.
HealReport runHealGuarded(const std::function<void(HealReport&)>& body);

// The heal_document handler: success = report.succeeded, output = the report as indented JSON.
base::ToolResult toolHealDocument(const base::ToolArgs& args);

// The distinct segment names (three capital letters or digits at a line start) in order of
// first appearance. Lines end at LF only, so segments separated by CR alone are one line.
std::vector<std::string> extractHL7SegmentNames(std::string_view text);

// The repaired copy's path: the input's base name without its extension, "-healed" appended,
// made safe by sanitizeOutputName, `ext` appended, inside `outputDir`
// ("Invoice 7.PDF" -> "<outputDir>/Invoice 7-healed.pdf" for ext ".pdf").
std::string buildHealOutputPath(const std::string& outputDir, const std::string& inputPath,
                                std::string_view ext);

}  // namespace tools
