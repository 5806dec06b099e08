/*
 * Writes two-dimensional float or double arrays as .npy files and reads float32 ones back. Both
 * writeNpy overloads fix only the type code and hand over to writeArray, which builds the padded
 * header, puts the values out in little-endian order and commits the staged file last.
 * readNpyFloats goes the other way: it takes the preamble, bounds the header length, lets
 * parseHeader extract the shape, and checks that shape against the file's size before it allocates
 * memory for the values.
 */
#include "run/npy.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "run/corvane_run.h"
#include "run/staging.h"

namespace corvane::run {
namespace {

// Values are copied out this many at a time, byte-swapped where the host is
// big-endian.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// T must match descr: the type code goes into the header as given, while the byte count comes from
// sizeof(T).
template <typename T>
void writeArray(const std::filesystem::path &path, const T *values, std::size_t rows,
                std::size_t columns, const char *descr) {
  std::size_t count = 0;
  // The second test keeps count * sizeof(T), used below as the byte length, from wrapping.
  if (__builtin_mul_overflow(rows, columns, &count) || count > SIZE_MAX / sizeof(T))
    throw FileError(path.string() + ": " + std::to_string(rows) + " x " + std::to_string(columns) +
                    " values are more than memory can hold");

  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                     std::to_string(rows) + ", " + std::to_string(columns) + "), }";
  // Magic, version and length take 10 bytes; spaces and a line end bring the
  // data to a multiple of 64 bytes, as numpy itself aligns it.
  const std::size_t unpadded = 10 + dict.size() + 1;
  // For 2 x 3 floats the dictionary is 59 characters, so unpadded is 70 and 58 spaces follow; with
  // the line end the data starts at byte 128. The outer modulo gives no padding when the sum is
  // already a multiple of 64.
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  const std::size_t length = dict.size();  // well under 65536 for two dimensions
  std::string header = "\x93NUMPY";
  header += '\x01';
  // Appended as a single char, since a NUL inside a string literal would end the text there.
  header += '\x00';
  header += static_cast<char>(length & 0xff);
  header += static_cast<char>(length >> 8);
  header += dict;

  StagedFile file(path);
  file.write(header.data(), header.size());
  if constexpr (std::endian::native == std::endian::little) {
    if (count > 0) file.write(values, count * sizeof(T));
  } else {
    std::string chunk;
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char raw[sizeof(T)];
      std::memcpy(raw, values + i, sizeof(T));
      // Pushes the bytes last to first, which turns a big-endian value into a little-endian one.
      for (std::size_t b = sizeof(T); b > 0; --b) chunk += static_cast<char>(raw[b - 1]);
      if (chunk.size() >= kChunk * sizeof(T) || i + 1 == count) {
        file.write(chunk.data(), chunk.size());
        chunk.clear();
      }
    }
  }
  file.commit();
}

}  // namespace

void writeNpy(const std::filesystem::path &path, const float *values, std::size_t rows,
              std::size_t columns) {
  static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
  writeArray(path, values, rows, columns, "<f4");
}

void writeNpy(const std::filesystem::path &path, const double *values, std::size_t rows,
              std::size_t columns) {
  static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);
  writeArray(path, values, rows, columns, "<f8");
}

namespace {

// The header as NumPy writes it for a two-dimensional float32 array in C
// order: "{'descr': '<f4', 'fortran_order': False, 'shape': (R, C), }",
// padded with blanks and a newline.
bool parseHeader(std::string_view h, std::size_t &rows, std::size_t &columns) {
  std::size_t at = 0;
  const auto blanks = [&] {
    while (at < h.size() && h[at] == ' ') ++at;
  };
  // Skips blanks before the token. The position never passes the end of h, so substr cannot throw,
  // and a remainder that is too short just compares unequal.
  const auto take = [&](std::string_view token) {
    blanks();
    if (h.substr(at, token.size()) != token) return false;
    at += token.size();
    return true;
  };
  // Takes at most nine digits and fails on a tenth, so each dimension stays below 10^9 and the
  // byte count computed from both fits in 64 bits. It writes v even when it fails, so a refused
  // header can still change the caller's rows and columns.
  const auto whole = [&](std::size_t &v) {
    blanks();
    const std::size_t start = at;
    v = 0;
    while (at < h.size() && h[at] >= '0' && h[at] <= '9' && at - start < 9)
      v = v * 10 + static_cast<std::size_t>(h[at++] - '0');
    return at > start && (at == h.size() || h[at] < '0' || h[at] > '9');
  };
  if (!take("{'descr':") || !take("'<f4',") || !take("'fortran_order':") || !take("False,") ||
      !take("'shape':") || !take("(") || !whole(rows) || !take(",") || !whole(columns))
    return false;
  blanks();
  if (at < h.size() && h[at] == ',') ++at;
  if (!take(")") || !take(",") || !take("}")) return false;
  blanks();
  if (at < h.size() && h[at] == '\n') ++at;
  return at == h.size();
}

}  // namespace

std::vector<float> readNpyFloats(const std::filesystem::path &path, std::size_t &rows,
                                 std::size_t &columns) {
  // Only throws; the vector return type lets callers write "return fail(...)".
  const auto fail = [&](const std::string &why) -> std::vector<float> {
    throw FileError(path.string() + ": " + why);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open it");
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot read its size");
  char start[12];
  // Ten bytes are enough for version 1, whose length field has two bytes; versions 2 and 3 have
  // four, so two more are read below.
  if (!in.read(start, 10) || std::memcmp(start, "\x93NUMPY", 6) != 0)
    return fail("not a .npy file");
  const int version = static_cast<unsigned char>(start[6]);
  std::uint64_t length = 0;
  std::uint64_t headerStart = 10;
  if (version == 1) {
    length = static_cast<unsigned char>(start[8]) |
             static_cast<unsigned>(static_cast<unsigned char>(start[9])) << 8;
  } else if (version == 2 || version == 3) {
    if (!in.read(start + 10, 2)) return fail("its header is cut short");
    for (int i = 0; i < 4; ++i)
      length |= std::uint64_t{static_cast<unsigned char>(start[8 + i])} << (8 * i);
    headerStart = 12;
  } else {
    return fail("a .npy format version " + std::to_string(version) + ", not 1, 2 or 3");
  }
  // A header names the type, the order and the shape: a few hundred bytes.
  if (length > 4096 || headerStart + length > size)
    return fail("its header is cut short or too long");
  std::string header(length, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(length)))
    return fail("its header is cut short");
  if (!parseHeader(header, rows, columns))
    return fail("not a two-dimensional array of little-endian float32 in C order");
  const std::uint64_t count = std::uint64_t{rows} * columns;
  // Must match exactly: a 2 x 3 array needs 24 bytes, no more and no fewer. The subtraction cannot
  // wrap after the header check above, and the allocation below is thereby bounded by the file's
  // real size.
  if (size - headerStart - length != count * 4)
    return fail("holds " + std::to_string(size - headerStart - length) +
                " bytes of data, not the " + std::to_string(count * 4) + " its shape says");
  std::vector<float> values(static_cast<std::size_t>(count));
  if (count > 0 &&
      !in.read(reinterpret_cast<char *>(values.data()), static_cast<std::streamsize>(count * 4)))
    return fail("cannot read its values");
  if constexpr (std::endian::native != std::endian::little)
    for (float &v : values) {
      unsigned char raw[4];
      std::memcpy(raw, &v, 4);
      std::swap(raw[0], raw[3]);
      std::swap(raw[1], raw[2]);
      std::memcpy(&v, raw, 4);
    }
  return values;
}

}  // namespace corvane::run
