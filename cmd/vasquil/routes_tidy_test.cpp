// The tidy routes through the running program: `vasquil serve --port 0` in a fresh working
// folder, a real HTTP client, a copy of a messy folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const std::string kBinary = CORVALEN_BINARY_DIR "/cmd/vasquil/vasquil";
const std::string kMessy = CORVALEN_SOURCE_DIR "/internal/tools/testdata/tidy/messy";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind(".corvalen-undo-", 0) != 0) {
      out[fs::relative(e.path(), root).string()] = readFile(e.path().string());
    }
  }
  return out;
}

// One running service with its own working and home folders; standard output and error in
// files.
class Service {
 public:
  Service() : root_("tidy-serve") {
    std::string work = root_.Join("work"), home = root_.Join("home");
    fs::create_directories(work);
    fs::create_directories(home);
    errPath_ = root_.Join("stderr.txt");
    outPath_ = root_.Join("stdout.txt");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
      std::string kv = *e;
      bool drop = false;
      for (const char* name :
           {"HOME=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_PACKS=", "CORVALEN_WORKSPACE="}) {
        if (kv.rfind(name, 0) == 0) drop = true;
      }
      if (!drop) env.push_back(kv);
    }
    env.push_back("HOME=" + home);
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    std::vector<std::string> args = {kBinary, "serve", "--port", "0"};
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(work.c_str()) != 0) _exit(127);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      dup2(out, 1);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits (bounded) for the start line; the port, or 0 when the service did not start.
  int WaitForPort() {
    const std::string marker = "http://127.0.0.1:";
    for (int i = 0; i < 600; i++) {
      std::string err = readFile(errPath_);
      auto pos = err.find(marker);
      if (pos != std::string::npos && err.find('/', pos + marker.size()) != std::string::npos) {
        port_ = std::atoi(err.c_str() + pos + marker.size());
        return port_;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(120, 0);
    return cli.Post(path.c_str(), body, "application/json");
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    return cli.Get(path.c_str());
  }
  std::string Stdout() const { return readFile(outPath_); }
  std::string Stderr() const { return readFile(errPath_); }

 private:
  platform::TempDir root_;
  std::string errPath_, outPath_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class TidyRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kBinary.c_str(), X_OK) != 0) return;
    service_ = new Service();
    if (service_->WaitForPort() == 0) {
      delete service_;
      service_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_ == nullptr) GTEST_SKIP() << "the vasquil program is not built or did not start";
    root_ = dir_.Join("messy");
    fs::copy(kMessy, root_);
    // Copies get fresh times in no fixed order; the original receipt must be the older copy.
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(root_ + "/IMG_0001.txt", now - std::chrono::hours(2));
    fs::last_write_time(root_ + "/receipt-copy.txt", now - std::chrono::hours(1));
  }

  std::string folderBody() const {
    json::Value v = json::Value::object();
    v["folder"] = root_;
    return json::Marshal(v);
  }

  static Service* service_;
  platform::TempDir dir_{"tidy-routes"};
  std::string root_;
};
Service* TidyRoutes::service_ = nullptr;

TEST_F(TidyRoutes, PlanAnswersThePreview) {
  auto before = snapshot(root_);
  auto res = service_->Post("/v1/tidy/plan", folderBody());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body.back(), '\n');
  auto out = json::Parse(res->body);
  ASSERT_TRUE(out);
  std::vector<std::string> keys;
  for (auto it = out->begin(); it != out->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"group_order", "headline", "plan", "plan_text"}));
  EXPECT_EQ((*out)["headline"], "10 files, 5 renamed, 1 duplicates, nothing deleted");
  EXPECT_EQ((*out)["group_order"].size(), 8u);
  EXPECT_EQ((*out)["group_order"][0], "Bank statements/2024/Northbank");
  EXPECT_EQ((*out)["plan"]["file_count"], 11);
  EXPECT_EQ((*out)["plan"]["root"], root_);
  EXPECT_EQ((*out)["plan_text"].get<std::string>().rfind("Corvalen will tidy 10 files in " + root_, 0), 0u);
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(TidyRoutes, BadRequests) {
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/v1/tidy/plan", "{", 400, "invalid JSON\n"},
      {"/v1/tidy/plan", R"({"folder": 7})", 400, "invalid JSON\n"},
      {"/v1/tidy/plan", R"({"folder": ")" + root_ + R"(/letter.txt"})", 400,
       "folder path required and must exist\n"},
      {"/v1/tidy/plan", R"({})", 400, "folder path required and must exist\n"},
      {"/v1/tidy/apply", R"({"folder": ")" + root_ + R"(", "deep": "yes"})", 400, "invalid JSON\n"},
      {"/v1/tidy/plan", R"({"folder": ")" + root_ + R"(", "rules_path": ")" + root_ + R"(/none.json"})", 422,
       "open " + root_ + "/none.json: no such file or directory\n"},
      {"/v1/tidy/undo", R"({"undo_path": "   "})", 400, "undo_path required\n"},
      {"/v1/tidy/undo", "[1", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    auto res = service_->Post(c.path, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  for (const char* path : {"/v1/tidy/plan", "/v1/tidy/apply", "/v1/tidy/undo"}) {
    auto res = service_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(res->body, "POST only\n");
  }
}

TEST_F(TidyRoutes, ApplyAndUndo) {
  auto before = snapshot(root_);
  auto res = service_->Post("/v1/tidy/apply", folderBody());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto out = json::Parse(res->body);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["moved"], 10);
  EXPECT_EQ((*out)["headline"], "10 files, 5 renamed, 1 duplicates, nothing deleted");
  std::string undoPath = (*out)["undo_path"];
  EXPECT_EQ(platform::DirName(undoPath), root_);
  EXPECT_TRUE(fs::exists(root_ + "/Letters/letter.txt"));
  EXPECT_NE(service_->Stdout().find("Applied 10 moves. Undo file: " + undoPath), std::string::npos);

  // Nothing left to move: 200 with 0 moves and no record.
  auto again = service_->Post("/v1/tidy/apply", folderBody());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  auto none = json::Parse(again->body);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["moved"], 0);
  EXPECT_EQ((*none)["undo_path"], "");

  json::Value u = json::Value::object();
  u["undo_path"] = " " + undoPath + " ";
  auto undo = service_->Post("/v1/tidy/undo", json::Marshal(u));
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->status, 200) << undo->body;
  EXPECT_EQ(undo->body, "{\"ok\":true}\n");
  EXPECT_EQ(snapshot(root_), before);

  auto twice = service_->Post("/v1/tidy/undo", json::Marshal(u));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 422);
  EXPECT_EQ(twice->body.rfind("undo refused: cannot read ", 0), 0u) << twice->body;
}

}  // namespace
