// The export commands' shared pieces: the document list that `skill` and `train` read from their
// arguments, and the skill folder as a ZIP archive for the /v1/skill route.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace vasquil {

// Each non-blank argument, trimmed: a folder becomes its direct files in name order (no
// subfolders, no dot-files), anything else stays. A path that cannot be examined is the error.
platform::Result<std::vector<std::string>> expandSkillInputs(const std::vector<std::string>& args);

// The whole skill folder as ZIP bytes: every file under "<folder name>/...", Deflate, with its
// modification time. The first file that cannot be added is the error.
platform::Result<std::string> zipSkillFolder(const std::string& folder);

}  // namespace vasquil
