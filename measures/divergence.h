// The Kullback-Leibler divergences of two band histograms, both directions
// in one pass, as KLDivergenceHist gives them, to the bit.
#ifndef CORVANE_MEASURES_DIVERGENCE_H_
#define CORVANE_MEASURES_DIVERGENCE_H_

#include <cstdint>

namespace kernels {

// A band's 256-bin histogram as KLDivergenceHist reads it: the float
// probability of every bin and a bit per bin whose probability is above 0.
// The counts and their sum ride along: two bands of one pixel count share
// every term of a bin whose two counts are small (see KLDivergences).
struct Distribution {
  float p[256];
  std::uint64_t positive[4];
  int count[256];
  std::int64_t sum;
};
void MakeDistribution(const int *hist, Distribution *out);

// KLDivergenceHist(A, B, 256) and KLDivergenceHist(B, A, 256) of the
// histograms behind the two distributions.
void KLDivergences(const Distribution &A, const Distribution &B, float *ab, float *ba);

}  // namespace kernels

#endif  // CORVANE_MEASURES_DIVERGENCE_H_
