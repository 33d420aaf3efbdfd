// The request multiplexer, the conventions of the "/v1/" routes, the shared route functions,
// and the core routes: "/", "/static/", "/health", "/tool.json", "/v1/preview", "/v1/parse",
// "/v1/export" and "/v1/heal".
#include "cmd/vasquil/routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "cmd/vasquil/commands.h"
#include "cmd/vasquil/static_files.h"
#include "cmd/vasquil/toolcard.h"
#include "internal/export/xlsx.h"
#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/unicode.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/tools/heal.h"

namespace vasquil {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
namespace json = platform::json;

namespace {

std::string trimSpace(std::string_view s) { return std::string(platform::unicode::TrimSpace(s)); }

std::string toLower(std::string_view s) { return platform::unicode::ToLower(s); }

// The system's text for an error number, as the OS reports it in lower case
// ("no such file or directory").
std::string errnoText(int err) {
  std::string msg = std::generic_category().message(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)), err == ENOENT ? "not_found" : "");
}

// stat(2) with the error written as "stat PATH: reason".
Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return st;
}

// Lexical clean of a slash path, as path.Clean: no ".", ".." folded, no doubled "/"; "/" for
// an empty rooted path.
std::string cleanSlashPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = rooted ? "/" : ".";
  return out;
}

// The serving path of a request path: rooted, clean, keeping a final "/".
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string np = cleanSlashPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string escapePathForLocation(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void redirect(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  std::string location = escapePathForLocation(path);
  auto q = req.target.find('?');
  if (q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
  }
}

// Query-string escaping: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte "%XX".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The extension from the last "." of a path, lower-cased; none when a separator follows it.
std::string lowerExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return toLower(path.substr(i - 1));
  }
  return "";
}

// The first value of a query key, empty when absent.
std::string queryValue(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

std::string staticContentType(std::string_view name) {
  std::string ext = lowerExt(name);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// ---- Uploads --------------------------------------------------------------------------

// "name (n).ext" for the n-th file of one name (n >= 2); a leading dot is not an extension.
std::string numberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool sameFileContents(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  if (!fs::is_regular_file(b, ec2) || fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (na == 0 || !fa || !fb) return fa.eof() && fb.eof() && na == nb;
  }
}

// One upload on its way to disk: written under a hidden temporary name in the upload folder,
// then renamed under its own name without replacing a different file.
class UploadFile {
 public:
  ~UploadFile() { discard(); }

  platform::Status open(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir, errnoText(ec.value())));
    std::random_device rd;
    for (int attempt = 0; attempt < 16; attempt++) {
      std::string candidate = fmt::format("{}/.corvalen-upload-{:08x}{:08x}", dir, rd(), rd());
      // "x": never open a file that is already there.
      FILE* f = std::fopen(candidate.c_str(), "wbx");
      if (f != nullptr) {
        file_ = f;
        temp_ = candidate;
        return platform::OkStatus();
      }
      if (errno != EEXIST) return pathError("open", candidate, errno);
    }
    return Error(fmt::format("open {}: could not make a temporary upload file", dir));
  }

  bool write(const char* data, size_t n) {
    if (file_ == nullptr) return false;
    if (std::fwrite(data, 1, n, file_) != n) {
      error_ = pathError("write", temp_, errno);
      return false;
    }
    return true;
  }

  const Error& error() const { return error_; }

  // Closes the file and gives it its name in `dir`: the cleaned name, or the same file already
  // there under it, or the first "name (n).ext" that is free or holds the same bytes.
  Result<std::string> commit(const std::string& dir, const std::string& name) {
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) {
      int err = errno;
      std::string temp = temp_;
      discard();
      return pathError("close", temp, err);
    }
    for (int n = 1; n <= 1000; n++) {
      std::string target = dir + "/" + numberedName(name, n);
      platform::Status st = platform::RenameNoReplace(temp_, target);
      if (st.ok()) {
        temp_.clear();
        return target;
      }
      if (!platform::Is(st.error(), "exists")) {
        discard();
        return st.error();
      }
      if (sameFileContents(temp_, target)) {
        discard();
        return target;
      }
    }
    discard();
    return Error(fmt::format("too many uploads named {}", name));
  }

  void discard() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    if (!temp_.empty()) {
      std::remove(temp_.c_str());
      temp_.clear();
    }
  }

 private:
  FILE* file_ = nullptr;
  std::string temp_;
  Error error_;
};

