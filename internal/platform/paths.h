// Paths: pieces and clean forms of a path by its text alone, the few lookups of what stands at
// a path, and the folders every run starts from (working, temporary, home). Nothing here
// writes.
//
//   platform::JoinPath("a/b", "../c")     // "a/c"
//   platform::RelPath("a/b", "a/c")       // "../c"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

// Path pieces: Join puts one "/" between the parts, skips empty parts and cleans the result
// (CleanPath); Base of "" is "." and of "/" is "/"; Dir is cleaned; Ext is the suffix from the last
// "." of the last element ("" when none).
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
std::string Ext(std::string_view path);
// The extension in lower case, for choosing a reader or a content type by name: the text from
// the last "." of the last path piece ("/" and "\\" both end a piece, as names from other
// systems carry them); empty when there is none. "Scan.PDF" gives ".pdf".
std::string LowerExt(std::string_view path);
// `target` relative to `base` ("../c" for base "a/b" and target "a/c"), by text alone, both
// cleaned first; fails when one is absolute and the other not, or when the part of `base` left
// to climb out of starts with "..".
Result<std::string> RelPath(const std::string& base, const std::string& target);

bool FileExists(const std::string& path);  // anything at the path (follows links)
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsSymlink(const std::string& path);  // the path itself is a link (false when it cannot be inspected)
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

}  // namespace platform
