// Drawing: dots, lines, rectangles and ellipses, their colours and clipping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"
#include "tests/imagelib/image_fixture.h"
#include "tests/support/test_support.h"

namespace {

using imagetest::colourSamples;
using imagetest::fillPattern;
using imagetest::imageBytes;
using imagetest::kTypes;
using imagetest::newImage;
using imagetest::samplesAt;
using imagetest::typeName;
using imagetest::zeroImage;
using ::testing::Eq;

using GraphicTest = testsupport::ImageTableTest;
using Point = std::pair<std::int64_t, std::int64_t>;  // x, y
using Points = std::set<Point>;

// The pixels of a zeroed 8-bit image that a drawing turned non-zero.
Points drawnPixels(int im) {
  Points p;
  const iImRecord &r = iImTable[im];
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      if (r.rows[y][x] != 0) p.insert({x, y});
  return p;
}

// Draws on a fresh zeroed w x h 8-bit image and returns what was set.
Points draw(int w, int h, const std::function<void(int)> &drawing) {
  // The image is zeroed first because drawnPixels counts each non-zero byte as drawn. The drawing
  // colour therefore needs a non-zero 8-bit value, or the result comes back empty.
  const int im = iNewPgmIm(w, h);
  zeroImage(im);
  drawing(im);
  Points p = drawnPixels(im);
  iFreeIm(im);
  return p;
}

// Bounds are half-open: with w = 9, column 8 stays and column 9 goes, as in the image itself.
Points clip(const Points &p, int w, int h) {
  Points in;
  for (const Point &q : p)
    if (q.first >= 0 && q.second >= 0 && q.first < w && q.second < h) in.insert(q);
  return in;
}

Points shifted(const Points &p, std::int64_t dx, std::int64_t dy) {
  Points out;
  for (const Point &q : p) out.insert({q.first + dx, q.second + dy});
  return out;
}

// The line as its steps describe it, unclipped: an accumulator and a
// threshold, one pixel per value of the major coordinate.
std::vector<Point> referenceLine(std::int64_t x1, std::int64_t y1, std::int64_t x2,
                                 std::int64_t y2) {
  // Stepping runs from the smaller x. Equal x values are swapped too, which is harmless: a
  // vertical line covers the same pixels from either end.
  if (!(x1 < x2)) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  // These are pixel counts, not differences, so a single point has nx = ny = 1 and still gives one
  // pixel. 64 bits are needed, as ends at INT_MIN and INT_MAX make a count of 2^32.
  const std::int64_t nx = x2 - x1 + 1, ny = (y2 >= y1 ? y2 - y1 : y1 - y2) + 1;
  const std::int64_t sy = y2 >= y1 ? 1 : -1;
  // On a tie x stays the major coordinate. With D equal to d the minor coordinate then steps on
  // each pixel but the first, which gives the exact diagonal.
  const bool steep = ny > nx;
  const std::int64_t D = steep ? ny : nx, d = steep ? nx : ny;
  std::int64_t acc = 0, thr = D, k = 0;
  std::vector<Point> p;
  for (std::int64_t i = 0; i < D; ++i) {
    acc += d;
    // The comparison is strict, so the minor coordinate makes d - 1 steps and ends on the far end
    // point. For (0,0) to (9,2), D = 10 and d = 3: acc runs 3, 6, 9, 12 and first passes 10 at i =
    // 3, then passes 20 with 21 at i = 6. The last value, 30, only equals the threshold, so the
    // runs are 3, 3 and 4.
    if (acc > thr) {
      thr += D;
      ++k;
    }
    p.push_back(steep ? Point{x1 + k, y1 + sy * i} : Point{x1 + i, y1 + sy * k});
  }
  return p;
}

// The traced first-quadrant offsets of the ellipse, computed in `Int`
// (int32_t gives the 32-bit arithmetic itself).
template <typename Int>
std::vector<Point> referenceOffsets(Int rx, Int ry) {
  // The radius rx enters only through its square, so its sign has no effect. A negative ry makes
  // both loops end at once and leaves the list empty.
  Int x = 0, y = ry, A = rx * rx, B = ry * ry;
  // Throughout the trace px equals 2 * B * x and py equals 2 * A * y, each updated together with
  // its coordinate. A / 4 is an integer division, and its truncation is part of the expected
  // result.
  Int d = B - A * ry + A / 4, px = 0, py = 2 * A * ry;
  std::vector<Point> p;
  // First region: x advances at each step and y drops only when d is above 0. For radii 3 and 2, d
  // starts at 4 - 18 + 2 = -12, then becomes 0 and 20, so (0,2), (1,2) and (2,2) are stored before
  // y falls to 1. With ry = 0, py is 0 and this loop is skipped.
  while (px < py) {
    p.push_back({x, y});
    if (d > 0) {
      --y;
      py -= 2 * A;
      d -= py;
    }
    ++x;
    px += 2 * B;
    d += B + px;
  }
  // Converts d for the second region, where y is the coordinate that always moves. Both divisions
  // truncate toward zero, so regrouping the expression could shift pixels. For radii 3 and 2 it
  // adds (7 - 42) / 2 = -17 to 30 and leaves 13.
  d += ((3 * (A - B)) / 2 - (px + py)) / 2;
  // The loop includes y = 0, so the trace reaches the horizontal axis. For radii 3 and 2 it adds
  // (3,1) and (3,0).
  while (y >= 0) {
    p.push_back({x, y});
    if (d < 0) {
      ++x;
      px += 2 * B;
      d += px;
    }
    --y;
    py -= 2 * A;
    d += A - py;
  }
  return p;
}

// The pixels an outline or a fill sets from its traced offsets, inside a
// w x h image.
Points outlineFrom(const std::vector<Point> &offsets, std::int64_t xc, std::int64_t yc,
                   std::int64_t w, std::int64_t h) {
  // Each offset is mirrored into the four quadrants. Offsets on an axis give the same pixel twice,
  // and the set merges them.
  Points p;
  for (const auto &[x, y] : offsets)
    for (const Point &q : {Point{xc + x, yc + y}, Point{xc - x, yc + y}, Point{xc + x, yc - y},
                           Point{xc - x, yc - y}})
      if (q.first >= 0 && q.second >= 0 && q.first < w && q.second < h) p.insert(q);
  return p;
}

Points filledFrom(const std::vector<Point> &offsets, std::int64_t xc, std::int64_t yc,
                  std::int64_t w, std::int64_t h) {
  Points p;
  // Several offsets can share a row with different x. Their spans all start from the centre
  // column, so the union is simply the widest one.
  for (const auto &[x, y] : offsets)
    for (std::int64_t row : {yc + y, yc - y}) {
      if (row < 0 || row >= h) continue;
      // The span is cut to the image before the loop, so a radius of 300000 costs no more than the
      // image width per offset.
      for (std::int64_t i = std::max<std::int64_t>(xc - x, 0); i <= std::min(xc + x, w - 1); ++i)
        p.insert({i, row});
    }
  return p;
}

// Large drawings are compared as masks (1 where a pixel is set).
std::vector<unsigned char> drawnMask(int w, int h, const std::function<void(int)> &drawing) {
  const int im = iNewPgmIm(w, h);
  zeroImage(im);
  drawing(im);
  // An 8-bit image has one byte per pixel and the rows are joined without gaps, so pixel (x, y)
  // lands at y * w + x, the layout expectedMask uses.
  std::vector<unsigned char> mask = imageBytes(im);
  // Reduces the stored colour to 0 or 1, so that the mask can be compared with expectedMask
  // whatever the pen or fill value was.
  for (unsigned char &m : mask) m = m != 0;
  iFreeIm(im);
  return mask;
}

std::vector<unsigned char> expectedMask(const std::vector<Point> &offsets, int xc, int yc, int w,
                                        int h, bool filled) {
  std::vector<unsigned char> mask(static_cast<std::size_t>(w) * h, 0);
  auto set = [&](std::int64_t x, std::int64_t y) {
    if (x >= 0 && y >= 0 && x < w && y < h) mask[y * w + x] = 1;
  };
  for (const auto &[x, y] : offsets) {
    if (filled) {
      // Spans are walked in full and bounds are checked per pixel in set, unlike in filledFrom.
      // That suits ellipses about as large as the image, not radii far beyond it.
      for (std::int64_t i = xc - x; i <= xc + x; ++i) {
        set(i, yc + y);
        set(i, yc - y);
      }
    } else {
      set(xc + x, yc + y);
      set(xc - x, yc + y);
      set(xc + x, yc - y);
      set(xc - x, yc - y);
    }
  }
  return mask;
}

// Compares field by field through the samples of each image type, so all five members of the
// colour set take part and padding bytes do not.
bool sameColours(const iColourSet &a, const iColourSet &b) {
  for (int type : kTypes)
    if (colourSamples(a, type) != colourSamples(b, type)) return false;
  return true;
}

// Other tests here overwrite these two globals without putting them back, so this test relies on
// starting from the initial colours. The drawing helpers also need them non-zero.
TEST_F(GraphicTest, PenAndFillColoursStartWhite) {
  for (const iColourSet *c : {&iPenColour, &iFillColour}) {
    EXPECT_EQ(c->pgm, 255);
    EXPECT_EQ(c->epgm, 65535);
    EXPECT_EQ(c->rpm, 1.0f);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(c->ppm[k], 255);
      EXPECT_EQ(c->eppm[k], 65535);
    }
  }
}

