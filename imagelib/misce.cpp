// Whole-image operations: clearing, copying, float <-> 8-bit grey conversion
// and normalisation of float images.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::allocBlock;

iColourSet iClearColour = {0, 0, 0.0f, {0, 0, 0}, {0, 0, 0}};

namespace {

float *floatRow(unsigned char *row) { return reinterpret_cast<float *>(row); }

// Float samples that fit in a row. For float images this is the width; the
// routines that do not test the kind stay inside the row of any other image.
int floatsPerRow(const iImRecord &r) {
  return static_cast<int>(static_cast<long long>(r.width) * r.bytesPerPixel /
                          static_cast<int>(sizeof(float)));
}

// Value range in the library's scan order (strict comparisons, so the first
// of equal extremes is kept). NaN samples are skipped: a NaN at the first
// sample would otherwise freeze the range at NaN.
struct Range {
  float max = NAN, min = NAN;
  bool seen = false;
  void add(float v) {
    if (std::isnan(v)) return;
    if (!seen) {
      max = min = v;
      seen = true;
      return;
    }
    if (max < v) max = v;
    if (min > v) min = v;
  }
};

Range rangeOf(const iImRecord &r) {
  Range range;
  const int cols = floatsPerRow(r);
  for (int y = 0; y < r.height; ++y) {
    const float *row = floatRow(r.rows[y]);
    for (int x = 0; x < cols; ++x) range.add(row[x]);
  }
  return range;
}

// A float truncated toward zero, then limited to 0..255. Out-of-range values
// are limited before the conversion, which would be undefined for them; NaN
// gives 0.
unsigned char truncateToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(v));
}

// Builds one row of `colour` and copies it to the start of every row. The
// row holds as many whole pixels of the colour's size as fit, which is the
// width for the type the colour belongs to.
void clearRows(const char *name, int im, const void *colour, std::size_t size) {
  const iImRecord &r = iImTable[im];
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * r.bytesPerPixel;
  const std::size_t pixels = rowBytes / size;
  if (pixels == 0 || r.height <= 0) return;
  auto *buffer = static_cast<unsigned char *>(allocBlock(pixels * size));
  if (buffer == nullptr) {
    std::printf("allocation error in %s\n", name);
    return;
  }
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(buffer + i * size, colour, size);
  for (int y = 0; y < r.height; ++y) std::memcpy(r.rows[y], buffer, pixels * size);
  std::free(buffer);
}

}  // namespace

void iClearPgmIm(int im) {
  clearRows("iClearPgmIm", im, &iClearColour.pgm, sizeof iClearColour.pgm);
}
void iClearRpmIm(int im) {
  clearRows("iClearRpmIm", im, &iClearColour.rpm, sizeof iClearColour.rpm);
}
void iClearPpmIm(int im) {
  clearRows("iClearPpmIm", im, iClearColour.ppm, sizeof iClearColour.ppm);
}
void iClearEpgmIm(int im) {
  clearRows("iClearEpgmIm", im, &iClearColour.epgm, sizeof iClearColour.epgm);
}
void iClearEppmIm(int im) {
  clearRows("iClearEppmIm", im, iClearColour.eppm, sizeof iClearColour.eppm);
}

void iClearIm(int im) {
  switch (iImTable[im].type) {
    case IM_PGM:
      iClearPgmIm(im);
      break;
    case IM_RPM:
      iClearRpmIm(im);
      break;
    case IM_PPM:
      iClearPpmIm(im);
      break;
    case IM_EPGM:
      iClearEpgmIm(im);
      break;
    case IM_EPPM:
      iClearEppmIm(im);
      break;
    default:
      std::printf("En iClearIm de MISCE no he encontrado tipo de imagen...\n");
      std::exit(-1);
  }
}

