/*
 * Checks the predictor arithmetic against hand-worked rows: Paeth on single triples including
 * ties, each PNG filter type over one shared upper row with one- to three-byte pixels, unknown
 * types rejected without touching the row, and TIFF differencing including wrap-around and a row
 * shorter than one pixel.
 */
#include "pdf/predict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pdf {
namespace {

using bytes = std::vector<uint8_t>;

TEST(Predict, Paeth) {
  const struct {
    uint8_t a, b, c, want;
  } cases[] = {
      {0, 0, 0, 0},       {10, 20, 10, 20}, {20, 10, 10, 20}, {10, 10, 20, 10},
      {100, 50, 60, 100}, {255, 0, 255, 0}, {3, 7, 5, 5},     {1, 2, 3, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paeth(c.a, c.b, c.c), c.want) << int{c.a} << " " << int{c.b} << " " << int{c.c};
}

TEST(Predict, PNGRows) {
  // The 250 in the upper row makes the Up and Average sums pass 255. Up on byte 4 gives 10 + 250 =
  // 260, which is kept as 4.
  const bytes prev = {10, 20, 30, 40, 250, 5};
  const struct {
    uint8_t type;
    size_t bpp;
    bytes row;
    bytes want;
  } cases[] = {
      {0, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {1, 1, {1, 2, 3, 4, 250, 6}, {1, 3, 6, 10, 4, 10}},     // Sub, modulo 256
      {1, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 6, 9, 12}},        // Sub over two-byte pixels
      {2, 1, {1, 2, 3, 4, 10, 6}, {11, 22, 33, 44, 4, 11}},   // Up
      {3, 1, {1, 2, 3, 4, 5, 6}, {6, 15, 25, 36, 148, 82}},   // Average: (left + up) / 2 without overflow
      {4, 1, {1, 2, 3, 4, 5, 6}, {11, 22, 33, 44, 255, 11}},  // Paeth
      {4, 3, {1, 2, 3, 4, 5, 6}, {11, 22, 33, 44, 255, 11}},  // Paeth over three-byte pixels
  };
  for (const auto& c : cases) {
    // Each case undoes a copy of its input, because the row is changed in place.
    bytes row = c.row;
    ASSERT_TRUE(undoPNGRow(c.type, row.data(), prev.data(), row.size(), c.bpp)) << int{c.type};
    EXPECT_EQ(row, c.want) << "type " << int{c.type} << " bpp " << c.bpp;
  }
  // 5 is the first type past Paeth. Each of these types must fail and leave the row exactly as
  // given.
  for (uint8_t type : {5, 12, 255}) {
    bytes row = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(undoPNGRow(type, row.data(), prev.data(), row.size(), 1));
    EXPECT_EQ(row, (bytes{1, 2, 3, 4, 5, 6}));
  }
}

TEST(Predict, TIFFRows) {
  const struct {
    size_t bpp;
    bytes row;
    bytes want;
  } cases[] = {
      {1, {1, 1, 1, 255}, {1, 2, 3, 2}},
      {3, {10, 20, 30, 1, 2, 3, 1, 1, 1}, {10, 20, 30, 11, 22, 33, 12, 23, 34}},
      {4, {1, 2}, {1, 2}},  // shorter than one pixel
  };
  for (const auto& c : cases) {
    bytes row = c.row;
    // With bpp 1, the last byte 255 is added to the decoded 3 and wraps to 2. With bpp 4 on a
    // two-byte row the loop never runs.
    undoTIFFRow(row.data(), row.size(), c.bpp);
    EXPECT_EQ(row, c.want) << c.bpp;
  }
}

}  // namespace
}  // namespace pdf
