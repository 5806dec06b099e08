// make_cube: writes a deterministic synthetic uint16 ENVI cube, STEM.raw (band
// sequential) and STEM.hdr, quickly enough for cubes of hundreds of megabytes.
//
// Three smooth abundance maps are mixed with three smooth spectra, and a
// little hashed noise per sample keeps any two bands from being identical.
//
//   make_cube STEM [--bands N] [--width W] [--height H]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tools/arguments.h"

namespace {

struct Options {
  std::string stem;
  int bands = 189, width = 1000, height = 1000;
};

Options parse(int argc, char **argv) {
  const tools::Arguments a =
      tools::parseArguments(argc, argv, std::set<std::string>{"--bands", "--width", "--height"},
                            "usage: make_cube STEM [--bands N] [--width W] [--height H]\n");
  Options o;
  o.stem = a.name;
  o.bands = a.get("--bands", o.bands);
  o.width = a.get("--width", o.width);
  o.height = a.get("--height", o.height);
  return o;
}

std::uint32_t noise(std::uint64_t i) {  // a cheap integer hash
  i ^= i >> 33;
  i *= 0xFF51AFD7ED558CCDULL;
  i ^= i >> 33;
  return static_cast<std::uint32_t>(i);
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  const std::size_t pixels = static_cast<std::size_t>(o.width) * static_cast<std::size_t>(o.height);
  // Abundances as small integers, so that the inner loop is integer arithmetic.
  std::vector<std::uint16_t> a1(pixels), a2(pixels), a3(pixels);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * o.width + x;
      a1[p] = static_cast<std::uint16_t>(512 + 511 * std::sin(x * 0.011) * std::cos(y * 0.007));
      a2[p] = static_cast<std::uint16_t>(512 + 511 * std::cos((x + y) * 0.005));
      a3[p] = static_cast<std::uint16_t>(512 + 511 * std::sin(x * 0.003 - y * 0.013));
    }

  std::FILE *raw = std::fopen((o.stem + ".raw").c_str(), "wb");
  if (raw == nullptr) {
    std::fprintf(stderr, "make_cube: cannot create %s.raw\n", o.stem.c_str());
    return 1;
  }
  std::vector<std::uint16_t> band(pixels);
  for (int b = 0; b < o.bands; ++b) {
    const double t = o.bands > 1 ? static_cast<double>(b) / (o.bands - 1) : 0.0;
    // Weights out of 16 per material: broad bumps at different places.
    const auto bump = [t](double centre, double width) {
      const double z = (t - centre) / width;
      return static_cast<std::uint32_t>(1 + 15 * std::exp(-0.5 * z * z));
    };
    const std::uint32_t w1 = bump(0.2, 0.15), w2 = bump(0.6, 0.2), w3 = bump(0.9, 0.1);
    for (std::size_t p = 0; p < pixels; ++p)
      band[p] = static_cast<std::uint16_t>(1000 + w1 * a1[p] + w2 * a2[p] + w3 * a3[p] +
                                           (noise(p * 1021 + static_cast<std::uint64_t>(b)) & 63));
    if (std::fwrite(band.data(), sizeof band[0], pixels, raw) != pixels) {
      std::fprintf(stderr, "make_cube: cannot write %s.raw\n", o.stem.c_str());
      std::fclose(raw);
      return 1;
    }
  }
  if (std::fclose(raw) != 0) {
    std::fprintf(stderr, "make_cube: cannot write %s.raw\n", o.stem.c_str());
    return 1;
  }

  std::FILE *hdr = std::fopen((o.stem + ".hdr").c_str(), "w");
  if (hdr == nullptr) {
    std::fprintf(stderr, "make_cube: cannot create %s.hdr\n", o.stem.c_str());
    return 1;
  }
  std::fprintf(hdr,
               "ENVI\nsamples = %d\nlines = %d\nbands = %d\nheader offset = 0\n"
               "file type = ENVI Standard\ndata type = 12\ninterleave = bsq\nbyte order = 0\n",
               o.width, o.height, o.bands);
  return std::fclose(hdr) == 0 ? 0 : 1;
}
