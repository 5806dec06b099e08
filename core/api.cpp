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

using detail::MemoryItem;

// The most samples a band may have: every count of a histogram fits in 32 bits.
constexpr std::int64_t kMaxPixels = INT32_MAX;

[[noreturn]] void invalid(const std::string &why) { throw InvalidInput(why); }

std::string band(int i) { return "band " + std::to_string(i); }

void checkMethod(Method method) {
  if (method != Method::kMutualInformation && method != Method::kDivergence)
    invalid("the method must be 1 (mutual information) or 2 (histogram divergence), not " +
            std::to_string(static_cast<int>(method)));
}

void checkBandCount(std::int64_t n) {
  if (n < 2) invalid("at least 2 bands are needed to choose among them, not " + std::to_string(n));
  if (n > INT32_MAX) invalid(std::to_string(n) + " bands are more than this library can number");
}

void checkBands(std::span<const BandSamples> bands) {
  checkBandCount(static_cast<std::int64_t>(bands.size()));
  for (std::size_t k = 0; k < bands.size(); ++k) {
    const int i = static_cast<int>(k);
    const BandSamples &b = bands[k];
    if (b.pixels < 1)
      invalid(band(i) + " has " + std::to_string(b.pixels) +
              " pixels; every band needs at least 1");
    if (b.pixels > kMaxPixels)
      invalid(band(i) + " has " + std::to_string(b.pixels) + " pixels, more than the " +
              std::to_string(kMaxPixels) + " a band may have");
    if (b.data == nullptr) invalid(band(i) + " has no samples (its data pointer is null)");
    if (b.pixels != bands[0].pixels)
      invalid(band(i) + " has " + std::to_string(b.pixels) + " pixels but band 0 has " +
              std::to_string(bands[0].pixels) + ": all bands must have the same number of pixels");
  }
}

void checkLevels(Levels levels, int bands) {
  if (levels.kfin < 1)
    invalid("kfin, the number of bands to select, must be at least 1, not " +
            std::to_string(levels.kfin));
  if (levels.kini < levels.kfin)
    invalid("kini (" + std::to_string(levels.kini) + ") must not be below kfin (" +
            std::to_string(levels.kfin) + ")");
  if (levels.kini >= bands)
    invalid("kini (" + std::to_string(levels.kini) + ") must be below the number of bands (" +
            std::to_string(bands) + ")");
}

void checkRun(const RunOptions &options) {
  if (options.workers < 0)
    invalid("workers must be 0 (one per core) or more, not " + std::to_string(options.workers));
}

std::vector<detail::RowBand> rowsOf(std::span<const BandSamples> bands) {
  std::vector<detail::RowBand> rows;
  rows.reserve(bands.size());
  // A contiguous band is one row, its data pointer the row table.
  for (const BandSamples &b : bands) rows.push_back({&b.data, 1, b.pixels});
  return rows;
}

std::int64_t matrixBytes(int N) { return std::int64_t{N} * N * 4; }

std::string matrixName(int N) {
  return "a working matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats";
}

// The merge loop on a working copy of `matrix`, which stays as it is.
Clustering clusterCopy(std::span<const float> matrix, int N, StopRule rule, Levels levels,
                       bool fullTree, const CancelToken &cancel) {
  try {
    std::vector<float> W(matrix.begin(), matrix.end());
    return detail::MergeLoop(W.data(), matrix.data(), N, rule, levels, fullTree, cancel.flag());
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory while clustering the bands");
  }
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
  checkMethod(method);
  checkBands(bands);
  checkRun(options);
  const std::vector<detail::RowBand> rows = rowsOf(bands);
  return detail::ComputeDistances(rows, method, options);
}

Clustering Cluster(std::span<const float> matrix, int bands, StopRule rule, Levels levels,
                   const ClusterOptions &options) {
  checkBandCount(bands);
  const std::int64_t cells = std::int64_t{bands} * bands;
  if (static_cast<std::int64_t>(matrix.size()) != cells)
    invalid("a distance matrix of " + std::to_string(bands) + " bands holds " +
            std::to_string(cells) + " entries, not " + std::to_string(matrix.size()));
  checkLevels(levels, bands);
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
  detail::CheckMemory({{matrixName(bands), 1, matrixBytes(bands)}}, 0);
  return clusterCopy(matrix, bands, rule, levels, options.fullTree, options.cancel);
}

Clustering Cluster(const Distances &distances, Levels levels, const ClusterOptions &options) {
  checkMethod(distances.method);
  return Cluster(distances.matrix, distances.bands, StopRuleOf(distances.method), levels, options);
}

Selection SelectBands(std::span<const BandSamples> bands, Method method, Levels levels,
                      const SelectOptions &options) {
  checkMethod(method);
  checkBands(bands);
  checkLevels(levels, static_cast<int>(bands.size()));
  checkRun(options.run);
  const int N = static_cast<int>(bands.size());
  const std::vector<detail::RowBand> rows = rowsOf(bands);
  Selection s;
  s.distances = detail::ComputeDistances(rows, method, options.run, matrixBytes(N));
  s.clustering = clusterCopy(s.distances.matrix, N, StopRuleOf(method), levels, options.fullTree,
                             options.run.cancel);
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

}  // namespace corvane
