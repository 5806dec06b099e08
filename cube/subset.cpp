/*
 * Copies chosen bands of a cube, unscaled and in the cube's own sample type, into a new raster
 * file written by GDAL. runSubset takes the bands from a selection, held against the record of its
 * run where there is one, or from a list, then picks the driver and its options. The file is built
 * and closed inside a staging folder that is the working folder meanwhile, and is moved into place
 * after the old working folder is back. Georeferencing, names, no-data values and wavelengths go
 * along with the samples.
 */
#include "cube/subset.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "cube/cube.h"
#include "cube/errors.h"
#include "cube/gdal_env.h"
#include "cube/source.h"
#include "run/plan.h"
#include "run/record.h"
#include "run/run_folder.h"
#include "run/staging.h"
#include "run/text.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

using corvane::run::bandLabel;
using corvane::run::formatNumber;
using corvane::run::refuseToOverwrite;
using corvane::run::RunRecord;
using corvane::run::shortUnit;
using corvane::run::StagedOutput;

// Samples are copied this many bytes at a time (at least one row).
constexpr std::size_t kCopyBudget = std::size_t{64} << 20;

// While one lives, the working folder is another; put back on every path.
class WorkingFolder {
 public:
  // The old folder is held open as a descriptor, not remembered as a path, so the way back does
  // not depend on its name. The working folder belongs to the whole process: while this lives,
  // relative paths resolve in the new folder on every thread.
  explicit WorkingFolder(const fs::path &folder) : previous_(::open(".", O_RDONLY | O_DIRECTORY)) {
    if (previous_ < 0 || ::chdir(folder.c_str()) != 0) {
      // The reason is taken before close(), which may change errno. The descriptor is closed here
      // because the destructor does not run when the constructor throws.
      const std::string why = std::strerror(errno);
      if (previous_ >= 0) ::close(previous_);
      throw Error(folder.string() + ": cannot enter it: " + why);
    }
  }
  ~WorkingFolder() {
    // A destructor must not throw, so a failure is only reported.
    if (::fchdir(previous_) != 0) std::perror("corvane-cube: cannot return to the working folder");
    ::close(previous_);
  }
  WorkingFolder(const WorkingFolder &) = delete;
  WorkingFolder &operator=(const WorkingFolder &) = delete;

 private:
  int previous_;
};

// The list form of an ENVI header: the items 4 and 7 give "{4, 7}", and no items give "{}".
std::string braceList(const std::vector<std::string> &items) {
  std::string s = "{";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i > 0 ? ", " : "") + items[i];
  return s + "}";
}

// Each part is set only when the source has it: GetGeoTransform() fails where there is none, and
// its default values are then not written as if they were real.
void copyGeoreferencing(GDALDataset &from, GDALDataset &to) {
  double transform[6];
  if (from.GetGeoTransform(transform) == CE_None) to.SetGeoTransform(transform);
  if (const OGRSpatialReference *srs = from.GetSpatialRef()) to.SetSpatialRef(srs);
  if (from.GetGCPCount() > 0)
    to.SetGCPs(from.GetGCPCount(), from.GetGCPs(), from.GetGCPSpatialRef());
}

// Reading and writing use the same `type`, so when it is the type of both bands GDAL converts
// nothing and the samples arrive unchanged.
void copySamples(GDALRasterBand &from, GDALRasterBand &to, GDALDataType type) {
  const int width = from.GetXSize(), height = from.GetYSize();
  const std::size_t rowBytes =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
  // With rows of 4000 bytes the budget gives 67108864 / 4000 = 16777 rows, cut to the height if
  // the band has fewer. A row larger than the budget gives 0, which the lower bound raises to 1 so
  // that the loop moves on.
  const int rowsAtOnce =
      static_cast<int>(std::clamp<std::size_t>(kCopyBudget / rowBytes, 1, height));
  std::vector<unsigned char> buffer(rowBytes * static_cast<std::size_t>(rowsAtOnce));
  for (int y = 0; y < height; y += rowsAtOnce) {
    throwIfInterrupted();
    // The last piece may be shorter: 500 rows taken 200 at a time end with y = 400 and 100 rows.
    const int rows = std::min(rowsAtOnce, height - y);
    // Cleared so that a message thrown below is about this piece and not about an earlier call.
    clearGdalError();
    if (from.RasterIO(GF_Read, 0, y, width, rows, buffer.data(), width, rows, type, 0, 0,
                      nullptr) != CE_None)
      throw Error("cannot read band " + std::to_string(from.GetBand()) + ": " + lastGdalError());
    if (to.RasterIO(GF_Write, 0, y, width, rows, buffer.data(), width, rows, type, 0, 0, nullptr) !=
        CE_None)
      throw Error("cannot write band " + std::to_string(to.GetBand()) + ": " + lastGdalError());
  }
}

