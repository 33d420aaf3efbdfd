#include "internal/tools/extract/picture_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"

namespace tools::extract {
namespace {

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A PNG signature and header chunk declaring w x h pixels; no pixels follow.
std::string pngHeader(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x00\x00\x00\x00", 5) + be32(0);
}

// A little-endian TIFF of `pages` directories of 10 x 10 pixels; the last points back to
// `loopTo` (0: the chain ends).
std::string tiff(int pages, uint32_t loopTo) {
  std::string out = std::string("II*\0", 4) + le32(8);
  for (int i = 0; i < pages; ++i) {
    uint32_t here = static_cast<uint32_t>(out.size());
    uint32_t next = i + 1 < pages ? here + 2 + 2 * 12 + 4 : loopTo;
    out += le16(2);
    out += le16(256) + le16(3) + le32(1) + le32(10);
    out += le16(257) + le16(3) + le32(1) + le32(10);
    out += le32(next);
  }
  return out;
}

// A GIF of a `screenW` x `screenH` logical screen whose frames (left, top, width, height) each
// hold one empty data block; an extension block comes before the frames.
struct gifFrame {
  uint32_t left, top, w, h;
};
std::string gif(uint32_t screenW, uint32_t screenH, const std::vector<gifFrame>& frames) {
  std::string out = std::string("GIF89a") + le16(screenW) + le16(screenH) + std::string("\x00\x00\x00", 3);
  out += std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);  // graphic control extension
  for (const auto& f : frames) {
    CORVALEN_FALSE_RESTRICT_BEGIN
    out += "\x2C" + le16(f.left) + le16(f.top) + le16(f.w) + le16(f.h) + std::string("\x00", 1);
    CORVALEN_FALSE_RESTRICT_END
    out += std::string("\x02\x02\x44\x01\x00", 5);  // code size, one sub-block, end
  }
  return out + "\x3B";
}

// A TIFF of one page whose directory states its width twice: `first`, then 10.
std::string tiffTwoWidths(uint32_t first) {
  std::string out = std::string("II*\0", 4) + le32(8) + le16(3);
  out += le16(256) + le16(4) + le32(1) + le32(first);
  out += le16(256) + le16(4) + le32(1) + le32(10);
  out += le16(257) + le16(4) + le32(1) + le32(10);
  return out + le32(0);
}

TEST(CheckPictureFile, RefusesWhatIsNoPictureOrTooLarge) {
  platform::TempDir dir("picture-check");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"small.png", pngHeader(100, 200), ""},
      {"huge.png", pngHeader(40000, 40000), "larger than the 50 million pixel limit"},
      {"list.png", "/home/someone/private.png\n", "is not a picture"},
      {"empty.png", "", "is not a picture"},
      {"two.tif", tiff(2, 0), ""},
      {"loop.tif", tiff(2, 8), "TIFF pages point back at each other"},
      {"many.tif", tiff(101, 0), "TIFF has more than 100 pages"},
      {"cut.tif", tiff(1, 0).substr(0, 20), "damaged picture header"},
      {"screen.gif", gif(640, 480, {{0, 0, 640, 480}}), ""},
      {"frames.gif", gif(640, 480, {{0, 0, 320, 240}, {320, 240, 320, 240}}), ""},
      // The screen is only where frames are drawn: each frame is decoded at its own size.
      {"huge-frame.gif", gif(10, 10, {{0, 0, 20000, 20000}}), "larger than the 50 million pixel limit"},
      {"frame-off-screen.gif", gif(10, 10, {{0, 0, 10, 10}, {5, 0, 10, 10}}),
       "GIF frame 2 of 10 x 10 pixels does not fit its 10 x 10 screen"},
      {"no-frame.gif", std::string("GIF89a") + le16(640) + le16(480) + std::string(4, '\0'),
       "damaged picture header"},
      // The decoder takes a page's first width: one stated twice, differently, is refused.
      {"two-widths.tif", tiffTwoWidths(100000), "TIFF page 1 states its width twice (100000 and 10)"},
      {"same-width-twice.tif", tiffTwoWidths(10), ""},
      {"wide.bmp",
       std::string("BM") + std::string(12, '\0') + le32(40) + le32(100000) + le32(100000) +
           std::string(8, '\0'),
       "larger than the 50 million pixel limit"},
  };
  for (const auto& c : cases) {
    std::string path = platform::JoinPath(dir.path(), c.name);
    ASSERT_TRUE(platform::WriteFile(path, c.bytes));
    auto info = checkPictureFile(path);
    if (c.error.empty()) {
      EXPECT_TRUE(info) << c.name << ": " << info.error().message();
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_NE(info.error().message().find(c.error), std::string::npos)
          << c.name << ": " << info.error().message();
    }
  }
}

TEST(CheckPictureFile, KnowsWhereEachTIFFPageStarts) {
  platform::TempDir dir("picture-check");
  const std::string path = dir.Join("three.tif");
  ASSERT_TRUE(platform::WriteFile(path, tiff(3, 0)));
  auto info = checkPictureFile(path);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->pages, 3);
  EXPECT_EQ(info->pageOffsets, (std::vector<uint64_t>{8, 38, 68}));
  EXPECT_TRUE(info->littleEndian);
}

TEST(CheckPictureFile, ReadsTheSizeOfRealPictures) {
  for (const char* name : {"invoice-total.png", "invoice-total.jpg"}) {
    auto info = checkPictureFile(std::string(CORVALEN_SOURCE_DIR "/internal/tools/extract/testdata/") + name);
    ASSERT_TRUE(info) << name << ": " << info.error().message();
    EXPECT_GT(info->width, 0u);
    EXPECT_GT(info->height, 0u);
  }
}

}  // namespace
}  // namespace tools::extract
