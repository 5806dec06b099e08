// The bands of a cube as split and select see them: what is known of each,
// whether it is kept, and the range it was scaled over; bands.csv, which
// lists them. Nothing here reads a file, so that the Python package can
// share it.
#ifndef CORVANE_CUBE_BANDS_H_
#define CORVANE_CUBE_BANDS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cube/options.h"
#include "cube/scaling.h"

namespace cube {

struct BandInfo {
  int number = 0;    // 1-based, as the cube counts its bands
  std::string name;  // "" when the cube names none
  std::optional<double> wavelength, fwhm;
  bool bad = false;  // marked 0 in the cube's bad-band list
  std::optional<double> nodata;
};

// What the valid pixels of a band hold: the mean of the samples, and the 5th
// and 95th percentiles read off its 8-bit levels (each level at the value it
// stands for: low + level * (high - low) / 255); its signal-to-noise ratio,
// its deviation against the noise (see noiseLevel), and how many 8-bit
// levels it takes.
struct BandStats {
  double mean = 0, p5 = 0, p95 = 0;
  double snr = 0;  // infinite where no noise shows, NaN where no two neighbours are valid
  int levels = 0;
};

// The deviation of `responses` as the median absolute deviation times 1.4826:
// the noise of a band from the responses of a mask that cancels smooth
// signal (the 3 x 3 outer product of second differences, Immerkaer's
// mask), robust to the edges and texture that also pass it. Reorders
// `responses`; NaN when there is none.
double noiseLevel(std::vector<double> &responses);

struct SplitBand {
  BandInfo info;
  bool kept = false;
  std::string status;              // "kept", or why the band was left out
  std::string file;                // "band_NNN.pgm" for a kept band
  std::optional<Range> range;      // the range scaled to 0..255, when there was one
  std::optional<BandStats> stats;  // select only
};

struct SplitPlan {
  std::vector<SplitBand> bands;  // every band of the cube, in order
  std::string unit;
  std::vector<std::string> warnings;  // for the user, one line each

  std::vector<const SplitBand *> kept() const;
};

// Which bands to keep: the bad-band list and the exclusions leave bands out.
// `source` names the cube in messages. Throws Error for a band number past
// the last band, wavelength ranges on bands without wavelengths, or when no
// band is left; a wavelength range that matches no band is a warning.
SplitPlan planBands(const std::vector<BandInfo> &bands, const std::string &unit,
                    const ExcludeList &exclude, const std::string &source);

// "band_007.pgm": three digits at least, the cube's 1-based band number.
std::string bandFileName(int number);

// The files that split and select write into their folder.
bool isBandFolderOutput(const std::string &name);

// bands.csv: every band of the plan, its file, number, name, wavelength,
// unit, FWHM, range, signal to noise and 8-bit levels (select only) and
// status. Throws Error.
void writeBandsCsv(const SplitPlan &plan, const std::filesystem::path &path);

// spectrum.csv: band, wavelength, mean, p5 and p95 of every band that has
// statistics. Throws Error.
void writeSpectrumCsv(const SplitPlan &plan, const std::filesystem::path &path);

// "band 12 (552.1 nm)", or "band 12" when the band has no wavelength.
std::string bandLabel(const BandInfo &band, const std::string &unit);

// "nm" or "um" for the usual spellings of those units; others as they are.
std::string shortUnit(const std::string &unit);

}  // namespace cube

#endif  // CORVANE_CUBE_BANDS_H_
