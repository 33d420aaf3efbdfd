#include "internal/tools/extract/picture_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "internal/platform/errno_text.h"
#include "internal/tools/extract/regular_file.h"

namespace tools::extract {
namespace {

// A JPEG's size is in a frame header, after any number of other segments; this many are
// looked at before the file counts as damaged.
constexpr int kMaxJPEGSegments = 4096;
// More entries in one TIFF directory than any writer makes.
constexpr uint32_t kMaxTIFFEntries = 4096;

// Reads at given offsets of an open file; a read past the end gives fewer bytes.
class headerReader {
 public:
  explicit headerReader(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  uint64_t size() const { return size_; }
  // Exactly n bytes at `off`, or false.
  bool read(uint64_t off, size_t n, std::string* out) const {
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, out->data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

uint32_t be16(std::string_view b, size_t i) { return (uint32_t(uint8_t(b[i])) << 8) | uint8_t(b[i + 1]); }
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
uint32_t le16(std::string_view b, size_t i) { return (uint32_t(uint8_t(b[i + 1])) << 8) | uint8_t(b[i]); }
uint32_t le32(std::string_view b, size_t i) { return (le16(b, i + 2) << 16) | le16(b, i); }

platform::Error damaged(const std::string& path) {
  return platform::Error(fmt::format("{}: damaged picture header", path));
}

platform::Error tooLarge(const std::string& path, uint64_t w, uint64_t h) {
  return platform::Error(
      fmt::format("{}: picture of {} x {} pixels is larger than the 50 million pixel limit", path, w, h),
      platform::ErrorKind::kTooLarge);
}

platform::Result<pictureInfo> pngSize(const std::string& path, std::string_view head) {
  if (head.size() < 24 || head.substr(12, 4) != "IHDR") return damaged(path);
  return pictureInfo{"png", be32(head, 16), be32(head, 20), 1};
}

platform::Result<pictureInfo> jpegSize(const std::string& path, const headerReader& in) {
  uint64_t pos = 2;
  std::string b;
  for (int n = 0; n < kMaxJPEGSegments; ++n) {
    if (!in.read(pos, 2, &b) || uint8_t(b[0]) != 0xFF) return damaged(path);
    uint8_t marker = uint8_t(b[1]);
    if (marker == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length follows
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return damaged(path);  // data before any frame header
    if (!in.read(pos + 2, 2, &b)) return damaged(path);
    uint32_t len = be16(b, 0);
    if (len < 2) return damaged(path);
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 7 || !in.read(pos + 4, 5, &b)) return damaged(path);
      return pictureInfo{"jpeg", be16(b, 3), be16(b, 1), 1};
    }
    pos += 2 + len;
  }
  return damaged(path);
}

platform::Result<pictureInfo> tiffSize(const std::string& path, const headerReader& in,
                                       std::string_view head) {
  bool little = head[0] == 'I';
  auto u16 = [&](std::string_view b, size_t i) { return little ? le16(b, i) : be16(b, i); };
  auto u32 = [&](std::string_view b, size_t i) { return little ? le32(b, i) : be32(b, i); };
  pictureInfo info{"tiff", 0, 0, 0, {}, little};
  uint64_t largest = 0;
  std::set<uint32_t> seen;
  std::string b;
  for (uint32_t off = u32(head, 4); off != 0;) {
    if (!seen.insert(off).second)
      return platform::Error(fmt::format("{}: TIFF pages point back at each other", path));
    if (info.pages >= kPictureMaxPages)
      return platform::Error(fmt::format("{}: TIFF has more than {} pages", path, kPictureMaxPages));
    if (!in.read(off, 2, &b)) return damaged(path);
    uint32_t count = u16(b, 0);
    if (count == 0 || count > kMaxTIFFEntries) return damaged(path);
    if (!in.read(off + 2, size_t{count} * 12 + 4, &b)) return damaged(path);
    // The decoder takes the first width and height of a directory; one that states either twice,
    // differently, is refused rather than checked by the other value.
    uint64_t w = 0, h = 0;
    for (uint32_t i = 0; i < count; ++i) {
      size_t e = size_t{i} * 12;
      uint32_t tag = u16(b, e);
      if (tag != 256 && tag != 257) continue;
      uint32_t type = u16(b, e + 2);
      uint64_t v = type == 3 ? u16(b, e + 8) : type == 4 ? u32(b, e + 8) : 0;
      uint64_t& side = tag == 256 ? w : h;
      if (side != 0 && side != v)
        return platform::Error(fmt::format("{}: TIFF page {} states its {} twice ({} and {})", path,
                                           info.pages + 1, tag == 256 ? "width" : "height", side, v));
      side = v;
    }
    if (w == 0 || h == 0) return damaged(path);
    if (w * h > kPictureMaxPixels || w > kPictureMaxPixels || h > kPictureMaxPixels)
      return tooLarge(path, w, h);
    info.pages++;
    info.pageOffsets.push_back(off);
    info.pagePixels.push_back(w * h);
    if (w * h > largest) {
      largest = w * h;
      info.width = w;
      info.height = h;
    }
    off = u32(b, size_t{count} * 12);
  }
  if (info.pages == 0) return damaged(path);
  return info;
}

// A GIF's logical screen is only where its frames are drawn: each frame is decoded at its own
// size, so every frame descriptor is read, and a frame that does not fit the screen is refused.
// The blocks are followed to the trailer (or the end of the file); each step moves forward, so
// the walk ends within the file.
platform::Result<pictureInfo> gifSize(const std::string& path, const headerReader& in,
                                      std::string_view head) {
  pictureInfo info{"gif", le16(head, 6), le16(head, 8), 1};
  if (info.width == 0 || info.height == 0) return damaged(path);
  uint64_t pos = 13;
  const uint8_t flags = uint8_t(head[10]);
  if (flags & 0x80) pos += 3 * (uint64_t{2} << (flags & 7));
  std::string b;
  int frames = 0;
  // Skips the data sub-blocks from `pos` to the empty one that ends them.
  auto skipSubBlocks = [&]() -> bool {
    while (true) {
      if (!in.read(pos, 1, &b)) return false;
      uint8_t len = uint8_t(b[0]);
      pos += 1 + len;
      if (len == 0) return true;
    }
  };
  while (pos < in.size()) {
    if (!in.read(pos, 1, &b)) break;
    const uint8_t kind = uint8_t(b[0]);
    if (kind == 0x3B) break;  // trailer
    if (kind == 0x21) {       // extension: label, then sub-blocks
      pos += 2;
      if (!skipSubBlocks()) break;
      continue;
    }
    if (kind != 0x2C) return damaged(path);
    if (!in.read(pos + 1, 9, &b)) return damaged(path);
    const uint64_t left = le16(b, 0), top = le16(b, 2), w = le16(b, 4), h = le16(b, 6);
    const uint8_t local = uint8_t(b[8]);
    if (w == 0 || h == 0) return damaged(path);
    if (w * h > kPictureMaxPixels) return tooLarge(path, w, h);
    if (left + w > info.width || top + h > info.height) {
      return platform::Error(fmt::format("{}: GIF frame {} of {} x {} pixels does not fit its {} x {} screen",
                                         path, frames + 1, w, h, info.width, info.height));
    }
    ++frames;
    pos += 10;
    if (local & 0x80) pos += 3 * (uint64_t{2} << (local & 7));
    pos += 1;  // the code size of the picture data
    if (!skipSubBlocks()) break;
  }
  if (frames == 0) return damaged(path);
  return info;
}

platform::Result<pictureInfo> bmpSize(const std::string& path, std::string_view head) {
  if (head.size() < 26) return damaged(path);
  uint32_t dib = le32(head, 14);
  if (dib == 12) return pictureInfo{"bmp", le16(head, 18), le16(head, 20), 1};
  int32_t w = static_cast<int32_t>(le32(head, 18));
  int32_t h = static_cast<int32_t>(le32(head, 22));
  auto mag = [](int32_t v) { return v < 0 ? uint64_t(0) - uint64_t(int64_t(v)) : uint64_t(v); };
  return pictureInfo{"bmp", mag(w), mag(h), 1};
}

}  // namespace

platform::Result<pictureInfo> checkPictureFile(const std::string& path) {
  if (auto refused = refuseNonRegularFile(path)) return *refused;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return platform::PathError("open", path, errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnExit{fd};
  headerReader in(fd);
  std::string head;
  size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), 32));
  if (!in.read(0, n, &head)) head.clear();

