// What the corvane-cube tests share: small ENVI cubes written byte by byte,
// an independent 8-bit scaler to check split against, PGM files taken apart,
// cubes copied by GDAL into other layouts, and corvane-cube run by the
// shared runner.
#ifndef CORVANE_TESTS_CUBE_CUBE_HELPERS_H_
#define CORVANE_TESTS_CUBE_CUBE_HELPERS_H_

#include <fcntl.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace cubetest {

// corvane-cube run with `args` in `dir`, `env` on top of the test's environment.
inline testsupport::RunResult runCube(const std::vector<std::string> &args, const std::string &dir,
                                      const testsupport::Environment &env = {}) {
  return testsupport::runProgram(CORVANE_CUBE_EXE, args, dir, env);
}

// corvane-cube started with `args` in `dir`, its output thrown away, without
// waiting for it: the caller waits for the process id it returns (-1 when
// fork failed).
inline pid_t startCube(const std::vector<std::string> &args, const std::string &dir) {
  // Made before the fork: between fork and exec only plain system calls.
  std::vector<std::string> strings = {CORVANE_CUBE_EXE};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0 && ::dup2(null, STDERR_FILENO) >= 0 &&
        ::chdir(dir.c_str()) == 0)
      ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A synthetic uint16 cube, `stem`.raw and `stem`.hdr in `dir`, from make_cube.
inline void makeCube(const std::string &dir, const std::string &stem, int bands, int width,
                     int height) {
  const auto r =
      testsupport::runProgram(MAKE_CUBE_EXE,
                              {stem, "--bands", std::to_string(bands), "--width",
                               std::to_string(width), "--height", std::to_string(height)},
                              dir);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The cube copied by GDAL into another layout.
inline void translate(const std::string &from, const std::string &to,
                      const std::vector<std::string> &options) {
  GDALAllRegister();
  GDALDatasetH source = GDALOpen(from.c_str(), GA_ReadOnly);
  ASSERT_NE(source, nullptr);
  std::vector<char *> argv;
  std::vector<std::string> args = options;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALTranslateOptions *o = GDALTranslateOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH made = GDALTranslate(to.c_str(), source, o, &failed);
  GDALTranslateOptionsFree(o);
  ASSERT_NE(made, nullptr);
  GDALClose(made);
  GDALClose(source);
}

// ENVI data type codes.
enum EnviType { kUint8 = 1, kInt16 = 2, kFloat32 = 4, kFloat64 = 5, kUint16 = 12 };

inline int bytesOf(EnviType t) {
  switch (t) {
    case kUint8:
      return 1;
    case kInt16:
    case kUint16:
      return 2;
    case kFloat32:
      return 4;
    case kFloat64:
      return 8;
  }
  return 0;
}

// A cube as the tests describe it: samples band after band, row after row.
struct EnviCube {
  int width = 0, height = 0, bands = 0;
  EnviType type = kUint8;
  std::string interleave = "bsq";  // bsq, bil or bip
  bool bigEndian = false;
  std::vector<double> samples;  // bands * height * width
  std::string extraHeader;      // wavelength, bbl, data ignore value, ... lines

  double at(int b, int y, int x) const {
    return samples[(static_cast<std::size_t>(b) * height + y) * width + x];
  }
};

inline void appendSample(std::string &bytes, double v, EnviType type, bool bigEndian) {
  unsigned char raw[8];
  switch (type) {
    case kUint8:
      raw[0] = static_cast<unsigned char>(v);
      break;
    case kInt16: {
      const auto s = static_cast<std::int16_t>(v);
      std::memcpy(raw, &s, 2);
      break;
    }
    case kUint16: {
      const auto s = static_cast<std::uint16_t>(v);
      std::memcpy(raw, &s, 2);
      break;
    }
    case kFloat32: {
      const auto s = static_cast<float>(v);
      std::memcpy(raw, &s, 4);
      break;
    }
    case kFloat64:
      std::memcpy(raw, &v, 8);
      break;
  }
  const int n = bytesOf(type);
  if (bigEndian)
    for (int i = n - 1; i >= 0; --i) bytes += static_cast<char>(raw[i]);
  else
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(raw[i]);
}

// Writes `dataPath` and `hdrPath` (an ENVI header) for `c`.
inline void writeEnvi(const std::string &dataPath, const std::string &hdrPath, const EnviCube &c) {
  std::string bytes;
  const auto put = [&](int b, int y, int x) {
    appendSample(bytes, c.at(b, y, x), c.type, c.bigEndian);
  };
  if (c.interleave == "bsq") {
    for (int b = 0; b < c.bands; ++b)
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) put(b, y, x);
  } else if (c.interleave == "bil") {
    for (int y = 0; y < c.height; ++y)
      for (int b = 0; b < c.bands; ++b)
        for (int x = 0; x < c.width; ++x) put(b, y, x);
  } else {
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int b = 0; b < c.bands; ++b) put(b, y, x);
  }
  testsupport::writeFile(dataPath, bytes);
  testsupport::writeFile(
      hdrPath, "ENVI\nsamples = " + std::to_string(c.width) + "\nlines = " +
                   std::to_string(c.height) + "\nbands = " + std::to_string(c.bands) +
                   "\nheader offset = 0\nfile type = ENVI Standard\ndata type = " +
                   std::to_string(static_cast<int>(c.type)) + "\ninterleave = " + c.interleave +
                   "\nbyte order = " + (c.bigEndian ? "1" : "0") + "\n" + c.extraHeader);
}

// The 8-bit rule written out plainly: per band, min and max of the valid
// samples, floor(255 * (v - min) / (max - min) + 0.5), no data and constant bands 0.
inline std::vector<unsigned char> expectedBand(const EnviCube &c, int b,
                                               std::optional<double> nodata = std::nullopt) {
  const auto valid = [&](double v) { return !std::isnan(v) && !(nodata && v == *nodata); };
  double lo = INFINITY, hi = -INFINITY;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      if (valid(c.at(b, y, x))) {
        lo = std::fmin(lo, c.at(b, y, x));
        hi = std::fmax(hi, c.at(b, y, x));
      }
  std::vector<unsigned char> out;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const double v = c.at(b, y, x);
      out.push_back(!valid(v) || !(hi > lo) ? 0
                                            : static_cast<unsigned char>(
                                                  std::floor(255.0 * (v - lo) / (hi - lo) + 0.5)));
    }
  return out;
}

// The header iWritePgmIm writes.
inline std::string libraryPgmHeader(int width, int height) {
  return "P5\n# CREATOR: mirelda 1.0\n" + std::to_string(width) + " " + std::to_string(height) +
         "\n255\n";
}

// The pixels of a PGM file: its last width * height bytes.
inline std::vector<unsigned char> pgmPixels(const std::string &file, int width, int height) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (file.size() < n) return {};
  return std::vector<unsigned char>(file.end() - static_cast<std::ptrdiff_t>(n), file.end());
}

// band_007.pgm, as split names the file of band 7.
inline std::string bandFileNameFor(int band) {
  char name[32];
  std::snprintf(name, sizeof name, "band_%03d.pgm", band);
  return name;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline bool contains(const std::vector<std::string> &list, const std::string &item) {
  for (const auto &s : list)
    if (s == item) return true;
  return false;
}

}  // namespace cubetest

#endif  // CORVANE_TESTS_CUBE_CUBE_HELPERS_H_
