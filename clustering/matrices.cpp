// Band distance matrices. Method 1 (Fenmar): d = (1 - sqrt(2 I / (Hi + Hj)))^2
// from the band entropies and their mutual information I. Method 2 (Fendor):
// the symmetric Kullback-Leibler divergence of the 256-bin histograms, divided
// by the largest one. Every stored value is a float; the arithmetic between
// stores is double.
#include "clustering/matrices.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

}  // namespace

float MutualInformationIm(int i, int imI, int j, int imJ) {
  IntBuffer joint(allocArray<int>(kJointCells, "MutualInformationIm"));
  JoinHistogramIm(imI, imJ, joint.get(), kLevels);
  const double s = static_cast<double>(bandEntropy[i]) + static_cast<double>(bandEntropy[j]);
  const float jointEntropy = EntropyHist(joint.get(), kJointCells);
  return static_cast<float>(s - static_cast<double>(jointEntropy));
}

BandMatrices BuildFenmarMatrix(const int *bandIm, int N) {
  assert(N >= 1);
  bandEntropy = allocArray<float>(static_cast<std::size_t>(N), "BuildFenmarMatrix");
  float *W = allocArray<float>(cells(N), "BuildFenmarMatrix");
  // Every entropy first, in band order, so a band that is not 8-bit grey is
  // refused before any pair is measured.
  for (int i = 0; i < N; ++i) {
    bandEntropy[i] = EntropyIm(bandIm[i]);
    for (int j = 0; j < N; ++j) W[at(N, i, j)] = 0.0f;
  }
  for (int i = 0; i < N - 1; ++i) {
    for (int j = i + 1; j < N; ++j) {
      const float S = static_cast<float>(static_cast<double>(bandEntropy[j]) +
                                         static_cast<double>(bandEntropy[i]));
      const float I = MutualInformationIm(i, bandIm[i], j, bandIm[j]);
      // A negative I (the band entropies are binned, the joint one is not) or
      // two bands of entropy 0 give no number; the pair stays NaN, and the
      // merge loop never picks it.
      const double q = std::sqrt(static_cast<double>(I) * 2.0 / static_cast<double>(S));
      const float t = static_cast<float>(1.0 - q);
      const float d = static_cast<float>(static_cast<double>(t) * static_cast<double>(t));
      W[at(N, i, j)] = d;
      W[at(N, j, i)] = d;
    }
  }
  float *W0 = allocArray<float>(cells(N), "BuildFenmarMatrix");
  std::memcpy(W0, W, sizeof(float) * cells(N));
  return {W, W0};
}

BandMatrices BuildFendorMatrix(const int *bandIm, int N) {
  assert(N >= 1);
  divergenceMatrix = allocArray<float>(cells(N), "BuildFendorMatrix");
  float *W = divergenceMatrix;
  float *W0 = allocArray<float>(cells(N), "BuildFendorMatrix");
  // Each band's histogram once, in band order: the same counts, and the same
  // band refused first, as taking them anew pair by pair.
  IntBuffer hist(allocArray<int>(kLevels * static_cast<std::size_t>(N), "BuildFendorMatrix"));
  const auto histogramOf = [&hist](int i) {
    return hist.get() + kLevels * static_cast<std::size_t>(i);
  };
  for (int i = 0; i < N; ++i) HistogramIm(bandIm[i], histogramOf(i), kLevels);

  float M = 0.0f;
  for (int i = 0; i < N; ++i) {
    const std::size_t ii = at(N, i, i);
    W[ii] = 0.0f;
    W0[ii] = 0.0f;
    const int *A = histogramOf(i);
    for (int j = i + 1; j < N; ++j) {
      const int *B = histogramOf(j);
      float &w = W[at(N, i, j)];
      w = KLDivergenceHist(A, B, kLevels);
      w = static_cast<float>(static_cast<double>(KLDivergenceHist(B, A, kLevels)) +
                             static_cast<double>(w));
      if (w > M) M = w;
    }
  }
  hist.reset();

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
