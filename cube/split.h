// split: one 8-bit PGM per kept band of a cube, OUTDIR/band_NNN.pgm, and
// OUTDIR/bands.csv, which tells for every band of the cube its file, number,
// name, wavelength, unit, FWHM, the range used for scaling, and whether it was
// kept or why not.
#ifndef CORVANE_CUBE_SPLIT_H_
#define CORVANE_CUBE_SPLIT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cube/bands.h"
#include "cube/cube.h"
#include "cube/options.h"
#include "cube/scaling.h"

namespace cube {

// Which bands to keep: the bad-band list and --exclude leave bands out.
// Throws Error for a band number past the cube's last band, wavelength
// ranges on a cube without wavelengths, or when no band is left.
SplitPlan planSplit(const Cube &cube, const SplitOptions &options);

// Writes the PGM of every kept band and bands.csv into `folder`, filling in
// the ranges. Throws Error (or Interrupted). The image table must have been
// set up with iInitImTable(), as corvane-cube's main does once.
void writeSplit(const Cube &cube, const SplitOptions &options, SplitPlan &plan,
                const std::filesystem::path &folder);

// The whole subcommand: plan, write into a staging folder, move into OUTDIR.
// Needs the image table set up, as writeSplit does.
void runSplit(const std::string &cubePath, const std::filesystem::path &outDir,
              const SplitOptions &options, bool force);

}  // namespace cube

#endif  // CORVANE_CUBE_SPLIT_H_
