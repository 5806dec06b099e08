#include "measures/pair_tables.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "measures/kernel_support.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kernels {

namespace {

constexpr int kCells = 256 * 256;
// Cells drained at a time: one cache line of 16-bit counts.
constexpr int kBlock = 32;
// Counts a pair gathers before they go to its entropy sum.
constexpr int kTableChunk = 1024;
constexpr int kRowChunk = 256;
// A drain writes up to a block past the counts it keeps.
constexpr int kSlack = kBlock;

DrainPath bestPath() {
  if (ProcessorHasAvx512Compress()) return DrainPath::kAvx512;
  if (ProcessorHasAvx2()) return DrainPath::kAvx2;
  return DrainPath::kScalar;
}

std::atomic<int> drainPath{static_cast<int>(bestPath())};

// Each drain appends the non-empty counts of `blocks` blocks of cells at
// `out`, in order, zeroes the cells and returns the new end.
using DrainFn = std::int32_t *(*)(std::uint16_t *cells, int blocks, std::int32_t *out);

inline std::int32_t *drainScalar(std::uint16_t *cells, int blocks, std::int32_t *out) {
  for (int k = 0; k < blocks * kBlock; ++k) {
    const std::int32_t c = cells[k];
    *out = c;
    out += c != 0;
  }
  std::memset(cells, 0, sizeof(std::uint16_t) * static_cast<std::size_t>(blocks) * kBlock);
  return out;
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

// Sparse: most blocks are empty, and a branch skips them; dense: the blocks
// are mostly full, where a branch would go either way at random.
template <bool Sparse>
__attribute__((target("avx2,popcnt"))) inline std::int32_t *drainAvx2(std::uint16_t *cells,
                                                                      int blocks,
                                                                      std::int32_t *out) {
  const __m256i zero = _mm256_setzero_si256();
  for (int k = 0; k < blocks * kBlock; k += 16) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(cells + k));
    if (Sparse && _mm256_testz_si256(v, v)) continue;
    _mm256_store_si256(reinterpret_cast<__m256i *>(cells + k), zero);
    for (int half = 0; half < 2; ++half) {
      const __m256i w = _mm256_cvtepu16_epi32(half == 0 ? _mm256_castsi256_si128(v)
                                                        : _mm256_extracti128_si256(v, 1));
      const unsigned kept = ~static_cast<unsigned>(_mm256_movemask_ps(
                                _mm256_castsi256_ps(_mm256_cmpeq_epi32(w, zero)))) &
                            0xFFu;
      const __m256i picks =
          _mm256_load_si256(reinterpret_cast<const __m256i *>(kLanePicks.lanes[kept]));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permutevar8x32_epi32(w, picks));
      out += _mm_popcnt_u32(kept);
    }
  }
  return out;
}

// The counts widened to 32 bits first, then compressed as such: on the Zen
// processors here vpcompressd is more than twice as fast as the 16-bit
// vpcompressw of VBMI2.
template <bool Sparse>
__attribute__((target("avx512f,avx512bw,popcnt"))) inline std::int32_t *drainAvx512(
    std::uint16_t *cells, int blocks, std::int32_t *out) {
  const __m512i zero = _mm512_setzero_si512();
  for (int b = 0; b < blocks; ++b) {
    std::uint16_t *c = cells + b * kBlock;
    const __m512i v = _mm512_load_si512(c);
    const __mmask32 kept = _mm512_test_epi16_mask(v, v);
    if (Sparse && kept == 0) continue;
    _mm512_store_si512(c, zero);
    // The zero-masked forms: GCC 12 warns of the undefined lanes of the plain ones.
    const __m512i low =
        _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xF, v, 0));
    const __m512i high =
        _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    const __mmask16 keptLow = static_cast<__mmask16>(kept);
    const __mmask16 keptHigh = static_cast<__mmask16>(kept >> 16);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(keptLow, low));
    _mm512_storeu_si512(out + _mm_popcnt_u32(keptLow), _mm512_maskz_compress_epi32(keptHigh, high));
    out += _mm_popcnt_u32(kept);
  }
  return out;
}

