// The request multiplexer, the conventions every "/v1/" route follows, and the route functions
// that feature routes share (folder and upload checks, the browser opener).
#include "cmd/vasquil/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "cmd/vasquil/commands.h"
#include "cmd/vasquil/multipart.h"
#include "cmd/vasquil/route_helpers.h"
#include "cmd/vasquil/static_files.h"
#include "cmd/vasquil/toolcard.h"
#include "internal/export/xlsx.h"
#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/heal.h"
#include "internal/tools/ledger/folder_helpers.h"

namespace vasquil {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
namespace json = platform::json;

namespace {

// The serving path of a request path: rooted, clean, keeping a final "/".
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string np = platform::CleanPath(rooted);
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

}  // namespace

void redirect(const http::Request& req, http::Response& res, const std::string& path) {
  std::string location = escapePathForLocation(path);
  auto q = req.target.find('?');
  if (q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
  }
}

// stat(2) with the error written as "stat PATH: reason".
Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::PathError("stat", path, errno);
  return st;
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

// The first value of a query key, empty when absent.
std::string queryValue(const http::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

std::string staticContentType(std::string_view name) {
  std::string ext = platform::LowerExt(name);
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

// ---- RequestBody -------------------------------------------------------------------------

namespace {

// What every request body of the service holds of kBodyBudget now.
std::atomic<uint64_t> gBodyBytesHeld{0};

// Waited on by work that waits for room in the budget; told when a request gives its room back.
std::mutex gBudgetMu;
std::condition_variable gBudgetFreed;

// The room that work waiting now needs in all: bodies do not grow into it.
std::atomic<uint64_t> gWorkWanted{0};

// Turns away slow bodies that hold room (set once by the service, before it serves).
std::function<uint64_t(uint64_t)> gMakeRoom;

// The service's view of a wait on this thread (see SetBodyWaitState).
thread_local BodyWaitState* tWaitState = nullptr;

// What requests on this thread waited for room in the budget, in all.
thread_local std::chrono::steady_clock::duration tBodyWait{};

// Set by the connection's reader when the body it was reading on this thread stopped arriving.
thread_local bool tBodyTimedOut = false;

}  // namespace

void noteBodyTimeout() { tBodyTimedOut = true; }

RequestBody::RequestBody(const http::Request& req, http::BodySource* source)
    : req_(req), source_(source), hasBody_(HasBody(req)) {
  tBodyTimedOut = false;
}

bool RequestBody::timedOut() const { return tBodyTimedOut; }

RequestBody::~RequestBody() {
  if (taken_ == 0) return;
  // The room goes back before the service stops counting it as on its way back, so that it
  // never turns away more bodies than the room that is missing.
  gBodyBytesHeld.fetch_sub(taken_);
  if (tWaitState != nullptr) tWaitState->held.store(0);
  std::lock_guard<std::mutex> lock(gBudgetMu);
  gBudgetFreed.notify_all();
}

std::chrono::steady_clock::duration BodyWaitOnThisThread() { return tBodyWait; }

void SetBodyWaitState(BodyWaitState* state) { tWaitState = state; }

void WakeBodyWaiters() {
  std::lock_guard<std::mutex> lock(gBudgetMu);
  gBudgetFreed.notify_all();
}

void SetRoomMaker(std::function<uint64_t(uint64_t)> makeRoom) { gMakeRoom = std::move(makeRoom); }

platform::Status RequestBody::HoldForWork(uint64_t bytes, std::chrono::milliseconds wait) {
  constexpr uint64_t kCeiling = kBodyBudget - kKeptForBodies;
  bytes = std::min(bytes, kMaxWorkHold);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + wait;
  struct waited {
    std::chrono::steady_clock::time_point start;
    uint64_t wanted = 0;  // what this wait adds to gWorkWanted
    ~waited() {
      gWorkWanted.fetch_sub(wanted);
      tBodyWait += std::chrono::steady_clock::now() - start;
      if (tWaitState != nullptr) tWaitState->waiting.store(false);
    }
  } counted{start};
  std::unique_lock<std::mutex> lock(gBudgetMu);
  while (true) {
    platform::Status held = holdUnder(bytes, kCeiling);
    if (held || !platform::Is(held.error(), platform::ErrorKind::kBusy)) return held;
    if (tWaitState != nullptr) tWaitState->waiting.store(true);
    const bool turnedAway = tWaitState != nullptr && tWaitState->giveUp.load();
    if (turnedAway || platform::StopRequested() || std::chrono::steady_clock::now() >= until)
      return Error("service busy: too many documents being read at once", platform::ErrorKind::kBusy);
    const uint64_t missing = moreFor(bytes);
    if (counted.wanted == 0) {
      // From now on bodies on their way leave this room alone.
      counted.wanted = missing;
      gWorkWanted.fetch_add(missing);
    }
    // Bodies that hold room and bring their bytes slowly give it back: they are turned away (the
    // service asks for what is still missing beyond what is already on its way back).
    const uint64_t used = gBodyBytesHeld.load();
    if (gMakeRoom && used + missing > kCeiling) {
      lock.unlock();
      gMakeRoom(used + missing - kCeiling);
      lock.lock();
    }
    // Woken as room comes back; looked at again now and then all the same.
    gBudgetFreed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

platform::Status RequestBody::Hold(uint64_t bytes) {
  // A body that has come whole is about to be served: it may take the whole budget.
  if (source_ == nullptr || source_->Arrived()) return holdUnder(bytes, kBodyBudget);
  // One still on its way leaves the last of the budget to those, and while work waits for room
  // it grows only below what the work would leave with that room taken.
  uint64_t ceiling = kBodyBudget - kKeptForWholeBodies;
  if (const uint64_t wanted = gWorkWanted.load(); wanted > 0) {
    const uint64_t workCeiling = kBodyBudget - kKeptForBodies;
    ceiling = std::min(ceiling, workCeiling - std::min(wanted, workCeiling));
  }
  return holdUnder(bytes, ceiling);
}

uint64_t RequestBody::moreFor(uint64_t bytes) const {
  if (bytes <= taken_) return 0;
  constexpr uint64_t kStep = 1u << 20;
  return std::min(kBodyBudget - std::min(kBodyBudget, taken_), (bytes - taken_ + kStep - 1) / kStep * kStep);
}

platform::Status RequestBody::holdUnder(uint64_t bytes, uint64_t ceiling) {
  if (bytes <= taken_) return platform::OkStatus();
  if (bytes > kBodyBudget) return Error(kBodyTooLargeText, platform::ErrorKind::kTooLarge);
  uint64_t more = moreFor(bytes);
  uint64_t held = gBodyBytesHeld.load();
  while (true) {
    if (held + more > ceiling)
      return Error("service busy: too many request bodies at once", platform::ErrorKind::kBusy);
    if (gBodyBytesHeld.compare_exchange_weak(held, held + more)) break;
  }
  taken_ += more;
  if (tWaitState != nullptr) tWaitState->held.store(taken_);
  return platform::OkStatus();
}

void writeBodyError(http::Response& res, const platform::Error& e, std::string_view otherwise) {
  if (platform::Is(e, platform::ErrorKind::kBusy)) {
    writePlainError(res, 503, e.message());
    res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
  } else if (platform::Is(e, platform::ErrorKind::kTooLarge)) {
    writePlainError(res, 413, e.message());
  } else if (platform::Is(e, platform::ErrorKind::kTimeout)) {
    writePlainError(res, 408, e.message());
  } else {
    writePlainError(res, 400, otherwise.empty() ? std::string_view(e.message()) : otherwise);
  }
}

bool RequestBody::HasBody(const http::Request& req) {
  if (platform::Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos)
    return true;
  std::string len = platform::Trimmed(req.get_header_value("Content-Length"));
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

bool RequestBody::multipart() const { return req_.is_multipart_form_data(); }

bool declaredTooLarge(const http::Request& req, unsigned long long limit) {
  std::string len = platform::Trimmed(req.get_header_value("Content-Length"));
  if (len.empty()) return false;
  errno = 0;
  unsigned long long n = std::strtoull(len.c_str(), nullptr, 10);
  return errno == ERANGE || n > limit;
}

Result<std::string> RequestBody::ReadAll(uint64_t limit) {
  if (consumed_) return Error("http: request body already read");
  consumed_ = true;
  if (!hasBody_) return std::string();
  if (source_ == nullptr) return Error("http: request body unavailable");
  if (multipart()) {
    // A multipart body is read part by part only.
    return Error("unexpected multipart body");
  }
  const Error tooLarge(kBodyTooLargeText, platform::ErrorKind::kTooLarge);
  if (declaredTooLarge(req_, limit)) return tooLarge;
  // The text grows, and takes its room in the budget, as its bytes arrive: a body that declares
  // much and trickles in holds no more than what has come.
  std::string out;
  char buf[64 << 10];
  while (true) {
    ssize_t n = source_->Read(buf, sizeof buf);
    if (n < 0)
      return tBodyTimedOut ? Error("request body timeout", platform::ErrorKind::kTimeout)
                           : Error("unexpected EOF");
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (out.size() + got > limit) return tooLarge;
    if (auto st = Hold(2 * (out.size() + got)); !st) return st.error();
    out.append(buf, got);
  }
  return out;
}

bool RequestBody::ReadMultipart(http::MultipartContentHeader header, http::ContentReceiver data) {
  if (!multipart() || consumed_ || source_ == nullptr || !hasBody_) return false;
  consumed_ = true;
  // Chunked bodies declare no size: count what arrives.
  uint64_t total = 0;
  http::MultipartReader reader(http::MultipartBoundary(req_.get_header_value("Content-Type")),
                               std::move(header), std::move(data));
  std::vector<char> buf(64 << 10);
  http::MultipartReader::State state = http::MultipartReader::State::More;
  while (state == http::MultipartReader::State::More) {
    ssize_t n = source_->Read(buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) {
      state = reader.Finish();
      break;
    }
    total += static_cast<uint64_t>(n);
    if (total > kMaxUploadBody) {
      tooLarge_ = true;
      return false;
    }
    state = reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (state == http::MultipartReader::State::Refused && reader.status() != 400)
    source_->Refuse(reader.status(), reader.message());
  return state == http::MultipartReader::State::Done;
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

void Mux::Serve(const http::Request& req, http::Response& res, RequestBody& body) const {
  std::string clean = cleanRequestPath(req.path);
  if (clean != req.path) return redirect(req, res, clean);
  if (auto it = routes_.find(req.path); it != routes_.end()) return it->second(req, res, body);
  if (req.path.back() != '/' && routes_.count(req.path + "/")) return redirect(req, res, req.path + "/");
  const RouteHandler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() == '/' && pattern.size() > bestLen &&
        req.path.compare(0, pattern.size(), pattern) == 0) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best != nullptr) return (*best)(req, res, body);
  writePlainError(res, 404, "404 page not found");
}

// ---- Conventions -------------------------------------------------------------------------

void writePlainError(http::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string text(message);
  text += '\n';
  res.set_content(text, "text/plain; charset=utf-8");
}

void writeJSON(http::Response& res, const json::Value& value, int status) {
  res.status = status;
  res.set_content(json::Encode(value), "application/json");
}

bool allowMethod(const http::Request& req, http::Response& res, std::string_view method) {
  if (req.method == method) return true;
  writePlainError(res, 405, method == "GET" ? "GET only" : "POST only");
  return false;
}

bool allowGetOrPost(const http::Request& req, http::Response& res) {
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
    while (i < text.size() && !isSpace(text[i]) &&
           std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
      i++;
    }
    end = i;
  }
  auto v = json::Parse(text.substr(start, end - start));
  if (!v && end == text.size() && (c == '{' || c == '[' || c == '"') &&
      platform::Is(v.error(), platform::ErrorKind::kUnexpectedEOF)) {
    return Error("unexpected EOF");
  }
  return v;
}

namespace {

// The memory the values decoded from a JSON text may take beyond the text itself: every list
// element and object member is a value of its own (about 48 bytes with its member slot).
uint64_t decodedValuesCost(std::string_view text) {
  uint64_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ',' || c == ':' || c == '[' || c == '{') {
      values++;
    }
  }
  return values * 48;
}

}  // namespace

Result<json::Value> RequestBody::ReadJSON() {
  auto text = ReadAll();
  if (!text) return text.error();
  if (auto st = Hold(2 * text->size() + decodedValuesCost(*text)); !st) return st.error();
  return decodeFirstJSONValue(*text);
}

bool decodeJSONBody(RequestBody& body, http::Response& res, json::Value* out) {
  auto v = body.ReadJSON();
  if (!v) {
    writeBodyError(res, v.error(), "invalid JSON");
    return false;
  }
  *out = std::move(*v);
  return true;
}

// ---- Shared route functions ----------------------------------------------------------------

std::optional<Error> unusablePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error(kNulInPathText);
  if (path.size() >= PATH_MAX) return Error(fmt::format("path too long (more than {} bytes)", PATH_MAX - 1));
  return std::nullopt;
}

Result<std::string> safeLocalFolder(std::string_view text) {
  std::string t = platform::Trimmed(text);
  if (t.empty()) return Error("folder path required and must exist");
  if (auto bad = unusablePath(t)) return *bad;
  std::string abs = platform::AbsPath(t);
  auto st = statPath(abs);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) return Error("folder path required and must exist");
  return abs;
}

Result<std::string> safeUploadPath(const std::string& uploadDir, const std::string& path) {
  const Error outside("outside upload dir");
  if (path.find('\0') != std::string::npos) return Error(kNulInPathText);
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

void answerReportSave(http::Response& res, std::string_view folderText, std::string_view outDirText,
                      const std::string& name,
                      const std::function<platform::Result<platform::json::Value>(
                          const std::string& folder, const std::string& outDir)>& save) {
  auto folder = safeLocalFolder(folderText);
  if (!folder) return writePlainError(res, 400, folder.error().message());
  std::string outDir;
  if (!platform::unicode::TrimSpace(outDirText).empty()) {
    auto parent = safeLocalFolder(outDirText);
    if (!parent) return writePlainError(res, 400, parent.error().message());
    auto claimed = tools::ledger::claimOutputFolder(*parent, name);
    if (!claimed) return writePlainError(res, 422, claimed.error().message());
    outDir = *claimed;
  }
  auto answer = save(*folder, outDir);
  if (!answer) {
    if (!outDir.empty()) ::rmdir(outDir.c_str());  // only when still empty
    return writePlainError(res, 422, answer.error().message());
  }
  writeJSON(res, *answer);
}

bool placeholderVendor(std::string_view vendor) {
  static const std::string placeholder = tools::ledger::vendorFolderKey(tools::ledger::vendorDisplayName(""));
  std::string key = tools::ledger::vendorFolderKey(tools::ledger::vendorDisplayName(vendor));
  return key.empty() || key == placeholder;
}

bool openBrowser(const std::string& target) {
  if (target.empty()) return false;
  // A target that begins with "-" would read as an option of the opener.
  std::string arg = target[0] == '-' ? "./" + target : target;
  return static_cast<bool>(platform::StartProgram("xdg-open", {arg}));
}

bool noOpenBrowser() {
  // Either one keeps the browser closed on its own, so each is read alone.
  return platform::EnvBool("GORRIN_NO_OPEN_BROWSER") || platform::EnvBool("CORVALEN_NO_OPEN_BROWSER");
}

}  // namespace vasquil
