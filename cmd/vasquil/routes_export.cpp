// The export routes: /v1/markdown (a Markdown file, or a ZIP bundle when pictures were written),
// /v1/skill (a skill folder as ZIP) and /v1/train (a JSONL training file). They read only files
// already uploaded into the upload folder and keep their results under the default output folder.
#include <fmt/format.h>

#include <mutex>

#include "cmd/vasquil/commands.h"
#include "cmd/vasquil/export_cmd.h"
#include "cmd/vasquil/routes.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/unicode.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/markdown/skill_export.h"
#include "internal/tools/markdown/train_export.h"

namespace vasquil {
namespace {

namespace json = platform::json;
namespace uc = platform::unicode;

// The training file has a fixed place under the output root, so requests that write it take
// turns; each answer then carries its own request's result.
std::mutex trainMutex;

// A file name placed inside a quoted Content-Disposition value: line breaks become spaces and
// quotes and backslashes are escaped, so the header cannot be split or cut short.
std::string quotedFileName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void sendFile(http::Response& res, std::string bytes, const std::string& contentType,
              const std::string& name) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + quotedFileName(name));
  res.set_content(std::move(bytes), contentType);
}

// The largest `words` a train request may ask for; past it the body is invalid.
constexpr double kMaxWords = 9e18;

void handleMarkdown(const std::string& uploadDir, const http::Request& req, http::Response& res,
                    RequestBody& body) {
  if (!allowGetOrPost(req, res)) return;
  std::string path = req.get_param_value("path");
  if (uc::TrimSpace(path).empty() && req.method == "POST") {
    auto text = body.ReadAll();
    if (text) {
      auto v = decodeFirstJSONValue(*text);
      if (v && v->is_object()) {
        const json::Value* p = json::Field(*v, "path");
        if (p && p->is_string()) path = p->get<std::string>();
      }
    }
  }
  if (uc::TrimSpace(path).empty()) return writePlainError(res, 404, "not found");
  auto accepted = safeUploadPath(uploadDir, path);
  if (!accepted) return writePlainError(res, 404, "not found");
  tools::markdown::MarkdownExportOptions opts;
  opts.NoImages = uc::EqualFold(req.get_param_value("no_images"), "true");
  auto bundle = tools::markdown::TempMarkdownBundle(*accepted, opts);
  if (!bundle) return writePlainError(res, 422, bundle.error().message());
  // The temporary bundle goes when the answer is built, whatever happens below.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() {
      if (fn) fn();
    }
  } guard{bundle->cleanup};
  if (bundle->wroteImages) {
    auto zip = tools::markdown::ZipMarkdownBundleBytes(bundle->mdPath);
    if (!zip) return writePlainError(res, 500, zip.error().message());
    return sendFile(res, std::move(*zip), "application/zip",
                    tools::markdown::documentStem(*accepted) + "-markdown.zip");
  }
  auto md = platform::ReadFile(bundle->mdPath);
  if (!md) return writePlainError(res, 500, md.error().message());
  res.status = 200;
  res.set_content(std::move(*md), "text/markdown; charset=utf-8");
}

void handleSkill(const std::string& uploadDir, const http::Request& req, http::Response& res,
                 RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::vector<std::string> paths;
  std::string name, description;
  json::MemberReader r(in);
  r.Texts("paths", &paths);
  r.Text("name", &name);
  r.Text("description", &description);
  if (!r.ok()) return writePlainError(res, 400, "invalid JSON");
  if (name.empty() || paths.empty()) return writePlainError(res, 400, "name and paths are required");
  std::vector<std::string> accepted;
  for (const auto& p : paths) {
    auto a = safeUploadPath(uploadDir, p);
    if (!a) return writePlainError(res, 400, "path not allowed: " + p);
    accepted.push_back(*a);
  }
  std::string skills = platform::JoinPath(defaultOutputDir(), "skills");
  (void)platform::MkdirAll(skills);
  // Each request builds in a private folder and zips that, so its answer holds its own build
  // even when another build of the same name runs beside it; the build then replaces the
  // stored skill whole.
  auto staged = tools::markdown::StageSkillFolder(accepted, name, description, skills, false, false);
  if (!staged) return writePlainError(res, 422, staged.error().message());
  // The archive is built whole before the answer starts, so a failure can still answer 500.
  auto zip = zipSkillFolderAs((*staged)->path(), (*staged)->name());
  if (!zip) return writePlainError(res, 500, zip.error().message());
  if (auto installed = (*staged)->Install(); !installed)
    return writePlainError(res, 500, installed.error().message());
  sendFile(res, std::move(*zip), "application/zip", name + ".zip");
}

void handleTrain(const std::string& uploadDir, const http::Request& req, http::Response& res,
                 RequestBody& body) {
  if (!allowMethod(req, res, "POST")) return;
  json::Value in;
  if (!decodeJSONBody(body, res, &in)) return;
  std::vector<std::string> paths;
  int64_t words = 0;
  json::MemberReader r(in);
  r.Texts("paths", &paths);
  r.Int("words", &words, kMaxWords);
  if (!r.ok()) return writePlainError(res, 400, "invalid JSON");
  if (paths.empty()) return writePlainError(res, 400, "paths required");
  std::vector<std::string> accepted;
  for (const auto& p : paths) {
    auto a = safeUploadPath(uploadDir, p);
    if (!a) return writePlainError(res, 400, "path not allowed");
    accepted.push_back(*a);
  }
  if (words <= 0) words = 800;
  std::string root = defaultOutputDir();
  (void)platform::MkdirAll(root);
  std::string file = platform::JoinPath(root, "corvalen-train.jsonl");
  std::lock_guard<std::mutex> lock(trainMutex);
  if (auto st = tools::markdown::BuildTrainingJSONLOpts(accepted, file, words, false, false); !st) {
    return writePlainError(res, 422, st.error().message());
  }
  auto data = platform::ReadFile(file);
  if (!data) return writePlainError(res, 500, data.error().message());
  sendFile(res, std::move(*data), "application/jsonlines", "corvalen-train.jsonl");
}

}  // namespace

void registerExportRoutes(Mux& mux, const std::string& uploadDir) {
  mux.Handle("/v1/markdown", [uploadDir](const http::Request& req, http::Response& res, RequestBody& body) {
    handleMarkdown(uploadDir, req, res, body);
  });
  mux.Handle("/v1/skill", [uploadDir](const http::Request& req, http::Response& res, RequestBody& body) {
    handleSkill(uploadDir, req, res, body);
  });
  mux.Handle("/v1/train", [uploadDir](const http::Request& req, http::Response& res, RequestBody& body) {
    handleTrain(uploadDir, req, res, body);
  });
}

}  // namespace vasquil