#endif

// Row g of `count` rows, `stride` cells apart, from cell first[g] over
// blocks[g] blocks onto end[g]: one call a level for all the bands of a task.
using DrainRowsFn = void (*)(std::uint16_t *rows, int stride, int count, const int *first,
                             const int *blocks, std::int32_t **end);

void drainRowsScalar(std::uint16_t *rows, int stride, int count, const int *first,
                     const int *blocks, std::int32_t **end) {
  for (int g = 0; g < count; ++g)
    end[g] = drainScalar(rows + g * stride + first[g], blocks[g], end[g]);
}

#ifdef CORVANE_AVX2_KERNELS
__attribute__((target("avx2,popcnt"))) void drainRowsAvx2(std::uint16_t *rows, int stride,
                                                          int count, const int *first,
                                                          const int *blocks, std::int32_t **end) {
  for (int g = 0; g < count; ++g)
    end[g] = drainAvx2<false>(rows + g * stride + first[g], blocks[g], end[g]);
}

__attribute__((target("avx512f,avx512bw,popcnt"))) void drainRowsAvx512(std::uint16_t *rows,
                                                                        int stride, int count,
                                                                        const int *first,
                                                                        const int *blocks,
                                                                        std::int32_t **end) {
  for (int g = 0; g < count; ++g)
    end[g] = drainAvx512<false>(rows + g * stride + first[g], blocks[g], end[g]);
}
#endif

DrainRowsFn drainRowsFor(DrainPath path) {
#ifdef CORVANE_AVX2_KERNELS
  if (path == DrainPath::kAvx512) return drainRowsAvx512;
  if (path == DrainPath::kAvx2) return drainRowsAvx2;
#else
  (void)path;
#endif
  return drainRowsScalar;
}

// For the 16-bit tables, whose blocks are mostly empty.
DrainFn sparseDrainFor(DrainPath path) {
#ifdef CORVANE_AVX2_KERNELS
  if (path == DrainPath::kAvx512) return drainAvx512<true>;
  if (path == DrainPath::kAvx2) return drainAvx2<true>;
#else
  (void)path;
#endif
  return drainScalar;
}

// The float total JointEntropy takes for a histogram of `pixels` pairs, all
// of whose partial sums are exact below 2^24.
float exactTotal(std::int64_t pixels) { return static_cast<float>(pixels); }

// Adds counts to a pair's entropy sum the way JointEntropy does.
void addCounts(EntropySum &sum, const std::int32_t *counts, int n, float total,
               const EntropyTerms &terms) {
  if (total == terms.total()) {
    sum.AddCounts(counts, static_cast<std::size_t>(n), terms);
    return;
  }
  double chunk[kTableChunk];
  for (int done = 0; done < n;) {
    const int m = std::min(n - done, kTableChunk);
    for (int k = 0; k < m; ++k) chunk[k] = EntropyTerms::Compute(total, counts[done + k]);
    sum.Add(chunk, static_cast<std::size_t>(m));
    done += m;
  }
}

// The blocks of a row that a band of these levels can touch.
struct BlockSpan {
  int first = 0, count = 0;
  explicit BlockSpan(const LevelSet &columns) {
    if (columns.highest < columns.lowest) return;
    first = columns.lowest / kBlock;
    count = columns.highest / kBlock - first + 1;
  }
};

}  // namespace

DrainPath ActiveDrainPath() { return static_cast<DrainPath>(drainPath.load()); }

void LimitDrainPath(DrainPath best) {
  drainPath.store(std::min(static_cast<int>(best), static_cast<int>(bestPath())));
}

