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
#include "core/memory.h"
#include "core/program.h"
#include "core/tuning.h"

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

using program::RowBand;
using tuning::PairStrategy;
using tuning::PairStrategyFor;

// The distances of the bands, with no check of the bands themselves; see
// program::RowDistances.
Distances ComputeDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                           std::int64_t alsoNeeded = 0);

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
