// The core routes: "/", "/static/", "/health", "/tool.json", "/v1/preview", "/v1/parse",
// "/v1/export" and "/v1/heal", and the service that holds every route.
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
#include "cmd/vasquil/route_helpers.h"
#include "cmd/vasquil/routes.h"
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

namespace vasquil {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
namespace json = platform::json;

namespace {

// ---- Core route handlers ----------------------------------------------------------------

void serveIndex(http::Response& res) {
  auto page = FindStaticFile("index.html");
  if (!page) return writePlainError(res, 500, "missing UI");
  res.status = 200;
  res.set_content(page->data(), page->size(), "text/html; charset=utf-8");
}

void handleRoot(const http::Request& req, http::Response& res, RequestBody&) {
  if (req.path == "/" || req.path == "/index.html") return serveIndex(res);
  writePlainError(res, 404, "404 page not found");
}

// Whether every range of the request lies in a file of `size` bytes; otherwise answers 416
// (the server would cut the answer outside the file). An empty file holds no byte that any
// range could name, the last ones ("bytes=-5") included.
bool rangesFit(const http::Request& req, http::Response& res, size_t size) {
  for (const auto& r : req.ranges) {
    bool bad = r.first == -1
                   ? (r.second <= 0 || size == 0)
                   : (static_cast<size_t>(r.first) >= size || (r.second != -1 && r.second < r.first));
    if (bad) {
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      writePlainError(res, 416, "invalid range: failed to overlap");
      return false;
    }
  }
  return true;
}

void handleStatic(const http::Request& req, http::Response& res, RequestBody&) {
  std::string name = req.path.substr(std::string_view("/static/").size());
  if (name.empty()) return serveIndex(res);
  if (name == "index.html") return redirect(req, res, "./");
  auto file = name.find('/') == std::string::npos ? FindStaticFile(name) : std::nullopt;
  if (!file) return writePlainError(res, 404, "404 page not found");
  if (!rangesFit(req, res, file->size())) return;
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(file->data(), file->size(), staticContentType(name));
}

void handleHealth(const http::Request&, http::Response& res, RequestBody&) {
  json::Value v = json::Value::object();
  v["id"] = "corvalen";
  v["ok"] = true;
  v["service"] = "corvalen";
  v["version"] = CORVALEN_VERSION;  // the project's version, from the build
  writeJSON(res, v);
}

void handleToolJSON(const http::Request&, http::Response& res, RequestBody&) {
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
void serveFile(const http::Request& req, http::Response& res, const std::string& path,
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
  if (!rangesFit(req, res, size)) return;
  res.status = req.ranges.empty() ? 200 : 206;
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) return writePlainError(res, 404, "not found");
  res.set_content_provider(size, contentType, [in](size_t offset, size_t length, http::DataSink& sink) {
    std::vector<char> buf(std::min<size_t>(length, 1 << 16));
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset));
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in->gcount();
    if (n <= 0) return false;
    return sink.write(buf.data(), static_cast<size_t>(n));
  });
}

// The bytes a parse of a text file holds per byte of the file at its peak, measured (the
// file, its decoded text, the answer's text and its JSON form; with the raw text, that again).
constexpr uint64_t kTextPerByte = 2;
constexpr uint64_t kTextPerByteRaw = 5;

// How long a parse waits for room in the shared budget before it is told to come back.
constexpr std::chrono::seconds kParseRoomWait{60};

// What reading the document at `path` is expected to hold at its peak, from its size and kind:
// a text file is read whole, decoded, and its text goes into the answer (twice with the raw
// text, and escaped); a PDF or a picture holds the file and the text of its pages. A path that
// cannot be looked at costs the floor; the read reports it.
uint64_t parseMemory(const std::string& path, bool includeRaw) {
  constexpr uint64_t kFloor = 4u << 20;
  auto st = statPath(path);
  if (!st || !S_ISREG(st->st_mode)) return kFloor;
  const uint64_t size = static_cast<uint64_t>(st->st_size);
  const std::string ext = platform::LowerExt(path);
  const bool picture = ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp" ||
                       ext == ".tif" || ext == ".tiff" || ext == ".bmp";
  uint64_t perByte = ext == ".pdf" || picture ? 2 : (includeRaw ? kTextPerByteRaw : kTextPerByte);
  return kFloor + size * perByte;
}

