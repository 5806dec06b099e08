// Selection with screening: constant bands left out, redundant bands folded,
// the measures' artefacts (method 2's false zeros, method 1's mutual
// information below 0) rated apart, and the levels checked against what is
// left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/corvane.h"

namespace {

using corvane::BandFate;
using corvane::Method;
using ::testing::HasSubstr;

constexpr std::int64_t kPixels = 500;

// Bands of 500 pixels: smooth mixtures of two profiles with noise, values
// 2..250 (neither 0 nor 1, which share a bin of the band entropies).
std::vector<std::uint8_t> scene(int N, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(N * kPixels));
  for (int i = 0; i < N; ++i)
    for (std::int64_t k = 0; k < kPixels; ++k) {
      const double a = static_cast<double>(k % 50) / 50.0, w = static_cast<double>(i) / N;
      const double v = 2 + 200 * (w * a + (1 - w) * (1 - a)) + static_cast<double>(random() % 40);
      block[static_cast<std::size_t>(i * kPixels + k)] = static_cast<std::uint8_t>(v);
    }
  return block;
}

std::vector<corvane::BandSamples> bandsOf(const std::vector<std::uint8_t> &block) {
  return corvane::ContiguousBands(block.data(), static_cast<int>(block.size() / kPixels), kPixels);
}

void setBand(std::vector<std::uint8_t> &block, int band, std::uint8_t value) {
  std::fill(block.begin() + band * kPixels, block.begin() + (band + 1) * kPixels, value);
}

TEST(Screening, ConstantBandsAreLeftOutAndNeverChosen) {
  for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
    SCOPED_TRACE("method " + std::to_string(int(m)));
    std::vector<std::uint8_t> block = scene(14, 3);
    setBand(block, 4, 0);   // a dead band
    setBand(block, 9, 77);  // a band stuck at one value
    const auto s = corvane::SelectScreened(bandsOf(block), m, {8, 3});
    EXPECT_EQ(s.fate[4], BandFate::kConstant);
    EXPECT_EQ(s.fate[9], BandFate::kConstant);
    EXPECT_EQ(s.clustered.size(), 12u);
    for (int k = 3; k <= 8; ++k)
      for (int rep : s.MembersOf(k)) EXPECT_TRUE(rep != 4 && rep != 9) << "level " << k;
    EXPECT_EQ(s.MembersOf(3)[4], -1);
    ASSERT_EQ(s.Selected().size(), 3u);

    // The same selection as on the scene without them.
    std::vector<std::uint8_t> without;
    for (int i = 0; i < 14; ++i)
      if (i != 4 && i != 9)
        without.insert(without.end(), block.begin() + i * kPixels,
                       block.begin() + (i + 1) * kPixels);
    const auto plain = corvane::SelectBands(bandsOf(without), m, {8, 3});
    std::vector<int> mapped;
    for (int k : plain.clustering.Selected()) mapped.push_back(s.clustered[k]);
    EXPECT_EQ(s.Selected(), mapped);
  }
  // Kept, a dead band is what method 1 picks at every level.
  std::vector<std::uint8_t> block = scene(14, 3);
  setBand(block, 4, 0);
  corvane::ScreenOptions keep;
  keep.keepConstant = true;
  const auto kept =
      corvane::SelectScreened(bandsOf(block), Method::kMutualInformation, {8, 3}, keep);
  EXPECT_THAT(kept.Selected(), ::testing::Contains(4));
}

TEST(Screening, RedundantBandsAreFoldedIntoTheFirstOfThem) {
  for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
    SCOPED_TRACE("method " + std::to_string(int(m)));
    std::vector<std::uint8_t> block = scene(12, 5);
    // 7 and 10 are copies of 2; for method 2, 5 holds 3's samples in another order.
    std::copy_n(block.begin() + 2 * kPixels, kPixels, block.begin() + 7 * kPixels);
    std::copy_n(block.begin() + 2 * kPixels, kPixels, block.begin() + 10 * kPixels);
    if (m == Method::kDivergence) {
      std::copy_n(block.begin() + 3 * kPixels, kPixels, block.begin() + 5 * kPixels);
      std::reverse(block.begin() + 5 * kPixels, block.begin() + 6 * kPixels);
    }
    const auto s = corvane::SelectScreened(bandsOf(block), m, {6, 2});
    EXPECT_EQ(s.fate[7], BandFate::kFolded);
    EXPECT_EQ(s.foldedInto[7], 2);
    EXPECT_EQ(s.fate[10], BandFate::kFolded);
    EXPECT_EQ(s.foldedInto[10], 2);
    if (m == Method::kDivergence) {
      EXPECT_EQ(s.foldedInto[5], 3);
    }
    EXPECT_FALSE(s.clustering.stop);
    for (int k = 2; k <= 6; ++k) {
      const std::vector<int> members = s.MembersOf(k);
      EXPECT_EQ(members[7], members[2]) << "level " << k;
      EXPECT_EQ(members[10], members[2]) << "level " << k;
    }
    // Not folded, they stop the loop at once, and the pair is named.
    corvane::ScreenOptions stop;
    stop.foldIdentical = false;
    const auto stopped = corvane::SelectScreened(bandsOf(block), m, {6, 2}, stop);
    ASSERT_TRUE(stopped.clustering.stop);
    EXPECT_EQ(stopped.clustered[stopped.clustering.stop->first], 2);
    EXPECT_EQ(stopped.clustered[stopped.clustering.stop->second], 7);
    EXPECT_TRUE(stopped.Selected().empty());
  }
}

