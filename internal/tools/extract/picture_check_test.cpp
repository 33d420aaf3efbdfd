#include "internal/tools/extract/picture_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"screen.gif", std::string("GIF89a") + le16(640) + le16(480) + std::string(4, '\0'), ""},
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
