// Shared by the tests of the whole-image and drawing routines: helpers that
// make images of every type and read and write their pixels as bytes,
// samples or floats. Their fixture is testsupport::ImageTableTest.
#ifndef CORVANE_TESTS_IMAGELIB_IMAGE_FIXTURE_H_
#define CORVANE_TESTS_IMAGELIB_IMAGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

namespace imagetest {

inline const int kTypes[] = {IM_PGM, IM_RPM, IM_PPM, IM_EPGM, IM_EPPM};

inline const char *typeName(int type) {
  switch (type) {
    case IM_PGM:
      return "Pgm";
    case IM_RPM:
      return "Rpm";
    case IM_PPM:
      return "Ppm";
    case IM_EPGM:
      return "Epgm";
    case IM_EPPM:
      return "Eppm";
  }
  return "?";
}

inline int newImage(int type, int width, int height) {
  switch (type) {
    case IM_PGM:
      return iNewPgmIm(width, height);
    case IM_RPM:
      return iNewRpmIm(width, height);
    case IM_PPM:
      return iNewPpmIm(width, height);
    case IM_EPGM:
      return iNewEpgmIm(width, height);
    case IM_EPPM:
      return iNewEppmIm(width, height);
  }
  return -1;
}

// All pixel bytes, row after row.
inline std::vector<unsigned char> imageBytes(int im) {
  const iImRecord &r = iImTable[im];
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * r.bytesPerPixel;
  std::vector<unsigned char> bytes;
  for (int y = 0; y < r.height; ++y) bytes.insert(bytes.end(), r.rows[y], r.rows[y] + rowBytes);
  return bytes;
}

// Fills every byte with a pattern that differs from byte to byte (and from 0).
inline void fillPattern(int im, unsigned seed = 1) {
  const iImRecord &r = iImTable[im];
  const int rowBytes = r.width * r.bytesPerPixel;
  for (int y = 0; y < r.height; ++y)
    for (int i = 0; i < rowBytes; ++i)
      r.rows[y][i] = static_cast<unsigned char>((seed * 37 + y * 11 + i * 7) % 250 + 3);
}

inline void zeroImage(int im) {
  const iImRecord &r = iImTable[im];
  for (int y = 0; y < r.height; ++y)
    std::memset(r.rows[y], 0, static_cast<std::size_t>(r.width) * r.bytesPerPixel);
}

// The samples of pixel (x, y) as numbers, decoded by the image's type.
inline std::vector<double> samplesAt(int im, int x, int y) {
  const iImRecord &r = iImTable[im];
  const unsigned char *p = r.rows[y] + static_cast<std::size_t>(x) * r.bytesPerPixel;
  std::vector<double> s;
  switch (r.type) {
    case IM_PGM:
      s.push_back(p[0]);
      break;
    case IM_RPM: {
      float f;
      std::memcpy(&f, p, sizeof f);
      s.push_back(f);
      break;
    }
    case IM_PPM:
      s = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
      break;
    case IM_EPGM:
    case IM_EPPM:
      for (int c = 0; c < r.bytesPerPixel / 2; ++c) {
        unsigned short v;
        std::memcpy(&v, p + 2 * c, sizeof v);
        s.push_back(v);
      }
      break;
  }
  return s;
}

// The samples a colour set gives a pixel of `type`, as numbers.
inline std::vector<double> colourSamples(const iColourSet &c, int type) {
  switch (type) {
    case IM_PGM:
      return {static_cast<double>(c.pgm)};
    case IM_RPM:
      return {static_cast<double>(c.rpm)};
    case IM_PPM:
      return {static_cast<double>(c.ppm[0]), static_cast<double>(c.ppm[1]),
              static_cast<double>(c.ppm[2])};
    case IM_EPGM:
      return {static_cast<double>(c.epgm)};
    case IM_EPPM:
      return {static_cast<double>(c.eppm[0]), static_cast<double>(c.eppm[1]),
              static_cast<double>(c.eppm[2])};
  }
  return {};
}

// Float images, row-major.
inline void setFloats(int im, const std::vector<float> &values) {
  const iImRecord &r = iImTable[im];
  ASSERT_EQ(values.size(), static_cast<std::size_t>(r.width) * r.height);
  for (int y = 0; y < r.height; ++y)
    std::memcpy(r.rows[y], values.data() + static_cast<std::size_t>(y) * r.width,
                static_cast<std::size_t>(r.width) * sizeof(float));
}

inline std::vector<float> floatsOf(int im) {
  const iImRecord &r = iImTable[im];
  std::vector<float> values(static_cast<std::size_t>(r.width) * r.height);
  for (int y = 0; y < r.height; ++y)
    std::memcpy(values.data() + static_cast<std::size_t>(y) * r.width, r.rows[y],
                static_cast<std::size_t>(r.width) * sizeof(float));
  return values;
}

}  // namespace imagetest

#endif  // CORVANE_TESTS_IMAGELIB_IMAGE_FIXTURE_H_
