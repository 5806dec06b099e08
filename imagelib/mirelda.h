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



// ---------------------------------------------------------------------------
// EPGM and EPPM files (nppm)



// ---------------------------------------------------------------------------
// TIFF files (tiff)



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
