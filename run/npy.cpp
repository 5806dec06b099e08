#include "run/npy.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "run/corvane_run.h"
#include "run/staging.h"

namespace corvane::run {
namespace {

// Values are copied out this many at a time, byte-swapped where the host is
// big-endian.
constexpr std::size_t kChunk = std::size_t{1} << 16;

template <typename T>
void writeArray(const std::filesystem::path &path, const T *values, std::size_t rows,
                std::size_t columns, const char *descr) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, columns, &count) || count > SIZE_MAX / sizeof(T))
    throw FileError(path.string() + ": " + std::to_string(rows) + " x " + std::to_string(columns) +
                    " values are more than memory can hold");

  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                     std::to_string(rows) + ", " + std::to_string(columns) + "), }";
  // Magic, version and length take 10 bytes; spaces and a line end bring the
  // data to a multiple of 64 bytes, as numpy itself aligns it.
  const std::size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  const std::size_t length = dict.size();  // well under 65536 for two dimensions
  std::string header = "\x93NUMPY";
  header += '\x01';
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

}  // namespace corvane::run
