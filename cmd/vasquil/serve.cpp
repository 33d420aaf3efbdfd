// `serve` and `ui`: the web service on the IPv4 loopback interface, the "/v1/" guard in front
// of it, and the start-up order (bind, announce, tool card, browser, serve).
#include "cmd/vasquil/serve.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/routes.h"
#include "cmd/vasquil/runners.h"
#include "cmd/vasquil/toolcard.h"
#include "internal/platform/env.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace vasquil {

namespace {

// Host and port of "host:port", "[v6]:port"; false where the text has no port or is malformed
// (the rules of the standard address splitter).
bool splitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return false;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return false;
    if (end + 1 == hostport.size()) return false;
    if (end + 1 != i) return false;
    *host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hostport.substr(0, i);
    if (host->find(':') != std::string::npos) return false;
  }
  if (hostport.find('[', j) != std::string::npos) return false;
  if (hostport.find(']', k) != std::string::npos) return false;
  *port = hostport.substr(i + 1);
  return true;
}

// Threads that answer requests. A long OCR upload holds one; the screen's other requests (and
// idle keep-alive connections of the browser) must still find a free one.
size_t workerCount() {
  size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(hw * 8, 64, 256);
}

// The bind error as the system names it ("listen tcp 127.0.0.1:8765: bind: address already in use").
std::string bindErrorText(int port, int err) {
  std::string reason = err != 0 ? std::generic_category().message(err) : "cannot bind";
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, reason);
}

// A refusal is answered from the request line and headers alone: its body is never read.
void refuse(httplib::Response& res, std::string_view message) { writePlainError(res, 403, message); }

// Paths longer than this never reach the server's own pattern matching (which recurses per
// character); no route is anywhere near as long.
constexpr size_t kMaxRoutedPath = 512;

// The server, with a listen queue deep enough for a burst of new connections (the library
// listens with a queue of 5, and connections beyond it are dropped or reset under load).
class LoopbackServer : public httplib::Server {
 public:
  void widenListenQueue() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

}  // namespace

std::optional<serveConfig> parseServeFlags(const std::vector<std::string>& args) {
  FlagSet fs("serve");
  int64_t* port = fs.Int("port", 8765, "listen port");
  std::string* pack =
      fs.String("pack", platform::Getenv("CORVALEN_PACKS"), "field pack to enable (e.g. medical)");
  if (fs.Parse(args)) return std::nullopt;
  serveConfig cfg;
  cfg.port = *port;  // the listener reports a port out of range
  cfg.packName = *pack;
  return cfg;
}

bool requestFromLoopback(const httplib::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1";
}

