// Band distance matrices. Method 1: d = (1 - sqrt(2 I / (Hi + Hj)))^2 from
// the band entropies and their mutual information I. Method 2: the symmetric
// Kullback-Leibler divergence of the 256-bin histograms, divided by the
// largest one. Every stored value is a float; the arithmetic between stores
// is double.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/internal.h"
#include "core/workers.h"
#include "measures/band_histogram.h"
#include "measures/divergence.h"
#include "measures/entropy_sum.h"
#include "measures/joint_histogram.h"

namespace corvane::detail {

namespace {

constexpr int kLevels = 256;

// Samples handed to a kernel between two looks at whether the run must stop:
// a millisecond or two of work.
constexpr std::int64_t kSamplesBetweenChecks = std::int64_t{1} << 20;

std::int64_t pairCount(int N) {
  return static_cast<std::int64_t>(N) * static_cast<std::int64_t>(N - 1) / 2;
}

std::size_t at(int N, int i, int j) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(N) + static_cast<std::size_t>(j);
}

// The pairs i < j in row-major order, cut into runs handed out as tasks: runs
// of one row's pairs keep that row's band in the cache, and many runs per
// worker keep the last ones short.
class PairChunks {
 public:
  PairChunks(int N, int workers)
      : N_(N), size_(std::max<std::int64_t>(1, pairCount(N) / (std::int64_t{workers} * 64))) {}

  std::int64_t count() const { return (pairCount(N_) + size_ - 1) / size_; }

  // visit(i, j) for the pairs of the chunk, in order, until it returns false;
  // returns the pairs visited.
  template <typename Visit>
  std::int64_t forEach(std::int64_t chunk, Visit &&visit) const {
    std::int64_t k = chunk * size_;
    const std::int64_t begin = k, end = std::min(k + size_, pairCount(N_));
    // Row i holds the pairs from rowStart(i) on, N - 1 - i of them.
    int i = 0;
    std::int64_t rowStart = 0;
    while (rowStart + (N_ - 1 - i) <= k) rowStart += N_ - 1 - i++;
    int j = i + 1 + static_cast<int>(k - rowStart);
    for (; k < end; ++k) {
      if (!visit(i, j)) break;
      if (++j == N_) {
        ++i;
        j = i + 1;
      }
    }
    return k - begin;
  }

