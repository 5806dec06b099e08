// The ENVI header as corvane-cube reads it for itself, so that GDAL's reading
// of a cube is trusted only where the header holds values ENVI defines: GDAL
// reads "samples = 1e12" as 1 and takes an unknown byte order or interleave
// for little-endian BSQ, without a word. Knows no GDAL.
#ifndef CORVANE_CUBE_ENVI_HEADER_H_
#define CORVANE_CUBE_ENVI_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cube {

// Headers in the wild are a few kB (a 1000-band list of wavelengths, FWHM,
// names and bad-band flags some 100 kB, a brace list on one line some 20 kB).
constexpr std::size_t kMaxHeaderBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxHeaderLineBytes = std::size_t{1} << 20;

struct EnviHeader {
  int samples = 0, lines = 0, bands = 0;
  std::uint64_t offset = 0;  // header offset: bytes before the first sample
  int dataType = 0;          // ENVI's code: 1 byte, 2 int16, ..., 12 uint16, ...
  int sampleBytes = 0;       // of that type
  bool bigEndian = false;    // byte order = 1
  std::string interleave;    // "bsq", "bil" or "bip"
  // The bad-band list, one flag per entry (true: a good band), when it has one.
  std::optional<std::vector<bool>> goodBands;

  // header offset + samples x lines x bands x sampleBytes.
  std::uint64_t dataBytes() const;
};

// Reads an ENVI header's text. Throws Error naming `path` and the field, with
// at most a short excerpt of the value, for a header that is not one, a size,
// offset, data type, byte order or interleave that ENVI does not define, a
// field given twice, a list left open, a bad-band entry other than 0 and 1,
// or sizes whose data no file could hold.
EnviHeader ReadEnviHeader(std::string_view text, const std::string &path);

// Holds a data file of `size` bytes to its header: throws Error, naming
// `where` and both sizes, when it is shorter than the header describes;
// returns a warning naming both when it is longer (GDAL reads from the
// offset on, so the bytes past the end go unread), "" when it fits.
std::string CheckEnviDataSize(const EnviHeader &header, std::uint64_t size,
                              const std::string &where);

}  // namespace cube

#endif  // CORVANE_CUBE_ENVI_HEADER_H_