// The boundary parameter of a multipart Content-Type, empty when missing.
bool hasMultipartBoundary(const std::string& contentType) {
  auto pos = toLower(contentType).find("boundary=");
  if (pos == std::string::npos) return false;
  std::string b = trimSpace(contentType.substr(pos + 9));
  if (!b.empty() && b.front() == '"') b.erase(0, 1);
  return !b.empty() && b != "\"";
}

Result<DocumentRequest> readMultipartDocument(const httplib::Request& req, RequestBody& body,
                                              const std::string& uploadDir) {
  if (!hasMultipartBoundary(req.get_header_value("Content-Type"))) {
    return Error("multipart: no multipart boundary param in Content-Type");
  }
  if (req.has_header("Content-Length")) {
    auto len = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    if (len > kMaxRequestBody) return Error("multipart: http: request body too large");
  }
  enum class PartKind { Ignore, File, Value };
  PartKind kind = PartKind::Ignore;
  std::map<std::string, std::string> values;  // first value of each form field
  std::string* value = nullptr;
  bool haveFile = false;
  std::string fileName;
  UploadFile upload;
  Error failure;
  bool failed = false;

  bool ok = body.ReadMultipart(
      [&](const httplib::MultipartFormData& part) {
        kind = PartKind::Ignore;
        value = nullptr;
        if (part.filename.empty()) {
          if (!values.count(part.name)) {
            value = &values[part.name];
            kind = PartKind::Value;
          }
        } else if (part.name == "file" && !haveFile) {
          platform::Status st = upload.open(uploadDir);
          if (!st.ok()) {
            failure = st.error();
            failed = true;
            return false;
          }
          haveFile = true;
          fileName = part.filename;
          kind = PartKind::File;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        if (kind == PartKind::File) {
          if (!upload.write(data, n)) {
            failure = upload.error();
            failed = true;
            return false;
          }
        } else if (kind == PartKind::Value && value != nullptr) {
          value->append(data, n);
        }
        return true;
      });
  if (failed) return failure;
  if (!ok) return Error("multipart: the form data is malformed, too large or cut short");

  auto formValue = [&](const char* key) {
    if (req.has_param(key)) return req.get_param_value(key);
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  DocumentRequest out;
  std::string path = trimSpace(formValue("path"));
  out.includeRaw = toLower(formValue("include_raw")) == "true";
  if (haveFile) {
    auto stored = upload.commit(uploadDir, sanitizeFilename(fileName));
    if (!stored) return stored.error();
    out.path = *stored;
    return out;
  }
  if (path.empty()) return Error("provide form field path or file upload");
  out.path = path;
  return out;
}

const char* jsonKindName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Result<DocumentRequest> readJSONDocument(RequestBody& body) {
  auto text = body.ReadAll();
  if (!text) return platform::Wrap("json body", text.error());
  auto v = decodeFirstJSONValue(*text);
  if (!v) return platform::Wrap("json body", v.error());
  DocumentRequest out;
  if (v->is_null()) return Error("path is required");
  if (!v->is_object()) {
    return Error(fmt::format("json body: json: cannot unmarshal {} into Go value of type struct", jsonKindName(*v)));
  }
  std::string path;
  if (const json::Value* p = json::Field(*v, "path"); p != nullptr && !p->is_null()) {
    if (!p->is_string()) {
      return Error(fmt::format("json body: json: cannot unmarshal {} into Go struct field .path of type string",
                               jsonKindName(*p)));
    }
    path = p->get<std::string>();
  }
  if (const json::Value* r = json::Field(*v, "include_raw"); r != nullptr && !r->is_null()) {
    if (!r->is_boolean()) {
      return Error(fmt::format("json body: json: cannot unmarshal {} into Go struct field .include_raw of type bool",
                               jsonKindName(*r)));
    }
    out.includeRaw = r->get<bool>();
  }
  if (trimSpace(path).empty()) return Error("path is required");
  out.path = path;
  return out;
}

// ---- Core route handlers ----------------------------------------------------------------

void serveIndex(httplib::Response& res) {
  auto page = FindStaticFile("index.html");
  if (!page) return writePlainError(res, 500, "missing UI");
  res.status = 200;
  res.set_content(page->data(), page->size(), "text/html; charset=utf-8");
}

void handleRoot(const httplib::Request& req, httplib::Response& res, RequestBody&) {
  if (req.path == "/" || req.path == "/index.html") return serveIndex(res);
  writePlainError(res, 404, "404 page not found");
}

void handleStatic(const httplib::Request& req, httplib::Response& res, RequestBody&) {
  std::string name = req.path.substr(std::string_view("/static/").size());
  if (name.empty()) return serveIndex(res);
  if (name == "index.html") return redirect(req, res, "./");
  auto file = name.find('/') == std::string::npos ? FindStaticFile(name) : std::nullopt;
  if (!file) return writePlainError(res, 404, "404 page not found");
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(file->data(), file->size(), staticContentType(name));
}

void handleHealth(const httplib::Request&, httplib::Response& res, RequestBody&) {
  json::Value v = json::Value::object();
  v["id"] = "corvalen";
  v["ok"] = true;
  v["service"] = "corvalen";
  v["version"] = "1.1.0";
  writeJSON(res, v);
}

void handleToolJSON(const httplib::Request&, httplib::Response& res, RequestBody&) {
  std::string_view text = builtinToolDescription();
  res.status = 200;
  res.set_content(text.data(), text.size(), "application/json");
}

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Serves one file in pieces, with Last-Modified / If-Modified-Since and byte ranges.
void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const std::string& contentType) {
  auto st = statPath(path);
  if (!st || !S_ISREG(st->st_mode)) return writePlainError(res, 404, "not found");
  const size_t size = static_cast<size_t>(st->st_size);
  const time_t mtime = st->st_mtime;
  res.set_header("Last-Modified", httpDate(mtime));
  res.set_header("Accept-Ranges", "bytes");
  std::string ims = req.get_header_value("If-Modified-Since");
  if (!ims.empty() && req.ranges.empty()) {
    struct tm tm {};
    if (strptime(ims.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) != nullptr && mtime <= timegm(&tm)) {
      res.status = 304;
      return;
    }
  }
  for (const auto& r : req.ranges) {
    bool bad = r.first == -1 ? (r.second <= 0) : (static_cast<size_t>(r.first) >= size ||
                                                   (r.second != -1 && r.second < r.first));
    if (bad) {
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return writePlainError(res, 416, "invalid range: failed to overlap");
    }
  }
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) return writePlainError(res, 404, "not found");
  res.set_content_provider(size, contentType, [in](size_t offset, size_t length, httplib::DataSink& sink) {
    std::vector<char> buf(std::min<size_t>(length, 1 << 16));
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset));
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in->gcount();
    if (n <= 0) return false;
    return sink.write(buf.data(), static_cast<size_t>(n));
  });
}

}  // namespace

