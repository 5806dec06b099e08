// Band distance matrices. Method 1 (Fenmar): d = (1 - sqrt(2 I / (Hi + Hj)))^2
// from the band entropies and their mutual information I. Method 2 (Fendor):
// the symmetric Kullback-Leibler divergence of the 256-bin histograms, divided
// by the largest one. Every stored value is a float; the arithmetic between
// stores is double.
#include "clustering/matrices.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clustering/workers.h"
#include "imagelib/mirelda.h"
#include "measures/kernels.h"
#include "measures/measures.h"

float *bandEntropy = nullptr;
float *divergenceMatrix = nullptr;

namespace {

constexpr int kLevels = 256;
constexpr int kJointCells = kLevels * kLevels;

// Arrays are taken whole from the heap with std::malloc; without one the run
// cannot go on, so a failure ends the program like the measures' refusals do.
template <typename T>
T *allocArray(std::size_t count, const char *routine) {
  void *block = std::malloc(sizeof(T) * (count == 0 ? 1 : count));
  if (block == nullptr) {
    std::printf("\nERROR: out of memory in %s\n\n", routine);
    std::exit(-1);
  }
  return static_cast<T *>(block);
}

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using IntBuffer = std::unique_ptr<int[], FreeDeleter>;

std::size_t cells(int N) { return static_cast<std::size_t>(N) * static_cast<std::size_t>(N); }

// Entry (i, j) of a row-major N x N matrix.
std::size_t at(int N, int i, int j) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(N) + static_cast<std::size_t>(j);
}

std::int64_t pairCount(int N) {
  return static_cast<std::int64_t>(N) * static_cast<std::int64_t>(N - 1) / 2;
}

// The pairs i < j in row-major order, cut into runs handed out as tasks: runs
// of one row's pairs keep that row's band in the cache, and many runs per
// worker keep the last ones short.
class PairChunks {
 public:
  PairChunks(int N, int workers)
      : N_(N), size_(std::max<std::int64_t>(1, pairCount(N) / (std::int64_t{workers} * 64))) {}

  std::int64_t count() const { return (pairCount(N_) + size_ - 1) / size_; }

  template <typename Visit>
  void forEach(std::int64_t chunk, Visit &&visit) const {
    std::int64_t k = chunk * size_;
    const std::int64_t end = std::min(k + size_, pairCount(N_));
    // Row i holds the pairs from rowStart(i) on, N - 1 - i of them.
    int i = 0;
    std::int64_t rowStart = 0;
    while (rowStart + (N_ - 1 - i) <= k) rowStart += N_ - 1 - i++;
    int j = i + 1 + static_cast<int>(k - rowStart);
    for (; k < end; ++k) {
      visit(i, j);
      if (++j == N_) {
        ++i;
        j = i + 1;
      }
    }
  }

 private:
  int N_;
  std::int64_t size_;
};

}  // namespace

float MutualInformationIm(int i, int imI, int j, int imJ) {
  IntBuffer joint(allocArray<int>(kJointCells, "MutualInformationIm"));
  JoinHistogramIm(imI, imJ, joint.get(), kLevels);
  const double s = static_cast<double>(bandEntropy[i]) + static_cast<double>(bandEntropy[j]);
  const float jointEntropy = EntropyHist(joint.get(), kJointCells);
  return static_cast<float>(s - static_cast<double>(jointEntropy));
}

