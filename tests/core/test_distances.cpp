// The core's band distances on bands in memory: the straightforward
// computation's matrices bit for bit, refusals that name the band, progress,
// cancellation, concurrent calls and the memory check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane.h"
#include "core/memory.h"
#include "imagelib/mirelda.h"
#include "tests/support/reference.h"
#include "tests/support/test_support.h"

namespace {

using corvane::BandSamples;
using corvane::Method;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Band-major samples and the same bands as images of the table, for the
// straightforward computation.
class CoreDistancesTest : public testsupport::ImageTableTest {
 protected:
  // N bands of w x h: noise, a copy, a smooth ramp and a correlated band,
  // with 0 and 1 together in some (they share a bin of the band entropies).
  void makeBands(unsigned seed, int N, int w, int h) {
    // A fixed seed gives the same bands on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    P_ = std::int64_t{w} * h;
    block_.assign(static_cast<std::size_t>(N * P_), 0);
    images_.clear();
    // Ascending order matters: the second and fourth band of each group of four are made from the
    // band before them.
    for (int i = 0; i < N; ++i) {
      std::uint8_t *b = block_.data() + i * P_;
      for (std::int64_t k = 0; k < P_; ++k) {
        switch (i % 4) {
          case 0:
            // Values run from 0 to i + 1, so band 0 holds only 0 and 1 while band 4 holds 0 to 5.
            b[k] = static_cast<std::uint8_t>(random() % (i + 2));
            break;
          case 1:
            b[k] = block_[static_cast<std::size_t>((i - 1) * P_ + k)];
            break;
          case 2:
            // Rises from 0 and stays below 255: with 35 pixels the last one is 34 * 255 / 35 =
            // 247.
            b[k] = static_cast<std::uint8_t>((k * 255) / P_);
            break;
          default:
            // The ramp one band back, moved by -3 to 3. The clamp keeps values near 0 or 255 from
            // wrapping round to the other end, which would spoil the correlation.
            b[k] = static_cast<std::uint8_t>(
                std::clamp<int>(b[k - P_] + int(random() % 7) - 3, 0, 255));
        }
      }
      // The image is built from the very bytes in block_, so that the reference and the core work
      // on equal samples.
      images_.push_back(grey(w, h, std::vector<int>(b, b + P_)));
    }
  }
  // The result points into block_, so it holds only until makeBands fills the block again.
  std::vector<BandSamples> bands() const {
    return corvane::ContiguousBands(block_.data(), static_cast<int>(images_.size()), P_);
  }
  // Compares bytes rather than values, so 0 and -0 differ and a NaN matches the same NaN. A size
  // mismatch leaves only this helper; the calling test goes on.
  static void expectBitsEqual(const std::vector<float> &got, const std::vector<float> &want) {
    ASSERT_EQ(got.size(), want.size());
    // An empty vector may hand out a null pointer, which memcmp must not be given even for 0
    // bytes.
    if (got.empty()) return;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * got.size()), 0);
  }

  // Pixels in each band; band i starts at i * P_ in block_.
  std::int64_t P_ = 0;
  std::vector<std::uint8_t> block_;
  // One image handle per band, in band order.
  std::vector<int> images_;
};

