// The service answers only the account that started it: a real client (curl) run under another
// account gets 403 on every route and file, before its request is read, while the owner's
// requests go on as before; a client of another account that sends its request and closes at
// once is never taken for the owner, whatever account the service runs as.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace {

namespace fs = std::filesystem;
using vasquil::testsupport::Child;

struct Answer {
  int status = 0;
  std::string body;
};

// One request by curl, under another account when `asUid` is given (through setpriv); the
// status and body, or status 0 when curl got no answer.
Answer Curl(const std::vector<std::string>& request, int asUid = -1) {
  std::string program = "/usr/bin/curl";
  std::vector<std::string> args = {"-s", "-S", "--max-time", "60", "-w", "\n%{http_code}"};
  args.insert(args.end(), request.begin(), request.end());
  if (asUid >= 0) {
    std::vector<std::string> wrapped = {"--reuid=" + std::to_string(asUid),
                                        "--regid=" + std::to_string(asUid), "--clear-groups", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    args = wrapped;
    program = "/usr/bin/setpriv";
  }
  platform::RunOptions o;
  o.dir = "/";
  auto r = platform::RunProgram(program, args, o);
  if (!r) return {};
  const std::string& out = r->out;
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

TEST(ServeAccount, AnotherLocalAccountIsRefusedOnEveryRouteAndFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client under another account needs root to change its user";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "setpriv and curl are needed to run a client under another account";
  }
  platform::TempDir root("serve-account");
  const std::string home = root.Join("home"), work = root.Join("work"), err = root.Join("stderr.txt");
  fs::create_directories(home + "/docs");
  fs::create_directories(work);
  ::chmod(home.c_str(), 0700);
  const std::string bill = home + "/docs/bill.txt";
  vasquil::testsupport::PutFile(bill, "Invoice INV-1\nTotal: $12.00\n");

  auto env = vasquil::testsupport::EnvWithout({"HOME=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_WORKSPACE="});
  env.push_back("HOME=" + home);
  env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
  Child service;
  service.Start({vasquil::testsupport::kVasquil, "serve", "--port", "0"}, work, env, "", err);
  const int port = vasquil::testsupport::WaitForServePort(service, err);
  ASSERT_GT(port, 0) << vasquil::testsupport::ReadAll(err);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string parseBody = "{\"path\":\"" + bill + "\"}";

  const std::vector<std::vector<std::string>> requests = {
      {base + "/"},
      {base + "/static/app.js"},
      {base + "/health"},
      {base + "/tool.json"},
      {base + "/v1/browse?path=" + home},
      {"-H", "Content-Type: application/json", "--data-binary", parseBody, base + "/v1/parse"},
  };
  const int nobody = 65534;
  for (const auto& req : requests) {
    Answer other = Curl(req, nobody);
    EXPECT_EQ(other.status, 403) << req.back() << ": " << other.body;
    EXPECT_NE(other.body.find("answers only the account that started it"), std::string::npos) << other.body;
    EXPECT_EQ(other.body.find("INV-1"), std::string::npos);
    Answer owner = Curl(req);
    EXPECT_EQ(owner.status, 200) << req.back() << ": " << owner.body;
  }
  EXPECT_NE(Curl(requests.back()).body.find("INV-1"), std::string::npos);
  EXPECT_FALSE(service.Exited()) << vasquil::testsupport::ReadAll(err);
}

// How many connections the service holds that it has not closed yet: its ends of them,
// established or closed by the client.
int OpenServedConnections(int port) {
  int open = 0;
  for (const auto& e : vasquil::testsupport::SocketsOfPort(port))
    open += e.served && (e.state == "01" || e.state == "08");
  return open;
}

// The clients' ends of connections to `port` that the kernel keeps without an owner (finishing
// or in time-wait, uid 0), by their own address; `earlier` (such ends of connections made before,
// perhaps to an earlier service on the same port) left out.
std::set<std::string> OwnerlessClientEnds(int port, const std::set<std::string>& earlier = {}) {
  std::set<std::string> ends;
  for (const auto& e : vasquil::testsupport::SocketsOfPort(port)) {
    if (!e.served && (e.state == "05" || e.state == "06") && e.uid == 0 && e.inode == 0 &&
        !earlier.count(e.local))
      ends.insert(e.local);
  }
  return ends;
}

// Forks a client that runs as `uid`, and for each request connects to the port, sends the
// request whole and closes its socket at once; true when every one was sent.
bool SendAndCloseAs(int uid, int port, const std::string& request, int count) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (static_cast<uid_t>(uid) != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      _exit(2);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      if (::send(c, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        _exit(4);
      ::close(c);
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The descriptors that process `pid` has open: their numbers, and how many are sockets.
struct Descriptors {
  std::set<int> open;
  int sockets = 0;
};
Descriptors DescriptorsOf(pid_t pid) {
  Descriptors d;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    d.open.insert(std::atoi(e.path().filename().c_str()));
    d.sockets += fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
  }
  return d;
}

// Whether a thread of process `pid` waits in accept4: it has then taken the descriptor that
// the next connection gets, under the limit it had when it began to wait.
bool WaitsInAccept(pid_t pid) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string call = vasquil::testsupport::ReadAll(t.path().string() + "/syscall");
    if (!call.empty() && std::isdigit(static_cast<unsigned char>(call[0])) &&
        std::atol(call.c_str()) == SYS_accept4)
      return true;
  }
  return false;
}

// A service at its descriptor limit takes a connection with its last descriptor and has none
// left to look up the client's account: the owner is told the service is busy and why (before,
// 403 as if another account had asked), nothing is served, and once a descriptor is free again
// the owner's requests are answered.
TEST(ServeAccount, NoDescriptorForTheAccountLookupIsBusyNotAnotherAccount) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is needed for a real client";
  platform::TempDir root("serve-descriptors");
  const std::string home = root.Join("home"), work = root.Join("work"), err = root.Join("stderr.txt");
  fs::create_directories(home);
  fs::create_directories(work);
  auto env = vasquil::testsupport::EnvWithout({"HOME=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_WORKSPACE="});
  env.push_back("HOME=" + home);
  env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
  Child service;
  service.Start({vasquil::testsupport::kVasquil, "serve", "--port", "0"}, work, env, "", err);
  const int port = vasquil::testsupport::WaitForServePort(service, err);
  ASSERT_GT(port, 0) << vasquil::testsupport::ReadAll(err);
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // Answered once the service listens (its start-up files are closed by then).
  ASSERT_EQ(Curl({health}).status, 200);
  // Idle: the listener is its one socket, and it waits for the next connection. A hang fails
  // after two minutes; this takes milliseconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((DescriptorsOf(service.pid()).sockets != 1 || !WaitsInAccept(service.pid())) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(DescriptorsOf(service.pid()).sockets, 1);
  ASSERT_TRUE(WaitsInAccept(service.pid()));

  // No descriptor left below the limit: the next connection takes the one its accept holds,
  // and the account lookup finds none.
  const std::set<int> open = DescriptorsOf(service.pid()).open;
  int lowestFree = 0;
  while (open.count(lowestFree)) lowestFree++;
  rlimit old{};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  Answer busy = Curl({"-D", "-", health});
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_NE(busy.body.find("\r\n\r\nservice busy: too many open connections\n"), std::string::npos)
      << busy.body;
  EXPECT_NE(busy.body.find("Retry-After: "), std::string::npos) << busy.body;
  EXPECT_EQ(busy.body.find("\"ok\""), std::string::npos) << busy.body;

  Answer after = Curl({health});
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(service.Exited()) << vasquil::testsupport::ReadAll(err);
}

