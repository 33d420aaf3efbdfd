// The predictors of PDF data undone one row at a time, written once for every reader: the PNG
// row filters (None, Sub, Up, Average, Paeth) and TIFF predictor 2 (horizontal differencing).
// The stream filters of this library and the picture readers each frame the rows their own way
// and word their own errors; the arithmetic is here.
//
//   if (!pdf::undoPNGRow(type, row, prevRow, rowBytes, bytesPerPixel)) ...;  // unknown type
#pragma once

#include <cstddef>
#include <cstdint>

namespace pdf {

// The PNG Paeth predictor: of left (a), up (b) and upper left (c), the one nearest to
// a + b - c, ties going to a, then b.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c);

// Undoes one PNG-filtered row of n bytes in place, all sums modulo 256: type 0 None, 1 Sub,
// 2 Up, 3 Average, 4 Paeth. `prev` is the row above as decoded (all zero for the first row);
// `bpp` is the bytes per pixel, the distance to the byte counted as left (0 before the row
// start). Any other type returns false and leaves the row as it is.
bool undoPNGRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);

// Undoes TIFF horizontal differencing on one row of n bytes in place: each byte from `bpp` on
// adds the byte `bpp` places before it (already undone), modulo 256.
void undoTIFFRow(uint8_t* row, size_t n, size_t bpp);

}  // namespace pdf
