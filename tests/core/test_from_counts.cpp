// Distances from counts: counts accumulated a piece of the pixels at a time
// give the floats of BandDistances bit for bit, and the screened selection
// of SelectScreened, on generated and real bands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

namespace {

using corvane::BandSamples;
using corvane::Method;
using ::testing::HasSubstr;

// The counts of every band and pair, added up over uneven pieces of the
// pixels, as tasks that each see part of a scene would.
struct Counts {
  int N = 0;
  std::int64_t P = 0;
  std::vector<std::vector<std::uint64_t>> levels;  // per band, 256
  std::vector<std::vector<std::uint64_t>> joint;   // per pair (i < j), 65536
  // Slot i * N + j of a full N x N table, where countsOf gives cells only to the slots with i < j.
  // With 9 bands pair(2, 5) is slot 23; pair(5, 2) would be slot 47, an empty vector, so the
  // smaller index must come first.
  std::vector<std::uint64_t> &pair(int i, int j) {
    return joint[static_cast<std::size_t>(i) * static_cast<std::size_t>(N) +
                 static_cast<std::size_t>(j)];
  }
};

// Walks the pixels once in random pieces and adds each piece to the running counts, so the totals
// must not depend on where the cuts fall. Needs at least one band, and every band must hold as
// many pixels as the first, whose count is used for all. The seed fixes the cuts, so a failure can
// be repeated.
Counts countsOf(const std::vector<BandSamples> &bands, unsigned seed) {
  Counts c;
  c.N = static_cast<int>(bands.size());
  c.P = bands[0].pixels;
  c.levels.assign(static_cast<std::size_t>(c.N), std::vector<std::uint64_t>(256, 0));
  c.joint.assign(static_cast<std::size_t>(c.N) * static_cast<std::size_t>(c.N), {});
  for (int i = 0; i < c.N; ++i)
    for (int j = i + 1; j < c.N; ++j) c.pair(i, j).assign(65536, 0);
  std::mt19937 random(seed);
  for (std::int64_t from = 0; from < c.P;) {
    // The added 1 keeps a piece from being empty, without which the loop could stand still; the
    // minimum ends the last piece at P. With 35 pixels a piece takes 1 to 12 of them, so there are
    // at least three.
    const std::int64_t to = std::min<std::int64_t>(c.P, from + 1 + random() % (c.P / 3 + 1));
    for (int i = 0; i < c.N; ++i) {
      const std::uint8_t *a = bands[static_cast<std::size_t>(i)].data;
      // The levels are counted in a table of the piece's own and then merged, while the joint
      // counts below go straight into the totals.
      std::vector<std::uint64_t> piece(256, 0);
      for (std::int64_t p = from; p < to; ++p) ++piece[a[p]];
      for (int v = 0; v < 256; ++v) c.levels[static_cast<std::size_t>(i)][v] += piece[v];
      for (int j = i + 1; j < c.N; ++j) {
        const std::uint8_t *b = bands[static_cast<std::size_t>(j)].data;
        std::vector<std::uint64_t> &h = c.pair(i, j);
        // The first band's level picks the row and the second's the column: levels 2 and 3 land in
        // cell 2 * 256 + 3 = 515.
        for (std::int64_t p = from; p < to; ++p) ++h[std::size_t{a[p]} * 256 + b[p]];
      }
    }
    from = to;
  }
  return c;
}

// Computes from the counts alone what the selection needs, without looking at a pixel. The counts
// come by non-const reference because pair() is not const; nothing here changes them.
corvane::MeasuredBands measure(Counts &c, Method method) {
  const corvane::CountMeasures m(method, c.P);
  corvane::MeasuredBands out;
  out.method = method;
  out.bands = c.N;
  const std::size_t N = static_cast<std::size_t>(c.N);
  // The loop below fills the slots with i < j; the diagonal and the lower half stay NaN, so a pair
  // read the wrong way round gives no number instead of a plausible one.
  out.pairs.assign(N * N, NAN);
  out.alike.assign(N * N, 0);
  // This pass over the bands must come before the pairs, since method 1 reads both bands'
  // entropies there. For method 2 the entropies stay empty.
  for (const auto &l : c.levels) {
    out.constant.push_back(corvane::CountMeasures::Constant(l) ? 1 : 0);
    if (method == Method::kMutualInformation) out.entropies.push_back(m.Entropy(l));
  }
  for (int i = 0; i < c.N; ++i)
    for (int j = i + 1; j < c.N; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * N + static_cast<std::size_t>(j);
      if (method == Method::kMutualInformation) {
        out.pairs[k] =
            m.MutualInformationDistance(c.pair(i, j), out.entropies[i], out.entropies[j]);
        // Method 1 depends on which pixels hold which levels, so likeness is judged from the joint
        // counts. Method 2 sees level counts alone, so two bands with the same histogram are alike
        // to it even when their pixels lie in different places.
        out.alike[k] = corvane::CountMeasures::SameSamples(c.pair(i, j)) ? 1 : 0;
      } else {
        out.pairs[k] = m.Divergence(c.levels[i], c.levels[j]);
        out.alike[k] = corvane::CountMeasures::SameHistogram(c.levels[i], c.levels[j]) ? 1 : 0;
      }
    }
  return out;
}

// Compares bytes, not values: a NaN matches a NaN of the same bits, which == would refuse, and 0
// differs from -0, which == would let pass.
void expectBitsEqual(const std::vector<float> &got, const std::vector<float> &want) {
  ASSERT_EQ(got.size(), want.size());
  // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
  // Method 2 has no entropies in measure(), so this case does occur.
  if (got.empty()) return;
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * got.size()), 0);
}

