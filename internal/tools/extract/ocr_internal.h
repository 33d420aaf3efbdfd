// The parts of the OCR reader that only tests reach: the size a page is rendered at, the
// count of OCR programs running, and the pixel budget of a multi-page picture.
#pragma once

#include <cstdint>

#include "internal/tools/extract/picture_check.h"

namespace tools::extract::internal {

// How pdftoppm draws one page for OCR: at `dpi`, and when the page is wider or taller than
// 200 inches, only its top-left 200 inches (cropWidth / cropHeight in pixels, 0 for the whole
// side).
struct renderSize {
  int dpi = 0;
  int64_t cropWidth = 0;
  int64_t cropHeight = 0;
};

// The size for a page of width x height points (0: unknown, drawn at `dpi`): the resolution is
// lowered until the picture holds at most 50 million pixels; never below 1.
renderSize ocrRenderSize(double width, double height, int dpi);

// The most OCR programs (Tesseract and pdftoppm) this process runs at once: one per core.
int ocrChildLimit();

// Sets the pixels of pages without text that one file of several pages may hold before its
// other pages are left out (kPictureMaxTotalPixels), and how many more each byte of its stored
// pictures adds (kPictureBudgetPixelsPerByte); 0 and the default restore them.
void setBlankPixelBudgetForTesting(uint64_t pixels, uint64_t pixelsPerByte = kPictureBudgetPixelsPerByte);

}  // namespace tools::extract::internal
