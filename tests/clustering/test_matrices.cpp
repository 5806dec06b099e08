// The band distance matrices of both methods, against the known figures, a
// few structured bands and a plain reference computation written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "clustering/matrices.h"
#include "imagelib/mirelda.h"
#include "measures/joint_histogram.h"
#include "measures/measures.h"
#include "tests/measures/refusals.h"
#include "tests/support/reference.h"
#include "tests/support/test_support.h"

using ::testing::Eq;

namespace {

using refusals::kEntropyMessage;
using refusals::kHistogramMessage;
using refusals::kJoinMessage;
using refusals::kSegmentMessage;

// Comparing the stored bytes tells 0.0 from -0.0 and lets a NaN equal a NaN of the same bit
// pattern. The == operator does the opposite in both cases, so it could not check a matrix that
// may hold NaN.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// What a builder hands out, copied and released.

struct Matrices {
  int N = 0;
  // W and W0 hold N * N entries row by row, so with N = 3 entry (1, 2) is at index 5. Only
  // fenmar() fills entropy, with N values; after fendor() it stays empty.
  std::vector<float> W, W0, entropy;
  float at(int i, int j) const { return W[i * N + j]; }
};

// Copies everything into vectors before freeing the buffers, so a test can build many matrices
// without managing memory. The entropies come back through the global bandEntropy instead of the
// returned struct. It is freed here too and set to null, so that no later code meets the old
// pointer.
Matrices fenmar(const std::vector<int> &bands, int workers = 0) {
  Matrices m;
  m.N = static_cast<int>(bands.size());
  const BandMatrices built = BuildFenmarMatrix(bands.data(), m.N, workers);
  m.W.assign(built.W, built.W + m.N * m.N);
  m.W0.assign(built.W0, built.W0 + m.N * m.N);
  m.entropy.assign(bandEntropy, bandEntropy + m.N);
  std::free(built.W);
  std::free(built.W0);
  std::free(bandEntropy);
  bandEntropy = nullptr;
  return m;
}

// The returned W is the same buffer as the global divergenceMatrix. It is therefore freed once,
// through the global, and only W0 is freed from the struct; freeing built.W as well would release
// one block twice.
Matrices fendor(const std::vector<int> &bands, int workers = 0) {
  Matrices m;
  m.N = static_cast<int>(bands.size());
  const BandMatrices built = BuildFendorMatrix(bands.data(), m.N, workers);
  EXPECT_EQ(built.W, divergenceMatrix) << "method 2 works on divergenceMatrix";
  m.W.assign(built.W, built.W + m.N * m.N);
  m.W0.assign(built.W0, built.W0 + m.N * m.N);
  std::free(built.W0);
  std::free(divergenceMatrix);
  divergenceMatrix = nullptr;
  return m;
}

// W0 equals W, the diagonal is 0 and the matrix is symmetric, bit for bit.
void expectWellFormed(const Matrices &m) {
  // The comparison below reads W.size() floats from both vectors, so unequal sizes must end the
  // helper first. An ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_EQ(m.W.size(), m.W0.size());
  EXPECT_EQ(std::memcmp(m.W.data(), m.W0.data(), sizeof(float) * m.W.size()), 0)
      << "W0 differs from W";
  for (int i = 0; i < m.N; ++i) {
    EXPECT_TRUE(sameBits(m.at(i, i), 0.0f)) << "diagonal " << i << " is " << m.at(i, i);
    // The upper triangle is enough, because each pair is compared with its mirror entry. A NaN
    // pair passes if both halves hold the same NaN bits.
    for (int j = i + 1; j < m.N; ++j)
      EXPECT_TRUE(sameBits(m.at(i, j), m.at(j, i))) << "(" << i << ", " << j << ")";
  }
}

// Method 2 scales the most divergent pair to exactly 1.
void expectLargestIsOne(const Matrices &m) {
  // Starting from 0 means that a matrix of zeros fails here, so tests where no pair diverges must
  // not call this helper.
  float largest = 0.0f;
  for (float v : m.W) {
    // std::max(largest, v) keeps largest when v is NaN, so without this check a NaN entry would go
    // unnoticed.
    EXPECT_FALSE(std::isnan(v));
    largest = std::max(largest, v);
  }
  EXPECT_EQ(largest, 1.0f);
}

// The whole-matrix comparison gives the verdict, and the loop after it names each differing entry.
// The index is turned back into row and column: with N = 7, k = 9 is entry (1, 2).
void expectSameAsReference(const Matrices &m, const std::vector<float> &W) {
  ASSERT_EQ(m.W.size(), W.size());
  EXPECT_EQ(std::memcmp(m.W.data(), W.data(), sizeof(float) * W.size()), 0);
  for (std::size_t k = 0; k < W.size(); ++k)
    if (!sameBits(m.W[k], W[k]))
      ADD_FAILURE() << "entry (" << k / m.N << ", " << k % m.N << "): " << m.W[k]
                    << ", the reference gives " << W[k];
}

// Bands are passed around as indices into iImTable. Tests that loop over seeds, scenes or cases
// call TearDown() themselves at the end of a round, and the framework calls it once more after the
// test, so it has to work when called repeatedly.
class MatricesTest : public testsupport::ImageTableTest {
 protected:
  // A w x h grey image whose pixels are drawn from `values`.
  static int drawn(std::mt19937 &random, int w, int h, const std::vector<int> &values) {
    std::vector<int> pixels(w * h);
    // A value listed twice is drawn twice as often: {0, 7, 7, 100, 101, 255} gives 7 about one
    // time in three. Taking the generator's output directly keeps the pixels the same with every
    // standard library, since the mt19937 sequence is fixed by the standard.
    for (int &p : pixels) p = values[random() % values.size()];
    return grey(w, h, pixels);
  }