 private:
  int N_;
  std::int64_t size_;
};

// Calls take(first, second, n) over the samples of two bands of one shape, a
// piece at a time, for as long as the run is not stopping; returns whether it
// got to the end.
template <typename Take>
bool forEachPiece(const RowBand &A, const RowBand &B, const RunControl &control, Take &&take) {
  std::int64_t sinceCheck = 0;
  for (int y = 0; y < A.height; ++y) {
    for (std::int64_t x = 0; x < A.width;) {
      if (sinceCheck >= kSamplesBetweenChecks) {
        if (control.stopping()) return false;
        sinceCheck = 0;
      }
      const std::int64_t n = std::min(A.width - x, kSamplesBetweenChecks - sinceCheck);
      take(A.rows[y] + x, B.rows[y] + x, n);
      x += n;
      sinceCheck += n;
    }
  }
  return true;
}

// A band's 256-bin histogram, HistogramIm's bins: the values 0 and 1 share bin
// 0. Returns false when the run stopped first.
bool bandHistogram(const RowBand &band, const RunControl &control, int *hist) {
  kernels::LevelCounts counts;
  const bool whole = forEachPiece(
      band, band, control, [&](const std::uint8_t *samples, const std::uint8_t *, std::int64_t n) {
        counts.Add(samples, n);
      });
  std::int64_t levels[kLevels];
  counts.Total(levels);
  int bin[kLevels];
  kernels::MakeBinTable(kLevels, bin);
  std::fill(hist, hist + kLevels, 0);
  // At most 2^31 - 1 samples a band, so every bin fits.
  for (int v = 0; v < kLevels; ++v) hist[bin[v]] += static_cast<int>(levels[v]);
  return whole;
}

std::int64_t bandBytes(std::span<const RowBand> bands) {
  std::int64_t total = 0;
  for (const RowBand &b : bands) total += b.pixels();
  return total;
}

bool sameHistogram(const kernels::Distribution &a, const kernels::Distribution &b) {
  return a.sum == b.sum && std::equal(std::begin(a.count), std::end(a.count), std::begin(b.count));
}

[[noreturn]] void cancelled() { throw Cancelled("the band distances were cancelled"); }

Distances mutualInformation(std::span<const RowBand> bands, const RunOptions &options,
                            std::int64_t alsoNeeded) {
  const int N = static_cast<int>(bands.size());
  const std::int64_t pixels = bands[0].pixels();
  const std::int64_t pairs = pairCount(N);
  const int threads = WorkersFor(options.workers, std::max<std::int64_t>(N, pairs));
  const std::int64_t termCount = std::min(kernels::EntropyTerms::kDefaultSize, pixels + 1);
  const std::int64_t cells = std::int64_t{N} * N;
  CheckMemory({{"a distance matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats",
                1, cells * 4},
               {"other matrices the run takes next", 1, alsoNeeded},
               {"band entropies", 1, std::int64_t{N} * 4},
               {"a table of entropy terms", 1, kernels::EntropyTerms::BytesFor(termCount)},
               {"joint histograms, one a worker", threads, kernels::JointHistogram::Bytes()}},
              bandBytes(bands));

  Distances out;
  out.method = Method::kMutualInformation;
  out.bands = N;
  out.matrix.assign(static_cast<std::size_t>(cells), 0.0f);
  out.entropies.assign(static_cast<std::size_t>(N), 0.0f);
  float *W = out.matrix.data();
  float *H = out.entropies.data();

  // The float total of a joint histogram is its pixel count wherever every
  // partial sum is exact, and the kernel works out any other total itself.
  kernels::EntropyTerms terms(static_cast<float>(pixels), pixels,
                              kernels::EntropyTerms::kDefaultSize, false);
  constexpr std::int64_t kTermsPerTask = 4096;
  const std::int64_t termTasks = (terms.size() + kTermsPerTask - 1) / kTermsPerTask;
  std::vector<kernels::JointHistogram> histograms(static_cast<std::size_t>(threads));
  const PairChunks chunks(N, threads);
  RunControl control(options.progress, options.cancel.flag(), pairs);

  // Every entropy and term, then every pair, on the same threads.
  const auto entropy = [&](std::int64_t t, int) {
    if (t < N) {
      int hist[kLevels];
      if (bandHistogram(bands[t], control, hist)) H[t] = kernels::HistogramEntropy(hist, kLevels);
    } else {
      terms.Fill((t - N) * kTermsPerTask, (t - N + 1) * kTermsPerTask);
    }
  };
  const auto pairRun = [&](std::int64_t chunk, int worker) {
    kernels::JointHistogram &joint = histograms[static_cast<std::size_t>(worker)];
    const std::int64_t done = chunks.forEach(chunk, [&](int i, int j) {
      const bool whole = forEachPiece(bands[i], bands[j], control,
                                      [&](const std::uint8_t *a, const std::uint8_t *b,
                                          std::int64_t n) { joint.Add(a, b, n); });
      if (!whole) return false;
      const float jointEntropy = kernels::JointEntropy(joint, pixels, terms);
      const float S = static_cast<float>(static_cast<double>(H[j]) + static_cast<double>(H[i]));
      const double s = static_cast<double>(H[i]) + static_cast<double>(H[j]);
      const float I = static_cast<float>(s - static_cast<double>(jointEntropy));
      // A negative I (the band entropies are binned, the joint one is not) or
      // two bands of entropy 0 give no number; the pair stays NaN, and the
      // merge loop never picks it.
      const double q = std::sqrt(static_cast<double>(I) * 2.0 / static_cast<double>(S));
      const float t = static_cast<float>(1.0 - q);
      const float d = static_cast<float>(static_cast<double>(t) * static_cast<double>(t));
      W[at(N, i, j)] = d;
      W[at(N, j, i)] = d;
      return !control.stopping();
    });
    control.advance(done);
  };
  if (!ParallelPhases(threads, {{N + termTasks, entropy}, {chunks.count(), pairRun}}, &control))
    cancelled();
  // A pair left without a number although a band of it holds information
  // shares none that the measure can see: as far apart as bands get.
  if (options.rateArtefacts)
    for (int i = 0; i < N - 1; ++i)
      for (int j = i + 1; j < N; ++j)
        if (std::isnan(W[at(N, i, j)]) && (H[i] > 0.0f || H[j] > 0.0f)) {
          W[at(N, i, j)] = 1.0f;
          W[at(N, j, i)] = 1.0f;
          out.reRated.emplace_back(i, j);
        }
  return out;
}

Distances divergence(std::span<const RowBand> bands, const RunOptions &options,
                     std::int64_t alsoNeeded) {
  const int N = static_cast<int>(bands.size());
  const std::int64_t pairs = pairCount(N);
  const int threads = WorkersFor(options.workers, std::max<std::int64_t>(N, pairs));
  const std::int64_t cells = std::int64_t{N} * N;
  CheckMemory({{"a distance matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats",
                1, cells * 4},
               {"other matrices the run takes next", 1, alsoNeeded},
               {"band histograms", N, static_cast<std::int64_t>(sizeof(kernels::Distribution))},
               {"divergence term caches, one a worker", threads,
                static_cast<std::int64_t>(sizeof(kernels::DivergenceTermCache))}},
              bandBytes(bands));

  Distances out;
  out.method = Method::kDivergence;
  out.bands = N;
  out.matrix.assign(static_cast<std::size_t>(cells), 0.0f);
  float *W = out.matrix.data();
  // Each band's entry is filled before any pair reads it.
  std::unique_ptr<kernels::Distribution[]> distributions(
      new kernels::Distribution[static_cast<std::size_t>(N)]);
  std::vector<kernels::DivergenceTermCache> caches(static_cast<std::size_t>(threads));
  const PairChunks chunks(N, threads);
  RunControl control(options.progress, options.cancel.flag(), pairs);

  // Every histogram, then every pair, on the same threads.
  const auto histogram = [&](std::int64_t i, int) {
    int hist[kLevels];
    if (bandHistogram(bands[i], control, hist)) kernels::MakeDistribution(hist, &distributions[i]);
  };
  const auto pairRun = [&](std::int64_t chunk, int worker) {
    kernels::DivergenceTermCache &cache = caches[static_cast<std::size_t>(worker)];
    const std::int64_t done = chunks.forEach(chunk, [&](int i, int j) {
      float ab, ba;
      kernels::KLDivergences(distributions[i], distributions[j], cache, &ab, &ba);
      W[at(N, i, j)] = static_cast<float>(static_cast<double>(ba) + static_cast<double>(ab));
      return true;
    });
    control.advance(done);
  };
  if (!ParallelPhases(threads, {{N, histogram}, {chunks.count(), pairRun}}, &control)) cancelled();

  // The largest divergence is the same whatever order the pairs were measured in.
  float M = 0.0f;
  for (int i = 0; i < N - 1; ++i)
    for (int j = i + 1; j < N; ++j)
      if (W[at(N, i, j)] > M) M = W[at(N, i, j)];
  for (int i = 0; i < N - 1; ++i) {
    for (int j = i + 1; j < N; ++j) {
      // With no positive divergence (every histogram alike) nothing is
      // divided: the bands read as distance 0 rather than 0 / 0.
      float d =
          M > 0.0f
              ? static_cast<float>(static_cast<double>(W[at(N, i, j)]) / static_cast<double>(M))
              : 0.0f;
      if (options.rateArtefacts && W[at(N, i, j)] == 0.0f &&
          !sameHistogram(distributions[i], distributions[j])) {
        d = 1.0f;
        out.reRated.emplace_back(i, j);
      }
      W[at(N, i, j)] = d;
      W[at(N, j, i)] = d;
    }
  }
  return out;
}

}  // namespace

Distances ComputeDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                           std::int64_t alsoNeeded) {
  try {
    return method == Method::kMutualInformation ? mutualInformation(bands, options, alsoNeeded)
                                                : divergence(bands, options, alsoNeeded);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory while measuring the band distances");
  }
}

}  // namespace corvane::detail