TEST_F(GraphicTest, DotStoresThePenColourOfTheImageType) {
  // Each field and each component has its own value, so a routine that took the wrong one would be
  // noticed. The negative float also shows that the value is stored without clamping to 0.
  iPenColour = {77, 0xBEEF, -0.25f, {10, 20, 30}, {0x1111, 0x2222, 0x3333}};
  for (int type : kTypes) {
    SCOPED_TRACE(typeName(type));
    const int im = newImage(type, 5, 3);
    // A twin with the same pattern supplies the expected value of each pixel the dot must leave
    // alone.
    const int before = newImage(type, 5, 3);
    fillPattern(im);
    fillPattern(before);
    iDot(3, 1, im);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(samplesAt(im, x, y),
                  x == 3 && y == 1 ? colourSamples(iPenColour, type) : samplesAt(before, x, y))
            << x << "," << y;
    // Checks the component order on the raw bytes, without samplesAt: pixel 3 of a row begins at
    // byte 3 * 3 = 9.
    if (type == IM_PPM) {
      const unsigned char *row = iImTable[im].rows[1];
      EXPECT_EQ(row[9], 10);
      EXPECT_EQ(row[10], 20);
      EXPECT_EQ(row[11], 30);
    }
    iFreeIm(im);
    iFreeIm(before);
  }
}

