// Scaling samples to 8 bits: v8 = floor(255 * (v - low) / (high - low) + 0.5)
// in double, the product taken before the quotient, samples outside
// [low, high] clamped, and a range of zero width giving 0 throughout.
// No-data samples (and NaN or infinite ones) take no part in any range and
// come out as 0.
#ifndef CORVANE_RUN_SCALING_H_
#define CORVANE_RUN_SCALING_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "run/corvane_run.h"

namespace corvane::run {

// Tells the samples that count apart from no-data ones.
class ValidSample {
 public:
  explicit ValidSample(std::optional<double> nodata) : nodata_(nodata) {}
  bool operator()(double v) const { return std::isfinite(v) && !(nodata_ && v == *nodata_); }
  const std::optional<double> &nodata() const { return nodata_; }

 private:
  std::optional<double> nodata_;
};

// The union of two optional ranges.
std::optional<Range> joinRanges(const std::optional<Range> &a, const std::optional<Range> &b);

// The two percentiles of the valid samples, by linear interpolation between
// the closest ranks (position p / 100 * (n - 1) of the sorted samples).
std::optional<Range> percentileRange(const double *samples, std::size_t count, ValidSample valid,
                                     double lowPercent, double highPercent);
// The same from a table of counts of whole numbers: counts[i] samples of
// low + i, for i below size.
std::optional<Range> percentileRangeOfCounts(const std::uint32_t *counts, std::size_t size,
                                             double low, double lowPercent, double highPercent);

// One valid sample of a range with high > low, scaled:
// floor(255 * (v - low) / (high - low) + 0.5), with v clamped to the range.
// For x >= 0 the truncating conversion is floor(x), and it needs no call to
// floor() per sample. Only an overflowing range (high - low infinite) can
// leave 0..255 or give no number.
inline unsigned char scaleSample(double v, double low, double high) {
  const double clamped = v < low ? low : (v > high ? high : v);
  const double x = 255.0 * (clamped - low) / (high - low) + 0.5;
  if (!(x >= 0)) return 0;
  if (x >= 256) return 255;
  return static_cast<unsigned char>(static_cast<int>(x));
}

}  // namespace corvane::run

#endif  // CORVANE_RUN_SCALING_H_
