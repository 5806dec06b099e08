// PPM files ("P6"): 8-bit R, G, B, maximum sample value 255.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::File;
using mirelda_internal::openFile;
using mirelda_internal::pixelBytes;
using mirelda_internal::readNetpbmHeader;

namespace {

constexpr int kFileBytesPerPixel = 3;

// Reads the first `cols` pixels of one file row into `row`, whose pixels are
// `stride` bytes apart. Bytes that the file lacks are set to 0.
bool readPixelRow(std::FILE *f, unsigned char *row, int cols, int stride) {
  if (stride == kFileBytesPerPixel) {
    const std::size_t want = static_cast<std::size_t>(cols) * kFileBytesPerPixel;
    const std::size_t got = std::fread(row, 1, want, f);
    if (got < want) std::memset(row + got, 0, want - got);
    return got == want;
  }
  bool complete = true;
  for (int c = 0; c < cols; ++c) {
    unsigned char *pixel = row + static_cast<std::size_t>(c) * stride;
    const std::size_t got = std::fread(pixel, 1, kFileBytesPerPixel, f);
    if (got < kFileBytesPerPixel) {
      std::memset(pixel + got, 0, kFileBytesPerPixel - got);
      complete = false;
    }
  }
  return complete;
}

}  // namespace

int iReadPpmInfo(const char *name, int *width, int *height) {
  *width = 0;
  *height = 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  return readNetpbmHeader(f.get(), "P6", 255, width, height);
}

int iReadPpmIm(const char *name, int im) {
  const iImRecord &r = iImTable[im];
  if (r.isColour == 0 || r.isReal != 0) return 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  int fw, fh;
  if (!readNetpbmHeader(f.get(), "P6", 255, &fw, &fh)) return 0;
  if (fw < 1 || fh < 1) return 0;

  // The pixels are the last fw x fh x 3 bytes of the file, wherever the header ends.
  if (fseeko(f.get(), 0, SEEK_END) != 0) return 0;
  const std::int64_t length = ftello(f.get());
  const std::int64_t start = length - pixelBytes(fw, fh, kFileBytesPerPixel);
  if (length < 0 || start < 0 || fseeko(f.get(), start, SEEK_SET) != 0) return 0;

  const int cols = std::min(r.width, fw);
  const int rows = std::min(r.height, fh);
  const std::int64_t rest = static_cast<std::int64_t>(fw - cols) * kFileBytesPerPixel;
  int result = 1;
  for (int y = 0; y < rows; ++y) {
    if (!readPixelRow(f.get(), r.rows[y], cols, r.bytesPerPixel)) result = 0;
    // Skip the rest of a wider file row so that the next read starts at the next one.
    if (rest > 0 && fseeko(f.get(), rest, SEEK_CUR) != 0) result = 0;
  }
  return result;
}

int iWritePpmIm(const char *name, int im) {
  const iImRecord &r = iImTable[im];
  if (r.isColour == 0 || r.isReal != 0) return 0;
  std::FILE *f = std::fopen(name, "wb");
  if (f == nullptr) return 0;
  int result = 1;
  if (std::fprintf(f, "P6\n# CREATOR: mirelda 1.0\n%d %d\n%d\n", r.width, r.height, 255) < 0)
    result = 0;
  for (int y = 0; y < r.height; ++y) {
    if (r.bytesPerPixel == kFileBytesPerPixel) {
      const std::size_t want = static_cast<std::size_t>(r.width) * kFileBytesPerPixel;
      if (std::fwrite(r.rows[y], 1, want, f) < want) result = 0;
      continue;
    }
    // Wider pixels: the first three bytes of each.
    for (int x = 0; x < r.width; ++x) {
      const unsigned char *pixel = r.rows[y] + static_cast<std::size_t>(x) * r.bytesPerPixel;
      if (std::fwrite(pixel, 1, kFileBytesPerPixel, f) < kFileBytesPerPixel) result = 0;
    }
  }
  // A full disk may only show when the buffer is flushed.
  if (std::fclose(f) != 0) result = 0;
  return result;
}
