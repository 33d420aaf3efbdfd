// Sweeps: what a stopped or killed run of ours left beside its outputs is removed by the next
// run, and only that: hidden entries of the exact names our writers give, older than this run
// and claimed by no running program. A run can note where it makes them (NoteWritesForTheNextRun)
// so that the next run of any command finds them wherever they are. The temporary folder's own
// sweep is SweepAbandonedTemporaries (temp_files.h), the build folders' RemoveStaleBuildFolders
// (build_folder.h).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace platform {

// The atomic writers' sweep for every output named in `outputs` (names of entries of `dir`), in
// one walk of the folder: their temporaries older than the run are removed, nothing else.
void RemoveStaleTemporariesOf(const std::string& dir, const std::set<std::string>& outputs);

// Removes from the folder `dir` the regular files whose name `ours` accepts, that last changed
// more than two seconds before this run began and that no running program claims: what a
// stopped or killed run of ours left for a writer whose names the atomic writers' sweep does not
// know. Links, folders, other names, newer and claimed files stay; failures are ignored.
void RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& ours);

// From now on this run notes in a record of its own in the temporary folder ("corvalen-writes-
// XXXXXX", claimed while the run lives, removed when it ends) each folder where it makes a
// writer's temporary or a build folder, before it makes it; the sweep of the temporary folder
// (SweepAbandonedTemporaries) of the next run of any command removes what a killed run left
// there. The program's commands turn it on; a library test that never does leaves no record.
void NoteWritesForTheNextRun();

}  // namespace platform
