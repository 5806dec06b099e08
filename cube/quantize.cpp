#include "cube/quantize.h"

#include <cpl_conv.h>
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/workers.h"
#include "cube/errors.h"
#include "cube/record.h"

namespace cube {
namespace {

// The windows of all reading threads together hold at most this many bytes
// of samples (and each at least one row): the run's memory is meant to be the
// 8-bit block and little more.
constexpr std::size_t kWindowBudget = std::size_t{8} << 20;
// Reading threads: each costs a GDAL handle and its allocations (about a
// megabyte), and beyond four they gain little: method 2 end to end on a
// 1000 x 1000 x 189 uint16 cube took 3.8 s with one, 1.6 s with four and
// 1.0 s with ten on a busy 15-core machine.
constexpr int kMaxReaders = 4;
// GDAL's block cache while the windows are read.
constexpr GIntBig kBlockCacheBudget = GIntBig{1} << 20;

using corvane::detail::ParallelPhases;
using corvane::detail::RunControl;
using corvane::detail::WorkersFor;

std::optional<Range> merged(const std::vector<std::optional<Range>> &parts) {
  std::optional<Range> r;
  for (const auto &p : parts) r = joinRanges(r, p);
  return r;
}

// GDAL keeps the blocks it reads, by default up to 5% of the RAM: the windows
// read each block once a pass, so all it would hold is a second copy of much
// of the cube beside the 8-bit block. A GDAL_CACHEMAX the user set still wins.
class SmallBlockCache {
 public:
  SmallBlockCache() : saved_(GDALGetCacheMax64()) {
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
    GDALSetCacheMax64(std::min(saved_, kBlockCacheBudget));
    active_ = true;
  }
  ~SmallBlockCache() {
    if (active_) GDALSetCacheMax64(saved_);
  }
  SmallBlockCache(const SmallBlockCache &) = delete;
  SmallBlockCache &operator=(const SmallBlockCache &) = delete;

