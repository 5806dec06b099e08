// The fast kernels against the straightforward computation, bit for bit: the
// entropy's float running sum, the per-count terms, the joint entropy of two
// bands and the divergence of two histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "measures/divergence.h"
#include "measures/entropy_sum.h"
#include "measures/joint_histogram.h"
#include "measures/measures.h"
#include "tests/support/reference.h"
#include "tests/support/test_support.h"

namespace {

std::uint32_t bitsOf(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The running sum as EntropyHist keeps it, one rounding to float per term.
float plainSum(const std::vector<double> &terms, float start = 0.0f) {
  float H = start;
  for (double t : terms) H = static_cast<float>(static_cast<double>(H) - t);
  return H;
}

// Add in chunks, its blocks stepped with vector instructions (where there are)
// and without: the two must agree to the bit.
float fastSum(const std::vector<double> &terms, std::size_t chunk = 1024) {
  float result[2];
  for (int vector : {0, 1}) {
    kernels::EntropySum::UseVectorSteps(vector == 1);
    kernels::EntropySum sum;
    for (std::size_t k = 0; k < terms.size(); k += chunk)
      sum.Add(terms.data() + k, std::min(chunk, terms.size() - k));
    result[vector] = sum.value();
  }
  kernels::EntropySum::UseVectorSteps(true);
  EXPECT_EQ(bitsOf(result[0]), bitsOf(result[1])) << "scalar and vector steps differ";
  return result[1];
}

// Every partial sum, not only the last, so that a wrong step cannot hide.
void expectSamePartialSums(const std::vector<double> &terms) {
  kernels::EntropySum sum;
  float plain = 0.0f;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    sum.Add(&terms[k], 1);
    plain = static_cast<float>(static_cast<double>(plain) - terms[k]);
    ASSERT_EQ(bitsOf(sum.value()), bitsOf(plain))
        << "after term " << k << " (" << terms[k] << "): " << sum.value() << " vs " << plain;
  }
  EXPECT_EQ(bitsOf(fastSum(terms)), bitsOf(plain));
  EXPECT_EQ(bitsOf(fastSum(terms, 7)), bitsOf(plain));
}

// ---------------------------------------------------------------------------
// The entropy's running sum

TEST(EntropySumTest, MatchesThePlainSumOnEntropyTermsOfRandomHistograms) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    const int cells = 1 + static_cast<int>(random() % 30000);
    const int spread = 1 + static_cast<int>(random() % 5000);
    std::vector<int> counts(static_cast<std::size_t>(cells));
    std::int64_t total = 0;
    for (int &c : counts) total += c = 1 + static_cast<int>(random() % spread);
    std::vector<double> terms;
    for (int c : counts)
      terms.push_back(kernels::EntropyTerms::Compute(static_cast<float>(total), c));
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(bitsOf(fastSum(terms)), bitsOf(plainSum(terms)));
    EXPECT_EQ(bitsOf(fastSum(terms, 13)), bitsOf(plainSum(terms)));
  }
}

TEST(EntropySumTest, RoundsTwiceWhereTheDoubleLandsHalfwayBetweenFloats) {
  // 1 + 2^-24 + 2^-60 is nearer 1 + 2^-23 than 1, but as a double it is
  // 1 + 2^-24, halfway, which rounds to the even float 1.
  const double t = -(0x1p-24 + 0x1p-60);
  ASSERT_EQ(plainSum({-1.0, t}), 1.0f);
  // Rounded once, straight to the float spacing of [1, 2), it is 1 + 2^-23.
  const double C = 0x1.8p29;
  ASSERT_EQ(((C + 1.0) - t) - C, 1.0 + 0x1p-23) << "the case must differ from a single rounding";
  expectSamePartialSums({-1.0, t});
  // The same below a tie, above one and in other binades.
  expectSamePartialSums({-1.0, -(0x1p-24 - 0x1p-60), -0x1p-24, -(0x1p-23 + 0x1p-24 + 0x1p-58)});
  expectSamePartialSums({-0x1p-10, -(0x1p-34 + 0x1p-70), -3.0, -(0x1p-22 + 0x1p-23 + 0x1p-55)});
}

