#include "run/quantize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "measures/band_histogram.h"
#include "pool/pool.h"
#include "run/record.h"
#include "run/scaling.h"
#include "run/stats.h"

namespace corvane::run {
namespace {

using pool::ParallelPhases;
using pool::RunControl;

[[noreturn]] void cancelled() { throw Cancelled("the reading of the bands was cancelled"); }

// One reading thread's reader and window, made on first use, a row as
// doubles for the fingerprint, and its counts.
template <typename Sample>
struct Reader {
  std::unique_ptr<RowReader> rows;
  std::vector<Sample> window;
  std::vector<double> row;
  std::vector<double> responses;  // the noise's scratch space
  std::int64_t notFinite = 0, invalid = 0;
};

// A window: its rows and its bands (a group of them), as read.
template <typename T>
struct Window {
  int y = 0, rows = 0;
  std::size_t count = 0;  // samples a band
  const int *bands = nullptr;
  int bandCount = 0;
  const T *samples = nullptr;
  const T *of(int i) const { return samples + static_cast<std::size_t>(i) * count; }
};

// The passes over one source, and what they share: the kept bands, the
// readers of the threads, the mask of valid pixels and the progress.
// Samples are read as T: float where that holds every value exactly (half
// the memory and traffic of doubles), else double.
template <typename T>
class Passes {
 public:
  Passes(const SampleSource &source, const BandPlan &plan, const Scaling &scaling,
         const QuantizeOptions &options)
      : source_(source),
        scaling_(scaling),
        options_(options),
        width_(source.width()),
        height_(source.height()),
        every_(options.taken == PixelsTaken::kEvery),
        layout_(source.layout(sizeof(T))),
        keptIndex_(static_cast<std::size_t>(source.bandCount()), -1) {
    for (int b = 1; b <= source.bandCount(); ++b) allNumbers_.push_back(b);
    for (const PlannedBand *b : plan.kept()) {
      keptIndex_[static_cast<std::size_t>(b->info.number - 1)] =
          static_cast<int>(keptNumbers_.size());
      keptNumbers_.push_back(b->info.number);
      valid_.emplace_back(b->info.nodata);
    }
    n_ = static_cast<int>(keptNumbers_.size());
    // Windows of layout_.rows rows, cut also where a chunk starts, so that
    // none spans two chunks.
    for (int y = 0; y < height_;) {
      windowStarts_.push_back(y);
      int end = (y / layout_.rows + 1) * layout_.rows;
      if (layout_.chunkRows > 0)
        end = std::min(end, (y / layout_.chunkRows + 1) * layout_.chunkRows);
      y = std::min(end, height_);
    }
    windowStarts_.push_back(height_);
    pixels_ = std::int64_t{width_} * height_;
    readers_.resize(static_cast<std::size_t>(layout_.threads));
    total_ = std::int64_t{height_} *
             (static_cast<std::int64_t>(firstPass().size()) + n_ + (layout_.whole ? 0 : n_));
    control_ = std::make_unique<RunControl>(
        [this](std::int64_t done, std::int64_t of) {
          return !options_.progress || options_.progress(done, of);
        },
        options_.cancel, total_);
  }

  QuantizedBands run() {
    q_.bands = n_;
    q_.pixels = pixels_;
    // The mask and the block are what the run keeps; a window each reading
    // thread and the sums of the rows come besides.
    memory::Check({{"a mask of valid pixels", 1, pixels_},
                   {"the 8-bit bands", n_, pixels_},
                   {"sums of the rows of each band", n_, std::int64_t{height_} * 8}},
                  0);
    try {
      mask_.assign(static_cast<std::size_t>(pixels_), 1);
    } catch (const std::bad_alloc &) {
      throw OutOfMemory("not enough memory for a mask of " + std::to_string(pixels_) + " pixels");
    }
    masksAndRanges();
    countValid();
    if (q_.validPixels == 0 && !every_) return std::move(q_);
    if (scaling_.mode == ScaleMode::kClip) clipRanges();
    FinishRanges(scaling_, ranges_);
    q_.ranges = ranges_;
    scale();
    if (!every_) statistics();
    q_.valid = std::move(mask_);
    return std::move(q_);
  }

 private:
  // Without a fingerprint, the bands that are not kept need not be read.
  const std::vector<int> &firstPass() const {
    return options_.fingerprint != nullptr ? allNumbers_ : keptNumbers_;
  }

  std::int64_t windowCount() const { return static_cast<std::int64_t>(windowStarts_.size()) - 1; }

  std::int64_t tasks(const std::vector<int> &bands) const {
    return windowCount() * layout_.groups(static_cast<int>(bands.size()));
  }

