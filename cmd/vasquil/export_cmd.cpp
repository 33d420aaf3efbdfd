// The `markdown`, `skill` and `train` commands.
#include "cmd/vasquil/export_cmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/files.h"
#include "internal/platform/unicode.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/markdown/skill_export.h"
#include "internal/tools/markdown/train_export.h"

namespace vasquil {
namespace {

void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

platform::Result<std::vector<std::string>> expandSkillInputs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& raw : args) {
    std::string p(platform::unicode::TrimSpace(raw));
    if (p.empty()) continue;
    auto paths = tools::CollectDocumentPaths(p);
    if (!paths) return paths.error();
    out.insert(out.end(), paths->begin(), paths->end());
  }
  return out;
}

platform::Result<std::string> zipSkillFolder(const std::string& folder) {
  auto entries = tools::zipEntriesOfFolder(folder, platform::BaseName(folder) + "/");
  if (!entries) return entries.error();
  platform::TempFile tmp("skillzip", ".zip");
  if (!tmp.ok()) return platform::Errorf("cannot create temporary file");
  if (auto st = tools::writeZipFile(tmp.path(), *entries); !st) return st.error();
  return platform::ReadFile(tmp.path());
}

int runMarkdown(const Args& args) {
  FlagSet fs("markdown");
  std::string* out = fs.String("o", "", "write Markdown to this file");
  bool* noImages = fs.Bool("no-images", false, "text only: omit picture files and use <!-- image --> markers");
  bool* noOCR = fs.Bool("no-ocr", false, "do not read words inside pictures");
  if (auto code = fs.Parse(args)) return *code;
  std::string path = fs.Arg(0);
  if (path.empty()) {
    writeErr("markdown: file path required\n");
    return 2;
  }
  std::string imagesDir = (!out->empty() && !*noImages) ? tools::MarkdownDirForOutput(*out) : "";
  auto md = tools::DocumentToMarkdownWithExport(path, *noImages, *noOCR, imagesDir, "");
  if (!md) {
    writeErr(fmt::format("markdown: {}\n", md.error().message()));
    return 1;
  }
  if (!out->empty()) {
    if (auto st = platform::WriteFileAtomic(*out, *md); !st) {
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
  if (name->empty() || out->empty()) {
    writeErr("skill: --name and -o are required\n");
    return 2;
  }
  auto paths = expandSkillInputs(fs.Args());
  if (!paths) {
    writeErr(fmt::format("skill: {}\n", paths.error().message()));
    return 1;
  }
  auto dir = tools::BuildSkillFolder(*paths, *name, *description, *out, *noImages, *noOCR);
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
  if (out->empty()) {
    writeErr("train: -o data.jsonl is required\n");
    return 2;
  }
  auto paths = expandSkillInputs(fs.Args());
  if (!paths) {
    writeErr(fmt::format("train: {}\n", paths.error().message()));
    return 1;
  }
  if (auto st = tools::BuildTrainingJSONLOpts(*paths, *out, *words, *noImages, *noOCR); !st) {
    writeErr(fmt::format("train: {}\n", st.error().message()));
    return 1;
  }
  writeOut(*out + "\n");
  return 0;
}

}  // namespace vasquil