// Holds the parse's room in the budget; false after answering 503 (or 413) when there is none.
bool holdParseRoom(RequestBody& body, http::Response& res, const DocumentRequest& doc) {
  auto held = body.HoldForWork(parseMemory(doc.path, doc.includeRaw), kParseRoomWait);
  if (!held) writeBodyError(res, held.error(), "");
  return static_cast<bool>(held);
}

}  // namespace

std::shared_ptr<Mux> configureHTTPServer(const std::string& packName) {
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  const std::string uploadDir = uploadFolder();
  auto mux = std::make_shared<Mux>();

  mux->Handle("/", handleRoot);
  mux->Handle("/static/", handleStatic);
  mux->Handle("/health", handleHealth);
  mux->Handle("/tool.json", handleToolJSON);

  mux->Handle("/v1/preview", [uploadDir](const http::Request& req, http::Response& res, RequestBody&) {
    if (!allowMethod(req, res, "GET")) return;
    auto path = safeUploadPath(uploadDir, platform::Trimmed(queryValue(req, "path")));
    if (!path) return writePlainError(res, 404, "not found");
    std::string ext = platform::LowerExt(*path);
    std::string type;
    if (ext == ".pdf")
      type = "application/pdf";
    else if (ext == ".png")
      type = "image/png";
    else if (ext == ".gif")
      type = "image/gif";
    else if (ext == ".jpg" || ext == ".jpeg")
      type = "image/jpeg";
    else if (ext == ".webp")
      type = "image/webp";
    else
      return writePlainError(res, 415, "unsupported preview type");
    serveFile(req, res, *path, type);
  });

  mux->Handle("/v1/parse", [registry, uploadDir, packName](const http::Request& req, http::Response& res,
                                                           RequestBody& body) {
    if (!allowMethod(req, res, "POST")) return;
    // An upload streams to disk holding no room of the budget; its parse takes its room once
    // the file is whole.
    auto doc = readPathFromRequest(req, body, uploadDir);
    if (!doc) return writeBodyError(res, doc.error(), "");
    if (!holdParseRoom(body, res, *doc)) return;
    std::string pack = queryValue(req, "pack");
    if (pack.empty()) pack = packName;
    if (pack.empty()) pack = platform::Getenv("CORVALEN_PACKS");
    json::Value args = json::Value::object();
    args["path"] = doc->path;
    args["include_raw"] = doc->includeRaw ? "true" : "false";
    args["pack"] = pack;
    tools::base::ToolResult result = registry->Dispatch("document_parse", std::move(args));
    if (!result.success) return writeToolResult(res, result);
    auto answer = enrichParseResponse(result.output, doc->path, doc->uploaded);
    if (!answer) return writeToolResult(res, result);
    res.status = 200;
    res.set_content(std::move(*answer), "application/json");
  });

  mux->Handle("/v1/export", [](const http::Request& req, http::Response& res, RequestBody& body) {
    if (!allowMethod(req, res, "POST")) return;
    if (platform::Lower(queryValue(req, "format")) != "xlsx") {
      return writePlainError(res, 400, "only format=xlsx is supported");
    }
    // The rows go from the text straight into the sheet, one at a time: only the text and the
    // workbook are held. A whole table's rows may be megabytes, past a JSON request's limit.
    auto text = body.ReadAll(kMaxRequestBody);
    if (!text) return writeBodyError(res, text.error(), "expected JSON array of table rows");
    auto book = xport::BuildXLSXFromJSON(*text);
    if (!book && platform::Is(book.error(), platform::ErrorKind::kInvalidRows))
      return writePlainError(res, 400, "expected JSON array of table rows");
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

  mux->Handle("/v1/heal", [uploadDir](const http::Request& req, http::Response& res, RequestBody& body) {
    if (!allowMethod(req, res, "POST")) return;
    auto doc = readPathFromRequest(req, body, uploadDir);
    if (!doc) return writeBodyError(res, doc.error(), "");
    if (!holdParseRoom(body, res, *doc)) return;
    std::string outDir = queryValue(req, "out_dir");
    if (outDir.empty()) outDir = defaultOutputDir();
    tools::HealReport report = tools::HealDocument(doc->path, outDir);
    res.status = report.succeeded ? 200 : 422;
    res.set_content(json::Encode(report.ToJSON(), true), "application/json");
  });

  return mux;
}

}  // namespace vasquil
