// subset: the bands that a selection lists, written as a new cube in the
// source's data type with their wavelengths, FWHM, names, no-data value and
// the georeferencing of the source.
#ifndef CORVANE_CUBE_SUBSET_H_
#define CORVANE_CUBE_SUBSET_H_

#include <optional>
#include <string>
#include <vector>

namespace cube {

class Cube;

// Band numbers of the cube, ascending and without repeats, from one of:
// selection.csv (the rows of `level`, by default the lowest level in it),
// a position file of Corvane (positions among the kept bands of the
// bands.csv beside it), or a name file (band_NNN.pgm and the like: the last
// number in each file name). Throws Error when it lists nothing or a band the
// cube does not have.
std::vector<int> readSelection(const std::string &path, const std::optional<long long> &level,
                               int bandCount);

struct SubsetRequest {
  std::string cubePath, selectionPath, outPath;
  std::string format;  // "ENVI" or "GTiff"; empty: GTiff for .tif/.tiff, else ENVI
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
