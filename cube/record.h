// The run record of select, selection.json: how the run was made, on which
// cube, and what it chose; read back by subset to make sure that a selection
// is applied to the cube it was made on.
#ifndef CORVANE_CUBE_RECORD_H_
#define CORVANE_CUBE_RECORD_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cube {

// A fingerprint of a cube's content: XXH3 (64 bits) of each row of each band,
// its samples as little-endian doubles, and XXH3 again over those digests,
// band after band and row after row; so it depends neither on the file's
// interleave or format nor on the order in which rows are read.
// "xxh3-64:" and 16 hex digits.
class Fingerprint {
 public:
  Fingerprint(int bands, int rows);
  // Row `row` (0-based) of band `band` (1-based). Rows may come from several
  // threads at once, each (band, row) once.
  void addRow(int band, int row, const double *samples, std::size_t count);
  std::string value() const;

 private:
  int rows_;
  std::vector<std::uint64_t> digests_;
};

struct RunRecord {
  // The program and the run.
  std::string program = "corvane-cube";
  std::string version;
  std::string date;  // UTC, ISO 8601: "2026-12-24T16:05:00Z"
  std::vector<std::string> commandLine;

  // The cube as given.
  struct CubeFacts {
    std::string path;      // as typed
    std::string dataFile;  // the file GDAL read
    std::uint64_t bytes = 0;
    std::string modified;  // UTC, ISO 8601
    int width = 0, height = 0, bands = 0;
    std::string dataType;    // GDAL's name: "UInt16", "Float32", ...
    std::string interleave;  // "BSQ", "BIL", "BIP", "PIXEL", "BAND" or ""
    std::string fingerprint;
  } cube;

  // How the run was made.
  int method = 1;
  int kini = 0, kfin = 0;
  std::string scaling;                  // "band", "global" or "clip:LOW-HIGH"
  std::vector<std::string> exclusions;  // the --exclude values as given
  std::optional<double> nodata;         // --nodata, when given
  std::int64_t validPixels = 0;
  std::string unit;  // of the wavelengths, "" when unknown

  // Every band of the cube.
  struct Band {
    int number = 0;
    std::optional<double> wavelength;
    std::string status;         // "kept", "folded into band B", "excluded: ..."
    int foldedInto = 0;         // the band it was folded into, 0 when none
    std::optional<double> snr;  // signal to noise over the valid pixels, for a band read
    std::optional<int> levels;  // distinct 8-bit levels, for a band read
  };
  std::vector<Band> bands;

  // Per level, from kini down to the last level reached.
  struct Cluster {
    int representative = 0;    // band number
    std::vector<int> members;  // band numbers, the folded bands included
  };
  struct Level {
    int level = 0;
    std::vector<Cluster> clusters;  // in cluster position order
  };
  std::vector<Level> levels;

  // An early stop: the level and the two bands (band numbers; 0 when no
  // distance left was a number).
  struct Stop {
    int level = 0;
    int first = 0, second = 0;
    double distance = 0;
    std::string reason;  // "too close" or "no distance left"
  };
  std::optional<Stop> stop;

  // Method 2: pairs of different histograms that agree on every grey level
  // they share, rated at the largest divergence (band numbers).
  std::vector<std::pair<int, int>> reRated;
};

// The record as JSON text, as selection.json holds it.
std::string runRecordText(const RunRecord &record);

// Writes the record as JSON. Throws Error.
void writeRunRecord(const RunRecord &record, const std::filesystem::path &path);
// Reads a record written by writeRunRecord. Throws Error naming the file and
// what is wrong.
RunRecord readRunRecord(const std::filesystem::path &path);

}  // namespace cube

#endif  // CORVANE_CUBE_RECORD_H_