// ---- RequestBody -------------------------------------------------------------------------

RequestBody::RequestBody(const httplib::Request& req, const httplib::ContentReader* reader)
    : req_(req), reader_(reader), hasBody_(HasBody(req)) {}

bool RequestBody::HasBody(const httplib::Request& req) {
  if (toLower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
  std::string len = trimSpace(req.get_header_value("Content-Length"));
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

bool RequestBody::multipart() const { return req_.is_multipart_form_data(); }

namespace {

// Whether a declared Content-Length already says the body is over the limit.
bool declaredTooLarge(const httplib::Request& req) {
  std::string len = trimSpace(req.get_header_value("Content-Length"));
  if (len.empty()) return false;
  errno = 0;
  unsigned long long n = std::strtoull(len.c_str(), nullptr, 10);
  return errno == ERANGE || n > kMaxRequestBody;
}

}  // namespace

Result<std::string> RequestBody::ReadAll() {
  if (consumed_) return Error("http: request body already read");
  consumed_ = true;
  if (!hasBody_) return std::string();
  if (reader_ == nullptr) return Error("http: request body unavailable");
  if (multipart()) {
    // The server hands a multipart body over part by part only.
    return Error("unexpected multipart body");
  }
  if (declaredTooLarge(req_)) return Error("http: request body too large");
  std::string out;
  bool tooLarge = false;
  bool ok = (*reader_)([&](const char* data, size_t n) {
    if (out.size() + n > kMaxRequestBody) {
      tooLarge = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  if (tooLarge) return Error("http: request body too large");
  if (!ok) return Error("unexpected EOF");
  drained_ = true;
  return out;
}

bool RequestBody::ReadMultipart(httplib::MultipartContentHeader header, httplib::ContentReceiver data) {
  if (!multipart() || consumed_ || reader_ == nullptr || !hasBody_) return false;
  consumed_ = true;
  if (declaredTooLarge(req_)) return false;
  // Chunked and compressed bodies declare no size: count what arrives.
  size_t total = 0;
  bool ok = (*reader_)(std::move(header), [&](const char* bytes, size_t n) {
    total += n;
    if (total > kMaxRequestBody) return false;
    return data(bytes, n);
  });
  if (ok) drained_ = true;
  return ok;
}

// ---- Mux ---------------------------------------------------------------------------------

void Mux::Handle(const std::string& pattern, RouteHandler handler) {
  if (pattern.empty() || pattern[0] != '/' || !handler) {
    platform::log::Printf("route {}: invalid pattern or handler", pattern);
    return;
  }
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    platform::log::Printf("route {}: registered twice; the first handler stays", pattern);
  }
}

void Mux::Serve(const httplib::Request& req, httplib::Response& res, RequestBody& body) const {
  std::string clean = cleanRequestPath(req.path);
  if (clean != req.path) return redirect(req, res, clean);
  if (auto it = routes_.find(req.path); it != routes_.end()) return it->second(req, res, body);
  if (req.path.back() != '/' && routes_.count(req.path + "/")) return redirect(req, res, req.path + "/");
  const RouteHandler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() == '/' && pattern.size() > bestLen && req.path.compare(0, pattern.size(), pattern) == 0) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best != nullptr) return (*best)(req, res, body);
  writePlainError(res, 404, "404 page not found");
}

// ---- Conventions -------------------------------------------------------------------------

void writePlainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string text(message);
  text += '\n';
  res.set_content(text, "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const json::Value& value, int status) {
  res.status = status;
  res.set_content(json::Encode(value), "application/json");
}

bool allowMethod(const httplib::Request& req, httplib::Response& res, std::string_view method) {
  if (req.method == method) return true;
  writePlainError(res, 405, method == "GET" ? "GET only" : "POST only");
  return false;
}

bool allowGetOrPost(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" || req.method == "POST") return true;
  writePlainError(res, 405, "GET or POST only");
  return false;
}

Result<json::Value> decodeFirstJSONValue(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) i++;
  if (i == text.size()) return Error("EOF");
  size_t start = i;
  size_t end = text.size();
  char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool inString = false;
    bool complete = false;
    for (; i < text.size(); i++) {
      char ch = text[i];
      if (inString) {
        if (ch == '\\') {
          i++;
        } else if (ch == '"') {
          inString = false;
          if (depth == 0) {
            complete = true;
            break;
          }
        }
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        depth++;
      } else if (ch == '}' || ch == ']') {
        if (--depth <= 0) {
          complete = true;
          break;
        }
      }
    }
    if (complete) end = i + 1;
  } else {
    while (i < text.size() && !isSpace(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
      i++;
    }
    end = i;
  }
  auto v = json::Parse(text.substr(start, end - start));
  if (!v && end == text.size() && (c == '{' || c == '[' || c == '"') &&
      v.error().message() == "unexpected end of JSON input") {
    return Error("unexpected EOF");
  }
  return v;
}

bool decodeJSONBody(RequestBody& body, httplib::Response& res, json::Value* out) {
  auto text = body.ReadAll();
  if (!text) {
    writePlainError(res, 400, "invalid JSON");
    return false;
  }
  auto v = decodeFirstJSONValue(*text);
  if (!v) {
    writePlainError(res, 400, "invalid JSON");
    return false;
  }
  *out = std::move(*v);
  return true;
}

// ---- Shared route functions ----------------------------------------------------------------

Result<std::string> safeLocalFolder(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return Error("folder path required and must exist");
  std::string abs = platform::AbsPath(t);
  auto st = statPath(abs);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) return Error("folder path required and must exist");
  return abs;
}

