// `serve` and `ui`: the web service on the IPv4 loopback interface, the "/v1/" guard in front
// of it, and the start-up order (bind, announce, tool card, browser, serve).
#include "cmd/vasquil/serve.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/routes.h"
#include "cmd/vasquil/runners.h"
#include "cmd/vasquil/toolcard.h"
#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/log.h"
#include "internal/platform/peer.h"
#include "internal/platform/process.h"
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

// Connections served at once, each on its own thread. Up to kMaxBodies of them may be reading
// a body; the threads beyond are kept for heads and answers without a body, so that however
// many uploads run, a new request (the screen's, /health) still finds a thread.
constexpr size_t kMaxBodies = 512;
constexpr size_t kMaxWorkers = kMaxBodies + 64;
// Connections accepted while every thread is busy wait here, at most this many; the oldest
// waiting one is answered 503 when one more arrives.
constexpr size_t kMaxQueued = 64;
// The stack of each connection thread. The deepest use measured is the server's own pattern
// matching of a multipart part's header line at its 8 KiB limit (about 2.1 MiB; a 2 MiB stack
// overflowed); the rest is headroom. The system's default (8 MiB) would
// reserve 4.5 GiB of address space for a full set of threads.
constexpr size_t kWorkerStack = 4u << 20;

using Clock = std::chrono::steady_clock;

// A body that has come in slower than this on average, over at least kSlowBodyAge, may be
// turned away to make room for a new one when every body slot is taken (a file sent over the
// loopback interface comes in hundreds of times faster).
constexpr uint64_t kFairBodyRate = 1u << 20;  // bytes a second
constexpr auto kSlowBodyAge = std::chrono::seconds(1);
// How long a new body waits for the slot of one turned away.
constexpr auto kBodySlotWait = std::chrono::seconds(1);

// What each open connection is doing, so that when every thread is taken the connection that
// has waited longest for its head (an idle or slow client) makes room for the newcomer, and
// when every body slot is taken the slowest body waiting for its bytes makes room for a new one.
class ConnectionTable {
 public:
  enum class Phase { Head, Body, Answer };

