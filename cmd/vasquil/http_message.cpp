// The service's HTTP messages and the one reader of a request's bytes, on Boost.Beast's parser.
#include "cmd/vasquil/http_message.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "internal/platform/strings.h"

namespace vasquil::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

template <typename Map>
std::string nthValue(const Map& m, const std::string& key, size_t id) {
  auto range = m.equal_range(key);
  for (auto it = range.first; it != range.second; ++it, --id) {
    if (id == 0) return it->second;
  }
  return "";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string Request::get_header_value(const std::string& key, size_t id) const {
  return nthValue(headers, key, id);
}

std::string Request::get_param_value(const std::string& key, size_t id) const {
  return nthValue(params, key, id);
}

bool Request::is_multipart_form_data() const {
  const std::string type = get_header_value("Content-Type");
  std::string_view media = TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return media.size() == 19 && ::strncasecmp(media.data(), "multipart/form-data", 19) == 0;
}

std::string Response::get_header_value(const std::string& key, size_t id) const {
  return nthValue(headers, key, id);
}

void Response::set_header(const std::string& key, const std::string& value) {
  headers.erase(key);
  headers.emplace(key, value);
}

void Response::set_content(const char* data, size_t size, const std::string& type) {
  body.assign(data, size);
  provider = nullptr;
  set_header("Content-Type", type);
}

void Response::set_content(std::string text, const std::string& type) {
  body = std::move(text);
  provider = nullptr;
  set_header("Content-Type", type);
}

void Response::set_content_provider(size_t size, const std::string& type, ContentProvider p) {
  body.clear();
  content_length = size;
  provider = std::move(p);
  set_header("Content-Type", type);
}

ssize_t StringBodySource::Read(char* buf, size_t size) {
  size_t n = std::min(size, body_.size() - at_);
  std::memcpy(buf, body_.data() + at_, n);
  at_ += n;
  return static_cast<ssize_t>(n);
}

std::string MultipartBoundary(std::string_view contentType) {
  size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    size_t next = contentType.find(';', at + 1);
    std::string_view param =
        TrimSpace(contentType.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    at = next;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || platform::Lower(TrimSpace(param.substr(0, eq))) != "boundary")
      continue;
    std::string_view value = TrimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

std::string DecodeURL(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

bool ParseSingleRange(std::string_view value, std::pair<int64_t, int64_t>* range) {
  value = TrimSpace(value);
  if (value.size() < 6 || ::strncasecmp(value.data(), "bytes=", 6) != 0) return false;
  value = TrimSpace(value.substr(6));
  size_t dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return false;
  auto number = [](std::string_view digits, int64_t* out) {
    digits = TrimSpace(digits);
    if (digits.empty()) {
      *out = -1;
      return true;
    }
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    *out = 0;
    for (char c : digits) *out = *out * 10 + (c - '0');
    return true;
  };
  int64_t first = 0, last = 0;
  if (!number(value.substr(0, dash), &first) || !number(value.substr(dash + 1), &last)) return false;
  if (first == -1 && last == -1) return false;
  *range = {first, last};
  return true;
}

// ---- The reader ------------------------------------------------------------------------

// Beast's parser with the service's receivers: the head goes into the Request, body bytes into
// the buffer the caller gives for each read. A limit of the service's own (a line, a count) is
// kept as a refusal and ends the parse with an error.
class RequestReader::Parser : public bhttp::basic_parser<true> {
 public:
  Parser(const Limits& limits, Request* req) : limits_(limits), req_(req) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.head, UINT32_MAX)));
    body_limit(limits.body);
  }

  // Where the next body bytes go.
  void Target(char* out, size_t size) {
    out_ = out;
    room_ = size;
    produced_ = 0;
  }
  size_t produced() const { return produced_; }
  int status = 0;
  std::string message;

 private:
  void refuse(int s, std::string m, beast::error_code& ec) {
    status = s;
    message = std::move(m);
    ec = bhttp::error::bad_value;
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    if (method.size() + target.size() + 12 > limits_.requestLine)
      return refuse(414, "request line too long", ec);
    req_->method = std::string(method);
    req_->target = std::string(target);
    req_->version = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (headDone_) {
      // A trailer line: read and dropped (no route reads one).
      if (++trailers_ > limits_.headerCount) return refuse(431, "chunked body: trailer too large", ec);
      return;
    }
    if (++fields_ > limits_.headerCount) return refuse(431, "request header fields too large", ec);
    // Cookies are never read; a browser sends every cookie of the host, other apps' too.
    if (f != bhttp::field::cookie && name.size() + value.size() + 4 > limits_.headerLine)
      return refuse(431, "request header fields too large", ec);
    if (f == bhttp::field::cookie) return;
    req_->headers.emplace(std::string(name), std::string(value));
  }

  void on_header_impl(beast::error_code&) override { headDone_ = true; }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}

  size_t take(beast::string_view body) {
    size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(out_ + produced_, body.data(), n);
    produced_ += n;
    room_ -= n;
    return n;
  }

  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return take(body); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return take(body);
  }

  void on_finish_impl(beast::error_code&) override {}

  const Limits& limits_;
  Request* req_;
  bool headDone_ = false;
  size_t fields_ = 0;
  size_t trailers_ = 0;
  char* out_ = nullptr;
  size_t room_ = 0;
  size_t produced_ = 0;
};

