// The web service as its users meet it: the built program runs `serve --port 0` in a fresh
// working folder with its own home folder, and a real HTTP client talks to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using vasquil::testsupport::ReadAll;

// One running service: its own working folder and home folder, stderr in a file.
class Service {
 public:
  // `wrapper` runs the program (a limit setter, say) when given.
  explicit Service(std::vector<std::string> args = {"serve", "--port", "0"}, const std::string& home = "",
                   std::vector<std::string> wrapper = {})
      : root_("web-serve") {
    work_ = root_.Join("work");
    home_ = home.empty() ? root_.Join("home") : home;
    fs::create_directories(work_);
    fs::create_directories(home_);
    errPath_ = root_.Join("stderr.txt");
    auto env = vasquil::testsupport::EnvWithout(
        {"HOME=", "LOCALAPPDATA=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_PACKS=", "CORVALEN_WORKSPACE="});
    env.push_back("HOME=" + home_);
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    // A temporary folder of its own, so what the service leaves there can be seen.
    fs::create_directories(root_.Join("tmp"));
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; }),
              env.end());
    env.push_back("TMPDIR=" + root_.Join("tmp"));
    args.insert(args.begin(), vasquil::testsupport::kVasquil);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    child_.Start(args, work_, env, "", errPath_);
  }

  // Waits for the start line and reads the port from it; 0 when the service did not start.
  int WaitForPort() {
    port_ = vasquil::testsupport::WaitForServePort(child_, errPath_);
    return port_;
  }

  bool Exited() { return child_.Exited(); }

  // Waits for the tool card to appear; false when the service ended first, or after two
  // minutes (a hang: it comes within a second).
  bool WaitForCard() {
    for (int i = 0; i < 4800; i++) {
      if (fs::exists(card())) return true;
      if (child_.Exited()) return fs::exists(card());
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Waits for `text` on the service's standard error; false when the service ended without
  // writing it, or after two minutes (a hang).
  bool WaitForStderr(const std::string& text) {
    for (int i = 0; i < 4800; i++) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (child_.Exited()) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Waits for the process to end; its exit code, or -1 when it did not end within two minutes
  // (a hang: a stop ends it within a second).
  int WaitExit() { return child_.WaitExit(std::chrono::seconds(120)); }

  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(120, 0);
    cli.set_write_timeout(120, 0);
    return cli;
  }

  pid_t pid() const { return child_.pid(); }
  int port() const { return port_; }
  const std::string& work() const { return work_; }
  const std::string& home() const { return home_; }
  std::string Stderr() const { return ReadAll(errPath_); }
  std::string uploads() const { return work_ + "/workspace/outputs/api-uploads"; }
  std::string card() const { return home_ + "/.local/share/norvick-tools/registry/corvalen.json"; }
  std::string tmp() const { return root_.Join("tmp"); }

 private:
  platform::TempDir root_;
  std::string work_, home_, errPath_;
  vasquil::testsupport::Child child_;
  int port_ = 0;
};

// Everything the service sends back on one connection for bytes written by hand, read until
// the service closes it (or 30 s pass), optionally from another loopback source address.
std::string rawExchange(int port, const std::string& request, const char* source = nullptr) {
  std::string all;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return all;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (source != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return all;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return all;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[8192];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return all;
}

// How many answers a stream holds, each read by its Content-Length; -1 when one cannot be read.
int countAnswers(const std::string& stream) {
  int n = 0;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.compare(at, 7, "HTTP/1.") != 0) return -1;
    size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string::npos) return -1;
    std::string head = stream.substr(at, end - at);
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return -1;
    at = end + 4 + std::strtoull(head.c_str() + cl + 16, nullptr, 10);
    n++;
  }
  return n;
}

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request written by hand (any Host header, or none), optionally from another loopback
// source address.
RawAnswer rawRequest(int port, const std::string& request, const char* source = nullptr) {
  RawAnswer out;
  std::string all = rawExchange(port, request, source);
  auto end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::atoi(all.c_str() + 9);
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A connection the service closes while a test still sends is a failed request to report,
    // not a signal that ends the test program.
    ::signal(SIGPIPE, SIG_IGN);
    service_ = new Service();
    ASSERT_GT(service_->WaitForPort(), 0) << service_->Stderr();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static Service* service_;
};
Service* ServeTest::service_ = nullptr;

TEST_F(ServeTest, HealthStaticAndUnknownPaths) {
  auto cli = service_->Client();
  auto health = cli.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body,
            std::string("{\"id\":\"corvalen\",\"ok\":true,\"service\":\"corvalen\",\"version\":\"") +
                CORVALEN_VERSION + "\"}\n");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");

  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto tool = cli.Get("/tool.json");
  ASSERT_TRUE(tool);
  // The card as the build wrote it, with the project's version in it.
  EXPECT_EQ(tool->body, ReadAll(CORVALEN_BINARY_DIR "/cmd/vasquil/static/tool.json"));
  EXPECT_NE(tool->body.find(std::string("\"version\": \"") + CORVALEN_VERSION + "\""), std::string::npos);
  EXPECT_EQ(tool->body.find("\"address\""), std::string::npos);
  // Every file of the screen's folder is served, the row self-check included.
  for (const char* name :
       {"app.js", "row_table_logic.js", "row_table_logic_test.js", "style.css", "tool.json", "favicon.ico"}) {
    auto file = cli.Get((std::string("/static/") + name).c_str());
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(file->status, 200) << name;
    // tool.json as the build wrote it (with the version), the others as they stand.
    const std::string from = std::string(name) == "tool.json" ? CORVALEN_BINARY_DIR : CORVALEN_SOURCE_DIR;
    EXPECT_EQ(file->body, ReadAll(from + "/cmd/vasquil/static/" + name)) << name;
  }
  auto staticTool = cli.Get("/static/tool.json");
  ASSERT_TRUE(staticTool);
  EXPECT_EQ(staticTool->body, tool->body);

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/nothing", 404, "404 page not found\n"},
      {"/nothing", 404, "404 page not found\n"},
      {"/static/missing.js", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // A very long path is answered like any unknown one.
  auto longPath = cli.Get(("/" + std::string(8000, 'a')).c_str());
  ASSERT_TRUE(longPath);
  EXPECT_EQ(longPath->status, 404);
  auto longPost = cli.Post(("/v1/" + std::string(8000, 'a')).c_str(), "{}", "application/json");
  ASSERT_TRUE(longPost);
  EXPECT_EQ(longPost->status, 404);
  auto stillUp = cli.Get("/health");
  ASSERT_TRUE(stillUp);
  EXPECT_EQ(stillUp->status, 200);
}

