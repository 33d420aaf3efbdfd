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
    const std::string& requested, bool pictures) {
  // A link at the Markdown's name stays a link: the export goes where it leads, with its
  // pictures beside the file the link names.
  auto target = platform::OutputTarget(requested);
  if (!target) return target.error();
  const std::string& mdPath = *target;
  std::string folder = platform::DirName(mdPath);
  if (!platform::IsDirectory(folder)) {
    return platform::PathError("write", requested, platform::FileExists(folder) ? ENOTDIR : ENOENT);
  }
  auto out = std::unique_ptr<stagedMarkdownOutput>(
      new stagedMarkdownOutput(mdPath, MarkdownDirForOutput(mdPath), pictures));
  // A folder of the user's under the picture folder's name is refused before anything is read.
  if (auto ours = internal::pictureFolderIsOurs(out->finalPictures_, out->finalPictures_); !ours) {
    if (pictures) return ours.error();
    // Without pictures nothing goes there: the user's folder is left alone.
    out->finalPictures_.clear();
  }
  // The Markdown and its pictures are built together in one folder beside their place, claimed
  // while this run lives so that another run's sweep leaves it alone; builds that a stopped or
  // killed run left go first (an earlier release built the pictures alone).
  const std::string mdName = platform::BaseName(mdPath);
  platform::RemoveStaleBuildFolders(folder, mdName);
  platform::RemoveStaleBuildFolders(folder, platform::BaseName(MarkdownDirForOutput(mdPath)));
  auto made = platform::MakeClaimedBuildFolder(folder, mdName, requested, &out->stagedClaim_);
  if (!made) return made.error();
  out->staged_ = *made;
  if (pictures) {
    out->stagedPictures_ = platform::JoinPath(out->staged_, platform::BaseName(out->finalPictures_));
    if (auto st = platform::MkdirAll(out->stagedPictures_); !st) return reasonFor(requested, st.error());
  }
  return out;
}

platform::Status stagedMarkdownOutput::Install(std::string_view markdown) {
  const std::string pictureName = platform::BaseName(finalPictures_);
  const std::string mdName = platform::BaseName(mdPath_);
  // The Markdown, whole, in the build beside its pictures.
  {
    const std::string built = platform::JoinPath(staged_, mdName);
    platform::FileDesc f(::open(built.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!f.ok()) return platform::PathError("write", mdPath_, errno);
    if (int e = platform::WriteAll(f.get(), markdown); e != 0)
      return platform::PathError("write", mdPath_, e);
    if (::fsync(f.get()) != 0) return platform::PathError("write", mdPath_, errno);
  }

  // The marker lists every picture the export wrote.
  bool havePictures = false;
  if (!stagedPictures_.empty()) {
    auto entries = platform::ReadDir(stagedPictures_);
    if (!entries) return entries.error();
    std::string marker(kMarkerHead);
    for (const auto& e : *entries) {
      marker += markerName(e.name) + "\n";
      havePictures = true;
    }
    if (havePictures) {
      if (auto st = platform::WriteFileAtomic(
              platform::JoinPath(stagedPictures_, std::string(kPictureFolderMarker)), marker);
          !st) {
        return st.error().kind() == platform::ErrorKind::kStopped ? platform::StoppedWriting() : st.error();
      }
    } else {
      (void)::rmdir(stagedPictures_.c_str());
    }
  }
  if (platform::StopRequested()) return platform::StoppedWriting();

  // The picture folder first, then the Markdown. Without a picture now, an earlier picture
  // folder of ours goes with the same install; a folder that is not ours stays.
  std::vector<std::string> names;
  if (!finalPictures_.empty()) {
    struct stat st {};
    const bool hadFolder = ::lstat(finalPictures_.c_str(), &st) == 0;
    if (havePictures && hadFolder) {
      if (auto ours = internal::pictureFolderIsOurs(finalPictures_, finalPictures_); !ours) return ours;
    }
    if (havePictures || (hadFolder && internal::pictureFolderIsOurs(finalPictures_, finalPictures_)))
      names.push_back(pictureName);
  }
  names.push_back(mdName);
  const std::string newPictures = stagedPictures_;
  auto st = platform::InstallBuild(staged_, names, [&](const std::string& name, const std::string& earlier) {
    if (name != pictureName) return platform::OkStatus();
    if (auto ours = internal::pictureFolderIsOurs(earlier, finalPictures_); !ours) return ours;
    // What a file manager left in the earlier folder stays with the new one.
    if (havePictures) keepFileManagerFiles(earlier, newPictures);
    return platform::OkStatus();
  });
  if (!st) return st;
  staged_.clear();
  return platform::OkStatus();
}

}  // namespace tools::markdown
