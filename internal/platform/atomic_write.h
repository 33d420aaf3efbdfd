// The atomic writers: an output is written under a claimed temporary name beside it, flushed,
// and renamed over it, so a reader sees the old file or the new one, never half of either, and
// a stop or a kill leaves what was there. A replacement keeps the permissions of the file it
// replaces; a link at an output stays a link, followed only where the kernel would follow it; a
// file of several names is refused; a device or a pipe is written into or refused, never
// replaced.
//
//   auto st = platform::WriteFileAtomic(out, bytes);   // temp name in the same folder, then rename
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace platform {

// Writes to a temporary name beside `path` (".NAME.tmp-XXXXXX"), flushes it to disk, then renames
// over `path`, so a reader sees the old file or the new one, never half of either. The new file
// keeps the permissions of the one it replaces; a new one is rw-rw-rw- less the user's umask.
// A file system that keeps no permissions (FAT, exFAT, NTFS through FUSE) is written all the
// same. A long NAME is shortened in the temporary's name so that it fits in the folder (its
// start, "~" and eight letters of its digest). The temporary is removed on failure.
// A symbolic link at `path` stays a link: the file it names (through any chain of links) gets
// the new bytes, replaced beside it in its own folder. A link is followed only as the kernel
// follows one in a folder every account may write to and that keeps each one's entries its own
// (sticky and world-writable: /tmp, a shared inbox): when it is the user's own or the folder
// owner's; another account's link there is refused with the reason (kind "permission") and
// nothing is written anywhere. A file of several names (hard links) is refused (kind "exists"),
// since a replacement would be one name only. A character device or a pipe at `path` (or where
// its links lead: `ln -s /dev/null out.json`) is written into in place as the shell's ">" does,
// never replaced; a pipe that no program reads is refused at once, and a block device or a
// socket is refused (kind "not_regular").
// Once NoteWritesForTheNextRun was called, every atomic writer notes where it makes its
// temporaries in a claimed record of the run in the temporary folder, so the next run of any
// command removes what a killed run left anywhere.
// Test hook: CORVALEN_TEST_HOLD_AT_RENAME="N:PATH" holds the run before its Nth rename of an
// output (after writing PATH) until it is killed; "0:PATH" lists every rename in PATH.
Status WriteFileAtomic(const std::string& path, std::string_view data);
// Where a writer that replaces `path` puts its file: `path` itself, or the file its links lead
// to; the refusals of WriteFileAtomic (another account's link in a shared folder, a file of
// several names), and of anything that is not a regular file (a device or a pipe as well: a
// writer that puts a file in place never writes into one).
Result<std::string> OutputTarget(const std::string& path);
// WriteFileAtomic for a run that writes many files into one folder: without the flushes to disk,
// which the run makes all at once when it ends (SyncWrittenFiles), and without the sweep of the
// output's old temporaries, which the run makes once for all its outputs before it starts
// (RemoveStaleTemporariesOf). A reader still sees the old file or the new one, but until that
// flush a machine that loses power may lose the new file's bytes.
Status WriteFileAtomicUnsynced(const std::string& path, std::string_view data);
// Flushes to disk the files at `paths` (their bytes) and the folders that hold them (the names);
// for a path that is a link, the file it leads to and that file's folder, as the writers wrote
// there; a device or pipe written into has nothing to flush. Only these:
// other programs' unwritten data on the same disk is not waited for. The
// writeback of all of them is started before the first flush waits. "sync PATH: ..." of the
// first that fails.
Status SyncWrittenFiles(const std::vector<std::string>& paths);
// The atomic writers leave no file in place once a stop was requested (platform::RequestStop):
// the path keeps what it held, and the error has kind "stopped" ("stopped; nothing was
// written"). Before their first write of an output in a run, they remove that output's own
// temporaries beside it (".NAME.tmp-XXXXXX" of exactly that NAME, regular files) older than the
// run and claimed by no running program: the ones a stopped or killed run could not remove.
// Other names in the folder are never touched.

// The atomic writers' temporaries are claimed while their run lives (a record lock the kernel
// drops when the process ends, however it ends): a sweep never takes a temporary another run is
// still writing, so two runs writing one output both end whole, the later one's file in place.

// A temporary beside an output, claimed while the object lives and removed when it goes unless
// PutInPlace renamed it over its output.
class ClaimedTemporary {
 public:
  ClaimedTemporary() = default;
  ClaimedTemporary(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~ClaimedTemporary();
  ClaimedTemporary(const ClaimedTemporary&) = delete;
  ClaimedTemporary& operator=(const ClaimedTemporary&) = delete;
  ClaimedTemporary(ClaimedTemporary&& other) noexcept;
  ClaimedTemporary& operator=(ClaimedTemporary&& other) noexcept;

  const std::string& path() const { return path_; }
  // Open for reading and writing; the claim lives on this descriptor.
  int fd() const { return fd_; }
  // Flushes what was written to disk ("write SHOWN: ..." on failure).
  Status Sync(const std::string& shown) const;
  // Renames the temporary over `target` ("write TARGET: ..." on failure) and ends the claim.
  Status PutInPlace(const std::string& target);
  // Renames the temporary to `target` only when nothing has that name (RenameNoReplace; kind
  // "exists" then, and the temporary stays) and ends the claim.
  Status PutInPlaceNoReplace(const std::string& target);
  // Removes the temporary and ends the claim.
  void Discard();

 private:
  int fd_ = -1;
  std::string path_;
};

// An empty file under a new temporary name beside `path` (".NAME.tmp-XXXXXX", removed as the
// writers' temporaries are), with the permissions of the file at `path` (rw-rw-rw- less the
// umask when new):
// for files that must be put in place together, each written whole here and then renamed.
Result<ClaimedTemporary> TemporaryBeside(const std::string& path);
// TemporaryBeside for a new file that will take a free name (PutInPlaceNoReplace): always
// rw-rw-rw- less the umask, whatever the file at `path` has.
Result<ClaimedTemporary> TemporaryForANewName(const std::string& path);

// WriteFileAtomic for a file too large to hold whole: Write hands over the bytes piece by piece
// (gathered in a buffer of 1 MiB), Commit flushes them to disk and renames the temporary over the
// path. A writer dropped before Commit, or whose Write or Commit failed, removes its temporary
// and leaves the path as it was. Links, devices and pipes are met as WriteFileAtomic meets them
// (a device or a pipe gets the bytes as they are written).
//
//   platform::AtomicFileWriter w;
//   if (auto st = w.Open(path); !st) return st;
//   for (...) if (auto st = w.Write(row); !st) return st;
//   return w.Commit();
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  Status Open(const std::string& path);
  Status Write(std::string_view data);
  Status Commit();

 private:
  Status flush();
  void discard();
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  std::string buffer_;
  bool failed_ = false;
  int claim_ = -1;       // the temporary's claim, held until it is renamed or removed
  bool direct_ = false;  // the output is a device or a pipe, written into in place
};

// Renames `from` to `to` only when `to` does not exist (kind "exists" otherwise, "rename FROM
// TO: file exists"); never replaces a file, even between two racing callers.
Status RenameNoReplace(const std::string& from, const std::string& to);

// The error of a writer that a stop kept from putting its output in place: the output stays as
// it was and the temporary is gone, so the message names no file.
Error StoppedWriting();

}  // namespace platform