Result<std::string> safeUploadPath(const std::string& uploadDir, const std::string& path) {
  const Error outside("outside upload dir");
  std::string dir = platform::AbsPath(uploadDir);
  std::string abs = platform::AbsPath(path);
  auto inside = [](const fs::path& base, const fs::path& p) {
    auto b = base.begin(), q = p.begin();
    for (; b != base.end(); ++b, ++q) {
      if (b->empty()) continue;  // a final "/" of the base
      if (q == p.end() || *b != *q) return false;
    }
    return true;
  };
  if (!inside(fs::path(dir), fs::path(abs))) return outside;
  auto st = statPath(abs);
  if (!st) return st.error();
  std::error_code ec1, ec2;
  fs::path realDir = fs::canonical(dir, ec1);
  fs::path realPath = fs::canonical(abs, ec2);
  if (ec1 || ec2 || !inside(realDir, realPath)) return outside;
  return abs;
}

void openBrowser(const std::string& target) {
  if (target.empty()) return;
  // A target that begins with "-" would read as an option of the opener.
  std::string arg = target[0] == '-' ? "./" + target : target;
  (void)platform::StartProgram("xdg-open", {arg});
}

bool noOpenBrowser() {
  for (const char* name : {"GORRIN_NO_OPEN_BROWSER", "CORVALEN_NO_OPEN_BROWSER"}) {
    std::string v = toLower(trimSpace(platform::Getenv(name)));
    if (v == "1" || v == "true" || v == "yes") return true;
  }
  return false;
}