// Every outline routine reaches iDot's message at its first pixel, even when
// that pixel is outside the image; the filled rectangle has its own.
TEST_F(GraphicTest, DrawingRefusesAnUnknownType) {
  const std::string dotMessage = "En iDot de GRAPHIC no he encontrado tipo de imagen...\n";
  const int im = iNewPgmIm(4, 4);
  for (int type : {0, 4, 7}) {
    SCOPED_TRACE(type);
    // Only the type in the record changes; the image keeps its 8-bit storage. Eq requires the
    // captured output to be the message alone, printed once.
    iImTable[im].type = type;
    EXPECT_EXIT_WITH_STDOUT(iDot(1, 1, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(iDot(-5, 9, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(iDrawLine(0, 0, 3, 2, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(iDrawLine(-9, -9, -5, -2, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(iDrawRectangle(0, 0, 2, 2, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(iDrawEllipse(1, 1, 1, 1, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(iFillEllipse(1, 1, 1, 1, im), Eq(dotMessage));
    EXPECT_EXIT_WITH_STDOUT(
        iFillRectangle(0, 0, 1, 1, im),
        Eq("En iFillRectangle de GRAPHIC no he encontrado tipo de imagen...\n"));
  }
  // The loop leaves 7 in the record, so the real type is put back before anything after the test
  // reads the image table.
  iImTable[im].type = IM_PGM;
}

// Direction matters because runs are not symmetric. From (0,0) to (4,1) the runs are 2 and 3
// pixels; stepping from the other end would give pixel (2,0) instead of (2,1). Each case is
// therefore drawn both ways against one expected set.
TEST_F(GraphicTest, LinesFollowTheRunRuleWhicheverEndComesFirst) {
  struct Case {
    int x1, y1, x2, y2;
    Points expected;
  } cases[] = {
      {0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}}},
      {0, 4, 1, 0, {{0, 4}, {0, 3}, {1, 2}, {1, 1}, {1, 0}}},
      {0, 0, 1, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}}},
      // Runs 3, 3, 4 (Bresenham gives 3, 4, 3).
      {0,
       0,
       9,
       2,
       {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}, {8, 2}, {9, 2}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {0, 3, 3, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
      {6, 3, 6, 3, {{6, 3}}},
      {2, 5, 2, 1, {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}}},
      {1, 6, 5, 6, {{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}}},
      {0,
       7,
       9,
       5,
       {{0, 7}, {1, 7}, {2, 7}, {3, 6}, {4, 6}, {5, 6}, {6, 5}, {7, 5}, {8, 5}, {9, 5}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.x1, c.y1, c.x2, c.y2}));
    EXPECT_EQ(draw(12, 8, [&](int im) { iDrawLine(c.x1, c.y1, c.x2, c.y2, im); }), c.expected);
    EXPECT_EQ(draw(12, 8, [&](int im) { iDrawLine(c.x2, c.y2, c.x1, c.y1, im); }), c.expected);
  }
}

TEST_F(GraphicTest, LinesMatchTheirStepsOverRandomEndPoints) {
  // A new seed is taken on each run and shown with a failure, so that the failing sequence can be
  // repeated by fixing it here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> xs(0, 39), ys(0, 29);
  for (int n = 0; n < 300; ++n) {
    const int x1 = xs(rng), y1 = ys(rng), x2 = xs(rng), y2 = ys(rng);
    const std::vector<Point> steps = referenceLine(x1, y1, x2, y2);
    const Points expected(steps.begin(), steps.end());
    // Checks the reference itself: the major coordinate changes at each step, so no two steps may
    // fall on the same pixel.
    ASSERT_EQ(expected.size(), steps.size()) << "one pixel per major coordinate";
    ASSERT_EQ(draw(40, 30, [&](int im) { iDrawLine(x1, y1, x2, y2, im); }), expected)
        << x1 << "," << y1 << " -> " << x2 << "," << y2;
  }
}

// End points at the ends of the int range: the pixels inside follow from
// the run lengths (the minor coordinate steps at i = 2^31, that is at 0), and
// drawing them costs no more than the image is wide.
TEST_F(GraphicTest, LinesWithFarEndPointsClipExactly) {
  // The expected sets are written out by hand, since referenceLine would have to store up to 2^32
  // points for these ends.
  const int w = 6, h = 4;
  auto row = [&](int y) {
    Points p;
    for (int x = 0; x < w; ++x) p.insert({x, y});
    return p;
  };
  auto column = [&](int x) {
    Points p;
    for (int y = 0; y < h; ++y) p.insert({x, y});
    return p;
  };
  Points diagonal;
  for (int t = 0; t < h; ++t) diagonal.insert({t, t});
  // The direction of y decides the column cases. Going down from INT_MAX, step 2^31 is reached at
  // y = -1, so rows 0 and above still have x = 0; going up from INT_MIN it is reached at y = 0, so
  // they have x = 1. The last two cases miss the image altogether.
  struct Case {
    int x1, y1, x2, y2;
    Points expected;
  } cases[] = {
      {INT_MIN, 0, INT_MAX, 1, row(1)},
      {INT_MIN, 1, INT_MAX, 0, row(0)},
      {INT_MAX, 2, INT_MIN, 1, row(2)},
      {0, INT_MIN, 1, INT_MAX, column(1)},
      {0, INT_MAX, 1, INT_MIN, column(0)},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, diagonal},
      {INT_MIN, 3, -1, 3, {}},
      {-7, -1000, 1000000000, -1000, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.x1, c.y1, c.x2, c.y2}));
    EXPECT_EQ(draw(w, h, [&](int im) { iDrawLine(c.x1, c.y1, c.x2, c.y2, im); }), c.expected);
  }
}

TEST_F(GraphicTest, RectangleOutlineIsTheBorderFromAnyTwoOppositeCorners) {
  // Expects ordered corners; reversed ones would give an empty set. The cases therefore pass the
  // sorted corners here, whichever pair the routine gets.
  auto border = [](int x0, int y0, int x1, int y1) {
    Points p;
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y)
        if (x == x0 || x == x1 || y == y0 || y == y1) p.insert({x, y});
    return p;
  };
  struct Case {
    int x0, y0, x1, y1;
    Points expected;
  } cases[] = {
      {1, 1, 4, 3, border(1, 1, 4, 3)}, {4, 3, 1, 1, border(1, 1, 4, 3)},
      {4, 1, 1, 3, border(1, 1, 4, 3)}, {1, 3, 4, 1, border(1, 1, 4, 3)},
      {2, 2, 2, 2, {{2, 2}}},           {0, 2, 5, 2, border(0, 2, 5, 2)},
      {0, 0, 7, 5, border(0, 0, 7, 5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.x0, c.y0, c.x1, c.y1}));
    EXPECT_EQ(draw(8, 6, [&](int im) { iDrawRectangle(c.x0, c.y0, c.x1, c.y1, im); }), c.expected);
  }
}

TEST_F(GraphicTest, FilledRectangleCoversBothBoundsAndIsNotReordered) {
  auto block = [](int x0, int y0, int x1, int y1) {
    Points p;
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y) p.insert({x, y});
    return p;
  };
  // Reversed bounds mean an empty rectangle, unlike for the outline. Column 8 is the first one
  // outside the image, so {8, 0, 9, 5} sets nothing. In the INT_MIN to INT_MAX case the width does
  // not fit in an int, so the bounds have to be clipped before any size is computed.
  struct Case {
    int x0, y0, x1, y1;
    Points expected;
  } cases[] = {
      {1, 2, 3, 2, {{1, 2}, {2, 2}, {3, 2}}},
      {0, 0, 7, 5, block(0, 0, 7, 5)},
      {2, 1, 2, 4, block(2, 1, 2, 4)},
      {1, 3, 3, 2, {}},  // y1 < y0
      {3, 1, 1, 2, {}},  // x1 < x0
      {-3, -2, 1, 1, block(0, 0, 1, 1)},
      {6, 4, 30, 30, block(6, 4, 7, 5)},
      {8, 0, 9, 5, {}},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, block(0, 0, 7, 5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.x0, c.y0, c.x1, c.y1}));
    EXPECT_EQ(draw(8, 6, [&](int im) { iFillRectangle(c.x0, c.y0, c.x1, c.y1, im); }), c.expected);
  }
}

