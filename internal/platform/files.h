// Files: whole-file reads and writes, safe replacement, and temporary files and folders named
// "corvalen-..." in the system temporary folder that remove themselves.
//
//   auto data = platform::ReadFile(path);              // Result<std::string>
//   auto st = platform::WriteFileAtomic(out, bytes);   // temp name in the same folder, then rename
//   platform::TempDir dir;                             // removed with everything in it at scope end
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace platform {

// The whole file. Errors read like "open PATH: no such file or directory" (kind "not_found"
// when it does not exist).
Result<std::string> ReadFile(const std::string& path);
// At most `limit` bytes from the start of the file; `truncated` tells whether more followed.
Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* truncated = nullptr);
// At most `n` bytes of the file from byte `offset` on (fewer where the file ends).
Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t n);
// The sentence for a path that names no regular file, by what stat found there (st_mode): "PATH
// is a pipe, not a regular file, and was not read" ("a folder", "a socket", "a device"; "a file
// of the system" for a regular file its caller refuses, one under /proc, /sys or /dev).
std::string NotARegularFileText(const std::string& path, unsigned mode);
// A file a user named: opened without waiting (a named pipe fails at once instead of hanging),
// checked with fstat to be a regular file, and read whole only when it holds at most `limit`
// bytes. Errors name the file: "open PATH: no such file or directory" (kind "not_found"),
// "read PATH: is a directory", NotARegularFileText (kind kNotRegular) for a pipe, socket or
// device, "read PATH: larger than 16 MiB".
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// The same file checks and errors as ReadRegularFile, but the bytes are handed to `piece` in
// pieces of at most 64 KiB as they are read, so a large file is never held whole (a digest, a
// copy). A file that grows past `limit` while it is read fails with the same "larger than" error;
// the pieces before the one that crossed it were handed over already.
Status StreamRegularFile(const std::string& path, uint64_t limit,
                         const std::function<void(std::string_view)>& piece);

// Writes every byte of `data` to the open descriptor: a short write goes on with the rest and a
// write broken by a signal is tried again. Returns 0 when all went out, else the errno of the
// write that failed (the bytes before it stay written), so each caller words the error its way.
int WriteAll(int fd, std::string_view data);

// Writes the bytes in place (creating rw-rw-rw- less the umask, or truncating). Use
// WriteFileAtomic when the file may already hold something worth keeping.
Status WriteFile(const std::string& path, std::string_view data);
// Writes to a temporary name beside `path` (".NAME.tmp-XXXXXX"), flushes it to disk, then renames
// over `path`, so a reader sees the old file or the new one, never half of either. The new file
// keeps the permissions of the one it replaces; a new one is rw-rw-rw- less the user's umask.
// A file system that keeps no permissions (FAT, exFAT, NTFS through FUSE) is written all the
// same. A long NAME is shortened in the temporary's name so that it fits in the folder (its
// start, "~" and eight letters of its digest). The temporary is removed on failure.
// A symbolic link at `path` stays a link: the file it names (through any chain of links) gets
// the new bytes, replaced beside it in its own folder. A file of several names (hard links) is
// refused (kind "exists"), since a replacement would be one name only.
// Once NoteWritesForTheNextRun was called, every atomic writer notes where it makes its
// temporaries in a claimed record of the run in the temporary folder, so the next run of any
// command removes what a killed run left anywhere.
// Test hook: CORVALEN_TEST_HOLD_AT_RENAME="N:PATH" holds the run before its Nth rename of an
// output (after writing PATH) until it is killed; "0:PATH" lists every rename in PATH.
Status WriteFileAtomic(const std::string& path, std::string_view data);
// Where a writer that replaces `path` puts its file: `path` itself, or the file its links lead
// to; the refusal of a file of several names (hard links) as WriteFileAtomic refuses it.
Result<std::string> OutputTarget(const std::string& path);
// WriteFileAtomic for a run that writes many files into one folder: without the flushes to disk,
// which the run makes all at once when it ends (SyncWrittenFiles), and without the sweep of the
// output's old temporaries, which the run makes once for all its outputs before it starts
// (RemoveStaleTemporariesOf). A reader still sees the old file or the new one, but until that
// flush a machine that loses power may lose the new file's bytes.
Status WriteFileAtomicUnsynced(const std::string& path, std::string_view data);
// The atomic writers' sweep for every output named in `outputs` (names of entries of `dir`), in
// one walk of the folder: their temporaries older than the run are removed, nothing else.
void RemoveStaleTemporariesOf(const std::string& dir, const std::set<std::string>& outputs);
// Flushes to disk the files at `paths` (their bytes) and the folders that hold them (the names),
// and nothing else: other programs' unwritten data on the same disk is not waited for. The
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

