// Folders: a folder's entries in one order on every machine, the plain sentence for one that
// could not be read, folders made with their parents, and removals of one entry or a whole
// tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace platform {

// One entry of a folder. The kind is that of the entry itself: a link to a folder is a link,
// not a folder.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  bool is_regular = false;
};

// The entries of a folder ("." and ".." left out) sorted by the bytes of their names, so every
// listing comes out in the same order. Errors: "open PATH: no such file or directory", "readdirent PATH: not
// a directory".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The plain sentence for a folder that could not be read, by the error's kind: "the folder PATH
// does not exist", "PATH is a file, not a folder", "the folder PATH may not be opened (permission
// denied)", else "the folder PATH could not be read (<the error>)". Callers add what to do.
std::string FolderProblem(const Error& e, std::string_view path);

// Creates the folder and any missing parents (`mode` less the user's umask); an existing folder
// is fine. A part that exists but is not a folder fails with "mkdir PATH: not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0777);

// Removes one file or empty folder ("remove PATH: ..." on failure).
Status Remove(const std::string& path);
// Removes the path and everything under it (links are removed, not followed); a missing path
// is fine.
Status RemoveAll(const std::string& path);

}  // namespace platform
