// Names of what this program writes as its own, known to every feature that must tell its own
// files from the user's (the skill builder writes the marker; tidy leaves such folders alone).
#pragma once

#include <string_view>

namespace tools {

// The file every skill build leaves in its folder, listing what the build wrote.
inline constexpr std::string_view kSkillFolderMarker = ".corvalen-skill";

// The folder (relative to the working folder) where repaired copies and other outputs go when
// the user names no other.
inline constexpr std::string_view kDefaultOutputFolder = "workspace/outputs";

}  // namespace tools
