#include "measures/entropy_sum.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace kernels {

// ---------------------------------------------------------------------------
// Entropy terms

EntropyTerms::EntropyTerms(float total, std::int64_t largestCount, std::int64_t size, bool fill)
    : total_(total),
      size_(
          std::max<std::int64_t>(1, std::min({size, largestCount + 1, std::int64_t{INT32_MAX}}))) {
  table_.reset(new double[static_cast<std::size_t>(size_)]);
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
#endif

// Chosen once from the processor; tests switch it between runs.
std::atomic<bool> vectorSteps{ProcessorHasAvx2()};

template <typename Source>
std::size_t takeBlocks(const Source &source, std::size_t k, std::size_t blocks, const Binade &b,
                       double perSpacing, double &m) {
#ifdef CORVANE_AVX2_KERNELS
  if (vectorSteps.load(std::memory_order_relaxed))
    return takeBlocksAvx2(source, k, blocks, b, perSpacing, m);
#endif
  return takeBlocksScalar(source, k, blocks, b, perSpacing, m);
}

}  // namespace

void EntropySum::UseVectorSteps(bool use) {
  vectorSteps.store(use && ProcessorHasAvx2(), std::memory_order_relaxed);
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

}  // namespace kernels