  void phase(std::int64_t count, const std::function<void(std::int64_t, int)> &task) {
    if (!ParallelPhases(layout_.threads, {{count, task}}, control_.get())) cancelled();
  }

  // A pass over `bands`: task(t, worker) for each window t, where the source
  // has chunks after the pieces of its chunk are loaded.
  void pass(const std::vector<int> &bands, const std::function<void(std::int64_t, int)> &task) {
    if (layout_.chunkRows <= 0) {
      phase(tasks(bands), task);
      return;
    }
    const std::int64_t groups = layout_.groups(static_cast<int>(bands.size()));
    std::vector<pool::ParallelPhase> phases;
    for (int y = 0; y < height_; y += layout_.chunkRows) {
      const int rows = std::min(layout_.chunkRows, height_ - y);
      phases.push_back(
          {layout_.chunkPieces, [this, &bands, y, rows](std::int64_t piece, int worker) {
             if (control_->stopping()) return;
             readerOf(worker).rows->load(y, rows, bands, static_cast<int>(piece));
           }});
      const auto windowAt = [this](int row) {
        return std::lower_bound(windowStarts_.begin(), windowStarts_.end(), row) -
               windowStarts_.begin();
      };
      const std::int64_t first = windowAt(y) * groups;
      const std::int64_t count = (windowAt(y + rows) - windowAt(y)) * groups;
      phases.push_back(
          {count, [&task, first](std::int64_t t, int worker) { task(first + t, worker); }});
    }
    if (!ParallelPhases(layout_.threads, phases, control_.get())) cancelled();
  }

  Reader<T> &readerOf(int worker) {
    Reader<T> &reader = readers_[static_cast<std::size_t>(worker)];
    if (!reader.rows) {
      reader.rows = source_.reader();
      reader.window.resize(
          static_cast<std::size_t>(width_) * static_cast<std::size_t>(layout_.rows) *
          static_cast<std::size_t>(std::min<int>(layout_.groupSize, source_.bandCount())));
      reader.row.resize(static_cast<std::size_t>(width_));
    }
    return reader;
  }

  Window<T> read(int worker, const std::vector<int> &bands, std::int64_t task) {
    Reader<T> &reader = readerOf(worker);
    const int groups = layout_.groups(static_cast<int>(bands.size()));
    const int w = static_cast<int>(task / groups), g = static_cast<int>(task % groups);
    Window<T> win;
    win.y = windowStarts_[static_cast<std::size_t>(w)];
    win.rows = windowStarts_[static_cast<std::size_t>(w) + 1] - win.y;
    win.count = static_cast<std::size_t>(win.rows) * static_cast<std::size_t>(width_);
    const int first = g * layout_.groupSize;
    win.bandCount = std::min(layout_.groupSize, static_cast<int>(bands.size()) - first);
    win.bands = bands.data() + first;
    const std::vector<int> numbers(win.bands, win.bands + win.bandCount);
    reader.rows->read(win.y, win.rows, numbers, reader.window.data());
    win.samples = reader.window.data();
    return win;
  }

  int keptIndexOf(int number) const { return keptIndex_[static_cast<std::size_t>(number - 1)]; }

  // ---- masks and ranges

  // The fingerprint, over the samples as doubles however they were read.
  void fingerprint(const Window<T> &win, int worker) {
    if (options_.fingerprint == nullptr) return;
    std::vector<double> &row = readers_[static_cast<std::size_t>(worker)].row;
    for (int i = 0; i < win.bandCount; ++i)
      for (int r = 0; r < win.rows; ++r) {
        const T *from = win.of(i) + static_cast<std::size_t>(r) * static_cast<std::size_t>(width_);
        std::copy(from, from + width_, row.begin());
        options_.fingerprint->addRow(win.bands[i], win.y + r, row.data(), row.size());
      }
  }

  // Pixels no data in a kept band of the window; other windows of the same
  // rows may clear the same mask bytes at once.
  void markInvalid(const Window<T> &win, int worker) {
    std::uint8_t *mask = mask_.data() + std::int64_t{win.y} * width_;
    Reader<T> &reader = readers_[static_cast<std::size_t>(worker)];
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndexOf(win.bands[i]);
      if (k < 0) continue;
      const T *v = win.of(i);
      const ValidSample &ok = valid_[static_cast<std::size_t>(k)];
      constexpr std::size_t kStretch = 1024;
      for (std::size_t from = 0; from < win.count; from += kStretch) {
        const std::size_t to = std::min(win.count, from + kStretch);
        if (AllValid(v + from, to - from, ok)) continue;
        for (std::size_t p = from; p < to; ++p)
          if (!ok(static_cast<double>(v[p]))) {
            std::atomic_ref<std::uint8_t>(mask[p]).store(0);
            ++reader.invalid;
            if (!std::isfinite(v[p])) ++reader.notFinite;
          }
      }
    }
  }

