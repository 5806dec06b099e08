#include "measures/kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kernels {

namespace {

// The single-precision natural logarithm: widened, taken in double, rounded.
float lnFloat(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

// Below 2^24 every partial sum of integer counts is exact in a float.
constexpr std::int64_t kExactFloatTotal = std::int64_t{1} << 24;

}  // namespace

// ---------------------------------------------------------------------------
// Entropy terms and their float sum

EntropyTerms::EntropyTerms(float total, std::int64_t largestCount, const char *routine,
                           std::int64_t size)
    : total_(total), size_(std::max<std::int64_t>(1, std::min(size, largestCount + 1))) {
  table_.reset(new (std::nothrow) double[static_cast<std::size_t>(size_)]);
  if (!table_) {
    std::printf("\nERROR: out of memory in %s\n\n", routine);
    std::exit(-1);
  }
  table_[0] = 0.0;  // never asked for: empty cells are skipped
  for (std::int64_t c = 1; c < size_; ++c) table_[c] = Compute(total_, c);
}

double EntropyTerms::Compute(float total, std::int64_t count) {
  const float p = static_cast<float>(static_cast<double>(count) / static_cast<double>(total));
  return static_cast<double>(p) * static_cast<double>(lnFloat(p));
}

// ---------------------------------------------------------------------------
// Joint histogram

JointHistogram::JointHistogram(const char *routine) {
  // Zeroed once on first use; Drain leaves it zero after every pair.
  data_.reset(new (std::nothrow) Storage);
  if (!data_) {
    std::printf("\nERROR: out of memory in %s\n\n", routine);
    std::exit(-1);
  }
}

void JointHistogram::Free::operator()(Storage *s) const { delete s; }

void JointHistogram::Add(const iImRecord &first, const iImRecord &second) {
  zeroOnFirstUse();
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

namespace {

// Appends the non-empty counts of one block at `end` and returns the new end.
// Without branches: every count is written, only non-empty ones are kept.
std::int32_t *compactScalar(const std::int32_t *counts, std::int32_t *end) {
  for (int k = 0; k < JointHistogram::kBlock; ++k) {
    const std::int32_t c = counts[k];
    *end = c;
    end += c != 0;
  }
  return end;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_VECTOR_COMPACTION 1

// For each 8-bit mask of non-empty lanes, the lanes to gather, in order.
struct LanePicks {
  alignas(32) std::int32_t lanes[256][8];
  LanePicks() {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int k = 0; k < 8; ++k)
        if ((m >> k & 1) != 0) lanes[m][n++] = k;
      while (n < 8) lanes[m][n++] = 0;
    }
  }
};
const LanePicks kLanePicks;

// The same with AVX2, eight counts at a time; writes up to 8 counts past the
// returned end.
__attribute__((target("avx2,popcnt"))) std::int32_t *compactAvx2(const std::int32_t *counts,
                                                                 std::int32_t *end) {
  const __m256i zero = _mm256_setzero_si256();
  for (int half = 0; half < JointHistogram::kBlock; half += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts + half));
    const unsigned empty =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero))));
    const unsigned kept = ~empty & 0xFFu;
    const __m256i picks =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(kLanePicks.lanes[kept]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(end), _mm256_permutevar8x32_epi32(v, picks));
    end += _mm_popcnt_u32(kept);
  }
  return end;
}

