// Carrying out a tidy plan and undoing it. Before the first file moves, an undo record
// (".corvalen-undo-<local time>.json") listing every move with its content hash and every
// folder the moves create is written into the tidied folder. Files only ever move inside that
// folder and never replace anything; undo moves back only what its record lists and what is
// still exactly as it was moved, or nothing at all.
//
//   auto applied = tools::filing::ApplyTidyPlan(&plan);      // prints "moved ..." and "Applied ..."
//   if (!applied.error) { /* later */ auto st = tools::filing::UndoTidy(applied.undoPath); }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/filing/tidy.h"

namespace tools::filing {

struct TidyUndoMove {
  std::string From;
  std::string To;
  std::string Sha256;
  std::string Reason;
};

struct TidyUndoRecord {
  std::string Root;
  std::string CreatedAt;  // RFC 3339, local time, whole seconds
  std::string UndoneAt;   // set by a completed undo; "undone_at", left out when empty
  std::vector<TidyUndoMove> Moves;
  std::vector<std::string> CreatedDirs;  // byte order

  // root, created_at, moves ({from, to, sha256, reason when not empty}), created_dirs (null
  // when empty). A path that is not valid UTF-8 (which the text form would change) also goes
  // byte for byte as Base64 under "root_base64", "from_base64", "to_base64", and
  // "created_dirs_base64" (one entry per folder); reading prefers those.
  platform::json::Value ToJSON() const;
};

struct TidyApplyResult {
  std::string undoPath;              // empty when nothing was to be done or nothing was written
  int64_t moved = 0;                 // moves carried out
  std::vector<std::string> skipped;  // sources not moved: no longer the file the plan named
  std::optional<platform::Error> error;
};

// Applies the plan: hashes every source, writes the undo record, then moves file by file,
// printing "moved NAME -> DEST" per move and "Applied N moves. Undo file: PATH" to standard
// output. No plan or no moves: nothing happens. Before anything is written every move is
// checked: source and destination inside the plan's root (no symbolic link on the way out of
// it) and no file at the destination. A failure after the record was written returns the
// record's path and the moves done so far with the error; nothing is rolled back, and the
// record is rewritten to list only the moves done (removed, with no path returned, when none
// was). Each move checks, through the folder descriptor it moves by, that the entry is still the
// regular file that was hashed (same device and inode); anything else in its place (a link, a
// file put there since) is skipped with "tidy: skipped PATH: ..." on standard error and listed
// in `skipped`, the record then lists only the moves done, and the closing line reads "Applied N
// moves, skipped M. Undo file: PATH" (or "Nothing moved: skipped M moves.").
// A folder that a running watch holds (platform::ClaimFolder) is refused before anything is
// written: "ROOT is being watched by process PID; ..." (kind "claimed"); the watch itself, which
// holds the claim, says so with `watchHoldsRoot`. A source that changed since it was hashed (its
// size or time) is skipped like an exchanged one, and a file on another disk than its
// destination is skipped with a word ("tidy: skipped PATH: it is on another disk ..."); the
// apply goes on with the others.
TidyApplyResult ApplyTidyPlan(const TidyPlan* plan, bool watchHoldsRoot = false);

// Nothing when no running watch holds the folder; else the refusal ApplyTidyPlan gives.
platform::Status checkFolderNotWatched(const std::string& root);

// Why the move could not be carried out as things stand, without writing anything: it leaves
// the root, a folder on its way is a link or a file ("DIR is a link, not a folder"), the
// destination exists, or a folder it writes in is not writable ("cannot write in DIR: ...").
// Nothing when none of these holds.
std::optional<std::string> tidyMoveObstacle(const std::string& root, const TidyMove& move);

// The folders between root (excluded) and the destination's folder (included) that do not
// exist yet, nearest the root first.
std::vector<std::string> plannedNewDirs(const std::string& root, const std::string& dest);

// Undo records are read only up to this size, and apply writes none larger: a plan whose record
// would pass it is refused before anything moves ("refusing to tidy: the undo record of N moves
// would be larger than 256 MiB; tidy the folder in parts"). About a million moves of long names.
inline constexpr size_t kMaxUndoRecordBytes = 256u << 20;

// Refuses an apply of the folder from its listing alone, before the plan reads a document, when
// the undo record of its files would be larger than kMaxUndoRecordBytes: each file counted as a
// move whose destination holds the folder and the file's name (as every destination does), with
// its content hash and the record's own text around them. "refusing to tidy: the undo record of
// about N moves would be larger than 256 MiB; tidy the folder in parts" (kind "too_large"); a
// listing failure is left to the plan.
platform::Status checkUndoRecordFits(const std::string& root, bool deep);
namespace internal {
// The same with another limit, for tests.
platform::Status checkUndoRecordFits(const std::string& root, bool deep, uint64_t limit);
}  // namespace internal

// Moves back every file of the record that is as tidy left it, last first, then removes the
// created folders that are empty; prints "Undo complete (N files restored)." A file changed
// since (or whose original spot is taken) stays where it is: the others go back, "Undo restored
// N files." is printed, the record is rewritten to list only the ones that stayed, and the error
// names each of them. When none can go back, the first one's refusal moves nothing. A record
// undone already is refused with "undo refused: this tidy was already undone (DATE). Nothing was
// moved." Only a file named like our records (isUndoRecordName) is read, and moves that do not
// lie inside the folder holding the record are refused. A move that never happened (nothing at
// `to`, the recorded content still at `from`, as after an interrupted apply) is skipped; a
// source folder removed since the apply is made again. A completed undo marks the record
// ("undone_at"). A record of which no move was done and that is not marked (its apply was
// stopped before the first move) is removed with the empty folders it lists, and undo prints
// "Nothing to undo: that tidy stopped before its first move. Removed its undo record PATH and
// the empty folders it made." A folder given instead of a record is refused with the names of the
// undo files found in it (newest last) and the command that undoes the newest.
platform::Status UndoTidy(const std::string& recordPath);

// True for ".corvalen-undo-YYYY-MM-DD-hh-mm-ss.json" and the same with "-N" before ".json".
bool isUndoRecordName(std::string_view name);

// The refusal for one recorded move, if any: `to` unreadable, changed since the apply, or
// `from` occupied.
std::optional<platform::Error> verifyUndoMove(const TidyUndoMove& move);

// "12 files, 3 renamed, 2 duplicates, nothing deleted".
std::string TidySummaryHeadline(const TidyPlan& plan);

namespace internal {
// Called before each move of an apply with the move's source, so tests can change what stands
// there exactly between the checks and the move.
extern std::function<void(const std::string&)> tidyBeforeMoveHook;
}  // namespace internal

// True when `path` lies strictly below `root`, compared by the components of both cleaned
// absolute paths.
bool pathBelow(const std::string& root, const std::string& path);

}  // namespace tools::filing