TEST_F(GraphicTest, FilledRectangleUsesTheFillColourOfEveryType) {
  iFillColour = {9, 0xCAFE, 3.75f, {1, 2, 3}, {0x0A0B, 0x0C0D, 0x0E0F}};
  for (int type : kTypes) {
    SCOPED_TRACE(typeName(type));
    const int im = newImage(type, 6, 4);
    const int before = newImage(type, 6, 4);
    fillPattern(im);
    fillPattern(before);
    iFillRectangle(1, 1, 4, 2, im);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        // Both bounds are inclusive: columns 1 to 4 and rows 1 to 2 make 8 of the 24 pixels.
        const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 2;
        EXPECT_EQ(samplesAt(im, x, y),
                  inside ? colourSamples(iFillColour, type) : samplesAt(before, x, y))
            << x << "," << y;
      }
    iFreeIm(im);
    iFreeIm(before);
  }
}

// One row buffer per filled rectangle: with one allocation left the fill
// works and the next one says so and writes nothing.
TEST_F(GraphicTest, FilledRectangleWithoutARowBufferReportsAndWritesNothing) {
  for (int type : kTypes) {
    SCOPED_TRACE(typeName(type));
    const int im = newImage(type, 5, 4);
    fillPattern(im);
    // Set only after newImage, so that creating the image does not use up the one allocation that
    // may succeed.
    mirelda_internal::failAllocationsFrom(2);
    iFillRectangle(0, 0, 4, 3, im);
    EXPECT_EQ(samplesAt(im, 4, 3), colourSamples(iFillColour, type));
    // The first fill covered the whole image in the fill colour, which would hide a stray write by
    // the second. A fresh pattern makes such a write visible.
    fillPattern(im, 5);
    const std::vector<unsigned char> before = imageBytes(im);
    testing::internal::CaptureStdout();
    iFillRectangle(1, 1, 2, 2, im);
    // The message ends in the type's name, for example iFillRectanglePgm, so the strings in
    // typeName are part of this expectation.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("allocation error in iFillRectangle") + typeName(type) + "\n");
    EXPECT_EQ(imageBytes(im), before);
    // Ends the forced failures before the next type's newImage needs memory.
    mirelda_internal::failAllocationsFrom(0);
    iFreeIm(im);
  }
}

