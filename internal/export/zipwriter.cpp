#include "internal/export/zipwriter.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

#include "internal/platform/strings.h"

namespace xport {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;  // Deflate; also "made by" 2.0 on MS-DOS (no Unix mode bits)
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagUTF8Name = 0x0800;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Raw Deflate (no zlib header), as ZIP members carry it.
platform::Result<std::string> deflateRaw(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return platform::Error("zip: deflate init failed");
  // Output in steps of 64 KiB: sizing the output to the worst case up front would touch as
  // much memory again as the input, for a member that packs to a tenth of it.
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return platform::Error("zip: deflate failed");
  return out;
}

}  // namespace

struct ZipWriter::stream {
  z_stream zs{};
  Entry entry;
  size_t headerAt = 0;
  ~stream() { deflateEnd(&zs); }
};

ZipWriter::ZipWriter() = default;
ZipWriter::~ZipWriter() = default;

platform::Status ZipWriter::checkName(std::string_view name) const {
  if (open_) return platform::Error("zip: a member is still being written");
  if (name.empty()) return platform::Error("zip: empty member name");
  if (name.back() == '/')
    return platform::Error("zip: directory entries are not written: " + std::string(name));
  if (name.size() > 0xffff) return platform::Error("zip: member name too long");
  for (const Entry& e : entries_) {
    if (e.name == name) return platform::Error("zip: duplicate member " + std::string(name));
  }
  if (entries_.size() >= 0xffff) return platform::Error("zip: too many members");
  return platform::OkStatus();
}

void ZipWriter::appendLocalHeader(const Entry& e) {
  platform::AppendLE32(out_, kLocalHeaderSig);
  platform::AppendLE16(out_, kVersion20);
  platform::AppendLE16(out_, e.flags);
  platform::AppendLE16(out_, kMethodDeflate);
  platform::AppendLE16(out_, 0);  // modification time
  platform::AppendLE16(out_, 0);  // modification date
  platform::AppendLE32(out_, e.crc);
  platform::AppendLE32(out_, e.compressed);
  platform::AppendLE32(out_, e.size);
  platform::AppendLE16(out_, static_cast<uint16_t>(e.name.size()));
  platform::AppendLE16(out_, 0);  // extra field length
  out_ += e.name;
}

platform::Status ZipWriter::Add(std::string_view name, std::string_view data) {
  if (auto st = checkName(name); !st) return st;
  // zlib takes 32-bit lengths; the classic format has 32-bit sizes and offsets.
  if (data.size() >= kMax32) return platform::Error("zip: member too large: " + std::string(name));
  auto packed = deflateRaw(data);
  if (!packed) return packed.error();

  Entry e;
  e.name = std::string(name);
  e.crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                                      static_cast<uInt>(data.size())));
  e.size = static_cast<uint32_t>(data.size());
  if (packed->size() >= kMax32 || out_.size() + 30 + name.size() + packed->size() >= kMax32) {
    return platform::Error("zip: archive too large");
  }
  e.compressed = static_cast<uint32_t>(packed->size());
  e.offset = static_cast<uint32_t>(out_.size());
  for (unsigned char c : name) {
    if (c >= 0x80) e.flags |= kFlagUTF8Name;
  }
  appendLocalHeader(e);
  out_ += *packed;
  entries_.push_back(std::move(e));
  return platform::OkStatus();
}

