// What the split options say: which bands to leave out and how to scale the
// kept ones to 8 bits.
#ifndef CORVANE_CUBE_OPTIONS_H_
#define CORVANE_CUBE_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cube {

// --exclude: band numbers and ranges ("1-4,102-110"), or wavelength ranges
// ("wl:1340-1450,1800-1950" in the cube's unit, or with a unit:
// "wl:1340-1450nm", "wl:1.34-1.45um"). Both ends are included.
struct ExcludeList {
  struct BandRange {
    long long first, last;
  };
  struct WavelengthRange {
    double low, high;
    std::string unit;  // "nm" or "um" when the range names one, "" for the cube's unit
  };
  std::vector<BandRange> bands;
  std::vector<WavelengthRange> wavelengths;

  bool empty() const { return bands.empty() && wavelengths.empty(); }
};

// Adds the ranges of one --exclude value; throws UsageError on a malformed one,
// naming `option`.
void parseExclude(std::string_view text, ExcludeList &list, std::string_view option = "--exclude");

enum class ScaleMode { kBand, kGlobal, kClip };

// --scale band | global | clip:LOW-HIGH (percentiles, 0 <= LOW < HIGH <= 100).
struct Scaling {
  ScaleMode mode = ScaleMode::kBand;
  double lowPercent = 0, highPercent = 100;
};

// Throws UsageError on anything else.
Scaling parseScaling(std::string_view text);

struct SplitOptions {
  Scaling scaling;
  ExcludeList exclude;
  std::vector<std::string> excludeTexts;  // the --exclude values as given
  std::optional<double> nodata;           // replaces the cube's own no-data value
};

}  // namespace cube

#endif  // CORVANE_CUBE_OPTIONS_H_
