// Document heal: read a file by whatever means its kind allows, repair what can be repaired
// (a PDF's startxref offset, in a copy), and report what was found, fixed and recovered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/json.h"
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
// fails: every problem ends up in the report. The input file is never modified.
HealReport HealDocument(const std::string& path, const std::string& outputDir);

// The heal_document handler: success = report.succeeded, output = the report as indented JSON.
ToolResult toolHealDocument(const ToolArgs& args);

}  // namespace tools