void expectSameDistances(const std::vector<BandSamples> &bands, unsigned seed) {
  Counts c = countsOf(bands, seed);
  for (Method method : {Method::kMutualInformation, Method::kDivergence}) {
    SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)));
    // One measurement serves both settings of rate: re-rating happens in DistancesOf, from the
    // measured values and not from the pixels.
    const corvane::MeasuredBands measured = measure(c, method);
    for (bool rate : {false, true}) {
      corvane::RunOptions options;
      options.rateArtefacts = rate;
      const corvane::Distances want = corvane::BandDistances(bands, method, options);
      const corvane::Distances got = corvane::DistancesOf(measured, rate);
      expectBitsEqual(got.matrix, want.matrix);
      expectBitsEqual(got.entropies, want.entropies);
      EXPECT_EQ(got.reRated, want.reRated);
    }
  }
}

void expectSameSelection(const std::vector<BandSamples> &bands, corvane::Levels levels,
                         const corvane::ScreenOptions &screen = {}) {
  Counts c = countsOf(bands, 5);
  for (Method method : {Method::kMutualInformation, Method::kDivergence}) {
    SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)));
    corvane::SelectOptions options;
    options.fullTree = true;
    const corvane::ScreenedSelection want =
        corvane::SelectScreened(bands, method, levels, screen, options);
    const corvane::ScreenedSelection got =
        corvane::SelectScreened(measure(c, method), levels, screen, true);
    EXPECT_EQ(got.fate, want.fate);
    EXPECT_EQ(got.foldedInto, want.foldedInto);
    EXPECT_EQ(got.clustered, want.clustered);
    EXPECT_EQ(got.reRated, want.reRated);
    expectBitsEqual(got.distances.matrix, want.distances.matrix);
    expectBitsEqual(got.distances.entropies, want.distances.entropies);
    // An assertion and not an expectation, because the loop indexes both lists by the length of
    // one. A failure leaves the function, so the other method is then not tried.
    ASSERT_EQ(got.clustering.merges.size(), want.clustering.merges.size());
    for (std::size_t k = 0; k < got.clustering.merges.size(); ++k) {
      EXPECT_EQ(got.clustering.merges[k].first, want.clustering.merges[k].first);
      EXPECT_EQ(got.clustering.merges[k].second, want.clustering.merges[k].second);
    }
    EXPECT_EQ(got.clustering.stop.has_value(), want.clustering.stop.has_value());
    EXPECT_EQ(got.Selected(), want.Selected());
    EXPECT_EQ(got.MembersOf(levels.kfin), want.MembersOf(levels.kfin));
  }
}