  // Makes a second image with its own index, so that two bands can be equal in content without
  // being the same table entry.
  static int copyOf(int im) {
    const iImRecord &r = iImTable[im];
    std::vector<int> pixels;
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) pixels.push_back(r.rows[y][x]);
    return grey(r.width, r.height, pixels);
  }

  // Takes the creating function as a parameter, so one helper serves every image type that the
  // builders must refuse. The bytes to clear per row depend on that type, hence the factor
  // bytesPerPixel.
  static int other(int (*create)(int, int), int w, int h) {
    const int im = create(w, h);
    EXPECT_GE(im, 0);
    for (int y = 0; y < h; ++y)
      std::memset(iImTable[im].rows[y], 0, w * iImTable[im].bytesPerPixel);
    return im;
  }

  // Small bands of one size with a mix of relations: correlated, identical,
  // constant, with and without the values 0 and 1.
  static std::vector<int> mixedBands(unsigned seed, int w, int h) {
    // The order of the bands matters to readers of a failure message: 0 is random over all values,
    // 1 follows 0 with noise, 2 and 3 have few values, 4 is constant and 5 is a copy of 0.
    std::mt19937 random(seed);
    std::vector<int> all(256);
    for (int v = 0; v < 256; ++v) all[v] = v;
    std::vector<int> bands;
    bands.push_back(drawn(random, w, h, all));
    const iImRecord &first = iImTable[bands[0]];
    std::vector<int> noisy;
    // Dividing by 4 and adding 0 to 8 gives values from 0 to 71, which still depend on the first
    // band, so this pair shares information without being identical.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        noisy.push_back(std::clamp(first.rows[y][x] / 4 + static_cast<int>(random() % 9), 0, 255));
    bands.push_back(grey(w, h, noisy));
    bands.push_back(drawn(random, w, h, {0, 1, 2, 3}));
    bands.push_back(drawn(random, w, h, {2, 5, 9, 14, 15}));
    bands.push_back(grey(w, h, std::vector<int>(w * h, 42)));
    bands.push_back(copyOf(bands[0]));
    return bands;
  }
};

// ---------------------------------------------------------------------------
// Against the reference

