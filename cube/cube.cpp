/*
 * Opens a raster through GDAL, gathers its size, sample type and per-band facts, and then serves
 * pixel reads. Cube::open sets the order: find a file that opens, fill in size and type, hold an
 * ENVI cube to its own header, then describe the bands. The read methods change nothing in the
 * cube and fill buffers the caller owns. Opening and reading clear GDAL's last failure beforehand,
 * so the text added to an Error belongs to the call that failed.
 */
#include "cube/cube.h"

#include <cpl_vsi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cube/envi_header.h"
#include "cube/errors.h"
#include "cube/gdal_env.h"
#include "run/text.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

using corvane::run::parseDouble;
using corvane::run::splitBraceList;

// Gives null on failure instead of throwing, so that open can go on to other candidates. Without
// the clearing, lastGdalError could still tell of an earlier file.
DatasetPtr tryOpen(const std::string &path) {
  clearGdalError();
  return DatasetPtr(GDALDataset::FromHandle(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                 nullptr, nullptr)));
}

std::string lowerCase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Compares the files and not their spelling, so "./a.hdr" matches "a.hdr". An error, such as a
// missing file, counts as no match.
bool sameFile(const std::string &a, const std::string &b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

bool listsFile(GDALDataset &d, const std::string &path) {
  char **files = d.GetFileList();
  bool found = false;
  for (char **f = files; f != nullptr && *f != nullptr && !found; ++f) found = sameFile(*f, path);
  CSLDestroy(files);
  return found;
}

// Files that may be the data file of the ENVI header `hdr`: the stem alone or
// with one of the extensions ENVI data files carry (any letter case).
std::vector<std::string> dataFileCandidates(const std::string &hdr) {
  static const char *const kExtensions[] = {"",     ".img", ".dat", ".raw", ".bsq",
                                            ".bil", ".bip", ".bin", ".envi"};
  // Cuts four characters, so hdr must end in ".hdr", which open checks before the call.
  // "scan.img.hdr" gives the stem "scan.img", which the empty extension then matches as it stands.
  const fs::path stemPath(hdr.substr(0, hdr.size() - 4));
  const fs::path folder = stemPath.has_parent_path() ? stemPath.parent_path() : fs::path(".");
  const std::string stem = stemPath.filename().string();
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The stem must match in letter case; only the rest is lowered. For the stem "scan",
    // "scan.IMG" leaves ".img" and is kept, while "scan2.img" leaves "2.img" and is dropped.
    if (name.size() < stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string rest = lowerCase(name.substr(stem.size()));
    if (std::find(std::begin(kExtensions), std::end(kExtensions), rest) == std::end(kExtensions))
      continue;
    // A directory may bear the bare stem as its name, so only regular files count. A header named
    // without a folder yields bare names.
    if (entry.is_regular_file(ec))
      found.push_back((stemPath.has_parent_path() ? folder / name : fs::path(name)).string());
  }
  // Directory order is unspecified; sorting fixes which candidate comes first and which two an
  // ambiguity message names.
  std::sort(found.begin(), found.end());
  return found;
}

// Whether GDAL's failure says more than that no driver took the file: a
// driver that took it and then refused it knows what is wrong.
bool saysWhy(const std::string &failure) {
  return !failure.empty() && failure.find("not recognized as") == std::string::npos &&
         failure.find("not recognised as") == std::string::npos;
}

const char *item(GDALMajorObject &o, const char *key, const char *domain = nullptr) {
  return o.GetMetadataItem(key, domain);
}

}  // namespace

