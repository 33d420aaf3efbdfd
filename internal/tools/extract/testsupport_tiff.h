// Multi-page TIFF files for the OCR tests and benchmarks. Test-only.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>

namespace tools::extract::testing {

// Writes a TIFF of `pages` blank bilevel pages of side x side pixels, Group 4 compressed: a
// file of a few hundred bytes a page, whatever the pixels. False when it cannot be created.
inline bool writeBlankTIFF(const std::string& path, uint32_t side, size_t pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  std::string rows(size_t{(side + 7) / 8} * side, '\0');
  for (size_t p = 0; p < pages; p++) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, side);
    TIFFWriteEncodedStrip(t, 0, rows.data(), static_cast<tmsize_t>(rows.size()));
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return true;
}

}  // namespace tools::extract::testing
