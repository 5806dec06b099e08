// The band plan and the tables that describe its bands.
#include "run/plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "run/text.h"

namespace fs = std::filesystem;

namespace corvane::run {
namespace {

// Both ends of a range count, so 5-5 takes out band 5 alone. Wavelengths are compared as plain
// numbers, so the ranges must already be in the bands' own unit; PlanBands converts them first.
bool excludedByList(const BandInfo &band, const Exclusions &list) {
  for (const auto &r : list.bands)
    if (band.number >= r.first && band.number <= r.last) return true;
  // A band without a wavelength can be left out by its number only.
  if (band.wavelength)
    for (const auto &r : list.wavelengths)
      if (*band.wavelength >= r.low && *band.wavelength <= r.high) return true;
  return false;
}

}  // namespace

// The pointers lead into this plan's own `bands`, so they dangle once that vector grows or the
// plan is gone.
std::vector<const PlannedBand *> BandPlan::kept() const {
  std::vector<const PlannedBand *> k;
  for (const PlannedBand &b : bands)
    if (b.kept) k.push_back(&b);
  return k;
}

void ApplyNodata(std::vector<BandInfo> &bands, const std::optional<double> &nodata) {
  if (!nodata) return;
  // Rounding through float matters for a value such as 0.1: a float sample widened to double
  // carries the float's rounding and would never equal the double 0.1.
  for (BandInfo &b : bands)
    b.nodata = b.singlePrecision ? static_cast<double>(static_cast<float>(*nodata)) : *nodata;
}

std::vector<int> KeptIndices(const BandPlan &plan) {
  std::vector<int> kept;
  for (std::size_t i = 0; i < plan.bands.size(); ++i)
    if (plan.bands[i].kept) kept.push_back(static_cast<int>(i));
  return kept;
}

void writeBandsCsv(const BandPlan &plan, const fs::path &path) {
  // Binary mode keeps the line ends just as csvLine made them on every platform.
  std::ofstream out(path, std::ios::binary);
  out << csvLine({"file", "band", "name", "wavelength", "unit", "fwhm", "min", "max", "snr",
                  "levels", "status"});
  for (const PlannedBand &b : plan.bands) {
    // The unit is written only beside a wavelength; a band without one leaves that cell empty.
    const bool hasWavelength = b.info.wavelength.has_value();
    out << csvLine({b.file, std::to_string(b.info.number), b.info.name,
                    formatNumber(b.info.wavelength), hasWavelength ? plan.unit : "",
                    formatNumber(b.info.fwhm), b.range ? formatNumber(b.range->low) : std::string(),
                    b.range ? formatNumber(b.range->high) : std::string(),
                    b.stats ? formatNumber(b.stats->snr) : std::string(),
                    b.stats ? std::to_string(b.stats->levels) : std::string(), b.status});
  }
  // Closing flushes what is still buffered, so the test after it also catches a disk that filled
  // up at the end, besides a file that never opened.
  out.close();
  if (!out) throw FileError(path.string() + ": cannot write it");
}

std::string bandFileName(int number) {
  char name[32];
  // Band 7 gives band_007.pgm and band 1234 gives band_1234.pgm; the buffer has room for any int.
  std::snprintf(name, sizeof name, "band_%03d.pgm", number);
  return name;
}

namespace {

// Consumes `prefix` from the front of `name`.
bool take(std::string_view &name, std::string_view prefix) {
  // substr stops at the end of a short name, so this is a plain mismatch. `name` stays untouched
  // then, and the caller can try another prefix.
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  return true;
}

// Consumes at least `least` digits.
bool takeDigits(std::string_view &name, std::size_t least) {
  std::size_t n = 0;
  while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
  // The digits are gone from `name` even when there were too few, so a caller has to give up on
  // false.
  name.remove_prefix(n);
  return n >= least;
}

}  // namespace

bool isBandFolderOutput(const std::string &file) {
  std::string_view name = file;
  if (name == "bands.csv" || name == "selection.csv") return true;
  // Nothing may be left over but the ending: band_0123.pgm passes, band_07.pgm and
  // band_007.pgm.bak do not.
  if (take(name, "band_")) return takeDigits(name, 3) && name == ".pgm";
  // clusters_posi_LLoutofN.fenmar and the name files, of either method.
  if (!take(name, "clusters_posi_") && !take(name, "clusters_name_")) return false;
  // Each step eats its part of the name, so the order is the pattern itself:
  // clusters_posi_03outof12.fenmar passes.
  return takeDigits(name, 1) && take(name, "outof") && takeDigits(name, 1) &&
         (name == ".fenmar" || name == ".fendor");
}

BandPlan PlanBands(const std::vector<BandInfo> &bands, const std::string &unit,
                   const Exclusions &given, const std::string &source, const Names &names,
                   std::vector<std::string> &warnings) {
  const int count = static_cast<int>(bands.size());
  // Band numbers count from 1, so the number of bands is also the last valid number.
  for (const auto &r : given.bands)
    if (r.last > count)
      throw InvalidInput(names.exclude + " " + std::to_string(r.first) +
                         (r.first == r.last ? "" : "-" + std::to_string(r.last)) + ": " + source +
                         " has only " + std::to_string(count) + " bands");
  // One band with a wavelength is enough to allow wavelength ranges.
  const bool hasWavelengths = std::any_of(
      bands.begin(), bands.end(), [](const BandInfo &b) { return b.wavelength.has_value(); });
  if (!given.wavelengths.empty() && !hasWavelengths)
    throw InvalidInput(names.exclude + " wl:...: " + source + " gives no wavelengths");
  // Wavelength ranges that name a unit, in the source's.
  Exclusions exclude = given;
  // A range without a unit is taken to be in the source's own and stays as given.
  for (auto &r : exclude.wavelengths) {
    if (r.unit.empty()) continue;
    const std::string cubeUnit = shortUnit(unit);
    if (cubeUnit != "nm" && cubeUnit != "um")
      throw InvalidInput(names.exclude + " wl:" + formatNumber(r.low) + "-" + formatNumber(r.high) +
                         r.unit + ": " + source + " gives its wavelengths in " +
                         (unit.empty() ? "no unit" : "'" + unit + "'") +
                         ", which cannot be converted; give the range without a unit, in the "
                         "cube's own");
    // With unlike units, one side is nm and the other um: 550 nm becomes 0.55 for a source in um,
    // and 0.55 um becomes 550 for one in nm.
    const double factor = r.unit == cubeUnit ? 1 : (r.unit == "nm" ? 1e-3 : 1e3);
    r.low *= factor;
    r.high *= factor;
  }

  BandPlan plan;
  plan.unit = unit;
  // Bands on the bad band list count as matches here, so a range that covers only those gives no
  // warning.
  for (const auto &r : exclude.wavelengths) {
    const bool any = std::any_of(bands.begin(), bands.end(), [&](const BandInfo &b) {
      return b.wavelength && *b.wavelength >= r.low && *b.wavelength <= r.high;
    });
    if (!any)
      warnings.push_back(names.exclude + " wl:" + formatNumber(r.low) + "-" + formatNumber(r.high) +
                         " matches no band (unit: " + (unit.empty() ? "unknown" : unit) + ")");
  }
  for (const BandInfo &info : bands) {
    PlannedBand b;
    b.info = info;
    // The bad band list comes first, so a band that is also in an exclusion range reports the list
    // as its reason.
    if (info.bad) {
      b.status = "excluded: bad band list";
    } else if (excludedByList(info, exclude)) {
      // The run folder's wording, whichever front the run came from.
      b.status = "excluded: --exclude";
    } else {
      b.kept = true;
      b.status = "kept";
      // Only kept bands get a file name; the others stay in the plan with an empty one, which
      // bands.csv shows as an empty cell.
      b.file = bandFileName(info.number);
    }
    plan.bands.push_back(b);
  }
  // An empty `bands` ends here too, if no check above has thrown.
  if (plan.kept().empty())
    throw InvalidInput(source + ": no band is left (all " + std::to_string(count) +
                       " are excluded)");
  return plan;
}

void writeSpectrumCsv(const BandPlan &plan, const fs::path &path) {
  std::ofstream out(path, std::ios::binary);
  out << csvLine({"band", "wavelength", "mean", "p5", "p95"});
  for (const PlannedBand &b : plan.bands)
    if (b.stats)
      out << csvLine({std::to_string(b.info.number), formatNumber(b.info.wavelength),
                      formatNumber(b.stats->mean), formatNumber(b.stats->p5),
                      formatNumber(b.stats->p95)});
  out.close();
  if (!out) throw FileError(path.string() + ": cannot write it");
}

std::string bandLabel(const BandInfo &band, const std::string &unit, Names::Bands numbering) {
  // Left empty without a wavelength, which drops the brackets or the comma from the labels below.
  const std::string wavelength =
      band.wavelength ? formatNumber(*band.wavelength) + (unit.empty() ? "" : " " + unit) : "";
  // Indices count from 0: band 12 becomes "index 11 (552.1 nm)", or "index 11 (band 12, 552.1 nm)"
  // where both are asked for.
  if (numbering == Names::Bands::kIndices)
    return "index " + std::to_string(band.number - 1) +
           (wavelength.empty() ? "" : " (" + wavelength + ")");
  if (numbering == Names::Bands::kIndicesAndNumbers)
    return "index " + std::to_string(band.number - 1) + " (band " + std::to_string(band.number) +
           (wavelength.empty() ? "" : ", " + wavelength) + ")";
  return "band " + std::to_string(band.number) +
         (wavelength.empty() ? "" : " (" + wavelength + ")");
}

std::string shortUnit(const std::string &unit) {
  std::string u;
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (char c : unit) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u == "nanometers" || u == "nanometer" || u == "nm") return "nm";
  if (u == "micrometers" || u == "micrometer" || u == "microns" || u == "um") return "um";
  // An unknown unit comes back in its original spelling, not in lower case; PlanBands takes
  // anything but "nm" and "um" as not convertible.
  return unit;
}

}  // namespace corvane::run
