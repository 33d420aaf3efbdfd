#include "internal/export/zipwriter.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/pool.h"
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
// A writer of a file hands what it holds over once it passes this much.
constexpr size_t kFlushBytes = size_t{1} << 20;

// A member's data is deflated in blocks of 1 MiB of input, each on its own stream with the 32
// KiB before it as its dictionary and ended by a sync flush (the last by the final block), so
// the blocks pack on every core at once and join into one Deflate stream. The bytes depend on
// the data alone, never on the number of cores.
constexpr size_t kBlock = size_t{1} << 20;
constexpr size_t kDictionary = size_t{32} << 10;

struct packedBlock {
  std::string out;
  uint32_t crc = 0;
  bool ok = false;
};

packedBlock deflateBlock(std::string_view dictionary, std::string_view in, bool last) {
  packedBlock b;
  b.crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return b;
  if (!dictionary.empty() && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                  static_cast<uInt>(dictionary.size())) != Z_OK) {
    deflateEnd(&zs);
    return b;
  }
  // Output in steps of 64 KiB: a block packs to a fraction of its size.
  b.out.reserve(in.size() / 4);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  char buf[1 << 16];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) break;
    b.out.append(buf, sizeof buf - zs.avail_out);
  } while (last ? rc == Z_OK : zs.avail_out == 0);
  deflateEnd(&zs);
  b.ok = last ? rc == Z_STREAM_END : rc == Z_OK || rc == Z_BUF_ERROR;
  return b;
}

}  // namespace

// The data of one member on its way to Deflate: whole blocks are packed a batch at a time on
// the pool's workers, on a thread of their own, while the caller goes on handing over data; the
// last block waits until End, when it is known to be the last.
class ZipWriter::packer {
 public:
  ~packer() { wait(); }

  // Takes data over; packs the whole blocks that more data follows.
  platform::Status feed(std::string_view piece, std::string& out) {
    pending_.append(piece);
    if (pending_.size() <= batchBytes()) return platform::OkStatus();
    return dispatch(out, false);
  }

  // Packs the rest, the last block ended by the final block, and appends what is left.
  platform::Status finish(std::string& out) { return dispatch(out, true); }

  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  static size_t batchBytes() { return kBlock * static_cast<size_t>(platform::PoolWorkers()); }

  // Hands over every whole block of pending_ with data after it (all of it when last).
  platform::Status dispatch(std::string& out, bool last) {
    if (auto st = collect(out); !st) return st;
    size_t take = last ? pending_.size() : (pending_.size() - 1) / kBlock * kBlock;
    if (take == 0 && !last) return platform::OkStatus();
    // The batch takes the pending data over; what follows its last block stays pending.
    batch_.swap(pending_);
    pending_.assign(batch_, take, std::string::npos);
    batch_.resize(take);
    std::string dictionary = dictionary_;
    // The next batch's dictionary: the last 32 KiB of this one's input.
    std::string carried =
        dictionary_ + batch_.substr(batch_.size() > kDictionary ? batch_.size() - kDictionary : 0);
    dictionary_ = carried.substr(carried.size() > kDictionary ? carried.size() - kDictionary : 0);
    auto run = [this, dictionary = std::move(dictionary), last] { packBatch(dictionary, last); };
    if (last) {
      run();
      return collect(out);
    }
    try {
      running_ = std::thread(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had: packed here
    }
    return platform::OkStatus();
  }

  void packBatch(const std::string& dictionary, bool last) {
    const size_t blocks = batch_.empty() ? 1 : (batch_.size() + kBlock - 1) / kBlock;
    packed_.clear();
    failed_ = false;
    platform::ForEachInOrder<packedBlock>(
        blocks,
        [&](size_t i) {
          std::string_view in = std::string_view(batch_).substr(i * kBlock, kBlock);
          std::string_view dict =
              i == 0 ? std::string_view(dictionary)
                     : std::string_view(batch_).substr(i * kBlock - kDictionary, kDictionary);
          return deflateBlock(dict, in, last && i + 1 == blocks);
        },
        [&](size_t i, packedBlock& b) {
          if (!b.ok) {
            failed_ = true;
            return false;
          }
          size_t len = std::min(kBlock, batch_.size() - std::min(batch_.size(), i * kBlock));
          crc_ = static_cast<uint32_t>(crc32_combine(crc_, b.crc, static_cast<z_off_t>(len)));
          size_ += len;
          packed_ += b.out;
          return true;
        });
  }

  void wait() {
    if (running_.joinable()) running_.join();
  }

  // Waits for the batch in flight and appends its bytes.
  platform::Status collect(std::string& out) {
    wait();
    if (failed_) return platform::Error("zip: deflate failed");
    out += packed_;
    packed_.clear();
    packed_.shrink_to_fit();
    return platform::OkStatus();
  }

  std::string pending_;
  std::string dictionary_;  // the last 32 KiB of input handed over
  std::string batch_;       // the input being packed
  std::string packed_;      // its Deflate bytes
  bool failed_ = false;
  uint32_t crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  uint64_t size_ = 0;
  std::thread running_;
};

struct ZipWriter::stream {
  packer pack;
  Entry entry;
  size_t headerAt = 0;
};

ZipWriter::ZipWriter() = default;
ZipWriter::ZipWriter(int fd) : fd_(fd) {}
ZipWriter::~ZipWriter() = default;

platform::Status ZipWriter::flush() {
  if (fd_ < 0 || out_.empty()) return platform::OkStatus();
  if (int err = platform::WriteAll(fd_, out_); err != 0)
    return platform::Error("zip: write: " + platform::ErrnoText(err), platform::ErrorKind::kIO);
  flushed_ += out_.size();
  out_.clear();
  return platform::OkStatus();
}

platform::Status ZipWriter::patch(uint64_t at, std::string_view bytes) {
  if (at >= flushed_) {
    out_.replace(static_cast<size_t>(at - flushed_), bytes.size(), bytes);
    return platform::OkStatus();
  }
  // Part of it is in the file already: the held bytes go first, so it is all there.
  if (auto st = flush(); !st) return st;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return platform::Error("zip: write: " + platform::ErrnoText(n < 0 ? errno : EIO),
                             platform::ErrorKind::kIO);
    done += static_cast<size_t>(n);
  }
  return platform::OkStatus();
}

