// The quantiser: the kept bands of a source as the 8-bit block that the core
// takes. A window of rows of a group of bands is read at a time, windows on
// several threads, in named passes:
//
//   masks and ranges  which pixels hold data in every kept band, each band's
//                     range and the sums of its rows (the fingerprint too);
//   clip ranges       each band's percentiles, for clip scaling;
//   scaling           every pixel taken, scaled to 0..255 into the block;
//
// and then the band statistics (stats.h) over the block and the mask.
#ifndef CORVANE_RUN_QUANTIZE_H_
#define CORVANE_RUN_QUANTIZE_H_

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "run/corvane_run.h"
#include "run/scaling.h"
#include "run/stats.h"

namespace corvane::run {

class Fingerprint;

// Which pixels go into the block.
enum class PixelsTaken {
  // Those valid in every kept band, and each band's range over them alone:
  // what select clusters.
  kValidInAll,
  // Every pixel, each band's range over its own valid samples and the others
  // written as 0: what split writes.
  kEvery,
};

// Leaves what it allocates as it finds it: the 8-bit block is written whole
// by the scaling threads, and zeroing it first was a serial pass over it
// (its pages are first touched by the threads that fill them instead).
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
  template <typename U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};
using ByteBlock = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct QuantizedBands {
  int bands = 0;                             // the kept bands, in order
  std::int64_t pixels = 0;                   // of the source
  std::int64_t validPixels = 0;              // valid in every kept band
  std::int64_t notFinite = 0;                // kept-band samples that are NaN or infinite
  std::int64_t invalid = 0;                  // kept-band samples that are no data, NaN or infinite
  ByteBlock block;                           // bands x pixels taken, band after band
  std::vector<std::uint8_t> valid;           // 1 for a pixel valid in every kept band
  std::vector<std::optional<Range>> ranges;  // scaled to 0..255, one per kept band
  std::vector<BandStats> stats;              // kValidInAll: one per kept band
};

struct QuantizeOptions {
  PixelsTaken taken = PixelsTaken::kValidInAll;
  Fingerprint *fingerprint = nullptr;  // every row of every band goes into it once
  // Called on the calling thread with band rows read and to read; false
  // cancels the reading.
  std::function<bool(std::int64_t, std::int64_t)> progress;
  const std::atomic<bool> *cancel = nullptr;
};

// Reads the kept bands of `plan`. Throws InvalidInput, OutOfMemory or
// Cancelled (and whatever the source's reader throws).
QuantizedBands Quantize(const SampleSource &source, const BandPlan &plan, const Scaling &scaling,
                        const QuantizeOptions &options);

// A row's part of its band's figures, wherever the row is read: the sum of
// the samples that `mask` marks valid, added in pixel order as doubles, with
// their range joined into low .. high. Where every valid sample is a whole
// number of at most 2^24 no partial sum of a row can round, so the sum is
// taken in integers, which vectorises, and gives the same double. Where
// one is not, *notWhole (if given) is set.
template <typename T>
double SumValidRowPlainly(const T *v, const std::uint8_t *mask, std::size_t count, double &low,
                          double &high, bool *notWhole) {
  constexpr T kWhole = T(1 << 24);
  T lo = INFINITY, hi = -INFINITY;
  std::int64_t whole = 0;
  std::size_t fractions = 0;
  for (std::size_t x = 0; x < count; ++x) {
    const bool ok = mask[x] != 0;
    lo = std::min(lo, ok ? v[x] : T(INFINITY));
    hi = std::max(hi, ok ? v[x] : T(-INFINITY));
    const T t = ok ? std::clamp(v[x], -kWhole, kWhole) : T(0);
    const auto i = static_cast<std::int32_t>(t);
    fractions += static_cast<T>(i) != (ok ? v[x] : T(0));
    whole += i;
  }
  // Zeros of either sign are one value, and the range takes +0.
  low = std::min(low, static_cast<double>(lo) + 0.0);
  high = std::max(high, static_cast<double>(hi) + 0.0);
  if (fractions != 0 && notWhole != nullptr) *notWhole = true;
  if (fractions == 0 && count <= (std::size_t{1} << 28)) return static_cast<double>(whole);
  double sum = 0;
  for (std::size_t x = 0; x < count; ++x)
    if (mask[x] != 0) sum += static_cast<double>(v[x]);
  return sum;
}

