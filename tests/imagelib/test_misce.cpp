// Clearing, copying, float <-> 8-bit conversion and normalisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"
#include "tests/imagelib/image_fixture.h"
#include "tests/support/test_support.h"

namespace {

using imagetest::colourSamples;
using imagetest::fillPattern;
using imagetest::floatsOf;
using imagetest::imageBytes;
using imagetest::kTypes;
using imagetest::newImage;
using imagetest::samplesAt;
using imagetest::setFloats;
using imagetest::typeName;
using ::testing::Eq;

using MisceTest = testsupport::ImageTableTest;

// NaN compares unequal even to itself, so the tests below that expect one check it with std::isnan
// instead of EXPECT_EQ.
const float kNaN = NAN;
const float kInf = INFINITY;

// A one-row float image holding `values`.
int floatRowImage(const std::vector<float> &values) {
  const int im = iNewRpmIm(static_cast<int>(values.size()), 1);
  setFloats(im, values);
  return im;
}

// Copies width * bytesPerPixel raw bytes of row y straight out of the image table, so a comparison
// covers how the samples are stored, not just their values. y must be an existing row, since
// nothing here checks it.
std::vector<unsigned char> rowBytes(int im, int y) {
  const iImRecord &r = iImTable[im];
  return std::vector<unsigned char>(r.rows[y], r.rows[y] + r.width * r.bytesPerPixel);
}

// Other tests in this file assign this global, so the zeros checked here must be in force
// whichever test ran before.
TEST_F(MisceTest, ClearColourStartsAllZero) {
  EXPECT_EQ(iClearColour.pgm, 0);
  EXPECT_EQ(iClearColour.epgm, 0);
  EXPECT_EQ(iClearColour.rpm, 0.0f);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(iClearColour.ppm[c], 0);
    EXPECT_EQ(iClearColour.eppm[c], 0);
  }
}

TEST_F(MisceTest, ClearSetsEveryPixelToTheClearColourOfItsType) {
  // The components all differ, so swapped channels would show, and the 16-bit values have two
  // different bytes, so a sample cut to 8 bits or with its bytes exchanged would show too.
  const iColourSet coloured = {7, 0x1234, -2.5f, {10, 20, 30}, {0x0102, 0x0304, 0xA0B0}};
  // The coloured set comes last on purpose: iClearColour still holds it after the loop, and the
  // check at the end of the test relies on that.
  for (const iColourSet &colour : {iColourSet{}, coloured}) {
    iClearColour = colour;
    for (int type : kTypes) {
      SCOPED_TRACE(typeName(type));
      const int im = newImage(type, 5, 3);
      // Gives the clear something to overwrite; otherwise the all-zero colour could pass on an
      // image that was zero already.
      fillPattern(im);
      iClearIm(im);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) ASSERT_EQ(samplesAt(im, x, y), colourSamples(colour, type));
      iFreeIm(im);
    }
  }
  // The figure for colour images: (10, 20, 30) in every pixel.
  const int im = iNewPpmIm(2, 2);
  iClearIm(im);
  EXPECT_EQ(rowBytes(im, 1), (std::vector<unsigned char>{10, 20, 30, 10, 20, 30}));
}

TEST_F(MisceTest, ClearingASubImageChangesExactlyItsRectangle) {
  // Three different values, so the check also fixes the order of the channels inside the
  // rectangle.
  iClearColour.eppm[0] = 1;
  iClearColour.eppm[1] = 2;
  iClearColour.eppm[2] = 3;
  const int parent = iNewEppmIm(6, 5);
  fillPattern(parent);
  // A twin with the same pattern as the parent. It supplies the expected samples for pixels
  // outside the rectangle, because the parent itself is about to be changed.
  const int untouched = iNewEppmIm(6, 5);
  fillPattern(untouched);
  // Both corners are inclusive: (1,2) to (4,3) spans 4 columns and 2 rows, so 8 of the 30 parent
  // pixels must change. The sub-image has no pixels of its own, which is why the result is read
  // through the parent.
  const int sub = iDefSubIm(parent, 1, 2, 4, 3);
  ASSERT_GE(sub, 0);
  iClearIm(sub);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const bool inside = x >= 1 && x <= 4 && y >= 2 && y <= 3;
      EXPECT_EQ(samplesAt(parent, x, y),
                inside ? std::vector<double>({1, 2, 3}) : samplesAt(untouched, x, y));
    }
}

