// JSON in the system's one written form, and lenient reading.
//
// Writing: object members are written in the order they are stored, so a record is built as an
// ordered_json with its fields in declaration order, and a map is built from a sorted source
// (FromSorted, or insert in byte order). "<", ">", "&", U+2028 and U+2029 are written as
// \u003c \u003e \u0026 \u2028 \u2029 (so the text is safe inside HTML); each invalid UTF-8 byte
// becomes \ufffd, one per byte, so no byte is lost silently; other control characters are \n \r \t or \u00XX;
// numbers take the shortest form that reads back exactly (integral doubles without ".0"; exponent form only
// below 1e-6 or from 1e21, as 1e-7 and 1e+21); integer values are written as integers; NaN and infinities,
// which JSON cannot hold, are written as null. A missing list or map is a null value, and a field left out
// when empty is simply not inserted. Nothing here throws.
//
//   platform::json::Value rec = platform::json::Value::object();
//   rec["status"] = "ok"; rec["pages"] = nullptr;
//   std::string s = platform::json::MarshalIndent(rec);   // two-space indent, no final line feed
//   std::string t = platform::json::Encode(rec, true);    // the same plus "\n", as a stream writes it
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/unicode.h"

namespace platform::json {

using Value = nlohmann::ordered_json;

// Compact form, no final line feed.
std::string Marshal(const Value& v);
// Indented by two spaces per level; empty arrays and objects as [] and {}; no final line feed.
std::string MarshalIndent(const Value& v);
// What a stream encoder writes: Marshal or MarshalIndent, then a line feed.
std::string Encode(const Value& v, bool indent = false);

// Writing a large document part by part in MarshalIndent's form, so that a long member (a table
// of a million rows, a long text) is written straight from where it is kept and never copied
// into values. The result is byte for byte what MarshalIndent writes of the document held whole:
//
//   json::AppendIndentedWith(out, head, 0, [&](std::string& o, std::string_view key, int depth) {
//     if (key != "rows") return false;   // written as stored in head
//     json::AppendIndentedList(o, n, depth, [&](std::string& o2, size_t i, int d) {
//       json::AppendIndented(o2, rowValue(i), d);
//     });
//     return true;
//   });
//
// v as MarshalIndent writes it when it stands `depth` levels deep.
void AppendIndented(std::string& out, const Value& v, int depth);
// A string value, as every writer here writes one.
void AppendString(std::string& out, std::string_view s);
// AppendString of a long string, `flush(out)` called after each piece of about `piece` bytes of
// it (cut where a character starts), so that a writer can hand the text on as it goes; the
// bytes are AppendString's.
void AppendStringInPieces(std::string& out, std::string_view s, size_t piece,
                          const std::function<void(std::string&)>& flush);
// The object `obj` at `depth`; for each member `member(out, key, depth + 1)` may write its value
// and return true, or return false to have the stored value written.
void AppendIndentedWith(std::string& out, const Value& obj, int depth,
                        const std::function<bool(std::string&, std::string_view, int)>& member);
// A list of n elements at `depth` ("[]" when n is 0), element i written by
// `element(out, i, depth + 1)`.
void AppendIndentedList(std::string& out, size_t n, int depth,
                        const std::function<void(std::string&, size_t, int)>& element);

// A copy whose objects keep the byte order of their keys (nlohmann::json stores objects sorted).
Value FromSorted(const nlohmann::json& v);
// Sorts the members of every object in v (recursively) by the bytes of their keys.
void SortKeys(Value& v);

// True for the values a field written only when set leaves out: null, false, zero, "", [] and {}.
bool IsEmpty(const Value& v);
// Sets obj[key] = v unless v IsEmpty (then obj is left as it is).
void PutOmitEmpty(Value& obj, const std::string& key, Value v);

// Reads a JSON text into an untyped value: objects become maps (members kept in byte order of
// their keys, the last of duplicate keys winning), arrays lists, every number a double; invalid
// UTF-8 in strings reads as U+FFFD. Bad input fails with a text that names the fault and what
// was expected ("unexpected end of JSON input", "invalid character 'x' after object key", ...;
// kind "json_syntax"), and a number too large for a double with "json: number 1e400 is out of
// range"; never throws.
Result<Value> Parse(std::string_view text);

// The member of `obj` whose key is `name`, else the first whose key equals it ignoring case
// (unicode::EqualFold); nullptr when there is none or obj is not an object.
const Value* Field(const Value& obj, std::string_view name);

// The member read as a string (Field, then its string value); empty when absent or not a string.
std::string StringField(const Value& obj, std::string_view name);

// Walks the members of a decoded object, handing each to `fn(index, member)` where index is the
// position in `names` of the name it matches (exactly, else ignoring case, as Field does).
// Unknown members and null members are skipped, so null leaves a field as it was. The first
// failing status `fn` returns ends the walk and is returned. `obj` must be an object or null.
template <typename F>
Status EachMember(const Value& obj, const std::vector<std::string>& names, F&& fn) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    int idx = -1;
    for (size_t i = 0; i < names.size() && idx < 0; i++) {
      if (names[i] == it.key()) idx = static_cast<int>(i);
    }
    for (size_t i = 0; i < names.size() && idx < 0; i++) {
      if (unicode::EqualFold(names[i], it.key())) idx = static_cast<int>(i);
    }
    if (idx < 0 || it.value().is_null()) continue;
    Status st = fn(idx, it.value());
    if (!st) return st;
  }
  return {};
}

}  // namespace platform::json