TEST(EntropySumTest, FollowsTheSpacingAcrossBinadesAndFromZeroOrSubnormalStarts) {
  const struct {
    const char *name;
    std::vector<double> terms;
  } cases[] = {
      {"onto a power of two", {-0.75, -0.25, -0.5, -1.0, -2.0}},
      {"just below and above powers of two", {-(1.0 - 0x1p-25), -0x1p-26, -0x1p-25, -1.0}},
      {"across several binades at once", {-0x1p-20, -5.0, -0x1p-30, -100.0, -0x1p-40}},
      {"from subnormal sums", {-0x1p-140, -0x1p-135, -0x1p-126, -0x1p-127, -1e-3}},
      {"zero terms", {0.0, -0.0, -0.5, 0.0, -0.0, -0x1p-30}},
      {"a sum that falls again", {-2.0, 0.5, 0.75, 0x1p-30, -0x1p-25, 1.0}},
      {"a sum that falls below a power of two", {-1.0, 0x1p-40, -0x1p-40, 0x1p-30}},
      {"onto the float just below a power of two", {-1.0, 0x1p-24, -0x1p-24, 0x1p-23}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectSamePartialSums(c.terms);
  }
}

TEST(EntropySumTest, MatchesThePlainSumOnRandomTermsOfEveryScale) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(0.0, 1.0);
  for (int run = 0; run < 20; ++run) {
    std::vector<double> terms;
    for (int k = 0; k < 20000; ++k) {
      const int scale = -60 + static_cast<int>(random() % 62);
      double t = -std::ldexp(mantissa(random), scale);
      // Now and then a term that makes the double fall on a tie.
      if (random() % 50 == 0) {
        const float H = plainSum(terms);
        if (H >= 0x1p-100f) {
          int e;
          std::frexp(H, &e);
          t = -(std::ldexp(1.0, e - 25) + std::ldexp(1.0, e - 60));
        }
      }
      terms.push_back(t);
    }
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(bitsOf(fastSum(terms)), bitsOf(plainSum(terms)));
  }
}

TEST(EntropySumTest, StepsWholeBlocksOnlyWhereEveryTermStaysInsideTheBinade) {
  // Long runs, so that whole blocks of terms are taken at once, with terms
  // that must send their block the plain way sprinkled in: a tie of the
  // plain rule, a positive or zero term, a step onto or past the next power
  // of two, a step of exactly half the binade.
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> terms;
    float H = 0.0f;
    const int scale = -30 + static_cast<int>(random() % 24);
    for (int k = 0; k < 6000; ++k) {
      double t = -std::ldexp(unit(random), scale);
      int e = 0;
      std::frexp(H, &e);  // H in [2^(e-1), 2^e)
      if (H > 0.0f && random() % 40 == 0) {
        switch (random() % 6) {
          case 0:
            t = -(std::ldexp(1.0, e - 25) + std::ldexp(1.0, e - 60));
            break;
          case 1:
            t = std::ldexp(unit(random), scale - 4);
            break;
          case 2:
            t = random() % 2 == 0 ? 0.0 : -0.0;
            break;
          case 3:  // onto 2^e, then a little back below it
            terms.push_back(static_cast<double>(H) - std::ldexp(1.0, e));
            H = static_cast<float>(std::ldexp(1.0, e));
            t = 0.75 * std::ldexp(1.0, e - 24);
            break;
          case 4:
            t = -std::ldexp(1.0, e - 2);
            break;
          default:
            t = -std::ldexp(unit(random), e);
            break;
        }
      }
      terms.push_back(t);
      H = static_cast<float>(static_cast<double>(H) - t);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(bitsOf(plainSum(terms)), bitsOf(H));
    EXPECT_EQ(bitsOf(fastSum(terms)), bitsOf(H));
    EXPECT_EQ(bitsOf(fastSum(terms, 100)), bitsOf(H));
  }
  // Terms with no number: the sum is NaN from there on, or infinite.
  for (const double odd : {std::nan(""), -HUGE_VAL, HUGE_VAL}) {
    std::vector<double> terms(200, -0x1p-12);
    terms[150] = odd;
    const float want = plainSum(terms), got = fastSum(terms);
    EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : bitsOf(got) == bitsOf(want))
        << odd << ": " << got << " vs " << want;
  }
}

