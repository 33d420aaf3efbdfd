/*
 * Folder helpers over POSIX calls. ReadDir lists a folder through an opened descriptor, takes each
 * entry's kind from the directory entry or, when the file system leaves it unknown, from fstatat,
 * and sorts the result by name. MkdirAll recurses up the path so parents are made before children.
 * Remove and RemoveAll delete one entry or a tree, and FolderProblem turns an error's kind into a
 * sentence.
 */
#include "internal/platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/platform/errno_text.h"

namespace platform {

std::string FolderProblem(const Error& e, std::string_view path) {
  const std::string p(path);
  if (Is(e, ErrorKind::kNotFound)) return "the folder " + p + " does not exist";
  if (Is(e, ErrorKind::kNotDirectory)) return p + " is a file, not a folder";
  if (Is(e, ErrorKind::kPermission)) return "the folder " + p + " may not be opened (permission denied)";
  return "the folder " + p + " could not be read (" + e.message() + ")";
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  // Without O_DIRECTORY a plain file opens here, and it is fdopendir that then fails, reported as
  // "list folder PATH".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return PathError("list folder", path, e);
  }
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on error; clearing errno first is what tells them
    // apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return PathError("list folder", path, e);
      }
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW keeps a link reported as a link; if fstatat fails, or the entry is of
      // another kind, all three flags stay false.
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else if (S_ISLNK(st.st_mode))
          type = DT_LNK;
        else if (S_ISREG(st.st_mode))
          type = DT_REG;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_link = type == DT_LNK;
    e.is_regular = type == DT_REG;
    out.push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  // i drops trailing slashes and j stops just after the last remaining slash, so "a/b/c/" makes
  // "a/b" first, and "/a" (j = 1) stops at the root.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // A mkdir that failed because the folder exists by now, made meanwhile by another process,
    // still counts as success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, e);
  }
  return OkStatus();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return OkStatus();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return OkStatus();
  int e2 = errno;
  // Report the error that fits what is there: rmdir's, unless it failed because the path is not
  // a folder, in which case unlink's error is the one that tells why the file stayed.
  if (e2 != ENOTDIR) e = e2;
  return PathError("remove", path, e);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // The error code's value is used as an errno number for both the text and the kind.
  if (ec) return Error("unlinkat " + path + ": " + ErrnoText(ec.value()), ErrnoKind(ec.value()));
  return OkStatus();
}

}  // namespace platform
