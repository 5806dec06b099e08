// mirelda: a small image library. Every image lives in one fixed table of
// MAX_IMAGES slots and is named by its slot number (its image index).
//
// Pixel (x, y) of an image starts at rows[y] + x * bytesPerPixel; rows are
// separately allocated, so code walks an image row by row.
//
// Routines that meet an image of the wrong kind print a message on standard
// output and end the program with exit status -1. File readers and writers
// return 1 on success and 0 on failure; creators return an image index or -1.
#ifndef CORVANE_IMAGELIB_MIRELDA_H_
#define CORVANE_IMAGELIB_MIRELDA_H_

constexpr int MAX_IMAGES = 800;

// Image type codes (code 4 is no type).
constexpr int IM_PGM = 1;   // unsigned 8-bit grey
constexpr int IM_RPM = 2;   // 32-bit float grey
constexpr int IM_PPM = 3;   // unsigned 8-bit R, G, B
constexpr int IM_EPGM = 5;  // unsigned 16-bit grey
constexpr int IM_EPPM = 6;  // unsigned 16-bit R, G, B

struct iImRecord {
  int width, height;
  unsigned char **rows;
  int isColour, isReal, type, bytesPerPixel, isFree, subImages, parent;
};

extern iImRecord iImTable[MAX_IMAGES];

// One colour per pixel type, each member laid out like one pixel of its type.
struct iColourSet {
  unsigned char pgm;
  unsigned short epgm;
  float rpm;
  unsigned char ppm[3];
  unsigned short eppm[3];
};

// ---------------------------------------------------------------------------
// Image table (alloc)

int iInitImTable();
int iNewPgmIm(int width, int height);
int iNewRpmIm(int width, int height);
int iNewPpmIm(int width, int height);
int iNewEpgmIm(int width, int height);
int iNewEppmIm(int width, int height);
int iDefSubIm(int parent, int x1, int y1, int x2, int y2);
int iFreeIm(int im);
int iCountIm();

// Row allocators: height first, then pixels per row. iPixImage serves 1- and
// 2-byte pixels, iTrixImage 3- and 6-byte ones. Null on failure, after a message.
unsigned char **iPixImage(int rows, int cols, int bytesPerPixel);
unsigned char **iRealPixImage(int rows, int cols);
unsigned char **iTrixImage(int rows, int cols, int bytesPerPixel);

// ---------------------------------------------------------------------------
// Loader (loader)

// File kind of a name: 1 PGM, 2 PPM, 3 EPGM, 4 EPPM, 5 TIFF, 6 RPM, -1 none.
int iImTypeOfName(const char *name);
int iReadIm(const char *name);

// ---------------------------------------------------------------------------
// PGM files (pgm)

int iReadPgmInfo(const char *name, int *width, int *height);
int iReadPgmIm(const char *name, int im);
int iWritePgmIm(const char *name, int im);

// ---------------------------------------------------------------------------
// PPM and RPM files (ppm, rpm)

// PPM ("P6", 8-bit R, G, B, maximum 255) and RPM ("R5", 32-bit float grey,
// third number 4) share the PGM header; their pixels are the last
// width x height x 3 (resp. 4) bytes of the file. The pixel readers fill an
// existing image: a colour integer image for PPM, a float grey one for RPM.
int iReadPpmInfo(const char *name, int *width, int *height);
int iReadPpmIm(const char *name, int im);
int iWritePpmIm(const char *name, int im);
int iReadRpmInfo(const char *name, int *width, int *height);
int iReadRpmIm(const char *name, int im);
int iWriteRpmIm(const char *name, int im);

// ---------------------------------------------------------------------------
// EPGM and EPPM files (nppm)

// 16-bit grey ("EPGM.G") and 16-bit R, G, B ("EPPM.I") files: three header
// lines, then raw little-endian samples from the data offset, the byte after
// the third newline. colourFlag is 0 when line 1 holds ".G", else 1.
int iReadNppmInfo(const char *name, int *width, int *height, int *offset, int *colourFlag);
// Fill a 16-bit grey (resp. colour) image from the data offset; pixels the
// file lacks are reported one line each and set to 0. The readers and writers
// refuse an image whose pixels are not 2 (resp. 6) bytes wide.
int iReadNpgmIm(const char *name, int im, int offset);
int iReadNppmIm(const char *name, int im, int offset);
int iWriteNpgmIm(const char *name, int im);
int iWriteNppmIm(const char *name, int im);

// ---------------------------------------------------------------------------
// TIFF files (tiff)

// What the loader takes from a TIFF file's directories. Allocated by
// ExtractTIFFImagedata, released by the caller with FreeTIFFImagedata.
struct TIFFImagedata {
  char *fileName;                // own copy of the name
  int width;                     // tag 256
  int height;                    // tag 257
  int pixelCount;                // width x height, or -1 when that does not fit in an int
  int stripOffset;               // tag 273: where the pixel data starts
  unsigned short bitsPerSample;  // tag 258
  short planarConfig;            // tag 284, 1 when absent
};

// The little-endian value of `length` bytes (1 to 4) at `offset` of the file;
// 0 when the file cannot be opened. A short read prints a line and keeps the
// bytes that were there.
int ReadHEX(const char *fileName, int offset, short length);
// Walks every directory of the chain, the last one holding a tag giving its
// value. Ends the program when width, height, bits per sample or strip offset
// is missing; returns null only when memory runs out.
TIFFImagedata *ExtractTIFFImagedata(const char *fileName);
void FreeTIFFImagedata(TIFFImagedata *data);
// Reads width x height 6-byte pixels from `offset` into a 16-bit colour image
// (any other image is refused); bytes the file lacks read as 0.
int iReadTiffIm(const char *fileName, int im, int offset);

// ---------------------------------------------------------------------------
// Clearing, copying and conversion (misce)



// ---------------------------------------------------------------------------
// Drawing (graphic)



#endif  // CORVANE_IMAGELIB_MIRELDA_H_