  void Enter(int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[sock] = Entry{Phase::Head, next_++};
  }
  // Moves a connection on from its head; false (and no change) when it would read a body and
  // kMaxBodies connections already do, and none of them could be turned away for it.
  bool Begin(int sock, bool body) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it == open_.end()) return false;
    if (body && bodies_ >= kMaxBodies) {
      if (!evictSlowestBody()) return false;
      freed_.wait_for(lock, kBodySlotWait, [&] { return bodies_ < kMaxBodies; });
      it = open_.find(sock);
      if (it == open_.end() || bodies_ >= kMaxBodies) return false;
    }
    it->second.phase = body ? Phase::Body : Phase::Answer;
    if (body) {
      bodies_++;
      it->second.bodyStart = Clock::now();
    }
    return true;
  }
  // The wait state of the request a connection serves, while it is served.
  void Watch(int sock, BodyWaitState* wait) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it != open_.end()) it->second.wait = wait;
  }
  // The body of a connection: whether its thread waits for more of it now, and the bytes it
  // has brought so far.
  void Reading(int sock, bool waiting, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it == open_.end()) return;
    it->second.waiting = waiting;
    it->second.bodyBytes = bytes;
  }
  // Called before the socket is closed, so it is never shut down once its number is reused.
  void Leave(int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it == open_.end()) return;
    if (it->second.phase == Phase::Body) {
      bodies_--;
      freed_.notify_all();
    }
    open_.erase(it);
  }
  // Ends the reading side of every open connection: a thread waiting for a head or for more of
  // a body (a client that went quiet) wakes at once to the end of its data, instead of at the
  // read deadline, and its answer, if any, still goes out.
  void EndReading() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [sock, e] : open_) ::shutdown(sock, SHUT_RD);
  }
  // Shuts down the connection that has waited longest for its head; its thread then closes it
  // and is free. False when no connection is waiting for its head.
  bool EvictOldestHead() {
    std::lock_guard<std::mutex> lock(mu_);
    int oldest = -1;
    uint64_t seq = UINT64_MAX;
    for (const auto& [sock, e] : open_) {
      if (e.phase == Phase::Head && !e.evicted && e.seq < seq) {
        seq = e.seq;
        oldest = sock;
      }
    }
    if (oldest < 0) return false;
    open_[oldest].evicted = true;
    // Told why before it is shut, so that a client can tell this from a fault; the few bytes
    // fit in the socket's buffer, and are never waited for.
    static const std::string busy = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: {}\r\nConnection: close\r\nContent-Length: "
        "35\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nservice busy: too many connections\n",
        kRetryAfterSeconds);
    (void)::send(oldest, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(oldest, SHUT_RDWR);
    return true;
  }

 private:
  struct Entry {
    Phase phase = Phase::Head;
    uint64_t seq = 0;
    bool evicted = false;
    bool waiting = false;  // its thread waits for more of its body
    BodyWaitState* wait = nullptr;
    Clock::time_point bodyStart{};
    uint64_t bodyBytes = 0;
  };

  // Turns away the body slowest on average among those waiting (for their bytes, or for room in
  // the budget before they are read) that are older than kSlowBodyAge and below kFairBodyRate:
  // one waiting for room is answered busy, one waiting for bytes is shut down; its thread then
  // ends the request and frees the slot. False when there is none. A body whose route is at
  // work is never chosen.
  bool evictSlowestBody() {
    const auto now = Clock::now();
    int slowest = -1;
    double lowest = static_cast<double>(kFairBodyRate);
    for (const auto& [sock, e] : open_) {
      const bool forRoom = e.wait != nullptr && e.wait->waiting.load();
      if (e.phase != Phase::Body || e.evicted || !(e.waiting || forRoom) || now - e.bodyStart < kSlowBodyAge)
        continue;
      double seconds = std::chrono::duration<double>(now - e.bodyStart).count();
      double rate = static_cast<double>(e.bodyBytes) / seconds;
      if (rate < lowest) {
        lowest = rate;
        slowest = sock;
      }
    }
    if (slowest < 0) return false;
    Entry& e = open_[slowest];
    e.evicted = true;
    if (e.wait != nullptr && e.wait->waiting.load()) {
      e.wait->giveUp.store(true);
      WakeBodyWaiters();
    } else {
      ::shutdown(slowest, SHUT_RDWR);
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable freed_;
  std::map<int, Entry> open_;
  size_t bodies_ = 0;
  uint64_t next_ = 0;
};

// Set on the thread that runs a connection's job only to turn it away: the job answers 503 and
// closes without reading anything.
thread_local bool tTurnAway = false;

// Threads that answer connections, started as connections arrive and kept for the next ones.
// Past kMaxWorkers, each newcomer makes room by ending the connection that has waited longest
// for its head; a connection that finds neither a thread nor room in the queue is answered
// 503, as is one whose thread cannot be started.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(ConnectionTable* table) : table_(table) { threads_.reserve(kMaxWorkers); }

  // Out of memory on the way into the queue turns this connection away; the listener goes on.
  void enqueue(std::function<void()> fn) override {
    try {
      queue(fn);
    } catch (const std::bad_alloc&) {
      if (fn) {
        tTurnAway = true;
        fn();
        tTurnAway = false;
      }
    }
  }

  void queue(std::function<void()>& fn) {
    std::function<void()> turnAway;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() <= idle_) {
        cv_.notify_one();
      } else if (threads_.size() < kMaxWorkers && startThread()) {
        // the new thread takes the job
      } else if (table_->EvictOldestHead() || threads_.size() >= kMaxWorkers) {
        // A thread is about to be free (or, when every one is busy with a body or an answer,
        // the job waits for one); past kMaxQueued the job that has waited longest goes.
        if (jobs_.size() > kMaxQueued) {
          turnAway = std::move(jobs_.front());
          jobs_.pop_front();
        }
        cv_.notify_one();
      } else {
        // No thread could be started and none can be freed.
        turnAway = std::move(jobs_.back());
        jobs_.pop_back();
      }
    }
    if (turnAway) {
      tTurnAway = true;
      turnAway();
      tTurnAway = false;
    }
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) ::pthread_join(t, nullptr);
  }

 private:
  // Starts one more thread with the small stack; false when the system cannot.
  bool startThread() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_t t;
    int rc = ::pthread_create(
        &t, &attr,
        [](void* self) -> void* {
          static_cast<ConnectionPool*>(self)->work();
          return nullptr;
        },
        this);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    threads_.push_back(t);
    return true;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      idle_++;
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      idle_--;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  ConnectionTable* table_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<pthread_t> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

// The bind error as the system names it ("listen tcp 127.0.0.1:8765: bind: address already in use").
std::string bindErrorText(int port, int err) {
  std::string reason = err != 0 ? platform::ErrnoText(err) : "cannot bind";
  return fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, reason);
}

// A refusal is answered from the request line and headers alone: its body is never read.
void refuse(httplib::Response& res, std::string_view message) { writePlainError(res, 403, message); }

// Paths longer than this never reach the server's own pattern matching (which recurses per
// character); no route is anywhere near as long.
constexpr size_t kMaxRoutedPath = 512;