TEST_F(MisceTest, ClearRefusesAnUnknownType) {
  const int im = iNewPgmIm(2, 2);
  for (int type : {0, 4, 7}) {
    SCOPED_TRACE(type);
    // Changes just the type in the table record; the rows stay those of the 2 x 2 grey image.
    iImTable[im].type = type;
    // The call has to print this text and exit. The loop then goes on with the next type, so the
    // exit must not take the test process with it.
    EXPECT_EXIT_WITH_STDOUT(iClearIm(im),
                            Eq("En iClearIm de MISCE no he encontrado tipo de imagen...\n"));
  }
  // Gives the record back the type its image was created with, so that the table is consistent
  // again when the test ends.
  iImTable[im].type = IM_PGM;
}

// One row buffer per clear: with one allocation left the clear works and the
// next one, which finds none, says so and writes nothing.
TEST_F(MisceTest, ClearWithoutARowBufferReportsAndWritesNothing) {
  for (int type : kTypes) {
    SCOPED_TRACE(typeName(type));
    const int im = newImage(type, 4, 3);
    fillPattern(im);
    // Set after the image exists, so that creating it does not use up the count. Allocation 1
    // serves the first clear; allocation 2, asked for by the second clear, fails.
    mirelda_internal::failAllocationsFrom(2);
    iClearIm(im);
    // Pixel (3,2) is the last of the 4 x 3 image, so this shows that the first clear ran to the
    // end.
    EXPECT_EQ(samplesAt(im, 3, 2), colourSamples(iClearColour, type));
    // A second pattern has to replace the clear colour here: on an image that is already cleared,
    // a clear that wrote nothing could not be told from one that worked.
    fillPattern(im, 9);
    const std::vector<unsigned char> before = imageBytes(im);
    testing::internal::CaptureStdout();
    iClearIm(im);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("allocation error in iClear") + typeName(type) + "Im\n");
    EXPECT_EQ(imageBytes(im), before);
    // Lifts the limit before the next pass, which has to create an image again.
    mirelda_internal::failAllocationsFrom(0);
    iFreeIm(im);
  }
}

TEST_F(MisceTest, CopyTakesTheTopLeftBlockCommonToBothImages) {
  // The sizes cover a destination smaller than the source, a larger one, an equal one, and a mixed
  // pair: 3 x 7 into 5 x 2 shares a block of 3 x 2, so 6 of the 10 destination pixels change.
  struct Case {
    int type, srcW, srcH, dstW, dstH;
  } cases[] = {
      {IM_PGM, 10, 10, 4, 6}, {IM_EPPM, 10, 10, 4, 6}, {IM_PGM, 4, 6, 10, 10},
      {IM_RPM, 3, 7, 5, 2},   {IM_PPM, 5, 5, 5, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(typeName(c.type)) + " " + std::to_string(c.srcW) + "x" +
                 std::to_string(c.srcH) + " -> " + std::to_string(c.dstW) + "x" +
                 std::to_string(c.dstH));
    const int src = newImage(c.type, c.srcW, c.srcH);
    const int dst = newImage(c.type, c.dstW, c.dstH);
    // Gets the same pattern as dst and is never copied to, so it still holds what dst must keep
    // outside the common block.
    const int before = newImage(c.type, c.dstW, c.dstH);
    fillPattern(src, 1);
    fillPattern(dst, 2);
    fillPattern(before, 2);
    EXPECT_EQ(iCopyIm(src, dst), 1);
    for (int y = 0; y < c.dstH; ++y)
      for (int x = 0; x < c.dstW; ++x) {
        const bool copied = x < c.srcW && y < c.srcH;
        ASSERT_EQ(samplesAt(dst, x, y), copied ? samplesAt(src, x, y) : samplesAt(before, x, y))
            << "pixel " << x << "," << y;
      }
    for (int im : {src, dst, before}) iFreeIm(im);
  }
}

