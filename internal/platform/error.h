// Errors and results: the one way our functions report failure (only the PDF reader throws,
// and only to its own recovery points).
//
//   platform::Result<int> parsePort(std::string_view s) {
//     if (s.empty()) return platform::Error("port is empty", platform::ErrorKind::kUsage);
//     ...
//   }
//   auto r = parsePort("80");
//   if (!r) platform::log::Printf("bad port: {}", r.error().message());
//   platform::Error e = platform::Wrap("categories.json", cause);   // "categories.json: <cause>"
//   platform::Is(e, platform::ErrorKind::kNotFound);  // true when any cause has that kind
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// What kind of failure an error is, for callers that act on it (Is). The set is closed so a
// misspelled kind does not compile; KindText gives each kind's short lower-case name, the text
// that logs and answers have always shown. kNone is an error with no kind.
enum class ErrorKind {
  kNone,
  kBusy,
  kClaimed,  // another process holds the folder's claim
  kConfig,
  kCsv,
  kEOF,      // the normal end of the data
  kEscapes,  // a path leads outside its root
  kExists,
  kInvalid,
  kInvalidArgument,
  kInvalidPath,
  kInvalidRows,
  kIO,
  kIsDirectory,
  kJSONSyntax,
  kJSONType,
  kJSONValue,
  kNoForm,
  kNotDirectory,
  kNotFound,
  kNotMerged,
  kNotRegular,
  kNothingToFill,
  kOutOfMemory,
  kOutsideWorkspace,
  kPDFForm,
  kPDFInvalidPassword,
  kPermission,
  kStopped,  // the program is stopping, the work was not done
  kTimeout,
  kTool,
  kTooLarge,
  kUnexpectedEOF,  // the data ended inside an item
  kUsage,          // the last kind (the texts test walks kNone..kUsage)
};

// The kind's short lower-case name; empty for kNone.
constexpr std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "";
    case ErrorKind::kBusy:
      return "busy";
    case ErrorKind::kClaimed:
      return "claimed";
    case ErrorKind::kConfig:
      return "config";
    case ErrorKind::kCsv:
      return "csv";
    case ErrorKind::kEOF:
      return "eof";
    case ErrorKind::kEscapes:
      return "escapes";
    case ErrorKind::kExists:
      return "exists";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kInvalidArgument:
      return "invalid_argument";
    case ErrorKind::kInvalidPath:
      return "invalid_path";
    case ErrorKind::kInvalidRows:
      return "invalid_rows";
    case ErrorKind::kIO:
      return "io";
    case ErrorKind::kIsDirectory:
      return "is_directory";
    case ErrorKind::kJSONSyntax:
      return "json_syntax";
    case ErrorKind::kJSONType:
      return "json_type";
    case ErrorKind::kJSONValue:
      return "json_value";
    case ErrorKind::kNoForm:
      return "no_form";
    case ErrorKind::kNotDirectory:
      return "not_directory";
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kNotMerged:
      return "not_merged";
    case ErrorKind::kNotRegular:
      return "not_regular";
    case ErrorKind::kNothingToFill:
      return "nothing_to_fill";
    case ErrorKind::kOutOfMemory:
      return "out_of_memory";
    case ErrorKind::kOutsideWorkspace:
      return "outside_workspace";
    case ErrorKind::kPDFForm:
      return "pdf_form";
    case ErrorKind::kPDFInvalidPassword:
      return "pdf_invalid_password";
    case ErrorKind::kPermission:
      return "permission";
    case ErrorKind::kStopped:
      return "stopped";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kTool:
      return "tool";
    case ErrorKind::kTooLarge:
      return "too_large";
    case ErrorKind::kUnexpectedEOF:
      return "unexpected_eof";
    case ErrorKind::kUsage:
      return "usage";
  }
  return "";
}

// An error: a message, an optional kind (which callers test with Is), and
// an optional wrapped cause. The message of a wrapped error already holds its cause's text
// (Wrap and WrapAs put it there); the cause stays reachable through cause() and Is().
class Error {
 public:
  Error() = default;
  // A new error with this message (already formatted) and kind, and no cause.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, ErrorKind kind, Error cause)
      : message_(std::move(message)), kind_(kind), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause" with the cause kept reachable; the new error takes the cause's kind unless
// one is given.
inline Error Wrap(std::string_view prefix, const Error& cause, ErrorKind kind = ErrorKind::kNone) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), kind == ErrorKind::kNone ? cause.kind() : kind, cause);
}

// A message that holds the cause's text somewhere other than at the end ("open <path>: <cause>,
// retry"), with the cause kept reachable.
inline Error WrapAs(std::string message, const Error& cause, ErrorKind kind = ErrorKind::kNone) {
  return Error(std::move(message), kind == ErrorKind::kNone ? cause.kind() : kind, cause);
}

// True when this error or any error it wraps has the kind.
inline bool Is(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (kind != ErrorKind::kNone && p->kind() == kind) return true;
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
