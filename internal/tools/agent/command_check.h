// Safe mode's reading of a shell command: its words split and unquoted as /bin/sh splits them,
// the program each word names found as the shell finds it (links followed to the real file),
// and that program's own options read as it reads them. It refuses what deletes a folder, what
// installs packages, and what hands its words to a program this reading cannot see. It is a
// reading of the words, not a sandbox: a program it lets run may still do anything its account
// may.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::agent {

// Why safe mode refuses a command: `risk` is the class ("destruct", "install" or "hidden", the
// last for a program this reading cannot see into), `why` says which word does it.
struct commandRefusal {
  std::string risk;
  std::string why;
};

// The refusal for `command`, to be run by /bin/sh in `workingDir` ("": ours) inside the
// workspace `workspaceRoot`; nullopt when none of its words is refused. The caller has already
// refused the characters that let a word change after this reading (; ` $ line breaks, the
// pattern characters and the redirections): they are not read here.
std::optional<commandRefusal> safeModeRefusal(std::string_view command, const std::string& workingDir,
                                              const std::string& workspaceRoot);

namespace internal {
// The command's words as /bin/sh reads them: split at blanks (space and tab), quotes (' " \)
// removed, a "#" that begins a word ending the line. nullopt for a quote left open.
struct shellWord {
  std::string text;
  bool quoted = false;  // any part of it was quoted: not a reserved word or an assignment
};
std::optional<std::vector<shellWord>> shellWords(std::string_view command);

// True when GNU rm given `args` deletes folders: -r, -R or --recursive, with its long options
// abbreviated as rm accepts them (--recu, --r), in clusters (-fr), before or after the operands
// (unless POSIXLY_CORRECT is set), up to "--".
bool rmIsRecursive(const std::vector<std::string>& args);

// True when `path` is `root` or lies below it, comparing whole components; never for an empty
// root.
bool withinByComponents(const std::string& path, const std::string& root);
}  // namespace internal

}  // namespace tools::agent
