// Errors and results: the one way our functions report failure (only the PDF reader throws,
// and only to its own recovery points).
//
//   platform::Result<int> parsePort(std::string_view s) {
//     if (s.empty()) return platform::Error("port is empty", "usage");
//     ...
//   }
//   auto r = parsePort("80");
//   if (!r) platform::log::Printf("bad port: {}", r.error().message());
//   platform::Error e = platform::Wrap("categories.json", cause);   // "categories.json: <cause>"
//   platform::Is(e, "not_found");                                    // true when any cause has that kind
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// An error: a message, an optional kind (a short lower-case tag that callers test with Is), and
// an optional wrapped cause. The message of a wrapped error already holds its cause's text
// (Wrap and WrapAs put it there); the cause stays reachable through cause() and Is().
class Error {
 public:
  Error() = default;
  // A new error with this message (already formatted) and kind, and no cause.
  explicit Error(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}
  Error(std::string message, std::string kind, Error cause)
      : message_(std::move(message)),
        kind_(std::move(kind)),
        cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause" with the cause kept reachable; the new error takes the cause's kind unless
// one is given.
inline Error Wrap(std::string_view prefix, const Error& cause, std::string kind = {}) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), kind.empty() ? cause.kind() : std::move(kind), cause);
}

// A message that holds the cause's text somewhere other than at the end ("open <path>: <cause>,
// retry"), with the cause kept reachable.
inline Error WrapAs(std::string message, const Error& cause, std::string kind = {}) {
  return Error(std::move(message), kind.empty() ? cause.kind() : std::move(kind), cause);
}

// True when this error or any error it wraps has the kind.
inline bool Is(const Error& e, std::string_view kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (!kind.empty() && p->kind() == kind) return true;
  }
  return false;
}

// A value or an error. Converts to true when it holds a value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

inline Status OkStatus() { return Status(); }

}  // namespace platform
