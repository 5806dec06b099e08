// Histograms, joint histograms, entropy and divergence of 8-bit grey images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "measures/measures.h"
#include "tests/measures/refusals.h"
#include "tests/support/test_support.h"

using ::testing::Eq;

namespace {

using refusals::kEntropyMessage;
using refusals::kHistogramMessage;
using refusals::kJoinMessage;
using refusals::kSegmentMessage;

// Fixture for the tests that need images in iImTable: the inherited grey() supplies the 8-bit
// images and other() the types that should be refused. The EntropyHist and KLDivergenceHist tests
// work on plain arrays and do without it.
class MeasuresTest : public testsupport::ImageTableTest {
 protected:
  // An image of another type, its bytes zeroed.
  static int other(int (*create)(int, int), int w, int h) {
    const int im = create(w, h);
    EXPECT_GE(im, 0);
    // Clears row by row through the row pointers, so nothing is assumed about how the rows lie
    // relative to one another in memory.
    for (int y = 0; y < h; ++y)
      std::memset(iImTable[im].rows[y], 0, w * iImTable[im].bytesPerPixel);
    return im;
  }
};

// `v` printed with as many significant digits as `expected` shows.
std::string sameDigits(float v, const std::string &expected) {
  // Counts the significant digits of `expected`: "0.6931472" has 7, since the zero before the
  // point is skipped, while "0.14384106" has 8, its inner zero included. A sign or point is never
  // counted.
  int digits = 0;
  bool leading = true;
  for (char c : expected) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  char text[64];
  // "0" has no significant digit, so the precision is raised to 1. %g drops trailing zeros, so an
  // expected figure must not end in a zero after the point. A negative zero prints as "-0" and
  // fails against "0".
  std::snprintf(text, sizeof text, "%.*g", digits < 1 ? 1 : digits, static_cast<double>(v));
  return text;
}

// ---------------------------------------------------------------------------
// EntropyHist and KLDivergenceHist

TEST(EntropyHistTest, GivesTheKnownFigures) {
  // Natural logarithms: {1, 3} gives 0.25 * 1.3862944 + 0.75 * 0.2876821 = 0.5623351. Empty bins
  // add nothing, so {0, 7, 0, 7} equals {1, 1}. In {0, 0} the total is zero, and the result must
  // still be 0 and not NaN.
  const struct {
    std::vector<int> hist;
    const char *expected;
  } cases[] = {
      {{1, 1}, "0.6931472"}, {{1, 1, 1, 1}, "1.3862944"}, {{1, 3}, "0.5623351"}, {{5}, "0"},
      {{0, 0}, "0"},         {{0, 7, 0, 7}, "0.6931472"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hist));
    const float H = EntropyHist(c.hist.data(), static_cast<int>(c.hist.size()));
    EXPECT_EQ(sameDigits(H, c.expected), c.expected);
    EXPECT_FALSE(std::isnan(H));
  }
  // With a count of 0 there is nothing to read, so a null pointer must be accepted.
  EXPECT_EQ(EntropyHist(nullptr, 0), 0.0f);
}

// The entropy of a joint histogram rounds H to a float after every one of the
// 65,536 cells; a double sum gives a different float.
TEST(EntropyHistTest, RoundsTheSumToAFloatAfterEveryTerm) {
  const unsigned seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<int> hist(65536, 0);
  // With 10,000 draws over 65,536 cells most cells stay zero, as in a sparse joint histogram.
  for (int k = 0; k < 10000; ++k) ++hist[random() % 65536];

  float total = 0.0f;
  for (int h : hist) total = static_cast<float>(static_cast<double>(total) + h);
  float floatSteps = 0.0f;
  double doubleSum = 0.0;
  for (int h : hist) {
    const float p = static_cast<float>(static_cast<double>(h) / static_cast<double>(total));
    // Written as a negated comparison so that a NaN probability would be skipped along with zero.
    if (!(p > 0.0f)) continue;
    // The logarithm is rounded to float before the multiplication, but the product stays a double.
    // Both sums take this same term, so they differ only in when the running total is rounded.
    const double term =
        static_cast<double>(p) * static_cast<float>(std::log(static_cast<double>(p)));
    floatSteps = static_cast<float>(static_cast<double>(floatSteps) - term);
    doubleSum -= term;
  }
  // Guards the check below: if both sums rounded to the same float, EntropyHist would pass with
  // either way of summing.
  ASSERT_NE(floatSteps, static_cast<float>(doubleSum)) << "the data cannot tell the sums apart";
  EXPECT_EQ(EntropyHist(hist.data(), 65536), floatSteps);
}

