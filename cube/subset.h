// subset: the bands that a selection lists, written as a new cube in the
// source's data type with their wavelengths, FWHM, names, no-data value and
// the georeferencing of the source.
#ifndef CORVANE_CUBE_SUBSET_H_
#define CORVANE_CUBE_SUBSET_H_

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
};

// SELECTION may also be the run folder of select, which stands for its
// selection.csv. When the run left its selection.json beside the selection.csv,
// a cube that differs from the recorded one in width, height, band count or
// fingerprint is refused; with --force it is only warned about.
void runSubset(const SubsetRequest &request);

}  // namespace cube

#endif  // CORVANE_CUBE_SUBSET_H_
