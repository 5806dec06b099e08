#include "cube/quantize_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "pool/pool.h"
#include "cube/errors.h"
#include "cube/record.h"

namespace cube {
namespace {

using corvane::pool::ParallelPhases;

// The noise of a band is read off at most this many responses (about).
constexpr std::int64_t kNoisePairs = std::int64_t{1} << 18;
using corvane::pool::RunControl;

// One reading thread's reader and window, made on first use, a row as
// doubles for the fingerprint, and its counts.
template <typename Sample>
struct Reader {
  std::unique_ptr<RowReader> rows;
  std::vector<Sample> window;
  std::vector<double> row;
  std::int64_t notFinite = 0;
};

// Samples are read as T: float where that holds every value exactly (half
// the memory and traffic of doubles), else double.
template <typename T>
QuantizedBands quantizeAs(const SampleSource &source, const SplitPlan &plan, const Scaling &scaling,
                          PixelsTaken taken, Fingerprint *fingerprint,
                          const std::function<bool(std::int64_t, std::int64_t)> &progress) {
  const int width = source.width(), height = source.height(), all = source.bandCount();
  const std::int64_t pixels = std::int64_t{width} * height;
  const bool every = taken == PixelsTaken::kEvery;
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
  const ReadLayout layout = source.layout(sizeof(T));
  const int threads = layout.threads;
  // Without a fingerprint, the bands that are not kept need not be read.
  const std::vector<int> &firstPass = fingerprint != nullptr ? allNumbers : keptNumbers;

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
    if (!reader.rows) {
      reader.rows = source.reader();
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
    reader.rows->read(win.y, win.rows, numbers, reader.window.data());
    win.samples = reader.window.data();
    return win;
  };
  const auto tasks = [&](const std::vector<int> &bands) {
    return std::int64_t{layout.windows} * layout.groups(static_cast<int>(bands.size()));
  };

  // Progress, in band rows read, goes to the caller's thread.
  const std::int64_t total = std::int64_t{height} * (static_cast<std::int64_t>(firstPass.size()) +
                                                     n + (layout.whole ? 0 : n));
  RunControl control(
      [&](std::int64_t done, std::int64_t of) { return !progress || progress(done, of); }, nullptr,
      total);
  const auto run = [&](std::int64_t count, const std::function<void(std::int64_t, int)> &task) {
    if (!ParallelPhases(threads, {{count, task}}, &control)) throw Interrupted();
  };

  // The fingerprint, over the samples as doubles however they were read.
  const auto fingerprintOf = [&](const Window &win, int worker) {
    if (fingerprint == nullptr) return;
    std::vector<double> &row = readers[static_cast<std::size_t>(worker)].row;
    for (int i = 0; i < win.bandCount; ++i)
      for (int r = 0; r < win.rows; ++r) {
        const T *from = win.of(i) + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        std::copy(from, from + width, row.begin());
        fingerprint->addRow(win.bands[i], win.y + r, row.data(), row.size());
      }
  };
  // Pixels no data in a kept band of the window; other windows of the same
  // rows may clear the same mask bytes at once.
  const auto markInvalid = [&](const Window &win, int worker) {
    std::uint8_t *mask = isValid.data() + std::int64_t{win.y} * width;
    std::int64_t &notFinite = readers[static_cast<std::size_t>(worker)].notFinite;
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndex[static_cast<std::size_t>(win.bands[i] - 1)];
      if (k < 0) continue;
      const T *v = win.of(i);
      const ValidSample &ok = valid[static_cast<std::size_t>(k)];
      for (std::size_t p = 0; p < win.count; ++p)
        if (!ok(static_cast<double>(v[p]))) {
          std::atomic_ref<std::uint8_t>(mask[p]).store(0);
          if (!std::isfinite(v[p])) ++notFinite;
        }
    }
  };
  // Each kept band's range, per reading thread, since a range does not care
  // about order: over the pixels valid in all bands, or over its own valid
  // samples.
  std::vector<std::optional<Range>> workerRanges(static_cast<std::size_t>(threads) *
                                                 static_cast<std::size_t>(n));
  // The sum of each band's valid samples, row by row, added up in row order
  // at the end, so that the mean depends neither on how the rows were cut
  // into windows nor on which thread read what (8 bytes a row and band,
  // against the block's width bytes).
  std::vector<double> rowSums(
      every ? 0 : static_cast<std::size_t>(height) * static_cast<std::size_t>(n), 0.0);
  const auto takeRanges = [&](const Window &win, int worker) {
    // Percentile ranges come later; the sums still come from here.
    const bool clip = scaling.mode == ScaleMode::kClip;
    const std::uint8_t *mask = isValid.data() + std::int64_t{win.y} * width;
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndex[static_cast<std::size_t>(win.bands[i] - 1)];
      if (k < 0) continue;
      const T *v = win.of(i);
      double low = INFINITY, high = -INFINITY;
      if (every) {
        const ValidSample &ok = valid[static_cast<std::size_t>(k)];
        for (std::size_t p = 0; p < win.count; ++p)
          if (ok(static_cast<double>(v[p]))) {
            low = std::min(low, static_cast<double>(v[p]));
            high = std::max(high, static_cast<double>(v[p]));
          }
      } else {
        for (int r = 0; r < win.rows; ++r) {
          double sum = 0;
          for (std::size_t p = static_cast<std::size_t>(r) * static_cast<std::size_t>(width),
                           end = p + static_cast<std::size_t>(width);
               p < end; ++p)
            if (mask[p] != 0) {
              low = std::min(low, static_cast<double>(v[p]));
              high = std::max(high, static_cast<double>(v[p]));
              sum += static_cast<double>(v[p]);
            }
          rowSums[static_cast<std::size_t>(win.y + r) * static_cast<std::size_t>(n) +
                  static_cast<std::size_t>(k)] = sum;
        }
      }
      std::optional<Range> &r = workerRanges[static_cast<std::size_t>(worker * n + k)];
      if (low <= high && !clip) r = joinRanges(r, Range{low, high});
    }
  };