Cube Cube::open(const std::string &path) {
  initGdal();
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Error(path + ": no such file");
  Cube cube;
  cube.path_ = path;
  cube.typed_ = path;
  cube.dataset_ = tryOpen(path);
  std::string failure = lastGdalError();
  if (!cube.dataset_ && lowerCase(path).ends_with(".hdr")) {
    QuietGdal quiet;
    // GDAL opens an ENVI cube by its data file, never by the header.
    std::vector<std::string> opened;
    std::string refused;  // why the first candidate that GDAL took as ENVI would not open
    for (const std::string &candidate : dataFileCandidates(path)) {
      DatasetPtr d = tryOpen(candidate);
      if (!d && refused.empty() && saysWhy(lastGdalError()))
        refused = candidate + ": " + lastGdalError();
      // Opening is not enough: the ENVI driver must have taken the file and must list this very
      // header. Otherwise a scan.dat of another format, or one paired with another header, would
      // pass for the cube.
      if (!d || std::string(d->GetDriver()->GetDescription()) != "ENVI" || !listsFile(*d, path))
        continue;
      opened.push_back(candidate);
      // The first match is kept, but the loop goes on: a second match makes the header ambiguous,
      // which is refused below.
      if (!cube.dataset_) {
        cube.dataset_ = std::move(d);
        cube.path_ = candidate;
      }
    }
    const std::string stem = fs::path(path.substr(0, path.size() - 4)).filename().string();
    // A data file that is there but broken (too short, say) is the cause to give.
    if (opened.empty() && !refused.empty()) throw Error(path + ": GDAL cannot open it: " + refused);
    if (opened.empty())
      throw Error(path + ": an ENVI header, but no data file beside it opens with it (looked for " +
                  stem +
                  " alone and with .img, .dat, .raw, .bsq, .bil, .bip, .bin or .envi); "
                  "name the data file instead");
    if (opened.size() > 1)
      throw Error(path + ": " + opened[0] + " and " + opened[1] +
                  " could both be its data file; name the one to read");
  }
  if (!cube.dataset_)
    throw Error(path + ": GDAL cannot open it" + (failure.empty() ? "" : ": " + failure));

  GDALDataset &d = *cube.dataset_;
  if (d.GetRasterCount() < 1) {
    std::string hint;
    if (const char *sub = item(d, "SUBDATASET_1_NAME", "SUBDATASETS"))
      hint = " (it holds subdatasets; name one of them, such as " + std::string(sub) + ")";
    throw Error(path + ": holds no raster bands" + hint);
  }
  cube.width_ = d.GetRasterXSize();
  cube.height_ = d.GetRasterYSize();
  if (cube.width_ < 1 || cube.height_ < 1) throw Error(path + ": has no pixels");
  // Widens over the bands so that one type holds them all: UInt16 with Int16 gives Int32. One
  // complex band makes the union complex, so the single test after the loop covers every band.
  cube.type_ = d.GetRasterBand(1)->GetRasterDataType();
  for (int b = 2; b <= d.GetRasterCount(); ++b)
    cube.type_ = GDALDataTypeUnion(cube.type_, d.GetRasterBand(b)->GetRasterDataType());
  if (GDALDataTypeIsComplex(cube.type_))
    throw Error(path + ": complex samples (" + GDALGetDataTypeName(cube.type_) +
                ") are not supported");
  // Needs the dataset, path_, size and type_ set above. It comes before describeBands so that
  // GDAL's band count is confirmed before the header's lists are matched to it.
  cube.checkEnviHeader();
  cube.describeBands();
  return cube;
}

std::string Cube::where() const {
  return typed_ == path_ ? typed_ : typed_ + " (data file " + path_ + ")";
}

std::string Cube::driver() const { return dataset_->GetDriver()->GetDescription(); }

// For ENVI, GDAL's words become the header's own terms, which checkEnviHeader relies on: LINE
// becomes BIL and, lower-cased, matches "bil".
std::string Cube::interleave() const {
  const char *i = dataset_->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
  if (i == nullptr) return "";
  const std::string v = i;
  if (driver() == "ENVI") {
    if (v == "BAND") return "BSQ";
    if (v == "LINE") return "BIL";
    if (v == "PIXEL") return "BIP";
  }
  return v;
}

