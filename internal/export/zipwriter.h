// A ZIP archive built in memory: Deflate members with zero DOS date and time, no comments, no
// extra fields and no directory entries, in the order they were added.
//
//   xport::ZipWriter z;
//   z.Add("xl/styles.xml", text);
//   auto bytes = z.Finish();   // Result<std::string>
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

  // The whole archive: the members, the central directory and its end record. The writer is
  // empty again afterwards.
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
  struct stream;
  std::string out_;
  std::vector<Entry> entries_;
  std::unique_ptr<stream> open_;  // the member between Begin and End
  uint64_t openSize_ = 0;
};

}  // namespace xport
