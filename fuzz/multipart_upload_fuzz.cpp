// libFuzzer target: multipart uploads as /v1/parse and /v1/heal take them. The first line of the
// input is the boundary, the rest the request body; the body goes, in pieces of the sizes the
// input's first byte picks, through the service's one multipart reader into readPathFromRequest,
// which streams the "file" part into an upload folder and collects the form values. Besides a
// crash, leak, sanitizer report or exception, a finding is anything left in the upload folder
// other than the one stored upload the answer names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/vasquil/http_message.h"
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

// A body handed over in pieces of one size, as a connection would.
class PiecesSource : public vasquil::http::BodySource {
 public:
  PiecesSource(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  ssize_t Read(char* buf, size_t size) override {
    size_t n = std::min({size, piece_, body_.size() - at_});
    std::copy(body_.data() + at_, body_.data() + at_ + n, buf);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  void Refuse(int, std::string) override {}

 private:
  std::string body_;
  size_t piece_;
  size_t at_ = 0;
};

const std::string& uploadDir() {
  // Lives as long as the program, and stays reachable from these statics, so the leak check at
  // the end of a run does not take it for a leak.
  static platform::TempDir* tmp = new platform::TempDir("multipart-fuzz");
  static const std::string* dir = new std::string(tmp->Join("uploads"));
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::log::SetQuiet(true);
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string boundary = nl == std::string::npos ? "b" : in.substr(0, nl);
  std::string body = nl == std::string::npos ? in : in.substr(nl + 1);
  const size_t piece = size == 0 ? 1 : 1 + static_cast<size_t>(data[0]) % 64 * (data[0] % 3 == 0 ? 1024 : 1);
  vasquil::http::Request req;
  req.method = "POST";
  req.path = req.target = "/v1/parse";
  req.remote_addr = "127.0.0.1";
  req.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.set_header("Content-Length", std::to_string(body.size()));
  PiecesSource source(body, piece);
  vasquil::RequestBody rb(req, &source);
  auto r = vasquil::readPathFromRequest(req, rb, uploadDir());
  checkUploadFolder(uploadDir(), r);
  return 0;
}
