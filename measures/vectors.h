// Float arrays: value range, scaling onto 0..255, rounding, and turning an
// array into an 8-bit grey image. An array of a w x h image holds the sample
// of column x, row y at position y * w + x.
#ifndef CORVANE_MEASURES_VECTORS_H_
#define CORVANE_MEASURES_VECTORS_H_

// Largest and smallest of the n values; NaN values are skipped. With no value
// to compare (n < 1, or only NaN) both results are NaN.
void MaxMinVector(int n, const float *values, float *max, float *min);

// Rewrites each value as (v - min) * 255 / (max - min), the factor stored as a
// float first; every value becomes 0 when min equals max.
void ScaleVectorTo255(int n, float *values, float min, float max);

// Rounds half away from zero. Values beyond the int range give INT_MAX or
// INT_MIN, NaN gives 0.
int RoundToInt(float x);

// Scales the destination's width x height values onto 0..255 in place and
// stores each, rounded, as the 8-bit sample at its column and row.
void VectorToPgmIm(int *dst, float *values);

#endif  // CORVANE_MEASURES_VECTORS_H_
