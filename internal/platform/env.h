// Environment variables as the system reads them.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value, empty when unset.
std::string Getenv(const char* name);
// On when the trimmed value is "true", "1" or "yes" in any case.
bool EnvBool(const char* name);

}  // namespace platform
