// Reading the members of a decoded JSON object as typed values, the way a decoder into a record
// does: a key matches exactly, else ignoring case; a missing or null member leaves its target as
// it was; a member of another kind is a fault. The first fault is kept and worded as MustBe words
// it, and every read after it does nothing, so a caller reads all its members and checks once.
//
//   platform::json::MemberReader r(body);   // a body that is neither an object nor null: a fault
//   r.Text("path", &path);
//   r.Bool("include_raw", &includeRaw, "\"include_raw\"");
//   if (!r.ok()) return Error("json body: " + r.fault());
//   // json body: "path" must be a text, not a number
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace platform::json {

// A value of the wrong kind in a stored file: "json: WHAT must be WANT, not KIND", kind
// "json_type".
Error TypeError(const Value& v, std::string_view what, std::string_view want);

// Decodes one text member `v` into `out`; null leaves `out` as it was, as MemberReader does.
// Another kind is TypeError(v, what, "a text").
Status ReadText(const Value& v, std::string_view what, std::string* out);

class MemberReader {
 public:
  // Reads the members of `obj`, which must outlive the reader. Null reads as an object without
  // members; any other kind is the fault "WHAT must be an object, not KIND".
  explicit MemberReader(const Value& obj, std::string_view what = "the body");

  bool ok() const { return fault_.empty(); }
  // "WHAT must be WANT, not KIND" of the first fault; empty while ok.
  const std::string& fault() const { return fault_; }

  // Each read returns ok() afterwards. `what` names the member in a fault; by default its key in
  // double quotes.

  // A text ("a text").
  bool Text(std::string_view key, std::string* out, std::string_view what = {});
  // true or false ("true or false").
  bool Bool(std::string_view key, bool* out, std::string_view what = {});
  // A number without fraction whose size is at most `limit` ("a whole number").
  bool Int(std::string_view key, int64_t* out, double limit, std::string_view what = {});
  // A list of texts, appended to `out` ("a list of texts"); an item that is no text, null
  // included, is the fault "each item of WHAT must be a text, not KIND".
  bool Texts(std::string_view key, std::vector<std::string>* out, std::string_view what = {});

 private:
  // The member to read: nullptr when there is a fault already, or the member is missing or null.
  const Value* member(std::string_view key) const;
  bool fail(std::string_view key, std::string_view what, std::string_view want, const Value& got);

  const Value& obj_;
  std::string fault_;
};

}  // namespace platform::json