TEST_F(MatricesTest, BothMethodsMatchTheReferenceBitForBitOnSmallBands) {
  // One list of bands serves both methods. Method 1 needs equal sizes, so the 5 x 11 band joins
  // only after its matrix has been checked.
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<int> bands = mixedBands(seed, 9, 7);

    const reference::Fenmar want = reference::fenmar(bands);
    const Matrices one = fenmar(bands);
    expectWellFormed(one);
    expectSameAsReference(one, want.W);
    EXPECT_EQ(std::memcmp(one.entropy.data(), want.entropy.data(), sizeof(float) * bands.size()),
              0);

    // Method 2 takes bands of any size.
    std::mt19937 random(seed);
    bands.push_back(drawn(random, 5, 11, {0, 7, 7, 100, 101, 255}));
    const Matrices two = fendor(bands);
    expectWellFormed(two);
    expectLargestIsOne(two);
    expectSameAsReference(two, reference::fendor(bands));
    TearDown();
  }
}

TEST_F(MatricesTest, BothMethodsMatchTheReferenceOnOneAndSeveralWorkers) {
  // Enough bands for many pairs per worker and uneven rows; two sizes for method 2.
  std::vector<int> bands;
  // Three sets of six give 18 bands and 153 pairs. The two extra bands of method 2 raise that to
  // 20 bands and 190 pairs.
  for (unsigned seed : {4u, 5u, 6u}) {
    const std::vector<int> more = mixedBands(seed, 23, 19);
    bands.insert(bands.end(), more.begin(), more.end());
  }
  const reference::Fenmar want = reference::fenmar(bands);
  std::vector<int> mixedSizes = bands;
  std::mt19937 random(8);
  mixedSizes.push_back(drawn(random, 5, 11, {0, 7, 7, 100, 101, 255}));
  // Inserted at position 3, not at the end, so that a band of another size appears both as the
  // first and as the second of a pair.
  mixedSizes.insert(mixedSizes.begin() + 3, drawn(random, 40, 3, {3, 4, 200}));
  const std::vector<float> wantFendor = reference::fendor(mixedSizes);

  // The reference results are computed once, outside the loop, so every worker count must
  // reproduce the same bits. A count of 500 is more than there are pairs to share out.
  for (int workers : {1, 2, 3, 8, 0, 500}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    // Odd counts pick the non-empty cells one at a time, even ones with vector
    // instructions where the processor has them.
    kernels::JointHistogram::UseVectorCompaction(workers % 2 == 0);
    const Matrices one = fenmar(bands, workers);
    expectWellFormed(one);
    expectSameAsReference(one, want.W);
    EXPECT_EQ(std::memcmp(one.entropy.data(), want.entropy.data(), sizeof(float) * bands.size()),
              0);
    const Matrices two = fendor(mixedSizes, workers);
    expectWellFormed(two);
    expectLargestIsOne(two);
    expectSameAsReference(two, wantFendor);
  }
  // The switch is static and outlives this test, so it is set explicitly for the tests that
  // follow, whatever worker count the list ends with.
  kernels::JointHistogram::UseVectorCompaction(true);
}

