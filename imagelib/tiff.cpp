// TIFF images: only what an uncompressed, little-endian, single-strip 16-bit
// RGB file needs is read. Every number is taken as little-endian.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::allocBlock;
using mirelda_internal::File;
using mirelda_internal::openFile;

static_assert(sizeof(int) == 4 && sizeof(short) == 2, "TIFFImagedata needs 32- and 16-bit fields");

namespace {

constexpr int kPixelBytes = 6;
constexpr int kEntryBytes = 12;
// A chain longer than this, or one that comes back to a directory, is cut there.
constexpr int kMaxDirectories = 1000;

constexpr int kTagWidth = 256;
constexpr int kTagHeight = 257;
constexpr int kTagBitsPerSample = 258;
constexpr int kTagStripOffsets = 273;
constexpr int kTagPlanarConfig = 284;

void reportShortRead() { std::printf("Error de lectura - ReadHEX()\n"); }

// The little-endian value of the first `length` of `bytes`, of which only
// `present` exist; a short read is reported as ReadHEX reports it.
int valueOf(const unsigned char *bytes, int present, int length) {
  if (present < length) reportShortRead();
  std::uint32_t v = 0;
  for (int i = 0; i < length && i < present; ++i)
    v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return static_cast<int>(v);
}

// The walk reads its numbers through one open file rather than through
// ReadHEX, which opens the file anew for each of a directory's 3n + 2 numbers;
// the values and the short-read lines are ReadHEX's.

// ReadHEX on an open file: `length` bytes at `offset`. A position before the
// start of the file reads nothing.
int readNumber(std::FILE *f, std::int64_t offset, int length) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  int got = 0;
  if (offset >= 0 && fseeko(f, offset, SEEK_SET) == 0)
    got = static_cast<int>(std::fread(bytes, 1, length, f));
  return valueOf(bytes, got, length);
}

// Reads the n entries of the directory at d, chunk by chunk, and takes the
// tags that the loader needs into `data`.
void readEntries(std::FILE *f, std::int64_t d, int n, TIFFImagedata *data) {
  constexpr int kChunkEntries = 512;
  unsigned char chunk[kChunkEntries * kEntryBytes];
  const std::int64_t first = d + 2;
  bool reachable = first >= 0 && fseeko(f, first, SEEK_SET) == 0;
  for (int k0 = 0; k0 < n; k0 += kChunkEntries) {
    const int count = n - k0 < kChunkEntries ? n - k0 : kChunkEntries;
    const std::size_t want = static_cast<std::size_t>(count) * kEntryBytes;
    const std::size_t got = reachable ? std::fread(chunk, 1, want, f) : 0;
    // Once a read comes short, every later entry lies past the end too.
    if (got < want) reachable = false;
    for (int k = 0; k < count; ++k) {
      const std::int64_t at = static_cast<std::int64_t>(k) * kEntryBytes;
      const int present = static_cast<std::int64_t>(got) <= at
                              ? 0
                              : static_cast<int>(static_cast<std::int64_t>(got) - at);
      const unsigned char *entry = chunk + at;
      // Three reads an entry: the tag, the value field as 4 bytes, then as 2.
      const int tag = valueOf(entry, present, 2);
      const int value4 = valueOf(entry + 8, present - 8, 4);
      const int value2 = valueOf(entry + 8, present - 8, 2);
      switch (tag) {
        case kTagWidth:
          data->width = value4;
          break;
        case kTagHeight:
          data->height = value4;
          break;
        case kTagStripOffsets:
          data->stripOffset = value4;
          break;
        case kTagBitsPerSample:
          data->bitsPerSample = static_cast<unsigned short>(value2);
          break;
        case kTagPlanarConfig:
          data->planarConfig = static_cast<short>(value4);
          break;
        default:
          break;
      }
    }
  }
}

// Follows the chain from the first directory, which is always visited; stops
// at a next offset of 0, at a directory seen before, or after kMaxDirectories.
void walkDirectories(std::FILE *f, TIFFImagedata *data) {
  int visited[kMaxDirectories];
  int walked = 0;
  int d = readNumber(f, 4, 4);
  while (walked < kMaxDirectories) {
    for (int i = 0; i < walked; ++i)
      if (visited[i] == d) return;
    visited[walked++] = d;
    const int n = readNumber(f, d, 2);
    readEntries(f, d, n, data);
    d = readNumber(f, static_cast<std::int64_t>(d) + 2 + static_cast<std::int64_t>(n) * kEntryBytes,
                   4);
    if (d == 0) return;
  }
}

}  // namespace

int ReadHEX(const char *fileName, int offset, short length) {
  File f = openFile(fileName, "rb");
  if (!f) return 0;
  if (length < 1 || length > 4) return 0;
  return readNumber(f.get(), offset, length);
}

TIFFImagedata *ExtractTIFFImagedata(const char *fileName) {
  // A file that cannot be opened reads as zeros everywhere, so no tag is found.
  File f = openFile(fileName, "rb");
  const std::size_t nameBytes = std::strlen(fileName) + 1;
  auto *data = static_cast<TIFFImagedata *>(allocBlock(sizeof(TIFFImagedata)));
  char *name = static_cast<char *>(allocBlock(nameBytes));
  if (data == nullptr || name == nullptr) {
    std::printf("allocation error in ExtractTIFFImagedata\n");
    std::free(data);
    std::free(name);
    return nullptr;
  }
  std::memcpy(name, fileName, nameBytes);
  *data = TIFFImagedata{name, 0, 0, 0, 0, 0, 1};

  if (f) walkDirectories(f.get(), data);
  const std::int64_t pixels = static_cast<std::int64_t>(data->width) * data->height;
  data->pixelCount = (pixels > INT32_MAX || pixels < INT32_MIN) ? -1 : static_cast<int>(pixels);

  if (data->width != 0 && data->height != 0 && data->bitsPerSample != 0 && data->stripOffset != 0)
    return data;
  std::printf("\nTIFF Image problem in ExtractTIFFImagedata.\nCan't Extract %s\n\n", fileName);
  std::exit(-1);
}

void FreeTIFFImagedata(TIFFImagedata *data) {
  if (data == nullptr) return;
  std::free(data->fileName);
  std::free(data);
}

int iReadTiffIm(const char *fileName, int im, int offset) {
  const iImRecord &r = iImTable[im];
  // A narrower image would be read past its rows.
  if (r.bytesPerPixel != kPixelBytes) return 0;
  File f = openFile(fileName, "rb");
  if (!f) return 0;
  if (fseeko(f.get(), offset, SEEK_SET) != 0) return 0;
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * kPixelBytes;
  int result = 1;
  for (int y = 0; y < r.height; ++y) {
    const std::size_t got = std::fread(r.rows[y], 1, rowBytes, f.get());
    if (got < rowBytes) {
      // What the file lacks reads as 0.
      std::memset(r.rows[y] + got, 0, rowBytes - got);
      result = 0;
    }
  }
  return result;
}
