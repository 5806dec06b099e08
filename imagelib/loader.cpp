// The loader: picks a reader by the file name and loads the file into a new image.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::fileLength;
using mirelda_internal::pixelBytes;

int iImTypeOfName(const char *name) {
  // Searched in this order, anywhere in the name, folders included.
  static const char *const kinds[] = {".pgm", ".ppm", ".epgm", ".eppm", ".tif", ".rpm"};
  for (int k = 0; k < 6; ++k)
    if (std::strstr(name, kinds[k]) != nullptr) return k + 1;
  return -1;
}

namespace {

void cantOpen(const char *path, const char *reader) {
  std::printf("Can't open image %s   (call '%s')\n", path, reader);
}

// The creator returned -1: say why, since no reader message covers it.
void cantCreate(const char *path) {
  if (iCountIm() == MAX_IMAGES)
    std::printf("Can't create image %s   (the image table is full)\n", path);
  else
    std::printf("Can't create image %s   (not enough memory)\n", path);
}

// A branch whose header reader gives width and height and whose pixels are
// the last width x height x bytesPerPixel bytes of the file.
struct TailBranch {
  int (*readInfo)(const char *, int *, int *);
  int (*create)(int, int);
  int (*readPixels)(const char *, int);
  int bytesPerPixel;
  const char *infoName;
  const char *pixelName;
};

int loadTailBranch(const char *path, const TailBranch &b) {
  int width, height;
  if (!b.readInfo(path, &width, &height) || width < 1 || height < 1) {
    cantOpen(path, b.infoName);
    return -1;
  }
  // Never allocate an image that the file cannot fill.
  const std::int64_t length = fileLength(path);
  if (length < pixelBytes(width, height, b.bytesPerPixel)) {
    cantOpen(path, b.pixelName);
    return -1;
  }
  const int im = b.create(width, height);
  if (im < 0) {
    cantCreate(path);
    return -1;
  }
  if (!b.readPixels(path, im)) {
    cantOpen(path, b.pixelName);
    return -1;
  }
  return im;
}

// EPGM and EPPM: the pixels start at the data offset that the header gives.
int loadOffsetBranch(const char *path, int (*create)(int, int),
                     int (*readPixels)(const char *, int, int, std::int64_t *), int bytesPerPixel) {
  int width, height, offset, colourFlag;
  if (!iReadNppmInfo(path, &width, &height, &offset, &colourFlag) || width < 1 || height < 1) {
    cantOpen(path, "iReadNppmInfo");
    return -1;
  }
  // The pixel reader would fill what the file lacks with 0 and succeed.
  const std::int64_t length = fileLength(path);
  if (length < 0 || length - offset < pixelBytes(width, height, bytesPerPixel)) {
    cantOpen(path, "iReadNppmIm");
    return -1;
  }
  const int im = create(width, height);
  if (im < 0) {
    cantCreate(path);
    return -1;
  }
  // The file may have been cut short since it was measured.
  std::int64_t missing = 0;
  if (!readPixels(path, im, offset, &missing) || missing > 0) {
    cantOpen(path, "iReadNppmIm");
    return -1;
  }
  return im;
}

// TIFF: ExtractTIFFImagedata ends the program itself when a field is missing.
int loadTiffBranch(const char *path) {
  constexpr int kPixelBytes = 6;
  TIFFImagedata *data = ExtractTIFFImagedata(path);
  if (data == nullptr) return -1;
  const int width = data->width;
  const int height = data->height;
  const int offset = data->stripOffset;
  FreeTIFFImagedata(data);

  // This branch's one message has a single blank before "(call".
  const auto cantRead = [path] { std::printf("Can't open image %s (call 'iReadNppmIm')\n", path); };
  const std::int64_t length = fileLength(path);
  if (width < 1 || height < 1 || offset < 0 || length < 0 ||
      length - offset < pixelBytes(width, height, kPixelBytes)) {
    cantRead();
    return -1;
  }
  const int im = iNewEppmIm(width, height);
  if (im < 0) {
    cantCreate(path);
    return -1;
  }
  if (!iReadTiffIm(path, im, offset)) {
    cantRead();
    return -1;
  }
  return im;
}

}  // namespace

int iReadIm(const char *name) {
  const int kind = iImTypeOfName(name);
  switch (kind) {
    case 1:
      return loadTailBranch(name,
                            {iReadPgmInfo, iNewPgmIm, iReadPgmIm, 1, "iReadPgmInfo", "iReadPgmIm"});
    case 2:
      return loadTailBranch(name,
                            {iReadPpmInfo, iNewPpmIm, iReadPpmIm, 3, "iReadPpmInfo", "iReadPpmIm"});
    case 3:
      return loadOffsetBranch(name, iNewEpgmIm, mirelda_internal::readNpgmPixels, 2);
    case 4:
      return loadOffsetBranch(name, iNewEppmIm, mirelda_internal::readNppmPixels, 6);
    case 5:
      return loadTiffBranch(name);
    case 6:
      return loadTailBranch(name,
                            {iReadRpmInfo, iNewRpmIm, iReadRpmIm, 4, "iReadRpmInfo", "iReadRpmIm"});
    default:
      std::printf("\nSorry, Type (%d) not recognized  (Input file: %s)\n", kind, name);
      return -1;
  }
}