LevelSet LevelSet::From(const std::int64_t *levelCounts) {
  LevelSet s;
  for (int v = 0; v < 256; ++v) {
    if (levelCounts[v] == 0) continue;
    s.used[v >> 6] |= std::uint64_t{1} << (v & 63);
    s.lowest = std::min(s.lowest, v);
    s.highest = v;
    s.largest = std::max(s.largest, levelCounts[v]);
  }
  return s;
}

// ---------------------------------------------------------------------------
// One band against several, 16-bit tables

JointTables16::JointTables16(int tables)
    : tables_(std::clamp(tables, 1, kMaxTables)),
      cells_(static_cast<std::uint16_t *>(
          ::operator new (static_cast<std::size_t>(Bytes(tables_)), std::align_val_t{64}))) {}

void JointTables16::Free::operator()(std::uint16_t *p) const {
  ::operator delete (p, std::align_val_t{64});
}

std::int64_t JointTables16::Bytes(int tables) {
  return std::int64_t{tables} * kCells * static_cast<std::int64_t>(sizeof(std::uint16_t));
}

namespace {

// One pass over the first band's samples for K tables; a few pixels a step
// keep more increments in flight.
template <int K>
void addPairs(std::uint16_t *cells, const std::uint8_t *a, const std::uint8_t *const *second,
              std::int64_t n) {
  constexpr int kStep = K <= 2 ? 4 : 2;
  const std::uint8_t *b[K];
  std::uint16_t *t[K];
  for (int k = 0; k < K; ++k) {
    b[k] = second[k];
    t[k] = cells + k * kCells;
  }
  std::int64_t x = 0;
  for (; x + kStep <= n; x += kStep) {
    unsigned row[kStep];
#pragma GCC unroll 4
    for (int s = 0; s < kStep; ++s) row[s] = unsigned{a[x + s]} << 8;
#pragma GCC unroll 4
    for (int s = 0; s < kStep; ++s)
#pragma GCC unroll 4
      for (int k = 0; k < K; ++k) ++t[k][row[s] | b[k][x + s]];
  }
  for (; x < n; ++x) {
    const unsigned row = unsigned{a[x]} << 8;
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) ++t[k][row | b[k][x]];
  }
}

}  // namespace

void JointTables16::Add(const std::uint8_t *first, const std::uint8_t *const *second, int used,
                        std::int64_t n) {
  if (!zeroed_) {
    std::memset(cells_.get(), 0, static_cast<std::size_t>(Bytes(tables_)));
    zeroed_ = true;
  }
  switch (std::min(used, tables_)) {
    case 1:
      addPairs<1>(cells_.get(), first, second, n);
      break;
    case 2:
      addPairs<2>(cells_.get(), first, second, n);
      break;
    case 3:
      addPairs<3>(cells_.get(), first, second, n);
      break;
    case 4:
      addPairs<4>(cells_.get(), first, second, n);
      break;
    default:
      break;
  }
}

void JointTables16::drainChunks(int k, const LevelSet &rows, const LevelSet &columns,
                                ChunkSink sink, void *context) {
  if (!zeroed_) {
    std::memset(cells_.get(), 0, static_cast<std::size_t>(Bytes(tables_)));
    zeroed_ = true;
  }
  const DrainFn drain = sparseDrainFor(ActiveDrainPath());
  const BlockSpan span(columns);
  std::uint16_t *table = cells_.get() + static_cast<std::ptrdiff_t>(k) * kCells;
  alignas(64) std::int32_t counts[kTableChunk + 256 + kSlack];
  std::int32_t *end = counts;
  // The rows in ascending order, each over the columns the second band uses:
  // no other cell was counted.
  for (int w = 0; w < 4; ++w) {
    for (std::uint64_t bits = rows.used[w]; bits != 0; bits &= bits - 1) {
      const int a = w * 64 + std::countr_zero(bits);
      end = drain(table + a * 256 + span.first * kBlock, span.count, end);
      if (end - counts >= kTableChunk) {
        sink(context, counts, static_cast<int>(end - counts));
        end = counts;
      }
    }
  }
  if (end != counts) sink(context, counts, static_cast<int>(end - counts));
}

