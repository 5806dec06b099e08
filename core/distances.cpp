// Band distance matrices. Method 1: d = (1 - sqrt(2 I / (Hi + Hj)))^2 from
// the band entropies and their mutual information I. Method 2: the symmetric
// Kullback-Leibler divergence of the 256-bin histograms, divided by the
// largest one. Every stored value is a float; the arithmetic between stores
// is double.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/internal.h"
#include "measures/band_histogram.h"
#include "measures/divergence.h"
#include "measures/entropy_sum.h"
#include "measures/joint_histogram.h"
#include "measures/pair_tables.h"
#include "pool/pool.h"

namespace corvane::detail {

namespace {

using pool::ParallelPhases;
using pool::RunControl;
using pool::WorkersFor;

constexpr int kLevels = 256;

// Samples handed to a kernel between two looks at whether the run must stop:
// a millisecond or two of work.
constexpr std::int64_t kSamplesBetweenChecks = std::int64_t{1} << 20;

std::int64_t pairCount(int N) {
  return static_cast<std::int64_t>(N) * static_cast<std::int64_t>(N - 1) / 2;
}

// The pairs a run measures: every i < j, or with split >= 0 those of a band
// before `split` with one from `split` on.
std::int64_t pairCount(int N, int split) {
  return split < 0 ? pairCount(N) : std::int64_t{split} * (N - split);
}

std::size_t at(int N, int i, int j) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(N) + static_cast<std::size_t>(j);
}

// The pairs i < j in row-major order, cut into runs handed out as tasks: runs
// of one row's pairs keep that row's band in the cache, and many runs per
// worker keep the last ones short.
class PairChunks {
 public:
  PairChunks(int N, int workers, int split = -1)
      : N_(N),
        split_(split),
        size_(std::max<std::int64_t>(1, pairCount(N, split) / (std::int64_t{workers} * 64))) {}

  std::int64_t count() const { return (pairCount(N_, split_) + size_ - 1) / size_; }