platform::Status ZipWriter::Begin(std::string_view name) {
  if (auto st = checkName(name); !st) return st;
  auto s = std::make_unique<stream>();
  if (deflateInit2(&s->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return platform::Error("zip: deflate init failed");
  s->entry.name = std::string(name);
  s->entry.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  s->entry.offset = static_cast<uint32_t>(out_.size());
  for (unsigned char c : name) {
    if (c >= 0x80) s->entry.flags |= kFlagUTF8Name;
  }
  if (out_.size() + 30 + name.size() >= kMax32) return platform::Error("zip: archive too large");
  s->headerAt = out_.size();
  appendLocalHeader(s->entry);  // sizes and checksum are filled in at End
  open_ = std::move(s);
  openSize_ = 0;
  return platform::OkStatus();
}

namespace {

// Feeds `data` to the stream (flush Z_NO_FLUSH or Z_FINISH), appending what comes out.
int deflateInto(z_stream& zs, std::string_view data, int flush, std::string& out) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return rc;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (zs.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
  return rc;
}

}  // namespace

platform::Status ZipWriter::Write(std::string_view piece) {
  if (!open_) return platform::Error("zip: no member is being written");
  if (openSize_ + piece.size() >= kMax32) {
    std::string name = open_->entry.name;
    out_.resize(open_->headerAt);  // the member goes again
    open_.reset();
    return platform::Error("zip: member too large: " + name);
  }
  openSize_ += piece.size();
  stream& s = *open_;
  s.entry.crc = static_cast<uint32_t>(
      crc32(s.entry.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
  if (deflateInto(s.zs, piece, Z_NO_FLUSH, out_) == Z_STREAM_ERROR) {
    out_.resize(s.headerAt);
    open_.reset();
    return platform::Error("zip: deflate failed");
  }
  return platform::OkStatus();
}

platform::Status ZipWriter::End() {
  if (!open_) return platform::Error("zip: no member is being written");
  std::unique_ptr<stream> s = std::move(open_);
  if (deflateInto(s->zs, {}, Z_FINISH, out_) != Z_STREAM_END) {
    out_.resize(s->headerAt);
    return platform::Error("zip: deflate failed");
  }
  Entry e = std::move(s->entry);
  const size_t dataAt = s->headerAt + 30 + e.name.size();
  e.size = static_cast<uint32_t>(openSize_);
  if (out_.size() >= kMax32) {
    out_.resize(s->headerAt);
    return platform::Error("zip: archive too large");
  }
  e.compressed = static_cast<uint32_t>(out_.size() - dataAt);
  // The header's checksum and sizes, now that they are known.
  std::string sizes;
  platform::AppendLE32(sizes, e.crc);
  platform::AppendLE32(sizes, e.compressed);
  platform::AppendLE32(sizes, e.size);
  out_.replace(s->headerAt + 14, sizes.size(), sizes);
  entries_.push_back(std::move(e));
  return platform::OkStatus();
}

platform::Result<std::string> ZipWriter::Finish() {
  std::string dir;
  for (const Entry& e : entries_) {
    platform::AppendLE32(dir, kCentralHeaderSig);
    platform::AppendLE16(dir, kVersion20);  // made by
    platform::AppendLE16(dir, kVersion20);  // needed to extract
    platform::AppendLE16(dir, e.flags);
    platform::AppendLE16(dir, kMethodDeflate);
    platform::AppendLE16(dir, 0);
    platform::AppendLE16(dir, 0);
    platform::AppendLE32(dir, e.crc);
    platform::AppendLE32(dir, e.compressed);
    platform::AppendLE32(dir, e.size);
    platform::AppendLE16(dir, static_cast<uint16_t>(e.name.size()));
    platform::AppendLE16(dir, 0);  // extra field length
    platform::AppendLE16(dir, 0);  // comment length
    platform::AppendLE16(dir, 0);  // disk number
    platform::AppendLE16(dir, 0);  // internal attributes
    platform::AppendLE32(dir, 0);  // external attributes
    platform::AppendLE32(dir, e.offset);
    dir += e.name;
  }
  if (out_.size() + dir.size() + 22 >= kMax32) {
    out_.clear();
    entries_.clear();
    return platform::Error("zip: archive too large");
  }
  std::string out = std::move(out_);
  const uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += dir;
  platform::AppendLE32(out, kEndSig);
  platform::AppendLE16(out, 0);  // this disk
  platform::AppendLE16(out, 0);  // disk with the directory
  platform::AppendLE16(out, static_cast<uint16_t>(entries_.size()));
  platform::AppendLE16(out, static_cast<uint16_t>(entries_.size()));
  platform::AppendLE32(out, static_cast<uint32_t>(dir.size()));
  platform::AppendLE32(out, dirOffset);
  platform::AppendLE16(out, 0);  // comment length
  out_.clear();
  entries_.clear();
  return out;
}

}  // namespace xport
