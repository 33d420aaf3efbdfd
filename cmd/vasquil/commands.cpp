#include "cmd/vasquil/commands.h"

#include <signal.h>

#include <array>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "cmd/vasquil/runners.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/unicode.h"

namespace vasquil {
namespace {

constexpr std::string_view kHelp =
    "Corvalen \u2014 reads receipts, invoices and documents, and pulls out the fields. No AI needed.\n"
    "\n"
    "Commands:\n"
    "  ui      Open the simple screen in your browser (same as serve, then opens the page).\n"
    "  parse   Structured fields as JSON. PDF, DOCX, images, text.\n"
    "  heal    Diagnose and repair broken files; writes a healed copy when possible.\n"
    "  text    Plain extracted text on stdout (good for piping).\n"
    "  batch   Process every file in a directory; writes one JSON file per input (or one .xlsx with --format "
    "xlsx).\n"
    "  markdown  Clean Markdown for a PDF, Word file, text file, or scan.\n"
    "  skill     Build an AI skill folder from a file or folder.\n"
    "  train     Build a JSONL training file (Unsloth-style) from a file or folder.\n"
    "  check   Parse every PDF in a folder (regression test); reports clean / warnings / failed.\n"
    "  tidy    Preview or file a messy folder (invoices by vendor, duplicates, undo).\n"
    "  taxpack Add up a year of receipts by category for your accountant (read-only).\n"
    "  budget  Bank statements \u2192 monthly budget by category (read-only).\n"
    "  watch   Watch an inbox folder: read new files, append to a running sheet, optional filing.\n"
    "  form    List fillable PDF form fields; match answers from your profile and documents; --apply writes "
    "a filled copy.\n"
    "  serve   Local web screen at http://127.0.0.1:<port>/ plus POST /v1/parse, /v1/heal.\n"
    "\n"
    "Examples:\n"
    "  vasquil ui\n"
    "  vasquil parse ./jobs/upload.pdf --raw\n"
    "  vasquil parse ./jobs/discharge.pdf --pack medical\n"
    "  vasquil heal ./broken.pdf --out-dir ./workspace/outputs\n"
    "  vasquil text invoice.docx > invoice.txt\n"
    "  vasquil batch --in ./workspace/uploads --out ./workspace/outputs/parsed\n"
    "  (On Windows, write paths the Windows way: \"C:\\jobs\\upload.pdf\")\n"
    "  vasquil serve --port 8765\n"
    "  vasquil parse -q file.pdf          # quiet: JSON only on stdout\n"
    "\n"
    "Options:\n"
    "  --pack <name>      Optional field pack (e.g. \"medical\" for patient name, MRN, dates of care)\n"
    "\n"
    "Environment:\n"
    "  CORVALEN_WORKSPACE Workspace root (default: ./workspace relative to cwd). DROVEL_WORKSPACE still "
    "works.\n"
    "  CORVALEN_PACKS     Optional comma-separated packs for serve/parse (e.g. \"medical\")\n"
    "  TESSDATA_PREFIX    Optional Tesseract data path for OCR on scans\n"
    "                     (Linux example: /usr/share/tesseract-ocr/5/tessdata)\n";

// Flag names that take the next argument as their value.
// Sized from the list itself, so a new flag is one more name and nothing else.
constexpr auto kValueFlags = std::to_array<std::string_view>(
    {"o", "out-dir", "in", "out", "port", "format", "pack", "name", "description", "words", "undo", "rules",
     "model-url", "profile", "from", "year", "set-category", "sheet"});

struct Command {
  std::string_view word;
  int (*run)(const Args&);
};

// Sized from the list itself: a new command is one more line here (see docs/DEVELOPING.md).
constexpr auto kCommands = std::to_array<Command>({
    {"ui", runUI},
    {"serve", runServe},
    {"parse", runParse},
    {"heal", runHeal},
    {"text", runText},
    {"batch", runBatch},
    {"check", runCheck},
    {"markdown", runMarkdown},
    {"skill", runSkill},
    {"train", runTrain},
    {"taxpack", runTaxpack},
    {"budget", runBudget},
    {"tidy", runTidy},
    {"watch", runWatch},
    {"form", runForm},
});

bool takesValue(std::string_view name) {
  for (auto v : kValueFlags) {
    if (v == name) return true;
  }
  return false;
}

// Ctrl+C, termination requests and hang-ups request the stop: every long step looks at it, the
// outside programs the command waits for (OCR, page rendering, in process groups of their own
// that the terminal's signal does not reach) are ended, and the command returns through its
// cleanup. Main then ends the process as by the signal.
void installStopHandlers() { platform::InstallStopSignals(); }

// Runs one command. A failure that escapes it (running out of memory above all) ends the
// command as a parse ends it, "<command>: internal error: <what>" and exit 1, never as an
// abort; no good file was replaced, since every writer renames a finished temporary.
template <typename F>
int runCommand(std::string_view word, F&& run) {
  // The report allocates nothing: memory may still be short when it is written.
  auto report = [&](const char* what) {
    std::fwrite(word.data(), 1, word.size(), stderr);
    std::fputs(": internal error: ", stderr);
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
  };
  int code = 1;
  try {
    // Every command reads documents: what a killed run left in the temporary folder (a scan's
    // page pictures, OCR text) goes now, even when this run makes no temporary of its own.
    platform::SweepAbandonedTemporariesOnce();
    // Where this run makes hidden temporaries is noted, so a kill leaves nothing for good.
    platform::NoteWritesForTheNextRun();
    code = run();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  // A stopped command has cleaned up on its way here: the process ends as by the signal.
  platform::EndIfStopped();
  return code;
}

}  // namespace

std::string_view HelpText() { return kHelp; }

std::vector<std::string> tidyArgs(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-q" || a == "--quiet") continue;
    if (a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    flags.push_back(a);
    std::string_view name = a;
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    if (name.find('=') == std::string_view::npos && takesValue(name) && i + 1 < args.size()) {
      flags.push_back(args[++i]);
    }
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

std::string defaultOutputDir() {
  std::string wd = platform::WorkingDir();
  if (wd.empty()) return "workspace/outputs";
  return platform::CleanPath(wd + "/workspace/outputs");
}

int Main(int argc, char** argv) {
  installStopHandlers();
  std::vector<std::string> words(argv + 1, argv + argc);
  for (const auto& w : words) {
    if (w == "--quiet" || w == "-q") {
      platform::log::SetQuiet(true);
      break;
    }
  }
  if (words.empty()) return runCommand("ui", [] { return runWelcome(); });
  std::string word = platform::unicode::ToLower(words[0]);
  if (word == "help" || word == "-h" || word == "--help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  for (const auto& c : kCommands) {
    if (c.word == word) {
      std::vector<std::string> rest(words.begin() + 1, words.end());
      return runCommand(c.word, [&] { return c.run(tidyArgs(rest)); });
    }
  }
  std::string msg = "unknown command " + platform::Quote(word) + "\n\n";
  msg += kHelp;
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  return 2;
}

}  // namespace vasquil
