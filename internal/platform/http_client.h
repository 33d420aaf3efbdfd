// One HTTP request with a deadline over the whole exchange: connecting, sending and reading the
// answer together take at most the deadline, after which the exchange is broken off, so a server
// that accepts and then stalls cannot hold the caller.
//
//   auto answer = platform::PostWithDeadline("http://localhost:1234", "/v1/chat/completions", body,
//                                            "application/json", std::chrono::seconds(95));
//   if (!answer) return platform::Wrap("Post " + url, answer.error());
//   if (answer->status != 200) ...
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/error.h"

namespace platform {

// A server named by its parts: the connection goes to exactly this host.
struct HttpServer {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;        // 0 for the scheme's own (80, 443)
};

// The server's answer, whatever its status.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Posts `body` (of `contentType`) to `path` of the server `origin` names ("scheme://host[:port]").
// An answer of any status is a result; the error, when no answer came (refused, broken off, past
// the deadline), is the client's own text of the failure, such as "Could not establish
// connection".
Result<HttpAnswer> PostWithDeadline(const std::string& origin, const std::string& path,
                                    const std::string& body, const std::string& contentType,
                                    std::chrono::seconds deadline);

// The same for a server named by its parts; a scheme other than "https" is plain HTTP.
Result<HttpAnswer> PostWithDeadline(const HttpServer& server, const std::string& path,
                                    const std::string& body, const std::string& contentType,
                                    std::chrono::seconds deadline);

}  // namespace platform
