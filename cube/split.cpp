/*
 * Turns the planned bands of a cube into one 8-bit PGM each, with a csv that describes them.
 * runSplit makes the plan from the cube's band details and looks for earlier output before the
 * samples are read. writeSplit then quantises the kept bands in one go and writes them from
 * memory, filling each one's range and file name into the plan. The staged folder is committed
 * only once that has returned.
 */
#include "cube/split.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cube/errors.h"
#include "cube/progress.h"
#include "cube/select.h"
#include "cube/source.h"
#include "imagelib/mirelda.h"
#include "run/plan.h"
#include "run/quantize.h"
#include "run/staging.h"

namespace fs = std::filesystem;
namespace run = corvane::run;

namespace cube {
namespace {

// One 8-bit grey image of the library, released on every path.
class PgmImage {
 public:
  PgmImage(int width, int height) {
    im_ = iNewPgmIm(width, height);
    // Throwing here means the destructor does not run, so iFreeIm() is never handed the negative
    // handle.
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

void writeSplit(const Cube &cube, run::BandPlan &plan, const run::Scaling &scaling,
                const fs::path &folder, bool quiet) {
  // Made at the first progress call, because the total is only known there; it sits outside the
  // lambda so that it lives from one call to the next.
  std::optional<Progress> reading;
  run::QuantizeOptions options;
  options.taken = run::PixelsTaken::kEvery;
  options.progress = [&](std::int64_t done, std::int64_t total) {
    if (!reading)
      reading.emplace("reading the cube", total,
                      quiet ? ProgressMode::kQuiet : ProgressMode::kAuto);
    reading->update(done);
    return !interrupted();
  };
  run::QuantizedBands q;
  {
    const SmallBlockCache cache;
    q = run::Quantize(CubeSource(cube), plan, scaling, options);
  }
  reading.reset();

  const int width = cube.width(), height = cube.height();
  PgmImage image(width, height);
  // Counts kept bands only, since the ranges and the block have no entry for a dropped one: of
  // bands 1, 2 and 3 with 2 dropped, band 3 has k = 1 and its samples start at q.pixels.
  int k = 0;
  for (run::PlannedBand &band : plan.bands) {
    if (!band.kept) continue;
    throwIfInterrupted();
    band.range = q.ranges[static_cast<std::size_t>(k)];
    const std::uint8_t *samples = q.block.data() + static_cast<std::size_t>(k) * q.pixels;
    for (int y = 0; y < height; ++y)
      std::copy(samples + static_cast<std::size_t>(y) * width,
                samples + static_cast<std::size_t>(y + 1) * width, image.row(y));
    band.file = run::bandFileName(band.info.number);
    image.write(folder / band.file);
    ++k;
  }
  // Has to follow the loop, which fills in the file names and ranges of the plan.
  run::writeBandsCsv(plan, folder / "bands.csv");
  if (q.invalid > 0 && !quiet)
    std::fprintf(stderr,
                 "corvane-cube: %lld samples are no data, NaN or infinite; a PGM has no mask, so "
                 "they are written as grey level 0\n",
                 static_cast<long long>(q.invalid));
}

void runSplit(const SplitCommand &c) {
  const Cube cube = Cube::open(c.cubePath);
  // A copy, so that a no-data value from the command line reaches the plan and leaves the cube's
  // own bands as they are.
  std::vector<BandInfo> bands = cube.bands();
  run::ApplyNodata(bands, c.nodata);
  std::vector<std::string> warnings;
  run::BandPlan plan =
      run::PlanBands(bands, cube.unit(), c.exclude, cube.name(), commandLineNames(), warnings);
  for (const std::string &w : warnings)
    std::fprintf(stderr, "corvane-cube: warning: %s\n", w.c_str());
  if (!c.force)
    run::refuseToOverwrite(c.outDir, run::matchingFiles(c.outDir, run::isBandFolderOutput));
  run::StagedOutput staged(c.outDir, c.force);
  writeSplit(cube, plan, c.scaling, staged.staging(), false);
  staged.commit(c.force, run::isBandFolderOutput);
  const std::size_t kept = plan.kept().size();
  std::printf("corvane-cube: %zu of %d bands of %s written to %s\n", kept, cube.bandCount(),
              cube.path().c_str(), (c.outDir / "").c_str());
}

}  // namespace cube
