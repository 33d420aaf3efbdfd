/*
 * Tests the blank-page judgement two ways: on gray rasters built in memory, and on the same
 * rasters written as PNG, JPEG and bilevel TIFF files and read back through pictureLooksBlank. The
 * page struct paints Letter-sized rasters with boxes, scattered dust and strokes shaped like
 * writing, and each case pairs one with its expected verdict. Small pictures, files that are no
 * picture and cut data must all come out not blank.
 */
#include "internal/tools/extract/picture_blank.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/tools/extract/pdfimage_decode.h"
#include "internal/tools/extract/testsupport_tiff.h"

namespace tools::extract {
namespace {

// A page of 2550 x 3300 gray pixels (Letter at 300 dpi) of the given paper, with marks.
struct page {
  int64_t width = 2550, height = 3300;
  std::vector<uint8_t> gray;
  explicit page(uint8_t paper = 255, int64_t w = 2550, int64_t h = 3300)
      : width(w), height(h), gray(static_cast<size_t>(w * h), paper) {}
  // Stops at the right and bottom edges, so a mark may run off the page without writing past the
  // raster.
  page& box(int64_t x, int64_t y, int64_t w, int64_t h, uint8_t ink) {
    for (int64_t yy = y; yy < y + h && yy < height; yy++)
      for (int64_t xx = x; xx < x + w && xx < width; xx++) gray[static_cast<size_t>(yy * width + xx)] = ink;
    return *this;
  }
  // Scattered dust: `n` dark dots of side x side pixels, spread over the page.
  page& specks(int n, int64_t side) {
    // The modulo by width - 8 and height - 8 keeps every dot start at least 8 pixels inside the
    // right and bottom edges; for i = 1 the dot starts at x = 7919 % 2542 = 293 and y = 104729 %
    // 3292 = 2677.
    for (int i = 0; i < n; i++) box((i * 7919) % (width - 8), (i * 104729) % (height - 8), side, side, 0);
    return *this;
  }
  // A line of writing: strokes of 3 pixels, 30 tall, every 12 pixels across `letters` letters.
  page& words(int64_t x, int64_t y, int letters, uint8_t ink) {
    // Strokes sit 12 pixels apart across 24 * letters pixels, and the baseline joins them, so they
    // form one connected mark larger than a speck; 3 letters give 6 strokes under a baseline 72
    // pixels long.
    for (int k = 0; k < letters * 2; k++) box(x + 12 * k, y, 3, 30, ink);
    box(x, y + 27, 24 * letters, 3, ink);
    return *this;
  }
};

TEST(PictureBlank, MarksLargerThanASpeckMakeAPageNotBlank) {
  struct Case {
    const char* name;
    page p;
    bool blank;
  } cases[] = {
      {"white", page(), true},
      {"gray paper", page(200), true},
      {"black", page(0), true},
      {"dust of 1 to 3 pixels", page().specks(200, 1).specks(60, 2).specks(30, 3), true},
      {"one word", page().words(400, 400, 3, 0), false},
      {"one word in light gray", page().words(400, 400, 3, 190), false},
      {"a page number", page().words(1250, 3100, 1, 0), false},
      {"a rule across the page", page().box(200, 1600, 2100, 2, 0), false},
      {"white writing on black", page(0).words(400, 400, 4, 255), false},
      {"a smudge", page().box(600, 600, 40, 40, 150), false},
      {"half dark", page().box(0, 0, 2550, 1650, 40), false},
      {"tiny", page(0, 7, 2000).box(0, 0, 3, 1000, 255), true},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, since every case shares one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::grayLooksBlank(c.p.gray.data(), c.p.width, c.p.height), c.blank);
  }
}

// The same judgement of a PNG, a JPEG and a TIFF of Group 4 fax data; what cannot be decoded is
// not blank.
TEST(PictureBlank, PicturesAreJudgedByWhatTheyHold) {
  char tmpl[] = "/tmp/corvalen-blanktest-XXXXXX";
  // mkdtemp fills in the XXXXXX of the writable array in place.
  const std::string dir = mkdtemp(tmpl);
  // writeRGBAPNG takes RGBA, so each gray byte fills red, green and blue, with alpha opaque.
  auto rgba = [](const page& p) {
    rgbaRaster r;
    r.width = p.width;
    r.height = p.height;
    r.pix.resize(static_cast<size_t>(4 * p.width * p.height));
    for (size_t i = 0; i < p.gray.size(); i++) {
      r.pix[4 * i] = r.pix[4 * i + 1] = r.pix[4 * i + 2] = p.gray[i];
      r.pix[4 * i + 3] = 255;
    }
    return r;
  };
  // Both pages carry the same dust, so only the line of words separates their verdicts.
  const page dusty = page().specks(100, 2), written = page().specks(100, 2).words(300, 500, 6, 0);
  for (const auto& [name, p, blank] :
       {std::tuple{"dusty", dusty, true}, std::tuple{"written", written, false}}) {
    SCOPED_TRACE(name);
    const std::string png = dir + "/" + name + ".png";
    ASSERT_TRUE(writeRGBAPNG(png, rgba(p)).ok());
    EXPECT_EQ(pictureLooksBlank(png), blank) << "png";
    const std::string jpg = dir + "/" + name + ".jpg";
    ASSERT_TRUE(platform::WriteFile(jpg, testing::grayJPEG(p.gray, p.width, p.height)).ok());
    EXPECT_EQ(pictureLooksBlank(jpg), blank) << "jpeg";
    const std::string tif = dir + "/" + name + ".tif";
    ASSERT_TRUE(testing::writeBilevelTIFF(tif, {testing::bilevelPage{p.gray, p.width, p.height}}));
    EXPECT_EQ(pictureLooksBlank(tif), blank) << "tiff";
  }
  // A small picture is read rather than looked at.
  const std::string small = dir + "/small.png";
  // 500 x 500 = 250000 pixels is under kBlankCheckMinPixels (262144), so even a white picture
  // counts as not blank.
  ASSERT_TRUE(writeRGBAPNG(small, rgba(page(255, 500, 500))).ok());
  EXPECT_FALSE(pictureLooksBlank(small));
  const std::string text = dir + "/not-a-picture.png";
  ASSERT_TRUE(platform::WriteFile(text, "plain words").ok());
  EXPECT_FALSE(pictureLooksBlank(text));
  const std::string cut = dir + "/cut.jpg";
  ASSERT_TRUE(
      platform::WriteFile(cut, testing::grayJPEG(dusty.gray, dusty.width, dusty.height).substr(0, 900)).ok());
  EXPECT_FALSE(pictureLooksBlank(cut));
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace tools::extract
