#include "cube/split.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "cube/errors.h"
#include "cube/progress.h"
#include "cube/staging.h"
#include "cube/text.h"
#include "imagelib/mirelda.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

// Bands are read this many bytes of doubles at a time (at least one band).
constexpr std::size_t kReadBudget = std::size_t{256} << 20;

// One 8-bit grey image of the library, released on every path.
class PgmImage {
 public:
  PgmImage(int width, int height) {
    im_ = iNewPgmIm(width, height);
    if (im_ < 0)
      throw Error("not enough memory for a " + std::to_string(width) + " x " +
                  std::to_string(height) + " band");
  }
  ~PgmImage() { iFreeIm(im_); }
  PgmImage(const PgmImage &) = delete;
  PgmImage &operator=(const PgmImage &) = delete;
  unsigned char *row(int y) const { return iImTable[im_].rows[y]; }
  void write(const fs::path &path) const {
    if (iWritePgmIm(path.c_str(), im_) != 1) throw Error(path.string() + ": cannot write it");
  }

 private:
  int im_;
};

bool excludedByList(const BandInfo &band, const ExcludeList &list) {
  for (const auto &r : list.bands)
    if (band.number >= r.first && band.number <= r.last) return true;
  if (band.wavelength)
    for (const auto &r : list.wavelengths)
      if (*band.wavelength >= r.low && *band.wavelength <= r.high) return true;
  return false;
}

}  // namespace

std::vector<const SplitBand *> SplitPlan::kept() const {
  std::vector<const SplitBand *> k;
  for (const SplitBand &b : bands)
    if (b.kept) k.push_back(&b);
  return k;
}

void writeBandsCsv(const SplitPlan &plan, const fs::path &path) {
  std::ofstream out(path, std::ios::binary);
  out << csvLine({"file", "band", "name", "wavelength", "unit", "fwhm", "min", "max", "status"});
  for (const SplitBand &b : plan.bands) {
    const bool hasWavelength = b.info.wavelength.has_value();
    out << csvLine({b.file, std::to_string(b.info.number), b.info.name,
                    formatNumber(b.info.wavelength), hasWavelength ? plan.unit : "",
                    formatNumber(b.info.fwhm), b.range ? formatNumber(b.range->low) : std::string(),
                    b.range ? formatNumber(b.range->high) : std::string(), b.status});
  }
  out.close();
  if (!out) throw Error(path.string() + ": cannot write it");
}

std::string bandFileName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "band_%03d.pgm", number);
  return name;
}

namespace {

// Consumes `prefix` from the front of `name`.
bool take(std::string_view &name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  return true;
}

// Consumes at least `least` digits.
bool takeDigits(std::string_view &name, std::size_t least) {
  std::size_t n = 0;
  while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
  name.remove_prefix(n);
  return n >= least;
}

}  // namespace

bool isBandFolderOutput(const std::string &file) {
  std::string_view name = file;
  if (name == "bands.csv" || name == "selection.csv") return true;
  if (take(name, "band_")) return takeDigits(name, 3) && name == ".pgm";
  // clusters_posi_LLoutofN.fenmar and the name files, of either method.
  if (!take(name, "clusters_posi_") && !take(name, "clusters_name_")) return false;
  return takeDigits(name, 1) && take(name, "outof") && takeDigits(name, 1) &&
         (name == ".fenmar" || name == ".fendor");
}

SplitPlan planSplit(const Cube &cube, const SplitOptions &options) {
  for (const auto &r : options.exclude.bands)
    if (r.last > cube.bandCount())
      throw Error("--exclude " + std::to_string(r.first) +
                  (r.first == r.last ? "" : "-" + std::to_string(r.last)) + ": " + cube.path() +
                  " has only " + std::to_string(cube.bandCount()) + " bands");
  if (!options.exclude.wavelengths.empty() && !cube.hasWavelengths())
    throw Error("--exclude wl:...: " + cube.path() + " gives no wavelengths");
  for (const auto &r : options.exclude.wavelengths) {
    const bool any = std::any_of(cube.bands().begin(), cube.bands().end(), [&](const BandInfo &b) {
      return b.wavelength && *b.wavelength >= r.low && *b.wavelength <= r.high;
    });
    if (!any)
      std::fprintf(stderr, "corvane-cube: warning: --exclude wl:%s-%s matches no band (unit: %s)\n",
                   formatNumber(r.low).c_str(), formatNumber(r.high).c_str(),
                   cube.unit().empty() ? "unknown" : cube.unit().c_str());
  }

  SplitPlan plan;
  plan.unit = cube.unit();
  for (const BandInfo &info : cube.bands()) {
    SplitBand b;
    b.info = info;
    if (options.nodata) {
      const bool single =
          cube.dataset().GetRasterBand(info.number)->GetRasterDataType() == GDT_Float32;
      b.info.nodata =
          single ? static_cast<double>(static_cast<float>(*options.nodata)) : *options.nodata;
    }
    if (info.bad) {
      b.status = "excluded: bad band list";
    } else if (excludedByList(info, options.exclude)) {
      b.status = "excluded: --exclude";
    } else {
      b.kept = true;
      b.status = "kept";
      b.file = bandFileName(info.number);
    }
    plan.bands.push_back(b);
  }
  if (plan.kept().empty())
    throw Error(cube.path() + ": no band is left to split (all " +
                std::to_string(cube.bandCount()) + " are excluded)");
  return plan;
}

