#include "measures/kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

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
                           std::int64_t size, bool fill)
    : total_(total),
      size_(
          std::max<std::int64_t>(1, std::min({size, largestCount + 1, std::int64_t{INT32_MAX}}))) {
  table_.reset(new (std::nothrow) double[static_cast<std::size_t>(size_)]);
  if (!table_) {
    std::printf("\nERROR: out of memory in %s\n\n", routine);
    std::exit(-1);
  }
  if (fill) Fill(0, size_);
}

void EntropyTerms::Fill(std::int64_t begin, std::int64_t end) {
  for (std::int64_t c = std::max<std::int64_t>(begin, 0); c < std::min(end, size_); ++c)
    table_[c] = c == 0 ? 0.0 : Compute(total_, c);  // an empty cell adds nothing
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
#define CORVANE_AVX2_KERNELS 1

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

#ifdef CORVANE_AVX2_KERNELS
__attribute__((target("avx2,popcnt"))) void drainAvx2(std::int32_t *cells, unsigned char *touched,
                                                      void (*sink)(void *, const std::int32_t *,
                                                                   int),
                                                      void *context) {
  drainWith(cells, touched, compactAvx2, sink, context);
}
#endif

}  // namespace

void JointHistogram::UseVectorCompaction(bool use) {
#ifdef CORVANE_AVX2_KERNELS
  vectorCompaction = use && processorHasAvx2();
#else
  (void)use;
#endif
}

void JointHistogram::DrainChunks(ChunkSink sink, void *context) {
  zeroOnFirstUse();
#ifdef CORVANE_AVX2_KERNELS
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

// ---------------------------------------------------------------------------
// The entropy's running sum, a block of terms at a time

namespace {

constexpr std::size_t kSumBlock = 16;

// Binade [lo, 2 lo) of the running sum, lo = 2^e. A double sum with
// C = 1.5 * 2^(e+29) added rounds to the binade's float spacing, 2^(e-23),
// and C + lo is exact.
struct Binade {
  double lo, C, CplusLo;
};

// Where a block's terms come from: an array of terms, or counts whose terms
// are looked up in a table (counts at or above its size fail the block and
// are worked out one by one on the way term by term).
struct TermArray {
  const double *t;
  double operator()(std::size_t k) const { return t[k]; }
};
struct CountTerms {
  const std::int32_t *counts;
  const EntropyTerms *terms;
  double operator()(std::size_t k) const { return (*terms)(counts[k]); }
};

// Adds to m (the sum in spacings) the blocks of terms from `k` on, one after
// another for as long as each keeps the sum inside the binade, and returns
// how many it took. A term t moves a sum of the binade by the spacings of
// float(lo - t) - lo, provided t is at most 0 (not NaN) and lo - t does not
// land halfway between two floats; any step that would reach the binade's end
// shows in the block's total. A block of whole spacings adds up exactly in any
// order.
template <typename Source>
std::size_t takeBlocksScalar(const Source &source, std::size_t k, std::size_t blocks,
                             const Binade &b, double perSpacing, double &m) {
  std::size_t taken = 0;
  for (; taken < blocks; ++taken, k += kSumBlock) {
    bool ok = true;
    double sum = 0.0;
    for (std::size_t q = k; q < k + kSumBlock; ++q) {
      double t;
      if constexpr (std::is_same_v<Source, CountTerms>) {
        const std::int32_t c = source.counts[q];
        // As unsigned, so that a count that wrapped past 2^31 is not in the table either.
        const bool known =
            static_cast<std::uint32_t>(c) < static_cast<std::uint32_t>(source.terms->size());
        ok &= known;
        t = source.terms->table()[known ? c : 0];
      } else {
        t = source.t[q];
      }
      const double y = b.lo - t;
      ok &= (t <= 0.0) & !EntropySum::HalfwayBetweenFloats(y);
      sum += (y + b.C) - b.CplusLo;
    }
    const double next = m + sum * perSpacing;
    if (!ok || !(next < 0x1p24)) break;
    m = next;
  }
  return taken;
}

#ifdef CORVANE_AVX2_KERNELS
// The sum of four double lanes.
__attribute__((target("avx2"))) inline double laneSum(__m256d v) {
  const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// The steps of four terms in spacings, as doubles; `bad` gains the lanes the
// steps cannot take (see takeBlocksScalar).
struct Avx2Binade {
  __m256d lo, C, CplusLo, twoLo, zero;
  __m256i lowBits, halfway;
  __attribute__((target("avx2"))) explicit Avx2Binade(const Binade &b)
      : lo(_mm256_set1_pd(b.lo)),
        C(_mm256_set1_pd(b.C)),
        CplusLo(_mm256_set1_pd(b.CplusLo)),
        twoLo(_mm256_set1_pd(2.0 * b.lo)),
        zero(_mm256_setzero_pd()),
        lowBits(_mm256_set1_epi64x((std::int64_t{1} << 29) - 1)),
        halfway(_mm256_set1_epi64x(std::int64_t{1} << 28)) {}
  __attribute__((target("avx2"))) __m256d steps(__m256d t, __m256d &bad) const {
    const __m256d y = _mm256_sub_pd(lo, t);
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(t, zero, _CMP_NLE_UQ));   // not t <= 0
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(y, twoLo, _CMP_NLT_UQ));  // not y < 2 lo
    const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), lowBits);
    bad = _mm256_or_pd(bad, _mm256_castsi256_pd(_mm256_cmpeq_epi64(low, halfway)));
    return _mm256_sub_pd(_mm256_add_pd(y, C), CplusLo);  // in units of the spacing
  }
};

