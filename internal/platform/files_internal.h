// Switches of the files module that only tests turn, and the stop's hook into it.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace platform::internal {

// Makes OpenBeneath take the descriptor walk that stands in for openat2 on older kernels
// (true), or go back to asking the kernel first (false).
void ForceBeneathWalk(bool on);

// Puts `fchmodFn` in the place of fchmod for the writers' permissions (nullptr: fchmod again),
// to stand for a disk whose driver refuses every chmod (FAT: "function not implemented").
void SetChmodForTest(int (*fchmodFn)(int, mode_t));

// Removes this run's record of where it makes hidden entries (NoteWritesForTheNextRun), for a
// run that ends as by a signal once it has cleaned up.
void DropRunRecord();

// True for a name of the temporaries' own shape, "corvalen-PREFIX-XXXXXX" with an optional
// ".ext": the only names the sweep of the temporary folder looks at.
bool IsTemporaryName(std::string_view name);

}  // namespace platform::internal
