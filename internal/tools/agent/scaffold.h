// Code-writing tools: project skeletons from built-in templates (scaffold), a unique-text
// replacement (patch_file), appending (append_file) and several small files from one argument
// (multi_write). The three editing tools confine their paths to the workspace root like the file
// tools (safePath: a relative path is taken from the root) and write through a link whose target
// lies inside it; scaffold writes its project folder beneath the workspace root too.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/base/tool.h"

namespace tools::agent {

// One project skeleton: file name -> template, and the templates written once per module.
struct projectTemplate {
  std::map<std::string, std::string> files;
  std::string moduleFile;  // empty: no module files
  std::string testFile;    // empty: no test files
};

// language -> project type -> skeleton ("go": cli, lib; "python": cli, web, script;
// "javascript": cli, web; "html": web). Built on first use, read-only afterwards.
const std::map<std::string, std::map<std::string, projectTemplate>>& projectTemplates();

// ".go", ".py", ".js", ".html", ".rs", ".c", else ".txt".
std::string langExtension(const std::string& lang);

// The template with {{.Name}}, {{.Module}}, {{range .Modules}}...{{.}}...{{end}} filled in;
// "{{- " removes the white space before the action and " -}}" the white space after it. A
// template that does not parse comes back unchanged.
std::string renderTemplate(const std::string& tmpl, const std::string& name, const std::string& module,
                           const std::vector<std::string>& modules);

// scaffold: writes the skeleton into <name> beneath the workspace root, reached through the
// file tools' descriptor walk (a name holding a NUL, climbing out, or leading out through a link
// is refused before anything is made); a language or type without a skeleton gets the generic
// one (main<ext> and one file per module). Module names are single segments of ASCII letters,
// digits, "_" and "-"; any other name refuses the call before a file is written. The answer's
// paths are below the workspace root. The folder's marker records each file written and its
// SHA-256; a later scaffold of the name keeps (and names) every file changed since.
base::ToolResult toolScaffold(const base::ToolArgs& args);
// The generic skeleton's answer, used by toolScaffold.
base::ToolResult scaffoldGeneric(const std::string& name, const std::string& lang,
                                 const std::vector<std::string>& modules);
// patch_file: replaces the one occurrence of `old_string` by `new_string` in a regular file
// inside the workspace (the file is replaced whole through a temporary file).
base::ToolResult toolPatchFile(const base::ToolArgs& args);
// append_file: appends `content` to a regular file inside the workspace, creating it in an
// existing folder.
base::ToolResult toolAppendFile(const base::ToolArgs& args);
// multi_write: entries "path: content" separated by "---FILE---", each path inside the
// workspace; every path is checked before the first file is written.
base::ToolResult toolMultiWrite(const base::ToolArgs& args);

namespace internal {
// The module path go.mod names for a project called `name`: its parts between "/" kept, each made
// of ASCII letters, digits and "-", ".", "_" (a run of any other characters becomes one "-"
// between kept ones; dots are trimmed from each part's ends), empty parts dropped; "project" when
// nothing is left. "x/My App \"q\"" gives "x/My-App-q".
std::string goModulePath(std::string_view name);
}  // namespace internal

}  // namespace tools::agent
