// Skill folders for AI assistants: SKILL.md (front matter, contents table), one reference file
// per section or page range of each document (each within 5000 words), the documents' pictures
// with an index, and Touchstone measurements as data files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/tools/markdown/markdown_export.h"

namespace tools::markdown {

struct skillRef {
  std::string slug;
  std::string title;
  std::string body;
};

struct docGroup {
  std::string title;
  std::vector<skillRef> refs;
};

// Builds "<outDir>/<sanitised name>" and returns its path. The build is made in a private folder
// beside that place which replaces it whole at the end, so nothing of an earlier build stays,
// and a failed build leaves the earlier folder as it was. Only an empty folder, or a skill folder
// this program built that holds nothing but what its build wrote, is replaced: every build
// leaves the file ".corvalen-skill", which lists what it wrote. Any other folder there is refused,
// untouched: "OUT/NAME already exists and is not a skill folder built by Corvalen; ..." (also one
// that only looks like a build), or for a build with files added since, "OUT/NAME holds "FILE",
// which the build of that skill did not write; ..." (kind "exists"). Errors: "at least one document path
// is required", "skill name is required", "%s: %w" for a document that cannot be read, "no
// readable documents", and file-system errors.
// With several documents that carry pictures, each document's pictures go into its own folder
// under "images" so that equal picture names never overwrite each other.
platform::Result<std::string> BuildSkillFolder(const std::vector<std::string>& paths, const std::string& name,
                                               const std::string& description, const std::string& outDir,
                                               bool noImages, bool noOCR);

// A skill built in its private folder (".<name>.build-XXXXXX" in the output folder) and not yet
// in its place: a caller can read it (the web route zips it) before Install puts it there. The
// private folder is removed when the object goes without being installed.
class stagedSkillFolder {
 public:
  stagedSkillFolder(std::string path, std::string finalPath, std::string name, platform::FileDesc claim)
      : path_(std::move(path)),
        finalPath_(std::move(finalPath)),
        name_(std::move(name)),
        claim_(std::move(claim)) {}
  ~stagedSkillFolder();
  stagedSkillFolder(const stagedSkillFolder&) = delete;
  stagedSkillFolder& operator=(const stagedSkillFolder&) = delete;

  const std::string& path() const { return path_; }
  const std::string& finalPath() const { return finalPath_; }
  // The sanitised skill name, the folder's name once installed.
  const std::string& name() const { return name_; }
  // Replaces "<outDir>/<name>" whole with this build; returns that path.
  platform::Result<std::string> Install();

 private:
  std::string path_;
  std::string finalPath_;
  std::string name_;
  platform::FileDesc claim_;  // the build folder's claim, held while it is being built
};

// BuildSkillFolder without the last step, with the same errors.
platform::Result<std::unique_ptr<stagedSkillFolder>> StageSkillFolder(const std::vector<std::string>& paths,
                                                                      const std::string& name,
                                                                      const std::string& description,
                                                                      const std::string& outDir,
                                                                      bool noImages, bool noOCR);

std::vector<skillRef> skillRefsFromMarkdown(std::string_view markdown, const std::string& stem);
bool skillMarkdownUsePageSplit(std::string_view markdown);
std::vector<MarkdownSection> mergeSkillSections(const std::vector<MarkdownSection>& sections, int minWords,
                                                int maxWords);
std::vector<skillRef> splitByPagesOrSize(std::string_view markdown, const std::string& stem);
// The trimmed text cut at blank lines into pieces of at most `limit` words; a paragraph over the
// limit stays whole as its own piece.
std::vector<std::string> splitByWordLimit(std::string_view text, int limit);

// Lower-case, runs outside [a-z0-9] to "-", "-" trimmed; "section" when empty, at most 60 bytes.
std::string slugify(std::string_view text);
// slugify without the fallback and the cut.
std::string sanitizeSkillName(std::string_view text);
// One line, "|" as "/", white space collapsed, cut at 160 bytes with "…".
std::string tableCellOneLine(std::string_view text);
std::string firstSentenceFromRef(std::string_view title, std::string_view body);

struct skillCoverage {
  int refWords = 0;
  int markdownWords = 0;
  std::string hint;
  bool warn = false;
};
skillCoverage measureSkillWordCoverage(std::string_view markdown, const std::vector<skillRef>& refs);
// "pages after N" for the last page marker, "unknown" without one.
std::string missingPageRangeFromMarkdown(std::string_view markdown);

// A value for SKILL.md's front matter: control characters (line feeds among them) and line
// separators become spaces, the result trimmed, so a value can never start a key of its own.
std::string frontMatterValue(std::string_view text);

// The file name without folder and extension.
std::string documentStem(std::string_view path);

}  // namespace tools::markdown
