// The program entry of vasquil: the quiet switch, the command table, the help text and the
// argument rearrangement that puts flags ahead of paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vasquil {

// The whole program: returns the exit code (0 after the help text, 2 for an unknown command,
// otherwise the runner's code).
int Main(int argc, char** argv);

// The help text exactly as printed, ending with a line feed.
std::string_view HelpText();

// The arguments after the command word, rearranged: "-q" and "--quiet" dropped, every flag
// ahead of the positional words, and a flag of a value-taking name (written without "=") takes
// the following argument along whatever it holds. Both lists keep their order.
std::vector<std::string> tidyArgs(const std::vector<std::string>& args);

// workspace/outputs under the working folder, absolute (relative only when the working folder
// cannot be read). Nothing is created.
std::string defaultOutputDir();

}  // namespace vasquil
