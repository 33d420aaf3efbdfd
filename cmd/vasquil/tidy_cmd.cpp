// The `tidy` command: previews where the files of a folder would go, moves them with --apply
// (undo record first), or puts everything back from an undo record with --undo.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cmd/vasquil/console.h"
#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/filing/tidy.h"
#include "internal/tools/filing/tidy_apply.h"

namespace vasquil {
namespace {

constexpr const char* kTidyUsage =
    "\n"
    "Tidy a folder \u2014 preview where files would go, then move with --apply.\n"
    "\n"
    "  vasquil tidy /path/to/folder              preview only (nothing moves)\n"
    "  vasquil tidy /path/to/folder --apply      move files (undo file written first)\n"
    "  vasquil tidy --undo /path/.corvalen-undo-....json\n"
    "  vasquil tidy /path --deep                 include files in subfolders\n"
    "  vasquil tidy /path --json                 plan as JSON\n"
    "  vasquil tidy /path --rules my-rules.json  extra topic keywords (JSON, see below)\n"
    "\n"
    "Custom topic rules (optional): JSON object {\"Topic name\": [\"keyword\", ...]}.\n"
    "A topic needs 3+ keyword hits in the title plus first ~2000 words of text.\n"
    "Built-in topics: Programming, Security, Networking, AI, Taxes, Insurance, Manuals.\n"
    "Example file: {\"Gardening\": [\"garden\", \"plant\", \"soil\", \"compost\"]}\n";

void writeTo(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int runTidy(const Args& args) {
  FlagSet fs("tidy");
  bool* apply = fs.Bool("apply", false, "move files (default is preview only)");
  bool* deep = fs.Bool("deep", false, "include files in subfolders");
  bool* asJSON = fs.Bool("json", false, "print plan as JSON");
  std::string* undo = fs.String("undo", "", "restore every file from an undo file");
  std::string* rules = fs.String("rules", "", "JSON file with extra document topic keywords");
  std::string* modelURL = fs.String("model-url", "",
                                    "optional address of a model server on this computer (OpenAI-style chat "
                                    "API) for topic picks; off by default");
  std::string* pack = fs.String("pack", "", "field pack (e.g. medical)");
  if (auto code = fs.Parse(args)) return *code;
  FolderProgress progress;

  if (!undo->empty()) {
    auto st = tools::filing::UndoTidy(*undo);
    if (!st) {
      writeTo(stderr, fmt::format("tidy: {}\n", st.error().message()));
      return 1;
    }
    return 0;
  }

  std::string folder = fs.Arg(0);
  if (folder.empty()) {
    writeTo(stderr, std::string("tidy: folder path required\n") + kTidyUsage);
    return 2;
  }
  // A folder a running watch holds is refused before anything is read or moved.
  if (*apply) {
    if (auto free = tools::filing::checkFolderNotWatched(platform::AbsPath(folder)); !free) {
      writeTo(stderr, fmt::format("tidy: {}\n", free.error().message()));
      return 1;
    }
    // So is one whose undo record would be too large: from the folder's listing, before the
    // plan reads every document.
    if (auto fits = tools::filing::checkUndoRecordFits(folder, *deep); !fits) {
      writeTo(stderr, fmt::format("tidy: apply: {}\ntidy: no file was moved\n", fits.error().message()));
      return 1;
    }
  }
  auto plan = tools::filing::BuildTidyPlan(folder, *deep, *rules, *modelURL, *pack);
  if (!plan) {
    writeTo(stderr, fmt::format("tidy: {}\n", plan.error().message()));
    return 1;
  }
  if (*asJSON) {
    writeTo(stdout, platform::json::MarshalIndent(tools::filing::tidyMovesJSON(plan->Moves)) + "\n");
  } else {
    writeTo(stdout, tools::filing::FormatTidyPlanText(*plan, *apply));
  }
  if (*apply) {
    auto applied = tools::filing::ApplyTidyPlan(&*plan);
    if (applied.error) {
      writeTo(stderr, fmt::format("tidy: apply: {}\n", applied.error->message()));
      // What was done before it ended, and how to take it back.
      if (applied.moved > 0 && !applied.undoPath.empty()) {
        writeTo(stderr, fmt::format("tidy: {} before it ended; undo them with: vasquil tidy --undo {}\n",
                                    applied.moved == 1 ? std::string("1 file was moved")
                                                       : fmt::format("{} files were moved", applied.moved),
                                    applied.undoPath));
      } else {
        writeTo(stderr, "tidy: no file was moved\n");
      }
      return 1;
    }
    // A move skipped (its file was exchanged meanwhile) was said on standard error; the run is
    // not a clean one.
    if (!applied.skipped.empty()) return 1;
  }
  return 0;
}

}  // namespace vasquil