// N bands of P pixels: noise of growing range, copies, ramps and walks, with
// 0 and 1 together in some (they share a bin of the band entropies).
std::vector<std::uint8_t> generated(unsigned seed, int N, std::int64_t P) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(N * P));
  for (int i = 0; i < N; ++i) {
    std::uint8_t *b = block.data() + i * P;
    for (std::int64_t k = 0; k < P; ++k) {
      // Cases 1 and 3 read the band before through b[k - P], so the bands must be filled in order
      // and band 0 must be of a kind that does not look back, as case 0 is.
      switch (i % 4) {
        case 0:
          // Band 0 holds the levels 0 and 1, band 4 the levels 0 to 29, band 8 the levels 0 to 57.
          b[k] = static_cast<std::uint8_t>(random() % (7 * i + 2));
          break;
        case 1:
          b[k] = b[k - P];
          break;
        case 2:
          // Rises from 0 and stops short of 255, since k stays below P: with 600 pixels the last
          // one gets 599 * 255 / 600 = 254.
          b[k] = static_cast<std::uint8_t>((k * 255) / P);
          break;
        default:
          // The ramp before it, moved by -4 to 4 at each pixel; the clamp keeps the ends from
          // wrapping round to the other end of the levels.
          b[k] =
              static_cast<std::uint8_t>(std::clamp<int>(b[k - P] + int(random() % 9) - 4, 0, 255));
      }
    }
  }
  return block;
}

TEST(FromCounts, GeneratedBandsGiveTheMatrixBitForBit) {
  for (const auto &[seed, N, P] :
       {std::tuple{1u, 9, std::int64_t{35}}, std::tuple{2u, 14, std::int64_t{4999}}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::uint8_t> block = generated(seed, N, P);
    expectSameDistances(corvane::ContiguousBands(block.data(), N, P), seed);
  }
}

// A float holds every whole number up to 16,777,216, where adding 1 no longer changes it. Beyond
// that a total kept in floats depends on the order and size of the steps, so smaller scenes cannot
// stand in for this one.
TEST(FromCounts, BandsOfMoreThan2To24PixelsGiveTheMatrixBitForBit) {
  // Past 2^24 the joint histograms' float total is their running sum.
  const std::int64_t P = (std::int64_t{1} << 24) + 1001;
  const std::vector<std::uint8_t> block = generated(4, 3, P);
  expectSameDistances(corvane::ContiguousBands(block.data(), 3, P), 4);
}

class FromCountsReal : public testsupport::ImageTableTest {};

TEST_F(FromCountsReal, RealBandsGiveTheMatrixAndTheSelectionBitForBit) {
  const auto scenes = testsupport::realScenes();
  if (scenes.empty()) GTEST_SKIP() << "no real scenes in this clone";
  const auto &files = scenes.front().files;
  ASSERT_GE(files.size(), 8u);
  std::vector<std::uint8_t> block;
  std::int64_t P = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    // Spreads eight picks from the first file to the last: 15 files give 0, 2, 4 and so on to 14.
    // With the eight files asserted above, no file is picked twice.
    const int im = iReadIm(files[k * (files.size() - 1) / 7].c_str());
    ASSERT_GE(im, 0);
    const iImRecord &r = iImTable[im];
    // Copied row by row so that the band's samples lie together without gaps. Band k must start at
    // k * P, so the files of a scene must all have the same size; P is taken from the last one
    // read.
    for (int y = 0; y < r.height; ++y) block.insert(block.end(), r.rows[y], r.rows[y] + r.width);
    P = std::int64_t{r.width} * r.height;
  }
  // Taken once the block is complete, as each insert may move its memory.
  const auto bands = corvane::ContiguousBands(block.data(), 8, P);
  expectSameDistances(bands, 9);
  expectSameSelection(bands, {5, 2});
}

