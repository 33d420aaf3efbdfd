/*
 * Checks and identifies the paths an export reads and writes. identityOf reduces a path to its
 * device and inode. checkDocumentInput lets through regular files and paths that cannot be
 * examined. writeExportFile writes output atomically and rewrites failures so they name the target
 * rather than the writer's temporary file.
 */
#include "internal/tools/markdown/export_paths.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/tools/extract/regular_file.h"

namespace tools::markdown {

std::optional<fileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  // An empty path gives no identity without any system call; stat follows links, so two spellings
  // of one file give equal identities.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

platform::Status checkDocumentInput(const std::string& path) {
  struct stat st {};
  // A failed stat is passed as Ok on purpose: the reader that opens the path next reports the real
  // reason.
  if (::stat(path.c_str(), &st) != 0) return platform::OkStatus();
  if (S_ISREG(st.st_mode)) return platform::OkStatus();
  // The readers' own refusal, so that every command says it in the same words.
  std::optional<platform::Error> refused = extract::refuseNonRegularFile(path);
  // When the shared refusal yields no error, this fallback message keeps the same shape.
  std::string message = refused ? refused->message() : path + " is not a regular file, and was not read";
  return platform::Error(std::move(message), S_ISDIR(st.st_mode) ? platform::ErrorKind::kIsDirectory
                                                                 : platform::ErrorKind::kNotRegular);
}

platform::Status writeExportFile(const std::string& path, std::string_view data) {
  // Checked first so a folder target fails as "write PATH: ..." with EISDIR, before any temporary
  // file is made.
  if (platform::IsDirectory(path)) return platform::PathError("write", path, EISDIR);
  auto st = platform::WriteFileAtomic(path, data);
  if (st) return st;
  // The writer's message names its temporary file; keep only the reason, after the last ": ".
  const std::string& msg = st.error().message();
  // For a message "a: b: denied", rfind finds the last ": " and the reason is "denied"; a message
  // without ": " is kept whole.
  size_t colon = msg.rfind(": ");
  std::string reason = colon == std::string::npos ? msg : msg.substr(colon + 2);
  return platform::Error("write " + path + ": " + reason, st.error().kind());
}

}  // namespace tools::markdown