float JointTables16::Entropy(int k, const LevelSet &rows, const LevelSet &columns,
                             std::int64_t pixels, const EntropyTerms &terms) {
  const float total = exactTotal(pixels);
  EntropySum sum;
  Drain(k, rows, columns,
        [&](const std::int32_t *counts, int n) { addCounts(sum, counts, n, total, terms); });
  return sum.value();
}

// ---------------------------------------------------------------------------
// Small images: rows of many bands at once, level by level

// Rows a few lines longer than 512 bytes, so that the same value of bands
// eight apart does not land 4 KiB apart, where the processor takes a store
// and a later load for the same address.
constexpr int kRowStride = 256 + 32;

struct LevelSortedRows::Scratch {
  alignas(64) std::uint16_t rows[kMaxBands][kRowStride];
  alignas(64) std::int32_t counts[kMaxBands][kRowChunk + 256 + kSlack];
  EntropySum sums[kMaxBands];
  std::int64_t start[257];
  std::unique_ptr<std::uint32_t[]> order;
};

void LevelSortedRows::Free::operator()(Scratch *s) const { delete s; }

LevelSortedRows::LevelSortedRows(std::int64_t pixels) : pixels_(pixels), scratch_(new Scratch) {
  std::memset(scratch_->rows, 0, sizeof scratch_->rows);
  scratch_->order.reset(
      new std::uint32_t[static_cast<std::size_t>(std::max<std::int64_t>(1, pixels))]);
}

std::int64_t LevelSortedRows::Bytes(std::int64_t pixels) {
  return static_cast<std::int64_t>(sizeof(Scratch)) + 4 * pixels;
}

void LevelSortedRows::sortBy(const std::uint8_t *spectra, std::int64_t stride, int first) {
  if (spectra == sortedSpectra_ && first == sortedBand_) return;
  std::int64_t *start = scratch_->start;
  std::fill(start, start + 257, 0);
  const std::uint8_t *column = spectra + first;
  for (std::int64_t p = 0; p < pixels_; ++p) ++start[column[p * stride] + 1];
  for (int v = 0; v < 256; ++v) start[v + 1] += start[v];
  std::int64_t next[256];
  std::copy(start, start + 256, next);
  std::uint32_t *order = scratch_->order.get();
  for (std::int64_t p = 0; p < pixels_; ++p)
    order[next[column[p * stride]]++] = static_cast<std::uint32_t>(p);
  sortedSpectra_ = spectra;
  sortedBand_ = first;
}

template <int Columns>
bool LevelSortedRows::measure(const std::uint8_t *spectra, std::int64_t stride, int second,
                              int count, const LevelSet *levels, const EntropyTerms &terms,
                              float *out, StopCheck stop) {
  Scratch &s = *scratch_;
  // Each row is drained over the values its pixels hold at most: few empty blocks.
  const DrainRowsFn drainRows = drainRowsFor(ActiveDrainPath());
  const float total = exactTotal(pixels_);
  int first[kMaxBands], blocks[kMaxBands];
  std::int32_t *end[kMaxBands];
  for (int g = 0; g < count; ++g) {
    const BlockSpan span(levels[second + g]);
    first[g] = span.first * kBlock;
    blocks[g] = span.count;
    end[g] = s.counts[g];
    s.sums[g] = EntropySum();
  }
  const std::uint8_t *base = spectra + second;
  const std::uint32_t *order = s.order.get();
  std::int64_t sinceCheck = 0;
  for (int a = 0; a < 256; ++a) {
    const std::int64_t begin = s.start[a], stop_at = s.start[a + 1];
    if (begin == stop_at) continue;
#ifdef __SSE2__
    // The lowest and highest value of each band at this level, a few vector
    // operations a pixel: correlated bands touch a narrow part of the row.
    constexpr int kVectors = (Columns + 15) / 16;
    __m128i lowest[kVectors], highest[kVectors];
    for (int m = 0; m < kVectors; ++m) {
      lowest[m] = _mm_set1_epi8(-1);
      highest[m] = _mm_setzero_si128();
    }
#endif
    for (std::int64_t q = begin; q < stop_at; ++q) {
      // Pixels in level order are all over the copy: ask for one a few ahead.
      if (q + 6 < pixels_) {
        const std::uint8_t *ahead = base + static_cast<std::int64_t>(order[q + 6]) * stride;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + Columns - 1);
      }
      const std::uint8_t *v = base + static_cast<std::int64_t>(order[q]) * stride;
#ifdef __SSE2__
      for (int m = 0; m < kVectors; ++m) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 16 * m));
        lowest[m] = _mm_min_epu8(lowest[m], x);
        highest[m] = _mm_max_epu8(highest[m], x);
      }