TEST(FromCounts, ScreeningFoldsRatesAndLeavesOutAsOnTheBands) {
  const std::int64_t P = 600;
  std::vector<std::uint8_t> block = generated(7, 12, P);
  std::mt19937 random(3);
  // Band 4 constant; band 6 only levels 0 and 1 (entropy 0, so method 1 has
  // pairs without a number); bands 8 and 10 share only the levels 0 and 255
  // (a false zero of method 2). Band 1 copies band 0, which holds 0 and 1.
  std::fill(block.begin() + 4 * P, block.begin() + 5 * P, std::uint8_t{17});
  // The bands made from 4, 6, 8 and 10 were generated before these are overwritten, so band 5 is
  // still noise and not constant, and band 9 is no copy of the new band 8.
  for (std::int64_t k = 0; k < P; ++k) block[6 * P + k] = random() % 2;
  // Pixel 0 is 0 and pixel 1 is 255 in both bands. The others run over 20 to 49 in band 8 and 120
  // to 149 in band 10, so pixel 2 gets 22 and 122.
  for (int b : {8, 10})
    for (std::int64_t k = 0; k < P; ++k)
      block[b * P + k] = k == 0   ? 0
                         : k == 1 ? 255
                                  : static_cast<std::uint8_t>((b == 8 ? 20 : 120) + k % 30);
  const auto bands = corvane::ContiguousBands(block.data(), 12, P);
  const corvane::ScreenedSelection plain =
      corvane::SelectScreened(bands, Method::kDivergence, {6, 3});
  // These assertions keep the comparisons below from passing on a scene where nothing is re-rated,
  // left out or folded.
  ASSERT_FALSE(plain.reRated.empty());  // the scene does hold the artefacts
  ASSERT_EQ(plain.fate[4], corvane::BandFate::kConstant);
  ASSERT_EQ(plain.fate[1], corvane::BandFate::kFolded);
  expectSameSelection(bands, {6, 3});
  expectSameSelection(bands, {6, 3}, {.keepConstant = true, .foldIdentical = false});
}

TEST(FromCounts, CountsThatDoNotAddUpAreRefused) {
  const corvane::CountMeasures m(Method::kMutualInformation, 100);
  std::vector<std::uint64_t> levels(256, 0);
  levels[3] = 99;
  EXPECT_THROW(
      {
        try {
          // The message is checked inside and the exception thrown on, so that the outer
          // EXPECT_THROW still sees its type.
          m.Entropy(levels);
        } catch (const corvane::InvalidInput &e) {
          EXPECT_THAT(e.what(), HasSubstr("add up to 99, not the 100"));
          throw;
        }
      },
      corvane::InvalidInput);
  std::vector<std::uint32_t> joint(65536, 0);
  // One count too many, where the levels above had one too few: the sum must equal the pixel count
  // exactly.
  joint[5] = 101;
  EXPECT_THROW(m.MutualInformationDistance(joint, 1.0f, 1.0f), corvane::InvalidInput);
  EXPECT_THROW(corvane::CountMeasures(Method::kDivergence, 0), corvane::InvalidInput);
}

TEST(FromCounts, ThirtyTwoBitJointCountsGiveWhatSixtyFourBitOnesDo) {
  const std::int64_t P = 3000;
  const std::vector<std::uint8_t> block = generated(8, 4, P);
  Counts c = countsOf(corvane::ContiguousBands(block.data(), 4, P), 2);
  const corvane::CountMeasures m(Method::kMutualInformation, P);
  const std::vector<std::uint64_t> &wide = c.pair(0, 3);
  // No cell can exceed the 3000 pixels, so narrowing to 32 bits loses nothing.
  const std::vector<std::uint32_t> narrow(wide.begin(), wide.end());
  const float H0 = m.Entropy(c.levels[0]), H3 = m.Entropy(c.levels[3]);
  const float a = m.MutualInformationDistance(wide, H0, H3);
  const float b = m.MutualInformationDistance(narrow, H0, H3);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_FALSE(corvane::CountMeasures::SameSamples(narrow));
}

}  // namespace

