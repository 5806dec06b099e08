// The pieces of a run measured elsewhere: what a worker reads of rows or of
// whole bands, with the quantiser's and the statistics' own functions, and
// how the pieces of rows combine in row order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "core/memory.h"
#include "measures/band_histogram.h"
#include "run/corvane_run.h"
#include "run/quantize.h"
#include "run/record.h"
#include "run/scaling.h"
#include "run/stats.h"

namespace corvane::run {
namespace {

// Converts each factor before multiplying, so at(a) * at(b) is computed in size_t and not in int.
// The argument must not be negative, or it would become a huge index.
std::size_t at(std::int64_t k) { return static_cast<std::size_t>(k); }

// A piece's reading window holds about this many bytes of samples.
constexpr std::size_t kWindowBytes = std::size_t{8} << 20;

// The elements come out value-initialised, that is zero for the sample types used here.
template <typename T>
std::vector<T> allocate(std::size_t count, const std::string &what) {
  try {
    return std::vector<T>(count);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("not enough memory for " + what);
  }
}

// Band numbers are used as indexes (number - 1) further on, so this has to run before any
// measuring.
void checkRead(const SampleSource &source, const std::vector<BandRead> &read) {
  for (const BandRead &b : read)
    if (b.number < 1 || b.number > source.bandCount())
      throw InvalidInput("band " + std::to_string(b.number) + " is not among the " +
                         std::to_string(source.bandCount()) + " bands of the piece");
}

// ---- rows

template <typename T>
RowsMeasured measureRows(const SampleSource &source, const std::vector<BandRead> &read, int y0,
                         int rows) {
  // The first pass reads every band, for the row digests and the validity mask; ranges and sums
  // cover only the bands in read and need the finished mask. They are taken in the same pass when
  // a window holds all bands, and in a second pass otherwise.
  const int width = source.width(), bands = source.bandCount();
  const int n = static_cast<int>(read.size());
  const std::size_t w = static_cast<std::size_t>(width);
  RowsMeasured m;
  m.rows = rows;
  m.width = width;
  m.bands = bands;
  // Digests are laid out band by band, each with its rows; the sums below go row by row, each with
  // its read bands. CombineRows indexes both in just this way.
  m.digests.assign(at(bands) * at(rows), 0);
  m.valid.assign(at(rows) * w, 1);
  m.ranges.assign(at(n), std::nullopt);
  m.sums.assign(at(rows) * at(n), 0.0);
  // Maps a band to its position in read, or -1 if it is only digested. There is one slot per band,
  // so read should name each band once: a later entry replaces an earlier one.
  std::vector<int> keptOf(at(bands), -1);  // by band number - 1
  std::vector<ValidSample> valid;
  std::vector<int> all, kept;
  for (int b = 1; b <= bands; ++b) all.push_back(b);
  for (int k = 0; k < n; ++k) {
    keptOf[at(read[at(k)].number - 1)] = k;
    valid.emplace_back(read[at(k)].nodata);
    kept.push_back(read[at(k)].number);
  }
  // Windows as the source cuts them, within the piece's rows.
  const ReadLayout layout = source.layout(sizeof(T));
  // Never more rows than the piece has, and at least one, so that the loops below advance.
  const int windowRows = std::clamp(layout.rows, 1, std::max(rows, 1));
  const int group = layout.whole ? bands : std::max(layout.groupSize, 1);
  std::vector<T> window = allocate<T>(w * at(windowRows) * at(std::min(group, bands)),
                                      "a window of rows of the piece's bands");
  std::vector<double> row(w);
  const std::unique_ptr<RowReader> reader = source.reader();
  std::int64_t invalid = 0;

  // Handles the window just read, whose bands lie one after another with count rows each. Only
  // bands found in keptOf add to the sums and ranges.
  const auto rangesOf = [&](int y, int count, const std::vector<int> &numbers) {
    const std::size_t samples = at(count) * w;
    const std::uint8_t *mask = m.valid.data() + at(y - y0) * w;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const int k = keptOf[at(numbers[i] - 1)];
      if (k < 0) continue;
      const T *v = window.data() + i * samples;
      // The limits start crossed; if they are still crossed after all the rows, the window adds
      // nothing to the band's range.
      double low = INFINITY, high = -INFINITY;
      for (int r = 0; r < count; ++r)
        m.sums[at(y - y0 + r) * at(n) + at(k)] =
            SumValidRow(v + at(r) * w, mask + at(r) * w, w, low, high);
      if (low <= high) m.ranges[at(k)] = joinRanges(m.ranges[at(k)], Range{low, high});
    }
  };

