// The image table: creation and release of images, sub-images.
#include <cstdio>
#include <cstdlib>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

// Zeroed storage reads as 800 slots in use until iInitImTable runs.
iImRecord iImTable[MAX_IMAGES];

namespace mirelda_internal {
namespace {
long allocationsLeft = -1;  // -1: never fail
}

// Every block of this allocator comes through here, so a countdown can make allocation fail on
// demand. At 0 the counter stays put, and all later calls fail too. Zero bytes are raised to one
// so that null always means failure.
void *allocBlock(std::size_t bytes) {
  if (allocationsLeft == 0) return nullptr;
  if (allocationsLeft > 0) --allocationsLeft;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// With n = 3 the counter becomes 2: two calls succeed, the third and all after it return null.
// Zero or a negative n turns the failures off.
void failAllocationsFrom(long n) { allocationsLeft = n > 0 ? n - 1 : -1; }

}  // namespace mirelda_internal

using mirelda_internal::allocBlock;

namespace {

// Only resets the record; the caller must already have released the rows, since their pointer is
// lost here.
void setFree(iImRecord &r) {
  r.rows = nullptr;
  r.width = 0;
  r.height = 0;
  r.isColour = 0;
  r.isReal = 0;
  r.type = IM_PGM;
  r.bytesPerPixel = 1;
  r.isFree = 1;
  r.subImages = 0;
  r.parent = -1;
}

// Returns the lowest free slot without reserving it. The slot stays free until the caller clears
// isFree, so a failure in between needs no rollback.
int findFreeSlot() {
  for (int i = 0; i < MAX_IMAGES; ++i)
    if (iImTable[i].isFree != 0) return i;
  return -1;
}

// Row allocation shared by the three allocators; `name` is what the messages print.
unsigned char **allocRows(const char *name, int rows, int cols, int bytesPerPixel) {
  auto **table = static_cast<unsigned char **>(
      allocBlock(static_cast<std::size_t>(rows) * sizeof(unsigned char *)));
  if (table == nullptr) {
    std::printf("allocation error 1 in %s\n", name);
    return nullptr;
  }
  // Widened before multiplying so that the product is not computed in int.
  const std::size_t rowBytes = static_cast<std::size_t>(cols) * bytesPerPixel;
  // Each row is a block of its own, which is why iFreeIm releases them one by one.
  for (int i = 0; i < rows; ++i) {
    table[i] = static_cast<unsigned char *>(allocBlock(rowBytes));
    if (table[i] == nullptr) {
      std::printf("allocation error 2 in %s\n", name);
      // Nothing refers to the rows taken so far once we return null.
      for (int k = i - 1; k >= 0; --k) std::free(table[k]);
      std::free(table);
      return nullptr;
    }
  }
  return table;
}

// Field order matters: the iNew functions fill this by position.
struct TypeInfo {
  int type, isColour, isReal, bytesPerPixel;
};

// Returns the slot number as the image handle, or -1 for a size below 1, a full table or failed
// allocation. The record is written only once the rows exist, so a failure leaves the table
// unchanged.
int newImage(const TypeInfo &t, int width, int height) {
  if (width < 1 || height < 1) return -1;
  const int slot = findFreeSlot();
  if (slot < 0) return -1;
  unsigned char **rows = nullptr;
  // The allocators take rows before columns, so height goes first. They differ only in the name in
  // their error messages and in the fixed 4 bytes of iRealPixImage.
  switch (t.type) {
    case IM_RPM:
      rows = iRealPixImage(height, width);
      break;
    case IM_PPM:
    case IM_EPPM:
      rows = iTrixImage(height, width, t.bytesPerPixel);
      break;
    default:
      rows = iPixImage(height, width, t.bytesPerPixel);
      break;
  }
  if (rows == nullptr) return -1;
  iImRecord &r = iImTable[slot];
  r.rows = rows;
  r.width = width;
  r.height = height;
  r.isColour = t.isColour;
  r.isReal = t.isReal;
  r.type = t.type;
  r.bytesPerPixel = t.bytesPerPixel;
  r.isFree = 0;
  r.subImages = 0;
  r.parent = -1;
  return slot;
}

bool isKnownType(int type) {
  return type == IM_PGM || type == IM_RPM || type == IM_PPM || type == IM_EPGM || type == IM_EPPM;
}

}  // namespace

// The rows are not entered in iImTable; whoever calls this directly owns both the row blocks and
// the pointer table.
unsigned char **iPixImage(int rows, int cols, int bytesPerPixel) {
  return allocRows("iPixImage", rows, cols, bytesPerPixel);
}

unsigned char **iRealPixImage(int rows, int cols) {
  return allocRows("iRealPixImage", rows, cols, 4);
}

unsigned char **iTrixImage(int rows, int cols, int bytesPerPixel) {
  return allocRows("iTrixImage", rows, cols, bytesPerPixel);
}

// Must run before the first image is created, because findFreeSlot finds nothing until then. It
// does not free rows, so images still in the table would be lost.
int iInitImTable() {
  for (iImRecord &r : iImTable) setFree(r);
  return 1;
}

int iNewPgmIm(int width, int height) { return newImage({IM_PGM, 0, 0, 1}, width, height); }
int iNewRpmIm(int width, int height) { return newImage({IM_RPM, 0, 1, 4}, width, height); }
int iNewPpmIm(int width, int height) { return newImage({IM_PPM, 1, 0, 3}, width, height); }
int iNewEpgmIm(int width, int height) { return newImage({IM_EPGM, 0, 0, 2}, width, height); }
int iNewEppmIm(int width, int height) { return newImage({IM_EPPM, 1, 0, 6}, width, height); }

// Defines a rectangle of an existing image as an image of its own, with both corners included. It
// gets a new row table whose pointers lead into the parent's pixels, so writes through either one
// show in both. The parent may itself be a sub-image.
int iDefSubIm(int parent, int x1, int y1, int x2, int y2) {
  const int slot = findFreeSlot();
  if (slot < 0) return -1;
  if (parent < 0 || parent >= MAX_IMAGES) return -1;
  const iImRecord &p = iImTable[parent];
  if (p.isFree != 0) return -1;
  if (x1 < 0 || y1 < 0 || x1 > x2 || y1 > y2 || x2 >= p.width || y2 >= p.height) return -1;

  const char *message = nullptr;
  // Besides choosing the message for a failed allocation, this stops the program on an unknown
  // type before anything is allocated.
  switch (p.type) {
    case IM_PGM:
    case IM_EPGM:
      message = "allocation error 1 in iDefSubIm\n";
      break;
    case IM_RPM:
      message = "allocation error 2 in iDefSubIm\n";
      break;
    case IM_PPM:
    case IM_EPPM:
      message = "allocation error 3 in iDefSubIm\n";
      break;
    default:
      std::printf("En iDefSubIm de ALLOC no he encontrado tipo de imagen...\n");
      std::exit(-1);
  }
  const int height = y2 - y1 + 1;
  auto **rows = static_cast<unsigned char **>(
      allocBlock(static_cast<std::size_t>(height) * sizeof(unsigned char *)));
  if (rows == nullptr) {
    std::printf("%s", message);
    return -1;
  }
  // Byte distance of the left edge: x1 = 2 at 3 bytes per pixel skips 6 bytes in each row.
  const std::size_t offset = static_cast<std::size_t>(x1) * p.bytesPerPixel;
  for (int j = 0; j < height; ++j) rows[j] = p.rows[y1 + j] + offset;

  iImRecord &r = iImTable[slot];
  r.rows = rows;
  r.width = x2 - x1 + 1;
  r.height = height;
  r.isColour = p.isColour;
  r.isReal = p.isReal;
  r.type = p.type;
  r.bytesPerPixel = p.bytesPerPixel;
  r.isFree = 0;
  r.subImages = 0;
  r.parent = parent;
  // This count keeps iFreeIm from releasing the parent while the sub-image still points into its
  // rows.
  iImTable[parent].subImages += 1;
  return slot;
}

// Returns 1 when the image was released, and 0 for a bad handle, a free slot or an image that
// still has sub-images. Sub-images must therefore be freed before their parent.
int iFreeIm(int im) {
  if (im < 0 || im >= MAX_IMAGES) return 0;
  iImRecord &r = iImTable[im];
  if (r.isFree != 0 || r.subImages != 0) return 0;
  if (r.parent == -1) {
    if (!isKnownType(r.type)) {
      std::printf("En iFreeIm de ALLOC no he encontrado tipo de imagen...\n");
      std::exit(-1);
    }
    for (int y = r.height - 1; y >= 0; --y) std::free(r.rows[y]);
    std::free(r.rows);
  } else {
    // The pixels belong to the parent, so only the pointer table is freed, and the parent's count
    // drops to let it be freed later.
    iImTable[r.parent].subImages -= 1;
    std::free(r.rows);
  }
  // Comes last because the steps above still need the record's parent, height and rows.
  setFree(r);
  return 1;
}

// Sub-images count as well, since each takes a slot.
int iCountIm() {
  int n = 0;
  for (const iImRecord &r : iImTable)
    if (r.isFree == 0) ++n;
  return n;
}
