// subset: the bands that a selection lists, written as a new cube in the
// source's data type with their wavelengths, FWHM, names, no-data value and
// the georeferencing of the source.
#ifndef CORVANE_CUBE_SUBSET_H_
#define CORVANE_CUBE_SUBSET_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"

namespace cube {

class Cube;

struct SubsetRequest {
  std::string cubePath, selectionPath, outPath;  // selectionPath empty with `bands`
  // Any GDAL driver that creates rasters, named in any letter case; empty:
  // GTiff for .tif/.tiff, else ENVI.
  std::string format;
  std::vector<std::string> creationOptions;  // NAME=VALUE, passed to GDAL
  // --bands, in place of a selection: its ranges as read and its text, for
  // messages. The bands are written once each, in ascending order.
  std::optional<corvane::run::Exclusions> bands;
  std::string bandsText;
  std::optional<double> nodata;  // the no-data value of the subset's bands
  std::optional<long long> level;
  bool force = false;
  // Writes over an existing output, and nothing more of what force allows.
  bool replace = false;
  bool quiet = false;  // no closing line on standard output
  // Where warnings go (without the program's name); empty: standard error.
  std::function<void(const std::string &)> warn;
  // How the caller names the options, for the messages.
  struct Names {
    std::string format = "-of", bands = "--bands", level = "--level", force = "--force",
                replace = "--force";
  } names;
};

// SELECTION may also be the run folder of select, which stands for its
// selection.csv. When the run left its selection.json beside the selection.csv,
// a cube that differs from the recorded one in width, height, band count or
// fingerprint is refused; with --force it is only warned about. Returns the
// source band numbers written, in their order.
std::vector<int> runSubset(const SubsetRequest &request);

}  // namespace cube

#endif  // CORVANE_CUBE_SUBSET_H_