  if (layout.whole) {
    // Every band in one window: the fingerprint, the mask and the ranges at once.
    run(tasks(firstPass), [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window win = read(worker, firstPass, t);
      fingerprintOf(win, worker);
      markInvalid(win, worker);
      takeRanges(win, worker);
      control.advance(std::int64_t{win.rows} * win.bandCount);
    });
  } else {
    run(tasks(firstPass), [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window win = read(worker, firstPass, t);
      fingerprintOf(win, worker);
      markInvalid(win, worker);
      if (every) takeRanges(win, worker);
      control.advance(std::int64_t{win.rows} * win.bandCount);
    });
    if (!every)
      run(tasks(keptNumbers), [&](std::int64_t t, int worker) {
        if (control.stopping()) return;
        const Window win = read(worker, keptNumbers, t);
        takeRanges(win, worker);
        control.advance(std::int64_t{win.rows} * win.bandCount);
      });
    else
      control.advance(std::int64_t{height} * n);
  }
  for (const Reader<T> &r : readers) q.notFinite += r.notFinite;

  std::vector<std::int64_t> validBefore(static_cast<std::size_t>(layout.windows), 0);
  for (int w = 0; w < layout.windows; ++w) {
    validBefore[static_cast<std::size_t>(w)] = q.validPixels;
    const std::uint8_t *mask = isValid.data() + std::int64_t{w} * layout.rows * width;
    const std::int64_t count =
        std::int64_t{std::min(layout.rows, height - w * layout.rows)} * width;
    q.validPixels += std::count(mask, mask + count, std::uint8_t{1});
  }
  if (q.validPixels == 0 && !every) return q;
  std::vector<std::optional<Range>> ranges(static_cast<std::size_t>(n));
  for (int t = 0; t < threads; ++t)
    for (int k = 0; k < n; ++k)
      ranges[static_cast<std::size_t>(k)] = joinRanges(
          ranges[static_cast<std::size_t>(k)], workerRanges[static_cast<std::size_t>(t * n + k)]);

