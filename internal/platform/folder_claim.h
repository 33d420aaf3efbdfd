// A claim on a folder that one holder at a time gets and keeps for as long as it lives: a lock
// on the folder itself, which the kernel drops when the holding process ends, however it ends,
// so a crash never leaves a stale claim. Two claims of one folder conflict whether they come
// from two processes or from one, and whatever path names the folder.
//
//   auto claim = platform::ClaimFolder("/home/me/Inbox");
//   if (!claim && platform::Is(claim.error(), platform::ErrorKind::kClaimed)) { /* FolderClaimHolder says who
//   */ }
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace platform {

class FolderClaim {
 public:
  FolderClaim(FileDesc fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FolderClaim(FolderClaim&&) noexcept = default;
  FolderClaim& operator=(FolderClaim&&) noexcept = default;
  // The folder as it was named when claimed.
  const std::string& path() const { return path_; }

 private:
  FileDesc fd_;  // the locked descriptor; closing it ends the claim
  std::string path_;
};

// Claims the folder without waiting. A folder another holder has claimed fails with kind
// "claimed" ("PATH is claimed by another holder"); a folder that cannot be opened fails with the
// open error.
Result<FolderClaim> ClaimFolder(const std::string& path);

// The process that holds the claim on the folder, as the kernel's lock table tells it: its id
// and command name, or an id of 0 when it cannot be told (the table unreadable, or the lock
// taken and dropped meanwhile).
struct FolderClaimHolder {
  pid_t pid = 0;
  std::string command;
};
FolderClaimHolder WhoClaimsFolder(const std::string& path);

}  // namespace platform