bool processorHasAvx2() {
  __builtin_cpu_init();  // may run before the library's own initialisation
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
bool vectorCompaction = processorHasAvx2();
#else
bool vectorCompaction = false;
#endif

// Every touched block in ascending order, its flag cleared and its counts
// zeroed after compact() has copied the non-empty ones. Always inlined, so that
// in the AVX2 caller the vector compact() is inlined too.
template <typename Compact>
[[gnu::always_inline]] inline void drainWith(std::int32_t *cells, unsigned char *touched,
                                             Compact compact,
                                             void (*sink)(void *, const std::int32_t *, int),
                                             void *context) {
  // Room for a full vector store past the last kept count.
  std::int32_t chunk[JointHistogram::kChunk + 8];
  std::int32_t *end = chunk;
  for (int w = 0; w < JointHistogram::kCells / JointHistogram::kBlock / 8; ++w) {
    std::uint64_t flags;
    std::memcpy(&flags, touched + 8 * w, sizeof flags);
    if (flags == 0) continue;
    std::memset(touched + 8 * w, 0, 8);
    do {
      // Each flag is a byte holding 0 or 1, so the lowest set bit is a whole flag.
      const int block = w * 8 + std::countr_zero(flags) / 8;
      flags &= flags - 1;
      std::int32_t *counts = cells + block * JointHistogram::kBlock;
      end = compact(counts, end);
      std::memset(counts, 0, sizeof(std::int32_t) * JointHistogram::kBlock);
      if (end - chunk > JointHistogram::kChunk - JointHistogram::kBlock) {
        sink(context, chunk, static_cast<int>(end - chunk));
        end = chunk;
      }
    } while (flags != 0);
  }
  if (end != chunk) sink(context, chunk, static_cast<int>(end - chunk));
}

#ifdef CORVANE_VECTOR_COMPACTION
__attribute__((target("avx2,popcnt"))) void drainAvx2(std::int32_t *cells, unsigned char *touched,
                                                      void (*sink)(void *, const std::int32_t *,
                                                                   int),
                                                      void *context) {
  drainWith(cells, touched, compactAvx2, sink, context);
}
#endif

}  // namespace

void JointHistogram::UseVectorCompaction(bool use) {
#ifdef CORVANE_VECTOR_COMPACTION
  vectorCompaction = use && processorHasAvx2();
#else
  (void)use;
#endif
}

void JointHistogram::DrainChunks(ChunkSink sink, void *context) {
  zeroOnFirstUse();
#ifdef CORVANE_VECTOR_COMPACTION
  if (vectorCompaction) {
    drainAvx2(data_->counts, data_->touched, sink, context);
    return;
  }
#endif
  drainWith(data_->counts, data_->touched, compactScalar, sink, context);
}

float JointHistogram::FloatTotal() const {
  zeroOnFirstUse();
  float total = 0.0f;
  for (int w = 0; w < kFlagWords; ++w) {
    for (std::uint64_t flags = touchedWord(w); flags != 0; flags &= flags - 1) {
      const std::int32_t *counts = data_->counts + (w * 8 + std::countr_zero(flags) / 8) * kBlock;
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
  if (total == terms.total()) {
    histogram.Drain([&](const std::int32_t *counts, int n) {
      sum.AddEach(static_cast<std::size_t>(n), [&](std::size_t k) { return terms(counts[k]); });
    });
  } else {
    histogram.Drain([&](const std::int32_t *counts, int n) {
      sum.AddEach(static_cast<std::size_t>(n),
                  [&](std::size_t k) { return EntropyTerms::Compute(total, counts[k]); });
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

// With one pixel count for both bands, a bin's term depends only on its two
// counts; small counts are the common case on small bands, so their terms
// are kept per thread instead of taking two logarithms per bin and pair.
class DivergenceTermCache {
 public:
  static constexpr int kCounts = 64;

  // The term of counts (a, b), both below kCounts, of histograms summing to `sum`.
  double term(std::int64_t sum, int a, int b, float p, float q) {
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

 private:
  std::int64_t sum_ = -1;
  bool known_[kCounts * kCounts] = {};
  double terms_[kCounts * kCounts];
};

thread_local DivergenceTermCache termCache;

}  // namespace

void KLDivergences(const Distribution &A, const Distribution &B, float *ab, float *ba) {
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
      if (sameSum && a < kCounts && b < kCounts) {
        t1 = termCache.term(A.sum, a, b, p, q);
        t2 = termCache.term(A.sum, b, a, q, p);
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
