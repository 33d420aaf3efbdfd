// The service's HTTP messages: the request and answer the routes see, the source a request's
// body is read from, and the one reader of a request's bytes (head, framing and body), built on
// the HTTP parser of Boost.Beast with the service's limits as its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vasquil {

// The largest request body the service reads into memory (the rows of a workbook export, form
// values): 64 MiB.
inline constexpr size_t kMaxRequestBody = 64u << 20;
// The largest body of a JSON request that names what to work on (a path, a folder, a plan's
// choices, a profile): such a request is kilobytes.
inline constexpr size_t kMaxJSONBody = 1u << 20;
// The largest multipart upload, whose file part goes to disk as it arrives: 4 GiB.
inline constexpr uint64_t kMaxUploadBody = uint64_t{4} << 30;
// The error of an upload past kMaxUploadBody (kind "too_large"), answered with 413.
inline constexpr const char* kUploadTooLargeText = "multipart: request body too large (more than 4 GiB)";
// The error of any other body past its limit (kMaxRequestBody or kMaxJSONBody).
inline constexpr const char* kBodyTooLargeText = "http: request body too large";

}  // namespace vasquil

namespace vasquil::http {

// Header names compare without regard to case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;
// Byte ranges as asked: {first, last}, -1 for a side left open ("bytes=-5" is {-1, 5}).
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

struct Request {
  std::string method;
  std::string target;  // as sent: the path and the query string
  std::string path;    // the target's path, percent-decoded
  Headers headers;
  Params params;     // the query string, decoded ("+" a space)
  Ranges ranges;     // the one range of a Range header, for the routes that answer ranges
  int version = 11;  // of the request line: 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote_addr;
  int remote_port = 0;

  bool has_header(const std::string& key) const { return headers.count(key) != 0; }
  // The `id`th value of the header, empty when there is none.
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  size_t get_header_value_count(const std::string& key) const { return headers.count(key); }
  void set_header(const std::string& key, const std::string& value) { headers.emplace(key, value); }
  bool has_param(const std::string& key) const { return params.count(key) != 0; }
  std::string get_param_value(const std::string& key, size_t id = 0) const;
  // The media type of the Content-Type (before any ";", without white space around it) is
  // "multipart/form-data", compared without regard to case as media types are.
  bool is_multipart_form_data() const;
};

// Where a file answer writes its pieces.
struct DataSink {
  std::function<bool(const char* data, size_t size)> write;
};
// Writes `length` bytes of an answer from `offset` on into the sink; false to stop.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;

struct Response {
  int status = -1;
  Headers headers;
  std::string body;
  // A file answer: its size, and what writes it piece by piece (instead of `body`).
  size_t content_length = 0;
  ContentProvider provider;

  bool has_header(const std::string& key) const { return headers.count(key) != 0; }
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  // Sets a header, replacing any earlier value of it.
  void set_header(const std::string& key, const std::string& value);
  void set_content(const char* data, size_t size, const std::string& type);
  void set_content(std::string text, const std::string& type);
  void set_content_provider(size_t size, const std::string& type, ContentProvider p);
};

// The head of one part of a multipart body.
struct MultipartFormData {
  std::string name;
  std::string content;  // unused: part bytes go to the data receiver
  std::string filename;
  std::string content_type;
};
using ContentReceiver = std::function<bool(const char* data, size_t size)>;
using MultipartContentHeader = std::function<bool(const MultipartFormData& part)>;

// The body of one request as it arrives, decoded from its framing.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `size` bytes of the body into `buf`: their count, 0 at the body's end, -1 when the
  // body cannot be read (the client went away or was too slow, or its framing is refused).
  virtual ssize_t Read(char* buf, size_t size) = 0;
  // Refuses the request for its body with this answer, which then replaces the route's.
  virtual void Refuse(int status, std::string message) = 0;
  // Whether the rest of the body has come, so that reading it waits for no client.
  virtual bool Arrived() const { return true; }
};

// A body held whole in memory (tests, the fuzz targets).
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  ssize_t Read(char* buf, size_t size) override;
  void Refuse(int status, std::string message) override { refusal_ = {status, std::move(message)}; }
  const std::pair<int, std::string>& refusal() const { return refusal_; }

 private:
  std::string body_;
  size_t at_ = 0;
  std::pair<int, std::string> refusal_{0, ""};
};

// The limits of a request's head, and of the body's framing.
struct Limits {
  size_t head = 64 << 10;                 // the request line and every header line, with their line ends
  size_t requestLine = 8 << 10;           // the request line
  size_t headerLine = 8 << 10;            // one header line, Cookie aside (bounded by `head` alone)
  size_t headerCount = 100;               // header lines; trailer lines of a chunked body too
  size_t framingLine = 64 << 10;          // a chunk-size line with its extensions, or the trailer section
  uint64_t body = kMaxUploadBody;         // a multipart upload
  uint64_t memoryBody = kMaxRequestBody;  // any other body
  size_t boundary = 200;                  // a multipart boundary
};

// Reads one request from its bytes, as they come: the head first, then the body decoded from
// its framing (a length, or chunks with their trailer). Each byte is read once, by the parser;
// no request text is matched by a pattern. A refusal carries its status and message.
class RequestReader {
 public:
  explicit RequestReader(const Limits& limits = Limits());
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class State { More, Done, Refused };

  // More bytes of the connection.
  void Append(std::string_view bytes);
  // Reads the head from what has come: More until it is whole, then Done (request() holds it)
  // or Refused.
  State ReadHead();
  // After the head: up to `size` bytes of the body into `out` (*produced), from what has come.
  // More when it needs more bytes first (nothing produced), Done at the body's end, Refused.
  State ReadBody(char* out, size_t size, size_t* produced);

  const Request& request() const { return request_; }
  Request& request() { return request_; }
  bool hasBody() const;
  bool chunked() const;
  // After the head: the declared length of the body not read yet (UINT64_MAX when chunked), and
  // whether all of it has come, so that reading it waits for nothing.
  uint64_t bodyLength() const;
  bool bodyArrived() const;
  // The boundary of a multipart body, unquoted ("" for none).
  const std::string& boundary() const { return boundary_; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  // The bytes appended and not read yet.
  size_t buffered() const { return in_.size() - at_; }

 private:
  class Parser;
  State refuse(int status, std::string message);
  State checkHead();

  Limits limits_;
  std::unique_ptr<Parser> parser_;
  std::string in_;
  size_t at_ = 0;
  size_t headRead_ = 0;   // bytes of the head the parser has taken
  bool primed_ = false;   // the parser has been shown the head's first bytes
  size_t endSought_ = 0;  // bytes of the unread input already searched for the head's end
  Request request_;
  std::string boundary_;
  int status_ = 0;
  std::string message_;
};

// The boundary of a multipart Content-Type ("multipart/form-data; boundary=B; charset=utf-8"),
// unquoted; empty when there is none. Parameters may come in any order.
std::string MultipartBoundary(std::string_view contentType);

// The text without the spaces and tabs around it (the white space of a header value).
std::string_view TrimSpace(std::string_view v);

// Percent-decodes a path ("+" stays) or, with `plusIsSpace`, a query value.
std::string DecodeURL(std::string_view text, bool plusIsSpace);

// The one range of a Range value ("bytes=0-9", "bytes=5-", "bytes=-5"); false for anything else
// (several ranges, another unit, text that is no range), which is then served whole.
bool ParseSingleRange(std::string_view value, std::pair<int64_t, int64_t>* range);

}  // namespace vasquil::http
