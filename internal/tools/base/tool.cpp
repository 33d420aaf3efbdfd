/*
 * Turns a tool's answer and catalogue entry into JSON objects and reads the first usable text
 * argument; one template serves both key-list overloads.
 */
#include "internal/tools/base/tool.h"

#include "internal/platform/unicode.h"

namespace tools::base {

platform::json::Value ToolResult::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["tool_name"] = tool_name;
  v["success"] = success;
  v["output"] = output;
  // An empty error leaves the key out, so a plain success has only tool_name, success and output.
  if (!error.empty()) v["error"] = error;
  return v;
}

platform::json::Value ToolDef::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["name"] = name;
  v["description"] = description;
  platform::json::Value params = platform::json::Value::object();
  for (const auto& [k, d] : parameters) params[k] = d;  // std::map: byte order
  v["parameters"] = std::move(params);
  if (!category.empty()) v["category"] = category;
  return v;
}

namespace {

template <typename Keys>
std::string firstStringArgOf(const ToolArgs& args, const Keys& keys) {
  if (!args.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = args.find(std::string(key));
    // A missing key or a non-text value moves on to the next key rather than ending the search.
    if (it == args.end() || !it->is_string()) continue;
    std::string_view trimmed = platform::unicode::TrimSpace(it->get_ref<const std::string&>());
    // Blank texts are skipped too: for keys {"path","file"} with path "  " and file " a.txt ", the
    // answer is "a.txt".
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace

std::string firstStringArg(const ToolArgs& args, std::initializer_list<std::string_view> keys) {
  return firstStringArgOf(args, keys);
}

std::string firstStringArg(const ToolArgs& args, const std::vector<std::string>& keys) {
  return firstStringArgOf(args, keys);
}

}  // namespace tools::base