TEST_F(GraphicTest, EllipsesTraceTheGivenOffsets) {
  // The offsets are written by hand, independently of referenceOffsets. With ry = 0 only the
  // centre is drawn, even for rx = 6, and a negative ry draws nothing, while a negative rx acts
  // like its positive value.
  struct Case {
    int rx, ry;
    std::vector<Point> offsets;
  } cases[] = {
      {3, 2, {{0, 2}, {1, 2}, {2, 2}, {3, 1}, {3, 0}}},
      {-3, 2, {{0, 2}, {1, 2}, {2, 2}, {3, 1}, {3, 0}}},
      {5, 3, {{0, 3}, {1, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 1}, {5, 0}}},
      {4, 4, {{0, 4}, {1, 4}, {2, 3}, {3, 3}, {3, 2}, {4, 1}, {4, 0}}},
      {1, 1, {{0, 1}, {1, 1}, {1, 0}}},
      {0, 3, {{0, 3}, {0, 2}, {0, 1}, {0, 0}}},
      {6, 0, {{0, 0}}},
      {0, 0, {{0, 0}}},
      {2, -1, {}},
  };
  // With this centre a 17 x 15 image has 8 columns and 7 rows on each side, so none of the cases
  // is clipped.
  const int xc = 8, yc = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE("rx " + std::to_string(c.rx) + " ry " + std::to_string(c.ry));
    EXPECT_EQ(draw(17, 15, [&](int im) { iDrawEllipse(xc, yc, c.rx, c.ry, im); }),
              outlineFrom(c.offsets, xc, yc, 17, 15));
    EXPECT_EQ(draw(17, 15, [&](int im) { iFillEllipse(xc, yc, c.rx, c.ry, im); }),
              filledFrom(c.offsets, xc, yc, 17, 15));
  }
}

