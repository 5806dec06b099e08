// The public entries: every argument checked before any work starts, then
// the distances, the merge loop and the tree.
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

std::int64_t matrixBytes(int N) { return std::int64_t{N} * N * 4; }

std::string matrixName(int N) {
  return "a working matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats";
}

}  // namespace

std::vector<BandSamples> ContiguousBands(const std::uint8_t *block, int count,
                                         std::int64_t pixels) {
  if (count < 0) invalid("a block cannot hold " + std::to_string(count) + " bands");
  std::vector<BandSamples> bands(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    bands[static_cast<std::size_t>(i)] = {block == nullptr ? nullptr : block + i * pixels, pixels};
  return bands;
}

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
void CancelToken::Cancel() const { flag_->store(true); }
bool CancelToken::IsCancelled() const { return flag_->load(); }

StopRule StopRuleOf(Method method) {
  return method == Method::kMutualInformation ? StopRule::kBelowTiny : StopRule::kExactlyZero;
}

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
  memory::Check({{matrixName(bands), 1, matrixBytes(bands)}}, 0);
  return detail::ClusterCopy(matrix, bands, rule, levels, options.fullTree, options.cancel);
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
  s.distances = detail::ComputeDistances(rows, method, options.run, matrixBytes(N));
  s.clustering = detail::ClusterCopy(s.distances.matrix, N, StopRuleOf(method), levels,
                                     options.fullTree, options.run.cancel);
  return s;
}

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
    Z.push_back({static_cast<double>(std::min(a, b)), static_cast<double>(std::max(a, b)),
                 w > 0.0 ? std::sqrt(w) : 0.0, static_cast<double>(m.size)});
    id[static_cast<std::size_t>(m.first)] = N + static_cast<int>(Z.size()) - 1;
  }
  return Z;
}

namespace detail {

std::vector<RowBand> RowsOf(std::span<const BandSamples> bands) {
  std::vector<RowBand> rows;
  rows.reserve(bands.size());
  // A contiguous band is one row, its data pointer the row table.
  for (const BandSamples &b : bands) rows.push_back({&b.data, 1, b.pixels});
  return rows;
}

Clustering ClusterCopy(std::span<const float> matrix, int N, StopRule rule, Levels levels,
                       bool fullTree, const CancelToken &cancel) {
  try {
    std::vector<float> W(matrix.begin(), matrix.end());
    return MergeLoop(W.data(), matrix.data(), N, rule, levels, fullTree, cancel.flag());
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory while clustering the bands");
  }
}

}  // namespace detail

}  // namespace corvane
