// Switches of the files module that only tests turn.
#pragma once

namespace platform::internal {

// Makes OpenBeneath take the descriptor walk that stands in for openat2 on older kernels
// (true), or go back to asking the kernel first (false).
void ForceBeneathWalk(bool on);

}  // namespace platform::internal