TEST_F(MisceTest, CopyBetweenDifferentPixelSizesWritesNothing) {
  // Source and destination are both 4 x 4 below, so the return value of 0 comes from the pixel
  // size and not from the dimensions. The first two pairs try the same two types in both
  // directions.
  const int pairs[][2] = {
      {IM_PGM, IM_EPGM}, {IM_EPGM, IM_PGM}, {IM_PPM, IM_EPPM}, {IM_RPM, IM_PPM}};
  for (const auto &pair : pairs) {
    SCOPED_TRACE(std::string(typeName(pair[0])) + " -> " + typeName(pair[1]));
    const int src = newImage(pair[0], 4, 4);
    const int dst = newImage(pair[1], 4, 4);
    fillPattern(src, 1);
    fillPattern(dst, 2);
    const std::vector<unsigned char> before = imageBytes(dst);
    EXPECT_EQ(iCopyIm(src, dst), 0);
    EXPECT_EQ(imageBytes(dst), before);
    iFreeIm(src);
    iFreeIm(dst);
  }
}

// Rows are moved with memmove from row 0 down: overlap within a row is
// exact, while a destination one row below its source repeats row 0.
TEST_F(MisceTest, CopyBetweenImagesThatSharePixels) {
  const int w = 6, h = 4;
  const int im = iNewPgmIm(w, h);
  fillPattern(im);
  const std::vector<unsigned char> original = imageBytes(im);
  // Reads the snapshot and not the image, whose pixels the copies overwrite while the expected
  // values are still needed.
  auto at = [&](int x, int y) { return original[y * w + x]; };

  // Source and destination rows coincide completely here, the extreme case of overlap.
  EXPECT_EQ(iCopyIm(im, im), 1);
  EXPECT_EQ(imageBytes(im), original);

  struct Case {
    const char *name;
    int x1, y1, x2, y2;
    bool subIsSource;
    // A plain function pointer accepts only lambdas that capture nothing, so they use the literal
    // 6 instead of w. Copying the sub-image one row down onto its parent moves row 1 to 0, 2 to 1
    // and 3 to 2, reading each row before it is overwritten; row 3 receives nothing and stays.
    // Copying one column to the left works alike: columns 0 to 4 take 1 to 5, and column 5 stays.
    int (*expected)(int x, int y);  // source pixel of parent pixel (x, y), as y * w + x
  } cases[] = {
      {"parent onto its sub-image one column right", 1, 0, 5, 3, false,
       [](int x, int y) { return y * 6 + (x == 0 ? 0 : x - 1); }},
      {"sub-image one column right onto its parent", 1, 0, 5, 3, true,
       [](int x, int y) { return y * 6 + (x == 5 ? 5 : x + 1); }},
      {"parent onto its sub-image one row down", 0, 1, 5, 3, false, [](int x, int) { return x; }},
      {"sub-image one row down onto its parent", 0, 1, 5, 3, true,
       [](int x, int y) { return (y == 3 ? 3 : y + 1) * 6 + x; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, which left the shared pixels shifted. Grey pixels take one byte,
    // so w bytes make a row.
    for (int y = 0; y < h; ++y) std::memcpy(iImTable[im].rows[y], &original[y * w], w);
    const int sub = iDefSubIm(im, c.x1, c.y1, c.x2, c.y2);
    ASSERT_GE(sub, 0);
    EXPECT_EQ(c.subIsSource ? iCopyIm(sub, im) : iCopyIm(im, sub), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Splits back into column and row: 13 is column 1 of row 2.
        const int from = c.expected(x, y);
        EXPECT_EQ(iImTable[im].rows[y][x], at(from % w, from / w)) << "pixel " << x << "," << y;
      }
    // Frees the sub-image alone; the parent and its pixels serve the next case.
    iFreeIm(sub);
  }
}

TEST_F(MisceTest, RangeOfAFloatImage) {
  // Infinities count as ordinary values and set the range, while NaN samples are passed over
  // wherever they stand.
  struct Case {
    std::vector<float> values;  // 3 x 2
    float max, min;
  } cases[] = {
      {{3, -1, 7, 2, 0, 5}, 7, -1},
      {{4, 4, 4, 4, 4, 4}, 4, 4},
      {{kNaN, 2, -3, kNaN, 1, 0}, 2, -3},  // a NaN first does not freeze the range
      {{1, kNaN, 2, kInf, -kInf, 0}, kInf, -kInf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    const int im = iNewRpmIm(3, 2);
    setFloats(im, c.values);
    float max = 0, min = 0;
    iMaxMinRealIm(im, &max, &min);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(min, c.min);
    iFreeIm(im);
  }
  const int im = iNewRpmIm(2, 1);
  setFloats(im, {kNaN, kNaN});
  // Zero is a wrong answer here, so the test also shows that both outputs are written when there
  // is no number to report.
  float max = 0, min = 0;
  iMaxMinRealIm(im, &max, &min);
  EXPECT_TRUE(std::isnan(max) && std::isnan(min)) << "no number, no range";
}

TEST_F(MisceTest, RangeOfASubImageCoversOnlyItsRectangle) {
  const int im = iNewRpmIm(4, 3);
  // The rectangle of columns 1 to 2 and rows 0 to 1 holds 1, 2, 5 and -4. The samples 100 and -100
  // sit directly beside it in row 0, so reading one column too far on either side would change the
  // result.
  setFloats(im, {100, 1, 2, -100, 0, 5, -4, 0, 0, 0, 0, 0});
  const int sub = iDefSubIm(im, 1, 0, 2, 1);
  float max = 0, min = 0;
  iMaxMinRealIm(sub, &max, &min);
  EXPECT_EQ(max, 5);
  EXPECT_EQ(min, -4);
}

TEST_F(MisceTest, FloatToByteScaledTruncatesTheRangeMappedOnto0To255) {
  // A sample v becomes (v - min) * 255 / (max - min) with the fraction dropped: in the range -1 to
  // 1, 0 gives 127.5 and so 127. A constant image has no range to divide by and becomes 0. A NaN
  // is left out of the range and written as 0, so {NaN, 0, 2, 1} is scaled by 0 to 2.
  struct Case {
    std::vector<float> values;
    std::vector<unsigned char> expected;
  } cases[] = {
      {{0, 0.5f, 0.25f, 1}, {0, 127, 63, 255}},
      {{0, 7, 3.5f, 6}, {0, 254, 127, 218}},  // 7 x 36.42857 is just below 255
      {{5, 5, 5}, {0, 0, 0}},
      {{-1, 0, 1}, {0, 127, 255}},
      {{kNaN, 0, 2, 1}, {0, 0, 255, 127}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    const int src = floatRowImage(c.values);
    int dst = iNewPgmIm(static_cast<int>(c.values.size()), 1);
    rpm2pgm(src, &dst, 1);
    EXPECT_EQ(rowBytes(dst, 0), c.expected);
    iFreeIm(src);
    iFreeIm(dst);
  }
}

TEST_F(MisceTest, FloatToByteUnscaledTruncatesAndLimits) {
  // Converting a float outside the target's range to an integer type is undefined in C++, so the
  // large values, the infinities and the NaN must be dealt with before the cast. Values below 0
  // give 0, those above 255 give 255, and NaN gives 0.
  const std::vector<float> values = {-3.7f, 12.9f,  255.9f, 300.0f, 0,    254.99f,
                                     -0.5f, -1e30f, 1e30f,  kNaN,   kInf, -kInf};
  const std::vector<unsigned char> expected = {0, 12, 255, 255, 0, 254, 0, 0, 255, 0, 255, 0};
  const int src = floatRowImage(values);
  int dst = iNewPgmIm(static_cast<int>(values.size()), 1);
  rpm2pgm(src, &dst, 0);
  EXPECT_EQ(rowBytes(dst, 0), expected);
}

// The range comes from the whole source; only the overlap is written.
TEST_F(MisceTest, FloatToByteWritesOnlyWhereTheImagesOverlap) {
  const int src = iNewRpmIm(4, 3);
  // The maximum of 51 makes the factor exactly 5. The 2 x 2 destination takes samples 0, 1, 4 and
  // 5, giving 0, 5, 20 and 25; a range taken from those four alone would give 0, 51, 204 and 255.
  setFloats(src, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 51});
  int small = iNewPgmIm(2, 2);
  rpm2pgm(src, &small, 1);
  EXPECT_EQ(imageBytes(small), (std::vector<unsigned char>{0, 5, 20, 25}));

  int large = iNewPgmIm(6, 5);
  fillPattern(large);
  const std::vector<unsigned char> before = imageBytes(large);
  rpm2pgm(src, &large, 0);
  const std::vector<unsigned char> after = imageBytes(large);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      // The index into the 6-wide destination; the source is 4 wide, so its sample number is y * 4
      // + x. Sample 11 is the one that breaks the ramp, with 51.
      const int i = y * 6 + x;
      if (x < 4 && y < 3)
        EXPECT_EQ(after[i], y * 4 + x == 11 ? 51 : y * 4 + x) << x << "," << y;
      else
        EXPECT_EQ(after[i], before[i]) << x << "," << y;
    }
}

// Any grey destination is taken and written as 8-bit samples: byte x of row y.
TEST_F(MisceTest, FloatToByteAcceptsAnyGreyDestination) {
  for (int type : {IM_RPM, IM_EPGM}) {
    SCOPED_TRACE(typeName(type));
    const int src = floatRowImage({0, 1});
    int dst = newImage(type, 2, 1);
    fillPattern(dst);
    // Starts from the row as it is, so the bytes after the two written ones must keep the pattern.
    // In a float row of 8 bytes these are bytes 2 to 7: both results land inside the first pixel.
    std::vector<unsigned char> expected = rowBytes(dst, 0);
    expected[0] = 0;
    expected[1] = 255;
    rpm2pgm(src, &dst, 1);
    EXPECT_EQ(rowBytes(dst, 0), expected);
    iFreeIm(src);
    iFreeIm(dst);
  }
}

TEST_F(MisceTest, FloatToByteRefusesOtherKinds) {
  const int pairs[][2] = {
      {IM_PGM, IM_PGM}, {IM_EPGM, IM_PGM}, {IM_PPM, IM_PGM}, {IM_RPM, IM_PPM}, {IM_RPM, IM_EPPM}};
  for (const auto &pair : pairs) {
    SCOPED_TRACE(std::string(typeName(pair[0])) + " -> " + typeName(pair[1]));
    const int src = newImage(pair[0], 2, 2);
    int dst = newImage(pair[1], 2, 2);
    // The kinds are refused whichever way the scaling flag is set.
    for (int scaled : {0, 1})
      EXPECT_EXIT_WITH_STDOUT(
          rpm2pgm(src, &dst, scaled),
          Eq("\nERROR in mirelda -> rpm2pgm(): Input image->RPM  Output image->PGM\n\n"));
    iFreeIm(src);
    iFreeIm(dst);
  }
}

TEST_F(MisceTest, ByteToFloatKeepsTheValue) {
  // 16 x 16 pixels hold every byte value once, with value v at position v in row order.
  const int src = iNewPgmIm(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) iImTable[src].rows[y][x] = static_cast<unsigned char>(y * 16 + x);
  int dst = iNewRpmIm(16, 16);
  pgm2rpm(src, &dst);
  const std::vector<float> values = floatsOf(dst);
  // Integers this small are exact in a float, so exact comparison is right.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(values[v], static_cast<float>(v));
  // A value above 127 would come out negative if the byte were read as signed: 200 would become
  // -56.
  EXPECT_EQ(values[200], 200.0f);

  // Only the overlap: a narrower, taller destination keeps its other rows.
  int other = iNewRpmIm(3, 20);
  // No byte converts to -1, so this value marks the samples that were not written.
  setFloats(other, std::vector<float>(60, -1.0f));
  pgm2rpm(src, &other);
  const std::vector<float> got = floatsOf(other);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(got[y * 3 + x], y < 16 ? static_cast<float>(y * 16 + x) : -1.0f) << x << "," << y;
}

TEST_F(MisceTest, ByteToFloatRefusesOtherKinds) {
  // The 16-bit grey destination is refused here, although rpm2pgm accepts one: this direction
  // needs a true float image to write to.
  const int pairs[][2] = {{IM_RPM, IM_RPM}, {IM_PGM, IM_PGM}, {IM_PGM, IM_EPGM}, {IM_PPM, IM_RPM}};
  for (const auto &pair : pairs) {
    SCOPED_TRACE(std::string(typeName(pair[0])) + " -> " + typeName(pair[1]));
    const int src = newImage(pair[0], 2, 2);
    int dst = newImage(pair[1], 2, 2);
    EXPECT_EXIT_WITH_STDOUT(
        pgm2rpm(src, &dst),
        Eq("\nERROR in mirelda -> pgm2rpm(): Input image->PGM  Output image->RPM\n\n"));
    iFreeIm(src);
    iFreeIm(dst);
  }
}

TEST_F(MisceTest, NormalizeMapsTheRangeOntoZeroToOne) {
  // In the first case the range -2 to 6 gives a factor of 1/8 and an offset of 0.25, so 2 becomes
  // 0.5 and 0 becomes 0.25. NaN samples do not affect the range and stay NaN, even when the
  // remaining samples are constant.
  struct Case {
    std::vector<float> values;
    std::vector<float> expected;
  } cases[] = {
      {{-2, 2, 6, 0}, {0, 0.5f, 1, 0.25f}},
      {{3, 3, 3, 3}, {0, 0, 0, 0}},  // constant: no scale, everything 0
      {{kNaN, -2, 6, kNaN}, {kNaN, 0, 1, kNaN}},
      {{kNaN, 5, 5, 5}, {kNaN, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    const int im = floatRowImage(c.values);
    iNormalizeIm(im);
    const std::vector<float> got = floatsOf(im);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(got[i])) << i;
      else
        EXPECT_EQ(got[i], c.expected[i]) << i;
    }
    iFreeIm(im);
  }
}

// v * s + o in double from the float s and o, stored as float: a float
// computation, or one from the unrounded factors, differs in the last bit.
TEST_F(MisceTest, NormalizeStoresFactorAndSamplesAsFloats) {
  std::vector<float> values;
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<float>(i) * 0.37f - 11.3f);
  // The ramp rises steadily, so its ends are its minimum and maximum.
  const float min = values.front(), max = values.back();
  // The subtraction is done in double, and only the finished quotient is rounded to float.
  // Rounding at another point could change the factor and with it the expected samples.
  const float s = static_cast<float>(1.0 / (static_cast<double>(max) - min));
  const float o = static_cast<float>(-static_cast<double>(min) / (static_cast<double>(max) - min));
  const int im = floatRowImage(values);
  iNormalizeRealIm(im);
  const std::vector<float> got = floatsOf(im);
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(got[i], static_cast<float>(static_cast<double>(values[i]) * s + o)) << i;
}

TEST_F(MisceTest, NormalizeLeavesImagesWithoutFloatSamplesAlone) {
  for (int type : {IM_PGM, IM_PPM, IM_EPGM, IM_EPPM}) {
    SCOPED_TRACE(typeName(type));
    const int im = newImage(type, 5, 2);
    fillPattern(im);
    // Compares raw bytes, so a change to a part of a sample would be noticed too.
    const std::vector<unsigned char> before = imageBytes(im);
    iNormalizeIm(im);
    EXPECT_EQ(imageBytes(im), before);
    iFreeIm(im);
  }
}

}  // namespace