void Cube::describeBands() {
  GDALDataset &d = *dataset_;
  const int n = d.GetRasterCount();
  const bool envi = driver() == "ENVI";
  // ENVI header lists, one value per band; a list of another length is of no use.
  const auto enviList = [&](const char *key, const char *what) {
    std::vector<std::string> values;
    const char *text = envi ? item(d, key, "ENVI") : nullptr;
    if (text == nullptr) return values;
    values = splitBraceList(text);
    // The loop below indexes these lists by band, so a short one would be read past its end. Once
    // emptied, a list counts as absent, and the per-band items are tried where there are any.
    if (static_cast<int>(values.size()) != n) {
      std::fprintf(stderr,
                   "corvane-cube: warning: %s: the header lists %zu %s for %d bands; "
                   "ignored\n",
                   path_.c_str(), values.size(), what, n);
      values.clear();
    }
    return values;
  };
  const auto wavelengths = enviList("wavelength", "wavelengths");
  const auto fwhms = enviList("fwhm", "FWHM values");
  const auto badBands = enviList("bbl", "bad-band flags");
  const auto names = enviList("band_names", "band names");
  hasBadBandList_ = !badBands.empty();

  bool imageryUnits = false;
  const auto number = [](const char *text) {
    return text != nullptr ? parseDouble(text) : std::nullopt;
  };
  for (int b = 1; b <= n; ++b) {
    GDALRasterBand &band = *d.GetRasterBand(b);
    BandInfo info;
    info.number = b;
    const auto i = static_cast<std::size_t>(b - 1);
    // The header's list comes first, then the band's own item, then the IMAGERY domain. When the
    // list is there, an entry that does not parse leaves the band without a wavelength; the other
    // sources are not asked.
    if (!wavelengths.empty()) {
      info.wavelength = parseDouble(wavelengths[i]);
    } else if (auto w = number(item(band, "wavelength"))) {
      info.wavelength = w;
    } else if (auto um = number(item(band, "CENTRAL_WAVELENGTH_UM", "IMAGERY"))) {
      info.wavelength = um;
      imageryUnits = true;
    }
    if (!fwhms.empty()) {
      info.fwhm = parseDouble(fwhms[i]);
    } else if (auto f = number(item(band, "fwhm"))) {
      info.fwhm = f;
    } else if (auto um = number(item(band, "FWHM_UM", "IMAGERY"))) {
      info.fwhm = um;
    }
    if (!badBands.empty()) {
      const auto flag = parseDouble(badBands[i]);
      info.bad = flag && *flag == 0;
    }
    // GDAL makes ENVI band descriptions of name and wavelength; take the name alone.
    info.name = !names.empty() ? names[i] : (envi ? std::string() : band.GetDescription());
    info.singlePrecision = band.GetRasterDataType() == GDT_Float32;
    int hasNodata = 0;
    // In a Float32 band a nodata of 0.1 is kept as about 0.1000000015, the value a stored float
    // 0.1 widens to; the double 0.1 would equal no sample.
    const double nodata = band.GetNoDataValue(&hasNodata);
    if (hasNodata != 0) {
      // Compare in the band's own precision, as the samples are stored.
      info.nodata = band.GetRasterDataType() == GDT_Float32
                        ? static_cast<double>(static_cast<float>(nodata))
                        : nodata;
    }
    hasWavelengths_ = hasWavelengths_ || info.wavelength.has_value();
    bands_.push_back(info);
  }
  // The header's unit wins over band 1's; micrometers are the last resort, when some band's
  // wavelength came from the IMAGERY item.
  if (const char *u = envi ? item(d, "wavelength_units", "ENVI") : nullptr)
    unit_ = u;
  else if (const char *bu = item(*d.GetRasterBand(1), "wavelength_units"))
    unit_ = bu;
  else if (imageryUnits)
    unit_ = "Micrometers";
}

