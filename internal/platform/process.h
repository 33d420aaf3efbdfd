// Running outside programs: always an argument list (never a shell), captured output, and an
// optional deadline that kills the child's whole process group.
//
//   platform::RunOptions o; o.timeout = std::chrono::seconds(90);
//   auto r = platform::RunProgram("/usr/bin/tesseract", {"in.png", "stdout"}, o);
//   if (r && r->exit_code == 0) use(r->out);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace platform {

struct RunOptions {
  std::string dir;                                  // working folder; empty: ours
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it runs
  std::string input;                                // written to the child's standard input
  std::vector<std::string> env;                     // extra "NAME=value" entries on top of ours
  size_t max_output = 256u << 20;                   // each captured stream is cut at this size
};

struct RunResult {
  int exit_code = -1;      // the child's exit status; -1 when it ended by a signal
  bool timed_out = false;  // killed at the deadline
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs `program` (a path, or a name looked up on the search path) with `args` and waits for it.
// Fails only when the program cannot be started ("exec: %q: executable file not found in
// $PATH" style texts); a non-zero exit, a signal or the deadline are reported in the result.
// At the deadline the whole process group (children and grandchildren) is killed and the call
// returns promptly.
Result<RunResult> RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {});

// The full path of an executable found on PATH (never in the working folder, unless PATH names
// it); a name holding "/" is checked as given. Fails with `exec: "name": executable file not
// found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// Starts a program without waiting for it; it is reaped in the background when it ends.
Status StartProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