  for (int y = y0; y < y0 + rows; y += windowRows) {
    const int count = std::min(windowRows, y0 + rows - y);
    const std::size_t samples = at(count) * w;
    std::uint8_t *mask = m.valid.data() + at(y - y0) * w;
    for (int first = 0; first < bands; first += group) {
      const std::vector<int> numbers(all.begin() + first,
                                     all.begin() + std::min(bands, first + group));
      reader->read(y, count, numbers, window.data());
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        const T *v = window.data() + i * samples;
        const int b = numbers[i] - 1;
        for (int r = 0; r < count; ++r) {
          // The row is widened to double first, so the digest does not depend on whether T is
          // float or double.
          std::copy(v + at(r) * w, v + at(r + 1) * w, row.begin());
          m.digests[at(b) * at(rows) + at(y - y0 + r)] = RowDigest(row.data(), w);
        }
        const int k = keptOf[at(b)];
        // A band that is not in read counts towards the digests but must not affect which pixels
        // are valid.
        if (k < 0) continue;
        // A pixel stays valid only if every read band accepts it. notFinite counts samples, not
        // pixels: one pixel that is NaN in two read bands adds two.
        for (std::size_t p = 0; p < samples; ++p)
          if (!valid[at(k)](static_cast<double>(v[p]))) {
            mask[p] = 0;
            ++invalid;
            if (!std::isfinite(static_cast<double>(v[p]))) ++m.notFinite;
          }
      }
      // Every band in the window: its pixels' validity is known already.
      if (layout.whole) rangesOf(y, count, numbers);
    }
  }
  // Otherwise the ranges wait for the mask of the whole piece.
  if (!layout.whole)
    for (int y = y0; y < y0 + rows; y += windowRows) {
      // Reading again is needed because a later group can still clear a pixel: with groups of two,
      // nodata in band 3 invalidates a pixel whose bands 1 and 2 have already gone by. Only the
      // read bands are fetched this time, in groups that fit the same window.
      const int count = std::min(windowRows, y0 + rows - y);
      for (int first = 0; first < n; first += group) {
        const std::vector<int> numbers(kept.begin() + first,
                                       kept.begin() + std::min(n, first + group));
        reader->read(y, count, numbers, window.data());
        rangesOf(y, count, numbers);
      }
    }
  m.validPixels = std::count(m.valid.begin(), m.valid.end(), std::uint8_t{1});
  return m;
}

// ---- whole bands