 private:
  GIntBig saved_;
  bool active_ = false;
};

// One reading thread's GDAL handle and window, made on first use, and a row
// as doubles for the fingerprint.
template <typename Sample>
struct Reader {
  DatasetPtr dataset;
  std::vector<Sample> window;
  std::vector<double> row;
};

// Samples are read as T: float where that holds every value of the cube's
// type exactly (half the memory and traffic of doubles), else double.
template <typename T>
QuantizedBands quantizeAs(const Cube &cube, const SplitPlan &plan, const Scaling &scaling,
                          Fingerprint &fingerprint,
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
  const SmallBlockCache cache;

  QuantizedBands q;
  q.bands = n;
  q.pixels = pixels;
  const std::size_t rowBytes =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(all) * sizeof(T);
  const int windowsFit = static_cast<int>(std::max<std::size_t>(kWindowBudget / rowBytes, 1));
  const int threads = std::min({WorkersFor(0, height), windowsFit, kMaxReaders});
  const int windowRows = std::clamp(windowsFit / threads, 1, std::max(height, 1));
  const std::int64_t windows = (height + windowRows - 1) / windowRows;
  std::vector<std::uint8_t> isValid;
  std::vector<Reader<T>> readers(static_cast<std::size_t>(threads));
  try {
    isValid.assign(static_cast<std::size_t>(pixels), 1);
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory for a mask of " + std::to_string(pixels) + " pixels");
  }
  const auto windowOf = [&](int worker, const std::vector<int> &bands, std::int64_t w, int &y,
                            int &rows) -> const T * {
    Reader<T> &reader = readers[static_cast<std::size_t>(worker)];
    if (!reader.dataset) {
      reader.dataset = cube.reopen();
      reader.window.resize(rowBytes / sizeof(T) * static_cast<std::size_t>(windowRows));
      reader.row.resize(static_cast<std::size_t>(width));
    }
    y = static_cast<int>(w) * windowRows;
    rows = std::min(windowRows, height - y);
    cube.readRows(y, rows, bands, reader.window.data(), reader.dataset.get());
    return reader.window.data();
  };

  // Progress goes to the caller's thread, which also sees Ctrl-C.
  RunControl control(
      [&](std::int64_t done, std::int64_t total) {
        if (readProgress) readProgress(done, total);
        return !interrupted();
      },
      nullptr, std::int64_t{height} * 2);

  // Pass 1, every band: the fingerprint, which pixels are valid in every kept
  // band, and each kept band's range over them, window by window.
  std::vector<std::int64_t> validIn(static_cast<std::size_t>(windows), 0);
  // Ranges per reading thread, since a range does not care about order.
  std::vector<std::optional<Range>> workerRanges(static_cast<std::size_t>(threads) *
                                                 static_cast<std::size_t>(n));
  const auto firstPass = [&](std::int64_t w, int worker) {
    if (control.stopping()) return;
    int y = 0, rows = 0;
    const T *window = windowOf(worker, allNumbers, w, y, rows);
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    // The fingerprint is over the samples as doubles, however they were read.
    std::vector<double> &row = readers[static_cast<std::size_t>(worker)].row;
    for (int b = 0; b < all; ++b)
      for (int r = 0; r < rows; ++r) {
        const T *from = window + static_cast<std::size_t>(b) * count +
                        static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        std::copy(from, from + width, row.begin());
        fingerprint.addRow(b + 1, y + r, row.data(), row.size());
      }
    std::uint8_t *mask = isValid.data() + std::int64_t{y} * width;
    for (int k = 0; k < n; ++k) {
      const T *v =
          window + static_cast<std::size_t>(keptNumbers[static_cast<std::size_t>(k)] - 1) * count;
      const ValidSample &ok = valid[static_cast<std::size_t>(k)];
      for (std::size_t p = 0; p < count; ++p)
        if (!ok(v[p])) mask[p] = 0;
    }
    if (scaling.mode != ScaleMode::kClip)
      for (int k = 0; k < n; ++k) {
        const T *v =
            window + static_cast<std::size_t>(keptNumbers[static_cast<std::size_t>(k)] - 1) * count;
        double low = INFINITY, high = -INFINITY;
        for (std::size_t p = 0; p < count; ++p)
          if (mask[p] != 0) {
            low = std::min(low, static_cast<double>(v[p]));
            high = std::max(high, static_cast<double>(v[p]));
          }
        std::optional<Range> &r = workerRanges[static_cast<std::size_t>(worker * n + k)];
        if (low <= high) r = joinRanges(r, Range{low, high});
      }
    validIn[static_cast<std::size_t>(w)] = std::count(mask, mask + count, std::uint8_t{1});
    control.advance(rows);
  };
  if (!ParallelPhases(threads, {{windows, firstPass}}, &control)) throw Interrupted();

  std::vector<std::int64_t> validBefore(static_cast<std::size_t>(windows), 0);
  for (std::int64_t w = 0; w < windows; ++w) {
    validBefore[static_cast<std::size_t>(w)] = q.validPixels;
    q.validPixels += validIn[static_cast<std::size_t>(w)];
  }
  if (q.validPixels == 0) return q;
  std::vector<std::optional<Range>> ranges(static_cast<std::size_t>(n));
  for (int t = 0; t < threads; ++t)
    for (int k = 0; k < n; ++k)
      ranges[static_cast<std::size_t>(k)] = joinRanges(
          ranges[static_cast<std::size_t>(k)], workerRanges[static_cast<std::size_t>(t * n + k)]);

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
  const auto secondPass = [&](std::int64_t w, int worker) {
    if (control.stopping()) return;
    int y = 0, rows = 0;
    const T *window = windowOf(worker, keptNumbers, w, y, rows);
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    const std::uint8_t *mask = isValid.data() + std::int64_t{y} * width;
    for (int k = 0; k < n; ++k) {
      const T *v = window + static_cast<std::size_t>(k) * count;
      std::uint8_t *out =
          q.block.data() + k * q.validPixels + validBefore[static_cast<std::size_t>(w)];
      const std::optional<Range> &r = ranges[static_cast<std::size_t>(k)];
      const bool empty = !r || !(r->high > r->low);
      for (std::size_t p = 0; p < count; ++p)
        if (mask[p] != 0)
          *out++ = empty ? 0 : scaleSample(static_cast<double>(v[p]), r->low, r->high);
    }
    control.advance(rows);
  };
  if (!ParallelPhases(threads, {{windows, secondPass}}, &control)) throw Interrupted();
  return q;
}

}  // namespace

QuantizedBands quantizeKept(const Cube &cube, const SplitPlan &plan, const Scaling &scaling,
                            Fingerprint &fingerprint,
                            const std::function<void(std::int64_t, std::int64_t)> &readProgress) {
  switch (cube.type()) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_Float32:
      return quantizeAs<float>(cube, plan, scaling, fingerprint, readProgress);
    default:
      return quantizeAs<double>(cube, plan, scaling, fingerprint, readProgress);
  }
}

}  // namespace cube
