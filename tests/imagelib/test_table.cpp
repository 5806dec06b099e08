// The image table: creators, sub-images, release and their failure paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Drives the image table through its creators, iDefSubIm and iFreeIm, and checks the records left
// in iImTable after successes and refusals. expectFreeState spells out what a released slot looks
// like, and the kCreators rows let one test body run over five image types. The table is global,
// so slot numbers such as 0 and 1 in the expectations hold only if a test starts with an empty
// table and each loop round releases what it made. Injected allocation failures are global too and
// are switched off with failAllocationsFrom(0).
void expectFreeState(int im) {
  const iImRecord &r = iImTable[im];
  EXPECT_EQ(r.rows, nullptr);
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
  EXPECT_EQ(r.isColour, 0);
  EXPECT_EQ(r.isReal, 0);
  EXPECT_EQ(r.type, IM_PGM);
  EXPECT_EQ(r.bytesPerPixel, 1);
  EXPECT_EQ(r.isFree, 1);
  EXPECT_EQ(r.subImages, 0);
  EXPECT_EQ(r.parent, -1);
}

using TableTest = testsupport::ImageTableTest;

// One creator and the record fields it must set. The allocator is the name printed when memory
// runs out; types may share one, as pgm and epgm do.
struct CreatorCase {
  const char *name;
  int (*create)(int, int);
  int type, isColour, isReal, bytesPerPixel;
  const char *allocator;
};

const CreatorCase kCreators[] = {
    {"pgm", iNewPgmIm, IM_PGM, 0, 0, 1, "iPixImage"},
    {"rpm", iNewRpmIm, IM_RPM, 0, 1, 4, "iRealPixImage"},
    {"ppm", iNewPpmIm, IM_PPM, 1, 0, 3, "iTrixImage"},
    {"epgm", iNewEpgmIm, IM_EPGM, 0, 0, 2, "iPixImage"},
    {"eppm", iNewEppmIm, IM_EPPM, 1, 0, 6, "iTrixImage"},
};

TEST_F(TableTest, EachCreatorSetsItsTypeAndOwnsWritableRows) {
  for (const CreatorCase &c : kCreators) {
    SCOPED_TRACE(c.name);
    const int im = c.create(5, 2);
    // Slot 0 in every round, because the round before released its image and the lowest free slot
    // is taken first.
    ASSERT_EQ(im, 0);
    const iImRecord &r = iImTable[im];
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.isColour, c.isColour);
    EXPECT_EQ(r.isReal, c.isReal);
    EXPECT_EQ(r.bytesPerPixel, c.bytesPerPixel);
    EXPECT_EQ(r.isFree, 0);
    EXPECT_EQ(r.subImages, 0);
    EXPECT_EQ(r.parent, -1);
    ASSERT_NE(r.rows, nullptr);
    EXPECT_NE(r.rows[0], r.rows[1]);
    // Each row holds exactly width x bytesPerPixel bytes (ASan checks the bounds).
    for (int y = 0; y < 2; ++y) std::memset(r.rows[y], 7, 5 * c.bytesPerPixel);
    EXPECT_EQ(iFreeIm(im), 1);
    expectFreeState(im);
  }
}

TEST_F(TableTest, SlotsAreTakenLowestFirstAndReused) {
  EXPECT_EQ(iNewPgmIm(2, 2), 0);
  EXPECT_EQ(iNewPpmIm(2, 2), 1);
  EXPECT_EQ(iNewRpmIm(2, 2), 2);
  EXPECT_EQ(iCountIm(), 3);
  EXPECT_EQ(iFreeIm(0), 1);
  EXPECT_EQ(iCountIm(), 2);
  // Slots 1 and 2 are still live, so the freed slot 0 is taken again before slot 3, even for
  // another type.
  EXPECT_EQ(iNewEpgmIm(3, 3), 0);
}

