// split: one 8-bit PGM per kept band of a cube, OUTDIR/band_NNN.pgm, and
// OUTDIR/bands.csv, which tells for every band of the cube its file, number,
// name, wavelength, unit, FWHM, the range used for scaling, and whether it was
// kept or why not. The samples come from the selection run's quantiser.
#ifndef CORVANE_CUBE_SPLIT_H_
#define CORVANE_CUBE_SPLIT_H_

#include <filesystem>
#include <optional>
#include <string>

#include "cube/cube.h"
#include "run/corvane_run.h"

namespace cube {

// The command line of split, typed.
struct SplitCommand {
  std::string cubePath;
  std::filesystem::path outDir;
  corvane::run::Scaling scaling;
  corvane::run::Exclusions exclude;
  std::optional<double> nodata;  // replaces the cube's own no-data value
  bool force = false;
};

// Writes the PGM of every kept band of `plan` and bands.csv into `folder`,
// filling in the ranges: each band scaled over its own valid samples, the
// others written as 0 (a PGM has no mask), which is said on stderr unless
// `quiet`. Throws Error or the run's errors. The image table must have been
// set up with iInitImTable(), as corvane-cube's main does once.
void writeSplit(const Cube &cube, corvane::run::BandPlan &plan,
                const corvane::run::Scaling &scaling, const std::filesystem::path &folder,
                bool quiet);

// The whole subcommand: plan, write into a staging folder, move into OUTDIR.
void runSplit(const SplitCommand &command);

}  // namespace cube

#endif  // CORVANE_CUBE_SPLIT_H_
