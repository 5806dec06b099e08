// The run record, selection.json, and the fingerprint of a cube's content
// that it carries, by which subset makes sure that a selection is applied to
// the cube it was made on.
#ifndef CORVANE_RUN_RECORD_H_
#define CORVANE_RUN_RECORD_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run/corvane_run.h"

namespace corvane::run {

// XXH3 (64 bits) of each row of each band, its samples as little-endian
// doubles, and XXH3 again over those digests, band after band and row after
// row; so it depends neither on the file's interleave or format nor on the
// order in which rows are read. "xxh3-64:" and 16 hex digits.
class Fingerprint {
 public:
  Fingerprint(int bands, int rows);
  // Row `row` (from 0) of band `band` (from 1). Rows may come from several
  // threads at once, each (band, row) once.
  void addRow(int band, int row, const double *samples, std::size_t count);
  // The same with the row's digest (RowDigest) worked out elsewhere.
  void addDigest(int band, int row, std::uint64_t digest);
  std::string value() const;

 private:
  int rows_;
  std::vector<std::uint64_t> digests_;
};

// A row's digest, as the fingerprint takes it: XXH3 of its samples as
// little-endian doubles.
std::uint64_t RowDigest(const double *samples, std::size_t count);

// Writes the record as JSON. Throws FileError.
void writeRunRecord(const RunRecord &record, const std::filesystem::path &path);

// UTC, ISO 8601: "2026-12-24T16:05:00Z".
std::string isoTime(std::time_t t);

}  // namespace corvane::run

#endif  // CORVANE_RUN_RECORD_H_
