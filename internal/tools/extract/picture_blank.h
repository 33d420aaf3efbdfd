// Whether a picture is a blank page: decoded (PNG, JPEG, or the first page of a TIFF) and
// looked at in cells of a 400th of its longer side (0.7 mm of a Letter page), it holds no mark
// larger than a speck. OCR judges a page with
// this before it runs Tesseract on it: the blank back of a duplex scan then costs a decoding
// (milliseconds) instead of two readings (seconds), and nothing of the budget of pages without
// text.
//
//   if (tools::extract::pictureLooksBlank("/tmp/page-2.jpg")) ...   // no reading needed
#pragma once

#include <cstdint>
#include <string>

namespace tools::extract {

// True only when the picture was decoded whole and every mark on it is a speck: a cell of it
// differs from the paper (the median cell) by more than a faint stroke would, and no two such
// cells touch. Pictures it cannot decode (another kind, CMYK JPEG, tiled or planar TIFF,
// interlaced PNG, damaged data) are not blank: OCR reads them as before. So are pictures under
// kBlankCheckMinPixels, whose reading costs little. A picture under 8 pixels on a side that is
// looked at is blank.
// With `minPixels`, pictures under that many pixels are not blank (0: every picture is looked
// at, as before a page is rendered, where a small blank picture would cost a whole page).
inline constexpr uint64_t kBlankCheckMinPixels = uint64_t{1} << 18;  // 512 x 512
bool pictureLooksBlank(const std::string& path, uint64_t minPixels = kBlankCheckMinPixels);

namespace internal {

// The judgement over a gray raster (one byte a pixel, rows of `width` bytes), as
// pictureLooksBlank makes it of a decoded picture.
bool grayLooksBlank(const uint8_t* gray, int64_t width, int64_t height);

}  // namespace internal

}  // namespace tools::extract
