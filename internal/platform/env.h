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
// This process's id.
long ProcessId();

}  // namespace platform