TEST(KLDivergenceHistTest, GivesTheKnownFigures) {
  // The order of the arguments matters: {1, 1} from {1, 3} is 0.5 * ln 2 + 0.5 * ln(2/3) = 0.1438,
  // while the reverse is 0.25 * ln 0.5 + 0.75 * ln 1.5 = 0.1308. In {1, 1} from {1, 0} only 0.5 *
  // ln 0.5 = -0.3466 is left.
  const struct {
    std::vector<int> P, Q;
    const char *expected;
  } cases[] = {
      {{1, 1}, {1, 3}, "0.14384106"},
      {{1, 3}, {1, 1}, "0.13081202"},
      {{2, 0}, {1, 1}, "0.6931472"},
      {{3, 0, 5, 2}, {3, 0, 5, 2}, "0"},
      {{3, 0, 5, 2}, {6, 0, 10, 4}, "0"},  // same probabilities
      // q = 0 skips the entry before p / q is looked at: the result goes negative.
      {{1, 1}, {1, 0}, "-0.3465736"},
      // An empty histogram gives 0 / 0 everywhere: every entry is skipped.
      {{0, 0}, {1, 3}, "0"},
      {{1, 3}, {0, 0}, "0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.P) + " from " + ::testing::PrintToString(c.Q));
    // The length comes from P alone, so both histograms of a case must have the same number of
    // entries.
    const float D = KLDivergenceHist(c.P.data(), c.Q.data(), static_cast<int>(c.P.size()));
    EXPECT_EQ(sameDigits(D, c.expected), c.expected);
    EXPECT_FALSE(std::isnan(D));
  }
}

// ---------------------------------------------------------------------------
// MakeSegmentVectorIm

TEST_F(MeasuresTest, SegmentVectorRunsColumnByColumn) {
  const int square = grey(2, 2, {10, 20, 30, 40});
  std::vector<int> out(4, -1);
  MakeSegmentVectorIm(square, 0, 0, 2, 2, out.data());
  EXPECT_EQ(out, (std::vector<int>{10, 30, 20, 40}));

  // A rectangle inside a 4 x 3 image; samples above 127 stay positive.
  const int wide = grey(4, 3, {0, 1, 2, 3, 100, 200, 255, 128, 7, 8, 9, 250});
  // One entry more than the 3 x 2 samples: the last -1 must survive, which shows that nothing is
  // written past width * height.
  std::vector<int> part(7, -1);
  MakeSegmentVectorIm(wide, 1, 1, 3, 2, part.data());
  EXPECT_EQ(part, (std::vector<int>{200, 8, 255, 9, 128, 250, -1}));
}

TEST_F(MeasuresTest, SegmentVectorRefusesColourAndFloatImages) {
  const int ppm = other(iNewPpmIm, 2, 2);
  const int rpm = other(iNewRpmIm, 2, 2);
  int out[4];
  // The rectangle fits the 2 x 2 image exactly, so the image type is the only ground for refusal.
  EXPECT_EXIT_WITH_STDOUT(MakeSegmentVectorIm(ppm, 0, 0, 2, 2, out), Eq(kSegmentMessage));
  EXPECT_EXIT_WITH_STDOUT(MakeSegmentVectorIm(rpm, 0, 0, 2, 2, out), Eq(kSegmentMessage));
}

// ---------------------------------------------------------------------------
// HistogramIm

TEST_F(MeasuresTest, HistogramBinsAreClosedAtTheTop) {
  // 256 bins: 0 and 1 share bin 0, v >= 1 goes to bin v - 1, bin 255 stays empty.
  const int im = grey(4, 1, {0, 1, 2, 255});
  // Filled with 99 so that a bin the function failed to reset would show up.
  std::vector<int> hist(256, 99);
  HistogramIm(im, hist.data(), 256);
  std::vector<int> expected(256, 0);
  expected[0] = 2;
  expected[1] = 1;
  expected[254] = 1;
  EXPECT_EQ(hist, expected);

  // Values on either side of a bin edge. With 10 bins the step is 25.6, so 25 falls in bin 0 and
  // 26 in bin 1. With 50 bins 25 steps would be exactly 128, but the float step is slightly
  // smaller, so 128 moves up to bin 25.
  const struct {
    int bins, value, bin;
  } cases[] = {
      {10, 0, 0},   {10, 25, 0},  {10, 26, 1},     {10, 51, 1},   {10, 52, 2},
      {10, 230, 8}, {10, 231, 9}, {10, 255, 9},    {50, 128, 25},  // step just under 5.12
      {50, 5, 0},   {50, 6, 1},   {256, 128, 127}, {1, 255, 0},   {2, 128, 0},
      {2, 129, 1},  {3, 85, 0},   {3, 86, 1},      {3, 255, 2},
  };
  const int one = grey(1, 1, {0});
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.bins) + " bins");
    // Overwrites the sample in place, so one 1 x 1 image serves every case.
    iImTable[one].rows[0][0] = static_cast<unsigned char>(c.value);
    std::vector<int> h(c.bins, 99);
    HistogramIm(one, h.data(), c.bins);
    std::vector<int> want(c.bins, 0);
    want[c.bin] = 1;
    EXPECT_EQ(h, want);
  }
}

