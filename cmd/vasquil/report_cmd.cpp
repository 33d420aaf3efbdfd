/*
 * Runs a folder-report command: reads the flags, requires a folder, defaults the year, saves an
 * optional vendor category, builds the report, and prints its text, the JSON on --json and a
 * "Wrote" line; exit 2 for usage errors, 1 for failures, 0 otherwise.
 */
#include "cmd/vasquil/report_cmd.h"

#include "cmd/vasquil/console.h"
#include "cmd/vasquil/flags.h"
#include "internal/platform/env.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/money.h"

namespace vasquil {

int runReportCommand(const ReportCommand& cmd, const Args& args) {
  auto fail = [&](const std::string& message, int code) {
    writeErr(cmd.name + ": " + message + "\n");
    return code;
  };
  FlagSet fs(cmd.name);
  int64_t* year = fs.Int("year", 0, "calendar year to total (required)");
  bool* deep = fs.Bool("deep", false, "include files in subfolders");
  bool* json = fs.Bool("json", false, "print summary JSON on stdout");
  std::string* out = fs.String("out", "", cmd.out_help);
  std::string* setCategory = fs.String("set-category", "", cmd.set_category_help);
  std::string* pack = fs.String("pack", platform::Getenv("CORVALEN_PACKS"), "optional field pack");
  // Parse returns a code when the run should end there, and that code becomes the exit code.
  if (auto code = fs.Parse(args)) return *code;

  ReportRun run;
  run.folder = fs.Arg(0);
  if (run.folder.empty()) {
    writeErr(cmd.name + ": folder path required\n");
    writeErr(cmd.examples);
    return 2;
  }
  // A --year of 0 counts as missing, so the command's default year is used.
  run.year = *year == 0 ? cmd.default_year : *year;
  run.deep = *deep;
  run.out = *out;
  run.pack = *pack;

  if (!platform::unicode::TrimSpace(*setCategory).empty()) {
    auto pair = tools::ledger::ParseSetCategoryFlag(*setCategory);
    if (!pair) return fail(pair.error().message(), 2);
    if (auto st = cmd.save_category(pair->vendor, pair->category); !st) return fail(st.error().message(), 1);
  }

  // The progress object lives only while build runs and is gone before anything is printed.
  auto result = [&] {
    FolderProgress progress;
    return cmd.build(run);
  }();
  if (!result) return fail(result.error().message(), 1);
  writeOut(result->text);
  if (*json) {
    auto summary = result->json();
    // A JSON failure exits 1 even though the text summary is already on stdout.
    if (!summary) return fail(summary.error().message(), 1);
    writeOut(*summary + "\n");
  }
  // This goes to stderr, so stdout carries only the summaries.
  if (!result->xlsx_path.empty()) writeErr("Wrote " + result->xlsx_path + " and " + result->csv_path + "\n");
  return 0;
}

}  // namespace vasquil
