#include "measures/divergence.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "measures/kernel_support.h"

namespace kernels {

void MakeDistribution(const int *hist, Distribution *out) {
  std::int64_t sum = 0;
  for (int k = 0; k < 256; ++k) sum += hist[k];
  std::memset(out->positive, 0, sizeof out->positive);
  out->sum = sum;
  for (int k = 0; k < 256; ++k) {
    const float p = static_cast<float>(static_cast<double>(hist[k]) / static_cast<double>(sum));
    out->p[k] = p;
    out->count[k] = hist[k];
    if (p > 0.0f) out->positive[k / 64] |= std::uint64_t{1} << (k % 64);
  }
}

namespace {

// p * ln(p / q), each quotient and logarithm rounded to float where
// KLDivergenceHist rounds it.
double divergenceTerm(float p, float q) {
  const float r = static_cast<float>(static_cast<double>(p) / static_cast<double>(q));
  return static_cast<double>(p) * static_cast<double>(lnFloat(r));
}

}  // namespace

double DivergenceTermCache::term(std::int64_t sum, int a, int b, float p, float q) {
  if (sum != sum_) {
    std::memset(known_, 0, sizeof known_);
    sum_ = sum;
  }
  const int k = a * kCounts + b;
  if (!known_[k]) {
    terms_[k] = divergenceTerm(p, q);
    known_[k] = true;
  }
  return terms_[k];
}

void KLDivergences(const Distribution &A, const Distribution &B, DivergenceTermCache &cache,
                   float *ab, float *ba) {
  // KLDivergenceHist skips a bin when q is 0, then when p / q is not above 0:
  // what is left are the bins where both probabilities are above 0 (a
  // histogram summing to 0 has none, its probabilities being 0 / 0). The same
  // bins serve both directions: two independent sums side by side.
  const bool sameSum = A.sum == B.sum;
  constexpr int kCounts = DivergenceTermCache::kCounts;
  float D1 = 0.0f, D2 = 0.0f;
  for (int w = 0; w < 4; ++w) {
    for (std::uint64_t bits = A.positive[w] & B.positive[w]; bits != 0; bits &= bits - 1) {
      const int k = w * 64 + std::countr_zero(bits);
      const float p = A.p[k], q = B.p[k];
      const int a = A.count[k], b = B.count[k];
      double t1, t2;
      if (sameSum && static_cast<unsigned>(a) < kCounts && static_cast<unsigned>(b) < kCounts) {
        t1 = cache.term(A.sum, a, b, p, q);
        t2 = cache.term(A.sum, b, a, q, p);
      } else {
        t1 = divergenceTerm(p, q);
        t2 = divergenceTerm(q, p);
      }
      D1 = static_cast<float>(static_cast<double>(D1) + t1);
      D2 = static_cast<float>(static_cast<double>(D2) + t2);
    }
  }
  *ab = D1;
  *ba = D2;
}

}  // namespace kernels
