// The `serve` and `ui` commands: the web service on 127.0.0.1 with its "/v1/" guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vasquil/http_message.h"

namespace vasquil {

struct serveConfig {
  int64_t port = 8765;
  std::string packName;  // the `pack` flag, by default CORVALEN_PACKS
  bool openUI = false;   // true for `ui`
};

// The flags of `serve` and `ui` (flag set "serve": -port, -pack). Nothing after a flag error
// (already reported with the usage on standard error).
std::optional<serveConfig> parseServeFlags(const std::vector<std::string>& args);

// Binds 127.0.0.1:port (port 0 picks a free one), prints the start line once bound, writes the
// tool card, opens the browser when asked, and serves until the listener fails, one request per
// connection (so a body left unread never reads as a further request; it is read off, up to
// 256 MiB, before the connection closes, so that a client still sending hears the answer). With `welcome`
// (the program started without a command) a second line says whether a browser was opened and how to stop.
// Returns 1 after a listener error (the card removed again).
int listenAndServe(int64_t port, const std::string& packName, bool openUI, bool welcome = false);

// The guard in front of every "/v1/" path (other paths pass): the peer must be 127.0.0.1 or
// ::1 (403 "local only"); the Host header must name localhost, 127.0.0.1 or ::1, with `port`
// when it carries one (403 "forbidden host"; an HTTP/1.0 request may carry none); an Origin header must be
// this service's own loopback origin and Sec-Fetch-Site must not be "cross-site" (403 "forbidden origin").
// The screen's page and files ("/", "/index.html", "/static/...") are held to the Host rule too; every other
// path passes. True after writing the refusal (403) into `res`.
bool guardRequest(const http::Request& req, http::Response& res, int port);

bool requestFromLoopback(const http::Request& req);
bool allowedRequestHost(const http::Request& req, int port);
// No Origin, or "http://" + localhost, 127.0.0.1 or [::1] + ":" + port (any case); and no
// Sec-Fetch-Site of "cross-site".
bool allowedRequestOrigin(const http::Request& req, int port);

}  // namespace vasquil
