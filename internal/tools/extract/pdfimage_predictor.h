// Undoing the predictors of PDF image data: TIFF horizontal differencing (predictor 2) and the
// PNG row filters (predictors 10 to 15), with PNG-predicted data recognised by its length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tools::extract {

// ceil(colors x bits / 8).
int64_t pdfImageBytesPerPixel(int64_t colors, int64_t bits);

// The sample rows of `data` with the predictor undone. R = ceil(columns x colors x bits / 8);
// data of exactly rows x (R + 1) bytes with predictor 1 or less are taken as PNG-predicted.
// Errors: "zero row size", "TIFF predictor needs 8 bpc", "unsupported predictor %d",
// "predictor data length %d not multiple of row %d", "invalid PNG row filter %d".
// The data are undone in place, so a caller that moves them in keeps one copy.
platform::Result<std::string> unfilterImageStream(std::string data, int64_t predictor, int64_t columns,
                                                  int64_t colors, int64_t bits, int64_t rows);

// OK for a row of columns x colors x bits that a picture may have; else "image row too large
// (%d columns, %d colors, %d bits)" (more than 2^28 columns, 64 colors or 64 bits, or below 0).
platform::Status checkImageRow(int64_t columns, int64_t colors, int64_t bits);

// Undoes one PNG-filtered row in place; `prev` is the row above (all zero for the first row).
platform::Status pngUnfilterRow(uint8_t filterType, uint8_t* row, const uint8_t* prev, size_t n,
                                size_t bytesPerPixel);

// TIFF differencing undone in place: in each row of `rowBytes` bytes, each byte from position
// `colors` on adds the byte `colors` places before it. A final partial row is undone as far as
// it goes.
void applyTIFFHorizDiff(std::string& data, size_t rowBytes, size_t colors);

}  // namespace tools::extract
