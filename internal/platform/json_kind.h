// The kind of a JSON value, and the text for a value of the wrong kind, so every reader of a
// JSON file words that fault the same way:
//
//   if (!v.is_boolean()) return Error("json body: " + MustBe("\"include_raw\"", "true or false", v));
//   // json body: "include_raw" must be true or false, not a string
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace platform::json {

// "object", "array", "string", "bool", "number" or "null".
inline std::string KindName(const Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// The kind as it reads after "not": "an object", "an array", "a string", "a boolean", "a number"
// or "null".
inline std::string KindPhrase(const Value& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  return "null";
}

// "WHAT must be WANT, not KIND": `what` names the value (a member in double quotes, or "each
// topic", "the answer"), `want` what it has to be ("a text", "a list of words").
inline std::string MustBe(std::string_view what, std::string_view want, const Value& got) {
  std::string out(what);
  out += " must be ";
  out += want;
  out += ", not ";
  out += KindPhrase(got);
  return out;
}

}  // namespace platform::json