TEST(EntropySumTest, AddsTheTermsOfCountsInsideAndBeyondTheTable) {
  std::mt19937 random(21);
  for (const std::int64_t size : {1, 5, 8, 12, 16, 17, 40, 65536}) {
    const float total = 50000.0f;
    const kernels::EntropyTerms terms(total, 50000, size);
    // Mostly small counts, as in bands of few pixels a cell, with larger ones
    // and zeros among them.
    std::vector<std::int32_t> counts;
    for (int k = 0; k < 5000; ++k) {
      const unsigned r = random() % 100;
      counts.push_back(static_cast<std::int32_t>(r < 70   ? random() % 8
                                                 : r < 85 ? random() % 16
                                                 : r < 95 ? random() % 200
                                                          : random() % 50000));
    }
    // Counts that wrapped past 2^31 in a band of more pixels than that: never
    // looked up in the table, whatever their sign says.
    counts[777] = INT32_MIN + 5;
    counts[3001] = -1;
    std::vector<double> want;
    for (std::int32_t c : counts) want.push_back(terms(c));
    for (bool vector : {true, false}) {
      kernels::EntropySum::UseVectorSteps(vector);
      kernels::EntropySum sum;
      for (std::size_t k = 0; k < counts.size(); k += 1000)
        sum.AddCounts(counts.data() + k, std::min<std::size_t>(1000, counts.size() - k), terms);
      const float plain = plainSum(want);
      EXPECT_TRUE(bitsOf(sum.value()) == bitsOf(plain) ||
                  (std::isnan(sum.value()) && std::isnan(plain)))
          << "table of " << size << (vector ? ", vector" : ", scalar") << ": " << sum.value()
          << " vs " << plain;
    }
    kernels::EntropySum::UseVectorSteps(true);
  }
}

// ---------------------------------------------------------------------------
// Per-count terms

TEST(EntropyTermsTest, GivesEntropyHistsTermForEveryCountInAndBeyondTheTable) {
  for (const float total : {1.0f, 7.0f, 21025.0f, 16777216.0f, 3.5e9f}) {
    const kernels::EntropyTerms terms(total, 5000, 1000);
    for (std::int64_t c : {1, 2, 3, 500, 999, 1000, 1001, 4999, 5000, 70000}) {
      const float p = static_cast<float>(static_cast<double>(c) / static_cast<double>(total));
      const double want = static_cast<double>(p) * static_cast<double>(reference::lnFloat(p));
      SCOPED_TRACE("total " + std::to_string(total) + ", count " + std::to_string(c));
      const double got = terms(c);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
    }
  }
  // The one-entry histogram: p = 1 and a term of 0.
  EXPECT_EQ(kernels::EntropyTerms(3.0f, 3)(3), 0.0);
}

TEST(EntropyTermsTest, FillsTheSameTableRangeByRange) {
  const kernels::EntropyTerms whole(21025.0f, 21025);
  kernels::EntropyTerms ranges(21025.0f, 21025, kernels::EntropyTerms::kDefaultSize, false);
  // Ranges in any order, the last running past the table's end.
  for (std::int64_t begin : {8000, 0, 16000, 4000, 12000, 20000}) ranges.Fill(begin, begin + 4000);
  ASSERT_EQ(ranges.size(), whole.size());
  EXPECT_EQ(std::memcmp(ranges.table(), whole.table(), sizeof(double) * whole.size()), 0);
  EXPECT_EQ(ranges.table()[0], 0.0);
}

