// Drawing: dots, lines, rectangles and ellipses in the pen and fill colours.
//
// Every primitive computes its pixels over the whole plane and sets only
// those inside the image. Coordinates are carried in 64 bits (128 for the
// ellipse's decision values), which gives the same pixels as 32-bit
// arithmetic wherever that does not overflow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::allocBlock;

iColourSet iPenColour = {255, 65535, 1.0f, {255, 255, 255}, {65535, 65535, 65535}};
iColourSet iFillColour = {255, 65535, 1.0f, {255, 255, 255}, {65535, 65535, 65535}};

namespace {

bool isKnownType(int type) {
  return type == IM_PGM || type == IM_RPM || type == IM_PPM || type == IM_EPGM || type == IM_EPPM;
}

// The outline routines report a bad type as iDot does, at their first pixel,
// whether or not that pixel lies inside the image.
void requireDotType(const iImRecord &r) {
  if (!isKnownType(r.type)) {
    std::printf("En iDot de GRAPHIC no he encontrado tipo de imagen...\n");
    std::exit(-1);
  }
}

// Sets one pixel to the pen colour of the image's type, if it is inside.
void plot(const iImRecord &r, std::int64_t x, std::int64_t y) {
  requireDotType(r);
  if (x < 0 || y < 0 || x >= r.width || y >= r.height) return;
  unsigned char *row = r.rows[y];
  switch (r.type) {
    case IM_PGM:
      row[x] = iPenColour.pgm;
      break;
    case IM_RPM:
      std::memcpy(row + x * sizeof iPenColour.rpm, &iPenColour.rpm, sizeof iPenColour.rpm);
      break;
    case IM_PPM:
      std::memcpy(row + x * sizeof iPenColour.ppm, iPenColour.ppm, sizeof iPenColour.ppm);
      break;
    case IM_EPGM:
      std::memcpy(row + x * sizeof iPenColour.epgm, &iPenColour.epgm, sizeof iPenColour.epgm);
      break;
    default:  // IM_EPPM
      std::memcpy(row + x * sizeof iPenColour.eppm, iPenColour.eppm, sizeof iPenColour.eppm);
      break;
  }
}

// The pixels of the line are (S + i along the major axis, S + k along the
// minor one) for i = 0..D-1, where k is the smallest value with
// (i + 1) * d <= (k + 1) * D. Only the values of i whose major coordinate
// lies inside the image are visited, starting from the k of the first one,
// so a long line costs no more than the image is wide.
void drawLine(const iImRecord &r, std::int64_t x1, std::int64_t y1, std::int64_t x2,
              std::int64_t y2) {
  requireDotType(r);
  std::int64_t sx = x2, sy = y2, ex = x1, ey = y1;
  if (x1 < x2) {
    sx = x1;
    sy = y1;
    ex = x2;
    ey = y2;
  }
  const std::int64_t nx = ex - sx + 1;
  const std::int64_t ny = (ey >= sy ? ey - sy : sy - ey) + 1;
  const std::int64_t step = ey >= sy ? 1 : -1;
  const bool steep = ny > nx;
  const std::int64_t major = steep ? ny : nx;
  const std::int64_t minor = steep ? nx : ny;

  // Range [lo, hi) of i whose major coordinate is inside the image.
  std::int64_t lo, hi;
  if (!steep) {
    lo = -sx;
    hi = r.width - sx;
  } else if (step > 0) {
    lo = -sy;
    hi = r.height - sy;
  } else {
    lo = sy - r.height + 1;
    hi = sy + 1;
  }
  lo = std::max<std::int64_t>(lo, 0);
  hi = std::min(hi, major);
  if (lo >= hi) return;

  // slack = (k + 1) * D - i * d before step i: the accumulator's distance
  // below its threshold. It stays within [0, D], so nothing can overflow.
  // lo <= 2^31 and d <= 2^32 keep lo * d below 2^63.
  std::int64_t k = 0, slack = major;
  if (lo > 0) {
    const std::uint64_t done = static_cast<std::uint64_t>(lo) * static_cast<std::uint64_t>(minor);
    const std::uint64_t runs = (done + static_cast<std::uint64_t>(major) - 1) /
                               static_cast<std::uint64_t>(major);  // k + 1
    k = static_cast<std::int64_t>(runs) - 1;
    slack = static_cast<std::int64_t>(runs * static_cast<std::uint64_t>(major) - done);
  }
  for (std::int64_t i = lo; i < hi; ++i) {
    slack -= minor;
    if (slack < 0) {  // the accumulator passed its threshold (strictly)
      slack += major;
      ++k;
    }
    if (steep)
      plot(r, sx + k, sy + step * i);
    else
      plot(r, sx + i, sy + step * k);
  }
}

// Midpoint trace of the first quadrant of the ellipse; calls visit(x, y) for
// every traced offset, in order. Ties: d = 0 keeps y in the first region and
// keeps x in the second. The decision values grow like radius^3, so they are
// kept in 128 bits, exact for every int radius.
template <typename Visit>
void traceEllipse(int rx, int ry, Visit visit) {
  using Wide = __int128;
  const Wide a = static_cast<Wide>(rx) * rx;
  const Wide b = static_cast<Wide>(ry) * ry;
  Wide x = 0, y = ry;
  Wide d = b - a * ry + a / 4;
  Wide px = 0, py = 2 * a * ry;
  while (px < py) {
    visit(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
    if (d > 0) {
      --y;
      py -= 2 * a;
      d -= py;
    }
    ++x;
    px += 2 * b;
    d += b + px;
  }
  d += ((3 * (a - b)) / 2 - (px + py)) / 2;
  while (y >= 0) {
    visit(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
    if (d < 0) {
      ++x;
      px += 2 * b;
      d += px;
    }
    --y;
    py -= 2 * a;
    d += a - py;
  }
}

// Columns from..to of row y in the pen colour, cut to the image.
void plotSpan(const iImRecord &r, std::int64_t from, std::int64_t to, std::int64_t y) {
  requireDotType(r);
  if (y < 0 || y >= r.height) return;
  from = std::max<std::int64_t>(from, 0);
  to = std::min<std::int64_t>(to, static_cast<std::int64_t>(r.width) - 1);
  for (std::int64_t i = from; i <= to; ++i) plot(r, i, y);
}

// Fills the rectangle with `colour` through one row buffer copied into every
// row. The rectangle is cut to the image first, in pixels of the colour's
// size (the width, for the type the colour belongs to).
void fillRows(const char *name, int x0, int y0, int x1, int y1, int im, const void *colour,
              std::size_t size) {
  const iImRecord &r = iImTable[im];
  const std::int64_t rowPixels =
      static_cast<std::int64_t>(r.width) * r.bytesPerPixel / static_cast<std::int64_t>(size);
  const std::int64_t left = std::max(0, x0);
  const std::int64_t right = std::min<std::int64_t>(x1, rowPixels - 1);
  const int top = std::max(0, y0);
  const int bottom = std::min(y1, r.height - 1);
  if (left > right || top > bottom) return;
  const std::size_t pixels = static_cast<std::size_t>(right - left + 1);
  auto *buffer = static_cast<unsigned char *>(allocBlock(pixels * size));
  if (buffer == nullptr) {
    std::printf("allocation error in %s\n", name);
    return;
  }
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(buffer + i * size, colour, size);
  const std::size_t offset = static_cast<std::size_t>(left) * size;
  for (int y = top; y <= bottom; ++y) std::memcpy(r.rows[y] + offset, buffer, pixels * size);
  std::free(buffer);
}

}  // namespace

void iDot(int x, int y, int im) { plot(iImTable[im], x, y); }

void iDrawLine(int x1, int y1, int x2, int y2, int im) { drawLine(iImTable[im], x1, y1, x2, y2); }

void iDrawRectangle(int x0, int y0, int x1, int y1, int im) {
  iDrawLine(x0, y0, x1, y0, im);
  iDrawLine(x1, y0, x1, y1, im);
  iDrawLine(x1, y1, x0, y1, im);
  iDrawLine(x0, y1, x0, y0, im);
}

void iFillRectanglePgm(int x0, int y0, int x1, int y1, int im) {
  fillRows("iFillRectanglePgm", x0, y0, x1, y1, im, &iFillColour.pgm, sizeof iFillColour.pgm);
}
void iFillRectangleRpm(int x0, int y0, int x1, int y1, int im) {
  fillRows("iFillRectangleRpm", x0, y0, x1, y1, im, &iFillColour.rpm, sizeof iFillColour.rpm);
}
void iFillRectanglePpm(int x0, int y0, int x1, int y1, int im) {
  fillRows("iFillRectanglePpm", x0, y0, x1, y1, im, iFillColour.ppm, sizeof iFillColour.ppm);
}
void iFillRectangleEpgm(int x0, int y0, int x1, int y1, int im) {
  fillRows("iFillRectangleEpgm", x0, y0, x1, y1, im, &iFillColour.epgm, sizeof iFillColour.epgm);
}
void iFillRectangleEppm(int x0, int y0, int x1, int y1, int im) {
  fillRows("iFillRectangleEppm", x0, y0, x1, y1, im, iFillColour.eppm, sizeof iFillColour.eppm);
}

void iFillRectangle(int x0, int y0, int x1, int y1, int im) {
  switch (iImTable[im].type) {
    case IM_PGM:
      iFillRectanglePgm(x0, y0, x1, y1, im);
      break;
    case IM_RPM:
      iFillRectangleRpm(x0, y0, x1, y1, im);
      break;
    case IM_PPM:
      iFillRectanglePpm(x0, y0, x1, y1, im);
      break;
    case IM_EPGM:
      iFillRectangleEpgm(x0, y0, x1, y1, im);
      break;
    case IM_EPPM:
      iFillRectangleEppm(x0, y0, x1, y1, im);
      break;
    default:
      std::printf("En iFillRectangle de GRAPHIC no he encontrado tipo de imagen...\n");
      std::exit(-1);
  }
}

void iDrawEllipse(int xc, int yc, int rx, int ry, int im) {
  const iImRecord &r = iImTable[im];
  const std::int64_t cx = xc, cy = yc;
  traceEllipse(rx, ry, [&](std::int64_t x, std::int64_t y) {
    plot(r, cx + x, cy + y);
    plot(r, cx - x, cy + y);
    plot(r, cx + x, cy - y);
    plot(r, cx - x, cy - y);
  });
}

void iFillEllipse(int xc, int yc, int rx, int ry, int im) {
  const iImRecord &r = iImTable[im];
  const std::int64_t cx = xc, cy = yc;
  // The spans are drawn with the pen, which holds the fill colour meanwhile.
  const iColourSet saved = iPenColour;
  iPenColour = iFillColour;
  traceEllipse(rx, ry, [&](std::int64_t x, std::int64_t y) {
    plotSpan(r, cx - x, cx + x, cy + y);
    plotSpan(r, cx - x, cx + x, cy - y);
  });
  iPenColour = saved;
}