// The request head (request line and headers) is read and checked here before the server's
// own parser sees it, so that a slow or oversized head costs a bounded time and memory.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr size_t kMaxRequestLine = 8 << 10;
// A header line, and a line of a chunked body's framing (a chunk size with its extensions, a
// trailer), is refused past this length; no header the service reads comes near it.
constexpr size_t kMaxHeaderLine = 4 << 10;
// The server matches a Range value and a multipart part's header lines with patterns that
// recurse once per character, so those stay far shorter than the thread's stack allows: a
// Range of one or a few byte ranges fits in a few dozen bytes, and a part header names a field
// and a file.
constexpr size_t kMaxRangeValue = 64;
constexpr size_t kMaxRanges = 4;
constexpr size_t kMaxPartHeaderLine = 2 << 10;
constexpr size_t kMaxPartHeaders = 16;
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxHeaderCount = 100;
// Each read of a body waits at most this long, and after the first kBodyGrace the body must
// keep arriving at kMinBodyRate in every kRateWindow until its end (a fast start earns no
// slack later on).
constexpr int kBodyReadTimeoutMs = 10000;
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr uint64_t kMinBodyRate = 16 << 10;  // bytes a second
constexpr uint64_t kWindowBytes = kMinBodyRate * 10;
// After a request that moved more than this, freed memory goes back to the system.
constexpr uint64_t kTrimAfterBytes = 1 << 20;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the socket can be read (or written); false at the deadline or on an error.
bool waitFor(int sock, short events, int timeoutMs) {
  pollfd p{sock, events, 0};
  while (true) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// What a checked head gives: status 0 to go on, else the refusal to answer with.
struct HeadVerdict {
  int status = 0;
  std::string message;
  bool body = false;  // the request declares a body (a length above 0, or chunked)
  bool chunked = false;
  std::string boundary{};  // of a multipart body
  size_t headLength = 0;   // the bytes of the head, its empty line included
};

std::string_view trimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// The boundary of a multipart Content-Type ("multipart/form-data; boundary=B; charset=utf-8"),
// unquoted; empty when there is none. Parameters may come in any order.
std::string multipartBoundary(std::string_view contentType) {
  size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    size_t next = contentType.find(';', at + 1);
    std::string_view param =
        trimSpace(contentType.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    at = next;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || platform::Lower(trimSpace(param.substr(0, eq))) != "boundary")
      continue;
    std::string_view value = trimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

// A Range value the server can match safely: short, and a handful of ranges at most.
bool rangeReadable(std::string_view value) {
  return value.size() <= kMaxRangeValue &&
         static_cast<size_t>(std::count(value.begin(), value.end(), ',')) < kMaxRanges;
}

// Checks a complete head (up to and including its empty line). A NUL byte anywhere, or an
// encoded one in the request target, would be cut short underneath (in a path, a query value,
// the Host header): 400. Differing Content-Length headers leave the body's end in doubt: 400. A
// transfer coding other than chunked cannot be read: 501. A declared body past what the
// request can take (an upload, or a body read into memory): 413. A target that is not a path
// (the absolute form "http://host/path", which no browser sends to the service): 400. The
// server underneath decodes header values, so an encoded NUL in Host or Origin is one too.
HeadVerdict checkHead(std::string_view head) {
  const HeadVerdict nul{400, "invalid request: NUL byte"};
  if (head.find('\0') != std::string_view::npos) return nul;
  size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 != std::string_view::npos) {
    std::string target = platform::Lower(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (target.find("%00") != std::string::npos) return nul;
    if (target.empty() || (target[0] != '/' && target != "*")) return {400, "invalid request target"};
  }
  std::string length, coding, contentType;
  int codings = 0;
  size_t at = eol + 1;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(at, end - at);
    at = end + 1;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = platform::Lower(trimSpace(h.substr(0, colon)));
    std::string_view value = trimSpace(h.substr(colon + 1));
    if (name == "content-length") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return {400, "invalid Content-Length"};
      std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
      if (!length.empty() && length != digits) return {400, "conflicting Content-Length headers"};
      length = std::string(digits);
    } else if (name == "transfer-encoding") {
      codings++;
      coding = platform::Lower(value);
    } else if (name == "content-type") {
      contentType = std::string(value);
    } else if (name == "range" && !rangeReadable(value)) {
      return {400, "invalid Range header: too long or too many ranges"};
    } else if (name == "content-encoding" && platform::Lower(value) != "identity") {
      return {415, "compressed request bodies are not accepted"};
    } else if ((name == "host" || name == "origin") &&
               platform::Lower(value).find("%00") != std::string::npos) {
      return nul;
    }
  }
  if (codings > 1 || (codings == 1 && coding != "chunked")) return {501, "unsupported transfer encoding"};
  if (!length.empty()) {
    bool upload = contentType.rfind("multipart/form-data", 0) == 0;
    uint64_t limit = upload ? kMaxUploadBody : kMaxRequestBody;
    errno = 0;
    unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
    if (errno == ERANGE || length.size() > 19 || n > limit)
      return {413, upload ? kUploadTooLargeText : "http: request body too large"};
  }
  HeadVerdict go;
  go.body = codings == 1 || (!length.empty() && length != "0");
  go.chunked = codings == 1;
  if (contentType.rfind("multipart/form-data", 0) == 0) {
    go.boundary = multipartBoundary(contentType);
    if (go.boundary.size() > 200) return {400, "multipart: boundary too long"};
  }
  return go;
}