// The selection file SELECTION stands for, and the run record to hold the cube
// to: a run folder means its selection.csv, and a selection.csv is checked
// when its run left a selection.json beside it (older runs did not).
struct Selection {
  std::string file;
  std::optional<fs::path> record;
};

// A run folder "a" gives a/selection.csv, with a/selection.json as the record if it exists. A
// folder without selection.csv is passed on as given, and a file of another name gets no record,
// even with a selection.json beside it.
Selection resolveSelection(const std::string &given) {
  std::error_code ec;
  fs::path file(given);
  if (fs::is_directory(file, ec) && fs::exists(file / "selection.csv", ec)) file /= "selection.csv";
  Selection s{file.string(), std::nullopt};
  if (file.filename() == "selection.csv") {
    const fs::path record = file.parent_path() / "selection.json";
    if (fs::exists(record, ec)) s.record = record;
  }
  return s;
}

// To the caller's warn, or to standard error as corvane-cube's own.
void warnOf(const SubsetRequest &r, const std::string &text) {
  if (r.warn)
    r.warn(text);
  else
    std::fprintf(stderr, "corvane-cube: warning: %s\n", text.c_str());
}

// Refuses a cube other than the one the selection was made on, or with
// --force warns and goes on.
void checkAgainstRecord(const Cube &cube, const SubsetRequest &r, const fs::path &recordPath) {
  const std::string &cubePath = r.cubePath;
  const RunRecord record = corvane::run::ReadRunRecord(recordPath);
  std::vector<std::string> differences;
  // Differences are collected instead of thrown one by one, so the message names each size that
  // disagrees, as in "height 512 here, 640 in the record".
  const auto compare = [&](const char *what, const std::string &here, const std::string &there) {
    if (here != there)
      differences.push_back(std::string(what) + " " + here + " here, " + there + " in the record");
  };
  compare("width", std::to_string(cube.width()), std::to_string(record.cube.width));
  compare("height", std::to_string(cube.height()), std::to_string(record.cube.height));
  compare("band count", std::to_string(cube.bandCount()), std::to_string(record.cube.bands));
  // Reading every sample is only worth it when the size leaves any doubt.
  if (differences.empty()) compare("fingerprint", fingerprintOf(cube), record.cube.fingerprint);
  if (differences.empty()) return;
  std::string what = cubePath + " is not the cube that " + recordPath.string() + " was made on: ";
  for (std::size_t i = 0; i < differences.size(); ++i) what += (i > 0 ? "; " : "") + differences[i];
  if (!r.force) throw Error(what + " (" + r.names.force + " subsets it anyway)");
  warnOf(r, what + "; going on, as " + r.names.force + " asks");
}

}  // namespace