void writeSplit(const Cube &cube, const SplitOptions &options, SplitPlan &plan,
                const fs::path &folder) {
  std::vector<SplitBand *> kept;
  for (SplitBand &b : plan.bands)
    if (b.kept) kept.push_back(&b);
  const int width = cube.width(), height = cube.height();
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t perGroup =
      std::clamp<std::size_t>(kReadBudget / (pixels * sizeof(double)), 1, kept.size());
  std::vector<double> samples;
  try {
    samples.resize(perGroup * pixels);
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory to read a " + std::to_string(width) + " x " +
                std::to_string(height) + " band");
  }

  // Visits the kept bands a group at a time, each with its samples.
  const auto forEachBand = [&](auto &&visit) {
    for (std::size_t first = 0; first < kept.size(); first += perGroup) {
      throwIfInterrupted();
      const std::size_t count = std::min(perGroup, kept.size() - first);
      std::vector<int> numbers;
      for (std::size_t i = 0; i < count; ++i) numbers.push_back(kept[first + i]->info.number);
      cube.readAsDouble(numbers, samples.data());
      for (std::size_t i = 0; i < count; ++i) visit(first + i, samples.data() + i * pixels);
    }
  };

  std::optional<Range> global;
  if (options.scaling.mode == ScaleMode::kGlobal) {
    Progress progress("reading band", static_cast<std::int64_t>(kept.size()), ProgressMode::kAuto);
    forEachBand([&](std::size_t k, const double *v) {
      global = joinRanges(global, validRange(v, pixels, ValidSample(kept[k]->info.nodata)));
      progress.update(static_cast<std::int64_t>(k + 1));
    });
  }

  PgmImage image(width, height);
  std::size_t unmasked = 0;  // no-data and NaN samples, which a PGM can only hold as 0
  Progress progress("splitting band", static_cast<std::int64_t>(kept.size()), ProgressMode::kAuto);
  forEachBand([&](std::size_t k, const double *v) {
    SplitBand &band = *kept[k];
    const ValidSample valid(band.info.nodata);
    switch (options.scaling.mode) {
      case ScaleMode::kBand:
        band.range = validRange(v, pixels, valid);
        break;
      case ScaleMode::kGlobal:
        band.range = global;
        break;
      case ScaleMode::kClip:
        band.range = percentileRange(v, pixels, valid, options.scaling.lowPercent,
                                     options.scaling.highPercent);
        break;
    }
    unmasked += static_cast<std::size_t>(
        std::count_if(v, v + pixels, [&valid](double x) { return !valid(x); }));
    for (int y = 0; y < height; ++y)
      scaleTo8Bit(v + static_cast<std::size_t>(y) * width, width, valid, band.range, image.row(y));
    image.write(folder / band.file);
    progress.update(static_cast<std::int64_t>(k + 1));
  });
  writeBandsCsv(plan, folder / "bands.csv");
  if (unmasked > 0)
    std::fprintf(stderr,
                 "corvane-cube: %zu samples are no data or not a number; a PGM has no mask, so "
                 "they are written as grey level 0\n",
                 unmasked);
}

void runSplit(const std::string &cubePath, const fs::path &outDir, const SplitOptions &options,
              bool force) {
  const Cube cube = Cube::open(cubePath);
  SplitPlan plan = planSplit(cube, options);
  if (!force) refuseToOverwrite(outDir, matchingFiles(outDir, isBandFolderOutput));
  StagedOutput staged(outDir, force);
  writeSplit(cube, options, plan, staged.staging());
  staged.commit(force, isBandFolderOutput);
  const std::size_t kept = plan.kept().size();
  std::printf("corvane-cube: %zu of %d bands of %s written to %s\n", kept, cube.bandCount(),
              cube.path().c_str(), (outDir / "").c_str());
}

}  // namespace cube
