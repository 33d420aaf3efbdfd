/*
 * Implements typed reads of decoded JSON members. Each MemberReader read asks member() first,
 * which yields nothing once a fault is stored or when the key is missing or null, so later reads
 * leave their targets alone. A member of the wrong kind goes to fail(), which stores the MustBe
 * wording and returns false. ReadText and TypeError read a single value instead, returning a
 * Status of kind kJSONType rather than keeping a fault.
 */
#include "internal/platform/json_members.h"

#include <cmath>

#include "internal/platform/compiler.h"
#include "internal/platform/json_kind.h"

namespace platform::json {

Error TypeError(const Value& v, std::string_view what, std::string_view want) {
  return Error("json: " + MustBe(what, want, v), ErrorKind::kJSONType);
}

Status ReadText(const Value& v, std::string_view what, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, what, "a text");
  *out = v.get<std::string>();
  return {};
}

MemberReader::MemberReader(const Value& obj, std::string_view what) : obj_(obj) {
  if (!obj.is_object() && !obj.is_null()) fault_ = MustBe(what, "an object", obj);
}

const Value* MemberReader::member(std::string_view key) const {
  if (!ok() || !obj_.is_object()) return nullptr;
  const Value* v = Field(obj_, key);
  // Field matches exactly, else ignoring case; a null member counts as absent so the target keeps
  // its value.
  return v == nullptr || v->is_null() ? nullptr : v;
}

bool MemberReader::fail(std::string_view key, std::string_view what, std::string_view want,
                        const Value& got) {
  CORVALEN_FALSE_RESTRICT_BEGIN
  fault_ = what.empty() ? MustBe("\"" + std::string(key) + "\"", want, got) : MustBe(what, want, got);
  CORVALEN_FALSE_RESTRICT_END
  return false;
}

bool MemberReader::Text(std::string_view key, std::string* out, std::string_view what) {
  const Value* v = member(key);
  // Returns ok() rather than true, so a read after an earlier fault still reports false.
  if (v == nullptr) return ok();
  if (!v->is_string()) return fail(key, what, "a text", *v);
  *out = v->get<std::string>();
  return true;
}

bool MemberReader::Bool(std::string_view key, bool* out, std::string_view what) {
  const Value* v = member(key);
  if (v == nullptr) return ok();
  if (!v->is_boolean()) return fail(key, what, "true or false", *v);
  *out = v->get<bool>();
  return true;
}

bool MemberReader::Int(std::string_view key, int64_t* out, double limit, std::string_view what) {
  const Value* v = member(key);
  if (v == nullptr) return ok();
  if (!v->is_number()) return fail(key, what, "a whole number", *v);
  double d = v->get<double>();
  // Rejects fractions and sizes above limit: 3.0 stores 3, while 2.5, or -101 with limit 100, is a
  // fault.
  if (std::trunc(d) != d || std::fabs(d) > limit) return fail(key, what, "a whole number", *v);
  *out = static_cast<int64_t>(d);
  return true;
}

bool MemberReader::Texts(std::string_view key, std::vector<std::string>* out, std::string_view what) {
  const Value* v = member(key);
  if (v == nullptr) return ok();
  if (!v->is_array()) return fail(key, what, "a list of texts", *v);
  for (const auto& e : *v) {
    if (!e.is_string()) {
      CORVALEN_FALSE_RESTRICT_BEGIN
      std::string name = what.empty() ? "\"" + std::string(key) + "\"" : std::string(what);
      CORVALEN_FALSE_RESTRICT_END
      return fail(key, "each item of " + name, "a text", e);
    }
    out->push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace platform::json
