// The export commands' shared pieces: the document list that `skill` and `train` read from their
// arguments, and the skill folder as a ZIP archive for the /v1/skill route.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace vasquil {

// The documents of the arguments: each non-blank argument, trimmed; a folder becomes its
// direct files in name order (no subfolders, no dot-files), anything else stays. A path that
// cannot be examined is the error. With them the folders that were listed; the file `output`
// names (when it exists) is left out of every folder listing.
struct exportInputs {
  std::vector<std::string> paths;
  std::vector<std::string> folders;
};
platform::Result<exportInputs> expandExportInputs(const std::vector<std::string>& args,
                                                  const std::string& output);

// "output PATH is one of the inputs" when the output file is one of the documents (same device
// and inode), "output PATH is inside the folder DIR that is being read" when it would be listed.
platform::Status refuseOutputAmongInputs(const std::string& output, const exportInputs& in);

// "input PATH is inside FOLDER, which the build replaces" when a document or listed folder lies
// inside `folder` (an existing skill folder that a build replaces whole).
platform::Status refuseInputsInsideFolder(const std::string& folder, const exportInputs& in);

// The whole skill folder as ZIP bytes: every file under "<name>/..." whatever the folder is
// called (a skill still in its private build folder), Deflate, with its modification time. The
// first file that cannot be added is the error.
platform::Result<std::string> zipSkillFolderAs(const std::string& folder, const std::string& name);

}  // namespace vasquil