template <typename T>
BandsQuantized quantizeBands(const SampleSource &source, const std::vector<BandRead> &bands,
                             const Scaling &scaling, std::vector<std::optional<Range>> ranges,
                             const std::vector<double> &sums,
                             std::span<const std::uint8_t> validMask, std::int64_t validPixels) {
  // Ranges and sums arrive already computed for the whole source, one per band in the order of
  // bands; only clip scaling replaces the ranges here. The 8-bit block holds each band's valid
  // pixels packed together, band after band, with no gaps for the invalid ones.
  const int width = source.width(), height = source.height();
  const int n = static_cast<int>(bands.size());
  const std::size_t w = static_cast<std::size_t>(width);
  const std::int64_t pixels = std::int64_t{width} * height;
  BandsQuantized q;
  q.validPixels = validPixels;
  q.ranges = std::move(ranges);
  // With nothing to scale, the ranges are returned as given, and the block, levels and stats stay
  // empty.
  if (validPixels == 0 || n == 0) return q;
  // From here on a null mask means that every pixel is valid.
  const std::uint8_t *mask = validMask.empty() ? nullptr : validMask.data();
  std::vector<int> numbers;
  for (const BandRead &b : bands) numbers.push_back(b.number);
  const std::unique_ptr<RowReader> reader = source.reader();

  // Clip scaling: each band's percentiles over its valid samples, the others NaN.
  if (scaling.mode == ScaleMode::kClip) {
    // One buffer serves all the bands in turn and is freed at the end of this block, before the
    // 8-bit bands are allocated.
    std::vector<double> band =
        allocate<double>(at(pixels), "a band of " + std::to_string(pixels) +
                                         " samples as doubles, which clip scaling sorts");
    for (int k = 0; k < n; ++k) {
      reader->read(0, height, {numbers[at(k)]}, band.data());
      // The mask also covers pixels that are invalid in another band only, which this band's own
      // nodata test could not recognise; NaN carries that over to the percentiles.
      if (mask != nullptr)
        for (std::int64_t p = 0; p < pixels; ++p)
          if (mask[at(p)] == 0) band[at(p)] = NAN;
      q.ranges[at(k)] = percentileRange(band.data(), band.size(), ValidSample(bands[at(k)].nodata),
                                        scaling.lowPercent, scaling.highPercent);
    }
  }

  memory::Check({{"the 8-bit bands", n, validPixels}}, 0);
  q.block = allocate<std::uint8_t>(at(n) * at(validPixels), "the 8-bit bands");
  // Where each row's valid pixels start among the band's.
  std::vector<std::int64_t> before(at(height) + 1, 0);
  // A running total: rows with 3, 0 and 4 valid pixels give 0, 3, 3, 7, so the third row writes
  // from offset 3. Each window can thus be placed in the block without looking at earlier ones.
  for (int y = 0; y < height; ++y)
    before[at(y) + 1] =
        before[at(y)] + (mask == nullptr
                             ? width
                             : std::count(mask + at(y) * w, mask + at(y + 1) * w, std::uint8_t{1}));

  // Windows of whole triples of rows, the noise being read off triples that
  // start on a multiple of 3, and of whole windows as the source cuts them
  // (a tiled file's rows of tiles).
  const NoiseSampling sampling = NoiseSampling::Of(width, height);
  const std::vector<int> starts = sampling.starts(height);
  const std::size_t bandRow = w * at(n) * sizeof(T);
  // The least common multiple satisfies both demands: source windows of 256 rows give a unit of
  // 768, and single rows give 3.
  const int unit = std::lcm(std::clamp(source.layout(sizeof(T)).rows, 1, std::max(height, 1)), 3);
  // As many units as fit in kWindowBytes, but at least one and no more than cover the height. Ten
  // float bands 1000 wide take 40,000 bytes a row and 120,000 a unit of 3; 69 units fit, so a tall
  // source is read 207 rows at a time.
  const int windowRows =
      unit * static_cast<int>(std::clamp<std::size_t>(
                 kWindowBytes / std::max<std::size_t>(bandRow * at(unit), 1), 1,
                 static_cast<std::size_t>((std::max(height, 1) + unit - 1) / unit)));
  std::vector<T> window = allocate<T>(at(windowRows) * w * at(n), "a window of the bands' rows");
  const std::size_t tripleSize = at(sampling.across) * w;
  std::vector<double> responses;
  // Stands in for the mask of one triple when there is none, because MeasureRowsInto is handed a
  // mask either way.
  const std::vector<std::uint8_t> allValid(mask == nullptr ? tripleSize : 0, 1);
  // As the run's own quantiser measures the noise: the responses into exact
  // tallies, four bands at a time, the band's rows read again only where its
  // tally gave up.
  std::vector<NoiseFigures> noise(at(n));
  // A single budget that the tallies of all bands share through the pointer, so it must outlive
  // them.
  std::atomic<std::int64_t> room{kKeptResponses};
  std::vector<std::unique_ptr<ResponseTally>> tallies;
  for (int k = 0; k < n; ++k) tallies.push_back(std::make_unique<ResponseTally>(&room));
  std::size_t next = 0;  // the first of `starts` not yet measured
  // Built only now, since clip scaling may have changed the ranges above.
  std::vector<LevelTable> tables;
  for (int k = 0; k < n; ++k) tables.push_back(LevelTable::For(q.ranges[at(k)]));

  for (int y = 0; y < height; y += windowRows) {
    const int count = std::min(windowRows, height - y);
    const std::size_t samples = at(count) * w;
    reader->read(y, count, numbers, window.data());
    // Selects the starts that fall in this window. next only moves forward, which relies on starts
    // being in ascending order.
    const std::size_t first = next;
    while (next < starts.size() && starts[next] < y + count) ++next;
    for (int k = 0; k < n; ++k)
      ScaleValid(window.data() + at(k) * samples, mask == nullptr ? nullptr : mask + at(y) * w,
                 samples, q.ranges[at(k)], tables[at(k)],
                 q.block.data() + at(k) * at(validPixels) + at(before[at(y)]));
    for (std::size_t s = first; s < next; ++s) {
      const int start = starts[s];
      for (int k0 = 0; k0 < n; k0 += kRowsAtOnce) {
        // The last batch may be smaller: with kRowsAtOnce at 4, ten bands go as 4, 4 and 2. Only
        // the first batch entries of the arrays are filled and read.
        const int batch = std::min(kRowsAtOnce, n - k0);
        const T *triple[kRowsAtOnce];
        ResponseTally *into[kRowsAtOnce];
        NoiseFigures figures[kRowsAtOnce];
        for (int j = 0; j < batch; ++j) {
          // start counts from the top of the source while the window begins at row y, hence the
          // difference.
          triple[j] = window.data() + at(k0 + j) * samples + at(start - y) * w;
          into[j] = tallies[at(k0 + j)].get();
        }
        MeasureRowsInto(triple, batch, mask == nullptr ? allValid.data() : mask + at(start) * w,
                        width, sampling, into, figures, responses);
        for (int j = 0; j < batch; ++j) Accumulate(noise[at(k0 + j)], figures[j]);
      }
    }
  }

  q.stats.resize(at(n));
  q.levels.assign(at(n) * 256, 0);
  for (int k = 0; k < n; ++k) {
    const std::uint8_t *b = q.block.data() + at(k) * at(validPixels);
    std::int64_t *counts = q.levels.data() + at(k) * 256;
    kernels::LevelCounts levels;
    levels.Add(b, validPixels);
    levels.Total(counts);
    BandStats &st = q.stats[at(k)];
    // The statistics come from the 256 level counts and the sum handed in, so the samples need not
    // be read again for them.
    st = StatsOfLevels(counts, sums[at(k)], validPixels, q.ranges[at(k)]);
    ResponseTally &tally = *tallies[at(k)];
    if (!tally.spilled()) {
      st.snr = SignalToNoise(noise[at(k)], tally.level(), sampling);
      continue;
    }
    // A spilled tally no longer has the responses the noise level needs, so this band goes back to
    // the source through the same reader.
    st.snr = SignalToNoiseReadAgain(*reader, numbers[at(k)], starts, mask, width, sampling);
  }
  return q;
}

}  // namespace

