// The kind of a JSON value under Go's decoder names, for "json: cannot unmarshal KIND into ..."
// messages: "object", "array", "string", "bool", "number" or "null".
#pragma once

#include <string>

#include "internal/platform/json.h"

namespace platform::json {

inline std::string KindName(const Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

}  // namespace platform::json
