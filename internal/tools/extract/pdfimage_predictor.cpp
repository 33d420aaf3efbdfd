// Predictors of PDF image data.
#include "internal/tools/extract/pdfimage_predictor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/tools/extract/pdfstream.h"
#include "pdf/predict.h"

namespace tools::extract {

// Rounds partial bytes up: 3 colors of 8 bits give 3 bytes, and 1 color of 1 bit gives (1 + 7) / 8
// = 1.
int64_t pdfImageBytesPerPixel(int64_t colors, int64_t bits) { return (colors * bits + 7) / 8; }

platform::Status pngUnfilterRow(uint8_t filterType, uint8_t* row, const uint8_t* prev, size_t n,
                                size_t bytesPerPixel) {
  if (!pdf::undoPNGRow(filterType, row, prev, n, bytesPerPixel)) {
    return platform::Error(fmt::format("invalid PNG row filter {}", filterType));
  }
  return platform::OkStatus();
}

void applyTIFFHorizDiff(std::string& data, size_t rowBytes, size_t colors) {
  // A row size of zero would never move `start` forward, so the loop would not end.
  if (rowBytes == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  for (size_t start = 0; start < data.size(); start += rowBytes) {
    // The last row may be shorter than rowBytes, so it is clipped to the bytes that remain.
    pdf::undoTIFFRow(bytes + start, std::min(data.size() - start, rowBytes), colors);
  }
}

platform::Status checkImageRow(int64_t columns, int64_t colors, int64_t bits) {
  // The row size comes from the file; refuse sizes no real image has before multiplying.
  if (columns < 0 || colors < 0 || bits < 0 || columns > (int64_t{1} << 28) || colors > 64 || bits > 64) {
    return platform::Error(
        fmt::format("image row too large ({} columns, {} colors, {} bits)", columns, colors, bits));
  }
  return platform::OkStatus();
}

platform::Result<std::string> unfilterImageStream(std::string data, int64_t predictor, int64_t columns,
                                                  int64_t colors, int64_t bits, int64_t rows) {
  if (auto st = checkImageRow(columns, colors, bits); !st.ok()) return st.error();
  // For example, 100 columns of 3 colors at 8 bits give R = 300, and 10 one-bit columns give R =
  // 2.
  int64_t R = (columns * colors * bits + 7) / 8;
  if (R == 0) return platform::Error("zero row size");
  int64_t len = static_cast<int64_t>(data.size());
  // Each PNG row carries one filter-type byte, so 2 rows of R = 300 take exactly 602 bytes.
  // Predictor 15 lets each row's own type byte choose its filter. The 128-bit product cannot
  // overflow.
  if (predictor <= 1 && rows > 0 && static_cast<__int128>(rows) * (R + 1) == len) predictor = 15;
  if (predictor <= 1) return data;
  if (predictor == 2) {
    if (bits != 8) return platform::Error("TIFF predictor needs 8 bpc");
    applyTIFFHorizDiff(data, static_cast<size_t>(R), static_cast<size_t>(colors));
    return data;
  }
  if (predictor < 10) return platform::Error(fmt::format("unsupported predictor {}", predictor));
  if (len % (R + 1) != 0) {
    return platform::Error(fmt::format("predictor data length {} not multiple of row {}", len, R + 1));
  }
  size_t r = static_cast<size_t>(R);
  size_t bpp = static_cast<size_t>(pdfImageBytesPerPixel(colors, bits));
  if (bpp == 0) bpp = 1;
  // The rows are undone in place: row k moves from k x (R + 1) + 1 to k x R, never onto bytes
  // still to be read, and the row above is the one just written before it.
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  std::vector<uint8_t> zeros(r, 0);
  size_t n = static_cast<size_t>(len / (R + 1));
  for (size_t k = 0; k < n; k++) {
    // The type byte is read before the move, because for k < r the row's new place covers it.
    uint8_t type = bytes[k * (r + 1)];
    uint8_t* row = bytes + k * r;
    // The source and destination overlap, so memmove is needed rather than memcpy.
    std::memmove(row, bytes + k * (r + 1) + 1, r);
    platform::Status st = pngUnfilterRow(type, row, k == 0 ? zeros.data() : row - r, r, bpp);
    if (!st.ok()) return st.error();
  }
  // Removing one type byte per row shrinks the length from n x (R + 1) to n x R.
  data.resize(n * r);
  return data;
}

}  // namespace tools::extract
