// Switches of the files module that only tests turn.
#pragma once

#include <string_view>

namespace platform::internal {

// Makes OpenBeneath take the descriptor walk that stands in for openat2 on older kernels
// (true), or go back to asking the kernel first (false).
void ForceBeneathWalk(bool on);

// True for a name of the temporaries' own shape, "corvalen-PREFIX-XXXXXX" with an optional
// ".ext": the only names the sweep of the temporary folder looks at.
bool IsTemporaryName(std::string_view name);

}  // namespace platform::internal
