// Environment variables as the system reads them.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value, empty when unset.
std::string Getenv(const char* name);
// On when the trimmed value is "true", "1" or "yes" in any case.
bool EnvBool(const char* name);

// The running program's own file (links resolved), and the folder that holds it; empty when
// the system cannot tell.
std::string ExecutablePath();
std::string ExecutableDir();

}  // namespace platform
