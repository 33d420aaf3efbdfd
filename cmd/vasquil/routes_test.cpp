// The route functions that feature routes share, the guard's tests and the multiplexer, called
// directly.
#include "cmd/vasquil/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cmd/vasquil/serve.h"
#include "internal/platform/files.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFilename, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../x/a:b?.txt", "a_b_.txt"},
      {"a:b?.png", "a_b_.png"},
      {"C:\\Users\\me\\scan.pdf", "scan.pdf"},
      {"folder/", "folder"},
      {"a\"*<>|.txt", "a_____.txt"},
      {"", "upload.bin"},
      {".", "upload.bin"},
      {"..", "upload.bin"},
      {"x/..", "upload.bin"},
      {"///", "upload.bin"},
      {std::string("bad\nname\x01\x7f.txt"), "bad_name__.txt"},
      {"..x.png", "..x.png"},
      {"reçu été.pdf", "reçu été.pdf"},
  };
  // The streamed input names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.want) << c.in;
}

// Over 200 bytes, an extension is kept if its last dot is not at index 0 and it is at most 20
// bytes, and the stem is cut to 200 minus its size. For 300 'a's plus ".pdf", keep is 196, so the
// result is 196 'a's plus ".pdf", 200 bytes in all.
TEST(SanitizeFilename, LongNamesKeepTheirExtension) {
  std::string name(300, 'a');
  std::string got = sanitizeFilename(name + ".pdf");
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(got.substr(196), ".pdf");
  // Cut at a character boundary: "é" is two bytes.
  std::string accents;
  // 150 "é" are 300 bytes, and every even offset starts a character. Byte 196 is therefore a lead
  // byte, so the cut stays at 196 and 98 whole characters remain; the even-length check below
  // would fail on a split character.
  for (int i = 0; i < 150; i++) accents += "é";
  got = sanitizeFilename(accents + ".txt");
  EXPECT_LE(got.size(), 200u);
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  EXPECT_EQ((got.size() - 4) % 2, 0u);
}

// The upload folder holds a name that starts with "..", an ordinary PDF, and a link to secret.pdf,
// which lies just outside the folder. Each test gets a new fixture and so a new TempDir.
class UploadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    uploads_ = tmp_.Join("api-uploads");
    fs::create_directories(uploads_);
    std::ofstream(uploads_ + "/..x.png") << "png";
    std::ofstream(uploads_ + "/scan.pdf") << "%PDF";
    std::ofstream(tmp_.Join("secret.pdf")) << "secret";
    // The link sits inside the folder but resolves outside it, so the path has to be judged after
    // links are followed.
    fs::create_symlink(tmp_.Join("secret.pdf"), uploads_ + "/link.pdf");
  }
  platform::TempDir tmp_{"web-test"};
  std::string uploads_;
};

// The expected results show the rules. "sub" does not exist, yet "sub/../scan.pdf" passes, so ".."
// is folded before any lookup. "api-uploads-other" shares the folder's text prefix but is still
// refused, so a plain string prefix is not enough. Only a path that stays inside yet is missing
// reaches the stat error.
TEST_F(UploadPathTest, Table) {
  struct Case {
    std::string path;
    std::string wantError;  // empty: passes
  } cases[] = {
      {uploads_ + "/scan.pdf", ""},
      {uploads_ + "/..x.png", ""},
      {uploads_, ""},
      {uploads_ + "/sub/../scan.pdf", ""},
      {uploads_ + "/../secret.pdf", "outside upload dir"},
      {uploads_ + "/link.pdf", "outside upload dir"},
      {"/etc/passwd", "outside upload dir"},
      {uploads_ + "-other/x.pdf", "outside upload dir"},
      {uploads_ + "/missing.pdf", "stat " + uploads_ + "/missing.pdf: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = safeUploadPath(uploads_, c.path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, platform::AbsPath(c.path));
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().message(), c.wantError) << c.path;
    }
  }
}

// Surrounding spaces and a trailing slash are dropped. Blank input and a path to a file share one
// message, while a path that does not exist reports the stat error instead.
TEST_F(UploadPathTest, SafeLocalFolder) {
  EXPECT_EQ(*safeLocalFolder("  " + uploads_ + "/  "), uploads_);
  EXPECT_EQ(safeLocalFolder("   ").error().message(), "folder path required and must exist");
  EXPECT_EQ(safeLocalFolder(uploads_ + "/scan.pdf").error().message(), "folder path required and must exist");
  EXPECT_EQ(safeLocalFolder(tmp_.Join("nope")).error().message(),
            "stat " + tmp_.Join("nope") + ": no such file or directory");
}

