// A hyperspectral cube as GDAL opens it (an ENVI cube, a multi-band GeoTIFF,
// anything GDAL reads), with what is known of its bands.
#ifndef CORVANE_CUBE_CUBE_H_
#define CORVANE_CUBE_CUBE_H_

#include <gdal_priv.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"

namespace cube {

using corvane::run::BandInfo;

struct DatasetCloser {
  void operator()(GDALDataset *d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

class Cube {
 public:
  // Opens `path`, or for an ENVI header the data file beside it with the same
  // stem. Throws Error when GDAL cannot open it or it holds no usable bands.
  static Cube open(const std::string &path);

  const std::string &path() const { return path_; }   // the file GDAL opened
  const std::string &name() const { return typed_; }  // the file as the user named it
  // For messages: the name typed, and the data file when it is another.
  std::string where() const;
  std::string driver() const;
  int width() const { return width_; }
  int height() const { return height_; }
  int bandCount() const { return static_cast<int>(bands_.size()); }
  GDALDataType type() const { return type_; }        // one type wide enough for every band
  const std::string &unit() const { return unit_; }  // of the wavelengths, "" when unknown
  bool hasWavelengths() const { return hasWavelengths_; }
  bool hasBadBandList() const { return hasBadBandList_; }
  const std::vector<BandInfo> &bands() const { return bands_; }
  const BandInfo &band(int number) const { return bands_.at(number - 1); }
  GDALDataset &dataset() const { return *dataset_; }
  // "BSQ", "BIL", "BIP" for an ENVI cube, GDAL's INTERLEAVE item otherwise ("" when none).
  std::string interleave() const;

  // Reads whole bands (1-based numbers) as doubles, band after band into `out`,
  // which holds numbers.size() * width * height values. Throws Error.
  void readAsDouble(const std::vector<int> &numbers, double *out) const;
  // Reads rows y .. y + rows - 1 of the given bands likewise, band after band,
  // from `from` (another handle on the same file, for a thread of its own)
  // or from the cube's own dataset.
  void readRows(int y, int rows, const std::vector<int> &numbers, double *out,
                GDALDataset *from = nullptr) const;
  // The same as floats, for a cube whose every sample a float holds exactly.
  void readRows(int y, int rows, const std::vector<int> &numbers, float *out,
                GDALDataset *from = nullptr) const;
  // A handle of its own on the file GDAL read, for reading on another
  // thread: a GDAL dataset is not to be shared between threads. Throws Error.
  DatasetPtr reopen() const;

 private:
  Cube() = default;
  void describeBands();
  // Holds an ENVI cube to its header as read here, and the data file to both.
  void checkEnviHeader() const;

  DatasetPtr dataset_;
  std::string path_, typed_, unit_;
  int width_ = 0, height_ = 0;
  GDALDataType type_ = GDT_Unknown;
  bool hasWavelengths_ = false, hasBadBandList_ = false;
  std::vector<BandInfo> bands_;
};

}  // namespace cube

#endif  // CORVANE_CUBE_CUBE_H_
