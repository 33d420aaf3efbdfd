// Reading the JSON bodies of the tax-pack and budget routes as typed fields: keys matched
// exactly, else ignoring case; a missing or null key keeps its default; a value of the wrong
// type (a year that is not a whole number, a folder that is not text) makes the body invalid,
// as a typed decoder would.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace vasquil {

// A decoded request body: `ok` turns false at the first value of the wrong type.
class ReportRequest {
 public:
  explicit ReportRequest(const platform::json::Value& body)
      : body_(body), ok_(body.is_object() || body.is_null()) {}

  bool ok() const { return ok_; }

  std::string String(std::string_view key) {
    const platform::json::Value* v = field(key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      ok_ = false;
      return {};
    }
    return v->get<std::string>();
  }

  bool Bool(std::string_view key) {
    const platform::json::Value* v = field(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      ok_ = false;
      return false;
    }
    return v->get<bool>();
  }

  int64_t Int(std::string_view key) {
    const platform::json::Value* v = field(key);
    if (v == nullptr) return 0;
    if (!v->is_number()) {
      ok_ = false;
      return 0;
    }
    double d = v->get<double>();
    if (std::trunc(d) != d || std::fabs(d) > 9.0e15) {
      ok_ = false;
      return 0;
    }
    return static_cast<int64_t>(d);
  }

 private:
  const platform::json::Value* field(std::string_view key) const {
    if (!body_.is_object()) return nullptr;
    const platform::json::Value* v = platform::json::Field(body_, key);
    if (v == nullptr || v->is_null()) return nullptr;
    return v;
  }

  const platform::json::Value& body_;
  bool ok_;
};

}  // namespace vasquil
