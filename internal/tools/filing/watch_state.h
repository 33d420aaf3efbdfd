// What the inbox watch remembers across runs: the SHA-256 of every document it has read, with
// the name and time under which that content was first seen, in one JSON file under the
// workspace root (or where CORVALEN_WATCH_STATE_FILE says). One state serves every inbox.
//
//   auto st = tools::filing::loadWatchState("/home/me/Inbox");   // empty state when the file is missing
//   st->remember(hash, "scan.pdf");
//   auto saved = tools::filing::saveWatchState(&*st);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/platform/error.h"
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

// The state file: {"folder": ..., "by_hash": {hash: {"first_file", "first_seen", "not_filed",
// "path", "file_id", "filed_to"}}}.
struct watchProcessedState {
  std::string Folder;
  std::map<std::string, watchHashRecord> ByHash;

  // Records the first sighting of a content; a hash already present keeps its first record.
  void remember(const std::string& hash, const std::string& fileName);

  platform::json::Value ToJSON() const;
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
// a rename, creating missing folders. A null state does nothing.
platform::Status saveWatchState(const watchProcessedState* state);

}  // namespace tools::filing