// Removes from the folder `dir` the regular files whose name `ours` accepts, that last changed
// more than two seconds before this run began and that no running program claims: what a
// stopped or killed run of ours left for a writer whose names the atomic writers' sweep does not
// know. Links, folders, other names, newer and claimed files stay; failures are ignored.
void RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& ours);

// True when the entry (not followed if a link) last changed before this run of the program
// began; false when it cannot be looked at.
bool ChangedBeforeThisRun(const std::string& path);

// WriteFileAtomic for a file too large to hold whole: Write hands over the bytes piece by piece
// (gathered in a buffer of 1 MiB), Commit flushes them to disk and renames the temporary over the
// path. A writer dropped before Commit, or whose Write or Commit failed, removes its temporary
// and leaves the path as it was.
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
  int claim_ = -1;  // the temporary's claim, held until it is renamed or removed
};

// Renames `from` to `to` only when `to` does not exist (kind "exists" otherwise, "rename FROM
// TO: file exists"); never replaces a file, even between two racing callers.
Status RenameNoReplace(const std::string& from, const std::string& to);

// One entry of a folder. The kind is that of the entry itself: a link to a folder is a link,
// not a folder.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  bool is_regular = false;
};

// The entries of a folder ("." and ".." left out) sorted by the bytes of their names, so every
// listing comes out in the same order. Errors: "open PATH: no such file or directory", "readdirent PATH: not
// a directory".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The plain sentence for a folder that could not be read, by the error's kind: "the folder PATH
// does not exist", "PATH is a file, not a folder", "the folder PATH may not be opened (permission
// denied)", else "the folder PATH could not be read (<the error>)". Callers add what to do.
std::string FolderProblem(const Error& e, std::string_view path);

// Creates the folder and any missing parents (`mode` less the user's umask); an existing folder
// is fine. A part that exists but is not a folder fails with "mkdir PATH: not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0777);

// Removes one file or empty folder ("remove PATH: ..." on failure).
Status Remove(const std::string& path);
// Removes the path and everything under it (links are removed, not followed); a missing path
// is fine.
Status RemoveAll(const std::string& path);

// Path pieces: Join puts one "/" between the parts, skips empty parts and cleans the result
// (CleanPath); Base of "" is "." and of "/" is "/"; Dir is cleaned; Ext is the suffix from the last
// "." of the last element ("" when none).
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
std::string Ext(std::string_view path);
// The extension in lower case, for choosing a reader or a content type by name: the text from
// the last "." of the last path piece ("/" and "\\" both end a piece, as names from other
// systems carry them); empty when there is none. "Scan.PDF" gives ".pdf".
std::string LowerExt(std::string_view path);
// `target` relative to `base` ("../c" for base "a/b" and target "a/c"), by text alone, both
// cleaned first; fails when one is absolute and the other not, or when the part of `base` left
// to climb out of starts with "..".
Result<std::string> RelPath(const std::string& base, const std::string& target);

bool FileExists(const std::string& path);  // anything at the path (follows links)
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsSymlink(const std::string& path);  // the path itself is a link (false when it cannot be inspected)
// Size in bytes, or an error.
Result<uint64_t> FileSize(const std::string& path);

// The path made absolute against the working folder and cleaned ("a/../b" -> "b"), without
// touching the disk.
std::string AbsPath(const std::string& path);
// Lexical clean: no "." parts, ".." folded where possible, no doubled or final "/".
std::string CleanPath(const std::string& path);
// The working folder, empty when it cannot be read.
std::string WorkingDir();
// The system temporary folder ($TMPDIR, else /tmp).
std::string TempDirPath();
// The user's home folder ($HOME, else the password database), empty when unknown.
std::string HomeDir();