  // Each kept band's range, per reading thread, since a range does not care
  // about order: over the pixels valid in all bands, or over its own valid
  // samples. The sum of each band's valid samples goes row by row into
  // rowSums_, added up in row order later, so that the mean depends neither
  // on how the rows were cut into windows nor on which thread read what.
  // With clip scaling these are the bands' whole ranges, which the tables of
  // their percentiles need, and whether any sample is not a whole number.
  void takeRanges(const Window<T> &win, int worker) {
    const std::uint8_t *mask = mask_.data() + std::int64_t{win.y} * width_;
    for (int i = 0; i < win.bandCount; ++i) {
      const int k = keptIndexOf(win.bands[i]);
      if (k < 0) continue;
      const T *v = win.of(i);
      double low = INFINITY, high = -INFINITY;
      bool notWhole = false;
      if (every_) {
        const ValidSample &ok = valid_[static_cast<std::size_t>(k)];
        for (std::size_t p = 0; p < win.count; ++p)
          if (const double x = static_cast<double>(v[p]); ok(x)) {
            low = std::min(low, x);
            high = std::max(high, x);
            notWhole = notWhole || x != std::floor(x);
          }
        // Zeros of either sign are one value, as over the valid pixels.
        low += 0.0;
        high += 0.0;
      } else {
        for (int r = 0; r < win.rows; ++r) {
          const std::size_t from = static_cast<std::size_t>(r) * static_cast<std::size_t>(width_);
          rowSums_[static_cast<std::size_t>(win.y + r) * static_cast<std::size_t>(n_) +
                   static_cast<std::size_t>(k)] =
              SumValidRow(v + from, mask + from, static_cast<std::size_t>(width_), low, high,
                          &notWhole);
        }
      }
      const std::size_t at = static_cast<std::size_t>(worker * n_ + k);
      if (notWhole) workerNotWhole_[at] = 1;
      if (low <= high) workerRanges_[at] = joinRanges(workerRanges_[at], Range{low, high});
    }
  }

  void masksAndRanges() {
    workerRanges_.assign(static_cast<std::size_t>(layout_.threads) * static_cast<std::size_t>(n_),
                         std::nullopt);
    workerNotWhole_.assign(workerRanges_.size(), 0);
    rowSums_.assign(every_ ? 0 : static_cast<std::size_t>(height_) * static_cast<std::size_t>(n_),
                    0.0);
    RunControl &control = *control_;
    const std::vector<int> &bands = firstPass();
    if (layout_.whole) {
      // Every band in one window: the fingerprint, the mask and the ranges at once.
      pass(bands, [&](std::int64_t t, int worker) {
        if (control.stopping()) return;
        const Window<T> win = read(worker, bands, t);
        fingerprint(win, worker);
        markInvalid(win, worker);
        takeRanges(win, worker);
        control.advance(std::int64_t{win.rows} * win.bandCount);
      });
    } else {
      pass(bands, [&](std::int64_t t, int worker) {
        if (control.stopping()) return;
        const Window<T> win = read(worker, bands, t);
        fingerprint(win, worker);
        markInvalid(win, worker);
        if (every_) takeRanges(win, worker);
        control.advance(std::int64_t{win.rows} * win.bandCount);
      });
      // Over the valid pixels, the ranges wait for the whole mask.
      if (!every_)
        pass(keptNumbers_, [&](std::int64_t t, int worker) {
          if (control.stopping()) return;
          const Window<T> win = read(worker, keptNumbers_, t);
          takeRanges(win, worker);
          control.advance(std::int64_t{win.rows} * win.bandCount);
        });
      else
        control.advance(std::int64_t{height_} * n_);
    }
    for (const Reader<T> &r : readers_) {
      q_.notFinite += r.notFinite;
      q_.invalid += r.invalid;
    }
    ranges_.assign(static_cast<std::size_t>(n_), std::nullopt);
    for (int t = 0; t < layout_.threads; ++t)
      for (int k = 0; k < n_; ++k)
        ranges_[static_cast<std::size_t>(k)] =
            joinRanges(ranges_[static_cast<std::size_t>(k)],
                       workerRanges_[static_cast<std::size_t>(t * n_ + k)]);
  }

