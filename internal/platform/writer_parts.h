// What the parts of the files module share among themselves (the claims and hidden names of
// the writers' entries, the run's start, the rename hook, the permissions a replacement keeps),
// for the files of internal/platform only: everyone else uses the public headers the umbrella
// files.h gathers.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform::internal {

// ---- Claims and hidden names (claims.cpp) ----

// When this run began: temporaries of the atomic writers older than that are left over from a
// run that was stopped (or killed) before it could remove them.
extern const struct timespec kRunStart;
// Six letters and digits for a temporary's name.
std::string randomNamePart();
// The claim of a temporary entry: a shared record lock of the whole entry, owned by its open
// description (the kernel drops it when the process ends, however it ends).
bool lockTemporary(int fd);
// Opens the entry and takes its claim; -1 when it cannot be opened or locked.
int claimTemporary(const char* path, bool folder);
// True when a running program holds the claim of the open entry (and when that cannot be told).
bool claimHeld(int fd);

inline constexpr std::string_view kTmpMark = ".tmp-";
inline constexpr std::string_view kBuildMark = ".build-";

// The start of the hidden names made beside the entry `base` ("." + base), short enough that
// the name with `tailBytes` more bytes fits in a folder (a long name keeps its start, then "~"
// and eight letters of its digest).
std::string hiddenHeadFor(std::string_view base, size_t tailBytes);
// True for the six letters or digits that end a temporary's name.
bool isNamePart(std::string_view six);
// The head of the atomic writers' temporaries of `base`: ".BASE" (shortened for a long name).
std::string writerHeadOf(std::string_view base);
// A name the atomic writers give the temporaries of the entry `base`: ".BASE.tmp-XXXXXX".
bool isWriterTemporaryOf(std::string_view name, std::string_view base);

// ---- The atomic writers' steps (atomic_write.cpp) ----

// Gives the open file the permissions `mode` unless it has them already; a file system that has
// no modes keeps its own. 0, or the errno of a chmod that failed otherwise.
int keepMode(int fd, mode_t mode);
// errno values of a hard link the file system cannot make (exFAT, FAT through FUSE).
bool linkUnsupported(int e);
// The test hook that holds a run before a rename of an output (CORVALEN_TEST_HOLD_AT_RENAME).
void beforeRename(std::string_view what);
// "write SHOWN: AT is a device, not a regular file; it was not replaced ..." (kind
// "not_regular") for an output that is no file a writer may put in place ("it" when AT is SHOWN).
Error notReplaced(const std::string& shown, const std::string& at, mode_t mode);
// Makes the claimed temporary ".BASE.tmp-XXXXXX" of the entry `base` in the open folder `dirFd`
// with the permissions of the regular file it replaces (rw-rw-rw- less the umask otherwise;
// `follow` says whether a link at `base` is looked through for them) and returns it open for
// reading and writing, its name in `*tmp`. -1 with errno set on failure.
int makeWriterTemporary(int dirFd, const std::string& base, std::string* tmp, bool follow = true,
                        bool keepModeOfBase = true);

// ---- Sweeps and the run's record (sweeps.cpp) ----

// The name of the run's record in the temporary folder: "corvalen-" + this + "-XXXXXX".
inline constexpr std::string_view kWritesPrefix = "writes";
// Removes, once a run for each output, the writers' temporaries of the entry `base` in the open
// folder `dirFd` that are older than this run.
void removeStaleTemporaries(int dirFd, const std::string& base);
// Notes in the run's record (once NoteWritesForTheNextRun was called) that hidden entries of the
// kind ('t' a temporary file, 'b' a build folder) and the name head `head` are made in `dir`.
void noteHiddenEntry(char kind, const std::string& dir, const std::string& head);
// What a killed run noted in its record at `recordPath`: its entries older than this run that
// no running program claims are removed (a build folder is settled).
void sweepNotedEntries(const std::string& recordPath);

// ---- Plain writes (file_io.cpp) ----

// WriteAll, its failure worded "write PATH: ...".
Status WriteAllTo(int fd, const std::string& path, std::string_view data);

// A descriptor closed at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace platform::internal
