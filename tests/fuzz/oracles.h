// Plain re-readings of the EPGM/EPPM header and of the TIFF directory chain,
// written from the file formats alone, against which the harnesses check the
// library. They work on the bytes in memory and favour clarity over speed.
#ifndef CORVANE_TESTS_FUZZ_ORACLES_H_
#define CORVANE_TESTS_FUZZ_ORACLES_H_

#include <cstddef>
#include <cstdint>

namespace corvane_fuzz {

// What iReadNppmInfo must give for a file: result, width, height, data offset
// and colour flag (the last four meaningful when result is 1).
struct NppmHeader {
  int result = 0;
  int width = 0, height = 0, offset = 0, colourFlag = 0;
};
NppmHeader nppmHeader(const std::uint8_t *data, std::size_t size);

// What ExtractTIFFImagedata must find, and how many of its reads come short.
struct TiffFields {
  int width = 0, height = 0, stripOffset = 0;
  unsigned short bitsPerSample = 0;
  short planarConfig = 1;
  long shortReads = 0;
  bool complete() const {
    return width != 0 && height != 0 && bitsPerSample != 0 && stripOffset != 0;
  }
};
TiffFields tiffFields(const std::uint8_t *data, std::size_t size);

}  // namespace corvane_fuzz

#endif  // CORVANE_TESTS_FUZZ_ORACLES_H_
