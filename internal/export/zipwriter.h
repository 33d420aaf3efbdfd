// A ZIP archive built in memory, or written to an open file as its members finish: Deflate
// members with zero DOS date and time, no comments, no extra fields and no directory entries,
// in the order they were added. The bytes are the same either way.
//
//   xport::ZipWriter z;
//   z.Add("xl/styles.xml", text);
//   auto bytes = z.Finish();   // Result<std::string>
//
//   xport::ZipWriter f(fd);    // an empty file open for writing
//   f.Add("xl/styles.xml", text);
//   auto none = f.Finish();    // the archive is in the file; an empty text comes back
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace xport {

class ZipWriter {
 public:
  ZipWriter();
  // The archive goes into the open file `fd`, empty and positioned at its start, which stays
  // the caller's to close: at most about 1 MiB of it is held at a time. The checksum and sizes
  // of a member written piece by piece are put into its header in the file at End. A failed
  // write of the file is the error of the call that made it ("zip: write: ...", of kind kIO); a
  // member that fails is cut off the file again, as it is dropped from an archive in memory.
  explicit ZipWriter(int fd);
  ~ZipWriter();

  // The most data one member can hold (the classic format's sizes are 32-bit).
  static constexpr uint64_t kMaxMemberBytes = 0xFFFFFFFEu;

  // Compresses `data` with Deflate and appends it as member `name`. Fails ("zip: ...") for an
  // empty name, a name ending in "/" (a directory entry), a name already added, a member or
  // archive past the 4 GiB / 65,535-member limits of the classic format, or a zlib failure.
  // After a failure the archive keeps the members added before it. Data of more than 1 MiB is
  // packed in 1 MiB blocks on every core; the bytes are the same whatever the core count.
  platform::Status Add(std::string_view name, std::string_view data);

  // A member written piece by piece, for one too large to hold whole: Begin, any number of
  // Write, then End give the same bytes as Add of the pieces joined. The same failures as Add;
  // until End no other member may be added. A Write that would take the member past
  // kMaxMemberBytes fails at once, "zip: member NAME would pass the 4 GiB a ZIP member can
  // hold", and the member is dropped; MemberRoom says beforehand how much more it may take.
  platform::Status Begin(std::string_view name);
  platform::Status Write(std::string_view piece);
  platform::Status End();
  uint64_t MemberRoom() const;

  // The whole archive: the members, the central directory and its end record (written to the
  // file, and an empty text returned, for a writer of a file). The writer is empty again
  // afterwards.
  platform::Result<std::string> Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint16_t flags = 0;
  };
  class packer;
  platform::Status checkName(std::string_view name) const;
  static std::string tooLarge(std::string_view name);
  void appendLocalHeader(const Entry& e);
  // The archive's length so far: what went to the file and what is held.
  uint64_t total() const { return flushed_ + out_.size(); }
  // Hands what is held to the file (nothing for an archive in memory).
  platform::Status flush();
  // Puts `bytes` at offset `at` of the archive, held or already in the file.
  platform::Status patch(uint64_t at, std::string_view bytes);
  // Cuts the archive back to `at` bytes.
  void cutTo(uint64_t at);
  struct stream;
  int fd_ = -1;           // the file, or -1 for an archive in memory
  uint64_t flushed_ = 0;  // bytes already in the file; out_ follows them
  std::string out_;
  std::vector<Entry> entries_;
  std::unique_ptr<stream> open_;  // the member between Begin and End
  uint64_t openSize_ = 0;
};

}  // namespace xport
