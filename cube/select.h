// select: split a cube, run Corvane on the kept bands, and tell for every
// level which bands of the cube were chosen (OUTDIR/selection.csv).
#ifndef CORVANE_CUBE_SELECT_H_
#define CORVANE_CUBE_SELECT_H_

#include <filesystem>
#include <string>
#include <vector>

#include "cube/options.h"

namespace cube {

struct SelectRequest {
  std::string cubePath;
  std::string method, kini, kfin;  // as typed; checked before anything is written
  std::filesystem::path outDir;    // empty: a new folder named after the cube
  std::string corvane;             // empty: the Corvane beside this program, else on PATH
  SplitOptions split;
  bool force = false;
};

// The folder select writes into when none is named: "<cube stem>-selection".
std::filesystem::path defaultSelectFolder(const std::string &cubePath);

// Runs the whole subcommand; throws Error or UsageError. Needs the image
// table set up, as writeSplit does.
void runSelect(const SelectRequest &request);

}  // namespace cube

#endif  // CORVANE_CUBE_SELECT_H_
