// The local web service's routes: the request multiplexer every route registers on, the
// conventions all "/v1/" routes share (method test, plain-text errors, JSON answers), and the
// route functions that feature routes reuse (folder and upload checks, the browser opener).
//
//   void registerTidyRoutes(Mux& mux) {
//     mux.Handle("/v1/tidy/plan", [](const http::Request& req, http::Response& res,
//                                    RequestBody& body) {
//       if (!allowMethod(req, res, "POST")) return;
//       platform::json::Value in;
//       if (!decodeJSONBody(body, res, &in)) return;          // 400 "invalid JSON"
//       auto folder = safeLocalFolder(platform::json::StringField(in, "folder"));
//       if (!folder) return writePlainError(res, 400, folder.error().message());
//       writeJSON(res, answer);                                // 200, compact, line feed
//     });
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vasquil/http_message.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/registry.h"

namespace vasquil {

// All request bodies held in memory at once (JSON texts, form values, and what is decoded from
// them), and the parses of documents the requests name or upload, may take this much together. A body that
// would pass it is answered 503 with Retry-After (kind "busy"); one that could never fit is answered 413
// (kind "too_large").
inline constexpr uint64_t kBodyBudget = 256u << 20;
// Of kBodyBudget, work (HoldForWork) never takes the last kKeptForBodies, so that the screen's
// small requests beside uploads on their way still find room; and the work of one request holds
// kMaxWorkHold at most, so that a large one never waits for the budget to be empty.
inline constexpr uint64_t kKeptForBodies = 64u << 20;
inline constexpr uint64_t kMaxWorkHold = (kBodyBudget - kKeptForBodies) / 2;
// Of kBodyBudget, bodies still on their way never take the last kKeptForWholeBodies: a request
// whose body came whole (a small parse's JSON, read with its head) finds room at once beside
// any crowd of slow bodies.
inline constexpr uint64_t kKeptForWholeBodies = 16u << 20;
// The seconds of the Retry-After header of every 503.
inline constexpr int kRetryAfterSeconds = 1;

// The error of a path or upload name that holds a NUL byte: the system would read it cut short
// at that byte, so such a name is refused whole (400).
inline constexpr const char* kNulInPathText = "path holds a NUL byte";

// The body of one request, read on demand and at most once. Bodies are never read before the
// route asks, so a refused request costs nothing and an upload can go straight to disk.
class RequestBody {
 public:
  // `source` gives the body as it arrives, or is nullptr when there is none to read (then only
  // a request without a body reads as the empty text).
  RequestBody(const http::Request& req, http::BodySource* source);
  // Gives back to kBodyBudget what this body took.
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Whether the request carries a body (a Content-Length above 0, or chunked).
  static bool HasBody(const http::Request& req);

  // Whether the Content-Type's media type is "multipart/form-data" (any case).
  bool multipart() const;
  // The whole body; the empty text when there is none. Fails when the client breaks off (kind
  // "timeout" when it stopped sending), the body is larger than `limit` (kind "too_large", at
  // once when its declared length is), kBodyBudget has no room for it (kind "busy", see Hold),
  // or the body was already read. It holds room in the budget for what has arrived, not for
  // what it declares: twice the text (the text and what is decoded from it).
  platform::Result<std::string> ReadAll(uint64_t limit = kMaxJSONBody);
  // The first JSON value of the whole body (decodeFirstJSONValue) of at most kMaxJSONBody, its
  // decoded values held in kBodyBudget too; fails as ReadAll does, or with the decoder's error.
  platform::Result<platform::json::Value> ReadJSON();
  // Makes sure this request holds at least `bytes` of kBodyBudget until it ends (taken in
  // steps of 1 MiB): kind "busy" when the budget has no room now (for a body still on its way,
  // the last kKeptForWholeBodies and, while work waits for room, what it waits for are no
  // room), "too_large" when this request would need more than all of it.
  platform::Status Hold(uint64_t bytes);
  // Hold for work that the request does with what it read (a parse of its upload, which holds
  // the file's text and its answer): waits up to `wait` for room, then fails as Hold does with
  // kind "busy". Work is held at kMaxWorkHold at most. While it waits, bodies on their way take
  // no room it needs, and slow bodies holding room are turned away to make it (SetRoomMaker), so
  // that a small parse beside a crowd of slow bodies is answered at once. The time spent
  // waiting does not count against the body's minimum rate (see BodyWaitOnThisThread).
  platform::Status HoldForWork(uint64_t bytes, std::chrono::milliseconds wait);
  // Streams a multipart body through the one multipart reader: `header` is called at the start
  // of every part, `data` with each piece of its bytes; either may return false to stop. False
  // when the body is not multipart, malformed, larger than kMaxUploadBody (then tooLarge() is
  // true), broken off or stopped; a part head past its limits refuses the request (431) with
  // the reader's message. Only the receivers decide what is kept in memory.
  bool ReadMultipart(http::MultipartContentHeader header, http::ContentReceiver data);
  // Whether a read stopped because the body passed its limit.
  bool tooLarge() const { return tooLarge_; }
  // Whether a read stopped because the client stopped sending within its deadline.
  bool timedOut() const;

