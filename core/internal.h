// What the core's units share, and the entries that the Corvane program's
// own routines are built on. Not installed.
#ifndef CORVANE_CORE_INTERNAL_H_
#define CORVANE_CORE_INTERNAL_H_

#include <algorithm>
#include <atomic>
#include <cmath>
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

// Whether every sample of the band is its first: a scan that stops at the
// first that differs.
inline bool IsConstantBand(const BandSamples &b) {
  const std::uint8_t first = b.data[0];
  return std::all_of(b.data, b.data + b.pixels, [first](std::uint8_t v) { return v == first; });
}

using program::RowBand;
using tuning::PairStrategy;
using tuning::PairStrategyFor;

// The distances of the bands, with no check of the bands themselves; see
// program::RowDistances. With split >= 0 only the pairs of a band before
// `split` with one from `split` on are measured. `raw` leaves the measured
// pairs as they come (method 1's distance, method 2's divergence, nothing
// rated), for measures finished where they are all gathered.
Distances ComputeDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                           std::int64_t alsoNeeded = 0, int split = -1, bool raw = false);

// The bands as row bands of one row each; they point into `bands`.
std::vector<RowBand> RowsOf(std::span<const BandSamples> bands);

// The checks of the spread and the weak bands for N bands.
void CheckClusterOptions(const ClusterOptions &options, int N);

// The merge loop on a working copy of `matrix`, which stays as it is, with
// the spread and the weak bands of `options` (checked).
Clustering ClusterCopy(std::span<const float> matrix, int N, StopRule rule, Levels levels,
                       const ClusterOptions &options);

// W (N x N) += spread * mean(W) * ((positions[i] - positions[j]) / span)^2
// off the diagonal, each entry stored as a float.
void AddPositions(std::vector<float> &W, int N, double spread, const std::vector<double> &positions,
                  double span);

// The levels of `levels` from a clustering that recorded every cut from N
// clusters down: each from the first cut where enough clusters hold a band
// that is not weak (see ClusterOptions::weak). W0 chooses the representatives.
Clustering CutAroundWeak(Clustering all, Levels levels, const float *W0,
                         const std::vector<bool> &weak);

// Every level's representatives chosen again together, as
// ClusterOptions::jointShare states, on the initial distances W0.
void ChooseTogether(Clustering &c, const float *W0, const std::vector<bool> &weak, double share);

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

// Throws InvalidInput when kini is not below the `left` bands (of `given`)
// that the screens leave to cluster, saying what they left out.
void CheckLeft(Levels levels, int left, int given, int constant, int folded,
               const std::string &kiniName = "kini");

// Method 1's distance of a pair from its band entropies Hi, Hj and its joint
// entropy: d = (1 - sqrt(2 I / (Hi + Hj)))^2, I = Hi + Hj - joint.
float MutualInformationDistance(float Hi, float Hj, float jointEntropy);

// Finishes a matrix of N bands whose upper triangle (i < j) holds each
// pair's measure, as both the matrix code and the counts front do: method 2
// divided by the largest divergence (nothing divided when none is above 0);
// with `rateArtefacts`, a pair that cannot be told apart or measured for want
// of shared levels or information is rated 1 and listed in `reRated`
// (method 1: no number though a band of it has entropy above 0; method 2: a
// divergence of 0 between bands for which `sameHistogram(i, j)` is false).
// Both triangles are written.
template <typename SameHistogram>
void FinishMatrix(Method method, float *W, int N, const float *entropies, bool rateArtefacts,
                  SameHistogram &&sameHistogram, std::vector<std::pair<int, int>> &reRated) {
  const auto at = [N](int i, int j) {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(N) + static_cast<std::size_t>(j);
  };
  float M = 0.0f;
  if (method == Method::kDivergence)
    for (int i = 0; i < N - 1; ++i)
      for (int j = i + 1; j < N; ++j)
        if (W[at(i, j)] > M) M = W[at(i, j)];
  for (int i = 0; i < N - 1; ++i)
    for (int j = i + 1; j < N; ++j) {
      const float raw = W[at(i, j)];
      float d = raw;
      bool artefact = false;
      if (method == Method::kMutualInformation) {
        artefact = std::isnan(raw) && (entropies[i] > 0.0f || entropies[j] > 0.0f);
      } else {
        // With no positive divergence (every histogram alike) nothing is
        // divided: the bands read as distance 0 rather than 0 / 0.
        d = M > 0.0f ? static_cast<float>(static_cast<double>(raw) / static_cast<double>(M)) : 0.0f;
        artefact = raw == 0.0f && !sameHistogram(i, j);
      }
      if (rateArtefacts && artefact) {
        d = 1.0f;
        reRated.emplace_back(i, j);
      }
      W[at(i, j)] = d;
      W[at(j, i)] = d;
    }
}

// The first screen of a selection: `s` gets the method and fates for N
// bands, and the bands that `isConstant(i)` finds constant are marked unless
// they are to be kept; the others are returned, ascending.
template <typename IsConstant>
std::vector<int> LeaveOutConstant(ScreenedSelection &s, Method method, int N,
                                  const ScreenOptions &screen, IsConstant &&isConstant) {
  s.method = method;
  s.fate.assign(static_cast<std::size_t>(N), BandFate::kClustered);
  s.foldedInto.assign(static_cast<std::size_t>(N), -1);
  std::vector<int> left;
  for (int i = 0; i < N; ++i) {
    if (!screen.keepConstant && isConstant(i))
      s.fate[static_cast<std::size_t>(i)] = BandFate::kConstant;
    else
      left.push_back(i);
  }
  return left;
}

// The screens after the constant one, from the distances `all` of the bands
// `measured` (given band numbers, ascending): the redundant bands folded, the
// others' distances kept in `s`. `same(i, j)`, over positions in `measured`,
// says whether two bands hold the same samples. `s` has its method and fates
// (constant bands marked) set.
void Fold(ScreenedSelection &s, const Distances &all, const std::vector<int> &measured,
          const std::function<bool(int, int)> &same, const ScreenOptions &screen);

}  // namespace corvane::detail

#endif  // CORVANE_CORE_INTERNAL_H_
