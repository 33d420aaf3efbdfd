// The code tools of the catalogue (project skeletons, patches, appends, multi-file writes).
#include "internal/tools/agent/scaffold.h"
#include "internal/tools/registry.h"

namespace tools {

// Registers four tools in the "code" category. Each call gives a tool name, the description
// callers see, a map from argument name to its description, and the agent handler that does the
// work.
void Registry::registerSmartTools() {
  Register("scaffold",
           "Create an entire project skeleton in one call. C++ generates all boilerplate — zero tokens "
           "wasted on file content. Returns the list of files created.",
           {{"lang", "Language: go, python, javascript, html, rust, c"},
            {"name", "Project name (becomes the directory name)"},
            {"type", "Project type: cli, web, lib, script (default: cli)"},
            {"modules", "Comma-separated list of module/file names to create (e.g. 'parser,handler,utils')"}},
           "code", agent::toolScaffold);
  // The description promises that old_string must match exactly once in the file; callers learn
  // about this limit only from this text.
  Register("patch_file",
           "Replace a specific string in a file. Only the old and new text are needed — far fewer tokens "
           "than rewriting the whole file.",
           {{"path", "File path to patch, inside the workspace (relative paths start there)"},
            {"old_string", "Exact text to find (must be unique in file)"},
            {"new_string", "Replacement text"}},
           "code", agent::toolPatchFile);
  // Unlike a multi-file write, this takes one path and adds text to the end of that file.
  Register("append_file",
           "Append content to the end of an existing file. Use for adding functions, routes, tests, etc. "
           "without rewriting the whole file.",
           {{"path", "File path to append to, inside the workspace (relative paths start there)"},
            {"content", "Content to append"}},
           "code", agent::toolAppendFile);
  // All files travel in the single "files" argument: each entry is "path:content", and entries are
  // joined by "---FILE---". This string is the only place callers are told that format.
  Register("multi_write",
           "Write multiple small files in one call. Each entry is 'path:content' separated by '---FILE---'. "
           "Saves iterations vs writing one file at a time.",
           {{"files",
             "Files in format: path1:content1---FILE---path2:content2---FILE---... (paths inside the "
             "workspace; relative paths start there)"}},
           "code", agent::toolMultiWrite);
}

}  // namespace tools