void ZipWriter::cutTo(uint64_t at) {
  if (at >= flushed_) {
    out_.resize(static_cast<size_t>(at - flushed_));
    return;
  }
  out_.clear();
  // The file is cut back and written on from there; should the cut fail, the file is longer
  // than the archive, which a later write fails over or the next member overwrites.
  if (::ftruncate(fd_, static_cast<off_t>(at)) == 0) (void)::lseek(fd_, static_cast<off_t>(at), SEEK_SET);
  flushed_ = at;
}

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

std::string ZipWriter::tooLarge(std::string_view name) {
  return "zip: member " + std::string(name) + " would pass the 4 GiB a ZIP member can hold";
}

platform::Status ZipWriter::Add(std::string_view name, std::string_view data) {
  // zlib takes 32-bit lengths; the classic format has 32-bit sizes and offsets: said before any
  // packing.
  if (data.size() > kMaxMemberBytes) {
    if (auto st = checkName(name); !st) return st;
    return platform::Error(tooLarge(name));
  }
  if (auto st = Begin(name); !st) return st;
  if (auto st = Write(data); !st) return st;
  return End();
}

platform::Status ZipWriter::Begin(std::string_view name) {
  if (auto st = checkName(name); !st) return st;
  if (total() + 30 + name.size() >= kMax32) return platform::Error("zip: archive too large");
  auto s = std::make_unique<stream>();
  s->entry.name = std::string(name);
  s->entry.offset = static_cast<uint32_t>(total());
  for (unsigned char c : name) {
    if (c >= 0x80) s->entry.flags |= kFlagUTF8Name;
  }
  s->headerAt = total();
  appendLocalHeader(s->entry);  // sizes and checksum are filled in at End
  open_ = std::move(s);
  openSize_ = 0;
  return platform::OkStatus();
}

uint64_t ZipWriter::MemberRoom() const { return open_ ? kMaxMemberBytes - openSize_ : kMaxMemberBytes; }

platform::Status ZipWriter::Write(std::string_view piece) {
  if (!open_) return platform::Error("zip: no member is being written");
  if (piece.size() > kMaxMemberBytes - openSize_) {
    std::string name = open_->entry.name;
    uint64_t at = open_->headerAt;
    open_.reset();  // the member goes again
    cutTo(at);
    return platform::Error(tooLarge(name));
  }
  openSize_ += piece.size();
  stream& s = *open_;
  platform::Status st = s.pack.feed(piece, out_);
  if (st && out_.size() >= kFlushBytes) st = flush();
  if (!st) {
    uint64_t at = s.headerAt;
    open_.reset();
    cutTo(at);
    return st;
  }
  return platform::OkStatus();
}

platform::Status ZipWriter::End() {
  if (!open_) return platform::Error("zip: no member is being written");
  std::unique_ptr<stream> s = std::move(open_);
  if (auto st = s->pack.finish(out_); !st) {
    cutTo(s->headerAt);
    return st;
  }
  Entry e = std::move(s->entry);
  const uint64_t dataAt = s->headerAt + 30 + e.name.size();
  e.size = static_cast<uint32_t>(openSize_);
  e.crc = s->pack.crc();
  if (total() >= kMax32) {
    cutTo(s->headerAt);
    return platform::Error("zip: archive too large");
  }
  e.compressed = static_cast<uint32_t>(total() - dataAt);
  // The header's checksum and sizes, now that they are known.
  std::string sizes;
  platform::AppendLE32(sizes, e.crc);
  platform::AppendLE32(sizes, e.compressed);
  platform::AppendLE32(sizes, e.size);
  platform::Status st = patch(s->headerAt + 14, sizes);
  if (st && out_.size() >= kFlushBytes) st = flush();
  if (!st) {
    cutTo(s->headerAt);
    return st;
  }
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
  if (total() + dir.size() + 22 >= kMax32) {
    out_.clear();
    entries_.clear();
    return platform::Error("zip: archive too large");
  }
  const uint32_t dirOffset = static_cast<uint32_t>(total());
  std::string out = std::move(out_);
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
  if (fd_ >= 0) {
    out_ = std::move(out);
    platform::Status st = flush();
    out_.clear();
    flushed_ = 0;
    if (!st) return st.error();
    return std::string();
  }
  return out;
}

}  // namespace xport