// ---------------------------------------------------------------------------
// Joint entropy

class JointEntropyTest : public testsupport::ImageTableTest {
 protected:
  static std::int64_t pixels(int im) {
    return static_cast<std::int64_t>(iImTable[im].width) * iImTable[im].height;
  }

  // The value pairs of two images, row by row; rows of more than `piece`
  // pixels in pieces of that many, as a run that can be cancelled hands them.
  void fill(int a, int b, std::int64_t piece = 1 << 20) {
    const iImRecord &A = iImTable[a], &B = iImTable[b];
    for (int y = 0; y < A.height; ++y)
      for (std::int64_t x = 0; x < A.width; x += piece)
        histogram_.Add(A.rows[y] + x, B.rows[y] + x, std::min<std::int64_t>(piece, A.width - x));
  }

  // The kernel's joint entropy, through one histogram kept across calls.
  float kernel(int a, int b, std::int64_t tableSize = kernels::EntropyTerms::kDefaultSize) {
    const kernels::EntropyTerms terms(static_cast<float>(pixels(a)), pixels(a), tableSize);
    fill(a, b);
    return kernels::JointEntropy(histogram_, pixels(a), terms);
  }

  // With the block compaction and the sum's steps of vector instructions
  // (where there are) and without, each time twice: Drain left the histogram
  // zero.
  void expectSameAsReference(int a, int b,
                             std::int64_t tableSize = kernels::EntropyTerms::kDefaultSize) {
    const float want = reference::jointEntropy(a, b);
    for (int mode = 0; mode < 4; ++mode) {
      const bool compaction = mode % 2 == 0, steps = mode < 2;
      kernels::JointHistogram::UseVectorCompaction(compaction);
      kernels::EntropySum::UseVectorSteps(steps);
      for (int again = 0; again < 2; ++again) {
        const float got = kernel(a, b, tableSize);
        EXPECT_EQ(bitsOf(got), bitsOf(want))
            << got << " vs " << want << (compaction ? ", vector" : ", scalar") << " compaction"
            << (steps ? ", vector" : ", scalar") << " steps";
      }
    }
    kernels::JointHistogram::UseVectorCompaction(true);
    kernels::EntropySum::UseVectorSteps(true);
    // So does the public routine, for a histogram of one band.
    std::vector<int> joint(65536);
    JoinHistogramIm(a, b, joint.data(), 256);
    EXPECT_EQ(bitsOf(EntropyHist(joint.data(), 65536)), bitsOf(want));
  }

  kernels::JointHistogram histogram_;
};

TEST_F(JointEntropyTest, MatchesTheReferenceOnRandomAndStructuredBands) {
  std::mt19937 random(11);
  const struct {
    const char *name;
    int w, h;
    int values;  // pixels drawn from 0 .. values - 1, or structured when 0
  } sizes[] = {{"one pixel", 1, 1, 256}, {"odd width", 7, 5, 256}, {"few values", 33, 9, 3},
               {"wide", 301, 3, 256},    {"tall", 2, 211, 40},     {"square", 64, 64, 256},
               {"large", 300, 200, 256}, {"gradient", 256, 16, 0}};
  for (const auto &s : sizes) {
    SCOPED_TRACE(s.name);
    std::vector<int> a(s.w * s.h), b(s.w * s.h), c(s.w * s.h);
    for (int k = 0; k < s.w * s.h; ++k) {
      if (s.values == 0) {
        a[k] = k % 256;
        b[k] = (k / 256 * 17 + k) % 256;
      } else {
        a[k] = static_cast<int>(random() % s.values);
        b[k] = static_cast<int>(random() % s.values);
      }
      // Correlated with a, as neighbouring bands are.
      c[k] = std::clamp(a[k] + static_cast<int>(random() % 5) - 2, 0, 255);
    }
    const int A = grey(s.w, s.h, a), B = grey(s.w, s.h, b), C = grey(s.w, s.h, c);
    expectSameAsReference(A, B);
    expectSameAsReference(B, A);
    expectSameAsReference(A, C);
    expectSameAsReference(A, A);
    expectSameAsReference(grey(s.w, s.h, std::vector<int>(s.w * s.h, 255)), A);
    TearDown();
  }
}

