// The `markdown -o` output: a Markdown file and its picture folder ("report.md" with
// "report_images" beside it), replaced together or not at all. Both are built in one claimed
// folder beside their place (".report.md.build-XXXXXX"); only when both are whole are they put
// in place (platform::InstallBuild: the picture folder, then the Markdown, each earlier one kept
// in the build until the last rename), with plain renames that every disk has. A stopped,
// failed or killed export leaves the earlier export as it was (a kill's build is put right by
// the next run); a good one leaves nothing of the earlier pictures. A link at the Markdown's
// name stays a link: the export goes beside the file it names. The picture folder carries a marker listing
// what the export wrote; a folder of that name without it is the user's and is refused, untouched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace tools::markdown {

class stagedMarkdownOutput {
 public:
  ~stagedMarkdownOutput();
  stagedMarkdownOutput(const stagedMarkdownOutput&) = delete;
  stagedMarkdownOutput& operator=(const stagedMarkdownOutput&) = delete;

  // Checks the place and makes the private picture folder (none when `pictures` is off).
  // Refusals (kind "exists"): a picture folder of that name that this program did not write,
  // or that holds files its export did not write, or a link or file in its place. A folder of
  // the Markdown file that does not exist: "write PATH: no such file or directory".
  static platform::Result<std::unique_ptr<stagedMarkdownOutput>> Prepare(const std::string& mdPath,
                                                                         bool pictures);

  // The folder the export writes its pictures into; empty when pictures are off.
  const std::string& picturesDir() const { return stagedPictures_; }
  // The link prefix of the pictures: the final picture folder's base name.
  std::string linkPrefix() const;
  // The picture folder the Markdown links to once installed.
  const std::string& finalPicturesDir() const { return finalPictures_; }

  // Writes the Markdown and puts it and the pictures in place. Without a picture written, an
  // earlier picture folder of ours goes (after the Markdown is in place). After a stop: kind
  // "stopped", nothing changed.
  platform::Status Install(std::string_view markdown);

 private:
  stagedMarkdownOutput(std::string mdPath, std::string finalPictures, bool pictures)
      : mdPath_(std::move(mdPath)), finalPictures_(std::move(finalPictures)), pictures_(pictures) {}

  std::string mdPath_;
  std::string finalPictures_;
  bool pictures_ = false;
  std::string staged_;          // the build folder of the Markdown and its pictures, removed unless installed
  std::string stagedPictures_;  // the picture folder inside it; empty when pictures are off
  platform::FileDesc stagedClaim_;  // the build's claim while it is being built
};

// The marker file of a picture folder the export wrote.
inline constexpr std::string_view kPictureFolderMarker = ".corvalen-pictures";

namespace internal {
// Ok when the folder may be replaced by a new export: it holds our marker and nothing but
// regular files that the marker lists (or nothing at all). Refusals name `shown`.
platform::Status pictureFolderIsOurs(const std::string& dir, const std::string& shown);
}  // namespace internal

}  // namespace tools::markdown