  platform::Result<pictureInfo> info = platform::Error("");
  if (std::string_view(head).starts_with("\x89PNG\r\n\x1A\n")) {
    info = pngSize(path, head);
  } else if (std::string_view(head).starts_with("\xFF\xD8\xFF")) {
    info = jpegSize(path, in);
  } else if (head.size() >= 8 && (std::string_view(head).starts_with(std::string_view("II*\0", 4)) ||
                                  std::string_view(head).starts_with(std::string_view("MM\0*", 4)))) {
    info = tiffSize(path, in, head);
  } else if (std::string_view(head).starts_with("BM")) {
    info = bmpSize(path, head);
  } else if (head.size() >= 10 &&
             (std::string_view(head).starts_with("GIF87a") || std::string_view(head).starts_with("GIF89a"))) {
    info = gifSize(path, in, head);
  } else {
    return platform::Error(
        fmt::format("{} is not a picture (its bytes are not PNG, JPEG, TIFF, BMP or GIF)", path));
  }
  if (!info) return info;
  if (info->width == 0 || info->height == 0) return damaged(path);
  if (info->width * info->height > kPictureMaxPixels || info->width > kPictureMaxPixels ||
      info->height > kPictureMaxPixels) {
    return tooLarge(path, info->width, info->height);
  }
  return info;
}

}  // namespace tools::extract
