// Float arrays: range, scaling onto 0..255, rounding, and 8-bit images.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "measures/vectors.h"
#include "tests/imagelib/image_fixture.h"

namespace {

using imagetest::fillPattern;
using imagetest::imageBytes;
using imagetest::setFloats;

using VectorTest = testsupport::ImageTableTest;

const float kNaN = NAN;
const float kInf = INFINITY;

TEST(RoundToInt, RoundsHalfAwayFromZero) {
  struct Case {
    float x;
    int expected;
  } cases[] = {
      {2.5f, 3},
      {-2.5f, -3},
      {2.49f, 2},
      {-0.4f, 0},
      {0.5f, 1},
      {-0.5f, -1},
      {0.49999997f, 0},  // + 0.5 in float would round up to 1
      {0.0f, 0},
      {254.5f, 255},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
      {-2147483648.0f, INT_MIN},
      {3e9f, INT_MAX},
      {-3e9f, INT_MIN},
      {kInf, INT_MAX},
      {-kInf, INT_MIN},
      {kNaN, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(RoundToInt(c.x), c.expected) << c.x;
}

TEST(MaxMinVector, GivesTheRangeAndSkipsNaN) {
  struct Case {
    std::vector<float> values;
    float max, min;
  } cases[] = {
      {{3, -1, 7, 2}, 7, -1},
      {{5}, 5, 5},
      {{kNaN, 4, -6, kNaN, 1}, 4, -6},
      {{0, kInf, -2}, kInf, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    float max = 0, min = 0;
    MaxMinVector(static_cast<int>(c.values.size()), c.values.data(), &max, &min);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(min, c.min);
  }
  // Only the first n elements count.
  const float values[] = {1, 2, 100};
  float max = 0, min = 0;
  MaxMinVector(2, values, &max, &min);
  EXPECT_EQ(max, 2);
  EXPECT_EQ(min, 1);
  // Nothing to compare: no range.
  const float nans[] = {kNaN, kNaN};
  for (int n : {0, 2}) {
    max = min = 0;
    MaxMinVector(n, nans, &max, &min);
    EXPECT_TRUE(std::isnan(max) && std::isnan(min)) << n;
  }
}

TEST(ScaleVectorTo255, MapsTheRangeOntoZeroTo255) {
  std::vector<float> v = {0, 7, 3.5f};
  ScaleVectorTo255(3, v.data(), 0, 7);
  EXPECT_EQ(v[0], 0.0f);
  // 7 x 36.42857 as float is just below 255.
  EXPECT_LT(v[1], 255.0f);
  EXPECT_GT(v[1], 254.9999f);
  EXPECT_EQ(v[1], static_cast<float>(7.0 * static_cast<double>(static_cast<float>(255.0 / 7.0))));

  v = {-1, 0, 1, 0.5f};
  ScaleVectorTo255(4, v.data(), -1, 1);
  EXPECT_EQ(v, (std::vector<float>{0, 127.5f, 255, 191.25f}));

  v = {4, 4, 4};
  ScaleVectorTo255(3, v.data(), 4, 4);
  EXPECT_EQ(v, (std::vector<float>{0, 0, 0}));

  v = {1, 2, 3};
  ScaleVectorTo255(2, v.data(), 1, 2);
  EXPECT_EQ(v, (std::vector<float>{0, 255, 3})) << "only the first n elements change";
}

// Row y of the destination comes from values[y * width ...], rounded; the
// array is left holding the rescaled values.
TEST_F(VectorTest, VectorToImageRoundsTheScaledValues) {
  int im = iNewPgmIm(3, 2);
  std::vector<float> values = {0, 7, 3.5f, 1, 2, 6};
  std::vector<float> scaled = values;
  ScaleVectorTo255(6, scaled.data(), 0, 7);
  VectorToPgmIm(&im, values.data());
  EXPECT_EQ(imageBytes(im), (std::vector<unsigned char>{0, 255, 127, 36, 73, 219}));
  EXPECT_EQ(values, scaled);

  // The same data through the truncating float-image conversion: 254, not 255.
  int source = iNewRpmIm(3, 2);
  setFloats(source, {0, 7, 3.5f, 1, 2, 6});
  int truncated = iNewPgmIm(3, 2);
  rpm2pgm(source, &truncated, 1);
  EXPECT_EQ(imageBytes(truncated), (std::vector<unsigned char>{0, 254, 127, 36, 72, 218}));
}

TEST_F(VectorTest, VectorToImageOfConstantOrNaNValues) {
  struct Case {
    std::vector<float> values;
    std::vector<unsigned char> expected;
  } cases[] = {
      {{9, 9, 9, 9}, {0, 0, 0, 0}},
      {{kNaN, 0, 2, 1}, {0, 0, 255, 128}},
      {{kNaN, kNaN, kNaN, kNaN}, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    int im = iNewPgmIm(2, 2);
    fillPattern(im);
    std::vector<float> values = c.values;
    VectorToPgmIm(&im, values.data());
    EXPECT_EQ(imageBytes(im), c.expected);
    iFreeIm(im);
  }
}

// The destination's type is not tested: each row gets one byte per pixel at
// its start, and nothing past it.
TEST_F(VectorTest, VectorToImageWritesBytesIntoAnyDestination) {
  int im = iNewEpgmIm(2, 2);
  fillPattern(im);
  std::vector<unsigned char> expected = imageBytes(im);
  std::vector<float> values = {0, 1, 1, 0};
  VectorToPgmIm(&im, values.data());
  expected[0] = 0;
  expected[1] = 255;
  expected[4] = 255;
  expected[5] = 0;
  EXPECT_EQ(imageBytes(im), expected);
}

}  // namespace