// Reads the head of a request into `buf` (with whatever of the body came with it) within the
// head deadline and the size limits. A head that breaks a
// limit is refused as soon as the limit is passed, without reading the rest: 414 for the
// request line, 431 for the headers; 408 when the deadline passes.
HeadVerdict readHead(int sock, std::string* buf, bool* gotNothing) {
  const auto deadline = Clock::now() + kHeadDeadline;
  size_t lineStart = 0, scanned = 0, headers = 0;
  bool first = true;
  *gotNothing = true;
  char chunk[16 << 10];
  while (true) {
    // Whole lines first: each is measured as it ends.
    while (true) {
      size_t nl = buf->find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf->size();
        break;
      }
      size_t len = nl + 1 - lineStart;
      bool empty = len == 1 || (len == 2 && (*buf)[lineStart] == '\r');
      if (first) {
        if (len > kMaxRequestLine) return {414, "request line too long"};
        first = false;
      } else if (empty) {
        HeadVerdict v = checkHead(std::string_view(*buf).substr(0, nl + 1));
        v.headLength = nl + 1;
        return v;
      } else if (len > kMaxHeaderLine || ++headers > kMaxHeaderCount) {
        return {431, "request header fields too large"};
      }
      lineStart = scanned = nl + 1;
      if (lineStart > kMaxHead) return {431, "request header fields too large"};
    }
    if (buf->size() - lineStart > (first ? kMaxRequestLine : kMaxHeaderLine)) {
      return first ? HeadVerdict{414, "request line too long"}
                   : HeadVerdict{431, "request header fields too large"};
    }
    if (buf->size() > kMaxHead) return {431, "request header fields too large"};
    if (!waitFor(sock, POLLIN, msUntil(deadline))) return {408, "request head timeout"};
    ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {-1, ""};  // the client went away
    *gotNothing = false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The headers every answer carries: no other site may show the screen inside its own page.
const httplib::Headers& answerHeaders() {
  static const httplib::Headers h = {{"X-Frame-Options", "DENY"},
                                     {"Content-Security-Policy", "frame-ancestors 'none'"}};
  return h;
}

void sendAll(int sock, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(sock, POLLOUT, kBodyReadTimeoutMs)) return;
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A refusal of the head, written before the server has seen the request.
void sendRefusal(int sock, const HeadVerdict& v) {
  std::string body = v.message + "\n";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", v.status, reasonPhrase(v.status));
  for (const auto& [k, val] : answerHeaders()) out += k + ": " + val + "\r\n";
  if (v.status == 503) out += fmt::format("Retry-After: {}\r\n", kRetryAfterSeconds);
  out += fmt::format(
      "Connection: close\r\nContent-Length: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n\r\n",
      body.size());
  sendAll(sock, out + body);
}

// Ends a connection so that the answer reaches the client even when it is still sending: our
// side closes for writing, and what still arrives is read off for a moment (a close with unread
// bytes would reset the connection and could throw the answer away).
void closeConnection(int sock) {
  ::shutdown(sock, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[16 << 10];
  size_t drained = 0;
  while (drained < (4u << 20) && waitFor(sock, POLLIN, msUntil(until))) {
    ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(sock);
}

std::string numericAddress(const sockaddr_storage& addr, socklen_t len, int* port) {
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = 0;
    return "";
  }
  *port = std::atoi(serv);
  return host;
}

// Watches a body as it comes off the socket, before the server's parser reads it, for lines
// that must end within their limits: the framing lines of a chunked body (a chunk size and its
// extensions, the trailer) and the header lines of each part of a multipart body. The server
// still reads the body itself; the watch only refuses one that it must not be given.
class BodyWatch {
 public:
  BodyWatch(bool chunked, const std::string& boundary)
      : chunked_(chunked), boundary_(boundary), delimiter_("--" + boundary) {
    if (boundary.empty()) part_ = Part::End;
  }

  // Takes the next bytes of the body; the refusal, once there is one (status 0 until then).
  const HeadVerdict& Feed(std::string_view bytes) {
    while (!bytes.empty() && refusal_.status == 0 && !done_) {
      if (!chunked_) {
        part(bytes);
        break;
      }
      switch (chunk_) {
        case Chunk::Size:
        case Chunk::DataEnd:
        case Chunk::Trailer:
          bytes = line(bytes);
          break;
        case Chunk::Data: {
          size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
          part(bytes.substr(0, take));
          bytes.remove_prefix(take);
          left_ -= take;
          if (left_ == 0) chunk_ = Chunk::DataEnd;
          break;
        }
      }
    }
    return refusal_;
  }

 private:
  enum class Chunk { Size, Data, DataEnd, Trailer };
  enum class Part { Search, Padding, Headers, End };

  // One framing line of a chunked body, up to its line feed; what follows it.
  std::string_view line(std::string_view bytes) {
    size_t nl = bytes.find('\n');
    size_t taken = nl == std::string_view::npos ? bytes.size() : nl;
    if (line_.size() + taken > kMaxHeaderLine) {
      refusal_ = {400, "chunked body: line too long"};
      return {};
    }
    line_.append(bytes.substr(0, taken));
    if (nl == std::string_view::npos) return {};
    bytes.remove_prefix(nl + 1);
    std::string_view text = trimSpace(line_);
    if (chunk_ == Chunk::Size) {
      std::string_view digits = trimSpace(text.substr(0, text.find(';')));
      uint64_t size = 0;
      bool ok = !digits.empty() && digits.size() <= 15;
      for (char c : digits) {
        const char lower = static_cast<char>(c | 0x20);
        int d = c >= '0' && c <= '9' ? c - '0' : (lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1);
        if (d < 0) ok = false;
        size = size * 16 + static_cast<uint64_t>(std::max(d, 0));
      }
      if (!ok) done_ = true;  // the server refuses it itself
      left_ = size;
      chunk_ = size == 0 ? Chunk::Trailer : Chunk::Data;
    } else if (chunk_ == Chunk::DataEnd) {
      chunk_ = Chunk::Size;
    } else if (text.empty()) {
      done_ = true;
    } else if (++trailers_ > kMaxHeaderCount) {
      refusal_ = {431, "chunked body: trailer too large"};
    }
    line_.clear();
    return bytes;
  }

  // Bytes of the body itself (after any chunked framing): the header lines of each multipart
  // part, which end in CR LF as the server reads them, are measured.
  void part(std::string_view data) {
    while (!data.empty() && refusal_.status == 0 && part_ != Part::End) {
      if (part_ == Part::Search) {
        std::string joined = window_;
        joined.append(data);
        size_t at = joined.find(delimiter_);
        if (at == std::string::npos) {
          window_ = joined.substr(joined.size() - std::min(joined.size(), delimiter_.size() - 1));
          return;
        }
        data.remove_prefix(at + delimiter_.size() - window_.size());
        window_.clear();
        delimiter_ = "\r\n--" + boundary_;
        part_ = Part::Padding;
        lineLength_ = 0;
        previous_ = 0;
        continue;
      }
      // The rest of a delimiter line ("--" after the last one), then the part's header lines.
      size_t i = 0;
      for (; i < data.size(); i++) {
        char c = data[i];
        if (part_ == Part::Padding && lineLength_ == 1 && previous_ == '-' && c == '-') {
          part_ = Part::End;
          return;
        }
        if (c == '\n' && previous_ == '\r') {
          bool empty = lineLength_ == 1;
          lineLength_ = 0;
          previous_ = 0;
          if (part_ == Part::Padding) {
            part_ = Part::Headers;
            headers_ = 0;
          } else if (empty) {
            part_ = Part::Search;
            i++;
            break;
          } else if (++headers_ > kMaxPartHeaders) {
            refusal_ = {431, "multipart: too many part header lines"};
            return;
          }
          continue;
        }
        previous_ = c;
        // kMaxPartHeaderLine counts the line with its CR LF.
        if (++lineLength_ >= kMaxPartHeaderLine) {
          refusal_ = {431, "multipart: part header line too long"};
          return;
        }
      }
      data.remove_prefix(i);
    }
  }

  const bool chunked_;
  const std::string boundary_;
  std::string delimiter_;
  HeadVerdict refusal_;
  bool done_ = false;
  Chunk chunk_ = Chunk::Size;
  std::string line_;
  uint64_t left_ = 0;
  size_t trailers_ = 0;
  Part part_ = Part::Search;
  std::string window_;
  size_t lineLength_ = 0;
  size_t headers_ = 0;
  char previous_ = 0;
};

// One connection as the server's request parser reads it: first the head already read and
// checked, then the body from the socket, each read within its deadline. Writing waits only
// until the socket takes data, so a client that has closed its sending side still gets its
// answer.
class ConnectionStream : public httplib::Stream {
 public:
  // `buffered` is the head and whatever of the body came with it.
  ConnectionStream(int sock, std::string buffered, const HeadVerdict& head, ConnectionTable* table)
      : sock_(sock),
        table_(table),
        buf_(std::move(buffered)),
        watch_(head.chunked, head.boundary),
        windowStart_(Clock::now() + kBodyGrace) {
    if (head.headLength < buf_.size()) refusal_ = watch_.Feed(std::string_view(buf_).substr(head.headLength));
  }

  // The refusal of a body that the server must not read; status 0 while there is none. Once
  // the body has one it has been answered, and nothing more is read or written.
  const HeadVerdict& refusal() const { return refusal_; }

  bool is_readable() const override {
    return pos_ < buf_.size() || waitFor(sock_, POLLIN, kBodyReadTimeoutMs);
  }
  bool is_writable() const override { return waitFor(sock_, POLLOUT, kBodyReadTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      buf_.resize(64 << 10);
      pos_ = 0;
      // A wait of the route for room in the budget is no time the client had to send in.
      if (auto waited = BodyWaitOnThisThread(); waited != waitSeen_) {
        windowStart_ += std::chrono::duration_cast<Clock::duration>(waited - waitSeen_);
        waitSeen_ = waited;
      }
      // Windows follow each other without a gap; each must bring its share.
      if (!windowsKept()) {
        noteBodyTimeout();
        return -1;
      }
      Clock::time_point windowEnd = windowStart_ + kRateWindow;
      if (windowRead_ >= kWindowBytes) windowEnd += kRateWindow;
      int wait = std::min(kBodyReadTimeoutMs, msUntil(windowEnd));
      ssize_t n = -1;
      table_->Reading(sock_, true, bodyRead_);
      while (true) {
        if (!waitFor(sock_, POLLIN, wait)) {
          n = -1;
          noteBodyTimeout();
          break;
        }
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
      table_->Reading(sock_, false, bodyRead_ + static_cast<uint64_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) {
        buf_.clear();
        return n < 0 ? -1 : 0;
      }
      buf_.resize(static_cast<size_t>(n));
      refusal_ = watch_.Feed(buf_);
      if (refusal_.status != 0) {
        sendRefusal(sock_, refusal_);
        buf_.clear();
        return -1;
      }
      bodyRead_ += static_cast<uint64_t>(n);
      if (Clock::now() >= windowStart_) windowRead_ += static_cast<uint64_t>(n);
      if (!windowsKept()) {
        noteBodyTimeout();
        buf_.clear();
        return -1;
      }
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (refusal_.status != 0 || !is_writable()) return -1;
    ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    if (n > 0) written_ += static_cast<uint64_t>(n);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ip = numericAddress(addr, len, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ip = numericAddress(addr, len, &port);
  }
  socket_t socket() const override { return sock_; }

  uint64_t moved() const { return bodyRead_ + written_; }

 private:
  // Moves past every window that has ended; false when one of them fell short of its share.
  bool windowsKept() {
    auto now = Clock::now();
    while (now >= windowStart_ + kRateWindow) {
      if (windowRead_ < kWindowBytes) return false;
      windowStart_ += kRateWindow;
      windowRead_ = 0;
    }
    return true;
  }

  int sock_;
  ConnectionTable* table_;
  std::string buf_;
  size_t pos_ = 0;
  BodyWatch watch_;
  HeadVerdict refusal_;
  Clock::time_point windowStart_;  // the current window of the rate floor
  Clock::duration waitSeen_ = BodyWaitOnThisThread();
  uint64_t windowRead_ = 0;  // bytes read in it
  uint64_t bodyRead_ = 0;
  uint64_t written_ = 0;
};

// Whether a path's answer is a file that a client may ask for by byte ranges: the screen's
// own files and the preview of an upload. Every other answer is built for the request and is
// sent whole.
bool answersByteRanges(const std::string& path) {
  return path.rfind("/static/", 0) == 0 || path == "/v1/preview";
}

// The request as the routes see it, set up before the server routes it:
// - ranges: none for a built answer, and at most one for a file (an answer in many ranges would
//   be assembled in memory, range by range); a request for several gets the whole file;
// - no compression of answers: on the loopback interface it only costs time (a browser asks
//   for it all the same), so every answer goes out as it is;
// - a multipart Content-Type is given to the server with its boundary alone, which it reads as
//   the rest of the value after "boundary=" (a parameter after it would be taken for part of it).
void prepareRequest(httplib::Request& req) {
  req.headers.erase("Accept-Encoding");
  if (req.is_multipart_form_data()) {
    std::string boundary = multipartBoundary(req.get_header_value("Content-Type"));
    if (!boundary.empty()) {
      req.headers.erase("Content-Type");
      req.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
    }
  }
  if (req.ranges.empty()) return;
  if (!answersByteRanges(req.path) || req.ranges.size() > 1) {
    req.ranges.clear();
    auto range = req.headers.equal_range("Range");
    req.headers.erase(range.first, range.second);
  }
}

// Only a partial answer of a file is cut to its range: an error, or a file sent whole, goes out
// as it is. (The request is the server's own object, which it lets the routes see only as
// constant.)
void sendWhole(const httplib::Request& req, const httplib::Response& res) {
  if (res.status != 206) const_cast<httplib::Request&>(req).ranges.clear();
}

// An answer finished after a stop was asked may have been cut short by it (a parse whose pages
// were not read, a folder read in part): it is never sent as a result.
void answerStop(httplib::Response& res) {
  if (!platform::StopRequested()) return;
  res = httplib::Response();
  for (const auto& [k, v] : answerHeaders()) res.set_header(k, v);
  writePlainError(res, 503, "the service is stopping");
  res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
}

// Whether the client on the other end of `sock` runs as the account this service runs as.
bool peerIsOwner(int sock) {
  auto uid = platform::LoopbackPeerUid(sock);
  return uid && *uid == ::geteuid();
}

// The server, with a listen queue deep enough for a burst of new connections (the library
// listens with a queue of 5, and connections beyond it are dropped or reset under load), and
// its own reading of each connection: one request, its head checked first (ConnectionStream).
class LoopbackServer : public httplib::Server {
 public:
  void widenListenQueue() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
  ConnectionTable* connections() { return &connections_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tTurnAway) {
      // No thread for this connection: a short answer and close, nothing read.
      turnAway(sock, {503, "service busy: too many connections"});
      return false;
    }
    // The service reads and moves this account's files: a client of any other account (or one
    // whose account cannot be told) is refused before a byte of its request is read.
    if (!peerIsOwner(sock)) {
      turnAway(sock, {403, "this service answers only the account that started it"});
      return false;
    }
    // Out of memory while this connection is served ends this connection alone: it is told so
    // when an answer can still be written, and the service goes on.
    bool entered = false;
    try {
      connections_.Enter(sock);
      entered = true;
      return serveConnection(sock);
    } catch (const std::bad_alloc&) {
      if (entered) connections_.Leave(sock);
      turnAway(sock, {503, "service busy: out of memory"});
      ::malloc_trim(0);
      return false;
    }
  }

  // A short refusal, written without the server, and the connection closed.
  static void turnAway(int sock, const HeadVerdict& v) {
    try {
      sendRefusal(sock, v);
    } catch (const std::bad_alloc&) {
      // No memory even for the refusal: the connection is only closed.
    }
    ::shutdown(sock, SHUT_WR);
    char sink[4096];
    while (::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(sock);
  }

  bool serveConnection(int sock) {
    std::string buf;
    bool gotNothing = true;
    HeadVerdict v = readHead(sock, &buf, &gotNothing);
    if (v.status == 0 && !connections_.Begin(sock, v.body)) {
      v = {503, "service busy: too many request bodies at once"};
      connections_.Begin(sock, false);
    }
    if (v.status != 0) {
      // A connection that never sent a byte (a browser's spare one) is closed without a word.
      if (v.status > 0 && !(v.status == 408 && gotNothing)) sendRefusal(sock, v);
      connections_.Leave(sock);
      closeConnection(sock);
      return false;
    }
    bool ok = false;
    uint64_t moved = buf.size();
    {
      BodyWaitState wait;
      SetBodyWaitState(&wait);
      connections_.Watch(sock, &wait);
      struct unwatch {
        ConnectionTable& table;
        int sock;
        ~unwatch() {
          table.Watch(sock, nullptr);
          SetBodyWaitState(nullptr);
        }
      } unwatched{connections_, sock};
      ConnectionStream strm(sock, std::move(buf), v, &connections_);
      if (strm.refusal().status != 0) {
        sendRefusal(sock, strm.refusal());
      } else {
        bool closed = true;
        ok = process_request(strm, true, closed, prepareRequest);
      }
      moved += strm.moved();
    }
    // The slot is free once the answer is out; the close may still read what the client sends.
    connections_.Leave(sock);
    closeConnection(sock);
    // Large bodies and answers leave big free blocks in this thread's allocator arena.
    if (moved > kTrimAfterBytes) ::malloc_trim(0);
    return ok;
  }

  ConnectionTable connections_;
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
    if (req.path.rfind("/v1/", 0) != 0) {
      // The screen's page and files answer only under the service's own name, so that a page of
      // another site that renames itself to this address cannot fetch them.
      bool screen = req.path == "/" || req.path == "/index.html" || req.path.rfind("/static/", 0) == 0;
      if (!screen || allowedRequestHost(req, port)) return httplib::Server::HandlerResponse::Unhandled;
      refuse(res, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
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

int listenAndServe(int64_t port, const std::string& packName, bool openUI, bool welcome) {
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "serve: listen tcp: address %lld: invalid port\n", static_cast<long long>(port));
    return 1;
  }
  // A client that goes away mid-answer must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  // A few allocator arenas shared by all threads instead of one per thread: each arena keeps
  // the memory of the largest request it served, and with hundreds of threads that adds up to
  // gigabytes that stay with the process when it is idle.
  ::mallopt(M_ARENA_MAX, 4);

  LoopbackServer svr;
  svr.new_task_queue = [&svr] { return new ConnectionPool(svr.connections()); };
  svr.set_payload_max_length(kMaxUploadBody);
  svr.set_default_headers(answerHeaders());
  // One request per connection (the connection handler above reads one and closes; this keeps
  // the library's own loop to one as well). The next request of a kept-alive connection would
  // be read from wherever the previous one stopped; after an answer that left its body unread
  // (every refusal, and any route that answers without the body) that is inside the body,
  // where a hostile page can place a second request that would then pass the guard as a fresh
  // one. Closing after every answer means an unread body is never parsed, nor buffered.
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

  // The start line comes once the listener is bound, so that it is never printed for a
  // service that is not there; a busy port gets the bind error alone.
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = svr.bind_to_any_port("127.0.0.1");
  } else if (svr.bind_to_port("127.0.0.1", static_cast<int>(port))) {
    bound = static_cast<int>(port);
  }
  if (bound <= 0) {
    const int bindErrno = errno;
    std::fprintf(stderr, "serve: %s\n", bindErrorText(static_cast<int>(port), bindErrno).c_str());
    if (bindErrno == EADDRINUSE) {
      std::fprintf(stderr,
                   "Another program (perhaps Corvalen itself) already uses port %lld; stop it, or choose "
                   "another port with --port.\n",
                   static_cast<long long>(port));
    }
    return 1;
  }
  svr.widenListenQueue();

  std::shared_ptr<Mux> mux = configureHTTPServer(packName);
  auto guard = localV1Middleware(bound);
  // A client that asks before sending its body hears the guard's refusal instead of "go on".
  svr.set_expect_100_continue_handler([guard](const httplib::Request& req, httplib::Response& res) {
    return guard(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
  });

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
    answerStop(res);
    sendWhole(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto streamed = [mux](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    RequestBody body(req, &reader);
    mux->Serve(req, res, body);
    answerStop(res);
    sendWhole(req, res);
  };
  svr.Post(".*", streamed);
  svr.Put(".*", streamed);
  svr.Patch(".*", streamed);
  svr.Delete(".*", streamed);
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    bool outOfMemory = false;
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      // Only names what a route raised; the answer is the 500 below either way.
    }
    if (outOfMemory) {
      // The request is told to come back; the service and its other requests go on.
      writePlainError(res, 503, "service busy: out of memory");
      res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
      return;
    }
    platform::log::Printf("serve: {} {}: internal error: {}", req.method, req.path, what);
    writePlainError(res, 500, "internal error");
  });

  const std::string listenAddr = "127.0.0.1:" + std::to_string(bound);
  if (openUI) {
    std::fprintf(stderr, "Corvalen is open at http://%s/\n", listenAddr.c_str());
  } else {
    std::fprintf(stderr, "Corvalen listening on http://%s/\n", listenAddr.c_str());
  }
  std::function<void()> removeCard = registerTool("http://" + listenAddr);
  // The card goes on every way out of here: a stop, a listener that failed, an exception.
  struct cardRemoval {
    std::function<void()>& remove;
    ~cardRemoval() { remove(); }
  } card{removeCard};
  // Upload partials that a stopped or killed service left behind go now; its own go as it ends.
  removeStaleUploads(uploadFolder());
  struct uploadsRemoval {
    ~uploadsRemoval() { removeStaleUploads(uploadFolder()); }
  } uploads;
  // The opener is started without waiting for it; the user is told to open the address
  // themselves when no browser could be started.
  const bool browser = openUI && !noOpenBrowser() && openBrowser("http://" + listenAddr + "/");
  if (welcome) {
    std::fputs(
        browser
            ? "Opening Corvalen in your browser. Close this window to stop it. (Commands: vasquil help)\n"
            : "Open that address in your browser. Close this window to stop it. (Commands: vasquil help)\n",
        stderr);
  }

  // A stop shuts the listener (again until it has returned, should it come before the listener
  // runs); the connections under way end, a stop ending their programs and uploads and a
  // connection waiting for bytes reading no more, and are joined before listen returns. The
  // process then ends as by the signal, on the main thread.
  std::atomic<bool> listening{true};
  {
    platform::OnStop shut([&] {
      cancelWatch();
      while (listening.load()) {
        svr.stop();
        svr.connections()->EndReading();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    svr.listen_after_bind();
    listening.store(false);
  }
  endWatch();
  if (platform::StopRequested()) return 0;
  std::fprintf(stderr, "serve: the listener on %s stopped\n", listenAddr.c_str());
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

int runWelcome() { return listenAndServe(8765, platform::Getenv("CORVALEN_PACKS"), true, true); }

}  // namespace vasquil