TEST(Screening, CopiesOfBandsHoldingLevels0And1AreFoldedToo) {
  // The band entropies bin levels 0 and 1 together, the joint histogram
  // does not: a copy of such a band is a little above distance 0 by method 1.
  std::vector<std::uint8_t> block = scene(8, 9);
  for (std::int64_t k = 0; k < kPixels; k += 7)
    block[static_cast<std::size_t>(4 * kPixels + k)] = 0;
  for (std::int64_t k = 3; k < kPixels; k += 11)
    block[static_cast<std::size_t>(4 * kPixels + k)] = 1;
  std::copy_n(block.begin() + 4 * kPixels, kPixels, block.begin() + 6 * kPixels);
  const auto all = corvane::BandDistances(bandsOf(block), Method::kMutualInformation);
  ASSERT_GT(all(4, 6), 1e-10f);
  const auto s = corvane::SelectScreened(bandsOf(block), Method::kMutualInformation, {5, 2});
  EXPECT_EQ(s.fate[6], BandFate::kFolded);
  EXPECT_EQ(s.foldedInto[6], 4);
  // A band that differs in one sample is not a copy.
  block[static_cast<std::size_t>(6 * kPixels + kPixels - 1)] ^= 1;
  const auto t = corvane::SelectScreened(bandsOf(block), Method::kMutualInformation, {5, 2});
  EXPECT_EQ(t.fate[6], BandFate::kClustered);
}

TEST(Screening, DifferentHistogramsAgreeingWhereTheyMeetAreRatedApart) {
  // Bands 1 and 3 share only the levels 0 and 255, one pixel each: method 2
  // sums over those alone and rates them 0, as if they were one band.
  std::vector<std::uint8_t> block = scene(6, 7);
  for (int b : {1, 3}) {
    for (std::int64_t k = 0; k < kPixels; ++k)
      block[b * kPixels + k] = static_cast<std::uint8_t>((b == 1 ? 20 : 120) + k % 30);
    block[b * kPixels] = 0;
    block[b * kPixels + 1] = 255;
  }
  const auto bands = bandsOf(block);
  const corvane::Distances plain = corvane::BandDistances(bands, Method::kDivergence);
  ASSERT_EQ(plain(1, 3), 0.0f);
  EXPECT_TRUE(plain.reRated.empty());
  EXPECT_TRUE(corvane::SelectBands(bands, Method::kDivergence, {4, 2}).clustering.stop);

  const auto s = corvane::SelectScreened(bands, Method::kDivergence, {4, 2});
  // Every pair so rated was a false zero; the rest keep their divergence.
  EXPECT_THAT(s.reRated, ::testing::Contains(std::pair{1, 3}));
  for (int i = 0; i < 6; ++i)
    for (int j = i + 1; j < 6; ++j) {
      const bool reRated =
          std::find(s.reRated.begin(), s.reRated.end(), std::pair{i, j}) != s.reRated.end();
      EXPECT_EQ(s.distances(i, j), reRated ? 1.0f : plain(i, j)) << i << ", " << j;
      EXPECT_EQ(reRated, plain(i, j) == 0.0f) << i << ", " << j;
    }
  EXPECT_EQ(s.fate[3], BandFate::kClustered);
  EXPECT_FALSE(s.clustering.stop);
  EXPECT_EQ(s.Selected().size(), 2u);
}

TEST(Screening, PairsWithAMutualInformationBelowZeroAreRatedApart) {
  // Band 2 holds only the levels 0 and 1, which share a bin of its entropy
  // (0), while the joint histogram tells them apart: beside an independent
  // band the mutual information comes out below 0 and the distance is no number.
  std::vector<std::uint8_t> block = scene(5, 11);
  std::mt19937 random(3);
  for (std::int64_t k = 0; k < kPixels; ++k) block[2 * kPixels + k] = random() % 2;
  const auto bands = bandsOf(block);
  const corvane::Distances plain = corvane::BandDistances(bands, Method::kMutualInformation);
  ASSERT_EQ(plain.entropies[2], 0.0f);

  const auto s = corvane::SelectScreened(bands, Method::kMutualInformation, {3, 1});
  EXPECT_EQ(s.fate[2], BandFate::kClustered);  // not constant: two levels
  ASSERT_FALSE(s.reRated.empty());
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) {
      const bool reRated =
          std::find(s.reRated.begin(), s.reRated.end(), std::pair{i, j}) != s.reRated.end();
      EXPECT_EQ(reRated, std::isnan(plain(i, j))) << i << ", " << j;
      if (reRated)
        EXPECT_EQ(s.distances(i, j), 1.0f) << i << ", " << j;
      else
        EXPECT_EQ(s.distances(i, j), plain(i, j)) << i << ", " << j;
    }
  EXPECT_TRUE(s.clustering.TreeComplete());
  EXPECT_FALSE(s.clustering.stop);
}

TEST(Screening, LevelsMustFitTheBandsLeft) {
  std::vector<std::uint8_t> block = scene(6, 9);
  setBand(block, 0, 0);
  setBand(block, 5, 3);
  std::copy_n(block.begin() + 1 * kPixels, kPixels, block.begin() + 2 * kPixels);
  try {
    corvane::SelectScreened(bandsOf(block), Method::kMutualInformation, {3, 2});
    ADD_FAILURE() << "accepted";
  } catch (const corvane::InvalidInput &e) {
    EXPECT_STREQ(e.what(),
                 "kini (3) must be below the number of bands left to cluster (3 of 6: 2 constant, "
                 "1 folded left out)");
  }
  EXPECT_NO_THROW(corvane::SelectScreened(bandsOf(block), Method::kMutualInformation, {2, 1}));
  EXPECT_THROW(corvane::SelectScreened(bandsOf(block), Method::kMutualInformation, {6, 2}),
               corvane::InvalidInput);
}

}  // namespace
