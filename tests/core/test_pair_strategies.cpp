// Every way of filling method 1's joint histograms gives the straightforward
// computation's matrix bit for bit, on every drain path and worker count;
// pairs whose cells would wrap 16-bit counters; progress and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane.h"
#include "core/tuning.h"
#include "imagelib/mirelda.h"
#include "measures/pair_tables.h"
#include "tests/support/reference.h"
#include "tests/support/test_support.h"

namespace {

using corvane::Method;
using corvane::tuning::PairStrategy;
using kernels::DrainPath;

const struct {
  PairStrategy strategy;
  const char *name;
} kStrategies[] = {{PairStrategy::kPlain, "plain"},
                   {PairStrategy::kTables1, "one 16-bit table"},
                   {PairStrategy::kTables2, "two 16-bit tables"},
                   {PairStrategy::kTables4, "four 16-bit tables"},
                   {PairStrategy::kLevelSorted, "level-sorted rows"}};

const struct {
  DrainPath path;
  const char *name;
} kPaths[] = {
    {DrainPath::kScalar, "scalar"}, {DrainPath::kAvx2, "AVX2"}, {DrainPath::kAvx512, "AVX-512"}};

// Puts the automatic choice and the processor's best drain back.
class PairStrategyTest : public testsupport::ImageTableTest {
 protected:
  void TearDown() override {
    corvane::tuning::ForcePairStrategy(PairStrategy::kAutomatic);
    kernels::LimitDrainPath(DrainPath::kAvx512);
    testsupport::ImageTableTest::TearDown();
  }

  // Adds a band to the block and the image table.
  void addBand(int w, int h, const std::vector<std::uint8_t> &samples) {
    block_.insert(block_.end(), samples.begin(), samples.end());
    images_.push_back(grey(w, h, std::vector<int>(samples.begin(), samples.end())));
    P_ = std::int64_t{w} * h;
  }
  void clearBands() {
    block_.clear();
    images_.clear();
    releaseAll();
  }

  // Every strategy on every drain path the processor has, on 1 and 4
  // workers, against the straightforward matrix.
  void expectEveryStrategyMatches() {
    const reference::Fenmar want = reference::fenmar(images_);
    const auto bands =
        corvane::ContiguousBands(block_.data(), static_cast<int>(images_.size()), P_);
    for (const auto &path : kPaths) {
      kernels::LimitDrainPath(path.path);
      if (kernels::ActiveDrainPath() != path.path) continue;  // not on this processor
      for (const auto &s : kStrategies) {
        corvane::tuning::ForcePairStrategy(s.strategy);
        for (int workers : {1, 4}) {
          SCOPED_TRACE(std::string(s.name) + ", " + path.name + " drain, " +
                       std::to_string(workers) + " workers");
          corvane::RunOptions options;
          options.workers = workers;
          const corvane::Distances got =
              corvane::BandDistances(bands, Method::kMutualInformation, options);
          ASSERT_EQ(got.matrix.size(), want.W.size());
          EXPECT_EQ(std::memcmp(got.matrix.data(), want.W.data(), sizeof(float) * want.W.size()),
                    0);
          EXPECT_EQ(std::memcmp(got.entropies.data(), want.entropy.data(),
                                sizeof(float) * want.entropy.size()),
                    0);
        }
      }
    }
  }

  std::int64_t P_ = 0;
  std::vector<std::uint8_t> block_;
  std::vector<int> images_;
};

TEST_F(PairStrategyTest, EveryStrategyMatchesOnSizesThatFitNoBlock) {
  // Pixel counts that are no multiple of 2, 4, 8 or a cell block, band counts
  // that cut the level-sorted groups unevenly (row 0 of 70 bands holds 69
  // pairs), and bands of few, many, shifted and copied levels.
  const struct {
    int N, w, h;
  } cases[] = {{2, 1, 1}, {9, 7, 5}, {13, 31, 3}, {70, 23, 19}, {6, 333, 101}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.N) + " bands of " + std::to_string(c.w) + " x " +
                 std::to_string(c.h));
    std::mt19937 random(static_cast<unsigned>(c.N * 1000 + c.w));
    const std::int64_t P = std::int64_t{c.w} * c.h;
    std::vector<std::uint8_t> previous(static_cast<std::size_t>(P), 0);
    for (int i = 0; i < c.N; ++i) {
      std::vector<std::uint8_t> b(static_cast<std::size_t>(P));
      for (std::int64_t k = 0; k < P; ++k) {
        switch (i % 5) {
          case 0:  // few levels
            b[k] = static_cast<std::uint8_t>(random() % (i % 7 + 2) * 37);
            break;
          case 1:  // every level
            b[k] = static_cast<std::uint8_t>(random());
            break;
          case 2:  // a copy
            b[k] = previous[k];
            break;
          case 3:  // levels high up only
            b[k] = static_cast<std::uint8_t>(224 + random() % 32);
            break;
          default:  // correlated with the band before
            b[k] = static_cast<std::uint8_t>(
                std::clamp<int>(previous[k] + static_cast<int>(random() % 9) - 4, 0, 255));
        }
      }
      previous = b;
      addBand(c.w, c.h, b);
    }
    expectEveryStrategyMatches();
    clearBands();
  }
}