__attribute__((target("avx2"))) std::size_t takeBlocksAvx2(const TermArray &source, std::size_t k,
                                                           std::size_t blocks, const Binade &b,
                                                           double perSpacing, double &m) {
  const Avx2Binade v(b);
  // The steps of the blocks taken so far, lane by lane: whole spacings, exact
  // in any order. Only they are carried from block to block.
  __m256d run = v.zero;
  double runTotal = 0.0;
  std::size_t taken = 0;
  for (; taken < blocks; ++taken, k += kSumBlock) {
    __m256d bad = v.zero, sum = v.zero;
    for (std::size_t q = k; q < k + kSumBlock; q += 4)
      sum = _mm256_add_pd(sum, v.steps(_mm256_loadu_pd(source.t + q), bad));
    const __m256d nextRun = _mm256_add_pd(run, sum);
    const double total = laneSum(nextRun) * perSpacing;
    if (_mm256_movemask_pd(bad) != 0 || !(m + total < 0x1p24)) break;
    run = nextRun;
    runTotal = total;
  }
  m += runTotal;
  return taken;
}

// The same for counts, with the steps as 32-bit integers. The steps of the
// counts 0 .. 15 are worked out once for the binade and picked eight at a
// time by a permutation; a step that cannot be taken is 2^25, which no block
// can hold and stay inside the binade. Larger counts take their terms from
// the table.
constexpr std::int32_t kNoStep = std::int32_t{1} << 25;

__attribute__((target("avx2"))) std::size_t takeBlocksAvx2(const CountTerms &source, std::size_t k,
                                                           std::size_t blocks, const Binade &b,
                                                           double perSpacing, double &m) {
  const Avx2Binade v(b);
  const EntropyTerms &terms = *source.terms;
  const std::int32_t size = terms.size();
  alignas(32) std::int32_t smallSteps[16];
  for (int c = 0; c < 16; ++c) {
    smallSteps[c] = kNoStep;
    if (c < size) {
      const double t = terms.table()[c];
      const double y = b.lo - t;
      if (t <= 0.0 && y < 2.0 * b.lo && !EntropySum::HalfwayBetweenFloats(y))
        smallSteps[c] = static_cast<std::int32_t>(((y + b.C) - b.CplusLo) * perSpacing);
    }
  }
  const __m256i steps0to7 = _mm256_load_si256(reinterpret_cast<const __m256i *>(smallSteps));
  const __m256i steps8to15 = _mm256_load_si256(reinterpret_cast<const __m256i *>(smallSteps + 8));
  const __m256i seven = _mm256_set1_epi32(7), fifteen = _mm256_set1_epi32(15);
  const __m128i last = _mm_set1_epi32(size - 1);
  const __m256d units = _mm256_set1_pd(perSpacing);
  const __m256d noStep = _mm256_set1_pd(static_cast<double>(kNoStep));
  const std::int32_t start = static_cast<std::int32_t>(m);  // m is a whole number below 2^24
  __m256i run = _mm256_setzero_si256();
  std::int32_t runTotal = 0;
  std::size_t taken = 0;
  for (; taken < blocks; ++taken, k += kSumBlock) {
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t q = k; q < k + kSumBlock; q += 8) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(source.counts + q));
      // Unsigned comparisons throughout: a count that wrapped past 2^31 is large.
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(c, fifteen), fifteen)) == -1) {
        // vpermd reads the low three bits of each count.
        const __m256i low = _mm256_permutevar8x32_epi32(steps0to7, c);
        const __m256i high = _mm256_permutevar8x32_epi32(steps8to15, c);
        sum = _mm256_add_epi32(sum, _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi32(c, seven)));
      } else {
        // Counts beyond the table are looked up as its last, and fail the block.
        __m256d bad = v.zero;
        __m256i stepsOf[2];
        for (int half = 0; half < 2; ++half) {
          const __m128i counts =
              _mm_loadu_si128(reinterpret_cast<const __m128i *>(source.counts + q + 4 * half));
          const __m128i inside = _mm_cmpeq_epi32(_mm_max_epu32(counts, last), last);
          bad =
              _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_xor_si128(inside, _mm_set1_epi32(-1))));
          const __m256d t =
              _mm256_mask_i32gather_pd(v.zero, terms.table(), _mm_min_epu32(counts, last),
                                       _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
          const __m256d steps =
              _mm256_blendv_pd(_mm256_mul_pd(v.steps(t, bad), units), noStep, bad);
          stepsOf[half] = _mm256_castsi128_si256(_mm256_cvtpd_epi32(steps));
        }
        sum = _mm256_add_epi32(
            sum, _mm256_inserti128_si256(stepsOf[0], _mm256_castsi256_si128(stepsOf[1]), 1));
      }
    }
    const __m256i nextRun = _mm256_add_epi32(run, sum);
    __m128i total4 =
        _mm_add_epi32(_mm256_castsi256_si128(nextRun), _mm256_extracti128_si256(nextRun, 1));
    total4 = _mm_add_epi32(total4, _mm_shuffle_epi32(total4, _MM_SHUFFLE(1, 0, 3, 2)));
    total4 = _mm_add_epi32(total4, _mm_shuffle_epi32(total4, _MM_SHUFFLE(2, 3, 0, 1)));
    const std::int32_t total = _mm_cvtsi128_si32(total4);
    if (!(start + total < (std::int32_t{1} << 24))) break;
    run = nextRun;
    runTotal = total;
  }
  m += static_cast<double>(runTotal);
  return taken;
}
bool vectorSteps = processorHasAvx2();
#else
bool vectorSteps = false;
#endif

