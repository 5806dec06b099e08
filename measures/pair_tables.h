// Joint histograms of one band against several others in one pass, with 16-bit
// counters, and for small images by the first band's grey levels, row after
// row. Either way every pair's non-empty counts reach the entropy sum in
// ascending cell order, as JointHistogram hands them, so the joint entropies
// are the same to the bit.
#ifndef CORVANE_MEASURES_PAIR_TABLES_H_
#define CORVANE_MEASURES_PAIR_TABLES_H_

#include <cstdint>
#include <memory>
#include <type_traits>

#include "measures/entropy_sum.h"

namespace kernels {

// How the non-empty counts of 16-bit cells are picked out: one at a time, or
// with AVX2 or AVX-512 compress instructions.
enum class DrainPath { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };
// The best path the processor runs; tests cap it with LimitDrainPath.
DrainPath ActiveDrainPath();
void LimitDrainPath(DrainPath best);

// The grey levels a band holds, and the most pixels any one of them has.
struct LevelSet {
  std::uint64_t used[4] = {};
  int lowest = 256, highest = -1;
  std::int64_t largest = 0;
  // From the count of every level 0 .. 255.
  static LevelSet From(const std::int64_t *levelCounts);
  bool has(int v) const { return (used[v >> 6] >> (v & 63) & 1) != 0; }
};

// No cell of two bands' joint histogram can reach 65,536 unless both bands
// have a level of that many pixels: a cell never holds more than either level.
inline bool FitsSixteenBits(const LevelSet &a, const LevelSet &b) {
  return a.largest < 65536 || b.largest < 65536;
}

// Where a run looks whether it must stop.
struct StopCheck {
  bool (*stopping)(const void *context) = nullptr;
  const void *context = nullptr;
  bool operator()() const { return stopping != nullptr && stopping(context); }
};

// Up to kMaxTables joint histograms of one first band with as many second
// bands, 16-bit cells, filled in one pass over the samples.
class JointTables16 {
 public:
  static constexpr int kMaxTables = 4;

  // Throws std::bad_alloc. The tables are zeroed on first use, by the thread
  // that uses them.
  explicit JointTables16(int tables);
  static std::int64_t Bytes(int tables);
  int tables() const { return tables_; }

  // Adds (first[x], second[k][x]) for x < n to table k, for the first `used`
  // tables. No cell may reach 65,536 (see FitsSixteenBits).
  void Add(const std::uint8_t *first, const std::uint8_t *const *second, int used, std::int64_t n);

  // The joint entropy of table k, filled with `pixels` value pairs whose first
  // band holds the levels `rows` and second band `columns`; leaves the table
  // zero. As JointEntropy gives it: pixels is below 2^24 here, so the float
  // total is the pixel count.
  float Entropy(int k, const LevelSet &rows, const LevelSet &columns, std::int64_t pixels,
                const EntropyTerms &terms);
  // Calls sink(counts, n) with the non-empty counts of table k in ascending
  // cell order, a chunk at a time, and leaves the table zero; `rows` and
  // `columns` as for Entropy.
  template <typename Sink>
  void Drain(int k, const LevelSet &rows, const LevelSet &columns, Sink &&sink) {
    using S = std::remove_reference_t<Sink>;
    drainChunks(
        k, rows, columns,
        [](void *context, const std::int32_t *counts, int n) {
          (*static_cast<S *>(context))(counts, n);
        },
        &sink);
  }

  // Leaves every table zero, as after Entropy, for tables left half filled.
  void Reset() { zeroed_ = false; }

 private:
  using ChunkSink = void (*)(void *context, const std::int32_t *counts, int n);
  void drainChunks(int k, const LevelSet &rows, const LevelSet &columns, ChunkSink sink,
                   void *context);
  struct Free {
    void operator()(std::uint16_t *p) const;
  };
  int tables_;
  bool zeroed_ = false;
  std::unique_ptr<std::uint16_t[], Free> cells_;
};

// Joint entropies of one band with up to kMaxBands others on images of few
// pixels: the pixels sorted by the first band's level once, then for each
// level the 256-cell rows of all the second bands filled together, where they
// stay in L1, and drained before the next level.
class LevelSortedRows {
 public:
  static constexpr int kMaxBands = 64;
  // Columns read past the last band: the spectra's stride must leave room.
  static constexpr int kColumnSlack = 16;

  // Throws std::bad_alloc.
  explicit LevelSortedRows(std::int64_t pixels);
  static std::int64_t Bytes(std::int64_t pixels);

  // `spectra` holds the samples pixel after pixel, `stride` bytes each, band b
  // at byte b; at least kColumnSlack readable bytes follow the last band.
  // Sorts the pixels by band `first` (once for a run of calls on one band),
  // then writes the joint entropies of (first, second + g) to out[g] for
  // g < count. `levels[b]` is band b's LevelSet. Returns false, with out
  // partly written, when `stop` says so.
  bool Measure(const std::uint8_t *spectra, std::int64_t stride, int first, int second, int count,
               const LevelSet *levels, const EntropyTerms &terms, float *out, StopCheck stop);

 private:
  struct Scratch;
  struct Free {
    void operator()(Scratch *s) const;
  };
  void sortBy(const std::uint8_t *spectra, std::int64_t stride, int first);
  template <int Columns>
  bool measure(const std::uint8_t *spectra, std::int64_t stride, int second, int count,
               const LevelSet *levels, const EntropyTerms &terms, float *out, StopCheck stop);

  std::int64_t pixels_;
  const std::uint8_t *sortedSpectra_ = nullptr;
  int sortedBand_ = -1;
  std::unique_ptr<Scratch, Free> scratch_;
};

}  // namespace kernels

#endif  // CORVANE_MEASURES_PAIR_TABLES_H_
