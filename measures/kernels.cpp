#include "measures/kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace kernels {

namespace {

// The single-precision natural logarithm: widened, taken in double, rounded.
float lnFloat(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

// Below 2^24 every partial sum of integer counts is exact in a float.
constexpr std::int64_t kExactFloatTotal = std::int64_t{1} << 24;

// float(H - t) in double, the plain rule.
float plainStep(float H, double t) { return static_cast<float>(static_cast<double>(H) - t); }

// A double in [2^e, 2^(e+1)) for a normal float exponent e lies exactly halfway
// between two floats when its 29 mantissa bits below a float's are 100...0.
bool halfwayBetweenFloats(double y) {
  std::uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  constexpr std::uint64_t kLow = (std::uint64_t{1} << 29) - 1;
  return (bits & kLow) == (std::uint64_t{1} << 28);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entropy terms and their float sum

EntropyTerms::EntropyTerms(float total, std::int64_t largestCount, std::int64_t size)
    : total_(total), size_(std::max<std::int64_t>(1, std::min(size, largestCount + 1))) {
  table_ = std::make_unique<double[]>(static_cast<std::size_t>(size_));
  table_[0] = 0.0;  // never asked for: empty cells are skipped
  for (std::int64_t c = 1; c < size_; ++c) table_[c] = Compute(total_, c);
}

double EntropyTerms::Compute(float total, std::int64_t count) {
  const float p = static_cast<float>(static_cast<double>(count) / static_cast<double>(total));
  return static_cast<double>(p) * static_cast<double>(lnFloat(p));
}

void EntropySum::Add(const double *terms, std::size_t n) {
  std::size_t k = 0;
  while (k < n) {
    if (!(H_ >= FLT_MIN && H_ <= FLT_MAX)) {
      // Zero, subnormal or not finite: no fixed spacing to round to.
      H_ = plainStep(H_, terms[k++]);
      continue;
    }
    int exponent;
    std::frexp(H_, &exponent);  // H = m * 2^exponent, m in [0.5, 1)
    const double lo = std::ldexp(1.0, exponent - 1);
    const double hi = std::ldexp(1.0, exponent);
    const double C = std::ldexp(1.5, exponent + 28);  // its double spacing is H's float spacing
    double S = static_cast<double>(H_) + C;           // exact
    double H = static_cast<double>(H_);
    for (; k < n; ++k) {
      const double t = terms[k];
      const double next = S - t;  // C + (H - t) rounded once to H's float spacing
      const double rounded = next - C;  // exact
      // Fall back when the plain rule's double lands on a tie, or the sum
      // leaves the binade (then the spacing changes): rounded > lo makes sure
      // that H - t did not fall below it.
      if (halfwayBetweenFloats(H - t) || !(rounded > lo) || !(rounded < hi)) break;
      S = next;
      H = rounded;
    }
    H_ = static_cast<float>(H);  // exact: a float of this binade
    if (k < n) H_ = plainStep(H_, terms[k++]);
  }
}

// ---------------------------------------------------------------------------
// Joint histogram

JointHistogram::JointHistogram(const char *routine) {
  // Zeroed once here; Drain leaves it zero after every pair.
  void *block = std::calloc(1, sizeof(Storage));
  if (block == nullptr) {
    std::printf("\nERROR: out of memory in %s\n\n", routine);
    std::exit(-1);
  }
  data_.reset(static_cast<Storage *>(block));
}

void JointHistogram::Free::operator()(Storage *s) const { std::free(s); }

void JointHistogram::Add(const iImRecord &first, const iImRecord &second) {
  std::int32_t *counts = data_->counts;
  unsigned char *touched = data_->touched;
  const int width = first.width;
  for (int y = 0; y < first.height; ++y) {
    const unsigned char *a = first.rows[y];
    const unsigned char *b = second.rows[y];
    int x = 0;
    // Four pixels a step keep more increments in flight.
    for (; x + 4 <= width; x += 4) {
      const unsigned c0 = (unsigned{a[x]} << 8) | b[x];
      const unsigned c1 = (unsigned{a[x + 1]} << 8) | b[x + 1];
      const unsigned c2 = (unsigned{a[x + 2]} << 8) | b[x + 2];
      const unsigned c3 = (unsigned{a[x + 3]} << 8) | b[x + 3];
      ++counts[c0];
      touched[c0 / kBlock] = 1;
      ++counts[c1];
      touched[c1 / kBlock] = 1;
      ++counts[c2];
      touched[c2 / kBlock] = 1;
      ++counts[c3];
      touched[c3 / kBlock] = 1;
    }
    for (; x < width; ++x) {
      const unsigned c = (unsigned{a[x]} << 8) | b[x];
      ++counts[c];
      touched[c / kBlock] = 1;
    }
  }
}

float JointHistogram::FloatTotal() const {
  float total = 0.0f;
  for (int w = 0; w < kFlagWords; ++w) {
    for (std::uint64_t flags = touchedWord(w); flags != 0; flags &= flags - 1) {
      const std::int32_t *counts =
          data_->counts + (w * 8 + std::countr_zero(flags) / 8) * kBlock;
      for (int k = 0; k < kBlock; ++k)
        if (counts[k] != 0)
          total = static_cast<float>(static_cast<double>(total) + static_cast<double>(counts[k]));
    }
  }
  return total;
}

float JointEntropy(JointHistogram &histogram, const iImRecord &first, const iImRecord &second,
                   const EntropyTerms &terms) {
  histogram.Add(first, second);
  const std::int64_t pixels =
      static_cast<std::int64_t>(first.width) * static_cast<std::int64_t>(first.height);
  const float total =
      pixels <= kExactFloatTotal ? static_cast<float>(pixels) : histogram.FloatTotal();
  EntropySum sum;
  double chunkTerms[JointHistogram::kChunk];
  if (total == terms.total()) {
    histogram.Drain([&](const std::int32_t *counts, int n) {
      for (int k = 0; k < n; ++k) chunkTerms[k] = terms(counts[k]);
      sum.Add(chunkTerms, static_cast<std::size_t>(n));
    });
  } else {
    histogram.Drain([&](const std::int32_t *counts, int n) {
      for (int k = 0; k < n; ++k) chunkTerms[k] = EntropyTerms::Compute(total, counts[k]);
      sum.Add(chunkTerms, static_cast<std::size_t>(n));
    });
  }
  return sum.value();
}

// ---------------------------------------------------------------------------
// Divergence

void MakeDistribution(const int *hist, Distribution *out) {
  std::int64_t sum = 0;
  for (int k = 0; k < 256; ++k) sum += hist[k];
  std::memset(out->positive, 0, sizeof out->positive);
  for (int k = 0; k < 256; ++k) {
    const float p = static_cast<float>(static_cast<double>(hist[k]) / static_cast<double>(sum));
    out->p[k] = p;
    if (p > 0.0f) out->positive[k / 64] |= std::uint64_t{1} << (k % 64);
  }
}

float KLDivergence(const Distribution &P, const Distribution &Q) {
  // KLDivergenceHist skips a bin when q is 0, then when p / q is not above 0:
  // what is left are the bins where both probabilities are above 0 (a histogram
  // summing to 0 has none, its probabilities being 0 / 0).
  float D = 0.0f;
  for (int w = 0; w < 4; ++w) {
    for (std::uint64_t bits = P.positive[w] & Q.positive[w]; bits != 0; bits &= bits - 1) {
      const int k = w * 64 + std::countr_zero(bits);
      const float p = P.p[k];
      const float r =
          static_cast<float>(static_cast<double>(p) / static_cast<double>(Q.p[k]));
      D = static_cast<float>(static_cast<double>(D) +
                             static_cast<double>(p) * static_cast<double>(lnFloat(r)));
    }
  }
  return D;
}

}  // namespace kernels
