// The /v1/form/ routes through the running program: `vasquil serve --port 0` in a folder of
// its own, with its workspace (and so its profile) in a temporary place.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/filing/formfill.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const std::string kForms = CORVALEN_SOURCE_DIR "/internal/tools/filing/testdata/forms/";

class FormService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    work_ = root_.Join("work");
    ws_ = root_.Join("ws");
    fs::create_directories(work_);
    fs::create_directories(root_.Join("home"));
    form_ = work_ + "/application.pdf";
    fs::copy_file(kForms + "application.pdf", form_);
    std::string errPath = root_.Join("stderr.txt");
    auto env = testsupport::EnvWithout(
        {"HOME=", "CORVALEN_WORKSPACE=", "CORVALEN_PROFILE_FILE=", "CORVALEN_NO_OPEN_BROWSER="});
    env.push_back("HOME=" + root_.Join("home"));
    env.push_back("CORVALEN_WORKSPACE=" + ws_);
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    env_ = env;
    child_.Start({testsupport::kVasquil, "serve", "--port", "0"}, work_, env, "", errPath);
    port_ = testsupport::WaitForServePort(child_, errPath);
    ASSERT_NE(port_, 0) << platform::ReadFile(errPath).value_or("");
  }
  void TearDown() override { child_.Kill(); }
  httplib::Result Post(const std::string& path, const std::string& body, int port = 0) {
    httplib::Client cli("127.0.0.1", port == 0 ? port_ : port);
    cli.set_read_timeout(120, 0);
    return cli.Post(path, body, "application/json");
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(120, 0);
    return cli.Get(path);
  }
  static std::string Body(const json::Value& v) { return json::Marshal(v); }

  platform::TempDir root_{"form-routes"};
  std::string work_, ws_, form_;
  std::vector<std::string> env_;
  testsupport::Child child_;
  int port_ = 0;
};

