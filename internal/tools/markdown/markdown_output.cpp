#include "internal/tools/markdown/markdown_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/markdown/markdown_bundle.h"

namespace tools::markdown {
namespace {

constexpr std::string_view kMarkerHead =
    "Pictures written by Corvalen's Markdown export. A new export replaces this folder whole.\n";
// A picture folder holds at most a few hundred pictures; one that holds far more is not ours.
constexpr size_t kMaxPictureFolderEntries = 100000;
constexpr size_t kMaxMarkerBytes = 8u << 20;

platform::Error notOurPictureFolder(const std::string& dir) {
  return platform::Error(
      fmt::format("{} already exists and was not written by Corvalen's Markdown export; nothing was "
                  "changed (move it away, or choose another -o)",
                  dir),
      platform::ErrorKind::kExists);
}

platform::Error notOnlyOurPictures(const std::string& dir, const std::string& name) {
  return platform::Error(
      fmt::format("{} holds {}, which the export did not write; nothing was changed (move it out of "
                  "the picture folder, or choose another -o)",
                  dir, platform::Quote(name)),
      platform::ErrorKind::kExists);
}

// A name on one line of the marker: "%", control characters and DEL as "%XX".
std::string markerName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// What a file manager leaves in a folder it showed: kept across a new export, never the user's.
bool isFileManagerFile(std::string_view name) {
  return name == ".DS_Store" || name == ".directory" || name == "Thumbs.db";
}

// Moves the file managers' files of the earlier picture folder `from` into the new one `to`.
void keepFileManagerFiles(const std::string& from, const std::string& to) {
  auto entries = platform::ReadDir(from);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_regular && isFileManagerFile(e.name))
      (void)platform::RenameNoReplace(platform::JoinPath(from, e.name), platform::JoinPath(to, e.name));
  }
}

bool renameExchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// An error of a step on a temporary, told as one on the output itself: "write PATH: REASON".
platform::Error reasonFor(const std::string& path, const platform::Error& e) {
  const std::string& msg = e.message();
  size_t colon = msg.rfind(": ");
  std::string reason = colon == std::string::npos ? msg : msg.substr(colon + 2);
  return platform::Error("write " + path + ": " + reason, e.kind());
}

}  // namespace

