/*
 * Opens a cube, scans all of its samples once, and reports the result either as one JSON object or
 * as a text table. runInfo gets the per-band ranges from bandFacts first, then fills the JSON
 * object whichever form was asked for, since the text branch takes its georeferencing from that
 * object. Both forms draw on the same facts, so they agree on ranges, valid counts and constant
 * bands. The scan holds a bounded window of rows in memory, not the whole cube.
 */
#include "cube/info.h"

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cube/cube.h"
#include "cube/errors.h"
#include "run/scaling.h"
#include "run/text.h"

namespace cube {
namespace {

using corvane::run::formatNumber;
using corvane::run::ValidSample;

using Json = nlohmann::ordered_json;

// Rows are read this many bytes of doubles at a time (at least one row).
constexpr std::size_t kReadBudget = std::size_t{32} << 20;

// Both optionals stay empty until the first valid sample, so valid > 0 means min and max can be
// dereferenced. runInfo relies on this when it tests for a constant band.
struct BandFacts {
  std::optional<double> min, max;
  std::int64_t valid = 0;
};

// Every band's range and valid samples, reading a window of rows of all bands at a time.
std::vector<BandFacts> bandFacts(const Cube &cube) {
  const int width = cube.width(), height = cube.height(), bands = cube.bandCount();
  const std::size_t rowDoubles = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
  // For 1000 columns and 200 bands a row takes 1,600,000 bytes, so 33,554,432 / 1,600,000 gives
  // windows of 20 rows. The inner max avoids dividing by zero, and the outer one keeps the upper
  // bound at 1 or more, as std::clamp needs.
  const int windowRows = static_cast<int>(
      std::clamp<std::size_t>(kReadBudget / std::max<std::size_t>(rowDoubles * sizeof(double), 1),
                              1, static_cast<std::size_t>(std::max(height, 1))));
  std::vector<double> window(rowDoubles * static_cast<std::size_t>(windowRows));
  std::vector<int> numbers;
  for (int b = 1; b <= bands; ++b) numbers.push_back(b);
  std::vector<BandFacts> facts(static_cast<std::size_t>(bands));
  for (int y = 0; y < height; y += windowRows) {
    throwIfInterrupted();
    const int rows = std::min(windowRows, height - y);
    // Taken from the rows of this window, not from windowRows, because the last window can be
    // shorter and the bands then lie closer together in the buffer.
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    cube.readRows(y, rows, numbers, window.data());
    for (int b = 0; b < bands; ++b) {
      BandFacts &f = facts[static_cast<std::size_t>(b)];
      const ValidSample ok(cube.band(b + 1).nodata);
      // Each band's samples form one block of the window: with 20 rows of 1000 columns, band 3
      // starts at sample 40,000.
      const double *v = window.data() + static_cast<std::size_t>(b) * count;
      for (std::size_t p = 0; p < count; ++p)
        if (ok(v[p])) {
          ++f.valid;
          f.min = f.min ? std::min(*f.min, v[p]) : v[p];
          f.max = f.max ? std::max(*f.max, v[p]) : v[p];
        }
    }
  }
  return facts;
}

// JSON has no literal for NaN or the infinities, so these become strings; an empty optional
// becomes null.
Json number(const std::optional<double> &v) {
  if (!v) return nullptr;
  if (std::isnan(*v)) return "NaN";
  if (std::isinf(*v)) return *v > 0 ? "Infinity" : "-Infinity";
  return *v;
}

// The result is empty when the driver is not ENVI or the item is absent, and the text output then
// leaves the field out.
std::string byteOrder(const Cube &cube) {
  if (cube.driver() == "ENVI")
    if (const char *order = cube.dataset().GetMetadataItem("byte_order", "ENVI"))
      return std::string(order) == "1" ? "big-endian" : "little-endian";
  return "";
}

}  // namespace

void runInfo(const std::string &cubePath, bool json) {
  const Cube cube = Cube::open(cubePath);
  const std::vector<BandFacts> facts = bandFacts(cube);
  GDALDataset &d = cube.dataset();
  // One factor is widened before multiplying, so the product is computed in 64 bits.
  const std::int64_t pixels = std::int64_t{cube.width()} * cube.height();

  Json j;
  j["cube"] = cubePath;
  j["data_file"] = cube.path();
  j["driver"] = cube.driver();
  j["width"] = cube.width();
  j["height"] = cube.height();
  j["bands"] = cube.bandCount();
  j["data_type"] = GDALGetDataTypeName(cube.type());
  j["interleave"] = cube.interleave();
  j["byte_order"] = byteOrder(cube);
  j["wavelength_unit"] = cube.unit();
  j["has_bad_band_list"] = cube.hasBadBandList();
  // Stays null when the cube has no geotransform. The text branch tests this before it reads
  // transform, which is filled only on success.
  Json geo = nullptr;
  double transform[6];
  if (d.GetGeoTransform(transform) == CE_None) {
    geo = Json::object();
    geo["transform"] = Json::array();
    for (double t : transform) geo["transform"].push_back(t);
    const OGRSpatialReference *srs = d.GetSpatialRef();
    geo["crs"] = srs != nullptr && srs->GetName() != nullptr ? srs->GetName() : "";
  }
  j["georeferencing"] = geo;
  j["band_list"] = Json::array();
  for (int b = 1; b <= cube.bandCount(); ++b) {
    const BandInfo &info = cube.band(b);
    const BandFacts &f = facts[static_cast<std::size_t>(b - 1)];
    Json band;
    band["band"] = b;
    band["name"] = info.name;
    band["wavelength"] = number(info.wavelength);
    band["fwhm"] = number(info.fwhm);
    band["bad"] = info.bad;
    band["nodata"] = number(info.nodata);
    band["min"] = number(f.min);
    band["max"] = number(f.max);
    band["valid_pixels"] = f.valid;
    band["constant"] = f.valid > 0 && *f.min == *f.max;
    j["band_list"].push_back(band);
  }
  if (json) {
    // With the replace handler, bytes that are not valid UTF-8 in a path or band name become a
    // replacement character; the default handler would throw.
    std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    return;
  }

  std::printf("%s: %s, %d x %d pixels, %d bands of %s", cubePath.c_str(), cube.driver().c_str(),
              cube.width(), cube.height(), cube.bandCount(), GDALGetDataTypeName(cube.type()));
  const std::string interleave = cube.interleave(), order = byteOrder(cube);
  if (!interleave.empty()) std::printf(", %s", interleave.c_str());
  if (!order.empty()) std::printf(", %s", order.c_str());
  std::printf("\n");
  if (cube.path() != cubePath) std::printf("data file: %s\n", cube.path().c_str());
  std::printf("wavelengths: %s\n",
              cube.hasWavelengths()
                  ? (cube.unit().empty() ? "given, unit unknown" : ("in " + cube.unit()).c_str())
                  : "none");
  if (geo.is_null()) {
    std::printf("georeferencing: none\n");
  } else {
    // Elements 0 and 3 are the origin, 1 and 5 the pixel size. The rotation terms, 2 and 4, appear
    // only in the JSON form.
    std::printf("georeferencing: origin %s, %s; pixel %s x %s%s\n",
                formatNumber(transform[0]).c_str(), formatNumber(transform[3]).c_str(),
                formatNumber(transform[1]).c_str(), formatNumber(transform[5]).c_str(),
                geo["crs"].get<std::string>().empty()
                    ? ""
                    : ("; " + geo["crs"].get<std::string>()).c_str());
  }
  std::printf("%5s  %-20s %12s %10s %4s %12s %14s %14s %12s\n", "band", "name", "wavelength",
              "fwhm", "bad", "nodata", "min", "max", "valid");
  for (int b = 1; b <= cube.bandCount(); ++b) {
    const BandInfo &info = cube.band(b);
    const BandFacts &f = facts[static_cast<std::size_t>(b - 1)];
    const bool constant = f.valid > 0 && *f.min == *f.max;
    std::printf("%5d  %-20s %12s %10s %4s %12s %14s %14s %12lld%s\n", b, info.name.c_str(),
                formatNumber(info.wavelength).c_str(), formatNumber(info.fwhm).c_str(),
                info.bad ? "yes" : "", formatNumber(info.nodata).c_str(),
                formatNumber(f.min).c_str(), formatNumber(f.max).c_str(),
                static_cast<long long>(f.valid), constant ? "  constant" : "");
  }
  std::printf("%lld pixels a band\n", static_cast<long long>(pixels));
}

}  // namespace cube