  // visit(i, j) for the pairs of the chunk, in order, until it returns false;
  // returns the pairs visited.
  template <typename Visit>
  std::int64_t forEach(std::int64_t chunk, Visit &&visit) const {
    std::int64_t k = chunk * size_;
    const std::int64_t begin = k, end = std::min(k + size_, pairCount(N_, split_));
    if (split_ >= 0) {
      const int across = N_ - split_;
      for (; k < end; ++k)
        if (!visit(static_cast<int>(k / across), split_ + static_cast<int>(k % across))) break;
      return k - begin;
    }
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
  int N_, split_;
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
// 0; `levels`, when given, gets the count of every level. Returns false when
// the run stopped first.
bool bandHistogram(const RowBand &band, const RunControl &control, int *hist,
                   std::int64_t *levels = nullptr) {
  kernels::LevelCounts counts;
  const bool whole = forEachPiece(
      band, band, control, [&](const std::uint8_t *samples, const std::uint8_t *, std::int64_t n) {
        counts.Add(samples, n);
      });
  std::int64_t own[kLevels];
  if (levels == nullptr) levels = own;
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

// Up to this many pixels the level-sorted rows are the fastest, as long as
// the bands' pixel-major copy stays small.
constexpr std::int64_t kLevelSortedPixels = 25000;
constexpr std::int64_t kLevelSortedCopy = std::int64_t{8} << 20;
// Without a vector drain, the plain table's block flags beat scanning the
// rows of 16-bit tables up to about this many pixels.
constexpr std::int64_t kScalarPlainPixels = 100000;
// Pixels a task copies into the pixel-major layout.
constexpr std::int64_t kSpectraTile = 512;

std::atomic<int> forcedStrategy{static_cast<int>(PairStrategy::kAutomatic)};

// Bytes a pixel takes in the pixel-major copy, with the columns the
// level-sorted rows read past the last band.
std::int64_t spectraStride(int N) {
  return (std::int64_t{N} + kernels::LevelSortedRows::kColumnSlack + 15) / 16 * 16;
}

int tablesOf(PairStrategy s) {
  return s == PairStrategy::kTables4 ? 4 : s == PairStrategy::kTables2 ? 2 : 1;
}

// A run of pairs (i, j) .. (i, j + count - 1) handed out as one task.
struct PairTask {
  int i, j, count;
};

// Each row's pairs cut into runs of at most `most`, as even as they can be,
// in row order: the rows shorten towards the end, so the last tasks to start
// are short and no worker is left with much to do once the others run out;
// and a worker that takes the next run of a row finds band i sorted already.
std::vector<PairTask> pairTasks(int N, int most, int split = -1) {
  std::vector<PairTask> tasks;
  for (int i = 0; i + 1 < N && (split < 0 || i < split); ++i) {
    const int first = split < 0 ? i + 1 : split;
    const int M = N - first;
    const int runs = (M + most - 1) / most;
    for (int r = 0; r < runs; ++r) {
      const int begin = r * M / runs, end = (r + 1) * M / runs;
      tasks.push_back({i, first + begin, end - begin});
    }
  }
  return tasks;
}

// Calls take(y, x, n) over the pixels of bands of one shape, a row piece at a
// time of at most `most` pixels, for as long as the run is not stopping;
// returns whether it got to the end.
template <typename Take>
bool forEachSpan(const RowBand &shape, std::int64_t most, const RunControl &control, Take &&take) {
  std::int64_t sinceCheck = 0;
  for (int y = 0; y < shape.height; ++y) {
    for (std::int64_t x = 0; x < shape.width;) {
      if (sinceCheck >= most) {
        if (control.stopping()) return false;
        sinceCheck = 0;
      }
      const std::int64_t n = std::min(shape.width - x, most - sinceCheck);
      take(y, x, n);
      x += n;
      sinceCheck += n;
    }
  }
  return true;
}

// What one worker keeps between its tasks, made on first use by that worker.
struct PairScratch {
  std::unique_ptr<kernels::JointHistogram> plain;
  std::unique_ptr<kernels::JointTables16> tables;
  std::unique_ptr<kernels::LevelSortedRows> sorted;
};

Distances mutualInformation(std::span<const RowBand> bands, const RunOptions &options,
                            std::int64_t alsoNeeded, int split, bool raw) {
  const int N = static_cast<int>(bands.size());
  const std::int64_t pixels = bands[0].pixels();
  const std::int64_t pairs = pairCount(N, split);
  const int threads = WorkersFor(options.workers, std::max<std::int64_t>(N, pairs));
  const PairStrategy strategy = PairStrategyFor(pixels, N);
  const bool sortedRows = strategy == PairStrategy::kLevelSorted;
  const std::int64_t stride = spectraStride(N);
  const std::int64_t termCount = std::min(kernels::EntropyTerms::kDefaultSize, pixels + 1);
  const std::int64_t cells = std::int64_t{N} * N;
  std::vector<memory::Item> needs = {
      {"a distance matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats", 1,
       cells * 4},
      {"other matrices the run takes next", 1, alsoNeeded},
      {"band entropies and levels", N, 4 + static_cast<std::int64_t>(sizeof(kernels::LevelSet))},
      {"a table of entropy terms", 1, kernels::EntropyTerms::BytesFor(termCount)}};
  // The 16-bit tables take the 32-bit one too, for pairs whose cells could
  // pass 65,535; the level-sorted rows never need it.
  if (!sortedRows)
    needs.push_back(
        {"32-bit joint histograms, one a worker", threads, kernels::JointHistogram::Bytes()});
  if (sortedRows) {
    needs.push_back({"a pixel-major copy of the bands", 1, pixels * stride});
    needs.push_back(
        {"level-sorted rows, one set a worker", threads, kernels::LevelSortedRows::Bytes(pixels)});
  } else if (strategy != PairStrategy::kPlain) {
    needs.push_back({"16-bit joint histograms, one set a worker", threads,
                     kernels::JointTables16::Bytes(tablesOf(strategy))});
  }
  memory::Check(needs, bandBytes(bands));

  Distances out;
  out.method = Method::kMutualInformation;
  out.bands = N;
  out.matrix.assign(static_cast<std::size_t>(cells), 0.0f);
  out.entropies.assign(static_cast<std::size_t>(N), 0.0f);
  float *W = out.matrix.data();
  float *H = out.entropies.data();
  std::vector<kernels::LevelSet> levels(static_cast<std::size_t>(N));

  // The float total of a joint histogram is its pixel count wherever every
  // partial sum is exact, and the kernels work out any other total themselves.
  kernels::EntropyTerms terms(static_cast<float>(pixels), pixels,
                              kernels::EntropyTerms::kDefaultSize, false);
  constexpr std::int64_t kTermsPerTask = 4096;
  const std::int64_t termTasks = (terms.size() + kTermsPerTask - 1) / kTermsPerTask;
  std::unique_ptr<std::uint8_t[]> spectra;
  std::int64_t spectraTasks = 0;
  if (sortedRows) {
    spectra.reset(new std::uint8_t[static_cast<std::size_t>(pixels * stride)]());
    spectraTasks = (pixels + kSpectraTile - 1) / kSpectraTile;
  }
  const int most =
      strategy == PairStrategy::kPlain
          ? static_cast<int>(std::clamp<std::int64_t>(pairs / (std::int64_t{threads} * 64), 1, N))
      : sortedRows ? kernels::LevelSortedRows::kMaxBands
                   : tablesOf(strategy);
  const std::vector<PairTask> tasks = pairTasks(N, most, split);
  std::vector<PairScratch> scratch(static_cast<std::size_t>(threads));
  RunControl control(options.progress, options.cancel.flag(), pairs);
  const kernels::StopCheck stopCheck{
      [](const void *c) { return static_cast<const RunControl *>(c)->stopping(); }, &control};

  // Every pixel-major tile (the longest tasks first), entropy and term, then
  // every pair, on the same threads.
  const auto setup = [&](std::int64_t t, int) {
    if (t < spectraTasks) {
      const std::int64_t p0 = t * kSpectraTile;
      const std::int64_t p1 = std::min(pixels, p0 + kSpectraTile);
      for (int b = 0; b < N; ++b) {
        const RowBand &band = bands[b];
        for (std::int64_t p = p0; p < p1;) {
          const std::int64_t x = p % band.width;
          const std::int64_t n = std::min(band.width - x, p1 - p);
          const std::uint8_t *from = band.rows[p / band.width] + x;
          std::uint8_t *to = spectra.get() + p * stride + b;
          for (std::int64_t k = 0; k < n; ++k) to[k * stride] = from[k];
          p += n;
        }
      }
      return;
    }
    t -= spectraTasks;
    if (t < N) {
      int hist[kLevels];
      std::int64_t levelCounts[kLevels];
      if (bandHistogram(bands[t], control, hist, levelCounts)) {
        H[t] = kernels::HistogramEntropy(hist, kLevels);
        levels[static_cast<std::size_t>(t)] = kernels::LevelSet::From(levelCounts);
      }
    } else {
      terms.Fill((t - N) * kTermsPerTask, (t - N + 1) * kTermsPerTask);
    }
  };
  const auto store = [&](int i, int j, float jointEntropy) {
    const float d = detail::MutualInformationDistance(H[i], H[j], jointEntropy);
    W[at(N, i, j)] = d;
    W[at(N, j, i)] = d;
  };
  const auto plainPair = [&](PairScratch &s, int i, int j) {
    if (!s.plain) s.plain = std::make_unique<kernels::JointHistogram>();
    kernels::JointHistogram &joint = *s.plain;
    if (!forEachPiece(bands[i], bands[j], control,
                      [&](const std::uint8_t *a, const std::uint8_t *b, std::int64_t n) {
                        joint.Add(a, b, n);
                      })) {
      joint.Clear();
      return false;
    }
    store(i, j, kernels::JointEntropy(joint, pixels, terms));
    return true;
  };
  // The pairs of a task whose cells fit in 16 bits, band i read once for all.
  const auto tablePairs = [&](PairScratch &s, int i, const int *js, int n) {
    if (!s.tables) s.tables = std::make_unique<kernels::JointTables16>(tablesOf(strategy));
    kernels::JointTables16 &tables = *s.tables;
    const std::uint8_t *second[kernels::JointTables16::kMaxTables];
    if (!forEachSpan(bands[i], kSamplesBetweenChecks / n, control,
                     [&](int y, std::int64_t x, std::int64_t count) {
                       for (int k = 0; k < n; ++k) second[k] = bands[js[k]].rows[y] + x;
                       tables.Add(bands[i].rows[y] + x, second, n, count);
                     })) {
      tables.Reset();
      return false;
    }
    const kernels::LevelSet &rows = levels[static_cast<std::size_t>(i)];
    for (int k = 0; k < n; ++k)
      store(i, js[k],
            tables.Entropy(k, rows, levels[static_cast<std::size_t>(js[k])], pixels, terms));
    return true;
  };
  const auto pairRun = [&](std::int64_t t, int worker) {
    const PairTask &task = tasks[static_cast<std::size_t>(t)];
    PairScratch &s = scratch[static_cast<std::size_t>(worker)];
    std::int64_t done = 0;
    if (sortedRows) {
      if (!s.sorted) s.sorted = std::make_unique<kernels::LevelSortedRows>(pixels);
      float joint[kernels::LevelSortedRows::kMaxBands];
      if (s.sorted->Measure(spectra.get(), stride, task.i, task.j, task.count, levels.data(), terms,
                            joint, stopCheck)) {
        for (int g = 0; g < task.count; ++g) store(task.i, task.j + g, joint[g]);
        done = task.count;
      }
    } else if (strategy == PairStrategy::kPlain) {
      for (int j = task.j; j < task.j + task.count && !control.stopping(); ++j) {
        if (!plainPair(s, task.i, j)) break;
        ++done;
      }
    } else {
      // A pair whose cells could reach 2^16 takes the 32-bit table.
      int js[kernels::JointTables16::kMaxTables];
      int n = 0;
      for (int j = task.j; j < task.j + task.count; ++j) {
        if (kernels::FitsSixteenBits(levels[static_cast<std::size_t>(task.i)],
                                     levels[static_cast<std::size_t>(j)])) {
          js[n++] = j;
        } else {
          if (!plainPair(s, task.i, j)) break;
          ++done;
        }
      }
      if (done + n == task.count && n > 0 && tablePairs(s, task.i, js, n)) done += n;
    }
    control.advance(done);
  };
  if (!ParallelPhases(threads,
                      {{N + termTasks + spectraTasks, setup},
                       {static_cast<std::int64_t>(tasks.size()), pairRun}},
                      &control))
    cancelled();
  // A pair left without a number although a band of it holds information
  // shares none that the measure can see: as far apart as bands get.
  if (!raw)
    FinishMatrix(
        Method::kMutualInformation, W, N, H, options.rateArtefacts, [](int, int) { return false; },
        out.reRated);
  return out;
}

Distances divergence(std::span<const RowBand> bands, const RunOptions &options,
                     std::int64_t alsoNeeded, int split, bool raw) {
  const int N = static_cast<int>(bands.size());
  const std::int64_t pairs = pairCount(N, split);
  const int threads = WorkersFor(options.workers, std::max<std::int64_t>(N, pairs));
  const std::int64_t cells = std::int64_t{N} * N;
  memory::Check(
      {{"a distance matrix of " + std::to_string(N) + " x " + std::to_string(N) + " floats", 1,
        cells * 4},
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
  const PairChunks chunks(N, threads, split);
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

  // Measures of part of the pairs are finished where they are all gathered.
  if (raw) return out;
  // The largest divergence is the same whatever order the pairs were measured in.
  FinishMatrix(
      Method::kDivergence, W, N, nullptr, options.rateArtefacts,
      [&](int i, int j) { return sameHistogram(distributions[i], distributions[j]); }, out.reRated);
  return out;
}

}  // namespace

}  // namespace corvane::detail

namespace corvane::tuning {

// The strategy rules sit beside the kernels they choose among.
using namespace corvane::detail;

PairStrategy ChoosePairStrategy(std::int64_t pixels, int bands) {
  if (kernels::ActiveDrainPath() == kernels::DrainPath::kScalar)
    return pixels < kScalarPlainPixels ? PairStrategy::kPlain : PairStrategy::kTables1;
  if (pixels <= kLevelSortedPixels && pixels * spectraStride(bands) <= kLevelSortedCopy)
    return PairStrategy::kLevelSorted;
  // One table a pass: on the scenes measured here from 100,000 pixels up, two
  // tables a pass were 5-10 % slower and four 30-50 %, the tables crowding
  // the bands out of the L2 cache.
  return PairStrategy::kTables1;
}

void ForcePairStrategy(PairStrategy strategy) { forcedStrategy.store(static_cast<int>(strategy)); }

PairStrategy PairStrategyFor(std::int64_t pixels, int bands) {
  const auto forced = static_cast<PairStrategy>(forcedStrategy.load());
  // The level-sorted rows count a level's pixels in 16 bits, whatever the bands.
  if (forced == PairStrategy::kAutomatic ||
      (forced == PairStrategy::kLevelSorted && pixels >= 65536))
    return ChoosePairStrategy(pixels, bands);
  return forced;
}

}  // namespace corvane::tuning

namespace corvane::detail {

Distances ComputeDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                           std::int64_t alsoNeeded, int split, bool raw) {
  try {
    raw = raw || split >= 0;
    return method == Method::kMutualInformation
               ? mutualInformation(bands, options, alsoNeeded, split, raw)
               : divergence(bands, options, alsoNeeded, split, raw);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory while measuring the band distances");
  }
}

}  // namespace corvane::detail