// ---- Documents of /v1/parse and /v1/heal ---------------------------------------------------

std::string sanitizeFilename(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] == '/' || name[end - 1] == '\\')) end--;
  std::string_view base = name.substr(0, end);
  size_t sep = base.find_last_of("/\\");
  if (sep != std::string_view::npos) base = base.substr(sep + 1);
  std::string out;
  for (char c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) {
      out += '_';
    } else {
      out += c;
    }
  }
  constexpr size_t kMaxName = 200;
  if (out.size() > kMaxName) {
    std::string ext;
    size_t dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= 20) ext = out.substr(dot);
    size_t keep = kMaxName - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) keep--;  // whole characters only
    out = out.substr(0, keep) + ext;
  }
  if (out.empty() || out == "." || out == "..") return "upload.bin";
  return out;
}

Result<DocumentRequest> readPathFromRequest(const httplib::Request& req, RequestBody& body,
                                            const std::string& uploadDir) {
  if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0) {
    return readMultipartDocument(req, body, uploadDir);
  }
  return readJSONDocument(body);
}

Result<std::string> enrichParseResponse(const std::string& toolOutput, const std::string& path) {
  auto v = json::Parse(toolOutput);
  if (!v) return v.error();
  if (!v->is_object()) return Error("json: cannot unmarshal " + std::string(jsonKindName(*v)) + " into Go value of type map[string]interface {}");
  json::Value out = std::move(*v);
  out["path"] = path;
  std::string ext = lowerExt(path);
  if (ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp") {
    out["preview_kind"] = "image";
    out["preview_url"] = "/v1/preview?path=" + queryEscape(path);
  } else {
    out["preview_kind"] = "text";
    out.erase("preview_url");
  }
  json::SortKeys(out);
  return json::Marshal(out);
}

void writeToolResult(httplib::Response& res, const tools::ToolResult& result) {
  if (result.success) {
    res.status = 200;
    res.set_content(result.output, "application/json");
    return;
  }
  json::Value v = json::Value::object();
  v["error"] = result.error;
  writeJSON(res, v, 422);
}

