// Document heal. Until the heal feature lands, every report says so.
#include "internal/tools/heal.h"

#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace tools {

platform::json::Value HealReport::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["file_path"] = file_path;
  v["file_type"] = file_type;
  v["file_size_bytes"] = file_size_bytes;
  if (!issues.empty()) v["issues"] = issues;
  if (!auto_fixed.empty()) v["auto_fixed"] = auto_fixed;
  if (!text_extracted.empty()) v["text_extracted"] = text_extracted;
  if (!output_path.empty()) v["output_path"] = output_path;
  v["succeeded"] = succeeded;
  v["strategy"] = strategy;
  if (!user_actions.empty()) v["user_actions"] = user_actions;
  v["summary"] = summary;
  if (!error.empty()) v["error"] = error;
  return v;
}

HealReport HealDocument(const std::string& path, const std::string& outputDir) {
  HealReport r;
  r.file_path = platform::AbsPath(path);
  r.succeeded = false;
  r.summary = "Document heal is not available in this build yet";
  r.error = "heal_document is not available in this build yet";
  return r;
}

ToolResult toolHealDocument(const ToolArgs& args) {
  ToolResult r;
  r.tool_name = "heal_document";
  r.success = false;
  r.error = "heal_document is not available in this build yet";
  return r;
}

}  // namespace tools