 private:
  // Hold, with the budget's use kept at `ceiling` at most.
  platform::Status holdUnder(uint64_t bytes, uint64_t ceiling);
  // What Hold(bytes) would take of the budget beyond what this request holds: the rest, in
  // whole steps.
  uint64_t moreFor(uint64_t bytes) const;

  const http::Request& req_;
  http::BodySource* source_;
  bool hasBody_ = false;
  bool consumed_ = false;  // a read was attempted
  bool tooLarge_ = false;
  uint64_t taken_ = 0;  // of kBodyBudget
};

// Called by the connection's reader on its own thread when a body stopped arriving within its
// deadline; a body read that fails after it has the kind "timeout".
void noteBodyTimeout();

// How the service sees a request that waits for room in the budget (HoldForWork), and turns it
// away: set for the thread that serves a connection. While `waiting` is true the request waits;
// `giveUp` ends the wait at once with the busy answer (then WakeBodyWaiters wakes it). `held` is
// what the request's body holds of kBodyBudget now.
struct BodyWaitState {
  std::atomic<bool> waiting{false};
  std::atomic<bool> giveUp{false};
  std::atomic<uint64_t> held{0};
};
// The wait state of the requests on this thread; nullptr for none.
void SetBodyWaitState(BodyWaitState* state);
void WakeBodyWaiters();

// How work that finds no room in the budget makes some (see HoldForWork): `makeRoom(bytes)`
// turns away request bodies that hold room while they wait for their bytes, slowest first,
// until what they hold reaches `bytes` (their clients are told to come back); it returns the
// room on its way back. Set by the service before it serves; nothing set, work only waits.
void SetRoomMaker(std::function<uint64_t(uint64_t bytes)> makeRoom);

// The time the requests served on this thread have waited for room in the budget so far; the
// connection's reader moves its rate windows on by what was added while its body waited.
std::chrono::steady_clock::duration BodyWaitOnThisThread();

// The answer to a body that could not be read, by the error's kind: "busy" 503 with
// Retry-After, "too_large" 413, "timeout" 408 (each with its own short text); otherwise 400
// with `otherwise`, or with the error's own text when `otherwise` is empty.
void writeBodyError(http::Response& res, const platform::Error& e, std::string_view otherwise);

using RouteHandler = std::function<void(const http::Request&, http::Response&, RequestBody&)>;

// The request multiplexer: exact paths, and patterns ending in "/" that also take every path
// below them (the longest such pattern wins); "/" takes whatever no other pattern takes. A path
// that is not clean ("/a/../b", "//x") is redirected (301) to its clean form, and a path
// registered only with a trailing "/" is redirected to it, so the guard always sees the path
// that is served.
class Mux {
 public:
  // Adds a route. A pattern registered twice keeps its first handler (the second is logged and
  // dropped).
  void Handle(const std::string& pattern, RouteHandler handler);
  // Whether a pattern is registered.
  bool Has(const std::string& pattern) const { return routes_.count(pattern) != 0; }
  // Answers the request with the handler its path selects; 404 "404 page not found" when none.
  void Serve(const http::Request& req, http::Response& res, RequestBody& body) const;

