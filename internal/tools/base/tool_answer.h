// The answers a tool handler gives, shared by the handler files: a success with its output, a
// failure with its error text (and rarely some output), or a stop.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/tools/base/tool.h"

namespace tools::base::answer {

inline ToolResult ok(std::string_view tool, std::string output) {
  return ToolResult{std::string(tool), true, std::move(output), ""};
}

inline ToolResult fail(std::string_view tool, std::string error, std::string output = {}) {
  return ToolResult{std::string(tool), false, std::move(output), std::move(error)};
}

// A failure of a kind a caller decides on (a locked file, a program that is not installed).
inline ToolResult fail(std::string_view tool, std::string error, platform::ErrorKind kind) {
  ToolResult r{std::string(tool), false, "", std::move(error)};
  r.kind = kind;
  return r;
}

// The answer of a tool whose work a stop cut short: its own kind, never the document's failure.
inline ToolResult stopped(std::string_view tool) {
  ToolResult r{std::string(tool), false, "", "stopped"};
  r.stopped = true;
  return r;
}

}  // namespace tools::base::answer
