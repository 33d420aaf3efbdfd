// Stubs of the catalogue handlers whose features are not built yet. Each answers success false
// with "<tool> is not available in this build yet". A feature that builds a handler deletes its
// stub here in the same step.
#include "internal/tools/pending_tools.h"

#include <string>

namespace tools {

ToolResult toolNotAvailable(std::string_view toolName) {
  ToolResult r;
  r.tool_name = std::string(toolName);
  r.success = false;
  r.error = std::string(toolName) + " is not available in this build yet";
  return r;
}

}  // namespace tools
