// Colour of PDF image samples: the colour model of an image (DeviceGray, DeviceRGB, DeviceCMYK,
// ICCBased by its component count, Indexed), sample reading at depths 1 to 16, Decode arrays,
// and the RGBA raster the decoders fill.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "pdf/read.h"

namespace tools::extract {

// How an image's samples become colours (fields in this order).
struct imageColorModel {
  int components = 1;          // samples per pixel
  std::string kind = "gray";   // "gray", "rgb", "cmyk" or "indexed"
  std::string palette;         // Indexed lookup table
  int paletteStride = 0;       // bytes per palette entry (Indexed only)
  int hival = 0;               // highest palette index (Indexed only)
  std::vector<double> decode;  // the Decode array in (min, max) pairs
};

// An 8-bit RGBA raster, straight alpha, row 0 at the top; every pixel starts opaque black.
struct rgbaRaster {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pix;  // 4 bytes per pixel, rows of 4 x width bytes

  rgbaRaster() = default;
  rgbaRaster(int64_t w, int64_t h);
  uint8_t* at(int64_t x, int64_t y) { return pix.data() + 4 * (y * width + x); }
  const uint8_t* at(int64_t x, int64_t y) const { return pix.data() + 4 * (y * width + x); }
};

// The image's colour model. A missing or unnamed ColorSpace is gray. Errors: "color space %q
// unsupported", "ICCBased N=%d unsupported", and the palette's read error. May raise a
// pdf::Failure on a damaged object (callers hold the recovery point).
platform::Result<imageColorModel> pdfImageColorModel(const pdf::Value& image);
// The model's components, 1 when the model fails.
int pdfImageColorComponents(const pdf::Value& image);
// Bytes per palette entry of an Indexed space: 4 for a DeviceCMYK base, 1 for DeviceGray, else 3.
int indexedPaletteStride(const pdf::Value& colorSpace);
// N of an [/ICCBased stream] space when positive, else 3.
int64_t iccBasedN(const pdf::Value& colorSpace);
// The lookup table: a stream read through the reader's filters, or a string's bytes; anything
// else fails with "bad stream length".
platform::Result<std::string> readIndexedPalette(const pdf::Value& lookup);
// The same, a stream read (and decoded) no further than its first `need` bytes.
platform::Result<std::string> readIndexedPalette(const pdf::Value& lookup, size_t need);

// Sample i of pixel (x, y): rows of ceil(width x components x bits / 8) bytes, most significant
// bit first. Samples beyond the data, and depths other than 1, 2, 4, 8 and 16, read 0.
uint32_t readSampleInterleaved(std::string_view samples, int64_t x, int64_t y, int64_t width, int bits,
                               int components, int i);
// Sample 0 of pixel (x, y).
uint32_t readSamplePacked(std::string_view samples, int64_t x, int64_t y, int64_t width, int bits,
                          int components);

// sample / (2^bits - 1), then mapped through Decode pair i when the array has it.
double mapSampleValue(uint32_t sample, int bits, const std::vector<double>& decode, int i);
// 0 at or below 0, 255 at or above 1, else floor(v x 255 + 0.5).
uint8_t sampleToByte(double v);
std::array<uint8_t, 3> cmykToRGBA(double c, double m, double y, double k);

// The colour of pixel (x, y) (alpha 255).
std::array<uint8_t, 4> pixelRGBA(std::string_view samples, int64_t x, int64_t y, int64_t width,
                                 int64_t height, int bits, const imageColorModel& model);
// A width x height raster with every pixel from pixelRGBA.
rgbaRaster samplesToRGBA(std::string_view samples, int64_t width, int64_t height, int bits,
                         const imageColorModel& model);

}  // namespace tools::extract
