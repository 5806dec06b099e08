// Histograms, entropy and divergence. Every probability, logarithm, partial
// sum and result is rounded to a float where it is stored, with double
// arithmetic in between: the band distances and the clustering's tie-breaks
// depend on exactly these roundings.
#include "measures/measures.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/mirelda.h"
#include "measures/band_histogram.h"
#include "measures/kernel_support.h"

namespace {

constexpr int kLevels = 256;  // values of an 8-bit sample

// One helper per refusal, so each message is spelled in one place.
void requireGrey8(const iImRecord &r) {
  if (r.isColour != 0 || r.isReal != 0) {
    std::printf("\nERROR en MakeSegmentVectorIm() - Necesita PGM\n\n");
    std::exit(-1);
  }
}

using kernels::lnFloat;

}  // namespace

void MakeSegmentVectorIm(int im, int x0, int y0, int w, int h, int *out) {
  const iImRecord &r = iImTable[im];
  requireGrey8(r);
  assert(x0 >= 0 && y0 >= 0 && w >= 0 && h >= 0 && w <= r.width - x0 && h <= r.height - y0);
  std::int64_t i = 0;
  for (int x = x0; x < x0 + w; ++x)
    for (int y = y0; y < y0 + h; ++y) out[i++] = r.rows[y][x];
}

void CheckHistogramInput(int im) {
  const iImRecord &r = iImTable[im];
  if (r.type != IM_PGM && r.type != IM_RPM) {
    std::printf("ERROR en 'HistogramIm()'. Funcion necesita imagen PGM/RGM\n");
    std::exit(-1);
  }
  // The same refusal as the copy through MakeSegmentVectorIm would give (a
  // float image ends here), without holding a copy of the whole image.
  requireGrey8(r);
}

void CheckEntropyInput(int im) {
  if (iImTable[im].type != IM_PGM) {
    std::printf("\nERROR en EntropyIm(): La imagen ha de ser PGM\n\n");
    std::exit(-1);
  }
  CheckHistogramInput(im);
}

void CheckJoinSizes(int first, int second) {
  const iImRecord &a = iImTable[first];
  const iImRecord &b = iImTable[second];
  if (b.width != a.width || b.height != a.height) {
    std::printf("\nERROR en JoinHistogramIm(): Las imagenes han de ser del mismo tamanyo\n\n");
    std::exit(-1);
  }
}

void HistogramIm(int im, int *hist, int bins) {
  CheckHistogramInput(im);
  const iImRecord &r = iImTable[im];
  assert(bins >= 1);
  int bin[kLevels];
  kernels::MakeBinTable(bins, bin);
  std::memset(hist, 0, sizeof(int) * static_cast<std::size_t>(bins));
  for (int y = 0; y < r.height; ++y) {
    const unsigned char *row = r.rows[y];
    for (int x = 0; x < r.width; ++x) ++hist[bin[row[x]]];
  }
}

void JoinHistogramIm(int first, int second, int *joint, int bins) {
  CheckJoinSizes(first, second);
  const iImRecord &a = iImTable[first];
  const iImRecord &b = iImTable[second];
  // Raw 8-bit values index the table.
  assert(bins >= kLevels);
  std::memset(joint, 0,
              sizeof(int) * static_cast<std::size_t>(bins) * static_cast<std::size_t>(bins));
  for (int y = 0; y < a.height; ++y) {
    const unsigned char *rowA = a.rows[y];
    const unsigned char *rowB = b.rows[y];
    for (int x = 0; x < a.width; ++x) ++joint[rowA[x] * bins + rowB[x]];
  }
}

float EntropyHist(const int *hist, int count) { return kernels::HistogramEntropy(hist, count); }

float EntropyIm(int im) {
  CheckEntropyInput(im);
  int hist[kLevels];
  HistogramIm(im, hist, kLevels);
  return EntropyHist(hist, kLevels);
}

float KLDivergenceHist(const int *P, const int *Q, int count) {
  // 64-bit sums: the same values as 32-bit ones wherever those do not overflow.
  std::int64_t sumP = 0, sumQ = 0;
  for (int i = 0; i < count; ++i) {
    sumP += P[i];
    sumQ += Q[i];
  }
  float D = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float p = static_cast<float>(static_cast<double>(P[i]) / static_cast<double>(sumP));
    const float q = static_cast<float>(static_cast<double>(Q[i]) / static_cast<double>(sumQ));
    // q first; an empty sum makes both not numbers, which both tests skip.
    if (q == 0.0f) continue;
    const double ratio = static_cast<double>(p) / static_cast<double>(q);
    if (!(ratio > 0.0)) continue;
    const float r = static_cast<float>(ratio);
    D = static_cast<float>(static_cast<double>(D) +
                           static_cast<double>(p) * static_cast<double>(lnFloat(r)));
  }
  return D;
}