TEST_F(FormService, Fields) {
  auto ok = Post("/v1/form/fields", Body({{"form", "application.pdf"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  auto v = json::Parse(ok->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["fields"].size(), 14u);
  EXPECT_EQ((*v)["ok"], true);
  EXPECT_NE(ok->body.find(R"({"id":"7","name":"email","label":"Email","tooltip":"Email","type":"text"})"),
            std::string::npos);  // record members in their declared order

  auto none = Post("/v1/form/fields", Body({{"form", kForms + "empty-acroform.pdf"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, std::string("{\"fields\":[],\"message\":\"") + tools::filing::kNoFormFieldsMessage +
                            "\",\"ok\":true}\n");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {Body({{"form", work_}}), 400, "form path required and must be a file\n"},
      {Body({{"form", "  "}}), 400, "form path required and must be a file\n"},
      {Body({{"form", "gone.pdf"}}), 400, "stat " + work_ + "/gone.pdf: no such file or directory\n"},
      {"{nope", 400, "invalid JSON\n"},
      {R"({"form": 5})", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/form/fields", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.answer) << c.body;
  }
  std::ofstream(work_ + "/junk.pdf") << "not a pdf";
  auto junk = Post("/v1/form/fields", Body({{"form", "junk.pdf"}}));
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->status, 422);
  // Whatever its folder is called, a PDF the library cannot read or a locked one is no empty form.
  fs::create_directories(work_ + "/No Forms acroform");
  std::ofstream(work_ + "/No Forms acroform/junk.pdf") << "%PDF-1.4 no PDF at all";
  fs::copy_file(CORVALEN_CORPUS_DIR "/pdf-encrypted/qpdf-c-r5-in.pdf",
                work_ + "/No Forms acroform/locked.pdf");
  for (const char* route : {"/v1/form/fields", "/v1/form/plan"}) {
    for (const char* name : {"No Forms acroform/junk.pdf", "No Forms acroform/locked.pdf"}) {
      auto r = Post(route, Body({{"form", name}}));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 422) << route << " " << name;
      EXPECT_EQ(r->body.find("\"ok\":true"), std::string::npos) << r->body;
      EXPECT_EQ(r->body.find(tools::filing::kNoFormFieldsMessage), std::string::npos) << r->body;
    }
  }
  auto locked = Post("/v1/form/fields", Body({{"form", "No Forms acroform/locked.pdf"}}));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->body, std::string(tools::filing::kFormLockedMessage) + "\n");
  auto get = Get("/v1/form/fields");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
}

// A path that can name no file is refused whole by every form route, as by the other routes:
// one holding a NUL byte (the system would read it cut short, as the form itself), and one
// longer than any path the system takes (never echoed back).
TEST_F(FormService, UnusablePathsAreRefusedWhole) {
  const std::string nul = std::string(R"({"form":"application.pdf\u0000.txt"})");
  // Longer than any path, well inside a JSON request's own limit (a longer body is refused
  // before it is read).
  const std::string longPath = R"({"form":"/)" + std::string(512u << 10, 'a') + R"("})";
  const std::string longFrom = R"({"form":"application.pdf","from":"/)" + std::string(8000, 'b') + R"("})";
  const std::string nulFrom = R"({"form":"application.pdf","from":"docs\u0000x"})";
  struct Case {
    const char* route;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"/v1/form/fields", nul, "path holds a NUL byte\n"},
      {"/v1/form/plan", nul, "path holds a NUL byte\n"},
      {"/v1/form/apply", nul, "path holds a NUL byte\n"},
      {"/v1/form/fields", longPath, "path too long (more than 4095 bytes)\n"},
      {"/v1/form/plan", longPath, "path too long (more than 4095 bytes)\n"},
      {"/v1/form/apply", longPath, "path too long (more than 4095 bytes)\n"},
      {"/v1/form/plan", longFrom, "path too long (more than 4095 bytes)\n"},
      {"/v1/form/plan", nulFrom, "path holds a NUL byte\n"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.route, c.body);
    ASSERT_TRUE(r) << c.route;
    EXPECT_EQ(r->status, 400) << c.route << " " << c.body.substr(0, 60);
    EXPECT_EQ(r->body, c.answer) << c.route << " " << c.body.substr(0, 60);
  }
  // Nothing was written beside the form.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"application.pdf"});
}

TEST_F(FormService, PlanThenApplyEditedRows) {
  std::ofstream(work_ + "/invoice.txt")
      << "ACME SUPPLIES LTD\nInvoice Number: INV-7\nEmail: billing@acme.example\n"
         "Total: $120.00\n";
  auto plan =
      Post("/v1/form/plan", Body({{"form", "application.pdf"}, {"from", " invoice.txt "}, {"profile", ""}}));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->status, 200) << plan->body;
  auto v = json::Parse(plan->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::StringField(*v, "form_path"), form_);
  json::Value rows = (*v)["rows"];
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[1]["answer"], "billing@acme.example");
  EXPECT_EQ(rows[1]["source"], "invoice.txt page 1");

  auto missingFrom = Post("/v1/form/plan", Body({{"form", "application.pdf"}, {"from", "nowhere"}}));
  ASSERT_TRUE(missingFrom);
  EXPECT_EQ(missingFrom->status, 400);
  EXPECT_EQ(missingFrom->body, "stat " + work_ + "/nowhere: no such file or directory\n");
  std::ofstream(work_ + "/bad.json") << "[1]";
  auto badProfile = Post("/v1/form/plan", Body({{"form", "application.pdf"}, {"profile", "bad.json"}}));
  ASSERT_TRUE(badProfile);
  EXPECT_EQ(badProfile->status, 422);
  EXPECT_EQ(badProfile->body.rfind("profile: ", 0), 0u);

  // The screen edits an answer before pressing Fill.
  rows[0]["answer"] = "Jane Doe";
  const std::string before = platform::ReadFile(form_).value_or("");
  auto applied = Post("/v1/form/apply", Body({{"form", "application.pdf"}, {"rows", rows}}));
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->status, 200) << applied->body;
  auto res = json::Parse(applied->body);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::StringField(*res, "out_path"), work_ + "/application (filled).pdf");
  EXPECT_EQ((*res)["fields_written"], 4);
  EXPECT_EQ(platform::ReadFile(form_).value_or(""), before);
  auto back = tools::filing::ListFormFieldsPDF(work_ + "/application (filled).pdf");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields[0].CurrentValue, "Jane Doe");
  EXPECT_EQ(back->fields[1].CurrentValue, "billing@acme.example");

  auto noForm =
      Post("/v1/form/apply", Body({{"form", kForms + "empty-acroform.pdf"}, {"rows", json::Value::array()}}));
  ASSERT_TRUE(noForm);
  EXPECT_EQ(noForm->status, 422);
  EXPECT_EQ(noForm->body, "no form data to fill\n");
  auto badRows = Post("/v1/form/apply", Body({{"form", "application.pdf"}, {"rows", "x"}}));
  ASSERT_TRUE(badRows);
  EXPECT_EQ(badRows->status, 400);
  EXPECT_EQ(badRows->body, "invalid JSON\n");
}

