// File helpers shared by the readers: file length, header numbers and the
// header of the P5, P6 and R5 kinds.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "imagelib/internal.h"

namespace mirelda_internal {

std::int64_t fileLength(const char *name) {
  std::error_code ec;
  const std::filesystem::path path(name);
  if (!std::filesystem::is_regular_file(path, ec) || ec) return -1;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > static_cast<std::uintmax_t>(INT64_MAX)) return -1;
  return static_cast<std::int64_t>(size);
}

std::int64_t pixelBytes(int width, int height, int bytesPerPixel) {
  if (width < 1 || height < 1) return -1;
  // width x height stays below 2^62, but 6 bytes a pixel can pass 2^63.
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (pixels > INT64_MAX / bytesPerPixel) return INT64_MAX;
  return pixels * bytesPerPixel;
}

int scanInt(std::FILE *f, int *value) {
  int c = std::getc(f);
  while (c != EOF && std::isspace(c)) c = std::getc(f);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = (c == '-');
    c = std::getc(f);
  }
  if (c == EOF || !std::isdigit(c)) {
    if (c != EOF) std::ungetc(c, f);
    return 0;
  }
  // Accumulate as a negative number so that INT_MIN fits too.
  std::int64_t v = 0;
  bool tooLarge = false;
  for (; c != EOF && std::isdigit(c); c = std::getc(f)) {
    if (!tooLarge) {
      v = v * 10 - (c - '0');
      if (v < static_cast<std::int64_t>(INT_MIN)) tooLarge = true;
    }
  }
  if (c != EOF) std::ungetc(c, f);
  if (!negative) v = -v;
  if (tooLarge || v > INT_MAX) return 0;
  *value = static_cast<int>(v);
  return 1;
}

int readNetpbmHeader(std::FILE *f, const char *magic, int third, int *width, int *height) {
  *width = 0;
  *height = 0;
  // Header lines are read 178 characters at a time, the newline included.
  char line[179];
  if (std::fgets(line, sizeof line, f) == nullptr) return 0;
  if (line[0] != magic[0] || line[1] != magic[1]) return 0;
  int c;
  while ((c = std::getc(f)) == '#') {
    std::ungetc(c, f);
    if (std::fgets(line, sizeof line, f) == nullptr) return 0;
  }
  if (c != EOF) std::ungetc(c, f);
  int value;
  if (!scanInt(f, &value)) return 0;
  *width = value;
  if (!scanInt(f, &value)) return 0;
  *height = value;
  if (!scanInt(f, &value)) return 0;
  return value == third ? 1 : 0;
}

}  // namespace mirelda_internal
