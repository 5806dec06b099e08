// The band plan: which bands of a source a run reads, and why it leaves the
// others out; how bands are named to the user; the band files and tables
// that describe them.
#ifndef CORVANE_RUN_PLAN_H_
#define CORVANE_RUN_PLAN_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"

namespace corvane::run {

// The bad-band list and the exclusions leave bands out. Throws InvalidInput
// for a band number past the last band, wavelength ranges on bands without
// wavelengths, or when no band is left; a wavelength range that matches no
// band adds a line to `warnings`. `source` names the bands' owner in messages.
BandPlan PlanBands(const std::vector<BandInfo> &bands, const std::string &unit,
                   const Exclusions &exclude, const std::string &source, const Names &names,
                   std::vector<std::string> &warnings);

// Gives every band `nodata` as its no-data value, in place of its own; a band
// of 32-bit floats holds it as a float. Nothing changes without one.
void ApplyNodata(std::vector<BandInfo> &bands, const std::optional<double> &nodata);

// The indices into plan.bands of its kept bands, in order.
std::vector<int> KeptIndices(const BandPlan &plan);

// "band_007.pgm": three digits at least, the source's band number.
std::string bandFileName(int number);

// The files that split and select write into their folder.
bool isBandFolderOutput(const std::string &name);

// bands.csv: every band of the plan, its file, number, name, wavelength,
// unit, FWHM, range, signal to noise and 8-bit levels (select only) and
// status. Throws FileError.
void writeBandsCsv(const BandPlan &plan, const std::filesystem::path &path);

// spectrum.csv: band, wavelength, mean, p5 and p95 of every band that has
// statistics. Throws FileError.
void writeSpectrumCsv(const BandPlan &plan, const std::filesystem::path &path);

// "band 12 (552.1 nm)", or "band 12" when the band has no wavelength; or as
// Names::Bands says otherwise.
std::string bandLabel(const BandInfo &band, const std::string &unit,
                      Names::Bands numbering = Names::Bands::kNumbers);

// "nm" or "um" for the usual spellings of those units; others as they are.
std::string shortUnit(const std::string &unit);

}  // namespace corvane::run

#endif  // CORVANE_RUN_PLAN_H_
