// The tidy routes through the running program: `vasquil serve --port 0` in a fresh working
// folder, a real HTTP client, a copy of a messy folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// The path of the built vasquil program, from testsupport.
const std::string& kBinary = vasquil::testsupport::kVasquil;

using vasquil::testsupport::SnapshotFiles;

// One running service with its own working and home folders; standard output and error in
// files.
class Service {
 public:
  // Inherited HOME and CORVALEN_ variables are removed so that the user's own settings, packs and
  // workspace play no part. HOME becomes a fresh folder and browser opening is turned off. "--port
  // 0" lets the system pick a free port.
  Service() : root_("tidy-serve") {
    std::string work = root_.Join("work"), home = root_.Join("home");
    fs::create_directories(work);
    fs::create_directories(home);
    errPath_ = root_.Join("stderr.txt");
    outPath_ = root_.Join("stdout.txt");
    auto env = vasquil::testsupport::EnvWithout(
        {"HOME=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_PACKS=", "CORVALEN_WORKSPACE="});
    env.push_back("HOME=" + home);
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    child_.Start({kBinary, "serve", "--port", "0"}, work, env, outPath_, errPath_);
  }

  // Waits (bounded) for the start line; the port, or 0 when the service did not start.
  int WaitForPort() {
    // The port comes from the start line that the service writes to its error file.
    port_ = vasquil::testsupport::WaitForServePort(child_, errPath_);
    return port_;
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
  std::string Stdout() const { return vasquil::testsupport::ReadAll(outPath_); }
  std::string Stderr() const { return vasquil::testsupport::ReadAll(errPath_); }

 private:
  // Members are destroyed in reverse order, so child_ is destroyed before root_.
  platform::TempDir root_;
  std::string errPath_, outPath_;
  vasquil::testsupport::Child child_;
  int port_ = 0;
};

// One service is started for the whole suite. If the program is not executable or never reports a
// port, service_ stays null and every test skips.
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
    // Every test gets its own copy of the messy folder, so an apply in one test leaves the others'
    // folders untouched.
    root_ = dir_.Join("messy");
    vasquil::testsupport::CopyMessyFolder(root_);
  }

  // The path goes through Marshal, so any quotes or backslashes in it are escaped.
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

// A plan must leave the folder byte-for-byte unchanged. It answers JSON that ends with a newline
// and has exactly the four keys, in sorted order.
TEST_F(TidyRoutes, PlanAnswersThePreview) {
  auto before = SnapshotFiles(root_);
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
  EXPECT_EQ((*out)["headline"], "10 files, 5 renamed, 1 duplicate, nothing deleted");
  EXPECT_EQ((*out)["group_order"].size(), 8u);
  EXPECT_EQ((*out)["group_order"][0], "Bank statements/2024/Northbank");
  EXPECT_EQ((*out)["plan"]["file_count"], 11);
  EXPECT_EQ((*out)["plan"]["root"], root_);
  // rfind(..., 0) == 0 checks that the text starts with the prefix.
  EXPECT_EQ((*out)["plan_text"].get<std::string>().rfind("Corvalen will tidy 10 files in " + root_, 0), 0u);
  EXPECT_EQ(SnapshotFiles(root_), before);
}

// Bodies that do not parse, and fields of the wrong type (such as "deep": "yes"), give 400
// "invalid JSON". A file path, or no folder at all, gives the folder message. Errors from reading
// rules or undo files give 422. Every plain error body ends with a newline.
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
      {"/v1/tidy/plan", R"({"folder": ")" + root_ + R"(", "rules_path": "/dev/zero"})", 422,
       "/dev/zero is a device, not a regular file, and was not read\n"},
      {"/v1/tidy/undo", R"({"undo_path": "/dev/zero"})", 422,
       "undo refused: \"/dev/zero\" is not a Corvalen undo file (.corvalen-undo-....json)\n"},
      {"/v1/tidy/undo", R"({"undo_path": ")" + root_ + R"(/letter.txt"})", 422,
       "undo refused: \"" + root_ + "/letter.txt\" is not a Corvalen undo file (.corvalen-undo-....json)\n"},
      {"/v1/tidy/undo", R"({"undo_path": "   "})", 400, "undo_path required\n"},
      {"/v1/tidy/undo", "[1", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    auto res = service_->Post(c.path, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  // Each route accepts only POST; a GET gets 405.
  for (const char* path : {"/v1/tidy/plan", "/v1/tidy/apply", "/v1/tidy/undo"}) {
    auto res = service_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(res->body, "POST only\n");
  }
}

// An apply moves the files and writes its undo record into the folder itself, and the service logs
// that line to its standard output. A second apply finds nothing left to move.
TEST_F(TidyRoutes, ApplyAndUndo) {
  auto before = SnapshotFiles(root_);
  auto res = service_->Post("/v1/tidy/apply", folderBody());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto out = json::Parse(res->body);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["moved"], 10);
  EXPECT_EQ((*out)["headline"], "10 files, 5 renamed, 1 duplicate, nothing deleted");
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
  // The padded path shows that undo trims the path before using it. A successful undo restores the
  // folder exactly, and a second undo of the same record is refused with 422.
  u["undo_path"] = " " + undoPath + " ";
  auto undo = service_->Post("/v1/tidy/undo", json::Marshal(u));
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->status, 200) << undo->body;
  EXPECT_EQ(undo->body, "{\"ok\":true}\n");
  EXPECT_EQ(SnapshotFiles(root_), before);

  auto twice = service_->Post("/v1/tidy/undo", json::Marshal(u));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 422);
  EXPECT_EQ(twice->body.rfind("undo refused: this tidy was already undone (", 0), 0u) << twice->body;
}

}  // namespace
