// The band distance matrices of the loaded bands: the measures' refusals in
// the order the program has always met them, then the core's matrices.
#include "clustering/matrices.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/corvane.h"
#include "core/program.h"
#include "imagelib/mirelda.h"
#include "measures/measures.h"

float *bandEntropy = nullptr;
float *divergenceMatrix = nullptr;

namespace {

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

std::size_t cells(int N) { return static_cast<std::size_t>(N) * static_cast<std::size_t>(N); }

std::vector<corvane::program::RowBand> rowBandsOf(const int *bandIm, int N) {
  std::vector<corvane::program::RowBand> bands(static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    const iImRecord &r = iImTable[bandIm[i]];
    bands[static_cast<std::size_t>(i)] = {r.rows, r.height, r.width};
  }
  return bands;
}

void checkBands(const int *bandIm, int N, corvane::Method method) {
  if (method == corvane::Method::kMutualInformation) {
    // Every band's entropy comes before any pair, and of the pairs in
    // row-major order those with band 0 come first, so the first pair of
    // different sizes is band 0 with the first band whose size differs.
    for (int i = 0; i < N; ++i) CheckEntropyInput(bandIm[i]);
    for (int j = 1; j < N; ++j) CheckJoinSizes(bandIm[0], bandIm[j]);
  } else {
    // Each band's histogram is taken once, in band order.
    for (int i = 0; i < N; ++i) CheckHistogramInput(bandIm[i]);
  }
}

// The core's matrix of the loaded bands, after the refusals; the program's
// own copies of it (alsoNeeded bytes) count in the memory check.
corvane::Distances MeasureBands(const int *bandIm, int N, corvane::Method method, int workers,
                                const char *routine) {
  const std::int64_t alsoNeeded = 2 * static_cast<std::int64_t>(cells(N)) * 4;
  checkBands(bandIm, N, method);
  try {
    corvane::RunOptions options;
    options.workers = workers;
    return corvane::program::RowDistances(rowBandsOf(bandIm, N), method, options, alsoNeeded);
  } catch (const corvane::Error &e) {
    std::printf("\nERROR in %s: %s\n\n", routine, e.what());
    std::exit(-1);
  }
}

}  // namespace

float MutualInformationIm(int i, int imI, int j, int imJ) {
  std::vector<int> joint(256 * 256);
  JoinHistogramIm(imI, imJ, joint.data(), 256);
  const double s = static_cast<double>(bandEntropy[i]) + static_cast<double>(bandEntropy[j]);
  const float jointEntropy = EntropyHist(joint.data(), 256 * 256);
  return static_cast<float>(s - static_cast<double>(jointEntropy));
}

BandMatrices BuildFenmarMatrix(const int *bandIm, int N, int workers) {
  assert(N >= 1);
  const corvane::Distances d =
      MeasureBands(bandIm, N, corvane::Method::kMutualInformation, workers, "BuildFenmarMatrix");
  bandEntropy = allocArray<float>(static_cast<std::size_t>(N), "BuildFenmarMatrix");
  std::memcpy(bandEntropy, d.entropies.data(), sizeof(float) * static_cast<std::size_t>(N));
  float *W = allocArray<float>(cells(N), "BuildFenmarMatrix");
  float *W0 = allocArray<float>(cells(N), "BuildFenmarMatrix");
  std::memcpy(W, d.matrix.data(), sizeof(float) * cells(N));
  std::memcpy(W0, d.matrix.data(), sizeof(float) * cells(N));
  return {W, W0};
}

BandMatrices BuildFendorMatrix(const int *bandIm, int N, int workers) {
  assert(N >= 1);
  const corvane::Distances d =
      MeasureBands(bandIm, N, corvane::Method::kDivergence, workers, "BuildFendorMatrix");
  divergenceMatrix = allocArray<float>(cells(N), "BuildFendorMatrix");
  float *W0 = allocArray<float>(cells(N), "BuildFendorMatrix");
  std::memcpy(divergenceMatrix, d.matrix.data(), sizeof(float) * cells(N));
  std::memcpy(W0, d.matrix.data(), sizeof(float) * cells(N));
  return {divergenceMatrix, W0};
}
