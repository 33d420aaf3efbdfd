/*
 * Sends one HTTP POST with a time limit on the whole exchange: each per-step client timeout is set
 * to the full deadline, and a watchdog thread waits that long on a condition variable and stops
 * the client if the exchange has not ended. A guard marks the exchange finished, wakes the
 * watchdog and joins it however the Post call returns. The two public overloads only build the
 * client, from an origin string or from a server's parts.
 */
#include "internal/platform/http_client.h"

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {
namespace {

// The client's own timeouts bound each step; a watchdog bounds the whole exchange and stops the
// client when the deadline passes.
template <typename Client>
Result<HttpAnswer> postBounded(Client& client, const std::string& path, const std::string& body,
                               const std::string& contentType, std::chrono::seconds deadline) {
  client.set_connection_timeout(deadline);
  client.set_read_timeout(deadline);
  client.set_write_timeout(deadline);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups; wait_for returns false only when the deadline passed
    // with finished still false.
    if (!cv.wait_for(lock, deadline, [&] { return finished; })) client.stop();
  });
  // The watchdog is released and joined on every way out, an exception of the exchange (out of
  // memory) included.
  struct release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finished;
    std::thread& watchdog;
    ~release() {
      {
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_all();
      // Joining here also keeps the std::thread from being destroyed while still joinable.
      if (watchdog.joinable()) watchdog.join();
    }
  };
  // The result lives outside the guard's block, so the watchdog is joined before the answer is
  // read.
  std::optional<httplib::Result> res;
  {
    release done{mu, cv, finished, watchdog};
    res.emplace(client.Post(path, body, contentType));
  }
  if (!*res) return Error(httplib::to_string(res->error()));
  return HttpAnswer{(*res)->status, std::move((*res)->body)};
}

}  // namespace

Result<HttpAnswer> PostWithDeadline(const std::string& origin, const std::string& path,
                                    const std::string& body, const std::string& contentType,
                                    std::chrono::seconds deadline) {
  httplib::Client client(origin);
  return postBounded(client, path, body, contentType, deadline);
}

Result<HttpAnswer> PostWithDeadline(const HttpServer& server, const std::string& path,
                                    const std::string& body, const std::string& contentType,
                                    std::chrono::seconds deadline) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (server.scheme == "https") {
    // A port of 0 or less takes the scheme's own: 443 for "https", 80 for anything else.
    client = std::make_unique<httplib::SSLClient>(server.host, server.port > 0 ? server.port : 443);
  } else {
    client = std::make_unique<httplib::ClientImpl>(server.host, server.port > 0 ? server.port : 80);
  }
  return postBounded(*client, path, body, contentType, deadline);
}

}  // namespace platform