bool allowedRequestHost(const httplib::Request& req, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string value = platform::Trimmed(req.get_header_value("Host"));
  if (value.empty()) return false;
  std::string host, hostPort;
  if (!splitHostPort(value, &host, &hostPort)) {
    host = value;
    hostPort.clear();
  }
  if (!hostPort.empty() && hostPort != std::to_string(port)) return false;
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  host = platform::Lower(host);
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool allowedRequestOrigin(const httplib::Request& req, int port) {
  if (platform::Lower(platform::Trimmed(req.get_header_value("Sec-Fetch-Site"))) == "cross-site")
    return false;
  if (!req.has_header("Origin")) return true;
  if (req.get_header_value_count("Origin") != 1) return false;
  std::string origin = platform::Lower(platform::Trimmed(req.get_header_value("Origin")));
  std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p || origin == "http://[::1]" + p;
}

httplib::Server::HandlerWithResponse localV1Middleware(int port) {
  return [port](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!requestFromLoopback(req)) {
      refuse(res, "local only");
    } else if (!allowedRequestHost(req, port)) {
      refuse(res, "forbidden host");
    } else if (!allowedRequestOrigin(req, port)) {
      refuse(res, "forbidden origin");
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  };
}

int listenAndServe(int64_t port, const std::string& packName, bool openUI) {
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "serve: listen tcp: address %lld: invalid port\n", static_cast<long long>(port));
    return 1;
  }
  // A client that goes away mid-answer must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  LoopbackServer svr;
  const size_t workers = workerCount();
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr.set_payload_max_length(kMaxUploadBody);
  // One request per connection. The library reads the next request of a kept-alive connection
  // from wherever the previous one stopped; after an answer that left its body unread (every
  // refusal, and any route that answers without the body) that is inside the body, where a
  // hostile page can place a second request that would then pass the guard as a fresh one.
  // Closing after every answer means an unread body is never parsed, nor buffered.
  svr.set_keep_alive_max_count(1);
  // Answers go out as headers and body in two writes; without this the body of a keep-alive
  // answer can wait for the client's delayed acknowledgement (tens of milliseconds).
  svr.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default (SO_REUSEPORT) would let a second service bind the
  // same port and take part of this one's connections.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // The start line comes before the listener is bound, so that a busy port reads as
  // "listening on ..." followed by the bind error. Port 0 asks the system for a free port,
  // which is known (and announced) only once bound.
  auto announce = [openUI](const std::string& listenAddr) {
    if (openUI) {
      std::fprintf(stderr, "Corvalen is open at http://%s/\n", listenAddr.c_str());
    } else {
      std::fprintf(stderr, "Corvalen listening on http://%s/\n", listenAddr.c_str());
    }
  };
  if (port != 0) announce("127.0.0.1:" + std::to_string(port));

  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = svr.bind_to_any_port("127.0.0.1");
  } else if (svr.bind_to_port("127.0.0.1", static_cast<int>(port))) {
    bound = static_cast<int>(port);
  }
  if (bound <= 0) {
    std::fprintf(stderr, "serve: %s\n", bindErrorText(static_cast<int>(port), errno).c_str());
    return 1;
  }
  svr.widenListenQueue();

  std::shared_ptr<Mux> mux = configureHTTPServer(packName);
  auto guard = localV1Middleware(bound);

  // Everything that needs no streamed body is answered here, before the server's own routing;
  // requests with a body go on to the streaming handlers below.
  svr.set_pre_routing_handler([mux, guard](const httplib::Request& req, httplib::Response& res) {
    if (guard(req, res) == httplib::Server::HandlerResponse::Handled)
      return httplib::Server::HandlerResponse::Handled;
    bool streamable =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    if (streamable && RequestBody::HasBody(req) && req.path.size() <= kMaxRoutedPath) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    RequestBody body(req, nullptr);
    mux->Serve(req, res, body);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto streamed = [mux](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    RequestBody body(req, &reader);
    mux->Serve(req, res, body);
  };
  svr.Post(".*", streamed);
  svr.Put(".*", streamed);
  svr.Patch(".*", streamed);
  svr.Delete(".*", streamed);
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      // Only names what a route raised; the answer is the 500 below either way.
    }
    platform::log::Printf("serve: {} {}: internal error: {}", req.method, req.path, what);
    writePlainError(res, 500, "internal error");
  });

  const std::string listenAddr = "127.0.0.1:" + std::to_string(bound);
  if (port == 0) announce(listenAddr);
  std::function<void()> removeCard = registerTool("http://" + listenAddr);
  if (openUI && !noOpenBrowser()) {
    std::thread([url = "http://" + listenAddr + "/"] { openBrowser(url); }).detach();
  }

  svr.listen_after_bind();
  std::fprintf(stderr, "serve: the listener on %s stopped\n", listenAddr.c_str());
  removeCard();
  return 1;
}

int runServe(const Args& args) {
  auto cfg = parseServeFlags(args);
  if (!cfg) return 2;
  return listenAndServe(cfg->port, cfg->packName, false);
}

int runUI(const Args& args) {
  auto cfg = parseServeFlags(args);
  if (!cfg) return 2;
  return listenAndServe(cfg->port, cfg->packName, true);
}

}  // namespace vasquil