  // Percentiles need a band's valid samples all at once.
  if (scaling.mode == ScaleMode::kClip) {
    std::vector<double> band(static_cast<std::size_t>(pixels));
    const std::unique_ptr<RowReader> whole = source.reader();
    for (int k = 0; k < n; ++k) {
      if (progress && !progress(control.done(), total)) throw Interrupted();
      whole->read(0, height, {keptNumbers[static_cast<std::size_t>(k)]}, band.data());
      // Invalid pixels as NaN, which no range takes in.
      if (!every)
        for (std::int64_t p = 0; p < pixels; ++p)
          if (isValid[static_cast<std::size_t>(p)] == 0) band[static_cast<std::size_t>(p)] = NAN;
      ranges[static_cast<std::size_t>(k)] =
          percentileRange(band.data(), band.size(), valid[static_cast<std::size_t>(k)],
                          scaling.lowPercent, scaling.highPercent);
    }
  }
  if (scaling.mode == ScaleMode::kGlobal) {
    std::optional<Range> global;
    for (const auto &r : ranges) global = joinRanges(global, r);
    std::fill(ranges.begin(), ranges.end(), global);
  }
  q.ranges = ranges;

  // Last pass, the kept bands: each pixel taken scaled into its place.
  const std::int64_t perBand = every ? pixels : q.validPixels;
  try {
    q.block.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(perBand));
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory for " + std::to_string(n) + " bands of " +
                std::to_string(perBand) + " pixels");
  }
  run(tasks(keptNumbers), [&](std::int64_t t, int worker) {
    if (control.stopping()) return;
    const Window win = read(worker, keptNumbers, t);
    const std::uint8_t *mask = isValid.data() + std::int64_t{win.y} * width;
    const std::int64_t before = every ? std::int64_t{win.y} * width
                                      : validBefore[static_cast<std::size_t>(win.y / layout.rows)];
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndex[static_cast<std::size_t>(win.bands[i] - 1)];
      const T *v = win.of(i);
      std::uint8_t *out = q.block.data() + k * perBand + before;
      const std::optional<Range> &r = ranges[static_cast<std::size_t>(k)];
      const bool empty = !r || !(r->high > r->low);
      if (every) {
        const ValidSample &ok = valid[static_cast<std::size_t>(k)];
        for (std::size_t p = 0; p < win.count; ++p) {
          const double x = static_cast<double>(v[p]);
          *out++ = empty || !ok(x) ? 0 : scaleSample(x, r->low, r->high);
        }
      } else {
        for (std::size_t p = 0; p < win.count; ++p)
          if (mask[p] != 0)
            *out++ = empty ? 0 : scaleSample(static_cast<double>(v[p]), r->low, r->high);
      }
    }
    control.advance(std::int64_t{win.rows} * win.bandCount);
  });
  if (every) {
    q.valid = std::move(isValid);
    return q;
  }

  // The statistics of each band: the mean from the sums, the percentiles
  // and the levels from the histogram of its 8-bit levels, the noise from
  // neighbouring pixels of evenly spaced rows (at most kNoisePairs of them).
  q.stats.resize(static_cast<std::size_t>(n));
  std::vector<Reader<T>>().swap(readers);  // their windows and handles are done with
  const int statThreads = corvane::pool::WorkersFor(threads, n);
  std::vector<std::unique_ptr<RowReader>> statReaders(static_cast<std::size_t>(statThreads));
  // Triples of rows, each giving width - 2 responses.
  const std::int64_t aRow = std::max(width - 2, 1);
  const int rowStep = static_cast<int>(std::max<std::int64_t>(
      1, (std::int64_t{height} * aRow / 3 + kNoisePairs - 1) / kNoisePairs * 3));
  const int columnStep =
      static_cast<int>(std::max<std::int64_t>(1, (aRow + kNoisePairs - 1) / kNoisePairs));
  ParallelPhases(
      statThreads,
      {{n, [&](std::int64_t k, int worker) {
          const std::uint8_t *b = q.block.data() + k * q.validPixels;
          std::int64_t counts[256] = {};
          for (std::int64_t p = 0; p < q.validPixels; ++p) ++counts[b[p]];
          double sum = 0;
          for (int y = 0; y < height; ++y)
            sum += rowSums[static_cast<std::size_t>(y) * static_cast<std::size_t>(n) +
                           static_cast<std::size_t>(k)];
          const std::optional<Range> &r = ranges[static_cast<std::size_t>(k)];
          const auto valueAt = [&](double fraction) {
            // The level of the sample of rank ceil(fraction * count), from 1.
            const auto rank = std::max<std::int64_t>(
                1, static_cast<std::int64_t>(
                       std::ceil(fraction * static_cast<double>(q.validPixels))));
            std::int64_t seen = 0;
            int level = 0;
            while (level < 255 && seen + counts[level] < rank) seen += counts[level++];
            if (!r || !(r->high > r->low)) return r ? r->low : 0.0;
            return r->low + level * (r->high - r->low) / 255.0;
          };
          BandStats &st = q.stats[static_cast<std::size_t>(k)];
          st.mean = sum / static_cast<double>(q.validPixels);
          st.p5 = valueAt(0.05);
          st.p95 = valueAt(0.95);
          st.levels = static_cast<int>(std::count_if(std::begin(counts), std::end(counts),
                                                     [](std::int64_t c) { return c > 0; }));

          // Signal against noise, from the original samples of a triple of
          // rows every rowStep rows (or of the one row a table has).
          std::unique_ptr<RowReader> &reader = statReaders[static_cast<std::size_t>(worker)];
          if (!reader) reader = source.reader();
          const int across = std::min(height, 3);
          std::vector<double> rows(static_cast<std::size_t>(width) *
                                   static_cast<std::size_t>(across));
          std::vector<double> responses;
          responses.reserve(static_cast<std::size_t>(kNoisePairs) +
                            static_cast<std::size_t>(width));
          double count = 0, mean = 0, squares = 0;  // Welford's running deviation
          for (int y = 0; y + across <= height; y += rowStep) {
            reader->read(y, across, {keptNumbers[static_cast<std::size_t>(k)]}, rows.data());
            const std::uint8_t *mask = isValid.data() + std::int64_t{y} * width;
            const double *centre = rows.data() + static_cast<std::size_t>(across / 2) * width;
            const std::uint8_t *centreMask = mask + std::int64_t{across / 2} * width;
            for (int x = 0; x < width; ++x)
              if (centreMask[x] != 0) {
                count += 1;
                const double delta = centre[x] - mean;
                mean += delta / count;
                squares += delta * (centre[x] - mean);
              }
            for (int x = 1; x + 1 < width; x += columnStep) {
              bool valid = true;
              for (int r = 0; r < across && valid; ++r)
                valid = mask[r * width + x - 1] != 0 && mask[r * width + x] != 0 &&
                        mask[r * width + x + 1] != 0;
              if (!valid) continue;
              const auto second = [&](int r) {
                const double *v = rows.data() + static_cast<std::size_t>(r) * width;
                return v[x - 1] - 2 * v[x] + v[x + 1];
              };
              responses.push_back(across == 3 ? second(0) - 2 * second(1) + second(2) : second(0));
            }
          }
          // The response's deviation to white noise: 6 sigma for the 3 x 3 mask,
          // sqrt(6) sigma for a row's second difference.
          const double noise = noiseLevel(responses) / (across == 3 ? 6.0 : std::sqrt(6.0));
          const double spread = count > 0 ? std::sqrt(squares / count) : NAN;
          st.snr = std::isnan(noise) ? NAN : (noise > 0 ? spread / noise : INFINITY);
        }}});
  return q;
}

}  // namespace

QuantizedBands quantizeSource(const SampleSource &source, const SplitPlan &plan,
                              const Scaling &scaling, PixelsTaken taken, Fingerprint *fingerprint,
                              const std::function<bool(std::int64_t, std::int64_t)> &progress) {
  if (source.exactAsFloat())
    return quantizeAs<float>(source, plan, scaling, taken, fingerprint, progress);
  return quantizeAs<double>(source, plan, scaling, taken, fingerprint, progress);
}

}  // namespace cube
