// Build folders: an output made of several entries (a skill folder, a Markdown file with its
// pictures) is put together in a claimed hidden folder beside it and put in place as one change
// that a kill cannot leave half done; the next run settles a build a killed run left.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/file_desc.h"

namespace platform {

// Makes the folder ".NAME.build-XXXXXX" in `dir` (rwxrwxrwx less the umask), where a build is
// put together before it is renamed into place, and takes its claim, held while `*claim` stays
// open (the kernel drops it when the process ends, however it ends). "write SHOWN: ..." on
// failure, SHOWN being the output the build is for (a file or a folder the user named, never the
// hidden build). A long NAME is shortened as the atomic
// writers shorten theirs.
Result<std::string> MakeClaimedBuildFolder(const std::string& dir, const std::string& name,
                                           const std::string& shown, FileDesc* claim);
// The start of the build folders' names of the output NAME: ".NAME.build-" (shortened for a
// long NAME).
std::string BuildFolderHead(std::string_view name);
// Removes the build folders of the output NAME in `dir` that are older than this run and that
// no running program claims: what a stopped or killed build left beside its output. Nothing
// else is touched (a link of that name neither).
void RemoveStaleBuildFolders(const std::string& dir, const std::string& name);
// Puts the entries `names` of the claimed build folder `build` (made by MakeClaimedBuildFolder)
// in place in the folder that holds it, in the order given, as one change that a kill cannot
// leave half done: a marker in the build lists the entries first; then, entry by entry, what
// stood at the place is moved aside into the build (and checked with `earlierIsOurs`, given the
// name and where it now is, when that is set) and the new one renamed in. A name the build
// does not hold only takes the earlier entry away. Until the last rename the earlier outputs
// are kept in the build: a failure, a refusal of `earlierIsOurs` or the next run after a kill
// (SettleAbandonedBuild) puts them back and takes the new ones out, so every output is of one
// run. A new file takes the mode of the earlier file of its name, a new folder (and what it
// holds) the modes of the earlier folder (KeepModesOf). A good install removes the build with
// the earlier outputs. Uses only plain renames, which every file system has. Errors name the
// output.
Status InstallBuild(const std::string& build, const std::vector<std::string>& names,
                    const std::function<Status(const std::string&, const std::string&)>& earlierIsOurs);
// Gives the folder `fresh`, which is about to replace the folder `earlier` of the user's, and
// everything in it the modes the user gave: an entry that replaces one of the same kind at the
// same place takes its mode; a new entry takes the narrowest mode of its kind in `earlier` (the
// permissions all its files, or all its folders with `earlier` itself, share), never wider than
// it was made. A file system that keeps no modes keeps its own. "write SHOWN: ..." on failure.
// InstallBuild calls it for each folder it puts in place of a folder.
Status KeepModesOf(const std::string& earlier, const std::string& fresh, const std::string& shown);
// Removes a build folder that no running program claims, first putting back the outputs of an
// install it was in the middle of (see InstallBuild).
void SettleAbandonedBuild(const std::string& build);

}  // namespace platform
