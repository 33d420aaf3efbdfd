/*
 * Sends one picture file to a local chat-completions server and returns the text its model
 * answers. The file is read and base64-encoded into a data URL, whose media type comes from the
 * file's extension. That URL goes with a fixed extraction prompt as one user message. The address
 * comes from lmStudioURL and splitURL turns it into origin and path, which are posted with one
 * deadline. Each step that fails returns an error of its own and ends the call.
 */
#include "internal/tools/extract/lmstudio.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "internal/platform/base64.h"
#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/chat_completions.h"

namespace tools::extract {

namespace {

// Passed to PostWithDeadline as the single deadline of the request.
constexpr std::chrono::seconds kVisionDeadline{95};

constexpr std::string_view kVisionPrompt =
    "Extract all clinical text, patient names, vitals, tables, handwriting, and checkboxes from this medical "
    "document image. Output ONLY clean Markdown containing the extracted text. Do not include introductory "
    "notes "
    "or chat commentary.";

std::string mediaTypeFor(const std::string& path) {
  // find_last_of stops at the last '.' or '/', so a dot that lies only in a folder name
  // ("a.d/scan") leaves dot on the '/' and gives no extension. For example, "/x/s.PNG" lowers to
  // ".png", which maps to image/png.
  size_t dot = path.find_last_of("./");
  std::string ext =
      (dot != std::string::npos && path[dot] == '.') ? platform::unicode::ToLower(path.substr(dot)) : "";
  if (ext == ".png") return "image/png";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".gif") return "image/gif";
  // Any other or missing extension, ".jpg" and ".tif" alike, is sent as JPEG.
  return "image/jpeg";
}

// Splits "scheme://host[:port]/path" into the origin the client connects to and the request path.
// False when the address has no scheme or host.
bool splitURL(const std::string& url, std::string* scheme, std::string* origin, std::string* path) {
  size_t sep = url.find("://");
  // sep 0 is an empty scheme, as in "://host".
  if (sep == std::string::npos || sep == 0) return false;
  *scheme = platform::unicode::ToLower(url.substr(0, sep));
  size_t slash = url.find('/', sep + 3);
  *origin = url.substr(0, slash);
  *path = slash == std::string::npos ? "/" : url.substr(slash);
  return origin->size() > sep + 3;
}

}  // namespace

std::string lmStudioURL() {
  std::string base(platform::unicode::TrimSpace(platform::Getenv("LM_STUDIO_BASE_URL")));
  if (base.empty()) return "http://localhost:1234/v1/chat/completions";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

platform::Result<std::string> extractImageWithLMStudio(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return platform::Wrap("read image file", data.error());

  // The user message's content is an array: the prompt as a text part first, then the picture as
  // an image_url part holding the data URL.
  platform::json::Value textPart = platform::json::Value::object();
  textPart["type"] = "text";
  textPart["text"] = kVisionPrompt;
  platform::json::Value imagePart = platform::json::Value::object();
  imagePart["type"] = "image_url";
  imagePart["image_url"] = platform::json::Value::object();
  imagePart["image_url"]["url"] =
      fmt::format("data:{};base64,{}", mediaTypeFor(path), platform::Base64Encode(*data));
  std::string requestBody =
      chatCompletionsRequest("phi-4-reasoning-vision", platform::json::Value::array({textPart, imagePart}));

  std::string url = lmStudioURL();
  std::string scheme, origin, reqPath;
  if (!splitURL(url, &scheme, &origin, &reqPath)) {
    return platform::Error(fmt::format("create HTTP request: parse {}: invalid URL", platform::Quote(url)));
  }
  // Any other scheme is refused before connecting, with the same wording as a failed call.
  if (scheme != "http" && scheme != "https") {
    return platform::Error(fmt::format(
        "LM Studio call failed (is LM Studio running on port 1234?): Post {}: unsupported protocol scheme {}",
        platform::Quote(url), platform::Quote(scheme)));
  }

  auto res = platform::PostWithDeadline(origin, reqPath, requestBody, "application/json", kVisionDeadline);
  if (!res) {
    return platform::Error(
        fmt::format("LM Studio call failed (is LM Studio running on port 1234?): Post {}: {}",
                    platform::Quote(url), res.error().message()));
  }
  if (res->status != 200) {
    return platform::Error(fmt::format("LM Studio returned HTTP status {}: {}", res->status, res->body));
  }
  auto parsed = platform::json::Parse(res->body);
  if (!parsed) return platform::Wrap("parse JSON response", parsed.error());
  // Only a missing first-choice content is an error; an empty string is still returned as text.
  std::optional<std::string> content = firstChoiceContent(*parsed);
  if (!content) return platform::Error("empty choices from LM Studio");
  return *content;
}

}  // namespace tools::extract