RequestReader::RequestReader(const Limits& limits)
    : limits_(limits), parser_(std::make_unique<Parser>(limits_, &request_)) {}

RequestReader::~RequestReader() = default;

void RequestReader::Append(std::string_view bytes) {
  // What was read goes before more is added, so the buffer holds only what is still unread
  // (never more than a head or a framing line and one read).
  if (at_ > 0 && at_ * 2 >= in_.size()) {
    in_.erase(0, at_);
    at_ = 0;
  }
  in_.append(bytes);
}

RequestReader::State RequestReader::refuse(int status, std::string message) {
  status_ = status;
  message_ = std::move(message);
  return State::Refused;
}

bool RequestReader::hasBody() const { return parser_->is_header_done() && !parser_->is_done(); }

bool RequestReader::chunked() const { return parser_->is_header_done() && parser_->chunked(); }

uint64_t RequestReader::bodyLength() const {
  if (!parser_->is_header_done()) return 0;
  const auto length = parser_->content_length_remaining();
  return length ? *length : UINT64_MAX;
}

bool RequestReader::bodyArrived() const {
  if (!parser_->is_header_done() || parser_->chunked()) return false;
  const auto length = parser_->content_length_remaining();
  return length && buffered() >= *length;
}

RequestReader::State RequestReader::ReadHead() {
  if (status_ != 0) return State::Refused;
  if (parser_->is_header_done()) return State::Done;
  auto pastLimit = [&] {
    // A request line that has not ended within the limit is the line's fault.
    const std::string_view head(in_.data() + at_, std::min(buffered(), limits_.head));
    return request_.method.empty() && head.find('\n') == std::string_view::npos
               ? refuse(414, "request line too long")
               : refuse(431, "request header fields too large");
  };
  if (headRead_ >= limits_.head) return pastLimit();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits_.head - headRead_, UINT32_MAX)));
  beast::error_code ec;
  if (!primed_) {
    // The parser is first shown the head's first bytes alone: from then on it parses the head
    // only once its end has come, so its verdict is the same however the bytes arrive.
    if (buffered() < 4) return State::More;
    primed_ = true;
    parser_->put(boost::asio::const_buffer(in_.data() + at_, 4), ec);
    if (ec && ec != bhttp::error::need_more) return refuse(400, "invalid request: " + ec.message());
    ec = {};
  }
  // Once the head's end is here the parser is shown the head alone, never the bytes after it:
  // what it makes of a line at the head's end must not depend on whether the body has come too.
  // The search goes on from where it stopped, so a head that dribbles in is searched once.
  const std::string_view unread(in_.data() + at_, buffered());
  const size_t from = endSought_ > 3 ? endSought_ - 3 : 0;
  const size_t end = unread.find("\r\n\r\n", from);
  // The head's end is looked for as CR LF CR LF alone: a line that ends in a bare line feed is
  // refused at once, rather than left to wait for an end that never comes.
  const size_t scanned = end == std::string_view::npos ? unread.size() : end + 4;
  for (size_t i = unread.find('\n', from); i < scanned; i = unread.find('\n', i + 1)) {
    if (i == 0 || unread[i - 1] != '\r')
      return refuse(400, "invalid request: a line of the head ends in a bare line feed");
  }
  endSought_ = unread.size();
  const size_t shown = end == std::string_view::npos ? unread.size() : end + 4;
  size_t used = parser_->put(boost::asio::const_buffer(unread.data(), shown), ec);
  at_ += used;
  headRead_ += used;
  if (used > 0) endSought_ = 0;
  if (parser_->status != 0) return refuse(parser_->status, parser_->message);
  if (ec == bhttp::error::need_more && end != std::string_view::npos) {
    return refuse(400, "invalid request: the head ends inside its request line or a field");
  }
  if (ec == bhttp::error::need_more) return headRead_ + buffered() > limits_.head ? pastLimit() : State::More;
  if (ec == bhttp::error::header_limit) return pastLimit();
  if (ec == bhttp::error::body_limit)
    return refuse(413, request_.is_multipart_form_data() ? kUploadTooLargeText : kBodyTooLargeText);
  if (ec == bhttp::error::bad_content_length) return refuse(400, "invalid Content-Length");
  if (ec == bhttp::error::bad_transfer_encoding) return refuse(501, "unsupported transfer encoding");
  if (ec) return refuse(400, "invalid request: " + ec.message());
  return checkHead();
}

