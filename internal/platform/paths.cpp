/*
 * Path helpers for the rest of the program. Some ask stat or lstat about a file. Others work on
 * path text alone through CleanPath, which JoinPath, AbsPath, DirName and RelPath run their
 * results through. WorkingDir, TempDirPath and HomeDir read environment variables first, falling
 * back to system calls.
 */
#include "internal/platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/platform/errno_text.h"
#include "internal/platform/unicode.h"

namespace platform {

// stat follows links, so a dangling link counts as absent, and so does any path stat cannot reach.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the link itself, not at what it points to.
bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return static_cast<uint64_t>(st.st_size);
}

std::string CleanPath(const std::string& path) {
  // The shortest path that names the same place, by text alone: repeated slashes become one,
  // "." parts go, each ".." takes away the part before it (at the root it is dropped; in a
  // relative path with nothing left to take away it stays), and no slash ends the result except
  // the root itself; an empty result is ".".
  if (path.empty()) return ".";
  // dotdot is the length of the prefix that ".." may not remove: 1 for the root slash, otherwise
  // 0, growing past each leading ".." a relative path keeps.
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Backs up to the last slash after the protected prefix. "a/b/.." has w stop at 1 and
      // becomes "a". "a/.." becomes empty and ends as ".". "/a/.." becomes "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A slash goes between parts, but not after a lone root or at the start. For example,
      // "a//./b/../c/" becomes "a/c".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string WorkingDir() {
  // Prefer $PWD when it names the working folder (same device and inode), so paths keep the
  // links the user typed.
  const char* pwd = std::getenv("PWD");
  struct stat a {
  }, b{};
  // $PWD counts only when it is absolute and names the same device and inode as ".", so a stale
  // value falls back to getcwd.
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return pwd;
  }
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // The buffer doubles from 4096 bytes. 2 MiB is the last size tried, and any error other than
    // ERANGE gives an empty string.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string wd = WorkingDir();
  // With the working folder unknown, a relative path stays relative and is only cleaned.
  if (wd.empty()) return CleanPath(path);
  return CleanPath(wd + "/" + path);
}

std::string TempDirPath() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] != '\0') return t;
  return "/tmp";
}

// $HOME comes first, then the password entry of the real user. The result is empty when both fail.
std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Empty sides are dropped. Both empty gives "", unlike CleanPath's ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(std::string(b));
  if (b.empty()) return CleanPath(std::string(a));
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// Trailing slashes are ignored: "a/b/" gives "b", "///" gives "/", and "" gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The text up to and including the last slash is cleaned: "a/b" gives "a", "b" gives ".", "/b"
  // gives "/".
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
  return CleanPath(dir);
}

// The search stops at the last slash: "x.tar.gz" gives ".gz", ".bashrc" gives ".bashrc", and
// "a.b/c" gives "".
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// This one also stops at a backslash and lowercases what it finds.
std::string LowerExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return unicode::ToLower(path.substr(i - 1));
  }
  return "";
}

Result<std::string> RelPath(const std::string& basepath, const std::string& targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // A base of "." compares as empty, so every part of a relative target is left over.
  if (base == ".") base = "";
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) {
    return Error("Rel: can't make " + targpath + " relative to " + basepath, ErrorKind::kInvalid);
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths a part at a time while the parts match. b0 and t0 then mark the start of the
  // first part that differs. For base "/a/b" and target "/a/c/d", b0 and t0 are both 3.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A leftover ".." in the base names a folder the text cannot name back, so there is no answer.
  if (base.compare(b0, bi - b0, "..") == 0 && bi - b0 == 2) {
    return Error("Rel: can't make " + targpath + " relative to " + basepath, ErrorKind::kInvalid);
  }
  if (b0 != bl) {
    // One ".." per remaining base part. For base "a/b/c" and target "a/x", the rest "b/c" has one
    // slash, giving "../.." and then "../../x".
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += "/";
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace platform
