// `serve` and `ui`: the web service on the IPv4 loopback interface, the "/v1/" guard in front
// of it, and the start-up order (bind, announce, tool card, browser, serve). Each connection
// carries one request, read by the one request reader (http_message.h) and answered here.
#include "cmd/vasquil/serve.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/http_message.h"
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
// Bodies never take the last of the threads that run or can be started: this many stay for
// heads and answers, however few threads the system lets the service start.
constexpr size_t kKeptThreads = 16;
// Connections accepted while every thread is busy wait here, at most this many; the oldest
// waiting one is answered 503 when one more arrives.
constexpr size_t kMaxQueued = 64;
// The stack of each connection thread: the reader and the routes recurse little (the deepest
// use is a document's parse), and the system's default (8 MiB) would reserve 4.5 GiB of
// address space for a full set of threads.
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
  // Closing: the answer is out and the close reads off what the client still sends.
  enum class Phase { Head, Body, Answer, Closing };

  void Enter(int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[sock] = Entry{Phase::Head, next_++};
  }
  // How a body takes its thread from the pool and gives it back (see ConnectionPool).
  void Threads(std::function<bool()> take, std::function<void()> giveBack) {
    takeThread_ = std::move(take);
    giveBackThread_ = std::move(giveBack);
  }

  // Moves a connection on from its head; false (and no change) when it would wait for a body
  // and kMaxBodies connections already do, or its thread is among those kept for heads and
  // answers, and no body could be turned away for it within kBodySlotWait.
  bool Begin(int sock, bool body) {
    if (!body) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = open_.find(sock);
      if (it == open_.end()) return false;
      it->second.phase = Phase::Answer;
      return true;
    }
    const auto until = Clock::now() + kBodySlotWait;
    bool evicted = false;
    while (true) {
      // Asked of the pool without this table's lock: the pool takes that lock under its own.
      const bool thread = takeThread_();
      std::unique_lock<std::mutex> lock(mu_);
      auto it = open_.find(sock);
      if (thread && it != open_.end() && !it->second.evicted && bodies_ < kMaxBodies) {
        it->second.phase = Phase::Body;
        it->second.bodyStart = Clock::now();
        bodies_++;
        return true;
      }
      if (thread) giveBackThread_();
      if (it == open_.end() || it->second.evicted) return false;
      if (!evicted && !evictSlowestBody()) return false;
      evicted = true;
      // Woken as a body leaves.
      if (freed_.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
  }
  // The wait state of the request a connection serves, while it is served.
  void Watch(int sock, BodyWaitState* wait) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it != open_.end()) it->second.wait = wait;
  }
  // The body of a connection: whether its thread waits for more of it now, and the bytes it
  // has brought so far. True when the body was turned away (turnAwayBody): its reading ends, and
  // the client is answered busy.
  bool Reading(int sock, bool waiting, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it == open_.end()) return false;
    it->second.waiting = waiting && !it->second.turnedAway;
    it->second.bodyBytes = bytes;
    return it->second.turnedAway;
  }
  // Makes room in the budget for work that waits for it: turns away bodies that hold room and
  // wait for their bytes, slower than kFairBodyRate and older than kSlowBodyAge, the slowest
  // first, until the room they hold, with that of bodies turned away before and not gone yet,
  // reaches `bytes`. That room, which is on its way back.
  uint64_t MakeRoom(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    uint64_t coming = 0;
    std::vector<std::pair<double, int>> slow;  // rate, socket
    for (const auto& [sock, e] : open_) {
      const uint64_t held = e.wait != nullptr ? e.wait->held.load() : 0;
      if (e.phase != Phase::Body || held == 0) continue;
      if (e.evicted) {
        coming += held;
      } else if (e.waiting && now - e.bodyStart >= kSlowBodyAge) {
        const double rate =
            static_cast<double>(e.bodyBytes) / std::chrono::duration<double>(now - e.bodyStart).count();
        if (rate < static_cast<double>(kFairBodyRate)) slow.emplace_back(rate, sock);
      }
    }
    std::sort(slow.begin(), slow.end());
    for (const auto& [rate, sock] : slow) {
      if (coming >= bytes) break;
      Entry& e = open_[sock];
      coming += e.wait->held.load();
      turnAwayBody(sock, e);
    }
    return coming;
  }
  // The answer is out: the body slot (if any) is free, and the connection is among the first to
  // make room for a newcomer while its close still reads what the client sends.
  void Closing(int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it == open_.end()) return;
    endBody(it->second);
    it->second.phase = Phase::Closing;
  }
  // Called before the socket is closed, so it is never shut down once its number is reused.
  void Leave(int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(sock);
    if (it == open_.end()) return;
    endBody(it->second);
    open_.erase(it);
  }
  // Ends the reading side of every open connection: a thread waiting for a head or for more of
  // a body (a client that went quiet) wakes at once to the end of its data, instead of at the
  // read deadline, and its answer, if any, still goes out.
  void EndReading() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [sock, e] : open_) ::shutdown(sock, SHUT_RD);
  }
  // Shuts down a connection whose close is reading off the client's last bytes (its answer is
  // out), else the one that has waited longest for its head (or for a small body read with it);
  // its thread then closes it and is free. False when there is neither.
  bool EvictOldestHead() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [sock, e] : open_) {
      if (e.phase == Phase::Closing && !e.evicted) {
        e.evicted = true;
        ::shutdown(sock, SHUT_RDWR);
        return true;
      }
    }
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
    // A thread waiting in Begin for a body slot gives up at once.
    freed_.notify_all();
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
    bool waiting = false;     // its thread waits for more of its body
    bool turnedAway = false;  // its body was turned away while its thread waited for bytes
    BodyWaitState* wait = nullptr;
    Clock::time_point bodyStart{};
    uint64_t bodyBytes = 0;
  };

  // A connection that read a body gives back its slot and its thread, and wakes a newcomer
  // waiting for them.
  void endBody(Entry& e) {
    if (e.phase != Phase::Body) return;
    e.phase = Phase::Answer;
    bodies_--;
    giveBackThread_();
    freed_.notify_all();
  }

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
    if (e.wait != nullptr && e.wait->waiting.load()) {
      e.evicted = true;
      e.wait->giveUp.store(true);
      WakeBodyWaiters();
    } else {
      turnAwayBody(slowest, e);
    }
    return true;
  }

  // Turns away a body whose thread waits for its bytes: the thread wakes (the reading side is
  // shut), sees it was turned away, and answers the client busy (503 with Retry-After); its
  // room and slot go back as the request ends.
  void turnAwayBody(int sock, Entry& e) {
    e.evicted = true;
    e.turnedAway = true;
    e.waiting = false;
    ::shutdown(sock, SHUT_RD);
  }

  std::function<bool()> takeThread_ = [] { return true; };
  std::function<void()> giveBackThread_ = [] {};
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
class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectionTable* table) : table_(table) { threads_.reserve(kMaxWorkers); }

  // Out of memory on the way into the queue turns this connection away; the listener goes on.
  void enqueue(std::function<void()> fn) {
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

  // Takes the calling thread for a body, which may keep it waiting for bytes: true while
  // kKeptThreads other threads are left for heads and answers, starting them now when they are
  // not running yet, so that they exist even once the system can start no more. Never called
  // with the table's lock held: the pool calls into the table under its own lock.
  bool TakeBodyThread() {
    std::lock_guard<std::mutex> lock(mu_);
    while (threads_.size() < bodyThreads_.load() + 1 + kKeptThreads) {
      if (threads_.size() >= kMaxWorkers || !startThread()) return false;
    }
    bodyThreads_++;
    return true;
  }
  // Gives back a thread TakeBodyThread took; needs no lock.
  void GiveBackBodyThread() { bodyThreads_--; }

  void shutdown() {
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
  std::atomic<size_t> bodyThreads_{0};  // threads that a body has taken
  size_t idle_ = 0;
  bool stop_ = false;
};

// A listener that could not open, with the system's reason ("port 80 could not be opened:
// permission denied; choose another port with --port").
std::string bindErrorText(int port, int err) {
  std::string reason = err != 0 ? platform::ErrnoText(err) : "the system refused it";
  return fmt::format("port {} could not be opened: {}; choose another port with --port", port, reason);
}

// A refusal of the request, answered from its head (or from the framing of its body).
struct Refusal {
  int status = 0;
  std::string message;
};

// The request head must be whole within this time, and with it a body of kSmallBody at most.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr uint64_t kSmallBody = 64u << 10;
// A Range value is read only for a file, and as one range; one longer than this, or of more
// ranges than this, is refused (no client asks for a file so).
constexpr size_t kMaxRangeValue = 64;
constexpr size_t kMaxRanges = 4;
// Each read of a body waits at most this long, and after the first kBodyGrace the body must
// keep arriving at kMinBodyRate in every kRateWindow until its end (a fast start earns no
// slack later on).
constexpr int kBodyReadTimeoutMs = 10000;
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr uint64_t kMinBodyRate = 16 << 10;  // bytes a second
constexpr uint64_t kWindowBytes = kMinBodyRate * 10;
// A body that its route left unread is read off, up to this much, before the connection
// closes, so that a client that sends its whole body before it reads gets the answer (a close
// with unread bytes would reset the connection).
constexpr uint64_t kMaxDrain = 256u << 20;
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

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The headers every answer carries: no other site may show the screen inside its own page.
const http::Headers& answerHeaders() {
  static const http::Headers h = {{"X-Frame-Options", "DENY"},
                                  {"Content-Security-Policy", "frame-ancestors 'none'"}};
  return h;
}

bool sendAll(int sock, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(sock, POLLOUT, kBodyReadTimeoutMs)) return false;
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A short plain-text refusal.
void sendRefusal(int sock, const Refusal& v) {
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

// The answer of a route: status line, headers, and the body whole or, for a 206, the range
// asked (rangesFit has checked it lies in the file, which is never empty then). A HEAD
// request gets the headers alone. The bytes written.
uint64_t sendResponse(int sock, const http::Request& req, http::Response& res) {
  if (res.status < 0) res.status = 200;
  const bool file = static_cast<bool>(res.provider);
  uint64_t size = file ? res.content_length : res.body.size();
  uint64_t offset = 0;
  if (res.status == 206 && req.ranges.size() == 1 && size > 0) {
    auto [first, last] = req.ranges[0];
    uint64_t from = first < 0 ? size - std::min<uint64_t>(size, static_cast<uint64_t>(last))
                              : static_cast<uint64_t>(first);
    uint64_t to =
        first < 0 || last < 0 ? size - 1 : std::min<uint64_t>(static_cast<uint64_t>(last), size - 1);
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, to, size));
    offset = from;
    size = to + 1 - from;
  } else if (res.status == 206) {
    res.status = 200;
  }
  const bool noBody = res.status == 304 || res.status == 204;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reasonPhrase(res.status));
  for (const auto& [k, v] : answerHeaders()) {
    if (!res.has_header(k)) out += k + ": " + v + "\r\n";
  }
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  if (!noBody) out += fmt::format("Content-Length: {}\r\n", size);
  out += "\r\n";
  uint64_t written = out.size();
  if (req.method == "HEAD" || noBody) return sendAll(sock, out) ? written : 0;
  if (!file) {
    out.append(res.body, offset, size);
    sendAll(sock, out);
    return out.size();
  }
  if (!sendAll(sock, out)) return written;
  http::DataSink sink;
  bool failed = false;
  sink.write = [&](const char* data, size_t n) {
    if (!sendAll(sock, std::string_view(data, n))) {
      failed = true;
      return false;
    }
    written += n;
    return true;
  };
  uint64_t at = offset, end = offset + size;
  while (at < end && !failed) {
    uint64_t before = written;
    if (!res.provider(static_cast<size_t>(at), static_cast<size_t>(end - at), sink)) break;
    if (written == before) break;
    at += written - before;
  }
  return written;
}

