// The `markdown`, `skill` and `train` commands.
#include "cmd/vasquil/export_cmd.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "cmd/vasquil/console.h"
#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/markdown/markdown_output.h"
#include "internal/tools/markdown/skill_export.h"
#include "internal/tools/markdown/train_export.h"
#include "internal/tools/registry.h"

namespace vasquil {

platform::Result<exportInputs> expandExportInputs(const std::vector<std::string>& args,
                                                  const std::string& output) {
  exportInputs in;
  std::optional<tools::markdown::fileIdentity> leaveOut =
      output.empty() ? std::nullopt : tools::markdown::identityOf(output);
  for (const auto& raw : args) {
    std::string p(platform::unicode::TrimSpace(raw));
    if (p.empty()) continue;
    auto paths = tools::markdown::CollectDocumentPaths(p, leaveOut);
    if (!paths) return paths.error();
    if (platform::IsDirectory(p)) in.folders.push_back(p);
    in.paths.insert(in.paths.end(), paths->begin(), paths->end());
  }
  return in;
}

platform::Status refuseOutputAmongInputs(const std::string& output, const exportInputs& in) {
  if (auto id = tools::markdown::identityOf(output)) {
    for (const auto& p : in.paths) {
      if (tools::markdown::identityOf(p) == id)
        return platform::Error(fmt::format("output {} is one of the inputs", output));
    }
  }
  if (auto parent = tools::markdown::identityOf(platform::DirName(platform::AbsPath(output)))) {
    for (const auto& f : in.folders) {
      if (tools::markdown::identityOf(f) == parent) {
        return platform::Error(fmt::format(
            "output {} is inside the folder {} that is being read; give -o a path outside {}", output, f, f));
      }
    }
  }
  return platform::OkStatus();
}

platform::Status refuseInputsInsideFolder(const std::string& folder, const exportInputs& in) {
  auto target = tools::markdown::identityOf(folder);
  if (!target || !platform::IsDirectory(folder)) return platform::OkStatus();
  std::vector<std::string> all = in.paths;
  all.insert(all.end(), in.folders.begin(), in.folders.end());
  for (const auto& p : all) {
    std::error_code ec;
    std::string real = std::filesystem::weakly_canonical(p, ec).string();
    if (ec || real.empty()) real = platform::AbsPath(p);
    // Every folder above the input, up to the root, compared by device and inode.
    for (std::string d = real; !d.empty(); d = platform::DirName(d)) {
      if (tools::markdown::identityOf(d) == target) {
        return platform::Error(fmt::format("input {} is inside {}, which the build replaces", p, folder));
      }
      if (d == "/" || d == ".") break;
    }
  }
  return platform::OkStatus();
}

// The plain refusal of an output file whose folder does not exist ("the folder md does not
// exist; create it, or give -o a file in a folder that exists"), or nothing.
std::optional<std::string> missingOutputFolder(const std::string& out) {
  const std::string folder = platform::DirName(out);
  if (platform::IsDirectory(folder.empty() ? "." : folder)) return std::nullopt;
  return fmt::format("the folder {} does not exist; create it, or give -o a file in a folder that exists",
                     folder);
}

platform::Result<std::string> zipSkillFolderAs(const std::string& folder, const std::string& name) {
  auto entries = tools::markdown::zipEntriesOfFolder(folder, name + "/");
  if (!entries) return entries.error();
  // Made inside a claimed folder of its own, as the Markdown bundle's archive is.
  platform::TempDir tmp("skillzip");
  if (!tmp.ok()) return platform::Error("cannot create temporary folder");
  const std::string zipPath = tmp.Join("skill.zip");
  if (auto st = tools::markdown::writeZipFile(zipPath, *entries); !st) return st.error();
  return platform::ReadFile(zipPath);
}

int runMarkdown(const Args& args) {
  FlagSet fs("markdown");
  std::string* out = fs.String("o", "", "write Markdown to this file");
  bool* noImages =
      fs.Bool("no-images", false, "text only: omit picture files and use <!-- image --> markers");
  bool* noOCR = fs.Bool("no-ocr", false, "do not read words inside pictures");
  if (auto code = fs.Parse(args)) return *code;
  std::string path = fs.Arg(0);
  if (path.empty()) {
    writeErr("markdown: file path required\n");
    return 2;
  }
  if (!out->empty()) {
    // The output must never replace the document being read, and a folder in its place would
    // only fail after the pictures were written: both are refused before anything is touched.
    exportInputs in;
    in.paths.push_back(path);
    if (auto st = refuseOutputAmongInputs(*out, in); !st) {
      writeErr(fmt::format("markdown: {}\n", st.error().message()));
      return 1;
    }
    if (platform::IsDirectory(*out)) {
      writeErr(fmt::format("markdown: {}: is a directory\n", *out));
      return 1;
    }
    if (auto missing = missingOutputFolder(*out)) {
      writeErr("markdown: " + *missing + "\n");
      return 1;
    }
  }
  // With -o the Markdown and its picture folder are built beside their places and put there
  // together at the end: a stopped or failed export leaves the earlier one as it was.
  std::unique_ptr<tools::markdown::stagedMarkdownOutput> staged;
  if (!out->empty()) {
    // Only a PDF gives pictures: for any other document a folder of the user's under the
    // picture folder's name is no obstacle and is left alone.
    bool pictures = !*noImages && platform::LowerExt(platform::Trimmed(path)) == ".pdf";
    auto s = tools::markdown::stagedMarkdownOutput::Prepare(*out, pictures);
    if (!s) {
      writeErr(fmt::format("markdown: {}\n", s.error().message()));
      return 1;
    }
    staged = std::move(*s);
  }
  std::string imagesDir = staged ? staged->picturesDir() : "";
  std::string prefix = staged ? staged->linkPrefix() : "";
  auto md = tools::markdown::DocumentToMarkdownWithExport(path, *noImages, *noOCR, imagesDir, prefix);
  if (!md) {
    writeErr(fmt::format("markdown: {}\n", md.error().message()));
    return 1;
  }
  if (platform::Trimmed(*md).empty()) {
    // A document that gives no text is an unreadable input, told as `text` tells it (the
    // parse's reasons), never an empty file with success.
    std::string reasons;
    auto reg = tools::NewRegistry();
    tools::base::ToolResult r =
        reg->Dispatch("document_parse", tools::base::ToolArgs{{"path", path}, {"include_raw", "false"}});
    if (!r.success) {
      reasons = r.error + "\n";
    } else if (auto doc = platform::json::Parse(r.output)) {
      if (auto w = doc->find("warnings"); w != doc->end() && w->is_array()) {
        for (const auto& line : *w) {
          if (line.is_string()) reasons += line.get<std::string>() + "\n";
        }
      }
    }
    writeErr(fmt::format("markdown: no text could be read from {}\n{}", path, reasons));
    return 1;
  }
  if (staged) {
    if (auto st = staged->Install(*md); !st) {
      writeErr(fmt::format("markdown: {}\n", st.error().message()));
      return 1;
    }
    return 0;
  }
  std::string text = *md;
  if (text.empty() || text.back() != '\n') text += '\n';
  writeOut(text);
  return 0;
}

int runSkill(const Args& args) {
  FlagSet fs("skill");
  std::string* name = fs.String("name", "", "short skill folder name");
  std::string* description = fs.String("description", "", "one-line description for AI routing");
  std::string* out = fs.String("o", "", "output directory for the skill folder");
  bool* noImages = fs.Bool("no-images", false, "omit picture files from the skill folder");
  bool* noOCR = fs.Bool("no-ocr", false, "do not read words inside pictures");
  if (auto code = fs.Parse(args)) return *code;
  FolderProgress progress;
  if (name->empty() || out->empty()) {
    writeErr("skill: --name and -o are required\n");
    return 2;
  }
  auto in = expandExportInputs(fs.Args(), "");
  if (!in) {
    writeErr(fmt::format("skill: {}\n", in.error().message()));
    return 1;
  }
  std::string skillDir = platform::JoinPath(*out, tools::markdown::sanitizeSkillName(*name));
  if (auto st = refuseInputsInsideFolder(skillDir, *in); !st) {
    writeErr(fmt::format("skill: {}\n", st.error().message()));
    return 1;
  }
  auto dir = tools::markdown::BuildSkillFolder(in->paths, *name, *description, *out, *noImages, *noOCR);
  if (!dir) {
    writeErr(fmt::format("skill: {}\n", dir.error().message()));
    return 1;
  }
  writeOut(*dir + "\n");
  return 0;
}

int runTrain(const Args& args) {
  FlagSet fs("train");
  std::string* out = fs.String("o", "", "output data.jsonl path");
  int64_t* words = fs.Int("words", 800, "target words per JSON line");
  bool* noImages = fs.Bool("no-images", false, "do not read words from pictures");
  bool* noOCR = fs.Bool("no-ocr", false, "do not run OCR on pictures");
  if (auto code = fs.Parse(args)) return *code;
  FolderProgress progress;
  if (out->empty()) {
    writeErr("train: -o data.jsonl is required\n");
    return 2;
  }
  auto in = expandExportInputs(fs.Args(), *out);
  if (!in) {
    writeErr(fmt::format("train: {}\n", in.error().message()));
    return 1;
  }
  if (auto st = refuseOutputAmongInputs(*out, *in); !st) {
    writeErr(fmt::format("train: {}\n", st.error().message()));
    return 1;
  }
  if (auto missing = missingOutputFolder(*out)) {
    writeErr("train: " + *missing + "\n");
    return 1;
  }
  if (auto st = tools::markdown::BuildTrainingJSONLOpts(in->paths, *out, *words, *noImages, *noOCR); !st) {
    writeErr(fmt::format("train: {}\n", st.error().message()));
    return 1;
  }
  writeOut(*out + "\n");
  return 0;
}

}  // namespace vasquil
