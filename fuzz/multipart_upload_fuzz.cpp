// libFuzzer target: multipart uploads as /v1/parse and /v1/heal take them. The first line of the
// input is the boundary, the rest the request body; it is posted to a server on 127.0.0.1 that
// this program starts, so the body goes through the same multipart parser the service uses
// (the HTTP library's, part by part as it arrives) into readPathFromRequest, which streams the
// "file" part into an upload folder and collects the form values. Besides a crash, leak,
// sanitizer report or exception, a finding is anything left in the upload folder other than the
// one stored upload the answer names.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/vasquil/routes.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"

namespace {

namespace fs = std::filesystem;

// Every stored upload is removed again; the folder must then be empty.
void checkUploadFolder(const std::string& dir, const platform::Result<vasquil::DocumentRequest>& r) {
  if (r && r->path.rfind(dir + "/", 0) == 0) (void)platform::Remove(r->path);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    (void)e;
    std::abort();
  }
}

struct Service {
  platform::TempDir* dir = nullptr;
  httplib::Server* server = nullptr;
  std::string uploadDir;
  int port = 0;
};

// The server lives as long as the program: it is never stopped or destroyed, so no exit waits
// on its thread. Everything it holds stays reachable from here, so no leak check counts it.
const Service& service() {
  static const Service* s = [] {
    auto* svc = new Service;
    svc->dir = new platform::TempDir("multipart-fuzz");
    svc->uploadDir = svc->dir->Join("uploads");
    auto* srv = svc->server = new httplib::Server;
    srv->set_tcp_nodelay(true);
    std::string uploadDir = svc->uploadDir;
    srv->Post("/v1/parse", [uploadDir](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
      vasquil::RequestBody body(req, &reader);
      auto r = vasquil::readPathFromRequest(req, body, uploadDir);
      checkUploadFolder(uploadDir, r);
      res.status = r ? 200 : 400;
    });
    srv->set_exception_handler(
        [](const httplib::Request&, httplib::Response&, std::exception_ptr) { std::abort(); });
    svc->port = srv->bind_to_any_port("127.0.0.1");
    if (svc->port <= 0) std::abort();
    std::thread([srv] { srv->listen_after_bind(); }).detach();
    return svc;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::log::SetQuiet(true);
  const Service& svc = service();
  static httplib::Client* client = [&] {
    auto* c = new httplib::Client("127.0.0.1", svc.port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
  }();
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string boundary = nl == std::string::npos ? "b" : in.substr(0, nl);
  std::string body = nl == std::string::npos ? in : in.substr(nl + 1);
  // A header value holds no control characters; the client would refuse to send it.
  std::string clean;
  for (char c : boundary)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  std::string type = "multipart/form-data; boundary=" + clean;
  auto res = client->Post("/v1/parse", body, type.c_str());
  (void)res;
  return 0;
}
