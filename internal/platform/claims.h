// Claims: the writers' temporaries and build folders, and the temporary files and folders of a
// run, are claimed while their run lives (a record lock the kernel drops when the process ends,
// however it ends). A sweep takes only what is older than this run and claimed by no running
// program, so it never takes what another run is still writing.
#pragma once

#include <string>

namespace platform {

// True when the entry (not followed if a link) last changed before this run of the program
// began; false when it cannot be looked at.
bool ChangedBeforeThisRun(const std::string& path);
// True when a running program holds the claim of the file or folder (a link is not followed),
// and when that cannot be told; false for a missing entry or one no running program claims.
bool ClaimedByARun(const std::string& path);

}  // namespace platform