void Cube::checkEnviHeader() const {
  if (driver() != "ENVI") return;
  std::string header;
  char **files = dataset_->GetFileList();
  // The data file is passed over even if its own name ends in .hdr. The name found is copied into
  // a string, since CSLDestroy frees the list.
  for (char **f = files; f != nullptr && *f != nullptr; ++f)
    if (lowerCase(*f).ends_with(".hdr") && !sameFile(*f, path_)) header = *f;
  CSLDestroy(files);
  if (header.empty()) throw Error(where() + ": GDAL reads it as ENVI, but names no header");
  const EnviHeader h =
      ReadEnviHeader(corvane::run::readBoundedFile(header, kMaxHeaderBytes, "ENVI header"), header);
  // GDAL's reading, held to the header's own values.
  const auto differs = [&](const char *what, long long gdal, long long own) {
    if (gdal != own)
      throw Error(where() + ": GDAL reads " + std::to_string(gdal) + " " + what + ", but " +
                  header + " says " + std::to_string(own));
  };
  differs("samples", width_, h.samples);
  differs("lines", height_, h.lines);
  differs("bands", dataset_->GetRasterCount(), h.bands);
  // An ENVI header gives one type for all bands, so the union in type_ is that type: data type 12
  // must come out as 2 bytes.
  differs("bytes per sample", GDALGetDataTypeSizeBytes(type_), h.sampleBytes);
  if (!interleave().empty() && lowerCase(interleave()) != h.interleave)
    throw Error(where() + ": GDAL reads its interleave as " + interleave() + ", but " + header +
                " says " + h.interleave);
  VSIStatBufL stat;
  if (VSIStatL(path_.c_str(), &stat) != 0) throw Error(where() + ": cannot read its size");
  const std::string warning =
      CheckEnviDataSize(h, static_cast<std::uint64_t>(stat.st_size), where());
  if (!warning.empty()) std::fprintf(stderr, "corvane-cube: warning: %s\n", warning.c_str());
}

// Zero spacings make RasterIO pack the values, bands in the order listed. With width 4, height 3
// and numbers {7, 2}, band 7 fills out[0] to out[11] and band 2 out[12] to out[23].
void Cube::readAsDouble(const std::vector<int> &numbers, double *out) const {
  if (numbers.empty()) return;
  std::vector<int> bandMap(numbers);
  clearGdalError();
  const CPLErr result =
      dataset_->RasterIO(GF_Read, 0, 0, width_, height_, out, width_, height_, GDT_Float64,
                         static_cast<int>(bandMap.size()), bandMap.data(), 0, 0, 0, nullptr);
  if (result != CE_None) {
    const std::string why = lastGdalError();
    throw Error(where() + ": cannot read band " + std::to_string(numbers.front()) +
                (numbers.size() > 1 ? " to " + std::to_string(numbers.back()) : "") +
                (why.empty() ? "" : ": " + why));
  }
}

namespace {

// Serves both readRows overloads. As out is untyped, type must name its element type, or RasterIO
// would write values of the wrong size. The buffer needs numbers.size() * rows * width elements.
void readRowsAs(GDALDataset &from, const std::string &path, int width, int y, int rows,
                const std::vector<int> &numbers, void *out, GDALDataType type) {
  if (numbers.empty() || rows <= 0) return;
  std::vector<int> bandMap(numbers);
  clearGdalError();
  const CPLErr result =
      from.RasterIO(GF_Read, 0, y, width, rows, out, width, rows, type,
                    static_cast<int>(bandMap.size()), bandMap.data(), 0, 0, 0, nullptr);
  if (result != CE_None) {
    // The failure text is the calling thread's own. Rows count from 0 in y but from 1 in the
    // message: y = 10 with 5 rows reads "11 to 15".
    const std::string why = lastGdalError();
    throw Error(path + ": cannot read rows " + std::to_string(y + 1) + " to " +
                std::to_string(y + rows) + (why.empty() ? "" : ": " + why));
  }
}

}  // namespace

void Cube::readRows(int y, int rows, const std::vector<int> &numbers, double *out,
                    GDALDataset *from) const {
  readRowsAs(from != nullptr ? *from : *dataset_, path_, width_, y, rows, numbers, out,
             GDT_Float64);
}

void Cube::readRows(int y, int rows, const std::vector<int> &numbers, float *out,
                    GDALDataset *from) const {
  readRowsAs(from != nullptr ? *from : *dataset_, path_, width_, y, rows, numbers, out,
             GDT_Float32);
}

// Opens path_, not the typed name, which may be a header GDAL does not open. The header check is
// not run again.
DatasetPtr Cube::reopen() const {
  DatasetPtr d = tryOpen(path_);
  if (!d) {
    const std::string why = lastGdalError();
    throw Error(where() + ": cannot open it again" + (why.empty() ? "" : ": " + why));
  }
  return d;
}

}  // namespace cube