// From now on this run notes in a record of its own in the temporary folder ("corvalen-writes-
// XXXXXX", claimed while the run lives, removed when it ends) each folder where it makes a
// writer's temporary or a build folder, before it makes it; the sweep of the temporary folder
// (SweepAbandonedTemporaries) of the next run of any command removes what a killed run left
// there. The program's commands turn it on; a library test that never does leaves no record.
void NoteWritesForTheNextRun();

// The error of a writer that a stop kept from putting its output in place: the output stays as
// it was and the temporary is gone, so the message names no file.
Error StoppedWriting();

// A new empty file "corvalen-<prefix>-XXXXXX<suffix>" in the temporary folder, removed when the
// object goes (unless Release is called). Claimed as TempDir's folder is, while the object holds
// it.
class TempFile {
 public:
  explicit TempFile(std::string_view prefix = "tmp", std::string_view suffix = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Keeps the file on disk and forgets it.
  std::string Release();

 private:
  std::string path_;
  int lock_ = -1;  // the claim: a descriptor of the file holding its lock
};

// A new folder "corvalen-<prefix>-XXXXXX" in the temporary folder, removed with its contents when
// the object goes. The folder is claimed (a record lock on it, held while the object lives,
// which the kernel drops when the process ends however it ends, marked by the sticky bit; it
// never meets platform::ClaimFolder's claims); the first temporary file or folder a run makes
// first sweeps what killed runs left (SweepAbandonedTemporaries), document pages included.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
  int lock_ = -1;  // the claim: a descriptor of the folder holding its lock
};

// Removes from the temporary folder only what a run of this program made and claimed and that
// no running program holds: entries named as TempFile and TempDir name theirs
// ("corvalen-PREFIX-XXXXXX", an optional ".ext"), owned by this user, carrying the claim mark
// exactly (a file rw------- and sticky, a folder rwx------ and sticky), whose lock is free.
// Every other entry stays, whatever its name or age: a user's own "corvalen-notes.txt", an output
// written there, a shared folder, another account's entries, links. Tests call it to sweep again.
void SweepAbandonedTemporaries();
// The sweep, once a run: commands that read documents call it as they start (a run killed while
// it held a document's pages leaves them only until the next such command), and the first
// TempFile or TempDir of a run calls it too.
void SweepAbandonedTemporariesOnce();

// ---- Beneath a folder held open ----
// Operations on a path inside a folder that is held open as a descriptor, so that the check that
// the path stays inside and its use are one lookup: a folder swapped for a link meanwhile can
// never lead the operation outside.
//
//   auto root = platform::OpenRootDir("/home/me/work");                      // Result<FileDesc>
//   auto f = platform::OpenBeneath(root->get(), "notes/a.txt", O_RDONLY, 0, "notes/a.txt");

