// The public entries: every argument checked before any work starts, then
// the distances, the merge loop and the tree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "core/internal.h"

namespace corvane {

namespace {

using detail::CheckBands;
using detail::CheckLevels;
using detail::CheckMethod;
using detail::CheckRun;

[[noreturn]] void invalid(const std::string &why) { throw InvalidInput(why); }

// The leading std::int64_t makes the whole product 64-bit: 50000 bands give 10,000,000,000 bytes,
// which an int could not hold.
std::int64_t matrixBytes(int N) { return std::int64_t{N} * N * 4; }

std::string matrixName(int N) {
  return "a working matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats";
}

}  // namespace

std::vector<BandSamples> ContiguousBands(const std::uint8_t *block, int count,
                                         std::int64_t pixels) {
  // Refused before the cast below, which would turn a negative count into a huge size. A null
  // block passes and yields bands with null data, so no offset is ever added to a null pointer.
  if (count < 0) invalid("a block cannot hold " + std::to_string(count) + " bands");
  std::vector<BandSamples> bands(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    bands[static_cast<std::size_t>(i)] = {block == nullptr ? nullptr : block + i * pixels, pixels};
  return bands;
}

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
// Const because it changes the shared flag, not the pointer this copy holds. There is no reset:
// once cancelled, a token and its copies stay so, and a new run needs a fresh token.
void CancelToken::Cancel() const { flag_->store(true); }
bool CancelToken::IsCancelled() const { return flag_->load(); }

StopRule StopRuleOf(Method method) {
  // Any value other than kMutualInformation falls to kExactlyZero, so the callers here run
  // CheckMethod first.
  return method == Method::kMutualInformation ? StopRule::kBelowTiny : StopRule::kExactlyZero;
}

// The pointer returned points into the level vector, so it dies with this Clustering or when that
// vector changes.
const Level *Clustering::At(int clusters) const {
  for (const Level &l : level)
    if (l.clusters == clusters) return &l;
  return nullptr;
}

std::vector<int> Clustering::Selected() const {
  const Level *last = At(levels.kfin);
  return last == nullptr ? std::vector<int>{} : last->representatives;
}

Distances BandDistances(std::span<const BandSamples> bands, Method method,
                        const RunOptions &options) {
  CheckMethod(method);
  CheckBands(bands);
  CheckRun(options);
  // The rows point into the caller's span, so they are used only within this call.
  const std::vector<detail::RowBand> rows = detail::RowsOf(bands);
  return detail::ComputeDistances(rows, method, options);
}

Clustering Cluster(std::span<const float> matrix, int bands, StopRule rule, Levels levels,
                   const ClusterOptions &options) {
  detail::CheckBandCount(bands);
  const std::int64_t cells = std::int64_t{bands} * bands;
  if (static_cast<std::int64_t>(matrix.size()) != cells)
    invalid("a distance matrix of " + std::to_string(bands) + " bands holds " +
            std::to_string(cells) + " entries, not " + std::to_string(matrix.size()));
  CheckLevels(levels, bands);
  if (rule != StopRule::kBelowTiny && rule != StopRule::kExactlyZero) invalid("unknown stop rule");
  // Compares each entry above the diagonal with its mirror below. Two NaNs count as equal, since
  // NaN marks a pair with no distance; a NaN facing a number is refused. The diagonal is not
  // looked at.
  for (int i = 0; i < bands; ++i) {
    for (int j = i + 1; j < bands; ++j) {
      const float a = matrix[static_cast<std::size_t>(i) * bands + j];
      const float b = matrix[static_cast<std::size_t>(j) * bands + i];
      if (!(a == b) && !(std::isnan(a) && std::isnan(b)))
        invalid("the distance matrix is not symmetric: entry (" + std::to_string(i) + ", " +
                std::to_string(j) + ") is " + std::to_string(a) + " but (" + std::to_string(j) +
                ", " + std::to_string(i) + ") is " + std::to_string(b));
    }
  }
  detail::CheckClusterOptions(options, bands);
  // Counts one matrix, the working copy ClusterCopy makes; the caller already holds the input.
  memory::Check({{matrixName(bands), 1, matrixBytes(bands)}}, 0);
  return detail::ClusterCopy(matrix, bands, rule, levels, options);
}

Clustering Cluster(const Distances &distances, Levels levels, const ClusterOptions &options) {
  CheckMethod(distances.method);
  return Cluster(distances.matrix, distances.bands, StopRuleOf(distances.method), levels, options);
}

Selection SelectBands(std::span<const BandSamples> bands, Method method, Levels levels,
                      const SelectOptions &options) {
  CheckMethod(method);
  CheckBands(bands);
  CheckLevels(levels, static_cast<int>(bands.size()));
  CheckRun(options.run);
  const int N = static_cast<int>(bands.size());
  const std::vector<detail::RowBand> rows = detail::RowsOf(bands);
  Selection s;
  // The last argument is the size of a second matrix: ClusterCopy makes its working copy while
  // s.distances.matrix is still held.
  s.distances = detail::ComputeDistances(rows, method, options.run, matrixBytes(N));
  ClusterOptions cluster;
  cluster.fullTree = options.fullTree;
  // The copied token shares its flag, so one Cancel() reaches both the distance phase and the
  // merge loop.
  cluster.cancel = options.run.cancel;
  s.clustering = detail::ClusterCopy(s.distances.matrix, N, StopRuleOf(method), levels, cluster);
  return s;
}

// Translates merges named by position into rows named by cluster id. With 4 bands, merges (0,1),
// (2,3), (0,2) give the id pairs (0,1), (2,3), (4,5).
std::vector<std::array<double, 4>> Linkage(const Clustering &clustering) {
  const int N = clustering.bands;
  // The id of the cluster at each position: a leaf until its first merge.
  std::vector<int> id(static_cast<std::size_t>(N));
  for (int p = 0; p < N; ++p) id[static_cast<std::size_t>(p)] = p;
  std::vector<std::array<double, 4>> Z;
  Z.reserve(clustering.merges.size());
  for (const Merge &m : clustering.merges) {
    const int a = id[static_cast<std::size_t>(m.first)], b = id[static_cast<std::size_t>(m.second)];
    const double w = static_cast<double>(m.distance);
    // Position order is not id order: once 0 and 1 have merged into id 4, joining positions 0 and
    // 2 pairs id 4 with leaf 2, and the row must start 2, 4.
    Z.push_back({static_cast<double>(std::min(a, b)), static_cast<double>(std::max(a, b)),
                 w > 0.0 ? std::sqrt(w) : 0.0, static_cast<double>(m.size)});
    // Z already holds the new row, hence the -1: the first merge gets id N. The absorbed position
    // keeps its old id, as no later merge names it.
    id[static_cast<std::size_t>(m.first)] = N + static_cast<int>(Z.size()) - 1;
  }
  return Z;
}

namespace detail {

// Each row table is the address of a BandSamples' own data member, so the span's elements must
// outlive the rows.
std::vector<RowBand> RowsOf(std::span<const BandSamples> bands) {
  std::vector<RowBand> rows;
  rows.reserve(bands.size());
  // A contiguous band is one row, its data pointer the row table.
  for (const BandSamples &b : bands) rows.push_back({&b.data, 1, b.pixels});
  return rows;
}

void CheckClusterOptions(const ClusterOptions &options, int N) {
  const auto n = static_cast<std::size_t>(N);
  // Negating the comparison also catches NaN, which fails every comparison; isfinite then rejects
  // infinity.
  if (!(options.spread >= 0) || !std::isfinite(options.spread))
    invalid("the spread must be a number of 0 or more, not " + std::to_string(options.spread));
  // Positions and span are checked only here because a spread of 0 never reads them.
  if (options.spread > 0) {
    if (options.positions.size() != n)
      invalid("the spread needs a position for each of the " + std::to_string(N) + " bands, not " +
              std::to_string(options.positions.size()));
    for (double p : options.positions)
      if (!std::isfinite(p)) invalid("a band's position must be a number");
    if (!(options.span > 0) || !std::isfinite(options.span))
      invalid("the positions' span must be above 0, not " + std::to_string(options.span));
  }
  if (!(options.jointShare >= 0 && options.jointShare <= 1))
    invalid("the share of a cluster's bands the joint choice looks at must be from 0 to 1, not " +
            std::to_string(options.jointShare));
  if (!options.weak.empty() && options.weak.size() != n)
    invalid("the weak bands are flagged for " + std::to_string(options.weak.size()) +
            " bands, not " + std::to_string(N));
}

Clustering ClusterCopy(std::span<const float> matrix, int N, StopRule rule, Levels levels,
                       const ClusterOptions &options) {
  try {
    // The merge loop overwrites W, while the untouched matrix still supplies the initial distances
    // for choosing representatives.
    std::vector<float> W(matrix.begin(), matrix.end());
    if (options.spread > 0) AddPositions(W, N, options.spread, options.positions, options.span);
    // Flags that are all false take the same path as no flags.
    const bool anyWeak =
        std::find(options.weak.begin(), options.weak.end(), true) != options.weak.end();
    Clustering out;
    if (!anyWeak) {
      out = MergeLoop(W.data(), matrix.data(), N, rule, levels, options.fullTree,
                      options.cancel.flag());
    } else {
      // Every cut from N clusters down, so that a level can come from a finer one.
      Clustering all = MergeLoop(W.data(), matrix.data(), N, rule, {N, levels.kfin},
                                 options.fullTree, options.cancel.flag());
      out = CutAroundWeak(std::move(all), levels, matrix.data(), options.weak);
    }
    // Runs last, on the final levels, because it replaces representatives already chosen there.
    if (options.jointShare > 0)
      ChooseTogether(out, matrix.data(), options.weak, options.jointShare);
    return out;
  } catch (const std::bad_alloc &) {
    // Keeps the library's promise that failures derive from Error; other exceptions, such as
    // Cancelled, pass through unchanged.
    throw OutOfMemory("out of memory while clustering the bands");
  }
}

}  // namespace detail

}  // namespace corvane