namespace internal {

platform::Status pictureFolderIsOurs(const std::string& dir, const std::string& shown) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::OkStatus();
  if (!S_ISDIR(st.st_mode)) return notOurPictureFolder(shown);
  auto entries = platform::ReadDir(dir);
  if (!entries || entries->size() > kMaxPictureFolderEntries) return notOurPictureFolder(shown);
  if (entries->empty()) return platform::OkStatus();
  std::string markerPath = platform::JoinPath(dir, std::string(kPictureFolderMarker));
  if (::lstat(markerPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notOurPictureFolder(shown);
  auto marker = platform::ReadRegularFile(markerPath, kMaxMarkerBytes);
  if (!marker || marker->rfind(kMarkerHead, 0) != 0) return notOurPictureFolder(shown);
  std::set<std::string, std::less<>> listed;
  for (auto line : platform::SplitOn(std::string_view(*marker).substr(kMarkerHead.size()), "\n")) {
    if (!line.empty()) listed.insert(std::string(line));
  }
  for (const auto& e : *entries) {
    if (e.name == kPictureFolderMarker) continue;
    if (e.is_regular && isFileManagerFile(e.name)) continue;
    // Only plain files the export wrote: a link, a folder or an unlisted name is the user's.
    if (!e.is_regular || e.is_link || e.is_dir || listed.count(markerName(e.name)) == 0)
      return notOnlyOurPictures(shown, e.name);
  }
  return platform::OkStatus();
}

}  // namespace internal

stagedMarkdownOutput::~stagedMarkdownOutput() {
  if (!staged_.empty()) (void)platform::RemoveAll(staged_);
}

std::string stagedMarkdownOutput::linkPrefix() const { return platform::BaseName(finalPictures_); }

platform::Result<std::unique_ptr<stagedMarkdownOutput>> stagedMarkdownOutput::Prepare(
    const std::string& mdPath, bool pictures) {
  std::string folder = platform::DirName(mdPath);
  if (!platform::IsDirectory(folder)) {
    return platform::PathError("write", mdPath, platform::FileExists(folder) ? ENOTDIR : ENOENT);
  }
  auto out = std::unique_ptr<stagedMarkdownOutput>(
      new stagedMarkdownOutput(mdPath, MarkdownDirForOutput(mdPath), pictures));
  // A folder of the user's under the picture folder's name is refused before anything is read.
  if (auto ours = internal::pictureFolderIsOurs(out->finalPictures_, out->finalPictures_); !ours) {
    if (pictures) return ours.error();
    // Without pictures nothing goes there: the user's folder is left alone.
    out->finalPictures_.clear();
  }
  if (!pictures) return out;
  // The build folder is claimed while this run lives, so another run's sweep leaves it alone.
  removeStaleBuildFolders(platform::DirName(out->finalPictures_), platform::BaseName(out->finalPictures_));
  auto made = platform::MakeClaimedBuildFolder(folder, platform::BaseName(out->finalPictures_), mdPath,
                                               &out->stagedClaim_);
  if (!made) return made.error();
  out->staged_ = *made;
  return out;
}

platform::Status stagedMarkdownOutput::Install(std::string_view markdown) {
  // The Markdown, whole, under a temporary name beside its file.
  auto tmp = platform::TemporaryBeside(mdPath_);
  if (!tmp) return reasonFor(mdPath_, tmp.error());
  mdTemp_ = std::move(*tmp);
  if (int e = platform::WriteAll(mdTemp_.fd(), markdown); e != 0)
    return platform::PathError("write", mdPath_, e);
  if (auto st = mdTemp_.Sync(mdPath_); !st) return st;

  // The marker lists every picture the export wrote.
  bool havePictures = false;
  if (!staged_.empty()) {
    auto entries = platform::ReadDir(staged_);
    if (!entries) return entries.error();
    std::string marker(kMarkerHead);
    for (const auto& e : *entries) {
      marker += markerName(e.name) + "\n";
      havePictures = true;
    }
    if (havePictures) {
      if (auto st = platform::WriteFileAtomic(platform::JoinPath(staged_, std::string(kPictureFolderMarker)),
                                              marker);
          !st) {
        return st.error().kind() == platform::ErrorKind::kStopped ? platform::StoppedWriting() : st.error();
      }
    }
  }
  if (platform::StopRequested()) return platform::StoppedWriting();

  if (!havePictures) {
    // No picture now: the Markdown goes in, then an earlier picture folder of ours goes.
    if (auto put = mdTemp_.PutInPlace(mdPath_); !put) return put;
    if (!finalPictures_.empty() && platform::FileExists(finalPictures_) &&
        internal::pictureFolderIsOurs(finalPictures_, finalPictures_)) {
      // Moved aside first, so the name is free at once even if the removal is cut short.
      if (!staged_.empty() && renameExchange(staged_, finalPictures_)) {
        (void)::rmdir(finalPictures_.c_str());
      } else {
        (void)platform::RemoveAll(finalPictures_);
      }
    }
    return platform::OkStatus();
  }

  // Both in place one right after the other: the picture folder exchanged with the earlier one
  // (or renamed in when there was none), then the Markdown. Should the Markdown fail, the
  // earlier pictures are exchanged back, so the earlier export stays whole.
  struct stat st {};
  bool hadFolder = ::lstat(finalPictures_.c_str(), &st) == 0;
  if (hadFolder) {
    if (auto ours = internal::pictureFolderIsOurs(finalPictures_, finalPictures_); !ours) return ours;
    if (!renameExchange(staged_, finalPictures_)) return platform::PathError("rename", finalPictures_, errno);
    // What was there is checked again now that it is out of the way: it may have changed since
    // the first look. A folder that is no longer ours goes back untouched.
    if (auto ours = internal::pictureFolderIsOurs(staged_, finalPictures_); !ours) {
      (void)renameExchange(staged_, finalPictures_);
      return ours;
    }
  } else {
    if (auto r = platform::RenameNoReplace(staged_, finalPictures_); !r) {
      return r.error().kind() == platform::ErrorKind::kExists ? notOurPictureFolder(finalPictures_)
                                                              : r.error();
    }
  }
  if (auto put = mdTemp_.PutInPlace(mdPath_); !put) {
    if (hadFolder) {
      (void)renameExchange(staged_, finalPictures_);
    } else {
      (void)::rename(finalPictures_.c_str(), staged_.c_str());
    }
    return put;
  }
  if (!hadFolder) staged_.clear();
  // `staged_` now holds the earlier pictures; the destructor removes them, but what a file
  // manager left there stays with the folder.
  if (hadFolder) keepFileManagerFiles(staged_, finalPictures_);
  return platform::OkStatus();
}

}  // namespace tools::markdown
