// Environment variables as the system reads them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The value, empty when unset.
std::string Getenv(const char* name);
// The first of the variables whose value is not blank, trimmed; "" when none is (a product
// name before its legacy one).
std::string EnvFirst(std::initializer_list<const char*> names);
// On when EnvFirst of the names is "true", "1" or "yes" in any case: the first set one decides.
bool EnvBool(std::initializer_list<const char*> names);
// EnvBool of the one variable.
bool EnvBool(const char* name);

// The running program's own file (links resolved), and the folder that holds it; empty when
// the system cannot tell.
std::string ExecutablePath();
std::string ExecutableDir();

// Keeps the variable's value for Getenv and for the programs we start, but wipes its bytes from
// the environment block the program was started with, which the system shows to other
// processes of the same user (/proc/<pid>/environ). What this promises: after the call that file
// no longer holds the value. What it does not: the value stays in this process's memory (a
// debugger, or /proc/<pid>/mem with the right to trace us, reads it) and in the environment
// every child inherits unless the caller removes it for that child. Does nothing when the
// variable is unset or was already set again by the program. Not thread-safe (call at start-up).
void HideFromInitialEnvironment(const char* name);

}  // namespace platform