int iCopyIm(int src, int dst) {
  const iImRecord &s = iImTable[src];
  const iImRecord &d = iImTable[dst];
  if (s.bytesPerPixel != d.bytesPerPixel) return 0;
  const int h = std::min(s.height, d.height);
  const int w = std::min(s.width, d.width);
  if (w <= 0) return 1;
  const std::size_t bytes = static_cast<std::size_t>(w) * s.bytesPerPixel;
  // memmove: the two images may share pixels (an image and its sub-image).
  for (int y = 0; y < h; ++y) std::memmove(d.rows[y], s.rows[y], bytes);
  return 1;
}

void iMaxMinRealIm(int im, float *max, float *min) {
  const Range range = rangeOf(iImTable[im]);
  *max = range.max;
  *min = range.min;
}

void rpm2pgm(int src, int *dst, int scaled) {
  const iImRecord &s = iImTable[src];
  const iImRecord &d = iImTable[*dst];
  if (d.isColour != 0 || s.isReal == 0) {
    std::printf("\nERROR in mirelda -> rpm2pgm(): Input image->RPM  Output image->PGM\n\n");
    std::exit(-1);
  }
  // Only where the two images overlap: a smaller destination is never
  // written past its rows.
  const int h = std::min(s.height, d.height);
  const int w = std::min(floatsPerRow(s), d.width);
  if (scaled != 0) {
    float max, min;
    iMaxMinRealIm(src, &max, &min);
    const float factor =
        (min == max)
            ? 0.0f
            : static_cast<float>(255.0 / (static_cast<double>(max) - static_cast<double>(min)));
    for (int y = 0; y < h; ++y) {
      const float *in = floatRow(s.rows[y]);
      unsigned char *out = d.rows[y];
      for (int x = 0; x < w; ++x) {
        const float t = static_cast<float>((static_cast<double>(in[x]) - static_cast<double>(min)) *
                                           static_cast<double>(factor));
        out[x] = truncateToByte(t);
      }
    }
  } else {
    for (int y = 0; y < h; ++y) {
      const float *in = floatRow(s.rows[y]);
      unsigned char *out = d.rows[y];
      for (int x = 0; x < w; ++x) out[x] = truncateToByte(in[x]);
    }
  }
}

void pgm2rpm(int src, int *dst) {
  const iImRecord &s = iImTable[src];
  const iImRecord &d = iImTable[*dst];
  if (s.type != IM_PGM || d.type != IM_RPM) {
    std::printf("\nERROR in mirelda -> pgm2rpm(): Input image->PGM  Output image->RPM\n\n");
    std::exit(-1);
  }
  const int h = std::min(s.height, d.height);
  const int w = std::min(s.width, d.width);
  for (int y = 0; y < h; ++y) {
    const unsigned char *in = s.rows[y];
    float *out = floatRow(d.rows[y]);
    for (int x = 0; x < w; ++x) out[x] = static_cast<float>(in[x]);
  }
}

void iNormalizeRealIm(int im) {
  const iImRecord &r = iImTable[im];
  const Range range = rangeOf(r);
  const int cols = floatsPerRow(r);
  if (range.seen && range.min == range.max) {
    // 1 / (max - min) has no value: a constant image maps to 0.
    for (int y = 0; y < r.height; ++y) {
      float *row = floatRow(r.rows[y]);
      for (int x = 0; x < cols; ++x)
        if (!std::isnan(row[x])) row[x] = 0.0f;
    }
    return;
  }
  const double span = static_cast<double>(range.max) - static_cast<double>(range.min);
  const float s = static_cast<float>(1.0 / span);
  const float o = static_cast<float>(-static_cast<double>(range.min) / span);
  for (int y = 0; y < r.height; ++y) {
    float *row = floatRow(r.rows[y]);
    for (int x = 0; x < cols; ++x) {
      const double product = static_cast<double>(row[x]) * static_cast<double>(s);
      row[x] = static_cast<float>(product + static_cast<double>(o));
    }
  }
}

void iNormalizeIm(int im) {
  if (iImTable[im].isReal != 0) iNormalizeRealIm(im);
}
