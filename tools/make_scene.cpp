// make_scene: writes a deterministic synthetic hyperspectral scene as one
// 8-bit PGM file per band, OUTDIR/band_001.pgm, band_002.pgm, ...
//
// A few materials with smooth spectra are mixed by smooth abundance maps, a
// little noise is added, and each band is scaled to 0..255 by its own range.
//
// --classes N also writes a class map, OUTDIR/classes.pgm (1..N, 0 for about
// one pixel in eight, unlabelled), drawn pixel by pixel independently of the
// scene. Only the --class-bands K bands (default 3, evenly spaced) depend on
// the class, through an offset per class; OUTDIR/classes.txt lists them. The
// other bands are byte for byte those written without --classes.
//
// --fields F draws the class map as F fields instead (each pixel of the class
// of the nearest of F random centres; pixels on a field's edge unlabelled),
// and gives each class a spectrum of its own: the scene's plus two faint broad
// bumps, in every band; classes.txt then lists no bands.
//
// A sensor's weak bands: --noisy-ends B lowers the signal of the first and
// last B bands towards the ends, --water-gaps G makes G evenly spaced
// absorption dips where the signal falls to almost nothing; the noise stays,
// so the signal-to-noise ratio falls smoothly into each weak region.
// --noise N sets the noise's deviation to N ten-thousandths (default 100).
//
//   make_scene OUTDIR [--bands N] [--width W] [--height H] [--materials M] [--seed S]
//                     [--classes N [--class-bands K | --fields F]]
//                     [--noisy-ends B] [--water-gaps G] [--noise N]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "tools/arguments.h"

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double normal() {  // Box-Muller
    const double u = 1.0 - uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * uniform());
  }

 private:
  std::uint64_t state_;
};

struct Options {
  std::string outDir;
  int bands = 48, width = 64, height = 64, materials = 4;
  std::uint64_t seed = 1;
  int classes = 0, classBands = 3;
  int fields = 0, noisyEnds = 0, waterGaps = 0, noise = 100;
};

Options parse(int argc, char **argv) {
  const char *usage =
      "usage: make_scene OUTDIR [--bands N] [--width W] [--height H] [--materials M] "
      "[--seed S] [--classes N [--class-bands K | --fields F]] [--noisy-ends B] "
      "[--water-gaps G] [--noise N]\n";
  const tools::Arguments a = tools::parseArguments(
      argc, argv,
      std::set<std::string>{"--bands", "--width", "--height", "--materials", "--seed", "--classes",
                            "--class-bands", "--fields", "--noisy-ends", "--water-gaps", "--noise"},
      usage);
  Options o;
  o.outDir = a.name;
  o.bands = a.get("--bands", o.bands);
  o.width = a.get("--width", o.width);
  o.height = a.get("--height", o.height);
  o.materials = a.get("--materials", o.materials);
  o.seed = static_cast<std::uint64_t>(a.get("--seed", static_cast<int>(o.seed)));
  o.classes = a.get("--classes", 0);
  o.classBands = a.get("--class-bands", o.classBands);
  o.fields = a.get("--fields", 0);
  o.noisyEnds = a.get("--noisy-ends", 0);
  o.waterGaps = a.get("--water-gaps", 0);
  o.noise = a.get("--noise", o.noise);
  const bool badClasses =
      o.classes != 0 && (o.classes < 2 || o.classes > 255 || o.classBands > o.bands);
  // Every class needs a field of its own; class bands and fields are two ways to draw classes.
  const bool badFields =
      o.fields != 0 &&
      (o.classes == 0 || o.fields < o.classes || a.numbers.count("--class-bands") ||
       static_cast<long>(o.fields) > static_cast<long>(o.width) * o.height);
  const bool badWeak = 2L * o.noisyEnds > o.bands || o.waterGaps > o.bands;
  if (o.bands > MAX_IMAGES || badClasses || badFields || badWeak ||
      (o.classes == 0 && a.numbers.count("--class-bands"))) {
    std::fprintf(stderr, "%s", usage);
    std::exit(2);
  }
  return o;
}

// Reflectance of each material at each band: a baseline plus a few broad bumps.
std::vector<double> makeSpectra(const Options &o, Random &rng) {
  std::vector<double> s(static_cast<std::size_t>(o.materials) * o.bands);
  for (int m = 0; m < o.materials; ++m) {
    const double base = rng.uniform(0.05, 0.3);
    const int bumps = 2 + static_cast<int>(rng.next() % 2);
    double centre[3], width[3], height[3];
    for (int k = 0; k < bumps; ++k) {
      centre[k] = rng.uniform(-0.1, 1.1);
      width[k] = rng.uniform(0.08, 0.3);
      height[k] = rng.uniform(0.2, 1.0);
    }
    for (int b = 0; b < o.bands; ++b) {
      const double t = o.bands > 1 ? static_cast<double>(b) / (o.bands - 1) : 0.0;
      double v = base;
      for (int k = 0; k < bumps; ++k) {
        const double z = (t - centre[k]) / width[k];
        v += height[k] * std::exp(-0.5 * z * z);
      }
      s[static_cast<std::size_t>(m) * o.bands + b] = v;
    }
  }
  return s;
}

