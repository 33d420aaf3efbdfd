// Decoding of PDF image XObjects into PNG files: Flate data with TIFF and PNG predictors,
// unfiltered samples, packed 1-bit bitmaps and CCITT Group 3 / Group 4 fax data, through the
// colour models of pdfimage_color.h, with Decode arrays and soft masks. JPEG is never decoded.
//
//   auto png = tools::extract::imageXObjectToPNG(pdfPath, image, folder, 3, "Im7");  // folder/page-3-Im7.png
//
// imageXObjectToPNG never throws; the steps below it read the image's dictionary and may raise
// a pdf::Failure on a damaged object, for their caller's recovery point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/tools/extract/pdfimage_color.h"
#include "pdf/read.h"

namespace tools::extract {

// The most pixels a decoded picture may have (2^28); larger ones fail instead of exhausting memory.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;
// The widest CCITT row the fax decoder accepts.
inline constexpr int64_t kMaxCCITTWidth = 1048576;

// A resource name made safe as part of a file name: bytes other than [A-Za-z0-9._-] become "_"
// and no ".." remains, so a crafted PDF cannot name a file outside the folder.
std::string safePictureKey(std::string_view key);

// Decodes the image and writes it as `<dir>/page-<page>-<key>.png` (key made safe), replacing a
// file of that name; returns the path. Errors: "bad image size", "jpeg image" (DCTDecode),
// "unsupported image filter %q" (JPX, JBIG2 and filters nothing here decodes), "image too
// large ...", and the decoding and write errors. On an error no file is written. Never throws.
// `pdfPath` names the document the image came from (the value already reads from it).
platform::Result<std::string> imageXObjectToPNG(const std::string& pdfPath, const pdf::Value& image,
                                                const std::string& dir, int64_t page, const std::string& key);

// The same, with the picture scaled down (averaging the pixels it merges) when it is wider than
// `maxWidth` or taller than `maxHeight`; the aspect ratio is kept. For OCR, which reads a huge
// picture for minutes and with gigabytes of memory without reading it any better. With
// `oneColour`, sets it when every pixel of the decoded picture (its alpha included) is the same.
platform::Result<std::string> imageXObjectToPNG(const std::string& pdfPath, const pdf::Value& image,
                                                const std::string& dir, int64_t page, const std::string& key,
                                                int64_t maxWidth, int64_t maxHeight,
                                                bool* oneColour = nullptr);

// The PNG bytes imageXObjectToPNG writes (the errors but the write's). With `packBitmaps`, a
// bitmap (CCITT fax data, or 1-bit samples that are not Flate data) that is not scaled down is
// a 1-bit gray PNG of the same pixels rather than 8-bit RGBA: a page scan then takes a 32nd of
// the memory and of the packing.
platform::Result<std::string> imageXObjectPNG(const pdf::Value& image, int64_t maxWidth, int64_t maxHeight,
                                              bool packBitmaps, bool* oneColour = nullptr);

// The raster scaled down to width x height (each at least 1, neither above the raster's own) by
// averaging the source pixels that each target pixel covers.
rgbaRaster downscaleRGBA(const rgbaRaster& src, int64_t width, int64_t height);

// The sample data: exactly Height x ceil(Columns x Colors x bits / 8) bytes, checked against
// kMaxInflatedBytes before anything is inflated, and inflated no further than the rows need.
// Errors: "bad image dimensions", "image too large (%d bytes of samples, at most %d)", "short
// image sample data got %d want %d", the predictor and stream errors.
platform::Result<std::string> decodePDFImageSamples(const pdf::Value& image);
// The stream's bytes with its first filter undone (see the .cpp for the table).
platform::Result<std::string> pdfImageInflatedData(const pdf::Value& image);
// The same, at most `limit` bytes of them: the filter runs no further, and data that go on past
// the limit are no error.
platform::Result<std::string> pdfImageInflatedData(const pdf::Value& image, size_t limit);
// (colors, bits): DecodeParms Colors / BitsPerComponent when 1 or more, else the colour model's
// components and the image's BitsPerComponent (8 when 0 or missing).
std::pair<int64_t, int64_t> pdfImageDecodeColors(const pdf::Value& image);
// (predictor, columns): DecodeParms Predictor (default 1) and Columns (default `width`).
std::pair<int64_t, int64_t> pdfImageDecodeParms(const pdf::Value& image, int64_t width);

// The image as an RGBA raster, its soft mask applied.
platform::Result<rgbaRaster> decodePDFImageToRGBA(const pdf::Value& image);
// Sets the alpha of the raster from the mask's samples, pixel for pixel without scaling; pixels
// the mask does not cover stay opaque. Error "bad smask size" and the mask's decoding errors.
platform::Status applySoftMask(const pdf::Value& mask, rgbaRaster& raster);

// Whether Decode has at least two entries and entry 0 is greater than entry 1 ([1 0]).
bool pdfImageBlackIs1(const pdf::Value& image);
// CCITT fax data (Group 4 when k < 0, else Group 3) as packed rows of ceil(width / 8) bytes in
// which a 1 bit is a black pixel (a white one when blackIs1). Data that end early fail.
platform::Result<std::string> decodeCCITTBitmap(std::string_view data, int64_t width, int64_t height,
                                                int64_t k, bool blackIs1);
// Rows of ceil(width / 8) bytes; a pixel is black when its bit is 1 and blackIs1, or 0 and not
// blackIs1; white otherwise. Bits beyond the data read as 0.
rgbaRaster bitmap1ToRGBA(std::string_view bits, int64_t width, int64_t height, bool blackIs1);

// The raster PNG-encoded (8-bit RGBA). Errors: "png: bad image size" (no pixels, or a side
// past 2^32 - 1), "png: out of memory", else "png: " and the encoder's text.
// `level` is the zlib level (0-9), -1 the encoder's default.
platform::Result<std::string> encodeRGBAPNG(const rgbaRaster& raster, int level = -1);
// A bitmap of rows of ceil(width / 8) bytes (a pixel is black when its bit is 1 and blackIs1, or
// 0 and not blackIs1, as bitmap1ToRGBA reads it; bits beyond the data read 0) as a 1-bit gray PNG.
platform::Result<std::string> encodeBitmapPNG(std::string_view bits, int64_t width, int64_t height,
                                              bool blackIs1);
// encodeRGBAPNG into `path`, replacing what was there.
platform::Status writeRGBAPNG(const std::string& path, const rgbaRaster& raster);

}  // namespace tools::extract
