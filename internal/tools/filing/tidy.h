// Tidying a folder: the plan that says where every file of a folder would go (by document type,
// vendor, year and topic), which files are exact copies, which generic names get a name built
// from the content, and the optional topic pick of a model server on this computer. Building a
// plan never changes anything on disk; tidy_apply.h carries it out and undoes it.
//
//   auto plan = tools::filing::BuildTidyPlan("/home/me/Downloads", /*deep=*/false, "", "", "");
//   if (plan) std::fputs(tools::filing::FormatTidyPlanText(*plan).c_str(), stdout);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/ledger/folder_helpers.h"

namespace tools {
struct documentParseOutput;
}  // namespace tools

namespace tools::filing {

// ---- Duplicates, generic names, topic rules ------------------------------------------------

// One member of a set of files with the same content.
struct fileFingerprint {
  std::string path;
  int64_t size = 0;
  int64_t modTime = 0;  // nanoseconds since 1970-01-01 UTC
  int nameLen = 0;      // bytes of the name without its folder
  std::string hash;     // lower-case hex SHA-256
};

// Content hash -> every listed file with that content (two or more, in the order given).
using DuplicateSets = std::map<std::string, std::vector<fileFingerprint>>;

// The exact-duplicate sets among the paths. Empty files never take part, and a file whose size
// no other file shares is never read. The first stat or read error is returned unchanged.
platform::Result<DuplicateSets> duplicateSets(const std::vector<std::string>& paths);

// The copy that stays in place: the oldest, then the shortest name, then the smallest
// lower-cased path. Sorts `set` into that order; `set` must not be empty.
fileFingerprint pickDuplicateKeeper(std::vector<fileFingerprint>& set);

// True when the stem of the name (or path) says nothing about the file: scan, IMG_12, document
// (2), Copy of download3, 12345 ... Only one copy marker is removed before the test.
bool HasGenericFilename(std::string_view name);
bool isGenericStem(std::string_view stem);
// The stem trimmed and without one copy marker ("Copy of x", "x - Copy (2)", "x copy").
std::string normalizeGenericStem(std::string_view stem);

// Topic name -> keywords. The name becomes a folder name under "Documents".
using topicRuleSet = std::map<std::string, std::vector<std::string>>;

// The seven built-in topics; built once, never changed.
const topicRuleSet& defaultTopicRules();

// The rules to use: the built-in ones, with every topic of the JSON file at `path` (an object
// of string arrays) put over them by exact name. A blank path gives the built-in rules. Read
// errors come back unchanged, decoding errors as "rules file: ...". A topic whose name is not
// one plain folder name (empty, ".", "..", a path separator or a control character) is refused,
// so that no topic can lead a file out of the tidied folder.
// The file must be a regular file of at most kMaxTopicRulesBytes.
platform::Result<topicRuleSet> loadTopicRules(const std::string& path);
inline constexpr size_t kMaxTopicRulesBytes = 16u << 20;

struct TopicPick {
  std::string topic;                  // empty when no topic reached 3 keyword hits
  std::vector<std::string> keywords;  // the hits, in the topic's keyword order
};

// The topic with the most keyword hits (3 or more) in the first 2100 bytes of the lower-cased
// title + "\n" + text; a keyword counts where it stands as a word, a word ending in "*" where it
// starts one (ledger::findKeyword, the rule of the spending categories too). Ties go to the topic examined
// first (byte order of the names).
TopicPick pickDocumentTopic(std::string_view title, std::string_view text, const topicRuleSet& rules);

// ---- The plan ---------------------------------------------------------------------------------

struct TidyMove {
  std::string From;
  std::string To;
  std::string Reason;
};

struct TidyRename {
  std::string From;  // names without folder
  std::string To;
};

struct TidyPlan {
  std::string Root;
  int64_t FileCount = 0;
  std::vector<TidyMove> Moves;
  std::map<std::string, int64_t> GroupCounts;  // folder relative to Root ("(root)") -> moves
  int64_t LeftAlone = 0;
  std::vector<std::string> Unreadable;
  std::vector<TidyRename> Renames;
  std::map<std::string, std::string> DuplicateOf;  // duplicate path -> kept path
  std::map<std::string, std::string> HowDecided;   // folder relative to Root -> sentence
  std::vector<std::string> ModelTopicHits;
  // Files this program writes as its state or output, left in place: path relative to Root.
  std::vector<std::string> ProgramFiles;
  // Markdown files with their picture folder beside them, and the pictures in it, left in place
  // together: path relative to Root.
  std::vector<std::string> KeptTogether;