// A client of another account that sends a whole request and closes its socket at once leaves
// its end to the kernel, which keeps it without an owner (reported as uid 0, root's). With the
// service paused while the client sends, every such connection is still waiting when the service
// takes it: none may be acted on, whether the service runs as root or as an ordinary account.
TEST(ServeAccount, AClientThatClosesAtOnceIsNeverActedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client under another account needs root to change its user";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "setpriv and curl are needed to run a service and a client under another account";
  }
  const int root = 0, nobody = 65534;
  const struct { int service, client; } cases[] = {{root, nobody}, {nobody, root}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("service uid " + std::to_string(tc.service) + ", client uid " + std::to_string(tc.client));
    platform::TempDir dir("serve-closed-client");
    // The service's own folders belong to its account.
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir.Join("home"), work = dir.Join("work"), err = dir.Join("stderr.txt");
    const std::string profile = home + "/profile.json";
    for (const auto& d : {home, work}) {
      fs::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), tc.service, tc.service), 0);
    }
    auto env = vasquil::testsupport::EnvWithout(
        {"HOME=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_WORKSPACE=", "CORVALEN_PROFILE_FILE="});
    env.push_back("HOME=" + home);
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    env.push_back("CORVALEN_PROFILE_FILE=" + profile);
    std::vector<std::string> argv = {vasquil::testsupport::kVasquil, "serve", "--port", "0"};
    if (tc.service != root) {
      const std::string id = std::to_string(tc.service);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    Child service;
    service.Start(argv, work, env, "", err);
    const int port = vasquil::testsupport::WaitForServePort(service, err);
    ASSERT_GT(port, 0) << vasquil::testsupport::ReadAll(err);

    const std::string body = R"({"profile":{"name":"Mallory"}})";
    const std::string request =
        "POST /v1/form/profile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    // Paused, the service takes none of the connections until every client has closed.
    ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(service.pid(), &status, WUNTRACED), service.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    constexpr size_t kClients = 20;
    const std::set<std::string> earlier = OwnerlessClientEnds(port);
    const bool sent = SendAndCloseAs(tc.client, port, request, kClients);
    // Until the last of the clients' ends is kept without an owner, as a busy machine leaves
    // them (a hang fails after two minutes; this takes a few delayed acknowledgements).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (sent && OwnerlessClientEnds(port, earlier).size() < kClients &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t ownerless = OwnerlessClientEnds(port, earlier).size();
    ASSERT_EQ(::kill(service.pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    ASSERT_EQ(ownerless, kClients);
    // Every connection taken and closed by the service.
    while (OpenServedConnections(port) > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(OpenServedConnections(port), 0);
    EXPECT_FALSE(fs::exists(profile)) << vasquil::testsupport::ReadAll(profile);

    // The owner's own request is carried out.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    Answer owner =
        Curl({"-H", "Content-Type: application/json", "--data-binary", body, base + "/v1/form/profile"},
             tc.service == root ? -1 : tc.service);
    EXPECT_EQ(owner.status, 200) << owner.body;
    EXPECT_NE(vasquil::testsupport::ReadAll(profile).find("Mallory"), std::string::npos);
    EXPECT_FALSE(service.Exited()) << vasquil::testsupport::ReadAll(err);
  }
}

}  // namespace
