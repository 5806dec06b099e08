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

// Process-wide colours: iClearColour starts all zero, iPenColour and
// iFillColour start white in every type (1.0 for float). Callers assign the
// members they want before drawing or clearing.
extern iColourSet iClearColour, iPenColour, iFillColour;

// Sets every pixel to the member of iClearColour for the image's type. The
// per-type workers are called by iClearIm. A row buffer that cannot be
// allocated is reported ("allocation error in <routine>") and nothing is written.
void iClearIm(int im);
void iClearPgmIm(int im);
void iClearRpmIm(int im);
void iClearPpmIm(int im);
void iClearEpgmIm(int im);
void iClearEppmIm(int im);

// Copies the top-left block common to both images, row by row from row 0
// (images that share pixels are allowed). 0, with nothing written, when the
// pixel sizes differ; 1 otherwise.
int iCopyIm(int src, int dst);

// Largest and smallest float sample; NaN samples are skipped.
void iMaxMinRealIm(int im, float *max, float *min);

// Float grey -> 8-bit grey: with `scaled`, the range maps onto 0..255
// (truncated; a constant image gives 0); without, samples are truncated and
// limited to 0..255. NaN gives 0. Writes only where the images overlap.
void rpm2pgm(int src, int *dst, int scaled);
// 8-bit grey -> float grey, where the images overlap.
void pgm2rpm(int src, int *dst);

// Maps a float image's range onto [0, 1]; a constant image becomes 0 and NaN
// samples stay NaN. iNormalizeIm does nothing to images without float samples.
void iNormalizeIm(int im);
void iNormalizeRealIm(int im);

// ---------------------------------------------------------------------------
// Drawing (graphic)
//
// Every primitive clips to the image: it sets exactly the pixels of the
// unclipped shape that lie inside. Outlines use iPenColour, fills iFillColour.

void iDot(int x, int y, int im);
// One pixel per step along the longer axis, both ends included; pixel i is
// offset ceil((i + 1) * d / D) - 1 along the shorter one (d, D: the pixel
// counts of the two axes), whichever end point comes first.
void iDrawLine(int x1, int y1, int x2, int y2, int im);
// The border of the rectangle with corners (x0, y0) and (x1, y1), any two
// opposite corners.
void iDrawRectangle(int x0, int y0, int x1, int y1, int im);
// Columns x0..x1 of rows y0..y1, inclusive; nothing when x1 < x0 or y1 < y0.
// The per-type workers are called by iFillRectangle.
void iFillRectangle(int x0, int y0, int x1, int y1, int im);
void iFillRectanglePgm(int x0, int y0, int x1, int y1, int im);
void iFillRectangleRpm(int x0, int y0, int x1, int y1, int im);
void iFillRectanglePpm(int x0, int y0, int x1, int y1, int im);
void iFillRectangleEpgm(int x0, int y0, int x1, int y1, int im);
void iFillRectangleEppm(int x0, int y0, int x1, int y1, int im);
// Axis-aligned ellipse centred on (xc, yc) with semi-axes rx (horizontal)
// and ry (vertical), traced with the midpoint scheme; a negative ry draws
// nothing. iFillEllipse draws in the fill colour and leaves iPenColour as it was.
void iDrawEllipse(int xc, int yc, int rx, int ry, int im);
void iFillEllipse(int xc, int yc, int rx, int ry, int im);

#endif  // CORVANE_IMAGELIB_MIRELDA_H_