// Abundance of each material at each pixel: smooth blobs, normalised to sum 1.
std::vector<double> makeAbundances(const Options &o, Random &rng) {
  const std::size_t pixels = static_cast<std::size_t>(o.width) * o.height;
  std::vector<double> a(pixels * o.materials, 0.0);
  const int blobs = 5;
  const double size = std::max(o.width, o.height);
  for (int m = 0; m < o.materials; ++m) {
    for (int k = 0; k < blobs; ++k) {
      const double cx = rng.uniform(0, o.width), cy = rng.uniform(0, o.height);
      const double r = rng.uniform(0.1, 0.35) * size;
      const double w = rng.uniform(0.5, 1.0);
      for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x) {
          const double dx = (x - cx) / r, dy = (y - cy) / r;
          a[(static_cast<std::size_t>(y) * o.width + x) * o.materials + m] +=
              w * std::exp(-0.5 * (dx * dx + dy * dy));
        }
    }
  }
  for (std::size_t p = 0; p < pixels; ++p) {
    double sum = 1e-6;
    for (int m = 0; m < o.materials; ++m) sum += a[p * o.materials + m];
    for (int m = 0; m < o.materials; ++m) a[p * o.materials + m] /= sum;
  }
  return a;
}

// The class of each pixel (0: unlabelled) and, per class band, the offset of
// each class. A generator of its own leaves the scene's draws untouched.
struct ClassMap {
  std::vector<unsigned char> label;
  std::vector<int> bands;      // 0-based, ascending
  std::vector<double> offset;  // [band index in `bands`][class 1..N]
  // With fields: the class of each pixel's field (its edge too), and each
  // class's spectrum added to the scene's in every band, [class 1..N][band].
  std::vector<unsigned char> field;
  std::vector<double> signature;
};

ClassMap makeFields(const Options &o, Random &rng) {
  ClassMap c;
  std::vector<double> cx(o.fields), cy(o.fields);
  std::vector<unsigned char> classOf(o.fields);
  for (int f = 0; f < o.fields; ++f) {
    cx[f] = rng.uniform(0, o.width);
    cy[f] = rng.uniform(0, o.height);
    classOf[f] = static_cast<unsigned char>(1 + f % o.classes);  // every class has a field
  }
  const std::size_t pixels = static_cast<std::size_t>(o.width) * o.height;
  std::vector<int> owner(pixels);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x) {
      int best = 0;
      double bestD = INFINITY;
      for (int f = 0; f < o.fields; ++f) {
        const double d = (x - cx[f]) * (x - cx[f]) + (y - cy[f]) * (y - cy[f]);
        if (d < bestD) bestD = d, best = f;  // strict: the lower field wins a tie
      }
      owner[static_cast<std::size_t>(y) * o.width + x] = best;
    }
  c.field.resize(pixels);
  c.label.resize(pixels);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * o.width + x;
      const bool edge = (x > 0 && owner[p - 1] != owner[p]) ||
                        (x + 1 < o.width && owner[p + 1] != owner[p]) ||
                        (y > 0 && owner[p - o.width] != owner[p]) ||
                        (y + 1 < o.height && owner[p + o.width] != owner[p]);
      c.field[p] = classOf[owner[p]];
      c.label[p] = edge ? 0 : c.field[p];
    }
  // Faint beside the materials' contrast, so that which bands are kept matters.
  c.signature.assign(static_cast<std::size_t>(o.classes + 1) * o.bands, 0.0);
  for (int k = 1; k <= o.classes; ++k)
    for (int bump = 0; bump < 2; ++bump) {
      const double centre = rng.uniform(0, 1), width = rng.uniform(0.03, 0.15);
      const double height = rng.uniform(-0.06, 0.06);
      for (int b = 0; b < o.bands; ++b) {
        const double t = o.bands > 1 ? static_cast<double>(b) / (o.bands - 1) : 0.0;
        const double z = (t - centre) / width;
        c.signature[static_cast<std::size_t>(k) * o.bands + b] += height * std::exp(-0.5 * z * z);
      }
    }
  return c;
}