// Ends a connection so that the answer reaches the client even when it is still sending: our
// side closes for writing, and what still arrives is read off for a moment (a close with unread
// bytes would reset the connection and could throw the answer away). `leave` is called just
// before the socket is closed.
template <typename Leave>
void closeConnection(int sock, Leave leave) {
  ::shutdown(sock, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[16 << 10];
  size_t drained = 0;
  while (drained < (4u << 20) && waitFor(sock, POLLIN, msUntil(until))) {
    ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  leave();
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

// Whether a path's answer is a file that a client may ask for by a byte range: the screen's
// own files and the preview of an upload. Every other answer is built for the request and is
// sent whole.
bool answersByteRanges(const std::string& path) {
  return path.rfind("/static/", 0) == 0 || path == "/v1/preview";
}

// The policy of the service over a head the reader has read: one Host header (400 without one
// in HTTP/1.1, or with several); a NUL byte, even encoded, would be
// cut short underneath (in a path, a query value, a Host or Origin read by a route): 400; a
// Range past its size is refused (400) and one range is kept for the file routes, several
// serve the file whole. The guard (peer, Host, Origin) comes after it.
Refusal checkPolicy(http::Request& req) {
  // Every HTTP/1.1 request names the host it is for, once (the HTTP standard's rule; the guard
  // then reads that one name). HTTP/1.0 has no such rule: a request of it may name none.
  if (req.get_header_value_count("Host") == 0 && req.version != 10)
    return {400, "invalid request: no Host header"};
  if (req.get_header_value_count("Host") > 1) return {400, "invalid request: more than one Host header"};
  const Refusal nul{400, "invalid request: NUL byte"};
  if (platform::Lower(req.target).find("%00") != std::string::npos) return nul;
  for (const auto& [name, value] : req.headers) {
    if (value.find('\0') != std::string::npos) return nul;
    if ((platform::Lower(name) == "host" || platform::Lower(name) == "origin") &&
        platform::Lower(value).find("%00") != std::string::npos)
      return nul;
  }
  for (size_t i = 0; i < req.get_header_value_count("Range"); i++) {
    const std::string value = req.get_header_value("Range", i);
    if (value.size() > kMaxRangeValue ||
        static_cast<size_t>(std::count(value.begin(), value.end(), ',')) >= kMaxRanges)
      return {400, "invalid Range header: too long or too many ranges"};
  }
  std::pair<int64_t, int64_t> range;
  if (answersByteRanges(req.path) && req.get_header_value_count("Range") == 1 &&
      http::ParseSingleRange(req.get_header_value("Range"), &range))
    req.ranges.push_back(range);
  return {};
}

// One connection: its request read off the socket by the request reader, within the head
// deadline and the body's rate floor, and its body handed to the route as it asks.
class Connection : public http::BodySource {
 public:
  Connection(int sock, ConnectionTable* table) : sock_(sock), table_(table) {}

  // Reads the head: status 0 to go on (request() holds it), -1 when the client went away, else
  // the refusal. `gotNothing` when not a byte came.
  Refusal ReadHead(bool* gotNothing) {
    const auto deadline = headDeadline_ = Clock::now() + kHeadDeadline;
    *gotNothing = true;
    char chunk[16 << 10];
    while (true) {
      http::RequestReader::State st = reader_.ReadHead();
      if (st == http::RequestReader::State::Done) break;
      if (st == http::RequestReader::State::Refused) return {reader_.status(), reader_.message()};
      if (!waitFor(sock_, POLLIN, msUntil(deadline))) return {408, "request head timeout"};
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return {-1, ""};
      *gotNothing = false;
      moved_ += static_cast<uint64_t>(n);
      reader_.Append(std::string_view(chunk, static_cast<size_t>(n)));
    }
    http::Request& req = reader_.request();
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      req.remote_addr = numericAddress(addr, len, &req.remote_port);
    windowStart_ = Clock::now() + kBodyGrace;
    return {};
  }

  // After the head: a body of a declared length of kSmallBody at most is read whole now, under
  // the head's deadline, as a part of the head (a client that waits for "go on" is left to the
  // route). Status 0 to go on, -1 when the client went away, 408 at the deadline.
  Refusal ReadSmallBody() {
    if (!reader_.hasBody() || reader_.bodyLength() > kSmallBody || expectsContinue()) return {};
    char chunk[16 << 10];
    while (!reader_.bodyArrived()) {
      if (!waitFor(sock_, POLLIN, msUntil(headDeadline_))) return {408, "request body timeout"};
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return {-1, ""};
      moved_ += static_cast<uint64_t>(n);
      reader_.Append(std::string_view(chunk, static_cast<size_t>(n)));
    }
    return {};
  }

  http::Request& request() { return reader_.request(); }
  bool hasBody() const { return reader_.hasBody(); }
  bool bodyArrived() const { return reader_.bodyArrived(); }
  const Refusal& refusal() const { return refusal_; }
  uint64_t moved() const { return moved_; }

  ssize_t Read(char* buf, size_t size) override {
    if (refusal_.status != 0 || failed_) return -1;
    if (!continued_) {
      continued_ = true;
      // The client waits for this before it sends its body; it is sent only once a route reads.
      if (expectsContinue()) sendAll(sock_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (true) {
      size_t produced = 0;
      http::RequestReader::State st = reader_.ReadBody(buf, size, &produced);
      if (st == http::RequestReader::State::Refused) {
        Refuse(reader_.status(), reader_.message());
        return -1;
      }
      if (produced > 0) return static_cast<ssize_t>(produced);
      if (st == http::RequestReader::State::Done) return 0;
      if (!receive()) {
        failed_ = true;
        return -1;
      }
    }
  }

  void Refuse(int status, std::string message) override {
    if (refusal_.status == 0) refusal_ = {status, std::move(message)};
  }

  bool Arrived() const override { return reader_.bodyArrived(); }

  // Reads off what is left of a body its route did not read, up to kMaxDrain, at the rate floor.
  void Drain() {
    if (refusal_.status != 0 || failed_ || !reader_.hasBody()) return;
    // A client that waits for "go on" was given its answer instead, and sends no body.
    if (!continued_ && expectsContinue()) return;
    continued_ = true;
    char sink[64 << 10];
    uint64_t drained = 0;
    while (drained < kMaxDrain) {
      ssize_t n = Read(sink, sizeof sink);
      if (n <= 0) return;
      drained += static_cast<uint64_t>(n);
    }
  }

 private:
  // The client waits for "go on" (100 Continue) before it sends its body.
  bool expectsContinue() {
    return platform::Lower(platform::Trimmed(request().get_header_value("Expect"))) == "100-continue";
  }

  // The next bytes off the socket for the body: false when the client went away or fell
  // below the rate floor.
  bool receive() {
    // A wait of the route for room in the budget is no time the client had to send in.
    if (auto waited = BodyWaitOnThisThread(); waited != waitSeen_) {
      windowStart_ += std::chrono::duration_cast<Clock::duration>(waited - waitSeen_);
      waitSeen_ = waited;
    }
    // Windows follow each other without a gap; each must bring its share.
    if (!windowsKept()) {
      noteBodyTimeout();
      return false;
    }
    Clock::time_point windowEnd = windowStart_ + kRateWindow;
    if (windowRead_ >= kWindowBytes) windowEnd += kRateWindow;
    int wait = std::min(kBodyReadTimeoutMs, msUntil(windowEnd));
    char chunk[64 << 10];
    ssize_t n = -1;
    if (table_->Reading(sock_, true, bodyRead_)) return turnedAway();
    while (true) {
      if (!waitFor(sock_, POLLIN, wait)) {
        n = -1;
        noteBodyTimeout();
        break;
      }
      n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    if (table_->Reading(sock_, false, bodyRead_ + static_cast<uint64_t>(std::max<ssize_t>(n, 0))))
      return turnedAway();
    if (n <= 0) return false;
    reader_.Append(std::string_view(chunk, static_cast<size_t>(n)));
    bodyRead_ += static_cast<uint64_t>(n);
    moved_ += static_cast<uint64_t>(n);
    if (Clock::now() >= windowStart_) windowRead_ += static_cast<uint64_t>(n);
    if (!windowsKept()) {
      noteBodyTimeout();
      return false;
    }
    return true;
  }

  // The body was turned away to make room for others: the client is told to come back.
  bool turnedAway() {
    Refuse(503, "service busy: the request body came in too slowly to keep its room; send it again");
    return false;
  }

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
  http::RequestReader reader_;
  Refusal refusal_;
  bool failed_ = false;
  bool continued_ = false;
  Clock::time_point headDeadline_{};
  Clock::time_point windowStart_{};  // the current window of the rate floor
  Clock::duration waitSeen_ = BodyWaitOnThisThread();
  uint64_t windowRead_ = 0;  // bytes read in it
  uint64_t bodyRead_ = 0;
  uint64_t moved_ = 0;
};

// An answer finished after a stop was asked may have been cut short by it (a parse whose pages
// were not read, a folder read in part): it is never sent as a result.
void answerStop(http::Response& res) {
  if (!platform::StopRequested()) return;
  res = http::Response();
  writePlainError(res, 503, "the service is stopping");
  res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
}

// Who the client on the other end of a connection is, as far as the service can tell.
enum class Peer {
  kOwner,    // the account this service runs as
  kOther,    // another account, or one the kernel cannot name (refused)
  kUnknown,  // not told: the service had no descriptor or memory left for the lookup (refused)
};

Peer peerOf(int sock) {
  auto uid = platform::LoopbackPeerUid(sock);
  if (uid) return *uid == ::geteuid() ? Peer::kOwner : Peer::kOther;
  return platform::Is(uid.error(), platform::ErrorKind::kBusy) ? Peer::kUnknown : Peer::kOther;
}

// The route's answer to a request; out of memory is answered 503 (the request may come back),
// anything else a route raises 500.
void answerRequest(const Mux& mux, const http::Request& req, http::Response& res, RequestBody& body) {
  try {
    mux.Serve(req, res, body);
  } catch (const std::bad_alloc&) {
    res = http::Response();
    writePlainError(res, 503, "service busy: out of memory");
    res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
  } catch (const std::exception& e) {
    platform::log::Printf("serve: {} {}: internal error: {}", req.method, req.path, e.what());
    res = http::Response();
    writePlainError(res, 500, "internal error");
  }
  answerStop(res);
}

// The service: the listener, the connection threads, and what each connection runs.
class LoopbackServer {
 public:
  LoopbackServer() : pool_(&connections_) {
    connections_.Threads([this] { return pool_.TakeBodyThread(); }, [this] { pool_.GiveBackBodyThread(); });
    SetRoomMaker([this](uint64_t bytes) { return connections_.MakeRoom(bytes); });
  }
  ~LoopbackServer() { SetRoomMaker(nullptr); }

  // Binds 127.0.0.1:port (0: any free port); the port bound, or 0 with errno set.
  int Bind(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return 0;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second service bind the same port and take
    // part of this one's connections.
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A listen queue deep enough for a burst of new connections.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      int err = errno;
      ::close(listener_);
      listener_ = -1;
      errno = err;
      return 0;
    }
    return ntohs(addr.sin_port);
  }

  void Route(std::shared_ptr<Mux> mux, int port) {
    mux_ = std::move(mux);
    port_ = port;
  }

  // Accepts connections until the listener fails or is shut (Stop); each goes to a thread.
  // The connections under way are joined before it returns.
  void Listen() {
    while (!stopping_.load()) {
      int sock = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // No descriptor for now: the connections under way free some.
          waitFor(listener_, POLLIN, 10);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        break;
      }
      // Answers go out as headers and body in two writes at most; without this a small answer
      // can wait for the client's delayed acknowledgement.
      int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // The account is decided here, once, before a byte of the request is read; a client
      // whose socket is no longer held open (one that sent and closed at once) has no account
      // the kernel can name, and is refused like any other.
      const Peer peer = peerOf(sock);
      pool_.enqueue([this, sock, peer] { runConnection(sock, peer); });
    }
    pool_.shutdown();
    ::close(listener_);
    listener_ = -1;
  }

  // Shuts the listener (Listen returns once the connections under way have ended) and ends the
  // reading side of every connection. Safe to call from the stop's thread, again and again.
  void Stop() {
    stopping_.store(true);
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    connections_.EndReading();
  }

 private:
  void runConnection(int sock, Peer peer) {
    // The service reads and moves this account's files: a client of any other account (or one
    // whose account could not be told) is refused before a byte of its request is read. One
    // that could not be told because the service is at its own descriptor limit is told so: it
    // may well be the owner, who can come back once connections have closed.
    if (peer == Peer::kUnknown) {
      turnAway(sock, {503, "service busy: too many open connections"});
      return;
    }
    if (peer != Peer::kOwner) {
      turnAway(sock, {403, "this service answers only the account that started it"});
      return;
    }
    if (tTurnAway) {
      // No thread for this connection: a short answer and close, nothing read.
      turnAway(sock, {503, "service busy: too many connections"});
      return;
    }
    // Out of memory while this connection is served ends this connection alone: it is told so
    // when an answer can still be written, and the service goes on.
    bool entered = false;
    try {
      connections_.Enter(sock);
      entered = true;
      serveConnection(sock);
    } catch (const std::bad_alloc&) {
      if (entered) connections_.Leave(sock);
      turnAway(sock, {503, "service busy: out of memory"});
      ::malloc_trim(0);
    }
  }

  // A short refusal, and the connection closed.
  static void turnAway(int sock, const Refusal& v) {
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

  void serveConnection(int sock) {
    Connection conn(sock, &connections_);
    bool gotNothing = true;
    Refusal v = conn.ReadHead(&gotNothing);
    http::Response res;
    if (v.status == 0) {
      v = checkPolicy(conn.request());
      // The guard answers from the head alone: its body is never read.
      if (v.status == 0 && guardRequest(conn.request(), res, port_)) v.status = res.status;
    }
    // A small body is read as the head is, so it needs no body slot: beside any crowd of slow
    // bodies a small request is answered at once.
    if (v.status == 0) v = conn.ReadSmallBody();
    if (v.status == 0 && !connections_.Begin(sock, conn.hasBody() && !conn.bodyArrived())) {
      v = {503, "service busy: too many request bodies at once"};
      connections_.Begin(sock, false);
    }
    if (v.status != 0) {
      // A connection that never sent a byte (a browser's spare one) is closed without a word.
      if (res.status > 0) {
        sendResponse(sock, conn.request(), res);
        conn.Drain();
      } else if (v.status > 0 && !(v.status == 408 && gotNothing)) {
        sendRefusal(sock, v);
      }
      connections_.Closing(sock);
      closeConnection(sock, [&] { connections_.Leave(sock); });
      return;
    }
    uint64_t moved = conn.moved();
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
      const http::Request& req = conn.request();
      RequestBody body(req, &conn);
      answerRequest(*mux_, req, res, body);
      if (conn.refusal().status != 0) {
        sendRefusal(sock, conn.refusal());
      } else {
        moved += sendResponse(sock, req, res);
        conn.Drain();
      }
      moved += conn.moved();
    }
    // The slot is free once the answer is out; the close may still read what the client sends.
    connections_.Closing(sock);
    closeConnection(sock, [&] { connections_.Leave(sock); });
    // Large bodies and answers leave big free blocks in this thread's allocator arena.
    if (moved > kTrimAfterBytes) ::malloc_trim(0);
  }

  ConnectionTable connections_;
  ConnectionPool pool_;
  std::shared_ptr<Mux> mux_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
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

bool requestFromLoopback(const http::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1";
}

bool allowedRequestHost(const http::Request& req, int port) {
  // An HTTP/1.0 request without a Host names no other site: a browser always sends one, so a page
  // that renames itself to this address cannot hide behind its absence.
  if (req.get_header_value_count("Host") == 0 && req.version == 10) return true;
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

bool allowedRequestOrigin(const http::Request& req, int port) {
  if (platform::Lower(platform::Trimmed(req.get_header_value("Sec-Fetch-Site"))) == "cross-site")
    return false;
  if (!req.has_header("Origin")) return true;
  if (req.get_header_value_count("Origin") != 1) return false;
  std::string origin = platform::Lower(platform::Trimmed(req.get_header_value("Origin")));
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port) || origin == fmt::format("http://[::1]:{}", port);
}

bool guardRequest(const http::Request& req, http::Response& res, int port) {
  const char* refusal = nullptr;
  if (req.path.rfind("/v1/", 0) != 0) {
    // The screen's page and files answer only under the service's own name, so that a page of
    // another site that renames itself to this address cannot fetch them.
    bool screen = req.path == "/" || req.path == "/index.html" || req.path.rfind("/static/", 0) == 0;
    if (screen && !allowedRequestHost(req, port)) refusal = "forbidden host";
  } else if (!requestFromLoopback(req)) {
    refusal = "local only";
  } else if (!allowedRequestHost(req, port)) {
    refusal = "forbidden host";
  } else if (!allowedRequestOrigin(req, port)) {
    refusal = "forbidden origin";
  }
  if (refusal == nullptr) return false;
  writePlainError(res, 403, refusal);
  return true;
}

namespace {

// Binds the listener; the port bound, or 0 after the bind error (and its advice) was printed.
int bindListener(LoopbackServer& svr, int64_t port) {
  errno = 0;
  int bound = svr.Bind(static_cast<int>(port));
  if (bound > 0) return bound;
  const int bindErrno = errno;
  if (bindErrno == EADDRINUSE) {
    std::fprintf(stderr,
                 "serve: another program (perhaps Corvalen itself) already uses port %lld; stop it, or "
                 "choose another port with --port\n",
                 static_cast<long long>(port));
  } else {
    std::fprintf(stderr, "serve: %s\n", bindErrorText(static_cast<int>(port), bindErrno).c_str());
  }
  return 0;
}

// The start line.
void announce(const std::string& listenAddr, bool openUI) {
  if (openUI) {
    std::fprintf(stderr, "Corvalen is open at http://%s/\n", listenAddr.c_str());
  } else {
    std::fprintf(stderr, "Corvalen listening on http://%s/\n", listenAddr.c_str());
  }
}

// Opens the browser when asked, and with `welcome` says whether one was opened (the opener is
// started without waiting for it; the user is told to open the address themselves when no
// browser could be started).
void welcomeLine(const std::string& listenAddr, bool openUI, bool welcome) {
  const bool browser = openUI && !noOpenBrowser() && openBrowser("http://" + listenAddr + "/");
  if (!welcome) return;
  std::fputs(
      browser ? "Opening Corvalen in your browser. Close this window to stop it. (Commands: vasquil help)\n"
              : "Open that address in your browser. Close this window to stop it. (Commands: vasquil help)\n",
      stderr);
}

// Serves until the listener fails or a stop comes. A stop shuts the listener (again until it
// has returned, should it come before the listener runs); the connections under way end, a stop
// ending their programs and uploads and a connection waiting for bytes reading no more, and are
// joined before Listen returns. The process then ends as by the signal, on the main thread.
void serveUntilStopped(LoopbackServer& svr) {
  std::atomic<bool> listening{true};
  {
    platform::OnStop shut([&] {
      cancelWatch();
      while (listening.load()) {
        svr.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    svr.Listen();
    listening.store(false);
  }
  endWatch();
}

}  // namespace

int listenAndServe(int64_t port, const std::string& packName, bool openUI, bool welcome) {
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "serve: %lld is not a port; choose one from 1 to 65535 with --port\n",
                 static_cast<long long>(port));
    return 1;
  }
  // A client that goes away mid-answer must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // A few allocator arenas shared by all threads instead of one per thread: each arena keeps
  // the memory of the largest request it served, and with hundreds of threads that adds up to
  // gigabytes that stay with the process when it is idle.
  ::mallopt(M_ARENA_MAX, 4);

  // The start line comes once the listener is bound, so that it is never printed for a
  // service that is not there; a busy port gets the bind error alone.
  LoopbackServer svr;
  const int bound = bindListener(svr, port);
  if (bound <= 0) return 1;
  svr.Route(configureHTTPServer(packName), bound);

  const std::string listenAddr = "127.0.0.1:" + std::to_string(bound);
  announce(listenAddr, openUI);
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
  welcomeLine(listenAddr, openUI, welcome);

  serveUntilStopped(svr);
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
