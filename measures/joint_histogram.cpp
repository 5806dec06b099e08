#include "measures/joint_histogram.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kernels {

namespace {

// Below 2^24 every partial sum of integer counts is exact in a float.
constexpr std::int64_t kExactFloatTotal = std::int64_t{1} << 24;

}  // namespace

JointHistogram::JointHistogram() : data_(new Storage) {}

void JointHistogram::Free::operator()(Storage *s) const { delete s; }

std::int64_t JointHistogram::Bytes() { return static_cast<std::int64_t>(sizeof(Storage)); }

void JointHistogram::Add(const std::uint8_t *a, const std::uint8_t *b, std::int64_t n) {
  zeroOnFirstUse();
  std::int32_t *counts = data_->counts;
  unsigned char *touched = data_->touched;
  std::int64_t x = 0;
  // Four pixels a step keep more increments in flight.
  for (; x + 4 <= n; x += 4) {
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
  for (; x < n; ++x) {
    const unsigned c = (unsigned{a[x]} << 8) | b[x];
    ++counts[c];
    touched[c / kBlock] = 1;
  }
}

void JointHistogram::Clear() {
  Drain([](const std::int32_t *, int) {});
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

#ifdef CORVANE_AVX2_KERNELS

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

#endif

// Chosen once from the processor; tests switch it between runs.
std::atomic<bool> vectorCompaction{ProcessorHasAvx2()};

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
  vectorCompaction.store(use && ProcessorHasAvx2(), std::memory_order_relaxed);
}

void JointHistogram::DrainChunks(ChunkSink sink, void *context) {
  zeroOnFirstUse();
#ifdef CORVANE_AVX2_KERNELS
  if (vectorCompaction.load(std::memory_order_relaxed)) {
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

float JointEntropy(JointHistogram &histogram, std::int64_t pixels, const EntropyTerms &terms) {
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

}  // namespace kernels
