// Beneath a folder held open: operations on a path inside a folder that is held open as a
// descriptor, so that the check that the path stays inside and its use are one lookup: a
// folder swapped for a link meanwhile can never lead the operation outside.
//
//   auto root = platform::OpenRootDir("/home/me/work");                      // Result<FileDesc>
//   auto f = platform::OpenBeneath(root->get(), "notes/a.txt", O_RDONLY, 0, "notes/a.txt");
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/file_desc.h"

namespace platform {

// The folder itself, opened as the root of later lookups (links in its own path are followed:
// the root is the caller's choice). "open PATH: ..." on failure.
Result<FileDesc> OpenRootDir(const std::string& path);

// Opens `rel` ("a/b/c"; "" or "." is the root itself) beneath the root with the open flags
// (O_CLOEXEC added; `mode` for O_CREAT). No step may leave the root: ".." above it, an absolute
// link, a link that leads out or a /proc magic link fail with kind "escapes" ("open SHOWN: the
// path leads out of its folder"); other failures are "open SHOWN: <reason>" ("not_found" for a
// missing part). The kernel resolves it (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where it can;
// else each part is opened from the one before without following links, so a link anywhere on
// the way is refused.
Result<FileDesc> OpenBeneath(int rootFd, std::string_view rel, int flags, mode_t mode,
                             const std::string& shown);

// The folder `rel` beneath the root, its missing parts made (with `mode`) one by one, each from
// the one before and never through a link (kind "escapes" then). An existing part that is not a
// folder fails with "mkdir SHOWN: not a directory".
Result<FileDesc> MkdirAllBeneath(int rootFd, std::string_view rel, mode_t mode, const std::string& shown);

// WriteFileAtomic of the entry `name` of the open folder `dirFd`: the temporary ".NAME.tmp-XXXXXX"
// is made there and renamed over `name`, never following a link at either name. Keeps the
// permissions of the regular file it replaces (rw-rw-rw- less the umask otherwise). Errors name
// `shown`.
Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data, const std::string& shown);

// RenameNoReplace of the entry `fromName` of the open folder `fromDir` to `toName` of `toDir`;
// errors read "rename SHOWNFROM SHOWNTO: ..." (kind "exists" when `toName` is taken).
Status RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                         const std::string& shownFrom, const std::string& shownTo);

// Removes the entry `name` (a file, a link itself, or an empty folder) of the open folder;
// "remove SHOWN: ..." on failure, as Remove.
Status RemoveAt(int dirFd, const std::string& name, const std::string& shown);

}  // namespace platform
