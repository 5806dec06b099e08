// Float arrays and their conversion to 8-bit grey images.
#include "measures/vectors.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "imagelib/mirelda.h"

namespace {

// Range in index order with strict comparisons; NaN values are skipped, so a
// NaN first value does not freeze the range.
void rangeOf(std::int64_t n, const float *values, float *max, float *min) {
  float hi = NAN, lo = NAN;
  bool seen = false;
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = values[i];
    if (std::isnan(v)) continue;
    if (!seen) {
      hi = lo = v;
      seen = true;
      continue;
    }
    if (hi < v) hi = v;
    if (lo > v) lo = v;
  }
  *max = hi;
  *min = lo;
}

void scaleTo255(std::int64_t n, float *values, float min, float max) {
  const float factor =
      (min == max)
          ? 0.0f
          : static_cast<float>(255.0 / (static_cast<double>(max) - static_cast<double>(min)));
  for (std::int64_t i = 0; i < n; ++i)
    values[i] = static_cast<float>((static_cast<double>(values[i]) - static_cast<double>(min)) *
                                   static_cast<double>(factor));
}

}  // namespace

void MaxMinVector(int n, const float *values, float *max, float *min) {
  rangeOf(n, values, max, min);
}

void ScaleVectorTo255(int n, float *values, float min, float max) {
  scaleTo255(n, values, min, max);
}

int RoundToInt(float x) {
  if (std::isnan(x)) return 0;
  // Both sums in double; the limits keep the conversion defined.
  if (x >= 0.0f) {
    const double t = static_cast<double>(x) + 0.5;
    return t >= 2147483648.0 ? INT_MAX : static_cast<int>(t);
  }
  const double t = static_cast<double>(x) - 0.5;
  return t <= -2147483649.0 ? INT_MIN : static_cast<int>(t);
}

void VectorToPgmIm(int *dst, float *values) {
  const iImRecord &r = iImTable[*dst];
  if (r.width <= 0 || r.height <= 0) return;
  const std::int64_t n = static_cast<std::int64_t>(r.width) * r.height;
  float max, min;
  rangeOf(n, values, &max, &min);
  scaleTo255(n, values, min, max);
  // One byte per pixel, so any destination type stays inside its rows.
  for (int y = 0; y < r.height; ++y) {
    unsigned char *row = r.rows[y];
    const float *in = values + static_cast<std::int64_t>(y) * r.width;
    for (int x = 0; x < r.width; ++x) row[x] = static_cast<unsigned char>(RoundToInt(in[x]) & 0xFF);
  }
}
