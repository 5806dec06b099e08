#include "cube/quantize.h"

#include <cpl_conv.h>
#include <gdal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/workers.h"
#include "cube/errors.h"
#include "cube/record.h"

namespace cube {
namespace {

// The windows of all reading threads together hold at most this many bytes
// of samples (and each at least one block row of one band): the run's memory
// is meant to be the 8-bit block and little more.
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
// of the cube beside the 8-bit block. A GDAL_CACHEMAX the user set still
// wins.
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

// How the cube is cut for reading. A window is `rows` rows (a whole number
// of the cube's block rows, so that each block is read once a pass) of a
// group of bands. Where a window holds every band, a pixel's validity and
// the ranges come from one read; tiled cubes, whose block rows are tall, are
// read a group of bands at a time, and validity and ranges take a pass each.
// Pixel-interleaved tiles hold every band and are decoded once only when all
// their bands are read together: their window is a row of tiles, every band,
// however large (on one thread).
struct Layout {
  int rows = 1;       // rows a window
  int windows = 0;    // windows down the cube
  int groupSize = 1;  // bands a window
  bool whole = true;  // a window holds every band
  int threads = 1;
  int groups(int bands) const { return bands == 0 ? 1 : (bands + groupSize - 1) / groupSize; }
};

template <typename T>
Layout layoutOf(const Cube &cube) {
  const int width = cube.width(), height = cube.height(), all = cube.bandCount();
  int blockWidth = 0, blockHeight = 0;
  cube.dataset().GetRasterBand(1)->GetBlockSize(&blockWidth, &blockHeight);
  blockHeight = std::clamp(blockHeight, 1, std::max(height, 1));
  const std::size_t blockRow =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(blockHeight) * sizeof(T);
  const std::size_t allBlockRow = blockRow * static_cast<std::size_t>(all);
  Layout l;
  l.threads = std::min(WorkersFor(0, height), kMaxReaders);
  if (allBlockRow <= kWindowBudget) {
    l.groupSize = all;
    l.threads = std::clamp(static_cast<int>(kWindowBudget / allBlockRow), 1, l.threads);
    const std::size_t blockRows = kWindowBudget / static_cast<std::size_t>(l.threads) / allBlockRow;
    l.rows = static_cast<int>(std::min<std::size_t>(
        std::max<std::size_t>(blockRows, 1) * static_cast<std::size_t>(blockHeight),
        static_cast<std::size_t>(std::max(height, 1))));
  } else {
    l.whole = false;
    l.rows = blockHeight;
    l.groupSize = static_cast<int>(
        std::clamp<std::size_t>(kWindowBudget / static_cast<std::size_t>(l.threads) / blockRow, 1,
                                static_cast<std::size_t>(all)));
    const char *interleave = cube.dataset().GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    if (interleave != nullptr && std::strcmp(interleave, "PIXEL") == 0) {
      // A tile holds every band, and GDAL decodes it once only when all its
      // bands are read together: a window is a row of tiles, every band.
      l.threads = 1;
      l.whole = true;
      l.groupSize = all;
    }
  }
  l.windows = (height + l.rows - 1) / l.rows;
  return l;
}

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
  std::vector<int> keptIndex(static_cast<std::size_t>(all), -1);  // by band number - 1
  for (int b = 1; b <= all; ++b) allNumbers.push_back(b);
  for (const SplitBand *b : plan.kept()) {
    keptIndex[static_cast<std::size_t>(b->info.number - 1)] = static_cast<int>(keptNumbers.size());
    keptNumbers.push_back(b->info.number);
    valid.emplace_back(b->info.nodata);
  }
  const int n = static_cast<int>(keptNumbers.size());
  const Layout layout = layoutOf<T>(cube);
  const SmallBlockCache cache;
  const int threads = layout.threads;

  QuantizedBands q;
  q.bands = n;
  q.pixels = pixels;
  std::vector<std::uint8_t> isValid;
  try {
    isValid.assign(static_cast<std::size_t>(pixels), 1);
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory for a mask of " + std::to_string(pixels) + " pixels");
  }
  std::vector<Reader<T>> readers(static_cast<std::size_t>(threads));

  // A window: its rows and its bands (a group of `bands`), read by `worker`.
  struct Window {
    int y = 0, rows = 0;
    std::size_t count = 0;  // samples a band
    const int *bands = nullptr;
    int bandCount = 0;
    const T *samples = nullptr;
    const T *of(int i) const { return samples + static_cast<std::size_t>(i) * count; }
  };
  const auto read = [&](int worker, const std::vector<int> &bands, std::int64_t task) {
    Reader<T> &reader = readers[static_cast<std::size_t>(worker)];
    if (!reader.dataset) {
      reader.dataset = cube.reopen();
      reader.window.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(layout.rows) *
                           static_cast<std::size_t>(std::min<int>(layout.groupSize, all)));
      reader.row.resize(static_cast<std::size_t>(width));
    }
    const int groups = layout.groups(static_cast<int>(bands.size()));
    const int w = static_cast<int>(task / groups), g = static_cast<int>(task % groups);
    Window win;
    win.y = w * layout.rows;
    win.rows = std::min(layout.rows, height - win.y);
    win.count = static_cast<std::size_t>(win.rows) * static_cast<std::size_t>(width);
    const int first = g * layout.groupSize;
    win.bandCount = std::min(layout.groupSize, static_cast<int>(bands.size()) - first);
    win.bands = bands.data() + first;
    const std::vector<int> numbers(win.bands, win.bands + win.bandCount);
    cube.readRows(win.y, win.rows, numbers, reader.window.data(), reader.dataset.get());
    win.samples = reader.window.data();
    return win;
  };
  const auto tasks = [&](const std::vector<int> &bands) {
    return std::int64_t{layout.windows} * layout.groups(static_cast<int>(bands.size()));
  };

