// The service answers only the account that started it: a real client (curl) run under another
// account gets 403 on every route and file, before its request is read, while the owner's
// requests go on as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

}  // namespace