TEST_F(JointEntropyTest, TakesCountsBeyondTheTableFromTheSameFormula) {
  // 90,000 pixels, most in one cell: a count above the default table of 65,536.
  const int w = 300, h = 300;
  std::vector<int> a(w * h, 9), b(w * h, 200);
  std::mt19937 random(3);
  for (int k = 0; k < 2000; ++k) {
    a[random() % a.size()] = static_cast<int>(random() % 256);
    b[random() % b.size()] = static_cast<int>(random() % 256);
  }
  const int A = grey(w, h, a), B = grey(w, h, b);
  const std::vector<int> joint = reference::joint(A, B);
  ASSERT_GT(*std::max_element(joint.begin(), joint.end()), 65536);
  expectSameAsReference(A, B);
  // A table of 1 to 3 entries sends nearly every count to the formula; one of
  // 12 or 20 some of the small counts too.
  for (std::int64_t size : {1, 2, 3, 12, 20}) {
    SCOPED_TRACE("table of " + std::to_string(size));
    expectSameAsReference(A, B, size);
    expectSameAsReference(B, A, size);
  }
}

TEST_F(JointEntropyTest, WorksOutTheFloatTotalWhenThePixelCountIsBeyondExactSums) {
  // 4097 x 4097 pixels: past 2^24 the float running sum of the counts rounds,
  // so the total differs from the pixel count and the table cannot serve.
  const int side = 4097;
  const int A = iNewPgmIm(side, side), B = iNewPgmIm(side, side);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  std::mt19937 random(5);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const unsigned v = random();
      iImTable[A].rows[y][x] = static_cast<unsigned char>(v % 23 * 11);
      iImTable[B].rows[y][x] = static_cast<unsigned char>(v / 23 % 200);
    }
  }
  float total = 0.0f;
  for (int c : reference::joint(A, B))
    total = static_cast<float>(static_cast<double>(total) + static_cast<double>(c));
  ASSERT_NE(total, static_cast<float>(pixels(A))) << "the case must round the total";
  expectSameAsReference(A, B);
}

TEST_F(JointEntropyTest, DrainVisitsTheNonEmptyCountsInAscendingCellOrder) {
  std::mt19937 random(9);
  for (int run = 0; run < 10; ++run) {
    kernels::JointHistogram::UseVectorCompaction(run % 2 == 0);
    // Up to 1200 cells in many blocks: the chunks fill up and are handed on.
    std::vector<int> a(40 * 30), b(40 * 30);
    for (int k = 0; k < 1200; ++k) {
      a[k] = static_cast<int>(random() % (run / 2 + 1) * 61 % 256);
      b[k] = static_cast<int>(random() % 256);
    }
    const int A = grey(40, 30, a), B = grey(40, 30, b);
    std::vector<int> want;
    for (int c : reference::joint(A, B))
      if (c != 0) want.push_back(c);
    std::vector<int> got;
    // In pieces of 7 pixels, which split the rows: the same counts.
    fill(A, B, 7);
    EXPECT_EQ(histogram_.FloatTotal(), 1200.0f);
    histogram_.Drain([&](const std::int32_t *counts, int n) {
      EXPECT_LE(n, kernels::JointHistogram::kChunk);
      got.insert(got.end(), counts, counts + n);
    });
    EXPECT_EQ(got, want);
    // Nothing is left behind.
    EXPECT_EQ(histogram_.FloatTotal(), 0.0f);
    histogram_.Drain([&](const std::int32_t *, int n) { ADD_FAILURE() << n << " counts left"; });
  }
  kernels::JointHistogram::UseVectorCompaction(true);
}