namespace {

// The measures of `bands` gathered block by block, as a cluster's tasks
// measure them: each diagonal block on its own, each pair of blocks across.
corvane::MeasuredBands measuredInBlocks(const std::vector<corvane::BandSamples> &bands,
                                        Method method, int block) {
  const int N = static_cast<int>(bands.size());
  corvane::MeasuredBands all;
  all.method = method;
  all.bands = N;
  all.pairs.assign(static_cast<std::size_t>(N * N), NAN);
  all.alike.assign(static_cast<std::size_t>(N * N), 0);
  all.constant.assign(static_cast<std::size_t>(N), 0);
  // Left empty for method 2, as measure() leaves it.
  all.entropies.assign(method == Method::kMutualInformation ? N : 0, 0.0f);
  for (int a = 0; a < N; a += block)
    for (int b = a; b < N; b += block) {
      std::vector<int> ids;
      for (int k = a; k < std::min(N, a + block); ++k) ids.push_back(k);
      // Taken before the second block's bands are appended, so it is the local index where they
      // begin; -1 marks a diagonal block, whose pairs all count.
      const int split = b == a ? -1 : static_cast<int>(ids.size());
      if (b != a)
        for (int k = b; k < std::min(N, b + block); ++k) ids.push_back(k);
      // A last block of one band has no pair of its own. With 13 bands in blocks of 4 that is band
      // 12, whose constant flag and entropy come from the blocks it is paired with.
      if (ids.size() < 2) continue;
      std::vector<corvane::BandSamples> some;
      for (int k : ids) some.push_back(bands[static_cast<std::size_t>(k)]);
      corvane::RunOptions two;
      two.workers = 2;
      const corvane::MeasuredBands m = corvane::MeasureBands(some, method, split, two);
      const std::size_t n = ids.size();
      for (std::size_t i = 0; i < n; ++i) {
        const auto I = static_cast<std::size_t>(ids[i]);
        // A band is written again for each pair of blocks it takes part in, so every run must give
        // it the same values.
        all.constant[I] = m.constant[i];
        if (!m.entropies.empty()) all.entropies[I] = m.entropies[i];
        for (std::size_t j = i + 1; j < n; ++j) {
          // With a split of 4, local pair (2, 5) is copied and (1, 3) is not: both its bands are
          // in the first block, and copying it would overwrite what the diagonal block measured.
          if (split >= 0 && !(static_cast<int>(i) < split && static_cast<int>(j) >= split))
            continue;  // not this block's pair
          const auto J = static_cast<std::size_t>(ids[j]);
          // From the small table's index to the full one's. For blocks 4 to 7 and 8 to 11 of 13
          // bands, local (2, 5) is slot 21 and becomes bands (6, 9), slot 87. The ids ascend, so I
          // < J holds.
          all.pairs[I * static_cast<std::size_t>(N) + J] = m.pairs[i * n + j];
          all.alike[I * static_cast<std::size_t>(N) + J] = m.alike[i * n + j];
        }
      }
    }
  return all;
}

}  // namespace

// Thirteen bands divide into neither size: blocks of 4 leave a single band over and blocks of 5
// leave three, so short blocks are measured too.
TEST(FromCounts, BandsMeasuredBlockByBlockGiveTheMatrixAndTheSelectionBitForBit) {
  const std::int64_t P = 1500;
  std::vector<std::uint8_t> block = generated(11, 13, P);
  std::fill(block.begin() + 5 * P, block.begin() + 6 * P, std::uint8_t{3});  // constant
  const auto bands = corvane::ContiguousBands(block.data(), 13, P);
  for (const Method method : {Method::kMutualInformation, Method::kDivergence})
    for (int size : {4, 5}) {
      SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + ", blocks of " +
                   std::to_string(size));
      const corvane::MeasuredBands m = measuredInBlocks(bands, method, size);
      corvane::RunOptions rated;
      rated.rateArtefacts = true;
      const corvane::Distances want = corvane::BandDistances(bands, method, rated);
      const corvane::Distances got = corvane::DistancesOf(m, true);
      expectBitsEqual(got.matrix, want.matrix);
      EXPECT_EQ(got.reRated, want.reRated);
      const corvane::ScreenedSelection a = corvane::SelectScreened(bands, method, {6, 3});
      const corvane::ScreenedSelection b = corvane::SelectScreened(m, {6, 3});
      EXPECT_EQ(a.Selected(), b.Selected());
      EXPECT_EQ(a.fate, b.fate);
      EXPECT_EQ(a.foldedInto, b.foldedInto);
    }
}
