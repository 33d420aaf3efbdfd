// Temporary files and folders named "corvalen-..." in the system temporary folder, claimed while
// their object lives and removed when it goes, and the sweep that removes what a killed run left
// there.
//
//   platform::TempDir dir;                             // removed with everything in it at scope end
#pragma once

#include <string>
#include <string_view>

namespace platform {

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

}  // namespace platform