RowsMeasured MeasureRowsOf(const SampleSource &source, const std::vector<BandRead> &read, int y,
                           int rows) {
  checkRead(source, read);
  // Testing y first keeps the subtraction from overflowing, and comparing rows with what remains
  // avoids adding y and rows.
  if (y < 0 || rows < 1 || rows > source.height() - y)
    throw InvalidInput("rows " + std::to_string(y) + " to " + std::to_string(y + rows - 1) +
                       " are not rows of a source of " + std::to_string(source.height()));
  // Float windows take half the memory of double ones and are chosen only where the source says
  // its samples survive the conversion exactly.
  if (source.exactAsFloat()) return measureRows<float>(source, read, y, rows);
  return measureRows<double>(source, read, y, rows);
}

// Pieces must come in row order from the top without gaps: they do not record their first row, so
// each one is placed right after the one before it.
RowsCombined CombineRows(const std::vector<const RowsMeasured *> &pieces, const Scaling &scaling) {
  RowsCombined c;
  if (pieces.empty()) throw InvalidInput("no rows to combine");
  const RowsMeasured &top = *pieces.front();
  const std::size_t n = top.ranges.size();
  c.width = top.width;
  for (const RowsMeasured *p : pieces) {
    // The loops below index by these sizes without further checks, so a piece that does not fit
    // has to be refused here.
    if (p->width != top.width || p->bands != top.bands || p->ranges.size() != n ||
        p->sums.size() != at(p->rows) * n || p->valid.size() != at(p->rows) * at(p->width) ||
        p->digests.size() != at(p->bands) * at(p->rows))
      throw InvalidInput("the pieces of rows are not of one source and one request");
    c.height += p->rows;
  }
  const std::size_t w = static_cast<std::size_t>(c.width);
  c.ranges.assign(n, std::nullopt);
  c.sums.assign(n, 0.0);
  // Takes the full height at construction, which is why the heights are added up in a loop of
  // their own first.
  Fingerprint fingerprint(top.bands, c.height);
  // When every pixel is valid c.valid stays empty, which QuantizeBandsOf takes to mean just that.
  bool allValid = true;
  for (const RowsMeasured *p : pieces)
    allValid = allValid && p->validPixels == std::int64_t{p->rows} * p->width;
  if (!allValid) c.valid.reserve(at(c.height) * w);
  int y = 0;
  for (const RowsMeasured *p : pieces) {
    // Floating-point addition depends on its order. Adding the row sums one by one, and not a
    // subtotal per piece, makes the result independent of where the rows were cut.
    for (std::size_t k = 0; k < n; ++k) {
      c.ranges[k] = joinRanges(c.ranges[k], p->ranges[k]);
      // The mean's sum, row after row, as Select adds it.
      for (int r = 0; r < p->rows; ++r) c.sums[k] += p->sums[at(r) * n + k];
    }
    // Bands count from 1 here, and rows from the top of the whole: row 5 of a piece that follows
    // 100 rows is row 105.
    for (int b = 0; b < p->bands; ++b)
      for (int r = 0; r < p->rows; ++r)
        fingerprint.addDigest(b + 1, y + r, p->digests[at(b) * at(p->rows) + at(r)]);
    if (!allValid) c.valid.insert(c.valid.end(), p->valid.begin(), p->valid.end());
    c.validPixels += p->validPixels;
    c.notFinite += p->notFinite;
    y += p->rows;
  }
  // Percentiles come from each band whole.
  if (scaling.mode == ScaleMode::kClip) std::fill(c.ranges.begin(), c.ranges.end(), std::nullopt);
  // Has to wait until every piece is joined, because it works on the ranges of the whole.
  FinishRanges(scaling, c.ranges);
  c.fingerprint = fingerprint.value();
  return c;
}

