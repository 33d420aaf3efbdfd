// What the inbox watch remembers across runs: the SHA-256 of every document it has read, with
// the name and time under which that content was first seen, in one JSON file under the
// workspace root (or where CORVALEN_WATCH_STATE_FILE says). One state serves every inbox.
// A running watch does not write the whole file for each document: it appends the records that
// changed to a changes file beside it (".NAME.changes", one JSON line each), which every load
// reads after the file, and folds them into the file now and then and when it ends.
//
//   auto st = tools::filing::loadWatchState("/home/me/Inbox");   // empty state when the file is missing
//   st->remember(hash, "scan.pdf");
//   auto saved = tools::filing::saveWatchState(&*st);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace tools::filing {

// The first sighting of one content.
struct watchHashRecord {
  std::string FirstFile;  // name without folder
  std::string FirstSeen;  // local time, RFC 3339, whole seconds
  // Set while the document was read into the sheet but could not be filed: the reason. Written
  // as "not_filed", left out when empty.
  std::string NotFiled{};
  // The full path the content was read from, and that file's identity then ("DEV:INODE:BIRTH"),
  // so that a file that changed after it was read replaces its row, and a copy in another inbox
  // can be told. Written as "path" and "file_id", left out when empty.
  std::string Path{};
  std::string FileId{};
  // The size of the file as it was read, and whether it was read before it was whole (a PDF
  // without its end, read as it stood), so that the same file grown from those bytes replaces
  // its row while another document put under its name gets a row of its own. Written as "size"
  // and "incomplete", left out when zero or false.
  int64_t Size = 0;
  bool Incomplete = false;
  // Where the watch filed the file, while it stands there ("filed_to", left out when empty): a
  // file put back (an undo of the filing) is known by its identity, its row follows it and it
  // is filed again.
  std::string FiledTo{};
};

// What an earlier version of the watch recorded in the state of the workbook it last wrote (the
// record now lies beside the workbook, watchWorkbookRecordPath): read so that a workbook written
// then is still known as the watch's by its SHA-256. Written as {"size", "modified_ns",
// "sha256", "csv_size", "csv_modified_ns"}.
struct watchWorkbookMark {
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  std::string Sha256;
  int64_t CsvSize = 0;
  int64_t CsvModifiedNs = 0;
};

// The state file: {"folder": ..., "by_hash": {hash: {"first_file", "first_seen", "not_filed",
// "path", "file_id", "filed_to"}}, "workbooks": {workbook path: mark}} ("workbooks" left out
// when empty).
struct watchProcessedState {
  std::string Folder;
  std::map<std::string, watchHashRecord> ByHash;
  std::map<std::string, watchWorkbookMark> Workbooks;  // by the workbook's absolute path

  // Records the first sighting of a content; a hash already present keeps its first record.
  void remember(const std::string& hash, const std::string& fileName);

  // The contents read from the file at `path`, by hash in byte order: the records whose `Path`
  // is `path`, found through an index by path (a row costs the same however many records the
  // state holds). The index learns a record's path when the record is loaded and through
  // notePath whenever `Path` is set.
  std::vector<std::string> hashesReadAt(const std::string& path) const;
  void notePath(const std::string& hash, const std::string& path);

  // The file's text: the object indented by two spaces, and a line feed.
  std::string Text() const;

 private:
  // Path to the hashes noted for it; an entry whose record has moved on is passed over.
  std::unordered_map<std::string, std::vector<std::string>> byPath_;
};

// CORVALEN_WATCH_STATE_FILE trimmed when not empty (relative to the working folder), else
// "watch-processed.json" in the workspace root. Worked out anew at every call.
std::string watchStateJSONPath();

// The state for a watched folder: a missing file gives an empty state for `root`; a file that
// does not decode gives "watch state: <decoder error>"; other read errors come back unchanged.
// An empty `folder` becomes `root`.
platform::Result<watchProcessedState> loadWatchState(const std::string& root);
// The state file is read only when it is a regular file of at most this size.
inline constexpr size_t kMaxWatchStateBytes = 64u << 20;