TEST_F(TableTest, FullTableRefusesSilently) {
  for (int i = 0; i < MAX_IMAGES; ++i) ASSERT_EQ(iNewPgmIm(1, 1), i);
  EXPECT_EQ(iCountIm(), MAX_IMAGES);
  CaptureStdout();
  for (const CreatorCase &c : kCreators) EXPECT_EQ(c.create(4, 4), -1) << c.name;
  // A sub-image needs a slot of its own, so even a valid one-pixel rectangle in a live parent is
  // refused.
  EXPECT_EQ(iDefSubIm(0, 0, 0, 0, 0), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(iCountIm(), MAX_IMAGES);
}

TEST_F(TableTest, CreatorsRefuseSizesBelowOne) {
  // Zero and negative values appear in each dimension alone, so a check of only one of them would
  // be noticed.
  const int sizes[][2] = {{0, 3}, {3, 0}, {-1, 3}, {3, -5}, {0, 0}};
  for (const auto &s : sizes)
    for (const CreatorCase &c : kCreators) EXPECT_EQ(c.create(s[0], s[1]), -1) << c.name;
  EXPECT_EQ(iCountIm(), 0);
}

TEST_F(TableTest, FailedAllocationsPrintTheAllocatorAndLeaveTheSlotFree) {
  for (const CreatorCase &c : kCreators) {
    SCOPED_TRACE(c.name);
    // First block: the row-pointer array.
    mirelda_internal::failAllocationsFrom(1);
    CaptureStdout();
    // The printed number tells the stage: 1 when the row-pointer array fails, 2 when a row does.
    EXPECT_EQ(c.create(4, 3), -1);
    EXPECT_EQ(GetCapturedStdout(), std::string("allocation error 1 in ") + c.allocator + "\n");
    // Third block: the second row; the first row and the array are given back.
    mirelda_internal::failAllocationsFrom(3);
    CaptureStdout();
    EXPECT_EQ(c.create(4, 3), -1);
    EXPECT_EQ(GetCapturedStdout(), std::string("allocation error 2 in ") + c.allocator + "\n");
    mirelda_internal::failAllocationsFrom(0);
    EXPECT_EQ(iCountIm(), 0);
    // Both failed calls would have taken slot 0, the lowest in an empty table.
    expectFreeState(0);
  }
}

TEST_F(TableTest, SubImageSharesTheParentsPixels) {
  const int p = iNewPpmIm(8, 6);
  // Both corners are inclusive: x from 2 to 5 gives width 4, y from 3 to 4 gives height 2.
  const int s = iDefSubIm(p, 2, 3, 5, 4);
  ASSERT_EQ(s, 1);
  const iImRecord &sub = iImTable[s];
  EXPECT_EQ(sub.width, 4);
  EXPECT_EQ(sub.height, 2);
  // Row 0 of the sub-image is the parent's row 3, and column 2 starts 2 x 3 = 6 bytes into it.
  EXPECT_EQ(sub.rows[0], iImTable[p].rows[3] + 6);
  EXPECT_EQ(sub.rows[1], iImTable[p].rows[4] + 6);
  EXPECT_EQ(sub.type, IM_PPM);
  EXPECT_EQ(sub.isColour, 1);
  EXPECT_EQ(sub.bytesPerPixel, 3);
  EXPECT_EQ(sub.parent, p);
  EXPECT_EQ(iImTable[p].subImages, 1);

  sub.rows[1][3] = 99;  // pixel (1, 1) of the sub-image, red
  EXPECT_EQ(iImTable[p].rows[4][9], 99);

  // A sub-image of a sub-image points into the owner's rows and names its own parent.
  const int inner = iDefSubIm(s, 1, 1, 2, 1);
  ASSERT_EQ(inner, 2);
  // Pixel (1, 1) of the sub-image is (3, 4) of the owner, hence row 4 and 3 x 3 = 9 bytes.
  EXPECT_EQ(iImTable[inner].rows[0], iImTable[p].rows[4] + 9);
  EXPECT_EQ(iImTable[inner].parent, s);

  // An image with live sub-images is not released, so the order has to be innermost first: inner,
  // s, p. The refused calls leave the pixels readable.
  EXPECT_EQ(iFreeIm(p), 0);
  EXPECT_EQ(iFreeIm(s), 0);
  EXPECT_EQ(iImTable[p].rows[4][9], 99);
  EXPECT_EQ(iFreeIm(inner), 1);
  EXPECT_EQ(iFreeIm(s), 1);
  expectFreeState(s);
  EXPECT_EQ(iImTable[p].subImages, 0);
  EXPECT_EQ(iFreeIm(p), 1);
}

TEST_F(TableTest, SubImageOffsetsFollowThePixelSize) {
  for (const CreatorCase &c : kCreators) {
    SCOPED_TRACE(c.name);
    const int p = c.create(6, 4);
    const int s = iDefSubIm(p, 3, 1, 5, 2);
    ASSERT_GE(s, 0);
    // The same column 3 is 3 bytes into a pgm row, 12 into an rpm row and 18 into an eppm row.
    EXPECT_EQ(iImTable[s].rows[0], iImTable[p].rows[1] + 3 * c.bytesPerPixel);
    EXPECT_EQ(iImTable[s].isReal, c.isReal);
    EXPECT_EQ(iFreeIm(s), 1);
    EXPECT_EQ(iFreeIm(p), 1);
  }
}

TEST_F(TableTest, SubImageRefusesBadParentsAndRectangles) {
  const int p = iNewPgmIm(5, 4);
  struct Case {
    const char *what;
    int parent, x1, y1, x2, y2;
  };
  // Each row breaks one rule and is otherwise valid. The parent is 5 x 4, so its last pixel is (4,
  // 3), and x2 = 5 or y2 = 4 is one step outside.
  const Case cases[] = {
      {"free parent", 7, 0, 0, 1, 1},        {"parent index -1", -1, 0, 0, 1, 1},
      {"parent index 800", 800, 0, 0, 1, 1}, {"inverted x", p, 3, 0, 2, 1},
      {"inverted y", p, 0, 3, 1, 2},         {"x2 outside", p, 0, 0, 5, 1},
      {"y2 outside", p, 0, 0, 1, 4},         {"negative corner", p, -1, 0, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(iDefSubIm(c.parent, c.x1, c.y1, c.x2, c.y2), -1);
    EXPECT_EQ(iCountIm(), 1);
    EXPECT_EQ(iImTable[p].subImages, 0);
  }
  EXPECT_EQ(iDefSubIm(p, 4, 3, 4, 3), 1);  // the corner pixel alone is fine
}

TEST_F(TableTest, SubImageAllocationFailureNamesTheType) {
  // The number in the message follows the kind of parent: 1 for pgm and epgm, 2 for rpm, 3 for the
  // two colour types.
  const struct {
    int (*create)(int, int);
    const char *message;
  } cases[] = {
      {iNewPgmIm, "allocation error 1 in iDefSubIm\n"},
      {iNewEpgmIm, "allocation error 1 in iDefSubIm\n"},
      {iNewRpmIm, "allocation error 2 in iDefSubIm\n"},
      {iNewPpmIm, "allocation error 3 in iDefSubIm\n"},
      {iNewEppmIm, "allocation error 3 in iDefSubIm\n"},
  };
  for (const auto &c : cases) {
    const int p = c.create(3, 3);
    // Set only once the parent exists, so that the first block to fail is one iDefSubIm asks for.
    mirelda_internal::failAllocationsFrom(1);
    CaptureStdout();
    EXPECT_EQ(iDefSubIm(p, 0, 0, 1, 1), -1);
    EXPECT_EQ(GetCapturedStdout(), c.message);
    mirelda_internal::failAllocationsFrom(0);
    EXPECT_EQ(iImTable[p].subImages, 0);
    EXPECT_EQ(iCountIm(), 1);
    iFreeIm(p);
  }
}

TEST_F(TableTest, ReleaseRefusesWhatItCannotRelease) {
  EXPECT_EQ(iFreeIm(3), 0);
  expectFreeState(3);
  EXPECT_EQ(iFreeIm(-1), 0);
  EXPECT_EQ(iFreeIm(MAX_IMAGES), 0);
  const int im = iNewPgmIm(2, 2);
  EXPECT_EQ(iFreeIm(im), 1);
  EXPECT_EQ(iFreeIm(im), 0);
}

TEST_F(TableTest, UnknownTypesEndTheProgram) {
  const int p = iNewPgmIm(3, 3);
  iImTable[p].type = 4;
  EXPECT_EXIT_WITH_STDOUT(iDefSubIm(p, 0, 0, 1, 1),
                          HasSubstr("En iDefSubIm de ALLOC no he encontrado tipo de imagen...\n"));
  EXPECT_EXIT_WITH_STDOUT(iFreeIm(p),
                          HasSubstr("En iFreeIm de ALLOC no he encontrado tipo de imagen...\n"));
  // With type 4 left in place, a later iFreeIm of this image would end the test program itself.
  iImTable[p].type = IM_PGM;
}

TEST_F(TableTest, InitForgetsLiveImagesWithoutReleasingThem) {
  const int im = iNewPgmIm(4, 4);
  // Kept before the table is reset, since the record loses its pointer and the blocks could then
  // not be reached or freed.
  unsigned char **rows = iImTable[im].rows;
  rows[3][3] = 42;
  EXPECT_EQ(iInitImTable(), 1);
  EXPECT_EQ(iCountIm(), 0);
  expectFreeState(im);
  EXPECT_EQ(rows[3][3], 42);  // still allocated: nothing was freed
  for (int y = 0; y < 4; ++y) std::free(rows[y]);
  std::free(rows);
}

// Runs in a fresh process, so the table is as the program starts.
TEST(TableBeforeInit, NoSlotIsFree) {
  // In this style googletest runs the test binary again for the child, so no earlier test has
  // initialised the table there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Before initialisation the slots count as in use, so the creators find no room. The child
  // reports the verdict through its exit code.
  EXPECT_EXIT(
      std::exit(iCountIm() == MAX_IMAGES && iNewPgmIm(2, 2) == -1 && iNewEppmIm(1, 1) == -1 ? 0
                                                                                            : 1),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
