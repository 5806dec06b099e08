/*
 * Finds the low and high ends between which samples are scaled, either from the samples themselves
 * or from a table of counts. Both ways use the same rank position and the same interpolation, so
 * they agree on the same whole-number samples. Where nothing was counted there is no range, and
 * joining takes a missing range as adding nothing.
 */
#include "run/scaling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane::run {

std::optional<Range> joinRanges(const std::optional<Range> &a, const std::optional<Range> &b) {
  if (!a) return b;
  if (!b) return a;
  return Range{std::min(a->low, b->low), std::max(a->high, b->high)};
}

namespace {

// Percentile p of the n sorted-to-be values; reorders them.
double percentile(std::vector<double> &values, double p) {
  // Needs at least one value, as size() - 1 wraps round on an empty vector. Five values and p = 30
  // give position 1.2, a fifth of the way from the second smallest to the third.
  const double position = p / 100.0 * static_cast<double>(values.size() - 1);
  const auto k = static_cast<std::size_t>(std::floor(position));
  std::nth_element(values.begin(), values.begin() + k, values.end());
  const double below = values[k];
  if (k + 1 >= values.size()) return below;
  // nth_element leaves nothing smaller than values[k] behind it, so the smallest of that tail is
  // the next rank and no full sort is needed.
  const double above = *std::min_element(values.begin() + k + 1, values.end());
  return below + (position - static_cast<double>(k)) * (above - below);
}

}  // namespace

std::optional<Range> percentileRangeOfCounts(const std::uint32_t *counts, std::size_t size,
                                             double low, double lowPercent, double highPercent) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < size; ++i) n += counts[i];
  if (n == 0) return std::nullopt;
  // The value of rank r (from 0) among the samples.
  const auto ranked = [&](std::uint64_t r) {
    // The loop needs no bound on i because r < n: counts {2, 0, 3} and r = 2 stop at i = 2.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    while (seen + counts[i] <= r) seen += counts[i++];
    return low + static_cast<double>(i);
  };
  // As percentile() takes it from the samples themselves.
  const auto percentile = [&](double p) {
    const double position = p / 100.0 * static_cast<double>(n - 1);
    const auto k = static_cast<std::uint64_t>(std::floor(position));
    const double below = ranked(k);
    if (k + 1 >= n) return below;
    const double above = ranked(k + 1);
    return below + (position - static_cast<double>(k)) * (above - below);
  };
  return Range{percentile(lowPercent), percentile(highPercent)};
}

std::optional<Range> percentileRange(const double *samples, std::size_t count, ValidSample valid,
                                     double lowPercent, double highPercent) {
  std::vector<double> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (valid(samples[i])) values.push_back(samples[i]);
  if (values.empty()) return std::nullopt;
  const double low = percentile(values, lowPercent);
  const double high = percentile(values, highPercent);
  return Range{low, high};
}

}  // namespace corvane::run
