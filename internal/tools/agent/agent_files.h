// The agent's workspace tools: file reading, writing, listing, searching, creating and deleting
// confined to the workspace root, a one-operation calculator, the clock, a shell-command tool
// with a risk check and two refusal modes, an end-of-task signal, and the workflow-recipe runner
// (toolRunGorrinRecipe). Every handler answers through its ToolResult, never throws.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/tools/base/tool.h"

namespace tools::agent {

// The text value of `key`; a missing key and any value that is not a text read as "". Not
// trimmed.
std::string argText(const base::ToolArgs& args, std::string_view key);

// The text value of `key` for an argument whose wrong kind would lose data (the content of a
// write, the texts of a patch): a missing key reads as "", a text as itself, and any other
// value (a number, a map, a list, a boolean, null) is refused with "<key> must be text".
platform::Result<std::string> textArg(const base::ToolArgs& args, std::string_view key);

// The absolute, cleaned form of `path` (joined to the workspace root when relative) when it lies
// inside the workspace root. Refused with "path is required" (empty), "invalid path: <cause>"
// (a path holding a NUL character is refused so, before anything is opened: the system calls
// would read it cut at the NUL and act on another file),
// or `path "<as passed>" is outside the workspace (allowed: <root>)` when the path leaves the
// root lexically, when its path relative to the root begins with ".." (so "..notes" is refused
// too), or when its deepest existing part resolves (links followed, a dangling link to the place
// it names) outside the resolved root. The returned path itself is not resolved.
platform::Result<std::string> safePath(const std::string& path);

// Where a file tool acts: the resolved workspace root held open, and the entry as a path below
// it with every link that existed at the check resolved. Each operation then opens or changes
// the entry through that descriptor (platform::OpenBeneath, or the *At calls on its folder), so
// a folder or file swapped for a link after the check can never lead it outside the workspace.
struct workspaceEntry {
  platform::FileDesc root;  // the resolved workspace root
  std::string asPassed;     // the path as the caller gave it
  std::string abs;          // safePath's answer, shown in answers
  std::string target;       // abs, or where a link at abs leads when links are followed
  std::string rel;          // the entry below the resolved root ("" for the root itself)
  std::string parentRel;    // the folder holding it, below the resolved root
  std::string name;         // its name in that folder
};

// safePath of `path`, then the entry resolved for the operation: with `followLink`, a link at
// the path itself is followed (reading and writing change the file it leads to); without it,
// the entry is the link itself (delete removes the link). With `makeRoot` a missing workspace
// folder is made first (the writing tools). Refused with safePath's messages; a missing
// workspace reads as "open ABS: no such file or directory".
platform::Result<workspaceEntry> resolveWorkspaceEntry(const std::string& path, bool followLink,
                                                       bool makeRoot = false);

// OpenBeneath of `rel` under the entry's root; a path that the descriptor walk finds leading
// out (a link swapped in since the check) is refused with safePath's "outside the workspace".
platform::Result<platform::FileDesc> openInWorkspace(const workspaceEntry& e, std::string_view rel, int flags,
                                                     mode_t mode, const std::string& shown);
// The entry's folder, made with its missing parents when `create` is set, under the same guard.
platform::Result<platform::FileDesc> openEntryFolder(const workspaceEntry& e, bool create,
                                                     const std::string& shown);

// The risk class of a shell command: "destruct", "install", "network" or "safe", tried in that
// order, by plain substrings of the command lower-cased, with its quote characters (' " \)
// removed and every run of white space read as one space; an rm given both the recursive and
// the force flag, in any order or split, is "destruct" too.
std::string commandRisk(std::string_view command);

// The workflow runner: "gorrin", then "gorrin.exe" on PATH, then
// $LOCALAPPDATA/Gorrin-Hollet/gorrin.exe; "" when none exists.
std::string findGorrinBinary();

// Shell-style matching of one base name, the whole name: "*" a run of non-"/" characters, "?" one such
// character, "[...]" a class (ranges, leading "^" negates), "\" escapes. A malformed pattern
// matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

// read_file: the file's first 4096 bytes, then "\n... (truncated)" when it is longer.
base::ToolResult toolReadFile(const base::ToolArgs& args);
// write_file: makes the parent folders and replaces the file (temporary file, then rename),
// through a link whose target is inside the workspace; "wrote %d bytes to %s".
base::ToolResult toolWriteFile(const base::ToolArgs& args);
// list_dir: one line per entry sorted by name, "D name" for folders, "  name" otherwise.
base::ToolResult toolListDir(const base::ToolArgs& args);
// calculate: one " + ", " - ", " * ", " / ", " ^ " or " ** " between two numbers, the result as
// %v writes it. Only one operation is evaluated: a side that is not wholly a number (a second
// operator, a name, an empty side) fails with "unsupported expression format" rather than
// answering a wrong number.
base::ToolResult toolCalculate(const base::ToolArgs& args);
// get_time: the local time in RFC 3339 with whole seconds.
base::ToolResult toolGetTime(const base::ToolArgs& args);
// search_files: up to 50 paths below `directory` whose base name matches the glob `pattern`,
// links not followed; "no matches found" (a success) when none.
base::ToolResult toolSearchFiles(const base::ToolArgs& args);
// run_command: refuses the shell characters & | < > ^ % ( ), then the risk classes that safe
// mode (CORVALEN_SAFE_MODE, DROVEL_SAFE_MODE) and medical strict mode (CORVALEN_MEDICAL_STRICT,
// CORVALEN_HIPAA_STRICT, DROVEL_HIPAA_STRICT) forbid by their words, read at every call. What the
// words cannot name is kept by the kernel: either mode runs the command off every network (a
// user namespace of its own, network and IPC namespaces holding only its own loopback, no
// socket but its own namespace's; platform::RunOptions::no_network), and safe mode lets it
// write, create, rename, link or remove files only inside the workspace (when it exists) and
// a temporary folder of its own, named in TMPDIR, TMP and TEMP and removed afterwards
// (RunOptions::writable_only). Where the kernel will not make the box, nothing runs and the
// refusal names the step. Run as root, every command runs in a user namespace of its own
// (RunOptions::own_user_namespace), so it can neither read this process's memory nor act with
// root's capabilities outside. A command that begins with a pip or pip3 install runs through "uv
// pip" when uv is on PATH. The rest runs through /bin/sh -c in `working_dir` with output and
// errors in one buffer and a 120 s deadline (a command stopped there fails with "command
// stopped: the 120 s time limit was reached" and the output so far, its process group killed; a
// program it put in a session of its own escapes that); the command's environment holds no
// encryption key.
base::ToolResult toolRunCommand(const base::ToolArgs& args);
// create_dir: the folder and its parents; "created: <abs>".
base::ToolResult toolCreateDir(const base::ToolArgs& args);
// delete: one file or empty folder; "deleted: <abs>".
base::ToolResult toolDelete(const base::ToolArgs& args);
// done: the summary, or "task completed".
base::ToolResult toolDone(const base::ToolArgs& args);

// run_gorrin_recipe: runs the workflow runner on a recipe file inside the workspace (1-hour
// deadline); without the runner installed, says where to get it.
base::ToolResult toolRunGorrinRecipe(const base::ToolArgs& args);

namespace internal {
// The deadline of run_command (120 s); a test sets a short one to see the time-out answer.
void setRunCommandDeadline(std::chrono::milliseconds deadline);
}  // namespace internal

}  // namespace tools::agent
