// The `watch` command: one inbox watch in the foreground until Ctrl+C, a termination request,
// or the end of its once mode. The process's stop cancels the watch, which ends at its next
// check (between polls, or between two files of a pass); the program then ends as by the signal.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vasquil/console.h"
#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "internal/platform/stop.h"
#include "internal/platform/strings.h"
#include "internal/tools/filing/watch.h"

namespace vasquil {
namespace {

constexpr char kUsageLines[] =
    "\n"
    "  vasquil watch /path/to/inbox\n"
    "  vasquil watch /path/to/inbox --file-them\n"
    "  vasquil watch /path/to/inbox --sheet \"/path/Corvalen sheet.xlsx\"\n"
    "  vasquil watch /path/to/inbox --once\n";

// "watch: stopped; 3 rows were added to SHEET.csv (1 document filed); SHEET.xlsx is brought up
// to date at the next run."
std::string stoppedLine(const tools::filing::WatchOutcome& o) {
  std::string line = "watch: stopped; ";
  std::vector<std::string> parts;
  if (o.rows_added > 0)
    parts.push_back(
        fmt::format("{} added to {}", platform::Counted(o.rows_added, "row was", "rows were"), o.csv));
  if (o.rows_replaced > 0)
    parts.push_back(fmt::format("{} replaced in {}",
                                platform::Counted(o.rows_replaced, "row was", "rows were"),
                                o.rows_added > 0 ? "it" : o.csv));
  if (o.filed > 0) parts.push_back(platform::Counted(o.filed, "document was filed", "documents were filed"));
  for (size_t i = 0; i < parts.size(); i++)
    line += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  if (o.workbook_behind) line += fmt::format("; {} is brought up to date at the next run", o.xlsx);
  return line + ".\n";
}

}  // namespace

int runWatch(const Args& args) {
  FlagSet fs("watch");
  bool* fileThem = fs.Bool("file-them", false, "move files with tidy rules (undo file written first)");
  std::string* sheet = fs.String("sheet", "", "spreadsheet path (default: <folder>/Corvalen sheet.xlsx)");
  bool* once = fs.Bool("once", false, "process stable files now and exit");
  std::string* pack = fs.String("pack", platform::Getenv("CORVALEN_PACKS"), "optional field pack");
  if (auto code = fs.Parse(args)) return *code;
  // A watch that runs on shows no count; one pass over the folder does.
  std::optional<FolderProgress> progress;
  if (*once) progress.emplace();
  std::string folder = fs.Arg(0);
  if (folder.empty()) {
    std::fputs("watch: folder path required\n", stderr);
    std::fputs(kUsageLines, stderr);
    return 2;
  }

  tools::filing::WatchCancel cancel;
  tools::filing::WatchOutcome outcome;
  platform::Status st;
  {
    platform::OnStop stopping([&cancel] { cancel.Cancel(); });
    tools::filing::WatchConfig cfg;
    cfg.Root = folder;
    cfg.FileThem = *fileThem;
    cfg.SheetPath = *sheet;
    cfg.Pack = *pack;
    cfg.Once = *once;
    cfg.Stdout = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
    st = tools::filing::RunWatch(cancel, cfg, &outcome);
    cancel.Cancel();
  }
  if (platform::StopRequested() && (st || platform::Is(st.error(), platform::ErrorKind::kStopped))) {
    // A stopped watch says what it wrote (its standard output is closed by the stop).
    if (outcome.rows_added + outcome.rows_replaced > 0 || outcome.filed > 0)
      std::fputs(stoppedLine(outcome).c_str(), stderr);
    return 0;
  }
  if (!st) {
    // The errors of the watch itself begin with the command's name already.
    const std::string& msg = st.error().message();
    std::fprintf(stderr, "%s%s\n", msg.rfind("watch: ", 0) == 0 ? "" : "watch: ", msg.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vasquil
