/*
 * Turns the kept bands of a cube into 8-bit grey files and a csv describing the plan. planSplit
 * decides which bands stay, writeSplit reads them in groups, settles their ranges and scales them,
 * and runSplit wraps both in a staging folder committed at the end. The plan is the shared state:
 * writeSplit stores the ranges in it, so the csv is written after the last band. One sample buffer
 * is reused throughout, so a pointer handed to a visitor holds its band only until the next group
 * is read.
 */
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
  // A constructor that throws gets no destructor call, so a negative index never reaches iFreeIm.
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

}  // namespace

// The no-data override changes a copy of the band list; it reaches writeSplit through the plan,
// and the cube keeps its own values.
SplitPlan planSplit(const Cube &cube, const SplitOptions &options) {
  std::vector<BandInfo> bands = cube.bands();
  if (options.nodata)
    for (BandInfo &info : bands) {
      // A Float32 band holds its no-data value as a float.
      const bool single =
          cube.dataset().GetRasterBand(info.number)->GetRasterDataType() == GDT_Float32;
      // A typed 0.1 is stored in such a band as about 0.1000000015, which does not equal the
      // double 0.1, so the typed value takes the same rounding.
      info.nodata =
          single ? static_cast<double>(static_cast<float>(*options.nodata)) : *options.nodata;
    }
  SplitPlan plan = planBands(bands, cube.unit(), options.exclude, cube.name());
  for (const std::string &w : plan.warnings)
    std::fprintf(stderr, "corvane-cube: warning: %s\n", w.c_str());
  return plan;
}

void writeSplit(const Cube &cube, const SplitOptions &options, SplitPlan &plan,
                const fs::path &folder) {
  std::vector<SplitBand *> kept;
  for (SplitBand &b : plan.bands)
    if (b.kept) kept.push_back(&b);
  const int width = cube.width(), height = cube.height();
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // For 1000 x 1000 pixels a band takes 8,000,000 bytes, so 33 fit the budget. The upper bound
  // must be at least 1, which holds because planSplit throws when no band is left.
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
    // With 70 kept bands and groups of 33 the reads take 33, 33 and 4 bands.
    for (std::size_t first = 0; first < kept.size(); first += perGroup) {
      throwIfInterrupted();
      const std::size_t count = std::min(perGroup, kept.size() - first);
      std::vector<int> numbers;
      for (std::size_t i = 0; i < count; ++i) numbers.push_back(kept[first + i]->info.number);
      cube.readAsDouble(numbers, samples.data());
      // The visitor gets the index into kept, not the band number; the samples of the group lie
      // band after band in the buffer.
      for (std::size_t i = 0; i < count; ++i) visit(first + i, samples.data() + i * pixels);
    }
  };

  std::optional<Range> global;
  // The common range must be known before the first band can be scaled, so this mode reads the
  // kept bands twice.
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
  // Checked before any folder is made, and wider than the check in commit: any band output already
  // there counts, even under names this run would not write.
  if (!force) refuseToOverwrite(outDir, matchingFiles(outDir, isBandFolderOutput));
  StagedOutput staged(outDir, force);
  writeSplit(cube, options, plan, staged.staging());
  // With force, band files of an earlier run that this one does not bring are removed, so the
  // folder matches its new bands.csv.
  staged.commit(force, isBandFolderOutput);
  const std::size_t kept = plan.kept().size();
  std::printf("corvane-cube: %zu of %d bands of %s written to %s\n", kept, cube.bandCount(),
              cube.path().c_str(), (outDir / "").c_str());
}

}  // namespace cube