#endif
#pragma GCC unroll 64
      for (int g = 0; g < Columns; ++g) ++s.rows[g][v[g]];
    }
#ifdef __SSE2__
    alignas(16) std::uint8_t low[kVectors * 16], high[kVectors * 16];
    for (int m = 0; m < kVectors; ++m) {
      _mm_store_si128(reinterpret_cast<__m128i *>(low + 16 * m), lowest[m]);
      _mm_store_si128(reinterpret_cast<__m128i *>(high + 16 * m), highest[m]);
    }
    for (int g = 0; g < count; ++g) {
      first[g] = low[g] / kBlock * kBlock;
      blocks[g] = high[g] / kBlock - low[g] / kBlock + 1;
    }
#endif
    // Row a of every pair, in ascending cell order after the rows before it.
    drainRows(s.rows[0], kRowStride, count, first, blocks, end);
    for (int g = 0; g < count; ++g) {
      if (end[g] - s.counts[g] >= kRowChunk) {
        addCounts(s.sums[g], s.counts[g], static_cast<int>(end[g] - s.counts[g]), total, terms);
        end[g] = s.counts[g];
      }
    }
    // Columns past the last band were counted only to keep the loop whole.
    for (int g = count; g < Columns; ++g) std::memset(s.rows[g], 0, sizeof s.rows[g]);
    sinceCheck += (stop_at - begin) * Columns;
    if (sinceCheck >= (std::int64_t{1} << 20)) {
      sinceCheck = 0;
      if (stop()) {
        std::memset(s.rows, 0, sizeof s.rows);  // left clear for whatever comes next
        return false;
      }
    }
  }
  for (int g = 0; g < count; ++g) {
    if (end[g] != s.counts[g])
      addCounts(s.sums[g], s.counts[g], static_cast<int>(end[g] - s.counts[g]), total, terms);
    out[g] = s.sums[g].value();
  }
  return true;
}

bool LevelSortedRows::Measure(const std::uint8_t *spectra, std::int64_t stride, int first,
                              int second, int count, const LevelSet *levels,
                              const EntropyTerms &terms, float *out, StopCheck stop) {
  if (count <= 0) return true;
  count = std::min(count, kMaxBands);
  sortBy(spectra, stride, first);
  switch ((count + 7) / 8) {
    case 1:
      return measure<8>(spectra, stride, second, count, levels, terms, out, stop);
    case 2:
      return measure<16>(spectra, stride, second, count, levels, terms, out, stop);
    case 3:
      return measure<24>(spectra, stride, second, count, levels, terms, out, stop);
    case 4:
      return measure<32>(spectra, stride, second, count, levels, terms, out, stop);
    case 5:
      return measure<40>(spectra, stride, second, count, levels, terms, out, stop);
    case 6:
      return measure<48>(spectra, stride, second, count, levels, terms, out, stop);
    case 7:
      return measure<56>(spectra, stride, second, count, levels, terms, out, stop);
    default:
      return measure<64>(spectra, stride, second, count, levels, terms, out, stop);
  }
}

}  // namespace kernels
