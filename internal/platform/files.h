// Files: whole-file reads and writes, safe replacement, and temporary files and folders named
// "corvalen-..." in the system temporary folder that remove themselves.
//
//   auto data = platform::ReadFile(path);              // Result<std::string>
//   auto st = platform::WriteFileAtomic(out, bytes);   // temp name in the same folder, then rename
//   platform::TempDir dir;                             // removed with everything in it at scope end
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

// The whole file. Errors read like "open PATH: no such file or directory" (kind "not_found"
// when it does not exist).
Result<std::string> ReadFile(const std::string& path);
// At most `limit` bytes from the start of the file; `truncated` tells whether more followed.
Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* truncated = nullptr);

// Writes the bytes in place (creating or truncating). Use WriteFileAtomic when the file may
// already hold something worth keeping.
Status WriteFile(const std::string& path, std::string_view data);
// Writes to a temporary name beside `path`, flushes, then renames over `path`, so a reader sees
// the old file or the new one, never half of either. The temporary is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Renames `from` to `to` only when `to` does not exist (kind "exists" otherwise); never
// replaces a file.
Status RenameNoReplace(const std::string& from, const std::string& to);

bool FileExists(const std::string& path);   // anything at the path (follows links)
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// Size in bytes, or an error.
Result<uint64_t> FileSize(const std::string& path);

// The path made absolute against the working folder and cleaned ("a/../b" -> "b"), without
// touching the disk.
std::string AbsPath(const std::string& path);
// Lexical clean: no "." parts, ".." folded where possible, no doubled or final "/".
std::string CleanPath(const std::string& path);
// The working folder, empty when it cannot be read.
std::string WorkingDir();
// The system temporary folder ($TMPDIR, else /tmp).
std::string TempDirPath();
// The user's home folder ($HOME, else the password database), empty when unknown.
std::string HomeDir();

// A new empty file "corvalen-<prefix>-XXXXXX<suffix>" in the temporary folder, removed when the
// object goes (unless Release is called).
class TempFile {
 public:
  explicit TempFile(std::string_view prefix = "tmp", std::string_view suffix = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Keeps the file on disk and forgets it.
  std::string Release();

 private:
  std::string path_;
};

// A new folder "corvalen-<prefix>-XXXXXX" in the temporary folder, removed with its contents when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace platform