// What the parser leaves to the service: the codings and lengths it takes, the target's form,
// and the query string.
RequestReader::State RequestReader::checkHead() {
  Request& req = request_;
  if (req.target.empty() || (req.target[0] != '/' && req.target != "*"))
    return refuse(400, "invalid request target");
  size_t q = req.target.find('?');
  req.path = DecodeURL(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) {
    std::string_view query = std::string_view(req.target).substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string key = DecodeURL(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : DecodeURL(pair.substr(eq + 1), true);
      req.params.emplace(std::move(key), std::move(value));
    }
  }
  size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (codings > 1 || (codings == 1 && platform::Lower(platform::Trimmed(
                                          req.get_header_value("Transfer-Encoding"))) != "chunked"))
    return refuse(501, "unsupported transfer encoding");
  for (size_t i = 0; i < req.get_header_value_count("Content-Encoding"); i++) {
    if (platform::Lower(platform::Trimmed(req.get_header_value("Content-Encoding", i))) != "identity")
      return refuse(415, "compressed request bodies are not accepted");
  }
  const bool upload = req.is_multipart_form_data();
  if (upload) {
    boundary_ = MultipartBoundary(req.get_header_value("Content-Type"));
    if (boundary_.size() > limits_.boundary) return refuse(400, "multipart: boundary too long");
  } else {
    parser_->body_limit(limits_.memoryBody);
    if (auto len = parser_->content_length(); len && *len > limits_.memoryBody)
      return refuse(413, kBodyTooLargeText);
  }
  return State::Done;
}

RequestReader::State RequestReader::ReadBody(char* out, size_t size, size_t* produced) {
  *produced = 0;
  if (status_ != 0) return State::Refused;
  while (true) {
    if (parser_->is_done()) return State::Done;
    if (*produced == size || buffered() == 0) return State::More;
    parser_->Target(out + *produced, size - *produced);
    beast::error_code ec;
    // The parser is shown one framing line's limit at a time, so a chunk-size line or a
    // trailer ends within it or not at all, however many bytes have come.
    const size_t window = std::min(buffered(), limits_.framingLine);
    size_t used = parser_->put(boost::asio::const_buffer(in_.data() + at_, window), ec);
    at_ += used;
    *produced += parser_->produced();
    if (parser_->status != 0) return refuse(parser_->status, parser_->message);
    if (ec == bhttp::error::need_more) {
      if (window == limits_.framingLine) return refuse(400, "chunked body: line too long");
      return State::More;
    }
    if (ec == bhttp::error::body_limit)
      return refuse(413, request_.is_multipart_form_data() ? kUploadTooLargeText : kBodyTooLargeText);
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
      return refuse(400, "chunked body: invalid chunk framing");
    if (ec) return refuse(400, "invalid request body: " + ec.message());
    if (used == 0 && !parser_->is_done()) return State::More;
  }
}

}  // namespace vasquil::http