TEST_F(ServeTest, GuardTable) {
  const int port = service_->port();
  const std::string p = std::to_string(port);
  struct Case {
    std::string request;
    const char* source;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {get("/v1/browse/home", "localhost:" + p), nullptr, 200, ""},
      {get("/v1/browse/home", "LOCALHOST:" + p), nullptr, 200, ""},
      {get("/v1/browse/home", "127.0.0.1"), nullptr, 200, ""},
      {get("/v1/browse/home", "[::1]:" + p), nullptr, 200, ""},
      {get("/v1/browse/home", "127.0.0.1:9999"), nullptr, 403, "forbidden host\n"},
      {get("/v1/browse/home", "evil.test"), nullptr, 403, "forbidden host\n"},
      {get("/v1/browse/home", ""), nullptr, 403, "forbidden host\n"},
      // Every request names its host, once.
      {"GET /v1/browse/home HTTP/1.1\r\nConnection: close\r\n\r\n", nullptr, 400,
       "invalid request: no Host header\n"},
      {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", nullptr, 400,
       "invalid request: no Host header\n"},
      // HTTP/1.0 does not ask for a Host: without one the guard's other rules decide; one it
      // sends is held to the same rule.
      {"GET /health HTTP/1.0\r\n\r\n", nullptr, 200, ""},
      {"GET /v1/browse/home HTTP/1.0\r\n\r\n", nullptr, 200, ""},
      {"GET /static/app.js HTTP/1.0\r\n\r\n", nullptr, 200, ""},
      {"GET /v1/browse/home HTTP/1.0\r\n\r\n", "127.0.0.2", 403, "local only\n"},
      {"GET /v1/browse/home HTTP/1.0\r\nOrigin: http://evil.test\r\n\r\n", nullptr, 403,
       "forbidden origin\n"},
      {"GET /v1/browse/home HTTP/1.0\r\nHost: evil.test\r\n\r\n", nullptr, 403, "forbidden host\n"},
      {"GET /v1/browse/home HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1\r\n\r\n", nullptr, 400,
       "invalid request: more than one Host header\n"},
      {get("/health", "127.0.0.1:" + p, "Host: 127.0.0.1:" + p + "\r\n"), nullptr, 400,
       "invalid request: more than one Host header\n"},
      {get("/v1/browse/home", "127.0.0.1:" + p), "127.0.0.2", 403, "local only\n"},
      {"POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "127.0.0.2", 403, "local only\n"},
      {get("/health", "127.0.0.1:" + p), "127.0.0.2", 200, ""},
      {get("/v1/browse/home", "127.0.0.1:" + p, "Origin: http://evil.test\r\n"), nullptr, 403,
       "forbidden origin\n"},
      {get("/v1/browse/home", "127.0.0.1:" + p, "Sec-Fetch-Site: cross-site\r\n"), nullptr, 403,
       "forbidden origin\n"},
      {get("/v1/browse/home", "127.0.0.1:" + p, "Origin: http://127.0.0.1:" + p + "\r\n"), nullptr, 200, ""},
      {get("/v1/parse", "127.0.0.1:" + p), nullptr, 405, "POST only\n"},
      {"POST /v1/browse/home HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       nullptr, 405, "GET only\n"},
      // A path that is not clean is sent to its clean form, where the guard sees it.
      {get("/static/../v1/browse/home", "127.0.0.1:" + p), nullptr, 301, ""},
      // The screen's page and files answer only under the service's own name.
      {get("/static/../v1/browse/home", "evil.test"), nullptr, 403, "forbidden host\n"},
      {get("/static/app.js", "evil.test:" + p), nullptr, 403, "forbidden host\n"},
      {get("/", "evil.test"), nullptr, 403, "forbidden host\n"},
      {get("/static/app.js", "localhost:" + p), nullptr, 200, ""},
      {get("/health", "evil.test"), nullptr, 200, ""},
      // An encoded NUL in Host or Origin (the server underneath decodes header values).
      {get("/v1/browse/home", "localhost%00.evil.test"), nullptr, 400, "invalid request: NUL byte\n"},
      {get("/v1/browse/home", "127.0.0.1:" + p, "Origin: http://127.0.0.1:" + p + "%00.evil.test\r\n"),
       nullptr, 400, "invalid request: NUL byte\n"},
      // A target in absolute form names no path of the service.
      {"GET http://127.0.0.1:" + p + "/health HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nConnection: close\r\n\r\n",
       nullptr, 400, "invalid request target\n"},
  };
  for (const auto& c : cases) {
    RawAnswer got = rawRequest(port, c.request, c.source);
    EXPECT_EQ(got.status, c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.request;
    }
  }
}

// A body that holds a second request is never read as one: not after a page or file answered
// without reading the body, and not after a refusal. The inner request would save the form
// profile; it runs only when sent on its own.
TEST_F(ServeTest, ABodyNeverCarriesASecondRequest) {
  const int port = service_->port();
  const std::string p = std::to_string(port);
  const std::string profileBody = R"({"profile":{"name":"Smuggled Name"}})";
  const std::string inner =
      "POST /v1/form/profile HTTP/1.1\r\nHost: 127.0.0.1:" + p +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(profileBody.size()) +
      "\r\nConnection: close\r\n\r\n" + profileBody;
  // The library reads a connection in blocks; the inner request is placed at the start of
  // each of the first few block sizes (and the padding between them holds no line end), so
  // wherever a reader stops, what it would read next is a whole request.
  auto outer = [&](const std::string& method, const std::string& path, const std::string& host,
                   const std::string& extra) {
    auto head = [&](size_t length) {
      return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
             "Content-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const size_t headSize = head(100000).size();  // the body stays between 10000 and 99999 bytes
    std::string body;
    for (size_t offset : {1024, 2048, 4096, 8192, 16384, 32768}) {
      if (headSize + body.size() < offset) body.append(offset - headSize - body.size(), 'x');
      body += inner;
    }
    return head(body.size()) + body;
  };
  auto savedName = [&] {
    auto res = service_->Client().Get("/v1/form/profile");
    if (!res || res->status != 200) return std::string("?");
    auto v = json::Parse(res->body);
    return v.ok() ? json::StringField((*v)["profile"], "name") : std::string("?");
  };
  ASSERT_EQ(savedName(), "");
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {outer("POST", "/", "127.0.0.1:" + p, ""), 200},
      {outer("POST", "/static/app.js", "127.0.0.1:" + p, ""), 200},
      {outer("POST", "/health", "127.0.0.1:" + p, ""), 200},
      {outer("GET", "/health", "127.0.0.1:" + p, ""), 200},
      {outer("POST", "/v1/tidy/apply", "evil.test", ""), 403},
      {outer("POST", "/v1/tidy/apply", "127.0.0.1:" + p, "Origin: http://evil.test\r\n"), 403},
      {outer("POST", "/v1/form/profile", "127.0.0.1:" + p, "Sec-Fetch-Site: cross-site\r\n"), 403},
      {outer("GET", "/v1/browse/home", "127.0.0.1:" + p, "Origin: http://evil.test\r\n"), 403},
      {outer("PUT", "/v1/parse", "127.0.0.1:" + p, ""), 405},
  };
  for (const auto& c : cases) {
    std::string stream = rawExchange(port, c.request);
    ASSERT_EQ(stream.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.request.substr(0, 200) << "\n"
        << stream.substr(0, 600);
    EXPECT_EQ(countAnswers(stream), 1) << c.request.substr(0, 200) << "\n" << stream.substr(0, 600);
    EXPECT_NE(stream.find("Connection: close"), std::string::npos) << stream.substr(0, 600);
    EXPECT_EQ(savedName(), "") << c.request;
  }
  // The same inner request on its own does save the profile.
  std::string direct = rawExchange(port, inner);
  ASSERT_EQ(direct.rfind("HTTP/1.1 200 ", 0), 0u) << direct;
  EXPECT_EQ(savedName(), "Smuggled Name");
  std::string clear = R"({"profile":{}})";
  auto res = service_->Client().Post("/v1/form/profile", clear, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServeTest, UploadsAreStoredUnderSafeNamesAndParsed) {
  // An upload folder that an earlier service left open to others.
  fs::create_directories(service_->uploads());
  fs::permissions(service_->uploads(), fs::perms(0755));
  auto cli = service_->Client();
  httplib::MultipartFormDataItems items = {
      {"file", "Invoice number: INV-7\nTotal: $12.00\n", "../x/a:b?.txt", "text/plain"},
      {"include_raw", "true", "", ""}};
  auto res = cli.Post("/v1/parse", items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(res->body.back(), '\n');
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v.ok());
  const std::string stored = service_->uploads() + "/a_b_.txt";
  EXPECT_EQ(json::StringField(*v, "path"), stored);
  EXPECT_EQ(json::StringField(*v, "preview_kind"), "text");
  EXPECT_EQ(json::Field(*v, "preview_url"), nullptr);
  EXPECT_TRUE(v->contains("fields"));
  EXPECT_EQ(ReadAll(stored), "Invoice number: INV-7\nTotal: $12.00\n");
  // Uploads and their folder are the owner's alone.
  EXPECT_EQ(fs::status(stored).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(service_->uploads()).permissions(), fs::perms(0700));

  // The same name with other bytes keeps the first file; the same bytes again reuse it.
  res = cli.Post("/v1/parse",
                 httplib::MultipartFormDataItems{{"file", "other text\n", "a:b?.txt", "text/plain"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::StringField(*json::Parse(res->body), "path"), service_->uploads() + "/a_b_ (2).txt");
  EXPECT_EQ(ReadAll(stored), "Invoice number: INV-7\nTotal: $12.00\n");
  res =
      cli.Post("/v1/parse", httplib::MultipartFormDataItems{{"file", "Invoice number: INV-7\nTotal: $12.00\n",
                                                             "a_b_.txt", "text/plain"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::StringField(*json::Parse(res->body), "path"), stored);
  for (const auto& e : fs::directory_iterator(service_->uploads())) {
    EXPECT_NE(e.path().filename().string().rfind(".corvalen-upload-", 0), 0u) << "temporary file left behind";
  }

  // Names that are no names become a safe one.
  res = cli.Post("/v1/parse", httplib::MultipartFormDataItems{{"file", "dots\n", "..", "text/plain"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::StringField(*json::Parse(res->body), "path"), service_->uploads() + "/upload.bin");

  // A form with only a path parses that file.
  res = cli.Post("/v1/parse", httplib::MultipartFormDataItems{{"path", " " + stored + " ", "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A picture gets a preview address that leads back to the stored upload.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00\x08"
      "\x08\x02\x00\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x0f\x49\x44\x41\x54\x78\x9c\x63\xf8\x8f\x03\x30"
      "\x0c\x2d\x09\x00\xba\x1e\xbf\x41\x30\x93\x0a\xfc\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      72);
  res = cli.Post("/v1/parse", httplib::MultipartFormDataItems{{"file", png, "my photo.PNG", "image/png"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto pic = json::Parse(res->body);
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(json::StringField(*pic, "preview_kind"), "image");
  std::string url = json::StringField(*pic, "preview_url");
  EXPECT_EQ(url.rfind("/v1/preview?path=%2F", 0), 0u) << url;
  EXPECT_NE(url.find("my+photo.PNG"), std::string::npos) << url;
  // As a browser sends it: the address exactly as given.
  auto raw = service_->Client();
  raw.set_url_encode(false);
  auto preview = raw.Get(url.c_str());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  EXPECT_EQ(preview->body, png);

  // A body declared larger than 4 GiB is refused before a byte of it is read.
  RawAnswer big =
      rawRequest(service_->port(),
                 "POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                 "boundary=xyz\r\nContent-Length: 5000000000\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "multipart: request body too large (more than 4 GiB)\n");
  EXPECT_NE(big.head.find("Connection: close"), std::string::npos);

  res = cli.Post("/v1/parse", httplib::MultipartFormDataItems{{"other", "x", "", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "provide form field path or file upload\n");
}

// Files left in the upload folder whose name begins with the given text.
std::vector<std::string> uploadsNamed(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// An upload larger than what is kept in memory goes to disk whole; one past the overall limit
// is refused with 413; a broken-off upload leaves nothing behind.
TEST_F(ServeTest, LargeUploadsGoToDisk) {
  const std::string boundary = "corvalenTestBoundary7";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big-scan.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t fileSize = (size_t{70} << 20) + 123;  // over 64 MiB
  const size_t total = head.size() + fileSize + tail.size();
  auto cli = service_->Client();
  // A bound only a hang reaches: the upload and its parse take seconds.
  cli.set_read_timeout(600, 0);
  cli.set_write_timeout(600, 0);
  auto res = cli.Post(
      "/v1/parse", total,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string piece;
        while (piece.size() < length && offset + piece.size() < total) {
          size_t at = offset + piece.size();
          if (at < head.size()) {
            piece += head.substr(at, length - piece.size());
          } else if (at < head.size() + fileSize) {
            size_t left = head.size() + fileSize - at;
            piece.append(std::min(left, length - piece.size()), static_cast<char>('a' + (at / 4096) % 26));
          } else {
            piece += tail.substr(at - head.size() - fileSize, length - piece.size());
          }
        }
        return sink.write(piece.data(), piece.size());
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
  EXPECT_NE(res->status, 400) << res->body;
  EXPECT_NE(res->status, 413) << res->body;
  std::error_code ec;
  EXPECT_EQ(fs::file_size(service_->uploads() + "/big-scan.bin", ec), fileSize);
  EXPECT_TRUE(uploadsNamed(service_->uploads(), ".corvalen-upload-").empty());

  // Past 4 GiB: refused from the declared size, before anything is written.
  const int port = service_->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string huge = "POST /v1/parse HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string((uint64_t{4} << 30) + 1) + "\r\n\r\n" + head +
                     "abc";
  std::string answer = rawExchange(port, huge);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("request body too large"), std::string::npos) << answer.substr(0, 300);

  // Broken off half-way: neither the file nor a temporary file stays.
  std::string cut = "POST /v1/parse HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" +
                    std::regex_replace(head, std::regex("big-scan"), "cut-scan") + std::string(1 << 20, 'z');
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    ASSERT_EQ(send(fd, cut.data(), cut.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cut.size()));
    // Wait until the service has started writing the upload (two minutes at most: a hang), then
    // break off.
    for (int i = 0; i < 4800 && uploadsNamed(service_->uploads(), ".corvalen-upload-").empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    close(fd);
  }
  bool clean = false;
  // The service sees the close at once; two minutes is a hang.
  for (int i = 0; i < 4800 && !clean; i++) {
    clean = uploadsNamed(service_->uploads(), ".corvalen-upload-").empty();
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(clean);
  EXPECT_TRUE(uploadsNamed(service_->uploads(), "cut-scan").empty());
  auto health = cli.Get("/health");
  ASSERT_TRUE(health) << "no answer: " << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
}

TEST_F(ServeTest, ParseWithJSONBodies) {
  auto cli = service_->Client();
  const std::string text = service_->work() + "/note.txt";
  std::ofstream(text) << "Hello from a plain note.\n";
  struct Case {
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {R"({"path":")" + text + R"(","include_raw":true})", 200, R"("preview_kind":"text")"},
      {R"({"PATH":"note.txt"})", 200, R"("path":"note.txt")"},
      {R"({"path":")" + service_->work() + R"(/missing.txt"})", 422, R"({"error":")"},
      {R"({"path":"  "})", 400, "path is required\n"},
      {R"({})", 400, "path is required\n"},
      {R"({"path":"note.txt","include_raw":"true"})", 400, "json body: "},
      {"not json", 400, "json body: "},
      {"", 400, "json body: EOF\n"},
  };
  for (const auto& c : cases) {
    auto res = cli.Post("/v1/parse", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body << " -> " << res->body;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.body << " -> " << res->body;
  }
  auto missing = cli.Post("/v1/parse", R"({"path":"missing.txt"})", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
  auto err = json::Parse(missing->body);
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(json::StringField(*err, "error").empty());
  EXPECT_EQ(missing->body.back(), '\n');
}

TEST_F(ServeTest, PreviewServesOnlyUploadedPicturesAndPDFs) {
  fs::create_directories(service_->uploads());
  const std::string png = service_->uploads() + "/pic.png";
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\nfake picture bytes";
  std::ofstream(service_->uploads() + "/notes.txt") << "text";
  std::ofstream(service_->work() + "/outside.pdf") << "%PDF-1.4";
  fs::create_symlink(service_->work() + "/outside.pdf", service_->uploads() + "/link.pdf");

  auto cli = service_->Client();
  auto res = cli.Get(("/v1/preview?path=" + png).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(res->body, ReadAll(png));
  EXPECT_FALSE(res->get_header_value("Last-Modified").empty());

  auto part = cli.Get(("/v1/preview?path=" + png).c_str(), {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "PNG");

  auto again = cli.Get(("/v1/preview?path=" + png).c_str(),
                       {{"If-Modified-Since", res->get_header_value("Last-Modified")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/etc/passwd", 404, "not found\n"},
      {service_->uploads() + "/../../../outside.pdf", 404, "not found\n"},
      {service_->uploads() + "/link.pdf", 404, "not found\n"},
      {service_->uploads() + "/missing.png", 404, "not found\n"},
      {service_->uploads() + "/notes.txt", 415, "unsupported preview type\n"},
  };
  for (const auto& c : cases) {
    auto r = cli.Get(("/v1/preview?path=" + httplib::detail::encode_query_param(c.path)).c_str());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  auto post = cli.Post("/v1/preview", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "GET only\n");
}

TEST_F(ServeTest, ExportBuildsAWorkbook) {
  auto cli = service_->Client();
  const std::string rows =
      R"([{"file":"a.pdf","type":"Invoice","vendor":"Acme","total":"$12.00"},{"FILE":"b.pdf"}])";
  for (const char* format : {"xlsx", "XLSX"}) {
    auto res = cli.Post((std::string("/v1/export?format=") + format).c_str(), rows, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(res->body.substr(0, 2), "PK");
  }
  struct Case {
    std::string target, body, want;
  } cases[] = {
      {"/v1/export?format=csv", rows, "only format=xlsx is supported\n"},
      {"/v1/export", rows, "only format=xlsx is supported\n"},
      {"/v1/export?format=xlsx", R"({"file":"a.pdf"})", "expected JSON array of table rows\n"},
      {"/v1/export?format=xlsx", "[1,2]", "expected JSON array of table rows\n"},
      // Past the nesting limit that every other route's body reader keeps.
      {"/v1/export?format=xlsx", "[" + std::string(200000, '[') + std::string(200000, ']') + "]",
       "expected JSON array of table rows\n"},
  };
  for (const auto& c : cases) {
    auto res = cli.Post(c.target.c_str(), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.target;
    EXPECT_EQ(res->body, c.want) << c.target;
  }
}

TEST_F(ServeTest, BrowseListsFoldersAndPDFs) {
  const std::string dir = service_->work() + "/picker";
  fs::create_directories(dir + "/sub");
  fs::create_directories(dir + "/.hidden-dir");
  for (const char* name : {"a.PDF", "b.txt", ".hidden.pdf"}) std::ofstream(dir + "/" + name) << "x";
  auto cli = service_->Client();
  auto list = [&](const std::string& query) {
    auto res = cli.Get(("/v1/browse?" + query).c_str());
    EXPECT_TRUE(res);
    return res;
  };
  auto res = list("kind=pdf&path=" + httplib::detail::encode_query_param(dir + "/sub/.."));
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body,
            json::Encode(json::Value{
                {"path", dir}, {"parent", service_->work()}, {"dirs", {"sub"}}, {"files", {"a.PDF"}}}));
  res = list("kind=PDF&path=" + httplib::detail::encode_query_param(dir + "/sub"));
  EXPECT_EQ(res->body, "{\"path\":\"" + dir + "/sub\",\"parent\":\"" + dir + "\",\"dirs\":null}\n");
  res = list("kind=folder&path=" + httplib::detail::encode_query_param(dir));
  EXPECT_EQ(res->body.find("files"), std::string::npos);
  res = list("");
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"path\":\"" + service_->home() + "\""), std::string::npos);
  res = list("path=/");
  EXPECT_NE(res->body.find("\"parent\":\"\""), std::string::npos);

  for (const std::string& missing : {dir + "/nope", dir + "/b.txt"}) {
    res = list("path=" + httplib::detail::encode_query_param(missing));
    EXPECT_EQ(res->status, 404) << missing;
    EXPECT_EQ(res->body, "path not found\n");
  }
  auto home = cli.Get("/v1/browse/home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->body, "{\"path\":\"" + service_->home() + "\"}\n");
  auto post = cli.Post("/v1/browse", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "GET only\n");
}

TEST_F(ServeTest, HealRouteReadsItsDocument) {
  auto cli = service_->Client();
  auto res = cli.Get("/v1/heal");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  res = cli.Post("/v1/heal", R"({"path":""})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "path is required\n");
  res = cli.Post("/v1/heal", R"({"path":"missing.pdf"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto report = json::Parse(res->body);
  ASSERT_TRUE(report.ok()) << res->body;
  EXPECT_EQ((*report)["succeeded"], false);
  EXPECT_EQ(res->body.back(), '\n');

  // The status follows the report: 200 exactly when it says it succeeded.
  const std::string damaged = ReadAll(CORVALEN_CORPUS_DIR "/pdf-damaged/qpdf-bad2.pdf");
  ASSERT_FALSE(damaged.empty());
  res = cli.Post(("/v1/heal?out_dir=" + service_->work() + "/healed").c_str(),
                 httplib::MultipartFormDataItems{{"file", damaged, "bad2.pdf", "application/pdf"}});
  ASSERT_TRUE(res);
  report = json::Parse(res->body);
  ASSERT_TRUE(report.ok()) << res->body;
  EXPECT_EQ(res->status, (*report)["succeeded"] == true ? 200 : 422) << res->body;
  EXPECT_EQ(json::StringField(*report, "file_path"), service_->uploads() + "/bad2.pdf");
  EXPECT_NE(res->body.find("\n  \"file_path\""), std::string::npos);  // indented by two spaces
}

// A connection opened by hand that is left as it is; closed when the object goes.
class OpenConnection {
 public:
  explicit OpenConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~OpenConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // Everything until the service closes the connection (at most `seconds`).
  std::string ReadToEnd(int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    char buf[8192];
    while (true) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fd_ = -1;
};

// Waits until the service has taken every connection to `port` that is still open: none of its
// ends holds bytes it has not read. False after two minutes (a hang: this takes milliseconds).
bool ServiceReadEveryConnection(int port) {
  for (int i = 0; i < 12000; i++) {
    bool unread = false;
    for (const auto& e : vasquil::testsupport::SocketsOfPort(port))
      unread = unread || (e.served && e.received > 0);
    if (!unread) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Only files answer byte ranges, and one range at most: an answer in many ranges would be built
// in memory range by range (300 ranges of a 20 MB answer, or a few requests for the screen's
// script, used to take gigabytes and end the service). A Range of more than a few ranges, or
// longer than a few dozen bytes, is refused from the head.
TEST_F(ServeTest, ByteRangesOnlyForFilesAndOneAtATime) {
  auto cli = service_->Client();
  const std::string script = ReadAll(CORVALEN_SOURCE_DIR "/cmd/vasquil/static/app.js");
  ASSERT_GT(script.size(), 100u);
  std::string many = "bytes=0-";
  for (int i = 0; i < 300; i++) many += ",0-" + std::to_string(script.size() - 1);
  struct Case {
    std::string path;
    std::string range;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"/static/app.js", "bytes=0-9", 206, script.substr(0, 10)},
      {"/static/app.js", many, 400, "invalid Range header: too long or too many ranges\n"},
      {"/static/app.js", "bytes=0-1,4-5", 200, script},
      {"/static/app.js", "bytes=99999999-", 416, ""},
      {"/static/missing.js", "bytes=0-3", 404, "404 page not found\n"},
      {"/health", "bytes=0-1", 200,
       "{\"id\":\"corvalen\",\"ok\":true,\"service\":\"corvalen\",\"version\":\"1.1.0\"}\n"},
      {"/health", many, 400, ""},
      {"/health", "bytes=0-1,2-3,4-5,6-7,8-9", 400, ""},
      {"/v1/browse/home", "bytes=0-1", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path.c_str(), {{"Range", c.range}});
    ASSERT_TRUE(res) << c.path << " " << c.range.substr(0, 40);
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.range.substr(0, 40);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path << " " << c.range.substr(0, 40);
    }
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Range"), "") << c.path;
    }
    EXPECT_EQ(res->get_header_value("Content-Type").find("multipart/byteranges"), std::string::npos);
  }
  // An empty file holds no byte that a range could name, the last ones included: 416 with its
  // size, never a range that ends before it starts.
  fs::create_directories(service_->uploads());
  const std::string empty = service_->uploads() + "/empty.png";
  std::ofstream(empty, std::ios::binary).close();
  for (const char* range : {"bytes=-5", "bytes=0-", "bytes=0-0"}) {
    auto res = cli.Get(("/v1/preview?path=" + empty).c_str(), {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 416) << range;
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */0") << range;
  }
  auto whole = cli.Get(("/v1/preview?path=" + empty).c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "");
  // A parse answer is sent whole whatever the ranges ask.
  const std::string text = service_->work() + "/ranged.txt";
  std::ofstream(text) << "Invoice INV-9\nTotal: $5.00\n";
  auto parsed = cli.Post("/v1/parse", R"({"path":")" + text + R"("})", "application/json");
  ASSERT_TRUE(parsed);
  auto ranged = cli.Post("/v1/parse", {{"Range", "bytes=0-1,4-5"}}, R"({"path":")" + text + R"("})",
                         "application/json");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, parsed->body);
}

// Bodies held in memory share one budget, and each holds room for what has arrived, not for
// what it declares: bodies that declare 60 MiB and trickle in leave room for a request of
// megabytes beside them. A JSON route refuses a body declared past its own small limit before
// reading it. Bodies that have come take their room: a request whose bytes find none left is
// told to come back (503 with Retry-After), and the room comes back when the holders end.
TEST_F(ServeTest, BodiesInFlightShareOneBudget) {
  const int port = service_->port();
  auto head = [&](const std::string& route, size_t length) {
    return "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string exportRoute = "/v1/export?format=xlsx";
  const size_t big = 60u << 20;
  {
    OpenConnection c(port);
    ASSERT_TRUE(c.Send(head("/v1/tidy/plan", big) + "{\"folder\":\""));
    c.HalfClose();
    std::string answer = c.ReadToEnd(60);
    EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 300);
    EXPECT_NE(answer.find("http: request body too large"), std::string::npos) << answer.substr(0, 300);
  }
  // Rows of a table of 12 MiB, which the export takes whole (before, the trickling bodies'
  // declared lengths took the room it needs: 503).
  std::string rows = "[";
  while (rows.size() < (12u << 20)) rows += R"({"file":"a.pdf","total":"1.00"},)";
  rows.back() = ']';
  auto cli = service_->Client();
  {
    std::vector<std::unique_ptr<OpenConnection>> trickling;
    for (int i = 0; i < 3; i++) {
      trickling.push_back(std::make_unique<OpenConnection>(port));
      ASSERT_TRUE(trickling.back()->Send(head(exportRoute, big) + "[{\"file\":\""));
    }
    auto res = cli.Post(exportRoute, rows, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 300);
  }
  // Two bodies whose bytes have come (a send returns once the service has read all but what
  // the sockets buffer) hold most of the budget.
  std::vector<std::unique_ptr<OpenConnection>> holders;
  for (int i = 0; i < 2; i++) {
    holders.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(holders.back()->Send(head(exportRoute, big) + "[" + std::string(big - 20, ' ')));
  }
  OpenConnection third(port);
  ASSERT_TRUE(third.Send(head(exportRoute, big) + "[" + std::string(big - 2, ' ') + "]"));
  std::string answer = third.ReadToEnd(60);
  EXPECT_EQ(statusOf(answer), 503) << answer.substr(0, 300);
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer.substr(0, 300);
  EXPECT_NE(answer.find("service busy"), std::string::npos) << answer.substr(0, 300);
  // A small body still fits beside them.
  auto small = cli.Post("/v1/tidy/plan", R"({"folder":""})", "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 400);
  holders.clear();
  // Once the holders are gone their room is free again (bounded wait: the service notices the
  // closed connections at once).
  int status = 0;
  for (int i = 0; i < 100 && status != 200; i++) {
    OpenConnection again(port);
    again.Send(head(exportRoute, big) + "[" + std::string(big - 2, ' ') + "]");
    status = statusOf(again.ReadToEnd(30));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

// Small faults of a body, each with its own answer: a chunked JSON body past the limit is 413,
// a body that stops arriving 408, a list of very many values past a JSON request's limit 413; form
// names count with their values; folder paths past any the system takes, and paths with a
// NUL, are refused with a short text.
TEST_F(ServeTest, BodyFaultsHaveTheirOwnAnswers) {
  const int port = service_->port();
  const std::string p = std::to_string(port);
  {
    std::string chunked = "POST /v1/tidy/plan HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(1u << 20, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 66; i++) chunked += size + piece + "\r\n";
    chunked += "0\r\n\r\n";
    RawAnswer a = rawRequest(port, chunked);
    EXPECT_EQ(a.status, 413) << a.body;
  }
  {
    OpenConnection c(port);
    ASSERT_TRUE(c.Send("POST /v1/tidy/plan HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"fol"));
    std::string answer = c.ReadToEnd(60);  // the read deadline is 10 s
    EXPECT_EQ(statusOf(answer), 408) << answer;
  }
  auto cli = service_->Client();
  {
    std::string zeros = "[0";
    zeros.reserve(12u << 20);
    while (zeros.size() < (12u << 20)) zeros += ",0";
    zeros += "]";
    auto res = cli.Post("/v1/tidy/plan", zeros, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413) << res->body.substr(0, 200);
  }
  {
    httplib::MultipartFormDataItems items;
    // Just past the cap with names alone (the rest of the body, about 100 KB, is left unread).
    for (int i = 0; i < 61000; i++)
      items.push_back({std::to_string(i) + std::string(1000, 'n'), "v", "", ""});
    auto res = cli.Post("/v1/parse", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "multipart: form values too large (more than 64 MiB)\n");
  }
  const std::string longFolder(512u << 10, 'a');
  for (const char* route : {"/v1/tidy/plan", "/v1/budget/plan", "/v1/taxpack/plan"}) {
    auto res = cli.Post(route, R"({"folder":"/)" + longFolder + R"("})", "application/json");
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, 400) << route;
    EXPECT_EQ(res->body, "path too long (more than 4095 bytes)\n") << route;
  }
  auto res = cli.Post("/v1/open", std::string(R"({"path":"/etc/hostname\u0000.png"})"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "path holds a NUL byte\n");
}

// A name that is not UTF-8 is stored under the name the answer gives, so the answer's path
// works on every route.
TEST_F(ServeTest, UploadNamesThatAreNotUTF8) {
  auto cli = service_->Client();
  const std::string name = "caf\xe9-\xff.txt";
  auto res = cli.Post("/v1/parse", httplib::MultipartFormDataItems{
                                       {"file", "Invoice INV-3\nTotal: $3.00\n", name, "text/plain"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v.ok());
  const std::string path = json::StringField(*v, "path");
  EXPECT_EQ(path, service_->uploads() + "/caf\xef\xbf\xbd-\xef\xbf\xbd.txt");
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  auto again = cli.Post("/v1/parse", R"({"path":")" + path + R"("})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  fs::remove(path);
}

// Many clients at once, each on its own connection, mixing health checks and parses: nothing
// fails. (How fast is measured by hand, not asserted.)
TEST_F(ServeTest, ManyConcurrentClients) {
  const std::string text = service_->work() + "/load.txt";
  std::ofstream(text) << "Invoice INV-1\nTotal: $5.00\n";
  const std::string body = R"({"path":")" + text + R"("})";
  // The service's own answer to more than it can take now (503 with Retry-After, which an
  // evicted connection gets too) is load, not a fault; anything else is a fault. Fifty clients
  // stay far below the threads the service keeps, so overload is rare even on a busy machine.
  std::atomic<int> ok{0}, failed{0}, overloaded{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; i++) {
    clients.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", service_->port());
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      cli.set_read_timeout(60, 0);
      for (int n = 0; n < 2000 && std::chrono::steady_clock::now() < until; n++) {
        auto res = (n + i) % 2 == 0 ? cli.Get("/health") : cli.Post("/v1/parse", body, "application/json");
        if (res && res->status == 200) {
          ok++;
        } else if (res && res->status == 503 && !res->get_header_value("Retry-After").empty()) {
          overloaded++;
        } else {
          failed++;
          std::printf("request %d of client %d failed: %s\n", n, i,
                      res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(ok.load(), 50);
  std::printf("load: %d requests in 3 s by 50 clients (%.0f per second), %d told to come back, %d failed\n",
              ok.load(), ok.load() / 3.0, overloaded.load(), failed.load());
}

// A header line of `total` bytes with its CR LF: `start`, then `filler` repeated, then `end`.
std::string filledLine(const std::string& start, const std::string& filler, const std::string& end,
                       size_t total) {
  std::string l = start;
  while (l.size() + end.size() + 2 < total) l += filler;
  l.resize(total - end.size() - 2);
  return l + end + "\r\n";
}

// Runs of the characters the server's patterns for headers and part headers work hardest on.
const std::vector<std::string>& worstFillers() {
  static const std::vector<std::string> f = {" ", "\t", " \t", ",", ", ", "0-", ",0-1",
                                             ";", "; ", "\"",  "=", "*",  "a"};
  return f;
}

// Every header that the service reads, at the longest line the reader lets through and one byte
// past it, filled with runs of spaces, tabs and the characters a pattern would work hardest on:
// the longest is answered (whatever the answer), one byte more is refused from the head (a
// Cookie line is never read, and is held to the head's limit alone; white space around a value
// is not counted), and the service is there after all of them.
TEST_F(ServeTest, NoHeaderAtItsLongestEndsTheService) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service_->port()) + "\r\n";
  constexpr size_t kLongest = 8192;  // a header line with its CR LF
  struct Header {
    std::string start, end;
  };
  const std::vector<Header> headers = {
      {"Range: bytes=0-,", ""},
      {"Content-Type: multipart/form-data; boundary=", ""},
      {"Content-Disposition: form-data; name=\"", "\""},
      {"Cookie: a=", ""},
      {"Accept-Encoding: gzip,", "br"},
      {"Transfer-Encoding: ", "chunked"},
      {"Host: ", "127.0.0.1"},
  };
  for (const Header& h : headers) {
    for (const std::string& filler : worstFillers()) {
      for (size_t total : {kLongest, kLongest + 1}) {
        std::string request = "POST /v1/tidy/plan HTTP/1.1\r\n";
        if (h.start != "Host: ") request += host;
        request += filledLine(h.start, filler, h.end, total);
        if (h.start.rfind("Content-Type", 0) != 0) request += "Content-Type: application/json\r\n";
        request += "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
        RawAnswer a = rawRequest(service_->port(), request);
        const std::string what = h.start + " [" + filler + "] " + std::to_string(total);
        ASSERT_GT(a.status, 0) << what;
        // White space around a value is no part of it: a line that is long only by a run of it at
        // the value's start or end is read short.
        const bool blank = filler.find_first_not_of(" \t") == std::string::npos;
        const bool atEdge = h.end.empty() || h.start.size() == h.start.find(':') + 2;
        if (total > kLongest && h.start != "Cookie: a=" && !(blank && atEdge)) {
          EXPECT_EQ(a.status, 431) << what;
        } else {
          EXPECT_NE(a.status, 431) << what;
        }
      }
    }
  }
  // A Range is read for a file only, as one range of a few dozen bytes at most.
  for (const std::string& filler : worstFillers()) {
    for (size_t length : {64, 65}) {
      std::string value = filledLine("bytes=0-1,", filler, "2-3", length + 2);
      value.resize(length);
      RawAnswer a =
          rawRequest(service_->port(), get("/static/app.js", "127.0.0.1", "Range: " + value + "\r\n"));
      ASSERT_GT(a.status, 0) << "[" << filler << "] " << length;
      if (length > 64) {
        EXPECT_EQ(a.status, 400) << "[" << filler << "]";
        EXPECT_EQ(a.body, "invalid Range header: too long or too many ranges\n");
      }
    }
  }
  auto cli = service_->Client();
  auto res = cli.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(service_->Exited());
}

// The same for the header lines of a multipart part, which the server matches as it reads the
// upload: every place in a Content-Disposition line, at the longest line let through and one
// byte past it.
TEST_F(ServeTest, NoPartHeaderAtItsLongestEndsTheService) {
  constexpr size_t kLongest = 2048;  // a part's header line with its CR LF
  struct Place {
    std::string start, end;
  };
  const std::vector<Place> places = {
      {"Content-Disposition: form-data;", " name=\"file\"; filename=\"w.txt\""},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"w.txt\"", ""},
      {"Content-Disposition:", " form-data; name=\"file\"; filename=\"w.txt\""},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"w.txt\"; filename*=UTF-8''", "w.txt"},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"", "w.txt\""},
      {"Content-Type: text/plain", ""},
  };
  const std::string boundary = "worstPartBoundary";
  for (const Place& p : places) {
    for (const std::string& filler : worstFillers()) {
      for (size_t total : {kLongest, kLongest + 1}) {
        std::string part = "--" + boundary + "\r\n" + filledLine(p.start, filler, p.end, total);
        if (p.start.rfind("Content-Type", 0) == 0)
          part += "Content-Disposition: form-data; name=\"file\"; filename=\"w.txt\"\r\n";
        part += "\r\nInvoice total $1.00\r\n--" + boundary + "--\r\n";
        std::string request =
            "POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
            boundary + "\r\nContent-Length: " + std::to_string(part.size()) +
            "\r\nConnection: close\r\n\r\n" + part;
        RawAnswer a = rawRequest(service_->port(), request);
        const std::string what = p.start + " [" + filler + "] " + std::to_string(total);
        ASSERT_GT(a.status, 0) << what;
        if (total > kLongest) {
          EXPECT_EQ(a.status, 431) << what;
          EXPECT_EQ(a.body, "multipart: part header line too long\n") << what;
        } else {
          EXPECT_NE(a.status, 431) << what;
        }
      }
    }
  }
  auto cli = service_->Client();
  auto res = cli.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(service_->Exited());
}

// A chunked body's framing lines (a chunk size, its extensions, the trailer) that never end are
// refused after a few KiB, whatever else is still on its way; framing that ends is read.
TEST_F(ServeTest, ChunkedFramingThatNeverEndsIsRefused) {
  const std::string head =
      "POST /v1/tidy/plan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string manyTrailers;
  for (int i = 0; i < 150; i++) manyTrailers += "X-T" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"size line", std::string(1 << 20, '1'), 400, "chunked body: line too long\n"},
      {"extension", "2;ext=" + std::string(1 << 20, 'a'), 400, "chunked body: line too long\n"},
      {"trailer line", "2\r\n{}\r\n0\r\nX-T: " + std::string(1 << 20, 'a'), 400,
       "chunked body: line too long\n"},
      {"many trailers", "2\r\n{}\r\n0\r\n" + manyTrailers + "\r\n", 431, "chunked body: trailer too large\n"},
      {"framing that ends", "d;x=y\r\n{\"folder\":\"\"}\r\n0\r\n\r\n", 400,
       "folder path required and must exist\n"},
      {"a trailer", "d\r\n{\"folder\":\"\"}\r\n0\r\nX-Checksum: 1f\r\nX-Note: two\r\n\r\n", 400,
       "folder path required and must exist\n"},
      {"size with a prefix", "0x2\r\n{}\r\n0\r\n\r\n", 400, "chunked body: invalid chunk framing\n"},
      {"size with a sign", "+2\r\n{}\r\n0\r\n\r\n", 400, "chunked body: invalid chunk framing\n"},
  };
  for (const auto& c : cases) {
    RawAnswer a = rawRequest(service_->port(), head + c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
  }
}

// Answers go out as they are, whatever compression the client offers: on the loopback
// interface it would only cost time.
TEST_F(ServeTest, AnswersAreNeverCompressed) {
  auto cli = service_->Client();
  for (const char* path : {"/static/app.js", "/health", "/v1/browse/home"}) {
    auto res = cli.Get(path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "") << path;
  }
}

// A multipart Content-Type may carry parameters after its boundary.
TEST_F(ServeTest, MultipartParametersAfterTheBoundary) {
  const std::string part =
      "--B7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"after.txt\"\r\n\r\nInvoice "
      "INV-3\r\n--B7--\r\n";
  for (const char* type : {"multipart/form-data; boundary=B7; charset=utf-8",
                           "multipart/form-data; charset=utf-8; boundary=\"B7\""}) {
    RawAnswer a = rawRequest(
        service_->port(), "POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
                              "\r\nContent-Length: " + std::to_string(part.size()) +
                              "\r\nConnection: close\r\n\r\n" + part);
    EXPECT_EQ(a.status, 200) << type << "\n" << a.body;
    EXPECT_NE(a.body.find("after.txt"), std::string::npos) << type;
  }
}

// Requests that two readers of one request would read apart are read once: a bare line feed
// in a head (refused at once), two Content-Type headers, an encoded Content-Type or boundary, a
// chunk size written with a prefix, a part after the close delimiter. Each is answered, none
// reaches a route as another request, and the service stays up.
TEST_F(ServeTest, OneReaderForEveryShapeOfHead) {
  const int port = service_->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string part =
      "--B1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"first.txt\"\r\n\r\nInvoice "
      "INV-1\r\n--B1--\r\n--B1\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"after-close.txt\"\r\n\r\nInvoice INV-2\r\n--B1--\r\n";
  auto upload = [&](const std::string& types, const std::string& body) {
    return "POST /v1/parse HTTP/1.1\r\n" + host + types + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string answerHas;  // checked when not empty
  } cases[] = {
      {"bare line feed before a long Range",
       "GET /static/app.js HTTP/1.1\r\n" + host + "\nRange: bytes=" + std::string(7800, ' ') + "0-1\r\n\r\n",
       400, ""},
      {"bare line feed before an endless chunk line",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\n" + std::string(1 << 20, '1'),
       400, "bare line feed"},
      // Refused at once, not left to the head's deadline (408).
      {"a head whose lines all end in bare line feeds",
       "GET /health HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(port) + "\n\n", 400, "bare line feed"},
      // Media types compare without regard to case.
      {"a media type in capitals", upload("Content-Type: Multipart/Form-Data; boundary=B1\r\n", part), 200,
       "first.txt"},
      {"two Content-Type headers",
       upload("Content-Type: multipart/form-data; boundary=B1\r\nContent-Type: multipart/form-data; "
              "boundary=B2\r\n",
              part),
       200, "first.txt"},
      {"encoded Content-Type", upload("Content-Type: %6dultipart/form-data; boundary=B1\r\n", part), 400,
       "json body"},
      {"encoded boundary", upload("Content-Type: multipart/form-data; boundary=%42%31\r\n", part), 400,
       "multipart"},
      {"chunk size with a prefix",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n0x" + std::string(8000, '0') +
           "2\r\n{}\r\n0\r\n\r\n",
       400, "chunked body"},
      {"a part after the close delimiter", upload("Content-Type: multipart/form-data; boundary=B1\r\n", part),
       200, "first.txt"},
  };
  for (const auto& c : cases) {
    RawAnswer a = rawRequest(port, c.request);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.head << "\n" << a.body.substr(0, 300);
    if (!c.answerHas.empty()) {
      EXPECT_NE(a.body.find(c.answerHas), std::string::npos) << c.name << "\n" << a.body.substr(0, 300);
    }
  }
  EXPECT_TRUE(uploadsNamed(service_->uploads(), "after-close").empty());
  auto res = service_->Client().Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(service_->Exited());
}

// A browser sends every cookie of 127.0.0.1, other local apps' too: the screen opens beside
// 16 KB of them (one Cookie line, or several), and they are never read.
TEST_F(ServeTest, ForeignCookiesNeverLockTheScreenOut) {
  const std::string host = "127.0.0.1:" + std::to_string(service_->port());
  std::string one = "Cookie: ";
  std::string several;
  for (int i = 0; i < 16; i++) {
    std::string cookie = "app" + std::to_string(i) + "=" + std::string(1000, 'c');
    one += (i == 0 ? "" : "; ") + cookie;
    several += "Cookie: " + cookie + "\r\n";
  }
  for (const std::string& cookies : {one + "\r\n", several}) {
    for (const char* path : {"/", "/static/app.js", "/v1/browse/home"}) {
      RawAnswer a = rawRequest(service_->port(), get(path, host, cookies));
      EXPECT_EQ(a.status, 200) << path << " " << cookies.size();
    }
  }
}

// A client that sends its whole body before it reads hears the answer of a route that never
// read the body, not a reset: the body is read off before the connection closes.
TEST_F(ServeTest, AnAnswerReachesAClientStillSending) {
  const int port = service_->port();
  const std::string body(32u << 20, ' ');
  const std::string request =
      "POST /v1/browse/home HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  std::vector<std::thread> clients;
  std::vector<std::string> answers(4);
  for (size_t i = 0; i < answers.size(); i++) {
    clients.emplace_back([&, i] { answers[i] = rawExchange(port, request); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& a : answers) {
    EXPECT_EQ(statusOf(a), 405) << a.substr(0, 300);
    EXPECT_NE(a.find("GET only"), std::string::npos) << a.substr(0, 300);
  }
}

// Uploads that trickle hold disk, not the room of parses: beside two uploads of 100 MiB still on
// their way, a small parse by path is answered at once, and each upload's parse takes its room
// only once its file is whole.
TEST_F(ServeTest, SlowUploadsLeaveRoomForParses) {
  const int port = service_->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string boundary = "slowBoundary";
  const std::string partHead =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.txt\"\r\n\r\n";
  std::vector<std::unique_ptr<OpenConnection>> slow;
  for (int i = 0; i < 2; i++) {
    slow.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(slow.back()->Send("POST /v1/parse HTTP/1.1\r\nHost: " + host +
                                  "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                  "\r\nContent-Length: " + std::to_string(100u << 20) + "\r\n\r\n" +
                                  partHead + std::string(64 << 10, 'a')));
  }
  // Both have begun writing their file before the small parse is sent.
  for (int i = 0; i < 400 && uploadsNamed(service_->uploads(), ".corvalen-upload-").size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(uploadsNamed(service_->uploads(), ".corvalen-upload-").size(), 2u);
  const std::string text = service_->work() + "/small.txt";
  std::ofstream(text) << "Invoice INV-5\nTotal: $1.00\n";
  auto res = service_->Client().Post("/v1/parse", R"({"path":")" + text + R"("})", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  slow.clear();
}

// Heads past their limits, or that the server underneath would read otherwise than the guard,
// are refused from the head alone, as soon as a limit is passed.
TEST_F(ServeTest, RequestHeadsAreBoundedAndUnambiguous) {
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string manyHeaders, longHeaders;
  for (int i = 0; i < 101; i++) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 90; i++)
    longHeaders += "X-L" + std::to_string(i) + ": " + std::string(800, 'a') + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"long request line", "GET /health?" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"request line without end", "GET /" + std::string(300000, 'a'), 414},
      {"long header line", "GET /health HTTP/1.1\r\n" + host + "X-A: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      {"header line without end", "GET /health HTTP/1.1\r\n" + host + "X-A: " + std::string(300000, 'a'),
       431},
      {"too many headers", "GET /health HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
      {"headers too large in all", "GET /health HTTP/1.1\r\n" + host + longHeaders + "\r\n", 431},
      {"NUL in the Host header", get("/v1/browse/home", std::string("localhost\0.evil.test", 20)), 400},
      {"encoded NUL in a query value", get("/v1/browse?path=/tmp%00/etc", "127.0.0.1"), 400},
      {"encoded NUL in the path", get("/static/app.js%00.png", "127.0.0.1"), 400},
      {"two different lengths",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json + "Content-Length: 2\r\nContent-Length: 12\r\n\r\n{}",
       400},
      {"length that is no number",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json + "Content-Length: +2\r\n\r\n{}", 400},
      {"declared body over the JSON limit",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json + "Content-Length: 5000000000\r\n\r\n{}", 413},
      // No 64-bit number holds it: it is no length.
      {"declared length past 64 bits",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json + "Content-Length: 99999999999999999999999\r\n\r\n",
       400},
      {"upload over its limit",
       "POST /v1/parse HTTP/1.1\r\n" + host +
           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 5000000000\r\n\r\n",
       413},
      {"chunked then identity",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json +
           "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       501},
      {"two transfer codings",
       "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
  };
  for (const auto& c : cases) {
    // Answered from the head: a service that waited for more would answer 408 at its deadline.
    std::string answer = rawExchange(service_->port(), c.request);
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 300);
    EXPECT_EQ(countAnswers(answer), 1) << c.name;
    EXPECT_NE(answer.find("X-Frame-Options: DENY\r\n"), std::string::npos) << c.name;
  }
  // The same lengths twice say one thing, and a head at its limits passes.
  std::string fine =
      "POST /v1/tidy/plan HTTP/1.1\r\n" + host + json + "Content-Length: 2\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 95; i++) fine += "X-F" + std::to_string(i) + ": " + std::string(600, 'b') + "\r\n";
  RawAnswer ok = rawRequest(service_->port(), fine + "Connection: close\r\n\r\n{}");
  EXPECT_EQ(ok.status, 400) << ok.body;  // the route's own answer: no folder given
  EXPECT_EQ(ok.body, "folder path required and must exist\n");
}

// A path cut short at a NUL byte would name another file: refused wherever a path arrives; so
// is one longer than any path the system takes.
TEST_F(ServeTest, PathsThatNameNoFileAreRefused) {
  auto cli = service_->Client();
  auto res = cli.Post("/v1/parse", std::string(R"({"path":"/tmp\u0000/etc"})"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "path holds a NUL byte\n");
  res = cli.Post("/v1/tidy/plan", std::string(R"({"folder":"/tmp\u0000/etc"})"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "path holds a NUL byte\n");
  const std::string name("page.html\0.png", 14);
  res = cli.Post("/v1/parse", httplib::MultipartFormDataItems{{"file", "<p>hi</p>", name, "text/html"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_TRUE(uploadsNamed(service_->uploads(), "page.html").empty());

  // A path longer than any the system takes comes back in no report (before, a heal report
  // carried it five times).
  const std::string longPath = "/" + std::string(512u << 10, 'a');
  res = cli.Post("/v1/heal", R"({"path":")" + longPath + R"("})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_LT(res->body.size(), 100u) << res->body.substr(0, 200);
}

// The guard answers before the client is told to send its body; a client that has finished
// sending (and closed its side) still gets its answer; every answer forbids framing.
TEST_F(ServeTest, ExpectContinueHalfCloseAndFraming) {
  OpenConnection c(service_->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      c.Send("POST /v1/tidy/plan HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n"
             "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  std::string answer = c.ReadToEnd(10);
  EXPECT_EQ(statusOf(answer), 403) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;

  OpenConnection h(service_->port());
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.Send(get("/health", "127.0.0.1")));
  h.HalfClose();
  answer = h.ReadToEnd(10);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos);

  for (const char* path : {"/", "/health", "/nothing-here", "/v1/parse"}) {
    RawAnswer a = rawRequest(service_->port(), get(path, "127.0.0.1"));
    EXPECT_NE(a.head.find("X-Frame-Options: DENY"), std::string::npos) << path;
    EXPECT_NE(a.head.find("Content-Security-Policy: frame-ancestors 'none'"), std::string::npos) << path;
  }
}

// Connections that send nothing, or their head a byte at a time, lose their thread at the head
// deadline, and while they are open the service still answers everyone else at once.
TEST_F(ServeTest, SlowAndIdleClientsDoNotStopTheService) {
  std::vector<std::unique_ptr<OpenConnection>> idle;
  for (int i = 0; i < 200; i++) {
    idle.push_back(std::make_unique<OpenConnection>(service_->port()));
    if (i % 2 == 0) idle.back()->Send("G");  // a head that has begun and never ends
  }
  // Every one of them has been taken by the service.
  ASSERT_TRUE(ServiceReadEveryConnection(service_->port()));
  for (int probe = 0; probe < 5; probe++) {
    auto cli = service_->Client();
    cli.set_read_timeout(5, 0);  // a generous bound: before, every probe waited 20 s and more
    auto res = cli.Get("/health");
    ASSERT_TRUE(res) << "probe " << probe << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // A head sent a byte a second is cut off at its deadline with 408, before it is whole (a head
  // read whole would be answered 200).
  OpenConnection slow(service_->port());
  ASSERT_TRUE(slow.ok());
  std::string head = get("/health", "127.0.0.1");
  std::string answer;
  for (char ch : head) {
    if (!slow.Send(std::string(1, ch))) break;
    answer = slow.ReadToEnd(1);  // waits a second for an answer
    if (!answer.empty()) break;
  }
  if (answer.empty()) answer = slow.ReadToEnd(120);
  EXPECT_EQ(statusOf(answer), 408) << answer;
}

// Thousands of connections held by another local client, idle or slow with their heads: the
// ones that have waited longest for their heads make room, so /health is answered at once.
TEST_F(ServeTest, HealthAnswersBesideThousandsOfHeldConnections) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlim_t want = std::min<rlim_t>(lim.rlim_max, 6000);
  lim.rlim_cur = std::max(lim.rlim_cur, want);
  setrlimit(RLIMIT_NOFILE, &lim);
  const int count = lim.rlim_cur >= 6000 ? 5000 : static_cast<int>(lim.rlim_cur) - 200;
  std::vector<std::unique_ptr<OpenConnection>> held;
  for (int i = 0; i < count; i++) {
    held.push_back(std::make_unique<OpenConnection>(service_->port()));
    if (i % 3 == 0) held.back()->Send("GET /health HTTP/1.1\r\n");  // a head that never ends
  }
  for (int probe = 0; probe < 5; probe++) {
    auto start = std::chrono::steady_clock::now();
    auto cli = service_->Client();
    cli.set_read_timeout(10, 0);
    auto res = cli.Get("/health");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << "probe " << probe << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    std::printf("health beside %d held connections: %lld ms\n", count,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  held.clear();
  auto after = service_->Client().Get("/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Under an address-space limit that leaves room for fewer connection threads than there are
// connections, the threads that cannot start cost the newcomers a 503 or a wait, never the
// service (before, 220 idle connections under 2 GB ended it).
TEST(ServeLimits, ThreadsThatCannotStartDoNotEndTheService) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  Service svc({"serve", "--port", "0"}, "", {"/usr/bin/prlimit", "--as=1200000000"});
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  std::vector<std::unique_ptr<OpenConnection>> held;
  for (int i = 0; i < 700; i++) {
    held.push_back(std::make_unique<OpenConnection>(svc.port()));
    if (i % 2 == 0) held.back()->Send("GET /health HTTP/1.1\r\n");
  }
  for (int probe = 0; probe < 3; probe++) {
    auto cli = svc.Client();
    cli.set_read_timeout(10, 0);
    auto res = cli.Get("/health");
    ASSERT_TRUE(res) << "probe " << probe << "\n" << svc.Stderr();
    // Out of room, the service turns a newcomer away with its own busy answer.
    EXPECT_TRUE(res->status == 200 || res->status == 503) << res->status;
  }
  held.clear();
  EXPECT_FALSE(svc.Exited()) << svc.Stderr();
  // With the crowd gone, the service answers again (the closed connections' threads end first).
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; attempt++) {
    auto res = svc.Client().Get("/health");
    status = res ? res->status : 0;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
}

// Out of memory while connections are served closes those connections, never the service:
// under a small address limit, a crowd of idle connections that reconnect as they are closed
// and requests beside them leave the service answering.
TEST(ServeLimits, ACrowdUnderAnAddressLimitNeverEndsTheService) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  Service svc({"serve", "--port", "0"}, "", {"/usr/bin/prlimit", "--as=1200000000"});
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  std::atomic<bool> done{false};
  std::vector<std::thread> crowd;
  for (int t = 0; t < 8; t++) {
    crowd.emplace_back([&] {
      std::vector<std::unique_ptr<OpenConnection>> held;
      while (!done.load()) {
        // 100 idle connections per thread, each replaced as the service closes it.
        while (held.size() < 100) {
          held.push_back(std::make_unique<OpenConnection>(svc.port()));
          held.back()->Send("GET /health HTTP/1.1\r\n");
        }
        for (auto& c : held) {
          char b;
          if (c->ok() && recv(c->fd(), &b, 1, MSG_DONTWAIT) == 0)
            c = std::make_unique<OpenConnection>(svc.port());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int probe = 0; probe < 3; probe++) {
    auto cli = svc.Client();
    cli.set_read_timeout(30, 0);
    auto res = cli.Get("/health");
    if (res) {
      EXPECT_TRUE(res->status == 200 || res->status == 503) << res->status;
    } else {
      // No answer is allowed while the crowd holds every connection; it is said why.
      std::printf("probe %d: no answer: %s\n", probe, httplib::to_string(res.error()).c_str());
    }
  }
  done.store(true);
  for (auto& t : crowd) t.join();
  EXPECT_FALSE(svc.Exited()) << svc.Stderr();
  // The crowd's connections close as it goes; until the service has let them go it may still
  // say it is busy (503 with Retry-After), which is load, not a fault. It never fails to answer.
  auto cli = svc.Client();
  httplib::Result res = cli.Get("/health");
  for (int tries = 0;
       tries < 60 && res && res->status == 503 && !res->get_header_value("Retry-After").empty(); tries++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    res = cli.Get("/health");
  }
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error()) << "\n" << svc.Stderr();
  EXPECT_EQ(res->status, 200);
}

// Bodies that trickle in hold their slots only until a new body needs one: once every slot is
// taken, the slowest body waiting for its bytes is turned away and the new request is answered.
TEST(ServeLimits, SlowBodiesMakeRoomForANewRequest) {
  Service svc;
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  const std::string start =
      "POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=slow\r\n"
      "Content-Length: 50000000\r\n\r\n--slow\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"slow.txt\"\r\n\r\nInvoice";
  std::vector<std::unique_ptr<OpenConnection>> slow;
  for (int i = 0; i < 512; i++) {
    slow.push_back(std::make_unique<OpenConnection>(svc.port()));
    ASSERT_TRUE(slow.back()->Send(start)) << i;
  }
  // Each of them is more than a second old, and has brought a few bytes a second at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto cli = svc.Client();
  cli.set_read_timeout(30, 0);
  auto res = cli.Post("/v1/tidy/plan", R"({"folder":""})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(res->body, "folder path required and must exist\n");
  slow.clear();
  EXPECT_FALSE(svc.Exited());
}

// The head of a JSON body of `length` bytes to `route`.
std::string JSONHead(int port, const std::string& route, size_t length) {
  return "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A small request is answered at once beside a crowd of slow bodies: JSON bodies that declare
// 32 MiB and trickle in (before, the room their declared lengths took left none: 503), and
// uploads that hold every body slot while too young to be turned away (before, a small parse
// found no slot: 503). A body that came whole with its head waits for nothing and needs no slot.
TEST_F(ServeTest, SmallRequestsBesideSlowBodies) {
  const int port = service_->port();
  const std::string small = service_->home() + "/small.txt";
  vasquil::testsupport::PutFile(small, "Invoice number: INV-7\nTotal: $12.00\n");
  auto cli = service_->Client();
  auto answered = [&](const char* when) {
    auto parse = cli.Post("/v1/parse", R"({"path":")" + small + R"("})", "application/json");
    ASSERT_TRUE(parse) << when;
    EXPECT_EQ(parse->status, 200) << when << ": " << parse->body;
    auto upload =
        cli.Post("/v1/parse", httplib::MultipartFormDataItems{
                                  {"file", "Invoice INV-7 total $12.50\n..", "tiny.txt", "text/plain"}});
    ASSERT_TRUE(upload) << when;
    EXPECT_EQ(upload->status, 200) << when << ": " << upload->body;
    auto health = cli.Get("/health");
    ASSERT_TRUE(health) << when;
    EXPECT_EQ(health->status, 200) << when;
  };
  std::vector<std::unique_ptr<OpenConnection>> slow;
  for (int i = 0; i < 4; i++) {
    slow.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(slow.back()->Send(JSONHead(port, "/v1/export?format=xlsx", 32u << 20) + "[{\"file\":\""));
  }
  ASSERT_TRUE(ServiceReadEveryConnection(port));
  answered("beside four bodies declaring 32 MiB");

  const std::string start =
      "POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=slow\r\n"
      "Content-Length: 50000000\r\n\r\n--slow\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"slow.txt\"\r\n\r\nInvoice";
  slow.clear();
  for (int i = 0; i < 512; i++) {
    slow.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(slow.back()->Send(start)) << i;
  }
  // Every upload is on its way to disk: each has its partial file.
  for (int i = 0; i < 12000 && uploadsNamed(service_->uploads(), ".corvalen-upload-").size() < 512; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(uploadsNamed(service_->uploads(), ".corvalen-upload-").size(), 512u);
  answered("beside 512 uploads on their way");
}

// Under an address-space limit that lets the service start fewer threads than there are slow
// bodies, the bodies never take the last of them: /health and a small parse are answered, the
// bodies past what the service can hold are told to come back (before, the slow bodies held
// every thread the service could start, and /health got a 503 or no answer).
TEST(ServeLimits, SlowBodiesLeaveThreadsForSmallRequests) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  Service svc({"serve", "--port", "0"}, "", {"/usr/bin/prlimit", "--as=1200000000"});
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  const int port = svc.port();
  std::vector<std::unique_ptr<OpenConnection>> slow;
  for (int i = 0; i < 400; i++) {
    slow.push_back(std::make_unique<OpenConnection>(port));
    ASSERT_TRUE(slow.back()->Send(JSONHead(port, "/v1/export?format=xlsx", 100000) + "[{\"file\":\"")) << i;
  }
  ASSERT_TRUE(ServiceReadEveryConnection(port));
  const std::string small = svc.home() + "/small.txt";
  vasquil::testsupport::PutFile(small, "Invoice number: INV-7\nTotal: $12.00\n");
  auto cli = svc.Client();
  for (int probe = 0; probe < 10; probe++) {
    auto res = cli.Get("/health");
    ASSERT_TRUE(res) << "probe " << probe << ": " << httplib::to_string(res.error()) << "\n" << svc.Stderr();
    EXPECT_EQ(res->status, 200) << "probe " << probe << ": " << res->body;
  }
  auto parse = cli.Post("/v1/parse", R"({"path":")" + small + R"("})", "application/json");
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->status, 200) << parse->body;
  slow.clear();
  EXPECT_FALSE(svc.Exited()) << svc.Stderr();
}

// Under an address-space limit, slow bodies that hold all the room work may take never keep a
// small request waiting: 250 JSON bodies that come in at a few KiB a second each hold room for
// what has arrived, together more than a parse may take. A small parse by path turns away the
// slowest of them (their clients are told why, 503 with Retry-After) and is answered, as /health
// is, while the rest go on. Before, the parse waited for room until the bodies ended or its
// minute was up (503), and no body was turned away for it.
TEST(ServeLimits, ASmallParseTurnsAwayTheSlowestBodiesHoldingRoom) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  Service svc({"serve", "--port", "0"}, "", {"/usr/bin/prlimit", "--as=1200000000"});
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  const int port = svc.port();
  const std::string turnAway =
      "\r\n\r\nservice busy: the request body came in too slowly to keep its room; send it again\n";
  struct Slow {
    std::unique_ptr<OpenConnection> conn;
    std::string answer;    // what the service sent back
    bool ended = false;    // closed by the service
    bool counted = false;  // its answer says it was turned away
  };
  // Each body brings a little over half a megabyte at once, for which it holds 2 MiB of room.
  std::vector<Slow> crowd(250);
  for (size_t i = 0; i < crowd.size(); i++) {
    crowd[i].conn = std::make_unique<OpenConnection>(port);
    ASSERT_TRUE(crowd[i].conn->Send(JSONHead(port, "/v1/export?format=xlsx", 60000000) + "[{\"file\":\"" +
                                    std::string(530000, 'a')))
        << i;
  }
  ASSERT_TRUE(ServiceReadEveryConnection(port));
  // The clients go on sending, each a few KiB a second (well above the rate the service asks of
  // a body, far below what a file sent over the loopback interface brings), and read what the
  // service answers them.
  std::atomic<bool> done{false};
  std::atomic<size_t> turnedAway{0};
  std::thread clients([&] {
    const std::string more(4096, 'a');
    char buf[4096];
    while (!done.load()) {
      for (auto& c : crowd) {
        if (c.ended || !c.conn->ok()) continue;
        ssize_t n;
        while ((n = recv(c.conn->fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) c.answer.append(buf, n);
        if (!c.counted && c.answer.find(turnAway) != std::string::npos) {
          c.counted = true;
          turnedAway++;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          c.ended = true;
          continue;
        }
        if (c.answer.empty()) (void)send(c.conn->fd(), more.data(), more.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct joiner {
    std::atomic<bool>& done;
    std::thread& t;
    ~joiner() {
      done.store(true);
      t.join();
    }
  } joined{done, clients};
  const std::string small = svc.home() + "/small.txt";
  vasquil::testsupport::PutFile(small, "Invoice number: INV-7\nTotal: $12.00\n");
  auto cli = svc.Client();
  // Until a parse has needed room the bodies hold (each of them holds its room a moment after
  // its bytes are read), and then once more; each is answered. A bound ends a fault that never
  // turns a body away.
  size_t parses = 0;
  for (bool more = true; more && parses < 200; parses++) {
    more = turnedAway.load() == 0;
    auto parse = cli.Post("/v1/parse", R"({"path":")" + small + R"("})", "application/json");
    ASSERT_TRUE(parse) << "parse " << parses << ": " << httplib::to_string(parse.error());
    ASSERT_EQ(parse->status, 200) << "parse " << parses << ": " << parse->body;
    auto health = cli.Get("/health");
    ASSERT_TRUE(health) << "parse " << parses << ": " << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200) << "parse " << parses;
  }
  EXPECT_GT(turnedAway.load(), 0u) << parses << " parses";
  done.store(true);
  // The rest were still on their way; every body answered was told to come back.
  size_t onTheirWay = 0;
  for (const auto& c : crowd) {
    onTheirWay += c.answer.empty() && !c.ended;
    if (!c.answer.empty()) {
      EXPECT_EQ(c.answer.rfind("HTTP/1.1 503 ", 0), 0u) << c.answer.substr(0, 200);
    }
  }
  EXPECT_GT(onTheirWay, 0u);
  EXPECT_FALSE(svc.Exited()) << svc.Stderr();
}

TEST(ServeCard, StoppingOneServiceLeavesAnothersCard) {
  Service first;
  ASSERT_GT(first.WaitForPort(), 0) << first.Stderr();
  ASSERT_TRUE(first.WaitForCard());
  std::string firstCard = ReadAll(first.card());
  Service second({"serve", "--port", "0"}, first.home());
  ASSERT_GT(second.WaitForPort(), 0) << second.Stderr();
  std::string card;
  for (int i = 0; i < 400 && (card = ReadAll(second.card())) == firstCard; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto v = json::Parse(card);
  ASSERT_TRUE(v.ok()) << card;
  ASSERT_EQ((*v)["pid"].get<double>(), static_cast<double>(second.pid()));
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.WaitExit(), 128 + SIGTERM);
  EXPECT_EQ(ReadAll(second.card()), card);
  ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.WaitExit(), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(second.card()));
}

TEST(ServeCard, WrittenWhileRunningAndRemovedOnInterrupt) {
  Service svc;
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  ASSERT_TRUE(svc.WaitForCard());
  std::string card = ReadAll(svc.card());
  auto v = json::Parse(card);
  ASSERT_TRUE(v.ok()) << card;
  EXPECT_EQ(json::StringField(*v, "address"), "http://127.0.0.1:" + std::to_string(svc.port()));
  EXPECT_EQ((*v)["pid"].get<double>(), static_cast<double>(svc.pid()));
  std::string started = json::StringField(*v, "started_at");
  EXPECT_EQ(started.size(), 20u);
  EXPECT_EQ(started.back(), 'Z');
  EXPECT_EQ(json::StringField(*v, "id"), "corvalen");
  EXPECT_EQ((*v)["default_port"].get<double>(), 8765);
  EXPECT_EQ(card.back(), '}');
  EXPECT_LT(card.find("\"actions\""), card.find("\"address\""));  // keys sorted
  EXPECT_NE(svc.Stderr().find("Corvalen listening on http://127.0.0.1:" + std::to_string(svc.port()) + "/\n"),
            std::string::npos);

  // A second service on the busy port fails and leaves the running one's card alone.
  Service second({"serve", "--port", std::to_string(svc.port())}, svc.home());
  EXPECT_EQ(second.WaitExit(), 1);
  // Nothing says it listens: only what happened, and what to do about it.
  EXPECT_EQ(second.Stderr(), "serve: another program (perhaps Corvalen itself) already uses port " +
                                 std::to_string(svc.port()) +
                                 "; stop it, or choose another port with --port\n");
  EXPECT_EQ(ReadAll(svc.card()), card);

  ASSERT_EQ(kill(svc.pid(), SIGINT), 0);
  EXPECT_EQ(svc.WaitExit(), 128 + SIGINT);
  EXPECT_FALSE(fs::exists(svc.card()));
}

// A stop with an upload and a scan in flight: the service ends as by the signal, and neither the
// upload's partial, a partial an earlier service left, the scan's page pictures nor the card stay.
TEST(ServeStop, UploadAndScanInFlightLeaveNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    Service svc;
    const int port = svc.WaitForPort();
    ASSERT_GT(port, 0) << svc.Stderr();
    ASSERT_TRUE(svc.WaitForCard());
    fs::create_directories(svc.uploads());
    // A partial that a killed service left (nobody holds it).
    vasquil::testsupport::PutFile(svc.uploads() + "/.corvalen-upload-0123456789abcdef", "half");
    auto partials = [&] {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(svc.uploads())) {
        std::string name = e.path().filename().string();
        n += name.rfind(".corvalen-upload-", 0) == 0 && name.find("0123456789") == std::string::npos;
      }
      return n;
    };
    auto ocrRunning = [&] {
      for (const auto& e : fs::directory_iterator(svc.tmp()))
        if (e.path().filename().string().rfind("corvalen-ocr-", 0) == 0) return true;
      return false;
    };
    // An upload that keeps coming a little at a time (far above the rate the service asks of a
    // body) until the stop: it is under way, its partial on disk, whenever the scan is.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    const std::string head =
        "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n";
    const std::string start =
        "POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 2000000000\r\n\r\n" + head +
        std::string(1 << 20, 'z');
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    std::atomic<bool> fed{true};
    std::thread feeder([&] {
      const std::string more(64 << 10, 'z');
      while (fed.load() && send(fd, more.data(), more.size(), MSG_NOSIGNAL) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    // The bounds (two minutes each) only end a hang on a busy machine.
    for (int i = 0; i < 12000 && partials() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool uploading = partials() > 0;
    // A scan read by OCR beside it; sent again should one be read whole between two looks.
    int scanStatus = 0;
    std::string scanAnswer;
    bool scanning = false;
    for (int attempt = 0; uploading && attempt < 5 && !scanning; attempt++) {
      std::atomic<bool> answered{false};
      std::thread scan([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(120, 0);
        auto res = cli.Post("/v1/parse",
                            httplib::MultipartFormDataItems{
                                {"file", ReadAll(CORVALEN_CORPUS_DIR "/pdf-scanned/ocrmypdf-3small.pdf"),
                                 "scan.pdf", "application/pdf"}});
        if (res) {
          scanStatus = res->status;
          scanAnswer = res->body;
        }
        answered.store(true);
      });
      for (int i = 0; i < 12000 && !answered.load() && !(scanning = ocrRunning()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (scanning) {
        EXPECT_EQ(kill(svc.pid(), sig), 0);
        EXPECT_EQ(svc.WaitExit(), 128 + sig) << svc.Stderr();
      }
      scan.join();
    }
    fed.store(false);
    feeder.join();
    close(fd);
    ASSERT_TRUE(uploading) << "the upload never got under way";
    ASSERT_TRUE(scanning) << "no scan got to its OCR";
    // A scan read when the stop came is never answered as a result (nor as a failed read).
    if (scanStatus != 0) {
      EXPECT_EQ(scanStatus, 503) << scanAnswer;
      EXPECT_EQ(scanAnswer, "the service is stopping\n");
    }
    EXPECT_TRUE(uploadsNamed(svc.uploads(), ".corvalen-upload-").empty());
    EXPECT_TRUE(fs::is_empty(svc.tmp())) << fs::directory_iterator(svc.tmp())->path();
    EXPECT_FALSE(fs::exists(svc.card()));
  }
}

// The watch started from the screen ends with the service: a stop during its OCR leaves no
// page pictures or text in the temporary folder and no OCR program running.
TEST(ServeStop, TheWatchEndsWithTheService) {
  Service svc;
  const int port = svc.WaitForPort();
  ASSERT_GT(port, 0) << svc.Stderr();
  const std::string inbox = svc.work() + "/inbox";
  fs::create_directories(inbox);
  const std::string scan = ReadAll(CORVALEN_CORPUS_DIR "/pdf-scanned/ocrmypdf-3small.pdf");
  ASSERT_FALSE(scan.empty());
  for (int i = 0; i < 3; i++)
    vasquil::testsupport::PutFile(inbox + "/scan-" + std::to_string(i) + ".pdf", scan);
  auto cli = svc.Client();
  auto res = cli.Post("/v1/watch/start", R"({"folder":")" + inbox + R"("})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  bool reading = false;
  // Until the watch is in its OCR; the bound (ten minutes) only ends a hang on a busy machine.
  for (int i = 0; i < 60000 && !reading; i++) {
    for (const auto& e : fs::directory_iterator(svc.tmp()))
      reading = reading || e.path().filename().string().rfind("corvalen-ocr-", 0) == 0;
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reading) << "the watch never got to its OCR";
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.WaitExit(), 128 + SIGTERM) << svc.Stderr();
  EXPECT_TRUE(fs::is_empty(svc.tmp())) << fs::directory_iterator(svc.tmp())->path();
  // No OCR program outlives it: none runs on a file in its temporary folder.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = ReadAll(e.path().string() + "/cmdline");
    EXPECT_EQ(cmdline.find(svc.tmp()), std::string::npos) << e.path() << ": " << cmdline;
  }
}

// The program started without a command says it opens a browser only when it started one; with
// the browser kept closed it says to open the address, and a port already taken gets the bind
// error alone.
TEST(ServeCard, TheWelcomeSaysWhetherABrowserWasOpened) {
  Service svc(std::vector<std::string>{});
  const int port = svc.WaitForPort();
  if (port == 0) {
    EXPECT_EQ(svc.WaitExit(), 1);
    EXPECT_EQ(svc.Stderr().find("Corvalen is open at"), std::string::npos) << svc.Stderr();
  } else {
    // The welcome line comes after the card: it is waited for itself.
    ASSERT_TRUE(svc.WaitForStderr("Close this window to stop it.")) << svc.Stderr();
    EXPECT_NE(svc.Stderr().find("Corvalen is open at http://127.0.0.1:" + std::to_string(port) +
                                "/\nOpen that address in your browser. Close this window to stop it."),
              std::string::npos)
        << svc.Stderr();
    ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
    EXPECT_EQ(svc.WaitExit(), 128 + SIGTERM);
  }
  EXPECT_EQ(svc.Stderr().find("Opening Corvalen"), std::string::npos) << svc.Stderr();
}

TEST(ServeCard, TerminationAndUsage) {
  Service svc({"ui", "--port", "0"});
  ASSERT_GT(svc.WaitForPort(), 0) << svc.Stderr();
  EXPECT_NE(svc.Stderr().find("Corvalen is open at http://127.0.0.1:"), std::string::npos);
  ASSERT_TRUE(svc.WaitForCard());
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.WaitExit(), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(svc.card()));

  Service bad({"serve", "--bogus"});
  EXPECT_EQ(bad.WaitExit(), 2);
  EXPECT_NE(bad.Stderr().find("Usage of serve:"), std::string::npos);
}

}  // namespace
