// PGM files ("P5"): 8-bit grey, maximum sample value 255.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::File;
using mirelda_internal::openFile;
using mirelda_internal::readNetpbmHeader;

int iReadPgmInfo(const char *name, int *width, int *height) {
  *width = 0;
  *height = 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  return readNetpbmHeader(f.get(), "P5", 255, width, height);
}

int iReadPgmIm(const char *name, int im) {
  const iImRecord &r = iImTable[im];
  if (r.isColour != 0 || r.isReal != 0) return 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  int fw, fh;
  if (!readNetpbmHeader(f.get(), "P5", 255, &fw, &fh)) return 0;
  if (fw < 1 || fh < 1) return 0;

  // The pixels are the last fw x fh bytes of the file, wherever the header ends.
  if (fseeko(f.get(), 0, SEEK_END) != 0) return 0;
  const std::int64_t length = ftello(f.get());
  const std::int64_t start = length - static_cast<std::int64_t>(fw) * fh;
  if (length < 0 || start < 0 || fseeko(f.get(), start, SEEK_SET) != 0) return 0;

  const int cols = std::min(r.width, fw);
  const int rows = std::min(r.height, fh);
  int result = 1;
  for (int y = 0; y < rows; ++y) {
    if (std::fread(r.rows[y], 1, cols, f.get()) < static_cast<std::size_t>(cols)) result = 0;
    // Skip the rest of a wider file row so that the next read starts at the next one.
    if (fw > cols && fseeko(f.get(), fw - cols, SEEK_CUR) != 0) result = 0;
  }
  return result;
}

int iWritePgmIm(const char *name, int im) {
  const iImRecord &r = iImTable[im];
  if (r.isColour != 0 || r.isReal != 0) return 0;
  std::FILE *f = std::fopen(name, "wb");
  if (f == nullptr) return 0;
  int result = 1;
  if (std::fprintf(f, "P5\n# CREATOR: mirelda 1.0\n%d %d\n%d\n", r.width, r.height, 255) < 0)
    result = 0;
  for (int y = 0; y < r.height; ++y)
    if (std::fwrite(r.rows[y], 1, r.width, f) < static_cast<std::size_t>(r.width)) result = 0;
  // A full disk may only show when the buffer is flushed.
  if (std::fclose(f) != 0) result = 0;
  return result;
}