TEST_F(MatricesTest, BothMethodsMatchTheReferenceOnRealBandsOnOneAndSeveralWorkers) {
  const auto scenes = testsupport::realScenes();
  if (scenes.empty()) GTEST_SKIP() << "no real scenes in this clone";
  for (const auto &scene : scenes) {
    SCOPED_TRACE(scene.folder);
    const std::vector<std::string> &files = scene.files;
    // The index formula below needs twelve files to give twelve different bands. With exactly 12,
    // k * 11 / 11 is k itself; with 100, the picks are 0, 9, 18 and so on up to 99.
    ASSERT_GE(files.size(), 12u);
    // Twelve bands spread over the spectrum, and two neighbours.
    std::vector<int> bands;
    for (std::size_t k = 0; k < 12; ++k) {
      const std::string &name = files[k * (files.size() - 1) / 11];
      bands.push_back(iReadIm(name.c_str()));
      ASSERT_GE(bands.back(), 0) << name;
    }
    // The second file is the neighbour of the first, which is already in the list. With 22 files
    // or fewer it was also picked for k = 1, so the same band is then loaded twice.
    bands.push_back(iReadIm(files[1].c_str()));

    const reference::Fenmar want = reference::fenmar(bands);
    const std::vector<float> wantFendor = reference::fendor(bands);
    for (int workers : {1, 5}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      const Matrices one = fenmar(bands, workers);
      expectWellFormed(one);
      expectSameAsReference(one, want.W);
      EXPECT_EQ(std::memcmp(one.entropy.data(), want.entropy.data(), sizeof(float) * bands.size()),
                0);
      // NaN is a legal result of method 1, for example for two constant bands, so only real
      // numbers are held to the range 0 to 1.
      for (float d : one.W) EXPECT_TRUE(std::isnan(d) || (d >= 0.0f && d <= 1.0f)) << d;

      const Matrices two = fendor(bands, workers);
      expectWellFormed(two);
      expectLargestIsOne(two);
      expectSameAsReference(two, wantFendor);
    }
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Method 1

TEST_F(MatricesTest, Method1PutsIdenticalBandsAtZeroUnlessTheyHold0And1) {
  const struct {
    const char *name;
    std::vector<int> values;
    bool zero;
  } cases[] = {
      {"neither 0 nor 1", {2, 3, 50, 51, 200, 255}, true},
      {"0 without 1", {0, 2, 3, 50, 255}, true},
      {"1 without 0", {1, 2, 3, 50, 255}, true},
      // The band entropy bins 0 and 1 together, the joint entropy does not.
      {"both 0 and 1", {0, 1, 2, 3, 50, 255}, false},
  };
  std::mt19937 random(5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int band = drawn(random, 8, 8, c.values);
    // With binned entropy Hb and raw joint entropy Hr, the distance of a copy is (1 - sqrt(2 - Hr
    // / Hb)) squared. It is 0 when both agree. For six equally frequent values including 0 and 1,
    // Hb is about 1.561 and Hr about 1.792, which gives roughly 0.006; hence the small upper bound
    // below.
    const Matrices m = fenmar({band, copyOf(band)});
    expectWellFormed(m);
    if (c.zero) {
      EXPECT_TRUE(sameBits(m.at(0, 1), 0.0f)) << m.at(0, 1);
    } else {
      EXPECT_GT(m.at(0, 1), 0.0f);
      EXPECT_LT(m.at(0, 1), 0.1f);
    }
    TearDown();
  }
}

TEST_F(MatricesTest, Method1GivesTheFormulasValue) {
  // H(A) = ln 2, H(B) = H(1/4, 3/4), H(A, B) = H(1/4, 1/4, 1/2).
  const int a = grey(2, 2, {2, 2, 3, 3});
  const int b = grey(2, 2, {2, 3, 3, 3});
  const double hA = std::log(2.0);
  const double hB = -(0.25 * std::log(0.25) + 0.75 * std::log(0.75));
  const double hAB = -(0.5 * std::log(0.25) + 0.5 * std::log(0.5));
  // In numbers, hA is 0.6931, hB 0.5623 and hAB 1.0397, so the mutual information is 0.2158, t is
  // 0.4137 and the expected distance 0.1712. Pixels of 2 and 3 stay clear of the bin that 0 and 1
  // share.
  const double t = 1 - std::sqrt(2 * (hA + hB - hAB) / (hA + hB));
  const Matrices m = fenmar({a, b});
  expectWellFormed(m);
  EXPECT_NEAR(m.at(0, 1), t * t, 1e-6);
  EXPECT_NEAR(m.entropy[0], hA, 1e-7);
  EXPECT_NEAR(m.entropy[1], hB, 1e-7);
}

TEST_F(MatricesTest, Method1KeepsPairsWithoutANumberAsNaN) {
  const int varied = grey(2, 2, {2, 2, 3, 3});
  const int constant = grey(2, 2, {5, 5, 5, 5});
  const int constant2 = grey(2, 2, {9, 9, 9, 9});
  const Matrices m = fenmar({varied, constant, constant2});
  expectWellFormed(m);
  // Mutual information 0 with a constant band: q = 0, distance exactly 1.
  EXPECT_EQ(m.at(0, 1), 1.0f);
  EXPECT_EQ(m.at(0, 2), 1.0f);
  // Two bands of entropy 0: 0 / 0.
  EXPECT_TRUE(std::isnan(m.at(1, 2))) << m.at(1, 2);

  // Mostly 0 and 1 (one bin, entropy near 0) with a few 2s: its raw joint
  // entropy with a copy of itself exceeds twice its binned entropy.
  std::vector<int> pixels(100);
  // This gives four 2s, 48 zeros and 48 ones. The binned entropy is about 0.168 and the raw joint
  // entropy about 0.833, so the mutual information is 0.336 - 0.833, about -0.497.
  for (int k = 0; k < 100; ++k) pixels[k] = k < 4 ? 2 : k % 2;
  const int binary = grey(10, 10, pixels);
  const Matrices n = fenmar({binary, copyOf(binary)});
  // Rules out the 0 / 0 case from above, so the NaN can only come from the square root of a
  // negative number.
  ASSERT_GT(n.entropy[0], 0.0f);
  // A negative mutual information under the square root.
  EXPECT_TRUE(std::isnan(n.at(0, 1))) << n.at(0, 1);
  expectWellFormed(n);
}

TEST_F(MatricesTest, MutualInformationTakesTheBandEntropiesGiven) {
  const int a = grey(2, 2, {2, 2, 3, 3});
  const int b = grey(2, 2, {5, 5, 5, 5});
  // These are deliberately not the bands' real entropies, which are ln 2 and 0. A function that
  // computed its own would give a different result.
  float entropies[] = {1.0f, 0.5f};
  bandEntropy = entropies;
  // The joint histogram holds two cells of 2: its entropy is ln 2 as a float.
  const float jointEntropy = static_cast<float>(std::log(2.0));
  // The joint entropy is rounded to float before it is subtracted in double, and the expected
  // value repeats that order so that exact equality can be asked for. Swapping the bands must not
  // change it.
  EXPECT_EQ(MutualInformationIm(0, a, 1, b),
            static_cast<float>(1.5 - static_cast<double>(jointEntropy)));
  EXPECT_EQ(MutualInformationIm(1, b, 0, a),
            static_cast<float>(1.5 - static_cast<double>(jointEntropy)));
  // The global points at a local array, so it has to be cleared before the array goes out of
  // scope.
  bandEntropy = nullptr;
}

TEST_F(MatricesTest, BothMethodsGiveASingleBandTheSingleEntryZero) {
  const int band = grey(3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  const Matrices one = fenmar({band});
  ASSERT_EQ(one.W.size(), 1u);
  EXPECT_TRUE(sameBits(one.W[0], 0.0f));
  EXPECT_TRUE(sameBits(one.W0[0], 0.0f));
  // There is no pair to compute, yet the entropy must still be filled in, and exactly as EntropyIm
  // gives it.
  EXPECT_EQ(one.entropy[0], EntropyIm(band));
  const Matrices two = fendor({band});
  ASSERT_EQ(two.W.size(), 1u);
  EXPECT_TRUE(sameBits(two.W[0], 0.0f));
  EXPECT_TRUE(sameBits(two.W0[0], 0.0f));
}

TEST_F(MatricesTest, Method1RefusesABandThatIsNot8BitGreyBeforeAnyPair) {
  // Bands 0 and 1 differ in size, but the entropy pass meets band 2 first.
  const int bands[] = {grey(2, 2, {2, 3, 4, 5}), grey(3, 2, {2, 3, 4, 5, 6, 7}),
                       other(iNewRpmIm, 2, 2)};
  for (int workers : {1, 4}) {
    EXPECT_EXIT_WITH_STDOUT(BuildFenmarMatrix(bands, 3, workers), Eq(kEntropyMessage));
    // A single band forms no pair, so this refusal can only come from a check made for each band.
    const int colour[] = {other(iNewPpmIm, 2, 2)};
    EXPECT_EXIT_WITH_STDOUT(BuildFenmarMatrix(colour, 1, workers), Eq(kEntropyMessage));
  }
}

TEST_F(MatricesTest, Method1StopsAtTheFirstPairOfDifferentSizes) {
  const int square = grey(2, 2, {2, 3, 4, 5});
  const int taller = grey(2, 3, {2, 3, 4, 5, 6, 7});
  // The first mismatch in pair order is (0, 2); (0, 1) and (2, 3) agree in size.
  const int bands[] = {square, copyOf(square), taller, copyOf(taller)};
  // Band 0 matches every band but the last: the message comes from (0, 4) alone.
  const int late[] = {square, square, square, square, taller};
  for (int workers : {1, 4}) {
    EXPECT_EXIT_WITH_STDOUT(BuildFenmarMatrix(bands, 4, workers), Eq(kJoinMessage));
    EXPECT_EXIT_WITH_STDOUT(BuildFenmarMatrix(late, 5, workers), Eq(kJoinMessage));
  }
}

// ---------------------------------------------------------------------------
// Method 2

TEST_F(MatricesTest, Method2ScalesTheSymmetricDivergenceByTheLargest) {
  // Histograms (1, 1), (1, 3) and (2, 0) over the bins of 2 and 3, in three sizes.
  const int a = grey(2, 1, {2, 3});
  const int b = grey(2, 2, {3, 2, 3, 3});
  const int c = grey(1, 2, {2, 2});
  const Matrices m = fendor({a, b, c});
  expectWellFormed(m);
  expectLargestIsOne(m);
  // The divergences are about 0.2747 for ab, 0.3466 for ac and 1.0397 for bc. Dividing by bc gives
  // about 0.2642, 0.3333 and exactly 1, as bc is divided by itself.
  const double ab = 0.14384106 + 0.13081202;  // KL(a||b) + KL(b||a)
  const double ac = 0.6931472 - 0.3465736;    // q = 0 skips a's second bin
  const double bc = std::log(4.0) + 0.25 * std::log(0.25);
  EXPECT_EQ(m.at(1, 2), 1.0f);
  EXPECT_NEAR(m.at(0, 1), ab / bc, 1e-6);
  EXPECT_NEAR(m.at(0, 2), ac / bc, 1e-6);
}

TEST_F(MatricesTest, Method2PutsBandsWithTheSameHistogramAtZero) {
  // Same counts, other layouts; the third band keeps the largest divergence positive.
  const int a = grey(3, 2, {2, 9, 9, 40, 40, 40});
  const int b = grey(3, 2, {40, 9, 40, 2, 40, 9});
  const int c = grey(2, 3, {40, 9, 40, 9, 40, 2});
  const int d = grey(3, 1, {2, 9, 200});
  // The first three bands each hold one 2, two 9s and three 40s. Only the fourth differs, with 200
  // in place of 40.
  const Matrices m = fendor({a, b, c, d});
  expectWellFormed(m);
  expectLargestIsOne(m);
  EXPECT_TRUE(sameBits(m.at(0, 1), 0.0f));
  EXPECT_TRUE(sameBits(m.at(0, 2), 0.0f));
  EXPECT_TRUE(sameBits(m.at(1, 2), 0.0f));
  EXPECT_GT(m.at(0, 3), 0.0f);
}

TEST_F(MatricesTest, Method2LeavesEveryEntryZeroWhenAllHistogramsAreAlike) {
  // Proportional counts give equal probabilities: no pair diverges, nothing is divided.
  const int a = grey(2, 1, {2, 3});
  const int b = grey(2, 2, {3, 2, 2, 3});
  const int c = grey(3, 2, {3, 3, 2, 2, 3, 2});
  const Matrices m = fendor({a, b, c});
  expectWellFormed(m);
  // The largest divergence is 0 here, and dividing by it would turn the entries into NaN, which
  // this bit comparison would catch.
  for (float v : m.W) EXPECT_TRUE(sameBits(v, 0.0f)) << v;
}

TEST_F(MatricesTest, Method2RefusesTheFirstUnsuitableBandInPairOrder) {
  const int pgm = grey(2, 2, {2, 3, 4, 5});
  const int rpm = other(iNewRpmIm, 2, 2);
  const int ppm = other(iNewPpmIm, 2, 2);
  const int epgm = other(iNewEpgmIm, 2, 2);
  // The rpm image leads to another message than ppm and epgm, so the text shows which band was met
  // first. Swapping rpm and ppm in the first two cases must swap the message, with one worker as
  // with four.
  const struct {
    std::vector<int> bands;
    const char *message;
  } cases[] = {
      {{pgm, rpm, ppm}, kSegmentMessage},
      {{pgm, ppm, rpm}, kHistogramMessage},
      {{epgm, pgm}, kHistogramMessage},
      {{ppm}, kHistogramMessage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bands));
    for (int workers : {1, 4})
      EXPECT_EXIT_WITH_STDOUT(
          BuildFendorMatrix(c.bands.data(), static_cast<int>(c.bands.size()), workers),
          Eq(c.message));
  }
}

}  // namespace