template <typename T>
double SumValidRow(const T *v, const std::uint8_t *mask, std::size_t count, double &low,
                   double &high, bool *notWhole = nullptr) {
  return SumValidRowPlainly(v, mask, count, low, high, notWhole);
}

// Float samples, the most common (16-bit cubes are read so), in four lanes
// at once; the same results, for a mask that marks no NaN valid (the
// quantiser's never does).
template <>
double SumValidRow<float>(const float *v, const std::uint8_t *mask, std::size_t count, double &low,
                          double &high, bool *notWhole);

// Whether every one of `count` samples is valid by `ok`: most windows hold
// no invalid sample, and a vector test of each skips the sample by sample one.
bool AllValid(const float *v, std::size_t count, const ValidSample &ok);
bool AllValid(const double *v, std::size_t count, const ValidSample &ok);

// Responses of the noise mask that the tallies of a run may keep as values
// (those that are not small whole numbers), all bands together: 16 MiB.
constexpr std::int64_t kKeptResponses = std::int64_t{1} << 21;

// A band's 8-bit level of every whole number in its range, where the range
// runs between whole numbers at most kSpan apart: a look-up in place of a
// division, with the same result. Empty (every sample divided) otherwise.
class LevelTable {
 public:
  static constexpr int kSpan = 1 << 16;
  static LevelTable For(const std::optional<Range> &range);
  // x's level over r, the range the table was made for.
  unsigned char of(double x, const Range &r) const {
    const double d = x - r.low;
    if (d >= 0 && d < static_cast<double>(table_.size())) {
      const auto i = static_cast<std::size_t>(d);
      if (static_cast<double>(i) == d) return table_[i];
    }
    return scaleSample(x, r.low, r.high);
  }

  // The table by sample - low; empty where every sample is divided.
  const std::vector<unsigned char> &entries() const { return table_; }

 private:
  std::vector<unsigned char> table_;  // by sample - low
};

// The samples that `mask` marks valid (every one where it is null), scaled
// over `range` (whose table `levels` is) into `out` in pixel order; returns
// the end of what it wrote.
template <typename T>
std::uint8_t *ScaleValidPlainly(const T *v, const std::uint8_t *mask, std::size_t count,
                                const std::optional<Range> &range, const LevelTable &levels,
                                std::uint8_t *out) {
  const bool empty = !range || !(range->high > range->low);
  for (std::size_t p = 0; p < count; ++p)
    if (mask == nullptr || mask[p] != 0)
      *out++ = empty ? 0 : levels.of(static_cast<double>(v[p]), *range);
  return out;
}

template <typename T>
std::uint8_t *ScaleValid(const T *v, const std::uint8_t *mask, std::size_t count,
                         const std::optional<Range> &range, const LevelTable &levels,
                         std::uint8_t *out) {
  return ScaleValidPlainly(v, mask, count, range, levels, out);
}
template <>
std::uint8_t *ScaleValid<float>(const float *v, const std::uint8_t *mask, std::size_t count,
                                const std::optional<Range> &range, const LevelTable &levels,
                                std::uint8_t *out);

// Rows read again for the noise of bands whose tally gave up: at most about
// this many bytes of them a read.
constexpr std::size_t kReadAgainBudget = std::size_t{32} << 20;

// The signal to noise of each of several bands (`numbers`) likewise, their
// rows read together; with `spans`, the rows of several triples a read, the
// rows between them too (for a source that decodes blocks).
std::vector<double> SignalsToNoiseReadAgain(RowReader &reader, const std::vector<int> &numbers,
                                            const std::vector<int> &starts,
                                            const std::uint8_t *mask, int width,
                                            const NoiseSampling &sampling, bool spans);

// A band's signal to noise from its sampled triples of rows (`starts`) read
// again, for a band whose tally gave up; `mask` marks the valid pixels
// (every one where it is null).
double SignalToNoiseReadAgain(RowReader &reader, int number, const std::vector<int> &starts,
                              const std::uint8_t *mask, int width, const NoiseSampling &sampling);

// The scaling rule's last step, the same wherever the ranges were found:
// with global scaling every band takes the union of the kept bands' ranges.
void FinishRanges(const Scaling &scaling, std::vector<std::optional<Range>> &ranges);

}  // namespace corvane::run

#endif  // CORVANE_RUN_QUANTIZE_H_
