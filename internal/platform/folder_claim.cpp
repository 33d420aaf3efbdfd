#include "internal/platform/folder_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/platform/errno_text.h"
#include "internal/platform/strings.h"

namespace platform {

Result<FolderClaim> ClaimFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  FileDesc held(fd);
  // A lock of the open folder itself: it needs no file written anywhere (the folder may be
  // read-only), and it belongs to this descriptor alone, so a second claim in the same process
  // conflicts as well.
  while (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return Error(path + " is claimed by another holder", ErrorKind::kClaimed);
    return PathError("lock", path, err);
  }
  return FolderClaim(std::move(held), path);
}

namespace {

// "MAJ:MIN:INODE" of a lock table line: major and minor in hex, the inode in decimal.
bool parseLockDevice(std::string_view text, unsigned* maj, unsigned* min, unsigned long long* ino) {
  std::vector<std::string> parts = SplitOn(text, ":");
  if (parts.size() != 3) return false;
  char* end = nullptr;
  *maj = static_cast<unsigned>(std::strtoul(parts[0].c_str(), &end, 16));
  if (parts[0].empty() || *end != '\0') return false;
  *min = static_cast<unsigned>(std::strtoul(parts[1].c_str(), &end, 16));
  if (parts[1].empty() || *end != '\0') return false;
  *ino = std::strtoull(parts[2].c_str(), &end, 10);
  return !parts[2].empty() && *end == '\0';
}

}  // namespace

FolderClaimHolder WhoClaimsFolder(const std::string& path) {
  FolderClaimHolder out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  auto table = ReadFilePrefix("/proc/locks", 4u << 20);
  if (!table) return out;
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters carry "->" and are
  // skipped. A file system whose file numbers the table gives differently from the folder's
  // own (some keep several device numbers) is matched by the inode alone when only one lock
  // has it.
  pid_t exact = 0, byInode = 0;
  int inodeMatches = 0;
  for (const auto& line : SplitOn(*table, "\n")) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (!parseLockDevice(f[5], &maj, &min, &ino)) continue;
    if (ino != static_cast<unsigned long long>(st.st_ino)) continue;
    pid_t pid = static_cast<pid_t>(std::atol(std::string(f[4]).c_str()));
    if (pid <= 0) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev)) exact = pid;
    byInode = pid;
    inodeMatches++;
  }
  out.pid = exact != 0 ? exact : (inodeMatches == 1 ? byInode : 0);
  if (out.pid != 0) {
    auto comm = ReadFilePrefix("/proc/" + std::to_string(out.pid) + "/comm", 256);
    if (comm) out.command = Trimmed(*comm);
  }
  return out;
}

}  // namespace platform