  // Progress, in band rows read, goes to the caller's thread, which also sees Ctrl-C.
  const std::int64_t total = std::int64_t{height} * (all + n + (layout.whole ? 0 : n));
  RunControl control(
      [&](std::int64_t done, std::int64_t of) {
        if (readProgress) readProgress(done, of);
        return !interrupted();
      },
      nullptr, total);
  const auto run = [&](std::int64_t count, const std::function<void(std::int64_t, int)> &task) {
    if (!ParallelPhases(threads, {{count, task}}, &control)) throw Interrupted();
  };

  // The fingerprint, over the samples as doubles however they were read.
  const auto fingerprintOf = [&](const Window &win, int worker) {
    std::vector<double> &row = readers[static_cast<std::size_t>(worker)].row;
    for (int i = 0; i < win.bandCount; ++i)
      for (int r = 0; r < win.rows; ++r) {
        const T *from = win.of(i) + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        std::copy(from, from + width, row.begin());
        fingerprint.addRow(win.bands[i], win.y + r, row.data(), row.size());
      }
  };
  // Pixels no data in a kept band of the window; other windows of the same
  // rows may clear the same mask bytes at once.
  const auto markInvalid = [&](const Window &win) {
    std::uint8_t *mask = isValid.data() + std::int64_t{win.y} * width;
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndex[static_cast<std::size_t>(win.bands[i] - 1)];
      if (k < 0) continue;
      const T *v = win.of(i);
      const ValidSample &ok = valid[static_cast<std::size_t>(k)];
      for (std::size_t p = 0; p < win.count; ++p)
        if (!ok(static_cast<double>(v[p]))) std::atomic_ref<std::uint8_t>(mask[p]).store(0);
    }
  };
  // Each kept band's range over the valid pixels, per reading thread, since a
  // range does not care about order.
  std::vector<std::optional<Range>> workerRanges(static_cast<std::size_t>(threads) *
                                                 static_cast<std::size_t>(n));
  const auto takeRanges = [&](const Window &win, int worker) {
    if (scaling.mode == ScaleMode::kClip) return;
    const std::uint8_t *mask = isValid.data() + std::int64_t{win.y} * width;
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndex[static_cast<std::size_t>(win.bands[i] - 1)];
      if (k < 0) continue;
      const T *v = win.of(i);
      double low = INFINITY, high = -INFINITY;
      for (std::size_t p = 0; p < win.count; ++p)
        if (mask[p] != 0) {
          low = std::min(low, static_cast<double>(v[p]));
          high = std::max(high, static_cast<double>(v[p]));
        }
      std::optional<Range> &r = workerRanges[static_cast<std::size_t>(worker * n + k)];
      if (low <= high) r = joinRanges(r, Range{low, high});
    }
  };

  if (layout.whole) {
    // Every band in one window: the fingerprint, the mask and the ranges at once.
    run(tasks(allNumbers), [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window win = read(worker, allNumbers, t);
      fingerprintOf(win, worker);
      markInvalid(win);
      takeRanges(win, worker);
      control.advance(std::int64_t{win.rows} * win.bandCount);
    });
  } else {
    run(tasks(allNumbers), [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window win = read(worker, allNumbers, t);
      fingerprintOf(win, worker);
      markInvalid(win);
      control.advance(std::int64_t{win.rows} * win.bandCount);
    });
    run(tasks(keptNumbers), [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window win = read(worker, keptNumbers, t);
      takeRanges(win, worker);
      control.advance(std::int64_t{win.rows} * win.bandCount);
    });
  }

  std::vector<std::int64_t> validBefore(static_cast<std::size_t>(layout.windows), 0);
  for (int w = 0; w < layout.windows; ++w) {
    validBefore[static_cast<std::size_t>(w)] = q.validPixels;
    const std::uint8_t *mask = isValid.data() + std::int64_t{w} * layout.rows * width;
    const std::int64_t count =
        std::int64_t{std::min(layout.rows, height - w * layout.rows)} * width;
    q.validPixels += std::count(mask, mask + count, std::uint8_t{1});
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

  // Last pass, the kept bands: each valid pixel scaled into its place.
  try {
    q.block.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(q.validPixels));
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory for " + std::to_string(n) + " bands of " +
                std::to_string(q.validPixels) + " pixels");
  }
  run(tasks(keptNumbers), [&](std::int64_t t, int worker) {
    if (control.stopping()) return;
    const Window win = read(worker, keptNumbers, t);
    const std::uint8_t *mask = isValid.data() + std::int64_t{win.y} * width;
    const std::int64_t before = validBefore[static_cast<std::size_t>(win.y / layout.rows)];
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndex[static_cast<std::size_t>(win.bands[i] - 1)];
      const T *v = win.of(i);
      std::uint8_t *out = q.block.data() + k * q.validPixels + before;
      const std::optional<Range> &r = ranges[static_cast<std::size_t>(k)];
      const bool empty = !r || !(r->high > r->low);
      for (std::size_t p = 0; p < win.count; ++p)
        if (mask[p] != 0)
          *out++ = empty ? 0 : scaleSample(static_cast<double>(v[p]), r->low, r->high);
    }
    control.advance(std::int64_t{win.rows} * win.bandCount);
  });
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
