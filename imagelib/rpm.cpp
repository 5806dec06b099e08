// RPM files ("R5"): 32-bit float grey, 4 bytes per sample, in the machine's
// own (little-endian) byte order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::allocBlock;
using mirelda_internal::File;
using mirelda_internal::openFile;
using mirelda_internal::pixelBytes;
using mirelda_internal::readNetpbmHeader;

namespace {

constexpr int kSampleBytes = 4;
static_assert(sizeof(float) == kSampleBytes);

struct FreeBlock {
  void operator()(void *p) const { std::free(p); }
};

}  // namespace

int iReadRpmInfo(const char *name, int *width, int *height) {
  *width = 0;
  *height = 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  return readNetpbmHeader(f.get(), "R5", kSampleBytes, width, height);
}

int iReadRpmIm(const char *name, int im) {
  const iImRecord &r = iImTable[im];
  if (r.isColour != 0 || r.isReal == 0) return 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  int fw, fh;
  if (!readNetpbmHeader(f.get(), "R5", kSampleBytes, &fw, &fh)) return 0;
  if (fw < 1 || fh < 1) return 0;

  // The pixels are the last fw x fh x 4 bytes of the file, wherever the header ends.
  if (fseeko(f.get(), 0, SEEK_END) != 0) return 0;
  const std::int64_t length = ftello(f.get());
  const std::int64_t start = length - pixelBytes(fw, fh, kSampleBytes);
  if (length < 0 || start < 0 || fseeko(f.get(), start, SEEK_SET) != 0) return 0;

  const int cols = std::min(r.width, fw);
  const int rows = std::min(r.height, fh);
  const std::size_t rowBytes = static_cast<std::size_t>(cols) * kSampleBytes;
  const std::int64_t rest = static_cast<std::int64_t>(fw - cols) * kSampleBytes;
  // A row lands in the image only while every read so far was complete, so
  // a short read never leaves a half-filled row behind.
  std::unique_ptr<unsigned char, FreeBlock> buffer(
      static_cast<unsigned char *>(allocBlock(rowBytes)));
  if (!buffer) return 0;
  int result = 1;
  for (int y = 0; y < rows; ++y) {
    if (std::fread(buffer.get(), 1, rowBytes, f.get()) < rowBytes) result = 0;
    if (rest > 0 && fseeko(f.get(), rest, SEEK_CUR) != 0) result = 0;
    if (result == 1) std::memcpy(r.rows[y], buffer.get(), rowBytes);
  }
  return result;
}

int iWriteRpmIm(const char *name, int im) {
  const iImRecord &r = iImTable[im];
  if (r.isColour != 0 || r.isReal == 0) return 0;
  std::FILE *f = std::fopen(name, "wb");
  if (f == nullptr) return 0;
  int result = 1;
  if (std::fprintf(f, "R5\n# CREATOR: mirelda 1.0\n%d %d\n%d\n", r.width, r.height, kSampleBytes) <
      0)
    result = 0;
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * kSampleBytes;
  for (int y = 0; y < r.height; ++y)
    if (std::fwrite(r.rows[y], 1, rowBytes, f) < rowBytes) result = 0;
  // A full disk may only show when the buffer is flushed.
  if (std::fclose(f) != 0) result = 0;
  return result;
}
