// The check every picture file passes before it goes to Tesseract or the vision model: its
// kind by its first bytes (never by its name), its size from its header, and for TIFF every
// page of the directory chain. Tesseract reads a file that is not a picture as a list of other
// pictures to read, so a text file named "list.png" would make it open whatever that list
// names; and a picture of a few bytes can declare billions of pixels.
//
//   auto info = tools::extract::checkPictureFile("/tmp/scan.png");   // Result<pictureInfo>
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tools::extract {

// The most pixels of one picture (or one TIFF page) we hand on: the limit OCR uses for the
// pictures of a PDF.
inline constexpr uint64_t kPictureMaxPixels = 50'000'000;
// The most TIFF pages (directories) we follow.
inline constexpr int kPictureMaxPages = 100;
// The most pixels of pages that give no text (blank, or not read) OCR goes through in one file of
// several pages: a small file of many large blank pages must not hold a command for minutes,
// while pages with text are all read. Pages past it are not read.
inline constexpr uint64_t kPictureMaxTotalPixels = 300'000'000;
// And that many more pixels for each byte the file stores of its pictures: a scan's pages cost
// tens of kilobytes each however blank, so a real scan of any length is read whole, while a small
// file of huge pages cannot buy minutes. A page judged blank before it is read (picture_blank.h)
// costs nothing of it.
inline constexpr uint64_t kPictureBudgetPixelsPerByte = 100;

struct pictureInfo {
  std::string kind;  // "png", "jpeg", "tiff", "bmp" or "gif"
  uint64_t width = 0;
  uint64_t height = 0;  // of the largest page for TIFF
  int pages = 1;
  // TIFF: where each page's directory starts, in page order, and the file's byte order.
  std::vector<uint64_t> pageOffsets{};
  bool littleEndian = false;
  // TIFF: each page's width x height, in page order.
  std::vector<uint64_t> pagePixels{};
};

// Reads at most the header bytes it needs (for GIF, the block heads up to every frame descriptor:
// each frame must fit the logical screen; for TIFF, the first width and height of every page,
// which the decoder uses: a page that states either twice, differently, is refused). Errors: "PATH is not a
// picture (its bytes are not PNG, JPEG, TIFF, BMP or GIF)", "PATH: damaged picture header", "PATH: picture of
// W x H pixels is larger than the 50 million pixel limit" (kind kTooLarge), "PATH: TIFF pages point back at
// each other", "PATH: TIFF has more than 100 pages", and the refusal of a path that is no regular file.
platform::Result<pictureInfo> checkPictureFile(const std::string& path);

}  // namespace tools::extract