TEST_F(GraphicTest, EllipseFigures) {
  // The offsets (0,2) and (3,0) lie on an axis and give 2 pixels each; (1,2), (2,2) and (3,1) give
  // 4 each, which makes 16.
  EXPECT_EQ(draw(9, 9, [](int im) { iDrawEllipse(4, 4, 3, 2, im); }).size(), 16u);
  Points rows;
  for (int x = 2; x <= 6; ++x) rows.insert({{x, 2}, {x, 6}});
  for (int x = 1; x <= 7; ++x) rows.insert({{x, 3}, {x, 4}, {x, 5}});
  EXPECT_EQ(draw(9, 9, [](int im) { iFillEllipse(4, 4, 3, 2, im); }), rows);

  // With both radii 1 the trace includes the corner offset (1,1), so the outline is the full ring
  // of 8 pixels around the centre and the fill is the 3 x 3 block.
  Points ring, block;
  for (int x = 1; x <= 3; ++x)
    for (int y = 1; y <= 3; ++y) {
      block.insert({x, y});
      if (x != 2 || y != 2) ring.insert({x, y});
    }
  EXPECT_EQ(draw(5, 5, [](int im) { iDrawEllipse(2, 2, 1, 1, im); }), ring);
  EXPECT_EQ(draw(5, 5, [](int im) { iFillEllipse(2, 2, 1, 1, im); }), block);
}

