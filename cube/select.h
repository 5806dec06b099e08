// select: the kept bands of a cube read into memory, the clustering run on
// them in this process, and everything the run knows written into OUTDIR:
// bands.csv, selection.csv, clusters.csv, distances.npy, linkage.npy and the
// run record selection.json; with --report, the page report.html of it.
#ifndef CORVANE_CUBE_SELECT_H_
#define CORVANE_CUBE_SELECT_H_

#include <filesystem>
#include <string>
#include <vector>

#include "cube/options.h"
#include "cube/progress.h"
#include "cube/run_folder.h"

namespace cube {

struct SelectRequest {
  std::string cubePath;
  std::string method, kini, kfin;  // as typed; checked before anything is written
  std::filesystem::path outDir;    // empty: a new folder named after the cube
  std::filesystem::path bandsDir;  // empty: no band files
  SplitOptions split;
  bool keepConstant = false;
  bool stopOnIdentical = false;  // --on-identical stop: no folding
  NoiseScreen noise;             // --screen-noisy[=SNR]
  ProgressMode progress = ProgressMode::kAuto;
  bool force = false;
  bool report = false;                   // --report: report.html in OUTDIR too
  std::vector<std::string> commandLine;  // for the run record
};

// The folder select writes into when none is named: "<cube stem>-selection".
std::filesystem::path defaultSelectFolder(const std::string &cubePath);

// Runs the whole subcommand; throws Error, UsageError or Interrupted.
void runSelect(const SelectRequest &request);

}  // namespace cube

#endif  // CORVANE_CUBE_SELECT_H_