TEST_F(CoreDistancesTest, BothMethodsMatchTheStraightforwardComputationOnAnyWorkerCount) {
  // 9 bands of 35 pixels and 30 bands of 437. Neither count is a multiple of 4, so the cycle of
  // band kinds ends part way.
  for (const auto &[seed, N, w, h] : {std::tuple{1u, 9, 7, 5}, std::tuple{2u, 30, 23, 19}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    makeBands(seed, N, w, h);
    // The references are computed once per set and held against every worker count, so a result
    // that depended on how the work was split would show.
    const reference::Fenmar want1 = reference::fenmar(images_);
    const std::vector<float> want2 = reference::fendor(images_);
    for (int workers : {1, 3, 0}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      corvane::RunOptions options;
      options.workers = workers;
      const corvane::Distances one =
          corvane::BandDistances(bands(), Method::kMutualInformation, options);
      EXPECT_EQ(one.bands, N);
      expectBitsEqual(one.matrix, want1.W);
      expectBitsEqual(one.entropies, want1.entropy);
      const corvane::Distances two = corvane::BandDistances(bands(), Method::kDivergence, options);
      expectBitsEqual(two.matrix, want2);
      // Entropies belong to mutual information only; a divergence run leaves them empty.
      EXPECT_TRUE(two.entropies.empty());
    }
    // Called by hand between rounds. GoogleTest calls it again after the body, so it has to bear
    // being called more than once.
    TearDown();
  }
}

TEST_F(CoreDistancesTest, BandsGivenOnePointerEachMatchTheBlock) {
  makeBands(3, 12, 16, 16);
  // Each band in a block of its own, in an order unlike the block's.
  std::vector<std::vector<std::uint8_t>> apart;
  for (std::size_t i = 0; i < images_.size(); ++i)
    apart.emplace_back(block_.begin() + i * P_, block_.begin() + (i + 1) * P_);
  // The pointers are taken once `apart` is complete, and `apart` lives until the end of the test,
  // past the last call that reads through them.
  std::vector<BandSamples> pointers;
  for (const auto &b : apart) pointers.push_back({b.data(), P_});
  for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
    const corvane::Distances fromBlock = corvane::BandDistances(bands(), m);
    const corvane::Distances fromPointers = corvane::BandDistances(pointers, m);
    expectBitsEqual(fromPointers.matrix, fromBlock.matrix);
    expectBitsEqual(fromPointers.entropies, fromBlock.entropies);
  }
}

TEST_F(CoreDistancesTest, RealBandsMatchTheStraightforwardComputation) {
  const auto scenes = testsupport::realScenes();
  if (scenes.empty()) GTEST_SKIP() << "no real scenes in this clone";
  for (const auto &scene : scenes) {
    const std::vector<std::string> &files = scene.files;
    // With at least 10 files the ten picks below are all different.
    ASSERT_GE(files.size(), 10u);
    SCOPED_TRACE(scene.folder);
    std::vector<int> ims;
    std::vector<std::uint8_t> block;
    for (std::size_t k = 0; k < 10; ++k) {
      // Spreads ten picks evenly from the first file to the last: for 198 files they begin 0, 21,
      // 43 and end at 197.
      ims.push_back(iReadIm(files[k * (files.size() - 1) / 9].c_str()));
      ASSERT_GE(ims.back(), 0);
      const iImRecord &r = iImTable[ims.back()];
      // The image is reached through row pointers, so its rows are copied one by one into the
      // unbroken band that ContiguousBands expects.
      for (int y = 0; y < r.height; ++y) block.insert(block.end(), r.rows[y], r.rows[y] + r.width);
    }
    // The first image's size stands for all ten, so the bands of a scene must be equally large.
    const std::int64_t P = std::int64_t{iImTable[ims[0]].width} * iImTable[ims[0]].height;
    const auto b = corvane::ContiguousBands(block.data(), 10, P);
    corvane::RunOptions options;
    options.workers = 4;
    const reference::Fenmar want = reference::fenmar(ims);
    expectBitsEqual(corvane::BandDistances(b, Method::kMutualInformation, options).matrix, want.W);
    expectBitsEqual(corvane::BandDistances(b, Method::kDivergence, options).matrix,
                    reference::fendor(ims));
    TearDown();
  }
}