TEST_F(JointEntropyTest, ClearLeavesAHalfFilledHistogramEmpty) {
  std::vector<int> a(50 * 20), b(50 * 20);
  for (int k = 0; k < 1000; ++k) {
    a[k] = k * 7 % 256;
    b[k] = k * 13 % 256;
  }
  const int A = grey(50, 20, a), B = grey(50, 20, b);
  fill(A, B);
  ASSERT_EQ(histogram_.FloatTotal(), 1000.0f);
  histogram_.Clear();
  EXPECT_EQ(histogram_.FloatTotal(), 0.0f);
  // And the next pair counts from zero.
  expectSameAsReference(B, A);
}

TEST_F(JointEntropyTest, MatchesTheReferenceOnRealBands) {
  const auto scenes = testsupport::realScenes();
  if (scenes.empty()) GTEST_SKIP() << "no real scenes in this clone";
  for (const auto &scene : scenes) {
    const std::vector<std::string> &files = scene.files;
    ASSERT_GE(files.size(), 8u);
    SCOPED_TRACE(scene.folder);
    std::vector<int> bands;
    for (int k = 0; k < 8; ++k) {
      bands.push_back(iReadIm(files[k * (files.size() - 1) / 7].c_str()));
      ASSERT_GE(bands.back(), 0);
    }
    // Neighbouring bands and bands far apart.
    bands.push_back(iReadIm(files[1].c_str()));
    for (std::size_t i = 0; i < bands.size(); ++i)
      for (std::size_t j = 0; j < bands.size(); ++j) expectSameAsReference(bands[i], bands[j]);
    TearDown();
  }
}

// ---------------------------------------------------------------------------
// Divergence

TEST(KLDivergenceTest, MatchesKLDivergenceHistOnHistogramsWithAndWithoutEmptyBins) {
  std::mt19937 random(13);
  std::vector<std::vector<int>> hists;
  hists.push_back(std::vector<int>(256, 0));  // sums to 0: no number to divide by
  std::vector<int> one(256, 0);
  one[17] = 5;
  hists.push_back(one);
  hists.push_back(std::vector<int>(256, 3));
  // Counts that wrapped past 2^31, two bands of one (negative) sum: small
  // negative counts must not be taken for small counts.
  std::vector<int> wrapped(256, 0), wrappedToo(256, 0);
  wrapped[5] = -3;
  wrapped[7] = -1;
  wrappedToo[5] = -2;
  wrappedToo[7] = -2;
  hists.push_back(wrapped);
  hists.push_back(wrappedToo);
  for (int k = 0; k < 30; ++k) {
    std::vector<int> h(256, 0);
    const int used = 1 + static_cast<int>(random() % 256);
    const int big = 1 + static_cast<int>(random() % 100000);
    for (int v = 0; v < used; ++v) h[random() % 256] += 1 + static_cast<int>(random() % big);
    hists.push_back(h);
  }
  std::vector<kernels::Distribution> dists(hists.size());
  for (std::size_t i = 0; i < hists.size(); ++i)
    kernels::MakeDistribution(hists[i].data(), &dists[i]);
  kernels::DivergenceTermCache cache;
  for (std::size_t i = 0; i < hists.size(); ++i) {
    for (std::size_t j = 0; j < hists.size(); ++j) {
      const float want = KLDivergenceHist(hists[i].data(), hists[j].data(), 256);
      ASSERT_EQ(bitsOf(want), bitsOf(reference::divergence(hists[i], hists[j])));
      float ij = -1.0f, ji = -1.0f;
      kernels::KLDivergences(dists[i], dists[j], cache, &ij, &ji);
      EXPECT_EQ(bitsOf(ij), bitsOf(want))
          << "P " << i << ", Q " << j << ": " << ij << " vs " << want;
      EXPECT_EQ(bitsOf(ji), bitsOf(KLDivergenceHist(hists[j].data(), hists[i].data(), 256)))
          << "P " << j << ", Q " << i;
    }
  }
}

}  // namespace