// The least c >= 1 with c * step >= v, counted upwards from 1.
int upwardBin(int v, int bins) {
  // The step is rounded to float first and only then widened for the products. Keeping it a double
  // would put 128 at 50 bins in bin 24 instead of 25.
  const float step = static_cast<float>(256.0 / bins);
  int c = 1;
  while (static_cast<double>(c) * static_cast<double>(step) < static_cast<double>(v)) ++c;
  // Counting starts at 1, so value 0 lands in bin 0 together with the values up to one step.
  return c - 1;
}

TEST_F(MeasuresTest, HistogramMatchesTheUpwardCountForEveryValueAndBinCount) {
  const int one = grey(1, 1, {0});
  std::vector<int> hist(256);
  int mismatches = 0;
  for (int bins = 1; bins <= 256; ++bins) {
    for (int v = 0; v <= 255; ++v) {
      iImTable[one].rows[0][0] = static_cast<unsigned char>(v);
      HistogramIm(one, hist.data(), bins);
      const int want = upwardBin(v, bins);
      for (int k = 0; k < bins; ++k) {
        // The increment runs only for a wrong bin, so every mismatch is counted but just the first
        // ten are printed. The check after the loops then fails with the full number.
        if (hist[k] != (k == want ? 1 : 0) && ++mismatches <= 10)
          ADD_FAILURE() << "value " << v << " at " << bins << " bins: bin " << k << " holds "
                        << hist[k] << ", the upward count gives bin " << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(MeasuresTest, HistogramZeroesExactlyItsBinsAndCountsEveryPixel) {
  std::mt19937 random(7);
  std::vector<int> pixels(13 * 9);
  for (int &p : pixels) p = static_cast<int>(random() % 256);
  const int im = grey(13, 9, pixels);
  for (int bins : {1, 10, 50, 256}) {
    SCOPED_TRACE(std::to_string(bins) + " bins");
    // Longer than the largest bin count: even at 256 bins there are 44 entries whose 777 must
    // remain.
    std::vector<int> hist(300, 777);
    HistogramIm(im, hist.data(), bins);
    long sum = 0;
    for (int k = 0; k < bins; ++k) sum += hist[k];
    // Each of the 117 pixels must land in exactly one bin, whatever the bin count.
    EXPECT_EQ(sum, 13 * 9);
    for (int k = bins; k < 300; ++k) ASSERT_EQ(hist[k], 777) << "entry " << k;
  }
}

TEST_F(MeasuresTest, HistogramRefusesImagesThatAreNot8BitGrey) {
  const int ppm = other(iNewPpmIm, 2, 2);
  const int epgm = other(iNewEpgmIm, 2, 2);
  const int eppm = other(iNewEppmIm, 2, 2);
  const int rpm = other(iNewRpmIm, 2, 2);
  int hist[256];
  EXPECT_EXIT_WITH_STDOUT(HistogramIm(ppm, hist, 256), Eq(kHistogramMessage));
  EXPECT_EXIT_WITH_STDOUT(HistogramIm(epgm, hist, 256), Eq(kHistogramMessage));
  EXPECT_EXIT_WITH_STDOUT(HistogramIm(eppm, hist, 256), Eq(kHistogramMessage));
  // A float image passes the type test and is refused by the copy step.
  EXPECT_EXIT_WITH_STDOUT(HistogramIm(rpm, hist, 256), Eq(kSegmentMessage));
}

// ---------------------------------------------------------------------------
// JoinHistogramIm

TEST_F(MeasuresTest, JointHistogramOfAnImageWithItselfLiesOnTheDiagonal) {
  std::mt19937 random(11);
  std::vector<int> pixels(17 * 6);
  for (int &p : pixels) p = static_cast<int>(random() % 256);
  // Forces both extremes into the data, so the first and last cells of the diagonal, 0 and 255 *
  // 257 = 65535, are certain to be used.
  pixels[0] = 0;
  pixels[1] = 255;
  const int im = grey(17, 6, pixels);
  std::vector<int> joint(65536, 5);
  JoinHistogramIm(im, im, joint.data(), 256);
  std::vector<int> expected(65536, 0);
  // Row p and column p give p * 256 + p, which is p * 257.
  for (int p : pixels) ++expected[p * 257];
  EXPECT_EQ(joint, expected);
}

TEST_F(MeasuresTest, JointHistogramTakesTheRowFromTheFirstImage) {
  // Raw values: 0 and 1 keep their own rows and columns.
  const int a = grey(3, 2, {0, 1, 1, 7, 200, 0});
  // Read pixel by pixel with `a`, this gives the pairs (0, 9), (1, 9), (1, 0), (7, 1), (200, 1)
  // and (0, 255). They are not symmetric, so swapping the images would be noticed: (0, 9) belongs
  // in cell 9, not in cell 9 * 256 = 2304.
  const int b = grey(3, 2, {9, 9, 0, 1, 1, 255});
  std::vector<int> joint(65536, 5);
  JoinHistogramIm(a, b, joint.data(), 256);
  std::vector<int> expected(65536, 0);
  expected[0 * 256 + 9] = 1;
  expected[1 * 256 + 9] = 1;
  expected[1 * 256 + 0] = 1;
  expected[7 * 256 + 1] = 1;
  expected[200 * 256 + 1] = 1;
  expected[0 * 256 + 255] = 1;
  EXPECT_EQ(joint, expected);
}

TEST_F(MeasuresTest, JointHistogramRefusesImagesOfDifferentSize) {
  // All samples are equal, so the images differ in size alone. Height is tried in both orders,
  // width on its own.
  const int base = grey(3, 2, std::vector<int>(6, 4));
  const int taller = grey(3, 3, std::vector<int>(9, 4));
  const int wider = grey(4, 2, std::vector<int>(8, 4));
  std::vector<int> joint(65536);
  EXPECT_EXIT_WITH_STDOUT(JoinHistogramIm(base, taller, joint.data(), 256), Eq(kJoinMessage));
  EXPECT_EXIT_WITH_STDOUT(JoinHistogramIm(taller, base, joint.data(), 256), Eq(kJoinMessage));
  EXPECT_EXIT_WITH_STDOUT(JoinHistogramIm(base, wider, joint.data(), 256), Eq(kJoinMessage));
}

// ---------------------------------------------------------------------------
// EntropyIm

TEST_F(MeasuresTest, ImageEntropyUsesTheBinnedHistogram) {
  // Entropy over bins, not raw values: in {0, 2, 1, 2} the 0 and the 1 fall together, leaving two
  // bins of two pixels and ln 2 = 0.6931. Raw values would give three levels and 1.0397.
  const struct {
    std::vector<int> pixels;
    const char *expected;
  } cases[] = {
      {{2, 2, 3, 3}, "0.6931472"}, {{0, 1, 0, 1}, "0"},  // 0 and 1 share bin 0
      {{0, 2, 1, 2}, "0.6931472"}, {{255, 3, 3, 3}, "0.5623351"}, {{9, 9, 9, 9}, "0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pixels));
    const int im = grey(2, 2, c.pixels);
    EXPECT_EQ(sameDigits(EntropyIm(im), c.expected), c.expected);
    iFreeIm(im);
  }
}

TEST_F(MeasuresTest, ImageEntropyRefusesEveryTypeButPgmBeforeAnyHistogram) {
  int (*const creators[])(int, int) = {iNewRpmIm, iNewPpmIm, iNewEpgmIm, iNewEppmIm};
  for (auto create : creators) {
    const int im = other(create, 2, 2);
    // The creators are bare function pointers with no printable name, so the trace takes the type
    // number from the table.
    SCOPED_TRACE("type " + std::to_string(iImTable[im].type));
    // A float image would get the copy step's message from HistogramIm.
    EXPECT_EXIT_WITH_STDOUT(EntropyIm(im), Eq(kEntropyMessage));
  }
}

}  // namespace