// The wider arithmetic gives the pixels of the 32-bit computation wherever
// that does not overflow (both radii up to 900).
TEST_F(GraphicTest, EllipsesMatchTheirThirtyTwoBitSteps) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> radius(0, 60);
  // (3, 2) and (6, 5) meet d = 0 in the first and in the second region.
  std::vector<std::pair<int, int>> radii = {{3, 2},   {6, 5},     {900, 900}, {900, 1},
                                            {1, 900}, {900, 437}, {2, 613}};
  for (int n = 0; n < 60; ++n) radii.push_back({radius(rng), radius(rng)});
  for (const auto &[rx, ry] : radii) {
    SCOPED_TRACE("rx " + std::to_string(rx) + " ry " + std::to_string(ry));
    // The radii are limited because signed overflow is undefined. For 900 and 900, px + py reaches
    // about 2,060,000,000 where the regions meet, close to the limit of 2,147,483,647, so larger
    // radii need the 64-bit form.
    const std::vector<Point> offsets = referenceOffsets<std::int32_t>(rx, ry);
    // The image just holds the ellipse, with its centre at (rx, ry). At radius 900 that is 1801 x
    // 1801 pixels, which is why masks are used here instead of sets of points.
    const int w = 2 * rx + 1, h = 2 * ry + 1;
    // The centre equals the radii, so xc and yc serve as both in the calls below. They are plain
    // copies because a C++17 lambda cannot capture the structured bindings rx and ry.
    const int xc = rx, yc = ry;
    ASSERT_TRUE(drawnMask(w, h, [&](int im) { iDrawEllipse(xc, yc, xc, yc, im); }) ==
                expectedMask(offsets, xc, yc, w, h, false));
    ASSERT_TRUE(drawnMask(w, h, [&](int im) { iFillEllipse(xc, yc, xc, yc, im); }) ==
                expectedMask(offsets, xc, yc, w, h, true));
  }
}

// Radii far past the 32-bit range: the part inside a small image is the
// in-image part of the trace computed in 64 bits.
TEST_F(GraphicTest, LargeEllipsesClipExactly) {
  const int w = 9, h = 6;
  // Each ellipse only grazes the image: the first with its top at row 0, the second with its
  // rightmost point at column -150000 + 150003 = 3, and the third as a very flat shape whose ends
  // lie far outside.
  struct Case {
    int xc, yc, rx, ry;
  } cases[] = {{4, 100000, 100000, 100000}, {-150000, 3, 150003, 70000}, {4, 2, 300000, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.xc, c.yc, c.rx, c.ry}));
    const std::vector<Point> offsets = referenceOffsets<std::int64_t>(c.rx, c.ry);
    const Points outline = outlineFrom(offsets, c.xc, c.yc, w, h);
    // Without this, a case that missed the image would pass by comparing two empty sets.
    ASSERT_FALSE(outline.empty()) << "the case should cross the image";
    EXPECT_EQ(draw(w, h, [&](int im) { iDrawEllipse(c.xc, c.yc, c.rx, c.ry, im); }), outline);
    const Points filled = filledFrom(offsets, c.xc, c.yc, w, h);
    EXPECT_EQ(draw(w, h, [&](int im) { iFillEllipse(c.xc, c.yc, c.rx, c.ry, im); }), filled);
  }
}

