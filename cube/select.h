// select: the selection run on a cube that GDAL opens, and everything the run
// knows written into OUTDIR: bands.csv, selection.csv, clusters.csv,
// spectrum.csv, distances.npy, linkage.npy and the run record
// selection.json; with --report, the page report.html of it.
#ifndef CORVANE_CUBE_SELECT_H_
#define CORVANE_CUBE_SELECT_H_

#include <filesystem>
#include <string>
#include <vector>

#include "cube/progress.h"
#include "run/corvane_run.h"

namespace cube {

// The command line of select, typed.
struct SelectCommand {
  std::string cubePath;
  std::filesystem::path outDir;    // empty: a new folder named after the cube
  std::filesystem::path bandsDir;  // empty: no band files
  corvane::run::Request request;   // with the command line's names
  ProgressMode progress = ProgressMode::kAuto;
  bool force = false;
  bool report = false;                   // --report: report.html in OUTDIR too
  std::vector<std::string> commandLine;  // for the run record
};

// How the command line names what it takes, for the run's messages.
corvane::run::Names commandLineNames();

// The folder select writes into when none is named: "<cube stem>-selection".
std::filesystem::path defaultSelectFolder(const std::string &cubePath);

// Runs the whole subcommand; throws Error, Interrupted or the run's errors.
void runSelect(const SelectCommand &command);

}  // namespace cube

#endif  // CORVANE_CUBE_SELECT_H_
