#include "cube/quantize.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/workers.h"
#include "cube/errors.h"

namespace cube {
namespace {

// Samples are read this many bytes of doubles at a time (at least one row).
constexpr std::size_t kWindowBudget = std::size_t{32} << 20;
// Pixels a task looks at, when the pixels of a window are shared out.
constexpr std::int64_t kPixelsPerTask = std::int64_t{1} << 16;

using corvane::detail::ParallelPhases;
using corvane::detail::WorkersFor;

std::optional<Range> merged(const std::vector<std::optional<Range>> &parts) {
  std::optional<Range> r;
  for (const auto &p : parts) r = joinRanges(r, p);
  return r;
}

}  // namespace

QuantizedBands quantizeKept(const Cube &cube, const SplitPlan &plan, const Scaling &scaling,
                            const SampleSink &everySample,
                            const std::function<void(std::int64_t, std::int64_t)> &readProgress) {
  const int width = cube.width(), height = cube.height(), all = cube.bandCount();
  const std::int64_t pixels = std::int64_t{width} * height;
  std::vector<int> keptNumbers, allNumbers;
  std::vector<ValidSample> valid;
  for (int b = 1; b <= all; ++b) allNumbers.push_back(b);
  for (const SplitBand *b : plan.kept()) {
    keptNumbers.push_back(b->info.number);
    valid.emplace_back(b->info.nodata);
  }
  const int n = static_cast<int>(keptNumbers.size());

  QuantizedBands q;
  q.bands = n;
  q.pixels = pixels;
  const std::size_t rowDoubles = static_cast<std::size_t>(width) * static_cast<std::size_t>(all);
  const int windowRows = static_cast<int>(
      std::clamp<std::size_t>(kWindowBudget / (rowDoubles * sizeof(double)), 1, height));
  std::vector<double> window;
  std::vector<std::uint8_t> isValid;
  try {
    window.resize(rowDoubles * static_cast<std::size_t>(windowRows));
    isValid.assign(static_cast<std::size_t>(pixels), 1);
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory to read " + std::to_string(windowRows) + " rows of " +
                cube.path());
  }
  const std::int64_t rowsToRead = std::int64_t{height} * 2;
  std::int64_t rowsRead = 0;

  // Pass 1, every band: which pixels are valid in every kept band, each kept
  // band's range over them, and every sample for the caller.
  std::vector<std::int64_t> validBefore;  // per window
  std::vector<std::optional<Range>> ranges(static_cast<std::size_t>(n));
  std::int64_t validSoFar = 0;
  for (int y = 0; y < height; y += windowRows) {
    throwIfInterrupted();
    const int rows = std::min(windowRows, height - y);
    const std::int64_t count = std::int64_t{rows} * width;
    cube.readRows(y, rows, allNumbers, window.data());
    for (int b = 0; b < all; ++b)
      everySample(b + 1, window.data() + static_cast<std::size_t>(b) * count,
                  static_cast<std::size_t>(count));
    std::uint8_t *mask = isValid.data() + std::int64_t{y} * width;
    const auto samplesOf = [&](int k) {
      return window.data() + static_cast<std::size_t>(keptNumbers[static_cast<std::size_t>(k)] - 1) *
                                 static_cast<std::size_t>(count);
    };
    const std::int64_t chunks = (count + kPixelsPerTask - 1) / kPixelsPerTask;
    const auto markValid = [&](std::int64_t c, int) {
      const std::int64_t end = std::min(count, (c + 1) * kPixelsPerTask);
      for (int k = 0; k < n; ++k) {
        const double *v = samplesOf(k);
        for (std::int64_t p = c * kPixelsPerTask; p < end; ++p)
          if (!valid[static_cast<std::size_t>(k)](v[p])) mask[p] = 0;
      }
    };
    const auto rangeOf = [&](std::int64_t k, int) {
      const double *v = samplesOf(static_cast<int>(k));
      std::optional<Range> &r = ranges[static_cast<std::size_t>(k)];
      for (std::int64_t p = 0; p < count; ++p) {
        if (mask[p] == 0) continue;
        if (!r)
          r = Range{v[p], v[p]};
        else
          r = Range{std::min(r->low, v[p]), std::max(r->high, v[p])};
      }
    };
    ParallelPhases(WorkersFor(0, std::max<std::int64_t>(chunks, n)),
                   {{chunks, markValid}, {scaling.mode == ScaleMode::kClip ? 0 : n, rangeOf}});
    validBefore.push_back(validSoFar);
    validSoFar += std::count(mask, mask + count, std::uint8_t{1});
    rowsRead += rows;
    if (readProgress) readProgress(rowsRead, rowsToRead);
  }
  q.validPixels = validSoFar;
  if (q.validPixels == 0) return q;

  // Percentiles need a band's valid samples all at once.
  if (scaling.mode == ScaleMode::kClip) {
    std::vector<double> band(static_cast<std::size_t>(pixels));
    for (int k = 0; k < n; ++k) {
      throwIfInterrupted();
      cube.readAsDouble({keptNumbers[static_cast<std::size_t>(k)]}, band.data());
      // Invalid pixels as NaN, which no range takes in.
      for (std::int64_t p = 0; p < pixels; ++p)
        if (isValid[static_cast<std::size_t>(p)] == 0) band[static_cast<std::size_t>(p)] = NAN;
      ranges[static_cast<std::size_t>(k)] =
          percentileRange(band.data(), band.size(), valid[static_cast<std::size_t>(k)],
                          scaling.lowPercent, scaling.highPercent);
    }
  }
  if (scaling.mode == ScaleMode::kGlobal) {
    const std::optional<Range> global = merged(ranges);
    std::fill(ranges.begin(), ranges.end(), global);
  }
  q.ranges = ranges;

  // Pass 2, the kept bands: each valid pixel scaled into its place.
  try {
    q.block.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(q.validPixels));
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory for " + std::to_string(n) + " bands of " +
                std::to_string(q.validPixels) + " pixels");
  }
  std::size_t w = 0;
  for (int y = 0; y < height; y += windowRows, ++w) {
    throwIfInterrupted();
    const int rows = std::min(windowRows, height - y);
    const std::int64_t count = std::int64_t{rows} * width;
    cube.readRows(y, rows, keptNumbers, window.data());
    const std::uint8_t *mask = isValid.data() + std::int64_t{y} * width;
    const auto scale = [&](std::int64_t k, int) {
      const double *v = window.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(count);
      std::uint8_t *out = q.block.data() + k * q.validPixels + validBefore[w];
      const std::optional<Range> &r = ranges[static_cast<std::size_t>(k)];
      const bool empty = !r || !(r->high > r->low);
      for (std::int64_t p = 0; p < count; ++p)
        if (mask[p] != 0) *out++ = empty ? 0 : scaleSample(v[p], r->low, r->high);
    };
    ParallelPhases(WorkersFor(0, n), {{n, scale}});
    rowsRead += rows;
    if (readProgress) readProgress(rowsRead, rowsToRead);
  }
  return q;
}

}  // namespace cube