// Writes the state (two-space indent, final line feed, rw-r--r--) through a temporary file and
// a rename, creating missing folders, and removes the changes file, which it holds. A null state
// does nothing.
platform::Status saveWatchState(const watchProcessedState* state);

// Puts the temporary in place of `target`. A regular file there with other names (hard links,
// as a snapshot made by links leaves) is replaced under this name alone, the other names keeping
// the earlier copy, and `otherNames` says so: for the watch's own files (the sheet pair, its
// record and the state), which a snapshot wants left as they were. A stop requested before the
// rename leaves `target` as it was (kind "stopped").
platform::Status putInPlaceBesideLinks(platform::ClaimedTemporary& tmp, const std::string& target,
                                       bool* otherNames);
// platform::TemporaryBeside for one of the watch's own files: a file of several names gets a
// temporary with its permissions too.
platform::Result<platform::ClaimedTemporary> temporaryForOwnFile(const std::string& path);
// platform::WriteFileAtomic for one of the watch's own files, replacing a file of several names
// under this name alone (putInPlaceBesideLinks).
platform::Status writeOwnFile(const std::string& path, std::string_view data, bool* otherNames);

// The changes file beside the state file.
std::string watchStateChangesPath();

// A file as it stood when looked at (followed if a link): whether it was there, its identity,
// size and modification time (nanoseconds). Two stamps are equal when nothing about the file
// changed in between that a writer would change.
struct watchFileStamp {
  bool exists = false;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, modNs = 0;
  bool operator==(const watchFileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && modNs == o.modNs;
  }
};
watchFileStamp watchFileStampOf(const std::string& path);

// The state as one run holds it. Loaded once; brought up to date by reading only what other runs
// appended since (refresh, with the state's lock held); saved by appending the records that
// changed (the whole file is written again only when the changes have grown larger than it, and
// when the run asks, as it does at its end).
class WatchStateStore {
 public:
  watchProcessedState& state() { return state_; }
  const watchProcessedState& state() const { return state_; }

  // The file and its changes, as loadWatchState.
  platform::Status load(const std::string& root);
  // What other runs wrote since the last load, refresh or save; a state file that was written
  // anew is loaded whole.
  platform::Status refresh(const std::string& root);
  // Appends the records of `hashes` as they stand in the state (a hash no longer in it is
  // written as forgotten), with the state's folder; then folds the changes into the file when
  // they have grown larger than it.
  platform::Status saveRecords(const std::vector<std::string>& hashes);
  // Writes the whole state into the state file and removes the changes file.
  platform::Status compact();
  // Flushes the appended changes to disk.
  platform::Status sync();
  // True when changes were appended since the state file was last written whole.
  bool hasChanges() const { return changesOffset_ > 0; }
  // True when the changes are worth folding into the file at the end of a run: always for a
  // small state, and for a large one once they reach an eighth of it (a run that adds a few
  // documents to a state of many thousand does not write it all again; the next load reads the
  // changes after it).
  bool changesWorthFolding() const {
    constexpr int64_t kSmallState = 1 << 20;
    return hasChanges() &&
           (main_.size <= kSmallState || static_cast<int64_t>(changesOffset_) * 8 >= main_.size);
  }

 private:
  using fileStamp = watchFileStamp;
  static fileStamp stampOf(const std::string& path) { return watchFileStampOf(path); }
  platform::Status appendLines(const std::string& lines);
  platform::Status readChangesFrom(uint64_t offset);

  watchProcessedState state_;
  fileStamp main_;
  fileStamp changes_;
  uint64_t changesOffset_ = 0;  // bytes of the changes file read (complete lines only)
  bool tornTail_ = false;       // the changes file ends in an unfinished line
};

}  // namespace tools::filing
