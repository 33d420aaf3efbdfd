// Multi-page TIFF files and JPEG pictures for the OCR tests and benchmarks. Test-only.
#pragma once

#include <jpeglib.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Writes a TIFF of `pages` bilevel pages of side x side pixels ruled with a black line of 8 rows
// every 100 rows, Group 4 compressed: pages that are not blank in a file of a few kilobytes a
// page.
inline bool writeRuledTIFF(const std::string& path, uint32_t side, size_t pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  const size_t rowBytes = (side + 7) / 8;
  std::string rows(rowBytes * side, '\0');
  for (uint32_t y = 50; y + 8 < side; y += 100) {
    for (uint32_t k = 0; k < 8; k++)
      for (size_t x = 0; x < rowBytes; x++) rows[(y + k) * rowBytes + x] = '\xff';
  }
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

// One gray page (a byte a pixel, 0 black) for writeBilevelTIFF, thresholded at half.
struct bilevelPage {
  std::vector<uint8_t> gray;
  int64_t width = 0, height = 0;
};

// Writes the pages as Group 4 fax data at 300 dpi. False when the file cannot be created.
inline bool writeBilevelTIFF(const std::string& path, const std::vector<bilevelPage>& pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  for (const bilevelPage& p : pages) {
    const size_t rowBytes = static_cast<size_t>((p.width + 7) / 8);
    std::string rows(rowBytes * static_cast<size_t>(p.height), '\0');
    for (int64_t y = 0; y < p.height; y++) {
      for (int64_t x = 0; x < p.width; x++) {
        if (p.gray[static_cast<size_t>(y * p.width + x)] < 128)
          rows[static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x / 8)] |=
              static_cast<char>(0x80 >> (x % 8));
      }
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFWriteEncodedStrip(t, 0, rows.data(), static_cast<tmsize_t>(rows.size()));
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return true;
}

// A gray picture (a byte a pixel) as baseline JPEG data.
inline std::string grayJPEG(const std::vector<uint8_t>& gray, int64_t width, int64_t height,
                            int quality = 75) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(gray.data() + static_cast<size_t>(c.next_scanline) * static_cast<size_t>(width));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string data(reinterpret_cast<const char*>(out), size);
  free(out);
  return data;
}

}  // namespace tools::extract::testing