// One JSON value is read after leading whitespace, and whatever follows it is ignored. Braces
// inside strings and escaped quotes do not end the value. Input that is empty or holds only
// whitespace gives "EOF"; a value cut short gives "unexpected EOF".
TEST(DecodeFirstJSONValue, Table) {
  struct Case {
    std::string in;
    std::string want;     // compact JSON when it decodes
    std::string wantErr;  // else the error
  } cases[] = {
      {R"({"path":"a"} trailing words)", R"({"path":"a"})", ""},
      {"  [1,2]\n[3]", "[1,2]", ""},
      {R"("a}b" x)", R"("a}b")", ""},
      {"true false", "true", ""},
      {R"({"a":"}\"{"})", R"({"a":"}\"{"})", ""},
      {"", "", "EOF"},
      {"  \n", "", "EOF"},
      {R"({"path":)", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = decodeFirstJSONValue(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      // The value is compared after marshalling it compactly again, so the input's own spacing
      // does not matter.
      EXPECT_EQ(platform::json::Marshal(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.in;
    }
  }
  EXPECT_FALSE(decodeFirstJSONValue("nonsense").ok());
}

// The test expects several things from one call. A string total "1" becomes total_amount "1.00",
// and "path" is added. Keys come out sorted. No sha256 appears with the two-argument call. The
// extension is compared in lower case, so ".JPG" counts as an image. The preview query escapes '/'
// as %2F and a space as '+'. A ".pdf" gets the "text" kind and no preview_url.
TEST(EnrichParseResponse, PreviewFields) {
  const std::string out =
      "{\n  \"status\": \"ok\",\n  \"pages\": [{\"number\": 1}],\n  \"fields\": {\"total\": \"1\"}\n}";
  auto image = enrichParseResponse(out, "/up/my photo.JPG");
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image,
            R"({"currency":"","fields":{"total":"1"},"pages":[{"number":1}],"path":"/up/my photo.JPG",)"
            R"("preview_kind":"image","preview_url":"/v1/preview?path=%2Fup%2Fmy+photo.JPG","status":"ok",)"
            R"("total_amount":"1.00"})");
  auto pdf = enrichParseResponse(out, "/up/scan.pdf");
  ASSERT_TRUE(pdf.ok());
  EXPECT_EQ(*pdf, R"({"currency":"","fields":{"total":"1"},"pages":[{"number":1}],"path":"/up/scan.pdf",)"
                  R"("preview_kind":"text","status":"ok","total_amount":"1.00"})");
  // A separator after the last dot means there is no extension.
  EXPECT_NE(enrichParseResponse(out, "/up/a.png/b")->find(R"("preview_kind":"text")"), std::string::npos);
  // A top-level value that is not an object fails, and so does text that is not JSON.
  EXPECT_FALSE(enrichParseResponse("[1]", "/x").ok());
  EXPECT_FALSE(enrichParseResponse("not json", "/x").ok());
}

// A GET for /v1/browse from the given peer address. Headers are added one at a time, so a name can
// repeat, as the two-Host case below needs.
http::Request makeRequest(std::string remote, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.method = "GET";
  req.path = "/v1/browse";
  req.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) req.headers.emplace(k, v);
  return req;
}

TEST(Guard, HostTable) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost:8765", true},
      {"LOCALHOST:8765", true},
      {"[::1]:8765", true},
      {"[::1]", true},
      {"127.0.0.1", true},
      {" 127.0.0.1:8765 ", true},
      {"localhost", true},
      {"::1", true},
      {"127.0.0.1:9999", false},
      {"evil.test", false},
      {"evil.test:8765", false},
      {"", false},
      {"   ", false},
      {"127.0.0.2:8765", false},
      {"localhost.evil.test:8765", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedRequestHost(makeRequest("127.0.0.1", {{"Host", c.host}}), 8765), c.ok) << c.host;
  }
  // An HTTP/1.1 request with no Host header fails.
  EXPECT_FALSE(allowedRequestHost(makeRequest("127.0.0.1", {}), 8765));
  // HTTP/1.0 asks for no Host: none passes, one that is sent is held to the rule.
  auto old = makeRequest("127.0.0.1", {});
  old.version = 10;
  EXPECT_TRUE(allowedRequestHost(old, 8765));
  old.set_header("Host", "evil.test");
  EXPECT_FALSE(allowedRequestHost(old, 8765));
  // Two Host headers fail even though the first would pass on its own.
  EXPECT_FALSE(
      allowedRequestHost(makeRequest("127.0.0.1", {{"Host", "localhost"}, {"Host", "evil.test"}}), 8765));
}

