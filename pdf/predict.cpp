// Predictor arithmetic.
#include "pdf/predict.h"

#include <cstdlib>

namespace pdf {

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  // The estimate is kept in int so that a + b - c may fall below 0 or above 255 without wrapping.
  // For example, a=3, b=7, c=5 gives p=5 and distances 2, 2 and 0, so c (5) wins.
  int p = int{a} + int{b} - int{c};
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

bool undoPNGRow(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      // Sub starts at bpp because the first pixel has nothing to its left. It runs left to right,
      // so each byte adds a neighbour that is already undone.
      for (size_t i = bpp; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < n; i++) {
        int left = i >= bpp ? row[i - bpp] : 0;
        // The sum is taken in int before halving, so left + up can reach 510 without wrapping.
        // Left 36 and up 250 give 143, not the 15 that a uint8_t sum would give.
        row[i] = static_cast<uint8_t>(row[i] + (left + int{prev[i]}) / 2);
      }
      return true;
    case 4:
      for (size_t i = 0; i < n; i++) {
        uint8_t left = i >= bpp ? row[i - bpp] : 0;
        uint8_t upLeft = i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + paeth(left, prev[i], upLeft));
      }
      return true;
    default:
      return false;
  }
}

void undoTIFFRow(uint8_t* row, size_t n, size_t bpp) {
  for (size_t i = bpp; i < n; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

}  // namespace pdf