TEST(CoreRefusals, BadBandsAndOptionsAreRefusedWithAMessageNamingTheBand) {
  // The cases point at these 100 samples. One claims 2^31 of them, so the refusal has to come
  // before any sample is read.
  std::vector<std::uint8_t> samples(100, 7);
  const std::uint8_t *d = samples.data();
  struct Case {
    const char *what;
    std::vector<BandSamples> bands;
    Method method;
    int workers;
    // Fragments that must each occur in the message; the wording around them is free to change.
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"no band", {}, Method::kMutualInformation, 0, {"at least 2 bands", "not 0"}},
      {"one band", {{d, 10}}, Method::kDivergence, 0, {"at least 2 bands", "not 1"}},
      {"empty band", {{d, 10}, {d, 10}, {d, 0}}, Method::kDivergence, 0, {"band 2 has 0 pixels"}},
      {"negative length", {{d, -5}, {d, -5}}, Method::kDivergence, 0, {"band 0 has -5 pixels"}},
      {"null samples",
       {{d, 10}, {nullptr, 10}},
       Method::kMutualInformation,
       0,
       {"band 1 has no samples"}},
      {"unequal lengths",
       {{d, 10}, {d, 10}, {d, 10}, {d, 9}},
       Method::kDivergence,
       0,
       {"band 3 has 9 pixels but band 0 has 10", "same number of pixels"}},
      {"too long",
       {{d, 10}, {d, std::int64_t{1} << 31}},
       Method::kMutualInformation,
       0,
       {"band 1 has 2147483648 pixels"}},
      {"unknown method",
       {{d, 10}, {d, 10}},
       static_cast<Method>(3),
       0,
       {"1 (mutual information)", "not 3"}},
      {"negative workers", {{d, 10}, {d, 10}}, Method::kDivergence, -2, {"workers", "not -2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    corvane::RunOptions options;
    options.workers = c.workers;
    try {
      // Only InvalidInput is caught below, so any other exception escapes the loop and fails the
      // test.
      corvane::BandDistances(c.bands, c.method, options);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::InvalidInput &e) {
      for (const std::string &s : c.says) EXPECT_THAT(e.what(), HasSubstr(s));
    }
    // The same refusal before any work when levels are asked for too.
    EXPECT_THROW(corvane::SelectBands(c.bands, c.method, {1, 1}, {options}), corvane::InvalidInput);
  }
}

TEST(CoreRefusals, LevelsOutOfRangeAreRefused) {
  std::vector<std::uint8_t> block(5 * 4);
  // The cast keeps the product modulo 256, so k = 7 gives 259 - 256 = 3 and the bands differ from
  // one another.
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::uint8_t>(k * 37);
  const auto bands = corvane::ContiguousBands(block.data(), 5, 4);
  // Levels holds kini first, then kfin. The three cases break one rule each: kfin below 1, kini
  // below kfin, and kini not below the 5 bands.
  const struct {
    corvane::Levels levels;
    const char *says;
  } cases[] = {{{3, 0}, "kfin, the number of bands to select, must be at least 1, not 0"},
               {{2, 3}, "kini (2) must not be below kfin (3)"},
               {{5, 2}, "kini (5) must be below the number of bands (5)"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    try {
      corvane::SelectBands(bands, Method::kDivergence, c.levels);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::InvalidInput &e) {
      // The whole message is compared here, so any change to its wording must be made in the table
      // too.
      EXPECT_STREQ(e.what(), c.says);
    }
  }
  // The widest levels 5 bands allow: kini one below the band count, kfin at its least.
  EXPECT_NO_THROW(corvane::SelectBands(bands, Method::kDivergence, {4, 1}));
}

// A run long enough to cancel: 80 bands of a million pixels, 3,160 pairs.
class CancelTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so these 80 MB are filled anew every time.
  void SetUp() override {
    std::mt19937 random(17);
    block_.resize(std::size_t{kBands} * kPixels);
    for (auto &v : block_) v = static_cast<std::uint8_t>(random());
  }
  std::vector<BandSamples> bands() const {
    return corvane::ContiguousBands(block_.data(), kBands, kPixels);
  }
  // Sets the pair count the tests compare with: 80 * 79 / 2 = 3,160. Changing it means changing
  // that number in them.
  static constexpr int kBands = 80;
  static constexpr std::int64_t kPixels = 1000000;
  std::vector<std::uint8_t> block_;
};

TEST_F(CancelTest, ProgressComesOnTheCallingThreadUpToTheTotal) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  bool elsewhere = false;
  corvane::RunOptions options;
  options.workers = 2;
  options.progress = [&](std::int64_t done, std::int64_t total) {
    // Or-ed in, so one call on another thread is remembered whatever thread the later calls come
    // on.
    elsewhere |= std::this_thread::get_id() != caller;
    calls.emplace_back(done, total);
    return true;
  };
  // The first 12 bands only: 12 * 11 / 2 = 66 pairs, the total expected below.
  const auto few = corvane::ContiguousBands(block_.data(), 12, kPixels);
  corvane::BandDistances(few, Method::kMutualInformation, options);
  EXPECT_FALSE(elsewhere);
  // At least the opening report of 0 and the closing one of 66. This is an ASSERT because front()
  // and back() need a call to look at.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().first, 0);
  EXPECT_EQ(calls.back(), std::make_pair(std::int64_t{66}, std::int64_t{66}));
  for (std::size_t k = 1; k < calls.size(); ++k) {
    // The count may stand still between two reports but must not go back.
    EXPECT_LE(calls[k - 1].first, calls[k].first);
    EXPECT_EQ(calls[k].second, 66);
  }
}