// A primitive drawn partly outside a small image sets exactly the in-image
// part of what it sets inside a larger image, offset.
TEST_F(GraphicTest, ClippedDrawingIsTheInImagePartOfTheWholeDrawing) {
  using Primitive = void (*)(int, int, int, int, int);
  // The five routines share one signature, four ints and then the image, so one pointer type
  // serves them all.
  struct Kind {
    const char *name;
    Primitive draw;
    bool ellipse;  // arguments are centre and radii
  } kinds[] = {
      {"line", iDrawLine, false},
      {"rectangle", iDrawRectangle, false},
      {"filled rectangle", iFillRectangle, false},
      {"ellipse", iDrawEllipse, true},
      {"filled ellipse", iFillEllipse, true},
  };
  // The margin must hold whatever the random ranges can produce. Corners reach from -30 to 38 and
  // ellipses from -10 - 25 = -35 to 18 + 25 = 43, so with 40 added everything lies between 5 and
  // 83, inside the 89 x 87 image.
  const int w = 9, h = 7, margin = 40;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> corner(-30, 38), centre(-10, 18), radius(-2, 25);
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    for (int n = 0; n < 150; ++n) {
      int a, b, c, d;
      if (k.ellipse) {
        a = centre(rng), b = centre(rng), c = radius(rng), d = radius(rng);
      } else {
        a = corner(rng), b = corner(rng), c = corner(rng), d = corner(rng);
        // A filled rectangle with reversed corners sets nothing, so every third case is put in
        // order to make sure that real fills are compared as well.
        if (n % 3 == 0 && a > c) std::swap(a, c);  // mostly proper rectangles for the fill
        if (n % 3 == 0 && b > d) std::swap(b, d);
      }
      const bool centred = k.ellipse;
      const Points whole = draw(w + 2 * margin, h + 2 * margin, [&](int im) {
        // Only positions move by the margin. For an ellipse c and d are radii and must stay as
        // they are.
        if (centred)
          k.draw(a + margin, b + margin, c, d, im);
        else
          k.draw(a + margin, b + margin, c + margin, d + margin, im);
      });
      // Moving back by the margin brings pixel (40, 40) of the large image to (0, 0), and the clip
      // then keeps what the small image can show.
      const Points expected = clip(shifted(whole, -margin, -margin), w, h);
      ASSERT_EQ(draw(w, h, [&](int im) { k.draw(a, b, c, d, im); }), expected)
          << a << " " << b << " " << c << " " << d;
    }
  }
}

TEST_F(GraphicTest, FilledEllipseDrawsInTheFillColourAndRestoresThePen) {
  iPenColour = {10, 1000, 0.5f, {1, 2, 3}, {4, 5, 6}};
  iFillColour = {200, 2000, 0.75f, {7, 8, 9}, {10, 11, 12}};
  // A copy taken before any fill, so that a pen left in the fill colour would differ from it.
  const iColourSet pen = iPenColour;
  for (int type : kTypes) {
    SCOPED_TRACE(typeName(type));
    const int im = newImage(type, 7, 7);
    iFillEllipse(3, 3, 2, 2, im);
    EXPECT_EQ(samplesAt(im, 3, 3), colourSamples(iFillColour, type));
    // The leftmost pixel of the ellipse, from offset (2,0), so the colour is checked at the edge
    // as well as at the centre.
    EXPECT_EQ(samplesAt(im, 1, 3), colourSamples(iFillColour, type));
    EXPECT_TRUE(sameColours(iPenColour, pen)) << "the pen is restored";
    // Draws over a pixel that was just filled, which shows that the restored pen is the one later
    // drawing uses.
    iDot(3, 3, im);
    EXPECT_EQ(samplesAt(im, 3, 3), colourSamples(pen, type));
    iFreeIm(im);
  }
}

}  // namespace