 private:
  std::map<std::string, RouteHandler> routes_;
};

// ---- Route conventions ----------------------------------------------------------------

// The plain-text answer of every error: the message and a line feed, Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void writePlainError(http::Response& res, int status, std::string_view message);

// A JSON answer as the stream encoder writes it: compact, "<", ">" and "&" escaped, a line
// feed at the end; Content-Type "application/json".
void writeJSON(http::Response& res, const platform::json::Value& value, int status = 200);

// The method test that comes first in every route: true when the request's method is `method`
// ("GET" or "POST"); otherwise answers 405 "GET only" or "POST only" and returns false.
bool allowMethod(const http::Request& req, http::Response& res, std::string_view method);
// The same for routes that take both: 405 "GET or POST only" otherwise.
bool allowGetOrPost(const http::Request& req, http::Response& res);

// The largest year a budget or tax-pack request may name; a larger one, like a year with a
// fraction, makes the body invalid (doubles stop holding every whole number past it).
inline constexpr double kMaxRequestYear = 9.0e15;

// Decodes the first JSON value of the body (what follows it is ignored). False after answering
// 400 "invalid JSON" when the body does not decode, or as writeBodyError when it could not be
// read or its decoded values have no room in kBodyBudget.
bool decodeJSONBody(RequestBody& body, http::Response& res, platform::json::Value* out);

// The first JSON value at the start of `text`, as a stream decoder reads it: leading white
// space skipped, anything after the value ignored. Errors read like the decoder's ("EOF" for an
// empty body, "unexpected EOF" for one cut short, "invalid character ...").
platform::Result<platform::json::Value> decodeFirstJSONValue(std::string_view text);

// ---- Route functions shared with feature routes ----------------------------------------

// A path that cannot name a file whatever is on disk: one that the system would cut at a NUL
// byte (kNulInPathText), or one longer than any path the system takes ("path too long (more
// than 4095 bytes)"), whose report would only repeat it. Answered 400 by every route.
std::optional<platform::Error> unusablePath(std::string_view path);

// An existing folder as an absolute path. Empty text, or a path that is not a folder:
// "folder path required and must exist"; an unusablePath its error; a path that cannot be read
// gives the system's text
// ("stat /x: no such file or directory").
platform::Result<std::string> safeLocalFolder(std::string_view text);

// A path that lies inside the upload folder (the folder itself included), as an absolute path.
// Paths are compared by their components after links are resolved, so "..x.png" inside the
// folder passes and a link that points out of it does not ("outside upload dir"); a path that
// does not exist gives the system's text.
platform::Result<std::string> safeUploadPath(const std::string& uploadDir, const std::string& path);

// True for a vendor (or budget description) that names no one: empty, or the placeholder
// "Unknown vendor" that documents without a vendor are shown under. A category saved for it
// would go to every such document, so the category routes refuse it.
bool placeholderVendor(std::string_view vendor);

// The save step of a folder report route (tax pack, budget): checks the folder like
// safeLocalFolder (400); when the request names an output folder, checks it the same way (400)
// and claims a new folder `name` inside it (422 when no name is free), so no file there is ever
// replaced; then runs `save` with the folder and the claimed folder ("" when none was named). A
// failed run is answered 422 and a folder claimed here is taken away again when still empty;
// otherwise the JSON `save` gives is the answer.
void answerReportSave(http::Response& res, std::string_view folderText, std::string_view outDirText,
                      const std::string& name,
                      const std::function<platform::Result<platform::json::Value>(
                          const std::string& folder, const std::string& outDir)>& save);

// Asks the desktop to open an address or a file in the user's default program (xdg-open,
// started without a shell and reaped in the background). Never waits; false when the opener
// could not be started.
bool openBrowser(const std::string& target);

// True when GORRIN_NO_OPEN_BROWSER or CORVALEN_NO_OPEN_BROWSER is "1", "true" or "yes"
// (trimmed, any case).
bool noOpenBrowser();

// ---- Documents sent to /v1/parse and /v1/heal ------------------------------------------

struct DocumentRequest {
  std::string path;
  bool includeRaw = false;
  bool uploaded = false;  // the path is the stored upload of this request
};

// The document a request names. A multipart body (Content-Type "multipart/form-data...")
// streams its "file" part into the upload folder under its cleaned name (a different file
// already there under that name is kept and the upload gets "name (2).ext"; the file and the
// folder are the owner's alone, rw------- and rwx------); without a file
// part the form value `path` (query string first) is used, else "provide form field path or
// file upload". An upload may be up to kMaxUploadBody (4 GiB; past it the error has the kind
// "too_large"): its file part goes to disk as it arrives, and a failed upload leaves nothing
// behind. Any other body is one JSON object {"path": text, "include_raw": boolean}:
// "json body: <decoder error>", or "path is required" when the path is blank.
platform::Result<DocumentRequest> readPathFromRequest(const http::Request& req, RequestBody& body,
                                                      const std::string& uploadDir);

// A safe file name for an upload: the last element of the name (after any "/" or "\"), each of
// " * / : < > ? \ | and every control character replaced by "_", each byte that is not UTF-8 by
// U+FFFD (as answers write it), cut to 200 bytes keeping the
// extension; an empty result, "." or ".." becomes "upload.bin".
std::string sanitizeFilename(std::string_view name);

// The /v1/parse answer: the tool output decoded as an object with `path`, `preview_kind`
// ("image" for .gif .jpg .jpeg .png .webp, else "text") and, for pictures, `preview_url`
// ("/v1/preview?path=" + the query-escaped path) set; written compact, keys sorted, no final
// line feed. With `digest` (an upload), `sha256` holds the hex digest of the file's bytes (up to
// 1 GiB), by which the screen tells copies of one file. Fails when the output is not a JSON object.
platform::Result<std::string> enrichParseResponse(const std::string& toolOutput, const std::string& path,
                                                  bool digest = false);

// A tool result as an answer: on success the output unchanged (200, application/json); on
// failure 422 with {"error": text} and a line feed.
void writeToolResult(http::Response& res, const tools::base::ToolResult& result);

// ---- Building the service --------------------------------------------------------------

// Every route of the service on a new multiplexer: the core routes, the picker routes and the
// feature routes. Builds the one registry that /v1/parse requests share; `packName` is the
// pack of the `pack` flag (may be empty).
std::shared_ptr<Mux> configureHTTPServer(const std::string& packName);

// The upload folder: "api-uploads" in the default output folder.
std::string uploadFolder();

// Removes the upload partials (".corvalen-upload-" and 16 hex digits) in `dir` that no running
// service is writing: each upload holds a lock on its partial while it is on its way to disk.
// The service calls it as it starts and on its way out.
void removeStaleUploads(const std::string& dir);

// The folder and PDF picker: "/v1/browse/home" and "/v1/browse".
void registerBrowseRoutes(Mux& mux);

// The feature routes, each registered by its own route file. The
// export routes are given the upload folder, whose files they may read.
void registerExportRoutes(Mux& mux, const std::string& uploadDir);  // /v1/markdown, /v1/skill, /v1/train
void registerTidyRoutes(Mux& mux);                                  // /v1/tidy/*
void registerWatchRoutes(Mux& mux);                                 // /v1/watch/*
// The watch started from the screen: cancelWatch asks it to end (from the stop), endWatch
// also waits until it has ended and removed what it made; the service calls it on its way out.
void cancelWatch();
void endWatch();
void registerTaxpackRoutes(Mux& mux);  // /v1/taxpack/*, /v1/open
void registerBudgetRoutes(Mux& mux);   // /v1/budget/*
void registerFormRoutes(Mux& mux);     // /v1/form/*

}  // namespace vasquil
