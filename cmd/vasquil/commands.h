// The command table of vasquil and the conventions every command follows.
#pragma once

#include <string>
#include <vector>

namespace vasquil {

// A command runner: takes the rearranged arguments (the command word not included) and
// returns the exit code.
using Runner = int (*)(const std::vector<std::string>& args);

// The whole program: the quiet switch, the command table, the help text. Returns the exit code.
int Main(int argc, char** argv);

}  // namespace vasquil
