// Errors and results: the one way our functions report failure (only the PDF reader throws,
// and only to its own recovery points).
//
//   platform::Result<int> parsePort(std::string_view s) {
//     if (s.empty()) return platform::Error("port is empty", platform::ErrorKind::kInvalid);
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

// What kind of failure an error is, for callers that act on it (Is): a caller decides by kind,
// never by an error's words. The set is closed so a misspelled kind does not compile and a
// switch over it is checked whole (kCount ends it). Beside each kind, what a caller does with it.
enum class ErrorKind {
  kNone,                // no kind: report the message; nothing decides on it
  kBusy,                // the service is at its limit: answer 503 with Retry-After, the client retries
  kClaimed,             // another process holds the folder's claim: say who (FolderClaimHolder), stop
  kCrossDevice,         // a rename across two file systems: it would be a copy; leave the file, say so
  kCsv,                 // a CSV file is not one this program can read or wrote: name it, change nothing
  kDamaged,             // a file's data cannot be decoded (a broken picture): say so; saving it again helps
  kEOF,                 // the normal end of the data: stop reading, nothing is wrong
  kEscapes,             // a path leads outside its root: refuse it as outside the folder
  kExists,              // the name is taken: pick another name or refuse, never write over it
  kInternal,            // a part raised where it should have answered: report it as that part's crash
  kInvalid,             // a value that cannot be used (two paths with no relation): refuse the call
  kInvalidArgument,     // a tool argument of the wrong type: refuse the call and name the argument
  kInvalidPath,         // a path that no file can have (a NUL byte, too long): refuse it, open nothing
  kInvalidRows,         // rows a workbook cannot hold: answer 400 with the reason
  kIO,                  // the system failed a read or write: report it; retrying may help
  kIsDirectory,         // a folder where a file was wanted: refuse, or read it as a folder if allowed
  kJSONSyntax,          // the text is not JSON: answer 400 / refuse the input
  kJSONType,            // a JSON value of the wrong type: answer 400 naming the member
  kJSONValue,           // a JSON number out of range: answer 400
  kLocked,              // the file is locked with a password (a Word file): say so; a copy without it reads
  kMissingProgram,      // a program the work needs is not installed: name the package to install
  kNoForm,              // the PDF has no form: say so; there is nothing to list or fill
  kNoIsolation,         // the kernel would not make the isolation a run asked for: run nothing, say why
  kNoText,              // the document holds no text at all: leave it out with a warning
  kNotDirectory,        // a file where a folder was wanted: refuse the folder
  kNotFound,            // nothing at the path: say it is missing (404 in the service)
  kNotMerged,           // a saved file changed underneath: nothing was saved, the caller retries
  kNotRegular,          // a FIFO, device or socket where a file was wanted: refuse, never read it
  kNothingToFill,       // no answer matched a field: say so; nothing was written
  kOutOfMemory,         // an allocation failed: this piece of work is given up, the rest goes on
  kOutsideWorkspace,    // a path outside the agent's workspace: refuse the call
  kPDFForm,             // the form library could not read the PDF: report it; the file is left alone
  kPDFInvalidPassword,  // the password does not open the PDF: ask for the right one
  kPDFLockUnsupported,  // a security handler, version or revision the reader lacks: say it is locked
  kPDFXrefNotFound,     // no cross-reference section where startxref points: repair the offset, retry
  kPermission,          // the system refused access: report it; changing rights may help
  kProgramFailed,       // an outside program ran and failed (its exit status): name it; repairing it may help
  kProgramSetup,        // an outside program is there but cannot run as set up (its data, a setting): say how
  kStopped,             // the program is stopping: the work was not done; write nothing, say so
  kTimeout,             // a deadline passed: give up this request; the client may retry
  kTooLarge,            // over a size cap: answer 413 / refuse the input with the cap
  kUnexpectedEOF,       // the data ended inside an item: the input is cut or damaged
  kCount,               // not a kind: the number of kinds, for tests that walk them
};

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
