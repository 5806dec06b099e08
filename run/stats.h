// The band statistics of a run: each band's mean and percentiles over the
// valid pixels, its 8-bit levels, and its signal against noise. The noise is
// read off triples of rows spaced evenly down the band: the responses of
// Immerkaer's mask (the 3 x 3 outer product of second differences, which
// cancels smooth signal) where all nine pixels are valid, and their robust
// deviation. Every figure is built from pieces (a row's sum, a triple's
// figures, level counts) combined in row order, so that it comes out the
// same however the rows were split among threads or machines.
#ifndef CORVANE_RUN_STATS_H_
#define CORVANE_RUN_STATS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "run/corvane_run.h"

namespace corvane::run {

// The noise of a band is read off at most about this many responses.
constexpr std::int64_t kNoiseResponses = std::int64_t{1} << 18;

// Which rows and columns the noise is read off: triples of rows starting at
// 0, rowStep, 2 rowStep, ... (one row at a time where the band has fewer
// than 3), every columnStep-th column.
struct NoiseSampling {
  int across = 3;  // rows a sample takes: 3, or 1 or 2 on a short band
  int rowStep = 1;
  int columnStep = 1;
  static NoiseSampling Of(int width, int height);
  // The first rows of the samples, ascending.
  std::vector<int> starts(int height) const;
};

// A band's figures over one sample of rows: the centre row's valid samples
// (their count, mean and sum of squared deviations, by Welford's updates)
// and the mask's responses where every pixel it takes is valid.
struct NoiseFigures {
  double count = 0, mean = 0, squares = 0;
  std::vector<double> responses;
};

// The figures of the `across` rows at `rows` (width samples each, row after
// row) whose validity `mask` gives likewise.
NoiseFigures MeasureRows(const double *rows, const std::uint8_t *mask, int width,
                         const NoiseSampling &sampling);

// A band's responses, gathered from any thread in any order, for its noise
// level without keeping them all: whole numbers near 0 (all that integer
// samples give, bar strong edges) are counted in a table, any other is kept
// as it is. Kept values beyond what the shared allowance lets it hold make
// it give up (spilled), and the band is measured again another way.
class ResponseTally {
 public:
  // Responses counted in the table: -kSpan .. kSpan.
  static constexpr int kSpan = 4096;
  // `room`, shared by the tallies of a run, counts down the values they may
  // still keep.
  explicit ResponseTally(std::atomic<std::int64_t> *room);
  // Thread-safe.
  void add(const std::vector<double> &responses);
  // The same for responses that are whole numbers of at most 2^24, as floats.
  void addWhole(const float *responses, std::size_t count);
  bool spilled() const { return spilled_.load(std::memory_order_relaxed); }
  // NoiseLevel over the responses added, to the last bit; NaN when none.
  double level();

 private:
  template <typename R>
  void take(const R *responses, std::size_t count);

  std::vector<std::uint32_t> table_;  // under mutex_
  std::mutex mutex_;
  std::vector<double> others_;
  bool unmeasured_ = false;  // a NaN response (samples so large the mask overflowed); under mutex_
  std::atomic<bool> spilled_{false};
  std::atomic<std::int64_t> *room_;
};

// The figures of `count` bands (at most kRowsAtOnce) over the same rows and
// mask, rows[j] holding band j's, as MeasureRows gives them, their responses
// handed to their tallies instead; `responses` is scratch space.
// Rows of floats are taken as their doubles; where a band's rows are whole
// numbers of at most 2^16 and every pixel is valid, its responses are
// whole numbers of at most 2^20, which floats hold exactly, and are taken
// four at a time in floats: the same values.
constexpr int kRowsAtOnce = 4;
template <typename T>
void MeasureRowsInto(const T *const rows[], int count, const std::uint8_t *mask, int width,
                     const NoiseSampling &sampling, ResponseTally *const tallies[],
                     NoiseFigures out[], std::vector<double> &responses);

// Adds the figures of the next sample down the band (Chan's combination of
// the deviations; the responses appended).
void Accumulate(NoiseFigures &total, const NoiseFigures &next);

// The deviation of `responses` as the median absolute deviation times 1.4826,
// robust to the edges and texture that also pass the mask. Reorders them;
// NaN when there is none.
double NoiseLevel(std::vector<double> &responses);

// The band's deviation over the noise: infinite where no noise shows, NaN
// where no response was taken. Reorders total.responses.
double SignalToNoise(NoiseFigures &total, const NoiseSampling &sampling);
// The same from the responses' noise level (NoiseLevel) found apart.
double SignalToNoise(const NoiseFigures &total, double noiseLevel, const NoiseSampling &sampling);

// A band's mean (from the sum of its valid samples), its 5th and 95th
// percentiles read off its 8-bit level counts, and its levels.
BandStats StatsOfLevels(const std::int64_t counts[256], double sum, std::int64_t validPixels,
                        const std::optional<Range> &range);

}  // namespace corvane::run

#endif  // CORVANE_RUN_STATS_H_