TEST(Guard, PeersAndOrigins) {
  EXPECT_TRUE(requestFromLoopback(makeRequest("127.0.0.1", {})));
  EXPECT_TRUE(requestFromLoopback(makeRequest("::1", {})));
  EXPECT_FALSE(requestFromLoopback(makeRequest("127.0.0.2", {})));
  EXPECT_FALSE(requestFromLoopback(makeRequest("10.0.0.5", {})));
  EXPECT_FALSE(requestFromLoopback(makeRequest("", {})));

  // A request with neither an Origin nor a Sec-Fetch-Site header passes. An Origin must be http on
  // a loopback host at the service port, so "null", another port and https all fail.
  // Sec-Fetch-Site passes for "same-origin" and "none".
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"Origin", "http://127.0.0.1:8765"}}, true},
      {{{"Origin", "http://LOCALHOST:8765"}}, true},
      {{{"Origin", "http://[::1]:8765"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Origin", "http://evil.test"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "http://127.0.0.1:3000"}}, false},
      {{{"Origin", "https://127.0.0.1:8765"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedRequestOrigin(makeRequest("127.0.0.1", c.headers), 8765), c.ok)
        << (c.headers.empty() ? "(none)" : c.headers[0].second);
  }
}

// "/" catches every path that nothing else matches. "/static/" matches as a prefix, and "/health"
// matches only exactly, so "/health/x" falls through to the root. The second handler for "/health"
// is ignored.
TEST(Mux, ExactPathsPrefixesAndCleanPaths) {
  Mux mux;
  auto answer = [](std::string text) {
    return [text](const http::Request&, http::Response& res, RequestBody&) {
      res.set_content(text, "text/plain");
    };
  };
  mux.Handle("/", answer("root"));
  mux.Handle("/static/", answer("static"));
  mux.Handle("/health", answer("health"));
  mux.Handle("/health", answer("second"));  // dropped
  struct Case {
    std::string path;
    std::string body;
    std::string location;  // for redirects
  } cases[] = {
      {"/health", "health", ""},
      {"/static/app.js", "static", ""},
      {"/static/", "static", ""},
      {"/nothing", "root", ""},
      {"/health/x", "root", ""},
      {"/static", "", "/static/"},
      {"/a/../health", "", "/health"},
      {"//health", "", "/health"},
      {"/static/../v1/parse", "", "/v1/parse"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    req.target = c.path;
    http::Response res;
    RequestBody body(req, nullptr);
    mux.Serve(req, res, body);
    if (c.location.empty()) {
      EXPECT_EQ(res.body, c.body) << c.path;
    } else {
      // For redirects only the status and the Location header are checked, not the body.
      EXPECT_EQ(res.status, 301) << c.path;
      EXPECT_EQ(res.get_header_value("Location"), c.location) << c.path;
    }
  }
}

// Either variable alone turns the result on when it holds a true word such as "1", "TRUE" or " Yes
// ", judged ignoring case and surrounding spaces. Unset, empty, "0" and "no" count as off.
TEST(NoOpenBrowser, Variables) {
  struct Case {
    const char* gorrin;
    const char* corvalen;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {nullptr, " Yes ", true}, {"TRUE", nullptr, true}, {"1", "0", true},
      {"no", "0", false},        {"", "", false},          {"0", "1", true},
  };
  for (const auto& c : cases) {
    if (c.gorrin)
      setenv("GORRIN_NO_OPEN_BROWSER", c.gorrin, 1);
    else
      unsetenv("GORRIN_NO_OPEN_BROWSER");
    if (c.corvalen)
      setenv("CORVALEN_NO_OPEN_BROWSER", c.corvalen, 1);
    else
      unsetenv("CORVALEN_NO_OPEN_BROWSER");
    EXPECT_EQ(noOpenBrowser(), c.want);
  }
  // Both variables are cleared so that later tests in this process do not see them.
  unsetenv("GORRIN_NO_OPEN_BROWSER");
  unsetenv("CORVALEN_NO_OPEN_BROWSER");
}

}  // namespace
}  // namespace vasquil