  void countValid() {
    validBefore_.assign(static_cast<std::size_t>(windowCount()), 0);
    for (std::size_t w = 0; w < validBefore_.size(); ++w) {
      validBefore_[w] = q_.validPixels;
      const std::uint8_t *mask = mask_.data() + std::int64_t{windowStarts_[w]} * width_;
      const std::int64_t count = std::int64_t{windowStarts_[w + 1] - windowStarts_[w]} * width_;
      q_.validPixels += std::count(mask, mask + count, std::uint8_t{1});
    }
  }

  // ---- clip ranges

  // A band of whole numbers spanning at most kClipSpan has its percentiles
  // read off a table of counts, the tables of as many bands as fit in
  // kClipTables filled in one pass, read as every other pass is; any other
  // band is read whole, its samples sorted.
  static constexpr double kClipSpan = double(1 << 22);
  static constexpr std::size_t kClipTables = std::size_t{32} << 20;

  void clipRanges() {
    std::vector<int> tabled, sorted;  // kept indices
    for (int k = 0; k < n_; ++k) {
      const std::optional<Range> &full = ranges_[static_cast<std::size_t>(k)];
      bool notWhole = false;
      for (int t = 0; t < layout_.threads; ++t)
        notWhole = notWhole || workerNotWhole_[static_cast<std::size_t>(t * n_ + k)] != 0;
      if (!full) continue;  // no valid sample: no range
      if (!notWhole && full->high - full->low < kClipSpan &&
          pixels_ < std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        tabled.push_back(k);
      else
        sorted.push_back(k);
    }
    for (std::size_t from = 0; from < tabled.size();) {
      std::vector<int> group;
      std::size_t bytes = 0;
      for (; from < tabled.size(); ++from) {
        const std::size_t size = tableSize(tabled[from]) * sizeof(std::uint32_t);
        if (!group.empty() && bytes + size > kClipTables) break;
        group.push_back(tabled[from]);
        bytes += size;
      }
      clipByTables(group);
    }
    clipBySorting(sorted);
  }

  std::size_t tableSize(int k) const {
    const Range &r = *ranges_[static_cast<std::size_t>(k)];
    return static_cast<std::size_t>(r.high - r.low) + 1;
  }

  void clipByTables(const std::vector<int> &group) {
    std::vector<int> numbers;
    std::vector<std::size_t> offset(static_cast<std::size_t>(n_), 0);
    std::size_t size = 0;
    for (int k : group) {
      numbers.push_back(keptNumbers_[static_cast<std::size_t>(k)]);
      offset[static_cast<std::size_t>(k)] = size;
      size += tableSize(k);
    }
    std::vector<std::uint32_t> counts;
    try {
      counts.assign(size, 0);
    } catch (const std::bad_alloc &) {
      throw OutOfMemory("not enough memory for the tables of " + std::to_string(group.size()) +
                        " bands' samples, which clip scaling counts");
    }
    const bool shared = layout_.threads > 1;
    RunControl &control = *control_;
    pass(numbers, [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window<T> win = read(worker, numbers, t);
      const std::uint8_t *mask = mask_.data() + std::int64_t{win.y} * width_;
      for (int i = 0; i < win.bandCount; ++i) {
        const int k = keptIndexOf(win.bands[i]);
        const T *v = win.of(i);
        const double low = ranges_[static_cast<std::size_t>(k)]->low;
        const auto size = static_cast<double>(tableSize(k));
        std::uint32_t *table = counts.data() + offset[static_cast<std::size_t>(k)];
        const ValidSample &ok = valid_[static_cast<std::size_t>(k)];
        for (std::size_t p = 0; p < win.count; ++p) {
          const double x = static_cast<double>(v[p]);
          if (every_ ? !ok(x) : mask[p] == 0) continue;
          // Read again, a sample lies in the range the first pass found, unless
          // the samples changed in between (an array the caller writes to, a
          // file rewritten): then no answer would be true.
          const double at = x - low;
          if (!(at >= 0 && at < size && at == std::floor(at)))
            throw InvalidInput(
                "the samples changed while they were read: one read again lies outside the "
                "range of its band that the first reading found");
          std::uint32_t &c = table[static_cast<std::size_t>(at)];
          if (shared)
            std::atomic_ref<std::uint32_t>(c).fetch_add(1, std::memory_order_relaxed);
          else
            ++c;
        }
      }
    });
    for (int k : group) {
      const std::uint32_t *table = counts.data() + offset[static_cast<std::size_t>(k)];
      ranges_[static_cast<std::size_t>(k)] =
          percentileRangeOfCounts(table, tableSize(k), ranges_[static_cast<std::size_t>(k)]->low,
                                  scaling_.lowPercent, scaling_.highPercent);
    }
  }

  // Percentiles need a band's valid samples all at once; as many bands as fit
  // in kClipTables are read together (at least one), for a source that
  // decodes blocks of every band would decode each once a band.
  void clipBySorting(const std::vector<int> &bands) {
    if (bands.empty()) return;
    const std::size_t pixels = static_cast<std::size_t>(pixels_);
    const std::size_t together = std::clamp<std::size_t>(
        kClipTables / std::max<std::size_t>(pixels * sizeof(double), 1), 1, bands.size());
    std::vector<double> samples;
    try {
      samples.resize(together * pixels);
    } catch (const std::bad_alloc &) {
      throw OutOfMemory("not enough memory for " + std::to_string(together) + " band(s) of " +
                        std::to_string(pixels_) + " samples as doubles, which clip scaling sorts");
    }
    const std::unique_ptr<RowReader> whole = source_.reader();
    for (std::size_t from = 0; from < bands.size(); from += together) {
      if (control_->stopping() ||
          (options_.progress && !options_.progress(control_->done(), total_)))
        cancelled();
      const std::size_t count = std::min(together, bands.size() - from);
      std::vector<int> numbers;
      for (std::size_t j = 0; j < count; ++j)
        numbers.push_back(keptNumbers_[static_cast<std::size_t>(bands[from + j])]);
      whole->read(0, height_, numbers, samples.data());
      for (std::size_t j = 0; j < count; ++j) {
        const int k = bands[from + j];
        double *band = samples.data() + j * pixels;
        // Invalid pixels as NaN, which no range takes in.
        if (!every_)
          for (std::size_t p = 0; p < pixels; ++p)
            if (mask_[p] == 0) band[p] = NAN;
        ranges_[static_cast<std::size_t>(k)] =
            percentileRange(band, pixels, valid_[static_cast<std::size_t>(k)], scaling_.lowPercent,
                            scaling_.highPercent);
      }
    }
  }

  // ---- scaling

  // Each pixel taken, scaled into its place.
  void scale() {
    const std::int64_t perBand = every_ ? pixels_ : q_.validPixels;
    try {
      q_.block.resize(static_cast<std::size_t>(n_) * static_cast<std::size_t>(perBand));
    } catch (const std::bad_alloc &) {
      throw OutOfMemory("not enough memory for " + std::to_string(n_) + " bands of " +
                        std::to_string(perBand) + " pixels");
    }
    if (!every_) prepareNoise();
    prepareLevels();
    RunControl &control = *control_;
    pass(keptNumbers_, [&](std::int64_t t, int worker) {
      if (control.stopping()) return;
      const Window<T> win = read(worker, keptNumbers_, t);
      const std::uint8_t *mask = mask_.data() + std::int64_t{win.y} * width_;
      const std::int64_t before =
          every_ ? std::int64_t{win.y} * width_
                 : validBefore_[static_cast<std::size_t>(
                       std::lower_bound(windowStarts_.begin(), windowStarts_.end(), win.y) -
                       windowStarts_.begin())];
      for (int i = 0; i < win.bandCount; ++i) {
        const int k = keptIndexOf(win.bands[i]);
        const T *v = win.of(i);
        std::uint8_t *out = q_.block.data() + k * perBand + before;
        const std::optional<Range> &r = ranges_[static_cast<std::size_t>(k)];
        const bool empty = !r || !(r->high > r->low);
        const LevelTable &levels = levels_[static_cast<std::size_t>(k)];
        if (every_) {
          const ValidSample &ok = valid_[static_cast<std::size_t>(k)];
          for (std::size_t p = 0; p < win.count; ++p) {
            const double x = static_cast<double>(v[p]);
            *out++ = empty || !ok(x) ? 0 : levels.of(x, *r);
          }
        } else {
          for (int row = 0; row < win.rows; ++row) {
            const std::size_t from =
                static_cast<std::size_t>(row) * static_cast<std::size_t>(width_);
            out =
                ScaleValid(v + from, mask + from, static_cast<std::size_t>(width_), r, levels, out);
          }
        }
      }
      if (!every_) measureNoise(win, worker);
      control.advance(std::int64_t{win.rows} * win.bandCount);
    });
  }

  void prepareLevels() {
    levels_.assign(static_cast<std::size_t>(n_), LevelTable{});
    phase(n_, [this](std::int64_t k, int) {
      levels_[static_cast<std::size_t>(k)] = LevelTable::For(ranges_[static_cast<std::size_t>(k)]);
    });
  }

  // ---- the noise, measured on the samples the scaling reads

  // The rows of a triple that lie in several windows, gathered until all
  // bands of all its rows have come.
  struct Crossing {
    std::vector<T> rows;  // kept band after kept band, `across` rows each
    std::int64_t filled = 0;
  };

  void prepareNoise() {
    sampling_ = NoiseSampling::Of(width_, height_);
    starts_ = sampling_.starts(height_);
    figures_.assign(starts_.size() * static_cast<std::size_t>(n_), NoiseFigures{});
    room_.store(kKeptResponses);
    tallies_.clear();
    for (int k = 0; k < n_; ++k) tallies_.push_back(std::make_unique<ResponseTally>(&room_));
  }

  // The triple s of the kept bands ks, rows[j] holding band ks[j]'s rows.
  void measureTriples(std::size_t s, const int *ks, const T *const *rows, int count,
                      Reader<T> &reader) {
    ResponseTally *tallies[kRowsAtOnce];
    NoiseFigures figures[kRowsAtOnce];
    for (int j = 0; j < count; ++j) tallies[j] = tallies_[static_cast<std::size_t>(ks[j])].get();
    MeasureRowsInto(rows, count, mask_.data() + std::int64_t{starts_[s]} * width_, width_,
                    sampling_, tallies, figures, reader.responses);
    for (int j = 0; j < count; ++j)
      figures_[s * static_cast<std::size_t>(n_) + static_cast<std::size_t>(ks[j])] =
          std::move(figures[j]);
  }

  // Bands of a triple in batches for measureTriples: band(j) gives the kept
  // index and the rows of the j-th of `count`.
  template <typename Band>
  void measureAll(std::size_t s, int count, Band band, Reader<T> &reader) {
    for (int j = 0; j < count; j += kRowsAtOnce) {
      int ks[kRowsAtOnce];
      const T *rows[kRowsAtOnce];
      const int batch = std::min(kRowsAtOnce, count - j);
      for (int b = 0; b < batch; ++b) std::tie(ks[b], rows[b]) = band(j + b);
      measureTriples(s, ks, rows, batch, reader);
    }
  }

  void measureNoise(const Window<T> &win, int worker) {
    Reader<T> &reader = readers_[static_cast<std::size_t>(worker)];
    const int across = sampling_.across, y0 = win.y, y1 = win.y + win.rows;
    const std::size_t w = static_cast<std::size_t>(width_);
    // Threads start at different bands, so that they seldom count into one table at once.
    const int offset = win.bandCount * worker / std::max(layout_.threads, 1);
    for (auto at = std::lower_bound(starts_.begin(), starts_.end(), y0 - across + 1);
         at != starts_.end() && *at < y1; ++at) {
      const std::size_t s = static_cast<std::size_t>(at - starts_.begin());
      const int start = *at;
      if (start >= y0 && start + across <= y1) {
        measureAll(
            s, win.bandCount,
            [&](int j) {
              const int i = (j + offset) % win.bandCount;
              return std::pair(keptIndexOf(win.bands[i]),
                               win.of(i) + static_cast<std::size_t>(start - y0) * w);
            },
            reader);
        continue;
      }
      const int low = std::max(start, y0), high = std::min(start + across, y1);
      std::vector<T> complete;
      {
        const std::lock_guard<std::mutex> lock(crossingsMutex_);
        Crossing &c = crossings_[start];
        if (c.rows.empty())
          c.rows.resize(static_cast<std::size_t>(n_) * static_cast<std::size_t>(across) * w);
        for (int i = 0; i < win.bandCount; ++i) {
          const std::size_t k = static_cast<std::size_t>(keptIndexOf(win.bands[i]));
          const T *from = win.of(i) + static_cast<std::size_t>(low - y0) * w;
          std::copy(
              from, from + static_cast<std::size_t>(high - low) * w,
              c.rows.begin() + static_cast<std::ptrdiff_t>((k * static_cast<std::size_t>(across) +
                                                            static_cast<std::size_t>(low - start)) *
                                                           w));
        }
        c.filled += std::int64_t{high - low} * win.bandCount;
        if (c.filled == std::int64_t{across} * n_) {
          complete = std::move(c.rows);
          crossings_.erase(start);
        }
      }
      if (!complete.empty())
        measureAll(
            s, n_,
            [&](int k) {
              return std::pair(k, complete.data() + static_cast<std::size_t>(k) *
                                                        static_cast<std::size_t>(across) * w);
            },
            reader);
    }
  }

  // ---- the band statistics

  // Mean, percentiles and levels from the block and the row sums; signal to
  // noise from the figures of the sampled rows, or for a band whose tally
  // gave up, from those rows read again.
  void statistics() {
    q_.stats.resize(static_cast<std::size_t>(n_));
    std::vector<Reader<T>>().swap(readers_);  // their windows and handles are done with
    const int threads = pool::WorkersFor(layout_.threads, n_);
    std::vector<int> spilled;  // kept indices of the bands whose tally gave up
    for (int k = 0; k < n_; ++k)
      if (tallies_[static_cast<std::size_t>(k)]->spilled()) spilled.push_back(k);
    ParallelPhases(
        threads,
        {{n_, [&](std::int64_t k, int) {
            const std::uint8_t *b = q_.block.data() + k * q_.validPixels;
            std::int64_t counts[256];
            kernels::LevelCounts levels;
            levels.Add(b, q_.validPixels);
            levels.Total(counts);
            double sum = 0;
            for (int y = 0; y < height_; ++y)
              sum += rowSums_[static_cast<std::size_t>(y) * static_cast<std::size_t>(n_) +
                              static_cast<std::size_t>(k)];
            BandStats &st = q_.stats[static_cast<std::size_t>(k)];
            st = StatsOfLevels(counts, sum, q_.validPixels, ranges_[static_cast<std::size_t>(k)]);
            ResponseTally &tally = *tallies_[static_cast<std::size_t>(k)];
            if (tally.spilled()) return;
            NoiseFigures total;
            for (std::size_t s = 0; s < starts_.size(); ++s)
              Accumulate(total,
                         figures_[s * static_cast<std::size_t>(n_) + static_cast<std::size_t>(k)]);
            st.snr = SignalToNoise(total, tally.level(), sampling_);
          }}});
    if (spilled.empty()) return;
    // Where reads decode blocks, their rows are read again a group of bands
    // and many triples at a time: where a block holds every band, a band at a
    // time decoded each block once a band and triple. A group holds its bands'
    // responses (up to kNoiseResponses each) besides. Elsewhere a read costs
    // only what it returns, and a band and a triple at a time hold the least.
    const bool decodes = layout_.decodes;
    const std::size_t perBand = static_cast<std::size_t>(kNoiseResponses + width_) * sizeof(double);
    const std::size_t spilledCount = spilled.size();
    const std::size_t size =
        !decodes ? 1
                 : std::clamp<std::size_t>((spilledCount + static_cast<std::size_t>(threads) - 1) /
                                               static_cast<std::size_t>(threads),
                                           1, std::max<std::size_t>(kReadAgainBudget / perBand, 1));
    const std::size_t groups = (spilledCount + size - 1) / size;
    std::vector<std::unique_ptr<RowReader>> statReaders(static_cast<std::size_t>(threads));
    ParallelPhases(threads,
                   {{static_cast<std::int64_t>(groups), [&](std::int64_t g, int worker) {
                       const std::size_t from = static_cast<std::size_t>(g) * size;
                       const std::size_t to = std::min(spilledCount, from + size);
                       std::vector<int> numbers;
                       for (std::size_t i = from; i < to; ++i)
                         numbers.push_back(keptNumbers_[static_cast<std::size_t>(spilled[i])]);
                       std::unique_ptr<RowReader> &reader =
                           statReaders[static_cast<std::size_t>(worker)];
                       if (!reader) reader = source_.reader();
                       const std::vector<double> snr = SignalsToNoiseReadAgain(
                           *reader, numbers, starts_, mask_.data(), width_, sampling_, decodes);
                       for (std::size_t i = from; i < to; ++i)
                         q_.stats[static_cast<std::size_t>(spilled[i])].snr = snr[i - from];
                     }}});
  }

  const SampleSource &source_;
  const Scaling &scaling_;
  const QuantizeOptions &options_;
  const int width_, height_;
  const bool every_;
  const ReadLayout layout_;
  std::vector<int> keptNumbers_, allNumbers_;
  std::vector<ValidSample> valid_;
  std::vector<int> keptIndex_;  // by band number - 1
  int n_ = 0;
  std::int64_t pixels_ = 0, total_ = 0;
  std::vector<Reader<T>> readers_;
  std::unique_ptr<RunControl> control_;

  QuantizedBands q_;
  std::vector<std::uint8_t> mask_;
  std::vector<std::optional<Range>> workerRanges_, ranges_;
  std::vector<std::uint8_t> workerNotWhole_;  // as workerRanges_: a sample not whole was seen
  std::vector<double> rowSums_;               // rows x kept bands
  std::vector<std::int64_t> validBefore_;
  std::vector<int> windowStarts_;   // the first row of each window, and the height
  std::vector<LevelTable> levels_;  // by kept band

  NoiseSampling sampling_;
  std::vector<int> starts_;
  std::vector<NoiseFigures> figures_;  // sampled triples x kept bands, without responses
  std::atomic<std::int64_t> room_{0};
  std::vector<std::unique_ptr<ResponseTally>> tallies_;
  std::mutex crossingsMutex_;
  std::map<int, Crossing> crossings_;  // by the triple's first row
};

}  // namespace

LevelTable LevelTable::For(const std::optional<Range> &r) {
  LevelTable l;
  if (!r || !(r->high > r->low) || r->low != std::floor(r->low) || r->high != std::floor(r->high) ||
      r->high - r->low >= kSpan)
    return l;
  const std::size_t size = static_cast<std::size_t>(r->high - r->low) + 1;
  l.table_.resize(size);
  // The level never falls as the sample grows (every step of scaleSample is
  // monotone), so each level's first entry is found by bisection and the
  // table filled in runs: 256 searches in place of a division an entry,
  // which on a cube of 16-bit bands was a serial pass of its own.
  const auto at = [&](std::size_t i) {
    return scaleSample(r->low + static_cast<double>(i), r->low, r->high);
  };
  std::size_t from = 0;
  while (from < size) {
    const unsigned char level = at(from);
    std::size_t low = from, high = size;  // at(low) == level; at(high) > level or high == size
    while (high - low > 1) {
      const std::size_t mid = low + (high - low) / 2;
      (at(mid) == level ? low : high) = mid;
    }
    std::fill(l.table_.begin() + static_cast<std::ptrdiff_t>(from),
              l.table_.begin() + static_cast<std::ptrdiff_t>(high), level);
    from = high;
  }
  return l;
}

std::vector<double> SignalsToNoiseReadAgain(RowReader &reader, const std::vector<int> &numbers,
                                            const std::vector<int> &starts,
                                            const std::uint8_t *mask, int width,
                                            const NoiseSampling &sampling, bool spans) {
  std::vector<NoiseFigures> totals(numbers.size());
  if (numbers.empty() || starts.empty()) return std::vector<double>(numbers.size(), NAN);
  // A band alone (read where reads cost only what they return) takes room for
  // its responses at once: grown by doubling, they took up to twice that.
  if (totals.size() == 1)
    totals[0].responses.reserve(static_cast<std::size_t>(kNoiseResponses) +
                                static_cast<std::size_t>(width));
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t bands = numbers.size();
  const int across = sampling.across;
  // Rows of several triples a read, as many as fit in kReadAgainBudget: a
  // source that decodes whole blocks decodes each once a read, not once a triple.
  const std::size_t rowBytes = w * bands * sizeof(double);
  const int most = !spans ? across
                          : static_cast<int>(std::max<std::size_t>(
                                static_cast<std::size_t>(across),
                                kReadAgainBudget / std::max<std::size_t>(rowBytes, 1)));
  std::vector<double> rows;
  const std::vector<std::uint8_t> allValid(
      mask == nullptr ? static_cast<std::size_t>(across) * w : 0, 1);
  for (std::size_t first = 0; first < starts.size();) {
    const int y = starts[first];
    std::size_t last = first;
    while (last + 1 < starts.size() && starts[last + 1] + across - y <= most) ++last;
    const int count = starts[last] + across - y;
    rows.resize(static_cast<std::size_t>(count) * w * bands);
    reader.read(y, count, numbers, rows.data());
    for (std::size_t s = first; s <= last; ++s) {
      const std::size_t down = static_cast<std::size_t>(starts[s] - y) * w;
      for (std::size_t i = 0; i < bands; ++i)
        Accumulate(
            totals[i],
            MeasureRows(rows.data() + i * static_cast<std::size_t>(count) * w + down,
                        mask == nullptr ? allValid.data() : mask + std::int64_t{starts[s]} * width,
                        width, sampling));
    }
    first = last + 1;
  }
  std::vector<double> snr(bands);
  for (std::size_t i = 0; i < bands; ++i) snr[i] = SignalToNoise(totals[i], sampling);
  return snr;
}

double SignalToNoiseReadAgain(RowReader &reader, int number, const std::vector<int> &starts,
                              const std::uint8_t *mask, int width, const NoiseSampling &sampling) {
  return SignalsToNoiseReadAgain(reader, {number}, starts, mask, width, sampling, false)[0];
}

void FinishRanges(const Scaling &scaling, std::vector<std::optional<Range>> &ranges) {
  if (scaling.mode != ScaleMode::kGlobal) return;
  std::optional<Range> global;
  for (const auto &r : ranges) global = joinRanges(global, r);
  std::fill(ranges.begin(), ranges.end(), global);
}

QuantizedBands Quantize(const SampleSource &source, const BandPlan &plan, const Scaling &scaling,
                        const QuantizeOptions &options) {
  if (source.exactAsFloat()) return Passes<float>(source, plan, scaling, options).run();
  return Passes<double>(source, plan, scaling, options).run();
}

}  // namespace corvane::run
