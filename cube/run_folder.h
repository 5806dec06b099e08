// What a selection run learned, by band of the cube, and the run folder it is
// written into: bands.csv, selection.csv, clusters.csv, spectrum.csv,
// distances.npy, linkage.npy and the run record selection.json. Shared by select and the
// Python package, so that both write the same folder.
#ifndef CORVANE_CUBE_RUN_FOLDER_H_
#define CORVANE_CUBE_RUN_FOLDER_H_

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "cube/bands.h"
#include "cube/options.h"
#include "cube/record.h"

namespace cube {

struct RunOutcome {
  SplitPlan plan;                // every band of the cube; the kept ones with their ranges
  std::vector<int> kept;         // the kept bands, as indices into plan.bands, in order
  corvane::ScreenedSelection s;  // over the kept bands

  // Builds `kept` from the plan.
  void takeKeptFromPlan();
  const BandInfo &info(int keptIndex) const {
    return plan.bands[static_cast<std::size_t>(kept[static_cast<std::size_t>(keptIndex)])].info;
  }
  int number(int keptIndex) const { return info(keptIndex).number; }
  // "band 12 (552.1 nm)"
  std::string label(int keptIndex) const;
  // The representatives of the last level reached, as kept indices, ascending.
  std::vector<int> lastLevel() const;
};

// Bands of too little signal to be worth a cluster: a signal-to-noise ratio
// below minSnr, or fewer than minLevels 8-bit levels.
struct NoiseScreen {
  bool on = false;
  // The default screen: it stands back where most bands look like noise (a
  // median ratio below twice minSnr), since there the samples' neighbours
  // say nothing of noise: a table of pixels, or a scene without structure.
  bool automatic = false;
  double minSnr = 3;
  int minLevels = 16;
};

// Leaves out the kept bands that `screen` finds too noisy ("excluded: low
// signal (SNR 1.2)"), adding a line for each to `notes`, and gives the
// bands left as rows of `block` (one row per kept band, in order). Where
// the automatic screen stands back, `stoodBack` (when given) says why.
std::vector<corvane::BandSamples> screenNoisyBands(RunOutcome &o, const std::uint8_t *block,
                                                   std::int64_t pixels, const NoiseScreen &screen,
                                                   std::vector<std::string> &notes,
                                                   std::string *stoodBack = nullptr);

// Sets the status of each band that the screening left out ("excluded:
// constant", "folded into band B") and gives a line for the user about each,
// and one about the pairs that were rated apart.
std::vector<std::string> markScreenedBands(RunOutcome &o);

// Why the clustering stopped early, by band.
std::string stopReason(const RunOutcome &o);

// "band", "global" or "clip:LOW-HIGH".
std::string scalingText(const Scaling &s);
// UTC, ISO 8601: "2026-12-24T16:05:00Z".
std::string isoTime(std::time_t t);

// The record of the run: `base` (the program, the date, the cube and how
// the run was made) with the bands, the levels, the stop and the pairs
// rated apart filled in.
RunRecord runRecord(const RunOutcome &o, RunRecord base);

// Writes the run folder's files into `dir` (a staging folder): the band
// files are named in selection.csv when `bandFiles`. linkage.npy only comes
// with a whole tree; the line returned then says why it is missing, and is
// empty otherwise. Throws Error.
std::string writeRunFiles(const RunOutcome &o, const RunRecord &record,
                          const std::filesystem::path &dir, bool bandFiles);

// The files of a run folder.
bool isSelectOutput(const std::string &name);

}  // namespace cube

#endif  // CORVANE_CUBE_RUN_FOLDER_H_