// Checks everything quantizeBands takes for granted, then picks the sample type as MeasureRowsOf
// does. An empty valid span means that all pixels are valid, and validPixels must then equal width
// times height.
BandsQuantized QuantizeBandsOf(const SampleSource &source, const std::vector<BandRead> &bands,
                               const Scaling &scaling, std::vector<std::optional<Range>> ranges,
                               const std::vector<double> &sums, std::span<const std::uint8_t> valid,
                               std::int64_t validPixels) {
  checkRead(source, bands);
  const std::int64_t pixels = std::int64_t{source.width()} * source.height();
  if (ranges.size() != bands.size() || sums.size() != bands.size() ||
      (!valid.empty() && static_cast<std::int64_t>(valid.size()) != pixels) || validPixels < 0 ||
      validPixels > pixels)
    throw InvalidInput("the ranges, sums and valid pixels do not fit the bands and the source");
  // The block is sized by the count: it must be the mask's own, or the
  // scaling would write past it.
  std::int64_t marked = pixels;
  if (!valid.empty()) {
    // Any other value would be read two ways: the counts look for exactly 1, while clip scaling
    // drops only 0. A 2 would then be left out of the count but kept in the percentiles.
    if (std::any_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v > 1; }))
      throw InvalidInput("the mask of valid pixels holds values other than 0 and 1");
    marked = std::count(valid.begin(), valid.end(), std::uint8_t{1});
  }
  if (marked != validPixels)
    throw InvalidInput("the mask marks " + std::to_string(marked) + " valid pixels, not the " +
                       std::to_string(validPixels) + " given");
  if (source.exactAsFloat())
    return quantizeBands<float>(source, bands, scaling, std::move(ranges), sums, valid,
                                validPixels);
  return quantizeBands<double>(source, bands, scaling, std::move(ranges), sums, valid, validPixels);
}

}  // namespace corvane::run