// An open descriptor, closed when the object goes.
class FileDesc {
 public:
  explicit FileDesc(int fd = -1) : fd_(fd) {}
  ~FileDesc();
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  FileDesc(FileDesc&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDesc& operator=(FileDesc&& other) noexcept;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Waits for an exclusive advisory lock (flock) on the file `lockPath`, made (rw-rw-rw- less the
// umask) when missing,
// never through a link; the lock is held as long as the descriptor is open. Locks taken through
// separate calls exclude each other whether they are in one process (two threads) or in two.
// The lock file is left in place, so every writer locks the same file. "open PATH: ..." or
// "lock PATH: ..." on failure.
Result<FileDesc> LockExclusive(const std::string& lockPath);

// LockExclusive of a lock file that stands only while a lock is held: the holder removes it as
// it lets go, so nothing stays beside the files it guards once no one writes them. A waiter that
// gets the lock of a file removed meanwhile takes it again on the file that stands now, so two
// holders never overlap. Errors as LockExclusive's.
class HeldLockFile {
 public:
  HeldLockFile() = default;
  HeldLockFile(FileDesc fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~HeldLockFile();
  HeldLockFile(HeldLockFile&& other) noexcept = default;
  HeldLockFile& operator=(HeldLockFile&& other) noexcept;
  bool held() const { return fd_.ok(); }
  // Removes the lock file and lets go of the lock.
  void Release();

 private:
  FileDesc fd_;
  std::string path_;
};
Result<HeldLockFile> LockExclusiveRemovable(const std::string& lockPath);

// Makes the folder ".NAME.build-XXXXXX" in `dir` (rwxrwxrwx less the umask), where a build is
// put together before it is renamed into place, and takes its claim, held while `*claim` stays
// open (the kernel drops it when the process ends, however it ends). "mkdir SHOWN: ..." on
// failure, SHOWN being the output the build is for. A long NAME is shortened as the atomic
// writers shorten theirs.
Result<std::string> MakeClaimedBuildFolder(const std::string& dir, const std::string& name,
                                           const std::string& shown, FileDesc* claim);
// The start of the build folders' names of the output NAME: ".NAME.build-" (shortened for a
// long NAME).
std::string BuildFolderHead(std::string_view name);
// Removes the build folders of the output NAME in `dir` that are older than this run and that
// no running program claims: what a stopped or killed build left beside its output. Nothing
// else is touched (a link of that name neither).
void RemoveStaleBuildFolders(const std::string& dir, const std::string& name);
// Puts the entries `names` of the claimed build folder `build` (made by MakeClaimedBuildFolder)
// in place in the folder that holds it, in the order given, as one change that a kill cannot
// leave half done: a marker in the build lists the entries first; then, entry by entry, what
// stood at the place is moved aside into the build (and checked with `earlierIsOurs`, given the
// name and where it now is, when that is set) and the new one renamed in. A name the build
// does not hold only takes the earlier entry away. Until the last rename the earlier outputs
// are kept in the build: a failure, a refusal of `earlierIsOurs` or the next run after a kill
// (SettleAbandonedBuild) puts them back and takes the new ones out, so every output is of one
// run. A good install removes the build with the earlier outputs. Uses only plain renames, which
// every file system has. Errors name the output.
Status InstallBuild(const std::string& build, const std::vector<std::string>& names,
                    const std::function<Status(const std::string&, const std::string&)>& earlierIsOurs);
// Removes a build folder that no running program claims, first putting back the outputs of an
// install it was in the middle of (see InstallBuild).
void SettleAbandonedBuild(const std::string& build);
// True when a running program holds the claim of the file or folder (a link is not followed),
// and when that cannot be told; false for a missing entry or one no running program claims.
bool ClaimedByARun(const std::string& path);

// The folder itself, opened as the root of later lookups (links in its own path are followed:
// the root is the caller's choice). "open PATH: ..." on failure.
Result<FileDesc> OpenRootDir(const std::string& path);

// Opens `rel` ("a/b/c"; "" or "." is the root itself) beneath the root with the open flags
// (O_CLOEXEC added; `mode` for O_CREAT). No step may leave the root: ".." above it, an absolute
// link, a link that leads out or a /proc magic link fail with kind "escapes" ("open SHOWN: the
// path leads out of its folder"); other failures are "open SHOWN: <reason>" ("not_found" for a
// missing part). The kernel resolves it (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where it can;
// else each part is opened from the one before without following links, so a link anywhere on
// the way is refused.
Result<FileDesc> OpenBeneath(int rootFd, std::string_view rel, int flags, mode_t mode,
                             const std::string& shown);

// The folder `rel` beneath the root, its missing parts made (with `mode`) one by one, each from
// the one before and never through a link (kind "escapes" then). An existing part that is not a
// folder fails with "mkdir SHOWN: not a directory".
Result<FileDesc> MkdirAllBeneath(int rootFd, std::string_view rel, mode_t mode, const std::string& shown);

// At most `limit` bytes of an open file from its current offset; `truncated` tells whether more
// followed. "read SHOWN: ..." on failure.
Result<std::string> ReadOpenFile(int fd, const std::string& shown, size_t limit, bool* truncated);

// WriteFileAtomic of the entry `name` of the open folder `dirFd`: the temporary ".NAME.tmp-XXXXXX"
// is made there and renamed over `name`, never following a link at either name. Keeps the
// permissions of the regular file it replaces (rw-rw-rw- less the umask otherwise). Errors name
// `shown`.
Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data, const std::string& shown);

// RenameNoReplace of the entry `fromName` of the open folder `fromDir` to `toName` of `toDir`;
// errors read "rename SHOWNFROM SHOWNTO: ..." (kind "exists" when `toName` is taken).
Status RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                         const std::string& shownFrom, const std::string& shownTo);

// Removes the entry `name` (a file, a link itself, or an empty folder) of the open folder;
// "remove SHOWN: ..." on failure, as Remove.
Status RemoveAt(int dirFd, const std::string& name, const std::string& shown);

}  // namespace platform