TEST_F(PairStrategyTest, PairsWhoseCellsWouldWrapSixteenBitsTakeThirtyTwo) {
  // 300 x 230 = 69,000 pixels. Band 0 and band 1 put 66,000 pixels on one
  // level each at the same places: that cell wraps a 16-bit counter. Band 2
  // holds 65,535 pixels of one level there: its cells with bands 0 and 1 are
  // at most 65,535 and take 16 bits.
  const int w = 300, h = 230, P = w * h;
  std::mt19937 random(29);
  std::vector<std::uint8_t> b0(P), b1(P), b2(P), b3(P);
  for (int k = 0; k < P; ++k) {
    b0[k] = k < 66000 ? 7 : static_cast<std::uint8_t>(random() % 200);
    b1[k] = k < 66000 ? 9 : static_cast<std::uint8_t>(random());
    b2[k] = k < 65535 ? 250 : static_cast<std::uint8_t>(random() % 250);
    b3[k] = static_cast<std::uint8_t>(random());
  }
  for (const auto *b : {&b0, &b1, &b2, &b3, &b0}) addBand(w, h, *b);
  const auto largest = [](const std::vector<int> &joint) {
    return *std::max_element(joint.begin(), joint.end());
  };
  ASSERT_GE(largest(reference::joint(images_[0], images_[1])), 65536);
  ASSERT_GE(largest(reference::joint(images_[0], images_[4])), 65536);
  ASSERT_EQ(largest(reference::joint(images_[0], images_[2])), 65535);
  ASSERT_EQ(largest(reference::joint(images_[2], images_[1])), 65535);
  expectEveryStrategyMatches();
  // The level-sorted rows count in 16 bits whatever the pair: never forced here.
  corvane::tuning::ForcePairStrategy(PairStrategy::kLevelSorted);
  EXPECT_NE(corvane::tuning::PairStrategyFor(P, 5), PairStrategy::kLevelSorted);
  EXPECT_EQ(corvane::tuning::PairStrategyFor(65535, 5), PairStrategy::kLevelSorted);
}

TEST_F(PairStrategyTest, EveryStrategyMatchesOnRealBands) {
  const auto scenes = testsupport::realScenes();
  if (scenes.empty()) GTEST_SKIP() << "no real scenes in this clone";
  for (const auto &scene : scenes) {
    SCOPED_TRACE(scene.folder);
    const std::vector<std::string> &files = scene.files;
    ASSERT_GE(files.size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
      // Neighbours and bands far apart.
      const std::size_t f = k < 4 ? k : (k - 3) * (files.size() - 1) / 8;
      const int im = iReadIm(files[f].c_str());
      ASSERT_GE(im, 0);
      const iImRecord &r = iImTable[im];
      for (int y = 0; y < r.height; ++y)
        block_.insert(block_.end(), r.rows[y], r.rows[y] + r.width);
      images_.push_back(im);
      P_ = std::int64_t{r.width} * r.height;
    }
    expectEveryStrategyMatches();
    clearBands();
  }
}

TEST_F(PairStrategyTest, WithoutAvx512TheDispatchTakesAvx2AndTheMatrixStays) {
  std::mt19937 random(31);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> b(40 * 37);
    for (auto &v : b) v = static_cast<std::uint8_t>(random() % (10 * i + 3));
    addBand(40, 37, b);
  }
  const auto bands = corvane::ContiguousBands(block_.data(), 20, P_);
  const corvane::Distances best = corvane::BandDistances(bands, Method::kMutualInformation);
  kernels::LimitDrainPath(DrainPath::kAvx2);
  EXPECT_EQ(kernels::ActiveDrainPath(),
            kernels::ProcessorHasAvx2() ? DrainPath::kAvx2 : DrainPath::kScalar);
  const corvane::Distances capped = corvane::BandDistances(bands, Method::kMutualInformation);
  EXPECT_EQ(std::memcmp(capped.matrix.data(), best.matrix.data(), sizeof(float) * 400), 0);
  kernels::LimitDrainPath(DrainPath::kAvx512);
  EXPECT_EQ(kernels::ActiveDrainPath(), kernels::ProcessorHasAvx512Compress() ? DrainPath::kAvx512
                                        : kernels::ProcessorHasAvx2()         ? DrainPath::kAvx2
                                                                              : DrainPath::kScalar);
}

TEST_F(PairStrategyTest, EveryStrategyReportsProgressToTheTotalAndStopsWhenCancelled) {
  // 600 bands of 20,000 pixels: 179,700 pairs, long enough to cancel on any strategy.
  constexpr int kBands = 600;
  constexpr std::int64_t kPixels = 20000;
  constexpr std::int64_t kPairs = std::int64_t{kBands} * (kBands - 1) / 2;
  std::mt19937 random(37);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kBands * kPixels));
  for (auto &v : block) v = static_cast<std::uint8_t>(random());
  for (const auto &s : kStrategies) {
    SCOPED_TRACE(s.name);
    corvane::tuning::ForcePairStrategy(s.strategy);
    corvane::RunOptions options;
    options.workers = 3;
    std::int64_t last = -1, total = -1;
    options.progress = [&](std::int64_t done, std::int64_t all) {
      EXPECT_GE(done, last);
      last = done;
      total = all;
      return true;
    };
    corvane::BandDistances(corvane::ContiguousBands(block.data(), 12, kPixels),
                           Method::kMutualInformation, options);
    EXPECT_EQ(last, 66);
    EXPECT_EQ(total, 66);

    last = -1;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      options.cancel.Cancel();
    });
    EXPECT_THROW(corvane::BandDistances(corvane::ContiguousBands(block.data(), kBands, kPixels),
                                        Method::kMutualInformation, options),
                 corvane::Cancelled);
    canceller.join();
    EXPECT_LT(last, kPairs / 4) << "the run went on after the cancel";
  }
}

}  // namespace