template <typename Source>
std::size_t takeBlocks(const Source &source, std::size_t k, std::size_t blocks, const Binade &b,
                       double perSpacing, double &m) {
#ifdef CORVANE_AVX2_KERNELS
  if (vectorSteps) return takeBlocksAvx2(source, k, blocks, b, perSpacing, m);
#endif
  return takeBlocksScalar(source, k, blocks, b, perSpacing, m);
}

}  // namespace

void EntropySum::UseVectorSteps(bool use) {
#ifdef CORVANE_AVX2_KERNELS
  vectorSteps = use && processorHasAvx2();
#else
  (void)use;
#endif
}

template <typename Source>
void EntropySum::addInBlocks(const Source &source, std::size_t n) {
  std::size_t k = 0;
  while (n - k >= kSumBlock) {
    if (H_ >= FLT_MIN && H_ <= FLT_MAX) {
      const int e = FloatExponent(H_);  // H in [lo, 2 lo), lo = 2^e
      const double lo = PowerOfTwo(e);
      const double C = 1.5 * PowerOfTwo(e + 29);
      const double perSpacing = PowerOfTwo(23 - e);
      double m = static_cast<double>(H_) * perSpacing;  // H in spacings: [2^23, 2^24)
      k += kSumBlock * takeBlocks(source, k, (n - k) / kSumBlock, {lo, C, C + lo}, perSpacing, m);
      H_ = static_cast<float>(m / perSpacing);  // exact
      if (n - k < kSumBlock) break;
    }
    // A block that starts from zero, leaves the binade or holds a term the
    // spacings cannot take: term by term.
    AddEach(kSumBlock, [&](std::size_t q) { return source(k + q); });
    k += kSumBlock;
  }
  AddEach(n - k, [&](std::size_t q) { return source(k + q); });
}

void EntropySum::Add(const double *terms, std::size_t n) { addInBlocks(TermArray{terms}, n); }

void EntropySum::AddCounts(const std::int32_t *counts, std::size_t n, const EntropyTerms &terms) {
  addInBlocks(CountTerms{counts, &terms}, n);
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
      sum.AddCounts(counts, static_cast<std::size_t>(n), terms);
    });
  } else {
    double chunk[JointHistogram::kChunk];
    histogram.Drain([&](const std::int32_t *counts, int n) {
      for (int k = 0; k < n; ++k) chunk[k] = EntropyTerms::Compute(total, counts[k]);
      sum.Add(chunk, static_cast<std::size_t>(n));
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
      if (sameSum && static_cast<unsigned>(a) < kCounts && static_cast<unsigned>(b) < kCounts) {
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
