// Grey-level histograms of 8-bit bands and their entropy, the way HistogramIm
// bins the values and EntropyHist sums the terms.
#ifndef CORVANE_MEASURES_BAND_HISTOGRAM_H_
#define CORVANE_MEASURES_BAND_HISTOGRAM_H_

#include <cstdint>

namespace kernels {

// bin[v] for every 8-bit value v when the range is cut into `bins` bins of
// width 256 / bins (a float), each closed at its upper end: bin 0 holds
// 0 <= v <= step, bin k the values k * step < v <= (k + 1) * step. At 256 bins
// the values 0 and 1 share bin 0.
void MakeBinTable(int bins, int *bin);

// Counts the values of 8-bit samples handed over a piece at a time.
class LevelCounts {
 public:
  void Add(const std::uint8_t *samples, std::int64_t n);
  // The count of each value 0 .. 255 so far.
  void Total(std::int64_t *counts) const;

 private:
  // Four tables side by side, so that runs of one value do not wait on each
  // other's increments.
  std::int64_t part_[4][256] = {};
};

// Entropy in nats of the first `count` entries of hist, a float rounded after
// every term; 0 for an all-zero histogram.
float HistogramEntropy(const int *hist, int count);

}  // namespace kernels

#endif  // CORVANE_MEASURES_BAND_HISTOGRAM_H_