std::string uploadFolder() { return defaultOutputDir() + "/api-uploads"; }

std::shared_ptr<Mux> configureHTTPServer(const std::string& packName) {
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  const std::string uploadDir = uploadFolder();
  auto mux = std::make_shared<Mux>();

  mux->Handle("/", handleRoot);
  mux->Handle("/static/", handleStatic);
  mux->Handle("/health", handleHealth);
  mux->Handle("/tool.json", handleToolJSON);

  mux->Handle("/v1/preview", [uploadDir](const httplib::Request& req, httplib::Response& res, RequestBody&) {
    if (!allowMethod(req, res, "GET")) return;
    auto path = safeUploadPath(uploadDir, trimSpace(queryValue(req, "path")));
    if (!path) return writePlainError(res, 404, "not found");
    std::string ext = lowerExt(*path);
    std::string type;
    if (ext == ".pdf") type = "application/pdf";
    else if (ext == ".png") type = "image/png";
    else if (ext == ".gif") type = "image/gif";
    else if (ext == ".jpg" || ext == ".jpeg") type = "image/jpeg";
    else if (ext == ".webp") type = "image/webp";
    else return writePlainError(res, 415, "unsupported preview type");
    serveFile(req, res, *path, type);
  });

  mux->Handle("/v1/parse", [registry, uploadDir, packName](const httplib::Request& req, httplib::Response& res,
                                                             RequestBody& body) {
    if (!allowMethod(req, res, "POST")) return;
    auto doc = readPathFromRequest(req, body, uploadDir);
    if (!doc) return writePlainError(res, 400, doc.error().message());
    std::string pack = queryValue(req, "pack");
    if (pack.empty()) pack = packName;
    if (pack.empty()) pack = platform::Getenv("CORVALEN_PACKS");
    json::Value args = json::Value::object();
    args["path"] = doc->path;
    args["include_raw"] = doc->includeRaw ? "true" : "false";
    args["pack"] = pack;
    tools::ToolResult result = registry->Dispatch("document_parse", std::move(args));
    if (!result.success) return writeToolResult(res, result);
    auto answer = enrichParseResponse(result.output, doc->path);
    if (!answer) return writeToolResult(res, result);
    res.status = 200;
    res.set_content(*answer, "application/json");
  });

  mux->Handle("/v1/export", [](const httplib::Request& req, httplib::Response& res, RequestBody& body) {
    if (!allowMethod(req, res, "POST")) return;
    if (toLower(queryValue(req, "format")) != "xlsx") {
      return writePlainError(res, 400, "only format=xlsx is supported");
    }
    auto text = body.ReadAll();
    auto rows = text ? xport::RowsFromJSON(*text) : Result<std::vector<xport::Row>>(text.error());
    if (!rows) return writePlainError(res, 400, "expected JSON array of table rows");
    auto book = xport::BuildXLSX(*rows);
    if (!book) return writePlainError(res, 500, book.error().message());
    res.status = 200;
    res.set_content(*book, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  });

  registerExportRoutes(*mux, uploadDir);
  registerTidyRoutes(*mux);
  registerWatchRoutes(*mux);
  registerTaxpackRoutes(*mux);
  registerBudgetRoutes(*mux);
  registerFormRoutes(*mux);
  registerBrowseRoutes(*mux);

  mux->Handle("/v1/heal", [uploadDir](const httplib::Request& req, httplib::Response& res, RequestBody& body) {
    if (!allowMethod(req, res, "POST")) return;
    auto doc = readPathFromRequest(req, body, uploadDir);
    if (!doc) return writePlainError(res, 400, doc.error().message());
    std::string outDir = queryValue(req, "out_dir");
    if (outDir.empty()) outDir = defaultOutputDir();
    tools::HealReport report = tools::HealDocument(doc->path, outDir);
    res.status = report.succeeded ? 200 : 422;
    res.set_content(json::Encode(report.ToJSON(), true), "application/json");
  });

  return mux;
}

}  // namespace vasquil