TEST_F(CancelTest, ACallbackThatSaysNoOrThrowsEndsTheRunPromptly) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns false");
    corvane::RunOptions options;
    options.workers = 2;
    std::int64_t lastDone = -1;
    options.progress = [&](std::int64_t done, std::int64_t) {
      lastDone = done;
      // The report of 0 is let through, so that the run is stopped with its work begun rather than
      // at the door.
      if (done == 0) return true;
      if (throws) throw std::runtime_error("stop here");
      return false;
    };
    const auto start = std::chrono::steady_clock::now();
    if (throws) {
      // The callback's own exception has to come out of BandDistances to the caller.
      EXPECT_THROW(corvane::BandDistances(bands(), Method::kMutualInformation, options),
                   std::runtime_error);
    } else {
      EXPECT_THROW(corvane::BandDistances(bands(), Method::kMutualInformation, options),
                   corvane::Cancelled);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Far from the 3,160 pairs: the run stopped at the first report past 0.
    EXPECT_LT(lastDone, 3160);
    // A generous bound, to leave room for slow machines; the count of pairs above is the sharper
    // check.
    EXPECT_LT(seconds, 5.0);
  }
}

TEST_F(CancelTest, ATokenCancelledFromAnotherThreadEndsTheRunPromptly) {
  for (const bool withProgress : {false, true}) {
    SCOPED_TRACE(withProgress ? "with progress" : "without progress");
    corvane::SelectOptions options;
    options.run.workers = 2;
    // Stays 0 in the round without progress, where the check on it at the end says nothing and
    // only the time counts.
    std::int64_t lastDone = 0;
    if (withProgress)
      options.run.progress = [&](std::int64_t done, std::int64_t) {
        lastDone = done;
        return true;
      };
    // Written by the canceller and read only after join(), which orders the two; no lock is
    // needed.
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      // Gives the run time to get under way, so that the token is meant to be met in the middle of
      // the work.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancelledAt = std::chrono::steady_clock::now();
      options.run.cancel.Cancel();
    });
    try {
      corvane::SelectBands(bands(), Method::kMutualInformation, {10, 5}, options);
      ADD_FAILURE() << "not cancelled";
    } catch (const corvane::Cancelled &e) {
      EXPECT_THAT(e.what(), HasSubstr("cancelled"));
    }
    // Taken before join(), so that waiting for the canceller does not count as time the run took
    // to stop.
    const auto end = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(std::chrono::duration<double>(end - cancelledAt).count(), 2.0);
    EXPECT_LT(lastDone, 3160);
  }
}