ClassMap makeClasses(const Options &o) {
  ClassMap c;
  Random rng(o.seed ^ 0xC1A55E5ULL);
  if (o.fields) return makeFields(o, rng);
  const std::size_t pixels = static_cast<std::size_t>(o.width) * o.height;
  c.label.resize(pixels);
  for (std::size_t p = 0; p < pixels; ++p)
    c.label[p] = rng.next() % 8 == 0 ? 0 : static_cast<unsigned char>(1 + rng.next() % o.classes);
  for (int i = 0; i < o.classBands; ++i)
    c.bands.push_back(
        static_cast<int>((static_cast<long>(i) * 2 + 1) * o.bands / (2 * o.classBands)));
  // Offsets of the size of the materials' contrast, so that the class bands
  // tell the classes apart and the others cannot.
  c.offset.assign(c.bands.size() * (o.classes + 1), 0.0);
  for (std::size_t i = 0; i < c.bands.size(); ++i)
    for (int k = 1; k <= o.classes; ++k) c.offset[i * (o.classes + 1) + k] = rng.uniform(-0.4, 0.4);
  return c;
}

bool writeClasses(const Options &o, const ClassMap &c) {
  const int im = iNewPgmIm(o.width, o.height);
  if (im < 0) return false;
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x)
      iImTable[im].rows[y][x] = c.label[static_cast<std::size_t>(y) * o.width + x];
  const std::string path = o.outDir + "/classes.pgm";
  const bool ok = iWritePgmIm(path.c_str(), im) != 0;
  iFreeIm(im);
  if (!ok) return false;
  FILE *f = std::fopen((o.outDir + "/classes.txt").c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "# bands whose samples depend on the class (1-based, as in band_NNN.pgm)\n");
  for (std::size_t i = 0; i < c.bands.size(); ++i)
    std::fprintf(f, "%s%d", i ? " " : "", c.bands[i] + 1);
  std::fprintf(f, "\n");
  return std::fclose(f) == 0;
}

// The share of the signal a band keeps: 1, falling towards the ends and into
// the absorption dips.
double gain(const Options &o, int b) {
  double g = 1.0;
  const int fromEnd = std::min(b, o.bands - 1 - b);
  if (fromEnd < o.noisyEnds) {
    const double r = (fromEnd + 0.5) / o.noisyEnds;
    g *= 0.02 + 0.98 * r * r;
  }
  const double t = o.bands > 1 ? static_cast<double>(b) / (o.bands - 1) : 0.0;
  for (int k = 1; k <= o.waterGaps; ++k) {
    const double z = (t - static_cast<double>(k) / (o.waterGaps + 1)) / 0.012;
    g *= 1.0 - 0.98 * std::exp(-0.5 * z * z);
  }
  return g;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(o.outDir, ec);
  if (ec) {
    std::fprintf(stderr, "make_scene: cannot create %s\n", o.outDir.c_str());
    return 1;
  }
  Random rng(o.seed);
  const double noiseDeviation = o.noise / 10000.0;  // 100: 0.01 exactly, as it always was
  const std::vector<double> spectra = makeSpectra(o, rng);
  const std::vector<double> abundance = makeAbundances(o, rng);
  const ClassMap classes = o.classes ? makeClasses(o) : ClassMap{};

  iInitImTable();
  const int im = iNewPgmIm(o.width, o.height);
  if (im < 0) {
    std::fprintf(stderr, "make_scene: cannot create a %d x %d image\n", o.width, o.height);
    return 1;
  }
  const std::size_t pixels = static_cast<std::size_t>(o.width) * o.height;
  std::vector<double> band(pixels);
  for (int b = 0; b < o.bands; ++b) {
    const auto at = std::find(classes.bands.begin(), classes.bands.end(), b);
    const double *offset = at == classes.bands.end()
                               ? nullptr
                               : &classes.offset[(at - classes.bands.begin()) * (o.classes + 1)];
    const double g = gain(o, b);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t p = 0; p < pixels; ++p) {
      const double noise = noiseDeviation * rng.normal();
      // At full gain the sum runs in the order it always has, so old scenes stay byte for byte.
      double v = g == 1.0 ? noise : 0.0;
      for (int m = 0; m < o.materials; ++m)
        v += abundance[p * o.materials + m] * spectra[static_cast<std::size_t>(m) * o.bands + b];
      if (offset != nullptr) v += offset[classes.label[p]];
      if (!classes.field.empty())
        v += classes.signature[static_cast<std::size_t>(classes.field[p]) * o.bands + b];
      if (g != 1.0) v = noise + g * v;
      band[p] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    for (int y = 0; y < o.height; ++y)
      for (int x = 0; x < o.width; ++x) {
        const double v = band[static_cast<std::size_t>(y) * o.width + x];
        const double scaled = hi > lo ? std::floor(255.0 * (v - lo) / (hi - lo) + 0.5) : 0.0;
        iImTable[im].rows[y][x] = static_cast<unsigned char>(scaled);
      }
    char name[32];
    std::snprintf(name, sizeof name, "band_%03d.pgm", b + 1);
    const std::string path = o.outDir + "/" + name;
    if (!iWritePgmIm(path.c_str(), im)) {
      std::fprintf(stderr, "make_scene: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (o.classes && !writeClasses(o, classes)) {
    std::fprintf(stderr, "make_scene: cannot write the class map in %s\n", o.outDir.c_str());
    return 1;
  }
  return 0;
}
