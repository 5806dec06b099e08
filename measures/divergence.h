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

// With one pixel count for both bands, a bin's term depends only on its two
// counts; small counts are the common case on small bands, so their terms are
// kept, one cache a thread, instead of taking two logarithms per bin and pair.
class DivergenceTermCache {
 public:
  static constexpr int kCounts = 64;

  // The term of counts (a, b), both below kCounts, of histograms summing to
  // `sum`, whose probabilities are p and q.
  double term(std::int64_t sum, int a, int b, float p, float q);

 private:
  std::int64_t sum_ = -1;
  bool known_[kCounts * kCounts] = {};
  double terms_[kCounts * kCounts];
};

// KLDivergenceHist(A, B, 256) and KLDivergenceHist(B, A, 256) of the
// histograms behind the two distributions, with the calling thread's cache.
void KLDivergences(const Distribution &A, const Distribution &B, DivergenceTermCache &cache,
                   float *ab, float *ba);

}  // namespace kernels

#endif  // CORVANE_MEASURES_DIVERGENCE_H_
