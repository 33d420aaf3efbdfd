/*
 * Tests the vision client against a fake chat-completions server on the loopback address. They
 * cover the address rule, the request the client sends, how a failing server leaves OCR to answer,
 * and the errors with no server or no file. FakeVisionServer binds a free port and points
 * LM_STUDIO_BASE_URL at it for its lifetime. Each test that uses it sets the status and answer
 * before calling.
 */
#include "internal/tools/extract/lmstudio.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/platform/base64.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::extract {
namespace {

// A stand-in for the local vision server: answers chat completions on the loopback address with
// whatever the test sets, and records the last request body.
class FakeVisionServer {
 public:
  FakeVisionServer() {
    // The route is the one lmStudioURL builds from the base set below, so a request only reaches
    // it when the trailing slashes were dropped.
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      lastBody = req.body;
      lastContentType = req.get_header_value("Content-Type");
      // status and answer are read on each request, so a test may change them between calls on one
      // server.
      res.status = status;
      res.set_content(answer, "application/json");
    });
    // Binding to any free port needs no fixed port to be free on the machine running the tests.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Set once listen returns; the destructor keeps calling stop until it sees this.
      done_ = true;
    });
    // The base ends in "/v1//", and both slashes must be removed for the posted path to be
    // "/v1/chat/completions".
    setenv("LM_STUDIO_BASE_URL", ("http://127.0.0.1:" + std::to_string(port_) + "/v1//").c_str(), 1);
  }
  ~FakeVisionServer() {
    // Unset first, so later tests see the default address again.
    unsetenv("LM_STUDIO_BASE_URL");
    // stop() only ends an accept loop that already runs; on a loaded machine the thread may not
    // have reached it yet, so ask until the loop has ended.
    while (!done_) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
  }

  int status = 200;
  std::string answer;
  std::string lastBody;
  std::string lastContentType;

 private:
  httplib::Server server_;
  std::atomic<bool> done_{false};
  int port_ = 0;
  std::thread thread_;
};

// Builds the reply {"choices":[{"message":{"content":...}}]}, whose first choice's content the
// client returns.
std::string chatAnswer(const std::string& content) {
  platform::json::Value msg = platform::json::Value::object();
  msg["content"] = content;
  platform::json::Value choice = platform::json::Value::object();
  choice["message"] = msg;
  platform::json::Value v = platform::json::Value::object();
  v["choices"] = platform::json::Value::array({choice});
  return platform::json::Marshal(v);
}

// A PNG header of 1 x 1 pixels: the picture check reads it; the fake server never decodes it.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\0\0\0\0", 33);

TEST(LMStudio, AddressRule) {
  unsetenv("LM_STUDIO_BASE_URL");
  EXPECT_EQ(lmStudioURL(), "http://localhost:1234/v1/chat/completions");
  // Spaces around the value are trimmed and the trailing slash dropped before "/chat/completions"
  // is added.
  setenv("LM_STUDIO_BASE_URL", "  http://127.0.0.1:9/v1/ ", 1);
  EXPECT_EQ(lmStudioURL(), "http://127.0.0.1:9/v1/chat/completions");
  unsetenv("LM_STUDIO_BASE_URL");
}

TEST(LMStudio, VisionAnswerBecomesText) {
  FakeVisionServer server;
  server.answer = chatAnswer("Patient: Jane Roe\nTotal Due: $5.00");
  platform::TempDir dir("lmstudio");
  std::string path = dir.Join("scan.png");
  ASSERT_TRUE(platform::WriteFile(path, kPNG).ok());

  auto reg = NewRegistry();
  // Goes through the registry's document_parse tool, so the answer must come from the vision path
  // (method "lm_studio_vision") with the server's text unchanged.
  base::ToolResult r =
      reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", "true"}});
  ASSERT_TRUE(r.success) << r.error;
  auto rec = platform::json::Parse(r.output);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)["status"], "ok");
  EXPECT_EQ((*rec)["method"], "lm_studio_vision");
  EXPECT_EQ((*rec)["raw_text"], "Patient: Jane Roe\nTotal Due: $5.00");

  EXPECT_EQ(server.lastContentType, "application/json");
  auto req = platform::json::Parse(server.lastBody);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ((*req)["model"], "phi-4-reasoning-vision");
  // The request holds one user message whose content is the prompt part, then the image part; the
  // data URL's media type follows the ".png" extension.
  const auto& content = (*req)["messages"][0]["content"];
  EXPECT_EQ((*req)["messages"][0]["role"], "user");
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[1]["type"], "image_url");
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64," + platform::Base64Encode(kPNG));
}

TEST(LMStudio, FailuresFallThroughToOCRSilently) {
  FakeVisionServer server;
  platform::TempDir dir("lmstudio");
  std::string path = dir.Join("scan.jpg");
  ASSERT_TRUE(platform::WriteFile(path, kPNG).ok());
  struct Case {
    int status;
    std::string answer;
  };
  // The cases are a server error, an answer of only whitespace, and an empty choices list. In
  // each, the vision path gives no text, and extractRawText must return the OCR reader's error
  // instead.
  const Case cases[] = {{500, "model crashed"}, {200, chatAnswer("  \n ")}, {200, R"({"choices":[]})"}};
  for (const Case& c : cases) {
    server.status = c.status;
    server.answer = c.answer;
    extractedText t = extractRawText(path);
    ASSERT_FALSE(t.ok()) << c.answer;
    // The OCR reader answered, not the vision server: the picture (a header and nothing
    // more) is damaged, and only that is said.
    EXPECT_TRUE(platform::Is(*t.error, platform::ErrorKind::kDamaged)) << t.error->message();
    EXPECT_EQ(t.error->message().find("LM Studio"), std::string::npos);
  }
  server.status = 500;
  server.answer = "model crashed";
  // Called directly, the same server error shows its status and body.
  auto direct = extractImageWithLMStudio(path);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "LM Studio returned HTTP status 500: model crashed");
}

TEST(LMStudio, NoServer) {
  // Port 1 on the loopback address is expected to have no listener, so the POST itself fails.
  setenv("LM_STUDIO_BASE_URL", "http://127.0.0.1:1/v1", 1);
  platform::TempDir dir("lmstudio");
  std::string path = dir.Join("a.bmp");
  ASSERT_TRUE(platform::WriteFile(path, "BM").ok());
  auto r = extractImageWithLMStudio(path);
  ASSERT_FALSE(r.ok());
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(r.error().message().rfind("LM Studio call failed (is LM Studio running on port 1234?): ", 0), 0u)
      << r.error().message();
  // A missing file fails at the read, before any request is made.
  EXPECT_EQ(extractImageWithLMStudio(dir.Join("missing.png")).error().message().rfind("read image file: ", 0),
            0u);
  unsetenv("LM_STUDIO_BASE_URL");
}

}  // namespace
}  // namespace tools::extract