TEST(CoreConcurrency, TwoCallsAtOnceGiveWhatTwoCallsInTurnGive) {
  std::mt19937 random(23);
  // The two inputs differ in band count, length and range of values, so that state shared between
  // the calls would be likely to spoil a result.
  std::vector<std::uint8_t> a(40 * 3000), b(35 * 2500);
  for (auto &v : a) v = static_cast<std::uint8_t>(random() % 50);
  for (auto &v : b) v = static_cast<std::uint8_t>(random() % 200 + 20);
  const auto bandsA = corvane::ContiguousBands(a.data(), 40, 3000);
  const auto bandsB = corvane::ContiguousBands(b.data(), 35, 2500);
  for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
    // Computed with no other call running; these are what the concurrent results must equal bit
    // for bit.
    const corvane::Selection wantA = corvane::SelectBands(bandsA, m, {12, 4});
    const corvane::Selection wantB = corvane::SelectBands(bandsB, m, {9, 3});
    // How the two calls overlap varies from one round to the next, so they are tried several
    // times.
    for (int round = 0; round < 3; ++round) {
      corvane::Selection gotA, gotB;
      // gotB belongs to this thread until join(), and is not looked at before.
      std::thread other([&] { gotB = corvane::SelectBands(bandsB, m, {9, 3}); });
      gotA = corvane::SelectBands(bandsA, m, {12, 4});
      other.join();
      EXPECT_EQ(std::memcmp(gotA.distances.matrix.data(), wantA.distances.matrix.data(),
                            sizeof(float) * wantA.distances.matrix.size()),
                0);
      EXPECT_EQ(std::memcmp(gotB.distances.matrix.data(), wantB.distances.matrix.data(),
                            sizeof(float) * wantB.distances.matrix.size()),
                0);
      EXPECT_EQ(gotA.clustering.Selected(), wantA.clustering.Selected());
      EXPECT_EQ(gotB.clustering.Selected(), wantB.clustering.Selected());
    }
  }
}

TEST(CoreMemory, TheCheckSaysWhatTheRunNeedsAndWhatItCanHave) {
  // 100 MiB to be had, and the words that close the message saying why there is no more.
  const corvane::memory::Room room{100 << 20, "its address-space limit (ulimit -v)"};
  // 60 MiB and 4 times 10 MiB make exactly the 100 MiB there is, which still passes. The 1 GiB of
  // bands is already held and does not count against the room.
  EXPECT_NO_THROW(
      corvane::memory::Check({{"a matrix", 1, 60 << 20}, {"tables", 4, 10 << 20}}, 1 << 30, room));
  try {
    // 15 histograms of 266,240 bytes (260 KiB) come to about 3.8 MiB; with the matrix that is
    // 101.8 MiB, shown as 102.
    corvane::memory::Check({{"a matrix", 1, 98 << 20}, {"joint histograms", 15, 266240}}, 1 << 30,
                           room);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::OutOfMemory &e) {
    EXPECT_STREQ(e.what(),
                 "not enough memory: the run needs 102 MiB more (a matrix, 98 MiB; 15 joint "
                 "histograms, 260 KiB each) besides the 1.0 GiB of bands it was given, but this "
                 "process can have only 100 MiB more, by its address-space limit (ulimit -v)");
  }
  // Sizes beyond any machine do not wrap into small ones.
  EXPECT_THROW(corvane::memory::Check({{"a matrix", INT64_MAX / 2, 1 << 20}}, 0, room),
               corvane::OutOfMemory);
  // No known limit: nothing to refuse.
  EXPECT_NO_THROW(corvane::memory::Check({{"a matrix", 1, INT64_MAX}}, 0, {}));
}

TEST(CoreMemory, ARunBeyondTheAddressSpaceLimitIsRefusedBeforeItStarts) {
  if (testsupport::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit";
  // 6,000 one-pixel bands: the distance matrix alone is 137 MiB.
  std::vector<std::uint8_t> block(6000, 3);
  // The limit is lowered in a child, so that it ends with the child and the tests that follow keep
  // their address space.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    // The first field of statm is the size of the whole address space, in pages.
    statm >> pages;
    // Leaves 64 MiB above what the child already uses: room for small allocations but not for the
    // matrix of 6000 * 6000 * 4 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64 << 20);
    const rlimit r{limit, limit};
    // _exit ends the child at once, without running the exit handlers or flushing the output
    // buffers it copied from the parent. Each outcome has its own code, read by the parent below.
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
    try {
      corvane::BandDistances(corvane::ContiguousBands(block.data(), 6000, 1), Method::kDivergence);
    } catch (const corvane::OutOfMemory &e) {
      const std::string what = e.what();
      ::_exit(what.find("a distance matrix of 6000 x 6000 floats, 137 MiB") != std::string::npos &&
                      what.find("ulimit -v") != std::string::npos
                  ? 0
                  : 2);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False when a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: wrong message, 3: no limit, 4: other error";
}

}  // namespace