BandMatrices BuildFenmarMatrix(const int *bandIm, int N, int workers) {
  assert(N >= 1);
  bandEntropy = allocArray<float>(static_cast<std::size_t>(N), "BuildFenmarMatrix");
  float *W = allocArray<float>(cells(N), "BuildFenmarMatrix");
  std::memset(W, 0, sizeof(float) * cells(N));
  // The refusals first, in the order a one-pair-at-a-time build meets them:
  // every band's entropy comes before any pair, and of the pairs in row-major
  // order those with band 0 come first, so the first pair of different sizes
  // is band 0 with the first band whose size differs from it.
  for (int i = 0; i < N; ++i) CheckEntropyInput(bandIm[i]);
  for (int j = 1; j < N; ++j) CheckJoinSizes(bandIm[0], bandIm[j]);

  // Band 0's size is every band's; the float total of a joint histogram is
  // its pixel count wherever every partial sum is exact, and the kernel works
  // out any other total itself.
  const iImRecord &first = iImTable[bandIm[0]];
  const std::int64_t pixels =
      static_cast<std::int64_t>(first.width) * static_cast<std::int64_t>(first.height);
  const std::int64_t pairs = pairCount(N);
  const int threads = WorkersFor(workers, std::max<std::int64_t>(N, pairs));
  // The table of entropy terms is filled on the workers, next to the entropies.
  kernels::EntropyTerms terms(static_cast<float>(pixels), pairs > 0 ? pixels : 0,
                              "BuildFenmarMatrix", kernels::EntropyTerms::kDefaultSize, false);
  constexpr std::int64_t kTermsPerTask = 4096;
  const std::int64_t termTasks = (terms.size() + kTermsPerTask - 1) / kTermsPerTask;
  std::vector<kernels::JointHistogram> histograms;
  histograms.reserve(static_cast<std::size_t>(threads));
  for (int w = 0; w < threads && pairs > 0; ++w) histograms.emplace_back("BuildFenmarMatrix");
  const PairChunks chunks(N, threads);

  // Every entropy and term, then every pair, on the same threads.
  const auto entropy = [&](std::int64_t t, int) {
    if (t < N)
      bandEntropy[t] = EntropyIm(bandIm[t]);
    else
      terms.Fill((t - N) * kTermsPerTask, (t - N + 1) * kTermsPerTask);
  };
  const auto pairRun = [&](std::int64_t chunk, int worker) {
    chunks.forEach(chunk, [&](int i, int j) {
      const float S = static_cast<float>(static_cast<double>(bandEntropy[j]) +
                                         static_cast<double>(bandEntropy[i]));
      // What MutualInformationIm gives, from the kernel's joint entropy.
      const double s = static_cast<double>(bandEntropy[i]) + static_cast<double>(bandEntropy[j]);
      const float jointEntropy =
          kernels::JointEntropy(histograms[static_cast<std::size_t>(worker)], iImTable[bandIm[i]],
                                iImTable[bandIm[j]], terms);
      const float I = static_cast<float>(s - static_cast<double>(jointEntropy));
      // A negative I (the band entropies are binned, the joint one is not) or
      // two bands of entropy 0 give no number; the pair stays NaN, and the
      // merge loop never picks it.
      const double q = std::sqrt(static_cast<double>(I) * 2.0 / static_cast<double>(S));
      const float t = static_cast<float>(1.0 - q);
      const float d = static_cast<float>(static_cast<double>(t) * static_cast<double>(t));
      W[at(N, i, j)] = d;
      W[at(N, j, i)] = d;
    });
  };
  ParallelPhases(threads, {{N + termTasks, entropy}, {chunks.count(), pairRun}});
  float *W0 = allocArray<float>(cells(N), "BuildFenmarMatrix");
  std::memcpy(W0, W, sizeof(float) * cells(N));
  return {W, W0};
}

BandMatrices BuildFendorMatrix(const int *bandIm, int N, int workers) {
  assert(N >= 1);
  divergenceMatrix = allocArray<float>(cells(N), "BuildFendorMatrix");
  float *W = divergenceMatrix;
  float *W0 = allocArray<float>(cells(N), "BuildFendorMatrix");
  // Each band's histogram once: the same counts as taking them anew pair by
  // pair, and band order is the order in which those histograms would meet an
  // unsuitable band.
  for (int i = 0; i < N; ++i) CheckHistogramInput(bandIm[i]);
  std::unique_ptr<kernels::Distribution[], FreeDeleter> distributions(
      allocArray<kernels::Distribution>(static_cast<std::size_t>(N), "BuildFendorMatrix"));
  for (int i = 0; i < N; ++i) {
    W[at(N, i, i)] = 0.0f;
    W0[at(N, i, i)] = 0.0f;
  }
  const std::int64_t pairs = pairCount(N);
  const int threads = WorkersFor(workers, std::max<std::int64_t>(N, pairs));
  const PairChunks chunks(N, threads);
  // Every histogram, then every pair, on the same threads.
  const auto histogram = [&](std::int64_t i, int) {
    int hist[kLevels];
    HistogramIm(bandIm[i], hist, kLevels);
    kernels::MakeDistribution(hist, &distributions[i]);
  };
  const auto pairRun = [&](std::int64_t chunk, int) {
    chunks.forEach(chunk, [&](int i, int j) {
      float ab, ba;
      kernels::KLDivergences(distributions[i], distributions[j], &ab, &ba);
      W[at(N, i, j)] = static_cast<float>(static_cast<double>(ba) + static_cast<double>(ab));
    });
  };
  ParallelPhases(threads, {{N, histogram}, {chunks.count(), pairRun}});
  distributions.reset();

  // The largest divergence is the same whatever order the pairs were measured in.
  float M = 0.0f;
  for (int i = 0; i < N - 1; ++i)
    for (int j = i + 1; j < N; ++j)
      if (W[at(N, i, j)] > M) M = W[at(N, i, j)];

  for (int i = 0; i < N - 1; ++i) {
    for (int j = i + 1; j < N; ++j) {
      const std::size_t ij = at(N, i, j);
      const std::size_t ji = at(N, j, i);
      // With no positive divergence (every histogram alike) nothing is
      // divided: the bands read as distance 0 rather than 0 / 0.
      const float d =
          M > 0.0f ? static_cast<float>(static_cast<double>(W[ij]) / static_cast<double>(M)) : 0.0f;
      W[ij] = d;
      W[ji] = d;
      W0[ij] = d;
      W0[ji] = d;
    }
  }
  return {W, W0};
}
