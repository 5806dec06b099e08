// What the core's units share, and the entries that the Corvane program's
// own routines are built on. Not installed.
#ifndef CORVANE_CORE_INTERNAL_H_
#define CORVANE_CORE_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/corvane.h"

namespace corvane::detail {

// The checks of the public entries; each throws InvalidInput saying what is
// wrong.
void CheckMethod(Method method);
void CheckBandCount(std::int64_t n);
// At least 2 bands, each of 1 to 2^31 - 1 samples, all of one length.
void CheckBands(std::span<const BandSamples> bands);
// 1 <= kfin <= kini < bands.
void CheckLevels(Levels levels, int bands);
void CheckRun(const RunOptions &options);

// A band as rows of samples, all of one length: the image library keeps each
// row of an image in a block of its own. A contiguous band is one row.
struct RowBand {
  const std::uint8_t *const *rows = nullptr;
  int height = 0;
  std::int64_t width = 0;
  std::int64_t pixels() const { return std::int64_t{height} * width; }
};

// The distances of the bands, with no check of the bands themselves: method 1
// needs bands of one shape, method 2 takes bands of any sizes (each of at most
// 2^31 - 1 samples). `alsoNeeded` is memory the caller will take next, counted
// in the memory check. Throws OutOfMemory or Cancelled.
Distances ComputeDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                           std::int64_t alsoNeeded = 0);

// How method 1 fills the joint histograms of its pairs: one 32-bit table per
// pair; one pass of band i over 16-bit tables of 1, 2 or 4 bands j; or, on
// images of few pixels, band i's pixels sorted by level and the rows of many
// bands j filled level by level. All give the same matrix to the bit.
enum class PairStrategy { kAutomatic, kPlain, kTables1, kTables2, kTables4, kLevelSorted };
// The strategy for images of `pixels` samples and `bands` bands on this processor.
PairStrategy ChoosePairStrategy(std::int64_t pixels, int bands);
// Makes every later method-1 run use `strategy` wherever it applies (the
// level-sorted rows need fewer than 65,536 pixels), kAutomatic to choose
// again. For tests and the benchmark; process-wide.
void ForcePairStrategy(PairStrategy strategy);
// The strategy a run on such images takes now.
PairStrategy PairStrategyFor(std::int64_t pixels, int bands);

// The bands as row bands of one row each; they point into `bands`.
std::vector<RowBand> RowsOf(std::span<const BandSamples> bands);

// The merge loop on a working copy of `matrix`, which stays as it is.
Clustering ClusterCopy(std::span<const float> matrix, int N, StopRule rule, Levels levels,
                       bool fullTree, const CancelToken &cancel);

// The merge loop on the working matrix W (N x N, symmetric, updated in place)
// and the initial matrix W0, which chooses the representatives. Without the
// public entry's checks: kfin may be 0 (the loop then stops when one cluster
// is left) and kini may be N or more. A level is recorded after each merge
// that leaves between kfin and kini clusters, and in a pass that stops early
// if it leaves at most kini clusters and has not been recorded. Throws
// Cancelled when `cancel` is raised.
Clustering MergeLoop(float *W, const float *W0, int N, StopRule rule, Levels levels, bool fullTree,
                     const std::atomic<bool> *cancel);

// Whether the closest pair's distance d stops the merge loop: below 1e-10
// compared in double, or exactly 0; a distance that is not a number never does.
bool MeetsStopRule(StopRule rule, float d);

// The representative rule, shared by the merge loop and the program's own
// routine: 1 / (d^2 + 0.001) for an initial distance d, d^2 stored as a float
// and the term in double, with the float constant.
double InverseSquare(float d);
// The representative of the n members (in member order) whose sums of
// InverseSquare over the other members are sumOf(0) .. sumOf(n - 1): the
// largest mean sum / n, each mean a float; the earlier member on equal means,
// the first member when no mean is above 0 (all not numbers, say).
template <typename SumOf>
int BestMember(const int *members, int n, SumOf &&sumOf) {
  float best = 0.0f;
  int rep = members[0];
  for (int k = 0; k < n; ++k) {
    const float score = static_cast<float>(static_cast<double>(sumOf(k)) / static_cast<double>(n));
    // Strict: of equal scores the earlier member wins; a NaN score never does.
    if (score > best) {
      best = score;
      rep = members[k];
    }
  }
  return rep;
}
// The same with the sums worked out: each member's terms in member order,
// the float sum rounded after every term.
int Representative(const int *members, int n, const float *W0, int N);

// One block of memory that a run is about to take.
struct MemoryItem {
  std::string what;  // "2 distance matrices", say
  std::int64_t count = 1;
  std::int64_t bytesEach = 0;
};
// The memory this process can still take and the limit that sets it; bytes
// is -1 when no limit is known.
struct MemoryRoom {
  std::int64_t bytes = -1;
  std::string limit;
};
MemoryRoom AvailableMemory();
// Throws OutOfMemory, saying what the run needs and what it can have, when
// the items (with `given` bytes of bands already held) do not fit in `room`.
void CheckMemory(const std::vector<MemoryItem> &items, std::int64_t given, const MemoryRoom &room);
// The same against AvailableMemory(), which is only looked up for needs of
// more than kSmallNeed: a smaller one that does not fit fails to allocate,
// which is reported as OutOfMemory all the same.
constexpr std::int64_t kSmallNeed = std::int64_t{32} << 20;
void CheckMemory(const std::vector<MemoryItem> &items, std::int64_t given);
// "1.5 GiB", "260 KiB", "12 bytes".
std::string Bytes(std::int64_t n);

// Method 1's distance of a pair from its band entropies Hi, Hj and its joint
// entropy: d = (1 - sqrt(2 I / (Hi + Hj)))^2, I = Hi + Hj - joint.
float MutualInformationDistance(float Hi, float Hj, float jointEntropy);

// SelectScreened from the distances `all` of the bands `measured` (given
// band numbers, ascending) on: folds, then clusters. `same(i, j)`, over
// positions in `measured`, says whether two bands hold the same samples.
// `s` has its method, levels and fates (constant bands marked) set.
void FoldAndCluster(ScreenedSelection &s, const Distances &all, const std::vector<int> &measured,
                    int constant, const std::function<bool(int, int)> &same,
                    const ScreenOptions &screen, bool fullTree, const CancelToken &cancel);

}  // namespace corvane::detail

#endif  // CORVANE_CORE_INTERNAL_H_