TEST_F(FormService, Profile) {
  const std::string path = ws_ + "/profile.json";
  auto empty = Get("/v1/form/profile");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{\"path\":\"" + path + "\",\"profile\":{\"address\":{}}}\n");

  std::ofstream(work_ + "/elsewhere.json") << "{}";
  auto saved = Post("/v1/form/profile", Body({{"profile", {{"name", "Jane"}, {"extra", {{"k", "v"}}}}},
                                              {"path", work_ + "/elsewhere.json"}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(saved->body, "{\"ok\":true,\"path\":\"" + path + "\"}\n");
  EXPECT_EQ(platform::ReadFile(work_ + "/elsewhere.json").value_or(""),
            "{}");  // never a path from the request
  auto got = Get("/v1/form/profile");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "{\"path\":\"" + path +
                           "\",\"profile\":{\"name\":\"Jane\",\"address\":{},\"extra\":{\"k\":\"v\"}}}\n");

  // A save changes only what it names: the stored name and the extra answer (which has no box
  // on the screen) stay.
  auto again = Post("/v1/form/profile", Body({{"profile", {{"email", "j@example.org"}}}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(platform::ReadFile(path).value_or(""),
            "{\n  \"name\": \"Jane\",\n  \"email\": \"j@example.org\",\n  \"address\": {},\n"
            "  \"extra\": {\n    \"k\": \"v\"\n  }\n}\n");

  auto bad = Post("/v1/form/profile", R"({"profile": {"extra": {"a": 1}}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid JSON\n");

  httplib::Client cli("127.0.0.1", port_);
  auto put = cli.Put("/v1/form/profile", "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->body, "GET or POST only\n");

  // A profile the reader would refuse is never stored: 413, and the stored one stays. Its text
  // is written with "<" escaped to six bytes, so a request inside a JSON request's limit holds a
  // profile past the 1 MiB a profile may take.
  const std::string before = platform::ReadFile(path).value_or("");
  auto huge = Post("/v1/form/profile", R"({"profile":{"employer":")" + std::string(200000, '<') + R"("}})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(huge->body, "profile: larger than 1 MiB (1048576 bytes)\n");
  EXPECT_EQ(platform::ReadFile(path).value_or(""), before);

  // A profile file that is not JSON is a failure of the machinery: 500, and a save leaves it
  // as it is.
  std::ofstream(path) << "{broken";
  auto broken = Get("/v1/form/profile");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body.rfind("profile: ", 0), 0u);
  auto over = Post("/v1/form/profile", Body({{"profile", {{"name", "Jane"}}}}));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 500);
  EXPECT_EQ(
      over->body.rfind("profile not saved: the stored profile could not be read, so the answers could not "
                       "be merged (profile: ",
                       0),
      0u)
      << over->body;
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "{broken");
}

// What the screen sends (its ten boxes) never removes a stored answer it has no box for, and a
// box emptied by the user clears its own answer only.
TEST_F(FormService, ProfileSaveMergesWithTheStoredOne) {
  const std::string path = ws_ + "/profile.json";
  fs::create_directories(ws_);
  std::ofstream(path) << R"({"name":"Jane","email":"j@example.org","phone":"1","employer":"Acme",)"
                      << R"("address":{"street":"Main 1","city":"Springfield"},)"
                      << R"("extra":{"passport":"X1"},"sensitive":{"ssn":"123","tax_id":"T9"}})";
  auto screen = Post(
      "/v1/form/profile",
      Body(
          {{"profile",
            {{"name", "Jane"},
             {"email", "j@example.org"},
             {"phone", "555"},
             {"birth_date", ""},
             {"employer", ""},
             {"address", {{"street", "Main 1"}, {"city", "Springfield"}, {"state", ""}, {"postal_code", ""}}},
             {"sensitive", {{"ssn", "123"}}}}}}));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->status, 200) << screen->body;
  auto got = Get("/v1/form/profile");
  ASSERT_TRUE(got);
  auto v = json::Parse(got->body);
  ASSERT_TRUE(v);
  const json::Value& p = (*v)["profile"];
  EXPECT_EQ(json::StringField(p, "name"), "Jane");
  EXPECT_EQ(json::StringField(p, "phone"), "555");
  EXPECT_EQ(json::StringField(p, "employer"), "");  // emptied on the screen
  EXPECT_EQ(json::StringField(p["address"], "city"), "Springfield");
  EXPECT_EQ(json::StringField(p["extra"], "passport"), "X1");
  EXPECT_EQ(json::StringField(p["sensitive"], "ssn"), "123");
  EXPECT_EQ(json::StringField(p["sensitive"], "tax_id"), "T9");
}

// Saves of the one profile from many tabs at once, and from a second service on the same
// workspace (another process), are taken one after another: every answer saved is there after.
TEST_F(FormService, ConcurrentProfileSavesLoseNothing) {
  testsupport::Child second;
  std::string errPath = root_.Join("stderr2.txt");
  second.Start({testsupport::kVasquil, "serve", "--port", "0"}, work_, env_, "", errPath);
  int port2 = testsupport::WaitForServePort(second, errPath);
  ASSERT_NE(port2, 0) << platform::ReadFile(errPath).value_or("");
  constexpr int kSaves = 40;
  std::vector<int> status(kSaves, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; i++) {
    threads.emplace_back([&, i] {
      json::Value extra = json::Value::object();
      extra["answer" + std::to_string(i)] = "value " + std::to_string(i);
      auto r = Post("/v1/form/profile", Body({{"profile", {{"extra", extra}}}}), i % 2 == 0 ? port_ : port2);
      status[static_cast<size_t>(i)] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  second.Kill();
  for (int i = 0; i < kSaves; i++) EXPECT_EQ(status[static_cast<size_t>(i)], 200) << "save " << i;
  auto got = Get("/v1/form/profile");
  ASSERT_TRUE(got);
  auto v = json::Parse(got->body);
  ASSERT_TRUE(v) << got->body;
  const json::Value& extra = (*v)["profile"]["extra"];
  ASSERT_TRUE(extra.is_object()) << got->body;
  EXPECT_EQ(extra.size(), static_cast<size_t>(kSaves)) << got->body;
  for (int i = 0; i < kSaves; i++)
    EXPECT_EQ(json::StringField(extra, "answer" + std::to_string(i)), "value " + std::to_string(i));
}

// The listing shows a field's value, not its default, and its read-only and required flags;
// a fill with nothing to write answers so and writes no copy.
TEST_F(FormService, FieldFlagsAndNothingToFill) {
  fs::copy_file(kForms + "flags.pdf", work_ + "/flags.pdf");
  auto listed = Post("/v1/form/fields", Body({{"form", "flags.pdf"}}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  for (
      const char* want :
      {R"({"id":"6","name":"quantity","label":"Quantity","tooltip":"Quantity","type":"text","default_value":"150"})",
       R"("current_value":"office@example.org","read_only":true})",
       R"("name":"phone","label":"Phone","tooltip":"Phone","type":"text","required":true})"}) {
    EXPECT_NE(listed->body.find(want), std::string::npos) << want << "\n" << listed->body;
  }
  auto none = Post("/v1/form/apply", Body({{"form", "flags.pdf"}, {"rows", json::Value::array()}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 422);
  EXPECT_EQ(none->body, std::string(tools::filing::kNothingToFillMessage) + "\n");
  EXPECT_FALSE(fs::exists(work_ + "/flags (filled).pdf"));
}

}  // namespace
}  // namespace vasquil