namespace {

std::string upperCase(std::string text) {
  // Through unsigned char, because toupper() is undefined for negative values, which a plain char
  // can hold for bytes beyond ASCII.
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The driver GDAL would match `name` to: its short names in any letter case.
GDALDriver *driverNamed(const std::string &name) {
  GDALDriverManager *drivers = GetGDALDriverManager();
  for (int i = 0; i < drivers->GetDriverCount(); ++i) {
    GDALDriver *d = drivers->GetDriver(i);
    if (upperCase(d->GetDescription()) == upperCase(name)) return d;
  }
  return nullptr;
}

// Compares only what stands before the "=", in any letter case, so "interleave=bip" counts as
// INTERLEAVE. Without an "=", find() gives npos and the whole text is compared.
bool hasOption(const std::vector<std::string> &options, const std::string &name) {
  return std::any_of(options.begin(), options.end(), [&](const std::string &o) {
    return upperCase(o.substr(0, o.find('='))) == upperCase(name);
  });
}

// "band 6 (442.8 nm)" for a source band without a name of its own.
std::string bandName(const BandInfo &info, const std::string &unit) {
  if (!info.name.empty()) return info.name;
  return bandLabel(info, shortUnit(unit));
}

}  // namespace

// Returns the bands in the order they were written. The checks on names, driver and existing files
// come before the staging folder is made, so a refusal there creates nothing.
std::vector<int> runSubset(const SubsetRequest &r) {
  std::error_code ec;
  const fs::path out(r.outPath);
  const std::string base = out.filename().string();
  if (base.empty() || base == "." || base == ".." || fs::is_directory(out, ec))
    throw Error(r.outPath + ": a folder: give a file name");

  // By its absolute path, since the output is created from inside its staging folder.
  const Cube cube = Cube::open(fs::absolute(r.cubePath, ec).string());
  std::vector<int> bands;
  // A selection path wins over a list of bands. The record is checked before the selection is
  // read, so a wrong cube is refused before its band numbers are used.
  if (!r.selectionPath.empty()) {
    const Selection selection = resolveSelection(r.selectionPath);
    if (selection.record) checkAgainstRecord(cube, r, *selection.record);
    bands =
        corvane::run::ReadSelectionFile(selection.file, r.level, cube.bandCount(), r.names.level);
  } else if (r.bands) {
    bands = corvane::run::ListedBands(*r.bands, cube.bandCount(), r.bandsText, r.names.bands,
                                      r.cubePath);
  }

  std::string extension = out.extension().string();
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A format asked for wins; otherwise the lower-cased extension decides: "x.TIF" gives GTiff,
  // while "x.img" or a name without extension gives ENVI.
  const std::string asked = !r.format.empty()
                                ? r.format
                                : (extension == ".tif" || extension == ".tiff" ? "GTiff" : "ENVI");
  GDALDriver *driver = driverNamed(asked);
  if (driver == nullptr) throw Error(r.names.format + " " + asked + ": GDAL has no such driver");
  // GDAL's own spelling, so that the comparisons with "ENVI" and "GTiff" below also hold when the
  // user wrote "envi" or "gtiff".
  const std::string format = driver->GetDescription();
  // A driver can write in two ways: Create() makes an empty file to fill, CreateCopy() writes a
  // finished dataset. Either will do, but the driver must also handle rasters.
  const bool creates = driver->GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
  if ((!creates && driver->GetMetadataItem(GDAL_DCAP_CREATECOPY) == nullptr) ||
      driver->GetMetadataItem(GDAL_DCAP_RASTER) == nullptr)
    throw Error(r.names.format + " " + asked + ": GDAL's " + format +
                " driver cannot write rasters");
  const bool envi = format == "ENVI";
  const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
  const bool replace = r.force || r.replace;
  if (!replace) {
    std::vector<std::string> taken;
    if (fs::exists(out, ec)) taken.push_back(base);
    // The ENVI driver puts its header beside the data under the stem of the name, so for out.img
    // an existing out.hdr would be overwritten too.
    const std::string header = out.stem().string() + ".hdr";
    if (envi && fs::exists(folder / header, ec)) taken.push_back(header);
    refuseToOverwrite(folder, taken, r.names.replace);
  }

  // The options: the user's, then what keeps the source's layout where the
  // user said nothing of it.
  std::vector<std::string> options = r.creationOptions;
  if (envi && !hasOption(options, "INTERLEAVE")) {
    const std::string interleave = cube.interleave();
    options.push_back("INTERLEAVE=" + (interleave == "BIL" || interleave == "BIP"
                                           ? interleave
                                           : std::string("BSQ")));
  }
  if (format == "GTiff") {
    // The bands are copied one after another below, which suits a file that stores each band
    // apart.
    if (!hasOption(options, "INTERLEAVE")) options.push_back("INTERLEAVE=BAND");
    // A classic TIFF ends at 4 GiB; IF_SAFER makes GDAL choose BigTIFF when the file might grow
    // beyond that.
    if (!hasOption(options, "BIGTIFF")) options.push_back("BIGTIFF=IF_SAFER");
  }
  // GDAL wants a null-terminated array of char pointers. These point into the strings of
  // `options`, which must therefore neither change nor go while the list is in use.
  std::vector<char *> optionList;
  for (std::string &o : options) optionList.push_back(o.data());
  optionList.push_back(nullptr);

  StagedOutput staged(folder, r.force);
  {
    // GDAL is given the bare file name, so the file and a header beside it land in the staging
    // folder. The braces end this before the commit, because `folder` may be relative, such as
    // ".".
    WorkingFolder inside(staged.staging());
    // Everything goes into the file itself (or the ENVI header), no .aux.xml beside it.
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
    clearGdalError();
    // A driver that only copies gets the subset built in memory first.
    GDALDriver *builder = creates ? driver : GetGDALDriverManager()->GetDriverByName("MEM");
    // The in-memory dataset gets no name and no options; those are meant for the real driver and
    // are handed to CreateCopy() later.
    DatasetPtr made(builder->Create(creates ? base.c_str() : "", cube.width(), cube.height(),
                                    static_cast<int>(bands.size()), cube.type(),
                                    creates ? optionList.data() : nullptr));
    if (!made) throw Error(r.outPath + ": GDAL cannot create it: " + lastGdalError());
    copyGeoreferencing(cube.dataset(), *made);

    // Each list gets one entry per band, even where a value is missing, so that entry i describes
    // band i + 1 throughout. The two flags tell whether a list holds a real value and is worth
    // writing.
    std::vector<std::string> wavelengths, fwhms, badBands, names, sources;
    bool anyWavelength = false, anyFwhm = false;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const BandInfo &info = cube.band(bands[i]);
      GDALRasterBand &from = *cube.dataset().GetRasterBand(info.number);
      // GDAL counts bands from 1, so the first band of the list becomes band 1, whatever its
      // number in the source.
      GDALRasterBand &to = *made->GetRasterBand(static_cast<int>(i) + 1);
      copySamples(from, to, cube.type());
      names.push_back(bandName(info, cube.unit()));
      sources.push_back(std::to_string(info.number));
      to.SetDescription(names.back().c_str());
      // A no-data value given with the request replaces the one of the source; the samples
      // themselves are not changed.
      if (r.nodata)
        to.SetNoDataValue(*r.nodata);
      else if (info.nodata)
        to.SetNoDataValue(*info.nodata);
      int has = 0;
      // `has` tells whether the source states a value at all. An offset of 0 and a scale of 1
      // change nothing, so they are left out.
      if (const double o = from.GetOffset(&has); has != 0 && o != 0) to.SetOffset(o);
      if (const double s = from.GetScale(&has); has != 0 && s != 1) to.SetScale(s);
      wavelengths.push_back(formatNumber(info.wavelength));
      fwhms.push_back(formatNumber(info.fwhm));
      // An ENVI bad band list marks good bands with 1 and bad ones with 0.
      badBands.push_back(info.bad ? "0" : "1");
      anyWavelength = anyWavelength || info.wavelength.has_value();
      anyFwhm = anyFwhm || info.fwhm.has_value();
      // Other formats carry these facts on each band, whereas ENVI takes them as lists for the
      // whole file, set after the loop.
      if (!envi) {
        to.SetMetadataItem("source_band", sources.back().c_str());
        if (info.wavelength) to.SetMetadataItem("wavelength", wavelengths.back().c_str());
        if (info.wavelength && !cube.unit().empty())
          to.SetMetadataItem("wavelength_units", cube.unit().c_str());
        if (info.fwhm) to.SetMetadataItem("fwhm", fwhms.back().c_str());
      }
    }
    // Which source bands the subset holds, whatever their names say.
    std::string sourceList;
    for (const std::string &b : sources) sourceList += (sourceList.empty() ? "" : ",") + b;
    if (envi) {
      made->SetMetadataItem("source_bands", braceList(sources).c_str(), "ENVI");
      if (anyWavelength)
        made->SetMetadataItem("wavelength", braceList(wavelengths).c_str(), "ENVI");
      if (anyWavelength && !cube.unit().empty())
        made->SetMetadataItem("wavelength_units", cube.unit().c_str(), "ENVI");
      if (anyFwhm) made->SetMetadataItem("fwhm", braceList(fwhms).c_str(), "ENVI");
      if (cube.hasBadBandList()) made->SetMetadataItem("bbl", braceList(badBands).c_str(), "ENVI");
    } else {
      made->SetMetadataItem("SOURCE_BANDS", sourceList.c_str());
    }
    if (!creates) {
      clearGdalError();
      // FALSE makes the copy non-strict: the driver may go on when it cannot keep everything
      // exactly.
      DatasetPtr copy(
          driver->CreateCopy(base.c_str(), made.get(), FALSE, optionList.data(), nullptr, nullptr));
      if (!copy) throw Error(r.outPath + ": GDAL cannot create it: " + lastGdalError());
      // Frees the dataset in memory and leaves `made` holding the real file, so that the closing
      // below applies to either kind of driver.
      made = std::move(copy);
    }
    // Closing through reset() returns no status, so a failed flush, as on a full disk, shows only
    // in GDAL's last error. That is cleared first so that nothing older is taken for it.
    clearGdalError();
    made.reset();  // writes the header and flushes
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
    if (!lastGdalError().empty())
      throw Error(r.outPath + ": GDAL could not finish it: " + lastGdalError());
  }
  staged.commit(replace, nullptr, r.names.replace);
  // GDAL would read an .aux.xml left by an earlier file of this name with the new one.
  const fs::path aux = folder / (base + ".aux.xml");
  // The subset is already in place here, so a failure to remove the old file is a warning and not
  // an error.
  if (fs::exists(aux, ec) && !fs::remove(aux, ec))
    warnOf(r, aux.string() +
                  " is left from an earlier file and cannot be removed: GDAL may read it with " +
                  r.outPath);
  if (!r.quiet)
    std::printf("corvane-cube: %zu bands of %s written to %s (%s)\n", bands.size(),
                r.cubePath.c_str(), r.outPath.c_str(), format.c_str());
  return bands;
}

}  // namespace cube
