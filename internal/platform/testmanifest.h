// A test helper: what a folder holds, to compare before and after a command. Every entry below
// the folder is listed by the bytes of its path ("/" between the parts); a file with the SHA-256
// of its content, a folder as "folder", a link as "link -> TARGET", anything else as "other".
//
//   auto before = platform::testfiles::FolderManifest(dir);
//   ... run the command ...
//   EXPECT_EQ(platform::testfiles::FolderManifest(dir), before);
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/hash.h"

namespace platform::testfiles {

inline void addToManifest(const std::string& dir, const std::string& prefix, int depth,
                          std::map<std::string, std::string>* out) {
  auto entries = ReadDir(dir);
  if (!entries || depth > 64) {
    (*out)[prefix + "?"] = "unreadable";
    return;
  }
  for (const auto& e : *entries) {
    std::string path = JoinPath(dir, e.name);
    std::string rel = prefix + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      (*out)[rel] = "vanished";
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      (*out)[rel] = "link -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[rel] = "folder";
      addToManifest(path, rel + "/", depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      auto h = FileSHA256Hex(path, 1u << 30);
      (*out)[rel] = h ? *h : "unreadable";
    } else {
      (*out)[rel] = "other";
    }
  }
}

inline std::map<std::string, std::string> FolderManifest(const std::string& root) {
  std::map<std::string, std::string> out;
  addToManifest(root, "", 0, &out);
  return out;
}

}  // namespace platform::testfiles