  // Appends the move and counts it for its destination folder.
  void addMove(const std::string& from, const std::string& to, const std::string& reason);
  // Sets (replaces) the sentence of a folder.
  void howRel(const std::string& folder, const std::string& sentence);
  // Asks the local model for the topic of every move planned straight into "Documents".
  void fillModelTopics(const std::string& modelURL, const topicRuleSet& rules);
  // Numbers destinations that an earlier move of the plan, or an existing file on disk, already
  // holds: "name (2).ext", "name (3).ext", ...
  void resolveNameClashes();
  // The key of a folder in GroupCounts and HowDecided.
  std::string folderKey(const std::string& folder) const;

  // The plan under root, file_count, moves (null when none), group_counts, left_alone, then
  // unreadable, renames, duplicate_of, how_decided, model_topic_hits, program_files,
  // kept_together when not empty.
  platform::json::Value ToJSON() const;
};

// The moves alone as JSON objects {from, to, reason}; null when there are none.
platform::json::Value tidyMovesJSON(const std::vector<TidyMove>& moves);

// The plan for one folder. `deep` includes subfolders; `rulesPath` extends the topic rules;
// `modelURL` (only a loopback address counts) asks a local model for topics; `packs` is a
// comma list (empty: CORVALEN_PACKS). `names` is the vendor names table (a fresh one when
// null). Listing, rules and duplicate errors fail the plan; unreadable documents are left alone.
// `reuse`, when set, may hand over a parse the caller already made of a file's present content
// (called on the plan's workers at once, with the file's path; null to read the file).
using TidyParseReuse = std::function<std::shared_ptr<const documentParseOutput>(const std::string& path)>;
platform::Result<TidyPlan> BuildTidyPlan(const std::string& root, bool deep, const std::string& rulesPath,
                                         const std::string& modelURL, const std::string& packs,
                                         ledger::VendorNames* names = nullptr,
                                         const TidyParseReuse* reuse = nullptr);

struct TidyDestination {
  std::string folder;  // absolute, below root
  std::string how;     // the how_decided sentence
};

// Where a document of this type goes below root, and why. A vendor whose name differs from one
// met before in the plan by one misread character (OCR) goes into that vendor's folder.
TidyDestination destinationSubfolder(const std::string& root, const std::string& docType,
                                     const std::map<std::string, std::string>& fields,
                                     std::string_view bestText, const topicRuleSet& rules,
                                     ledger::VendorNames* names);

// A name built from the content ("2024-03-15 Acme Corp invoice.pdf", a title), keeping the
// old extension; the old name when the content gives nothing usable, or a title that is no
// confident one (it does not begin with a letter or digit, or is not mostly letters: OCR noise).
std::string suggestContentName(const std::map<std::string, std::string>& fields, const std::string& docType,
                               const std::string& name);

// True when the address parses as a URL whose host is localhost, 127.0.0.1 or ::1.
bool isLocalModelURL(std::string_view address);
// Writes "tidy: local model did not answer (...); using keyword rules only" to standard error,
// the first time in the life of the process only.
void warnModelFallback(const platform::Error& err);
// Asks the model (8 s for the whole exchange) which of the topics the file belongs to; only
// the file's name is sent. True with the topic (as spelled in the list, or "Documents") when
// the answer names one.
bool askLocalModelTopic(const std::string& address, const std::string& filePath,
                        const std::vector<std::string>& topics, std::string* topic);

// True when the file (below the tidied `root`) is one this program writes as its own state or
// output, as BuildTidyPlan leaves them.
bool isProgramFile(const std::string& root, const std::string& path);

namespace internal {
// True when the parse marks the vendor for review (an ambiguous key, or its entity flagged): such
// a vendor names no folder and no file, the document counts as of an unknown vendor.
bool vendorNeedsReview(const documentParseOutput& rec);
}  // namespace internal

// The console preview of a plan. With `applying` (the plan is being carried out right away) it
// leaves out "(nothing has moved yet)" and the "Run again with --apply" line.
std::string FormatTidyPlanText(const TidyPlan& plan, bool applying = false);

}  // namespace tools::filing
