// The shape the folder-report commands (taxpack, budget) share: the same flags, usage error,
// --set-category step, printed summaries and "Wrote" line; each command supplies its report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/vasquil/runners.h"
#include "internal/platform/error.h"

namespace vasquil {

// One run's choices, after the flags were read and the year defaulted.
struct ReportRun {
  std::string folder;
  int64_t year = 0;
  bool deep = false;
  std::string out;   // --out; empty: the report's own folder beside the input
  std::string pack;  // --pack (CORVALEN_PACKS by default)
};

// What a built report prints and wrote.
struct ReportOutput {
  std::string text;                                     // the text summary, printed first
  std::function<platform::Result<std::string>()> json;  // the JSON summary, made only for --json
  std::string xlsx_path, csv_path;                      // empty xlsx_path: nothing was written
};

struct ReportCommand {
  std::string name;           // the command's name, also the prefix of its errors
  std::string_view examples;  // printed after "NAME: folder path required\n"
  std::string out_help, set_category_help;
  int64_t default_year = 0;  // used when --year is missing or 0
  std::function<platform::Status(const std::string& vendor, const std::string& category)> save_category;
  std::function<platform::Result<ReportOutput>(const ReportRun&)> build;
};

// Runs the command: exit code 2 for usage errors (no folder, a --set-category without one
// equals sign), 1 when the category or the report fails, else 0. Errors go to stderr as
// "NAME: message".
int runReportCommand(const ReportCommand& cmd, const Args& args);

}  // namespace vasquil
