#include "measures/band_histogram.h"

#include "measures/kernel_support.h"

namespace kernels {

void MakeBinTable(int bins, int *bin) {
  const float step = static_cast<float>(256.0 / bins);
  // c - 1 for the least c >= 1 with c * step >= v, counting c upwards. The
  // least c never decreases as v grows, so one upward walk serves all 256
  // values. c * step is exact in double. c never needs to pass bins, since
  // bins * step >= 256 * (1 - 2^-24) > 255; the bound only guards a bad bins.
  int c = 1;
  for (int v = 0; v < 256; ++v) {
    while (c < bins && static_cast<double>(c) * static_cast<double>(step) < v) ++c;
    bin[v] = c - 1;
  }
}

void LevelCounts::Add(const std::uint8_t *samples, std::int64_t n) {
  std::int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    ++part_[0][samples[k]];
    ++part_[1][samples[k + 1]];
    ++part_[2][samples[k + 2]];
    ++part_[3][samples[k + 3]];
  }
  for (; k < n; ++k) ++part_[0][samples[k]];
}

void LevelCounts::Total(std::int64_t *counts) const {
  for (int v = 0; v < 256; ++v) counts[v] = part_[0][v] + part_[1][v] + part_[2][v] + part_[3][v];
}

float HistogramEntropy(const int *hist, int count) {
  // Adding an empty entry leaves a float sum as it is, so only counts are added.
  float total = 0.0f;
  for (int i = 0; i < count; ++i)
    if (hist[i] != 0)
      total = static_cast<float>(static_cast<double>(total) + static_cast<double>(hist[i]));
  // H is rounded after every term: summing in double instead moves the joint
  // entropy of real bands enough to change merges.
  float H = 0.0f;
  for (int i = 0; i < count; ++i) {
    // 0 / total is 0, or not a number when total is 0: never above 0.
    if (hist[i] == 0) continue;
    const float p = static_cast<float>(static_cast<double>(hist[i]) / static_cast<double>(total));
    if (p > 0.0f)
      H = static_cast<float>(static_cast<double>(H) -
                             static_cast<double>(p) * static_cast<double>(lnFloat(p)));
  }
  return H;
}

}  // namespace kernels
