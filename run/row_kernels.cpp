// The quantiser's per-sample loops on float samples, four lanes at a time
// (SSE2, which every x86-64 processor has). Each gives what the plain loop
// in quantize.h gives, to the bit: ranges and whole-number sums do not care
// about order, and anything the lanes cannot decide exactly (a fraction, a
// sample outside a level table) goes the plain way.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "run/quantize.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::run {

#if defined(__SSE2__)
namespace {

// The 4 mask bytes at m as lanes of all ones (nonzero byte) or zeros.
inline __m128 validLanes(const std::uint8_t *m) {
  std::int32_t bytes;
  std::memcpy(&bytes, m, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
  return _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(wide, zero), _mm_set1_epi32(-1)));
}

inline float lanesMin(__m128 v) {
  v = _mm_min_ps(v, _mm_movehl_ps(v, v));
  v = _mm_min_ss(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}

inline float lanesMax(__m128 v) {
  v = _mm_max_ps(v, _mm_movehl_ps(v, v));
  v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}

inline std::int64_t lanesSum(__m128i v) {
  alignas(16) std::int32_t l[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
  return std::int64_t{l[0]} + l[1] + l[2] + l[3];
}

}  // namespace
#endif

template <>
double SumValidRow<float>(const float *v, const std::uint8_t *mask, std::size_t count, double &low,
                          double &high, bool *notWhole) {
#if defined(__SSE2__)
  constexpr float kWhole = float(1 << 24);
  __m128 lo = _mm_set1_ps(INFINITY), hi = _mm_set1_ps(-INFINITY);
  __m128i fractions = _mm_setzero_si128();
  const __m128 inf = _mm_set1_ps(INFINITY), minusInf = _mm_set1_ps(-INFINITY);
  const __m128 whole = _mm_set1_ps(kWhole), minusWhole = _mm_set1_ps(-kWhole);
  std::int64_t sum = 0;
  std::size_t x = 0;
  // 64 samples of at most 2^24 each cannot overflow a lane of 32 bits.
  while (x + 4 <= count) {
    __m128i part = _mm_setzero_si128();
    const std::size_t end = std::min(count & ~std::size_t{3}, x + 64);
    for (; x < end; x += 4) {
      const __m128 ok = validLanes(mask + x);
      const __m128 a = _mm_loadu_ps(v + x);
      const __m128 t = _mm_and_ps(ok, a);  // +0 where not valid
      lo = _mm_min_ps(lo, _mm_or_ps(t, _mm_andnot_ps(ok, inf)));
      hi = _mm_max_ps(hi, _mm_or_ps(t, _mm_andnot_ps(ok, minusInf)));
      const __m128i i = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(t, minusWhole), whole));
      fractions = _mm_or_si128(fractions, _mm_castps_si128(_mm_cmpneq_ps(_mm_cvtepi32_ps(i), t)));
      part = _mm_add_epi32(part, i);
    }
    sum += lanesSum(part);
  }
  float l = lanesMin(lo), h = lanesMax(hi);
  bool fraction = _mm_movemask_epi8(fractions) != 0;
  for (; x < count; ++x) {
    if (mask[x] == 0) continue;
    l = std::min(l, v[x]);
    h = std::max(h, v[x]);
    const float t = std::clamp(v[x], -kWhole, kWhole);
    const auto i = static_cast<std::int32_t>(t);
    fraction = fraction || static_cast<float>(i) != v[x];
    sum += i;
  }
  // Zeros of either sign are one value; +0 whichever lane saw which.
  low = std::min(low, static_cast<double>(l) + 0.0);
  high = std::max(high, static_cast<double>(h) + 0.0);
  if (fraction && notWhole != nullptr) *notWhole = true;
  if (!fraction && count <= (std::size_t{1} << 28)) return static_cast<double>(sum);
  double total = 0;
  for (std::size_t p = 0; p < count; ++p)
    if (mask[p] != 0) total += static_cast<double>(v[p]);
  return total;
#else
  return SumValidRowPlainly(v, mask, count, low, high, notWhole);
#endif
}

bool AllValid(const float *v, std::size_t count, const ValidSample &ok) {
  // A no-data value that no float holds is never met.
  const std::optional<double> &nodata = ok.nodata();
  const bool hasNodata = nodata && static_cast<double>(static_cast<float>(*nodata)) == *nodata;
  const float nd = hasNodata ? static_cast<float>(*nodata) : 0.0f;
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 nd4 = _mm_set1_ps(nd);
  __m128 bad = _mm_setzero_ps();
  for (; x + 4 <= count; x += 4) {
    const __m128 a = _mm_loadu_ps(v + x);
    // Not finite: |a| > the largest float, or unordered (NaN).
    bad = _mm_or_ps(bad, _mm_cmpnle_ps(_mm_andnot_ps(sign, a), largest));
    if (hasNodata) bad = _mm_or_ps(bad, _mm_cmpeq_ps(a, nd4));
  }
  if (_mm_movemask_ps(bad) != 0) return false;
#endif
  for (; x < count; ++x)
    if (!ok(static_cast<double>(v[x]))) return false;
  return true;
}

bool AllValid(const double *v, std::size_t count, const ValidSample &ok) {
  for (std::size_t x = 0; x < count; ++x)
    if (!ok(v[x])) return false;
  return true;
}

template <>
std::uint8_t *ScaleValid<float>(const float *v, const std::uint8_t *mask, std::size_t count,
                                const std::optional<Range> &range, const LevelTable &levels,
                                std::uint8_t *out) {
#if defined(__SSE2__)
  const bool empty = !range || !(range->high > range->low);
  const std::vector<unsigned char> &table = levels.entries();
  const bool allValid = mask == nullptr || std::memchr(mask, 0, count) == nullptr;
  // A valid row of whole samples within the table: the index of each in
  // lanes, then the look-ups.
  if (!empty && allValid && !table.empty() && std::abs(range->low) < double(1 << 30)) {
    const Range &r = *range;
    const auto lowI = static_cast<std::int32_t>(r.low);
    const __m128i low4 = _mm_set1_epi32(lowI);
    const __m128i size4 = _mm_set1_epi32(static_cast<std::int32_t>(table.size()));
    const __m128i minusOne = _mm_set1_epi32(-1);
    const unsigned char *t = table.data();
    std::size_t x = 0;
    for (; x + 4 <= count; x += 4) {
      const __m128 a = _mm_loadu_ps(v + x);
      const __m128i i = _mm_cvttps_epi32(a);
      const __m128i d = _mm_sub_epi32(i, low4);
      // Whole, and 0 <= d < size (a sample beyond 2^31 converts to
      // INT_MIN, which is not whole to it).
      const __m128i inTable =
          _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(_mm_cvtepi32_ps(i), a)),
                        _mm_and_si128(_mm_cmpgt_epi32(d, minusOne), _mm_cmplt_epi32(d, size4)));
      if (_mm_movemask_epi8(inTable) == 0xFFFF) {
        alignas(16) std::int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(at), d);
        out[0] = t[at[0]];
        out[1] = t[at[1]];
        out[2] = t[at[2]];
        out[3] = t[at[3]];
      } else {
        for (int j = 0; j < 4; ++j) out[j] = levels.of(static_cast<double>(v[x + j]), r);
      }
      out += 4;
    }
    for (; x < count; ++x) *out++ = levels.of(static_cast<double>(v[x]), r);
    return out;
  }
#endif
  return ScaleValidPlainly(v, mask, count, range, levels, out);
}

}  // namespace corvane::run
