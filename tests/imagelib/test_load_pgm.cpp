// PGM reading and writing, the kind rule and the loader's PGM branch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testsupport::pgmFile;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// gtest builds a new fixture object for each test, so images and files of one test are not seen by
// the next.
class PgmTest : public testsupport::ImageTableTest {
 protected:
  // A w x h grey image whose pixel (x, y) is start + y * w + x.
  static int numberedImage(int w, int h, int start) {
    const int im = iNewPgmIm(w, h);
    // The pixels are set through the row pointers, without the reader that the tests check. The
    // cast would wrap above 255; the largest value asked for here is 80, in the 9 x 9 image from
    // 0.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        iImTable[im].rows[y][x] = static_cast<unsigned char>(start + y * w + x);
    return im;
  }

  // Counts in the same order as numberedImage, row after row, so numbered(9, 0) equals row 0 of a
  // 9 x 9 image from 0. It also supplies the pixels of the files.
  static std::vector<unsigned char> numbered(int n, int start) {
    std::vector<unsigned char> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(start + i);
    return v;
  }

  // Returns a copy, cut at the image's own width. y is not checked and must be below the height.
  static std::vector<unsigned char> row(int im, int y) {
    const iImRecord &r = iImTable[im];
    return std::vector<unsigned char>(r.rows[y], r.rows[y] + r.width);
  }

  TempDir dir;
};

TEST_F(PgmTest, WriteThenLoadGivesTheSameImage) {
  const int im = numberedImage(3, 2, 10);
  const std::string path = dir.file("b.pgm");
  // The rest of the test reads this file, so a failed write ends it here.
  ASSERT_EQ(iWritePgmIm(path.c_str(), im), 1);
  // The pixels 10 to 15 are 0a to 0f. The writer's comment line is compared too, so a change to
  // that text breaks this test; it also makes the load below step over a comment.
  EXPECT_EQ(readFile(path),
            std::string("P5\n# CREATOR: mirelda 1.0\n3 2\n255\n") + "\x0a\x0b\x0c\x0d\x0e\x0f");
  const int back = iReadIm(path.c_str());
  // The first image took slot 0, so the loaded one gets 1. ASSERT matters because a -1 would index
  // in front of the table.
  ASSERT_EQ(back, 1);
  EXPECT_EQ(iImTable[back].type, IM_PGM);
  EXPECT_EQ(iImTable[back].width, 3);
  EXPECT_EQ(iImTable[back].height, 2);
  EXPECT_EQ(row(back, 0), row(im, 0));
  EXPECT_EQ(row(back, 1), row(im, 1));
}

TEST_F(PgmTest, WriterRefusesColourAndFloatImages) {
  const int images[] = {iNewPpmIm(2, 2), iNewRpmIm(2, 2), iNewEppmIm(2, 2)};
  for (int im : images) {
    // Named after the slot, so that each image has its own path and the check for a missing file
    // cannot be misled by an earlier round.
    const std::string path = dir.file(std::to_string(im).append(".pgm"));
    EXPECT_EQ(iWritePgmIm(path.c_str(), im), 0);
    // The refusal has to come before the file is opened for writing, which would leave an empty
    // file behind.
    EXPECT_FALSE(testsupport::fileExists(path));
  }
  // The image is of the right kind this time, so the 0 comes from the folder that does not exist.
  EXPECT_EQ(iWritePgmIm(dir.file("no/such/folder.pgm").c_str(), iNewPgmIm(1, 1)), 0);
}

struct HeaderCase {
  const char *what;
  std::string bytes;
  // Width and height are checked on failure too: the reader sets them to 0 first and keeps what it
  // has read. A height of 2147483648 gives 0 with 4 and 0.
  int result, width, height;
};

TEST_F(PgmTest, HeaderReader) {
  const std::string px(12, '\0');
  // The two comments lie on either side of a limit: # and 177 letters make 178 characters before
  // the newline and are accepted; one x more makes 179 and the header is refused.
  const std::string comment178 = std::string(1, '#').append(177, 'c').append("\n");
  const std::string comment179 = std::string(1, '#').append(177, 'c').append("x\n");
  // The rest of the magic line is ignored, so numbers there do not count, and comments are
  // accepted before the dimensions but not after them. A negative width passes here; the loader
  // itself turns down sizes below 1.
  const HeaderCase cases[] = {
      {"plain", "P5\n4 3\n255\n" + px, 1, 4, 3},
      {"comments after the magic", "P5 whatever\n# one\n#two\n4 3\n255\n" + px, 1, 4, 3},
      {"numbers on several lines", "P5\n\n 4\n\t3\n\n255\n" + px, 1, 4, 3},
      {"numbers on one line after the magic", "P5\n4 3 255\n" + px, 1, 4, 3},
      {"comment of 178 characters", "P5\n" + comment178 + "4 3\n255\n" + px, 1, 4, 3},
      {"comment of 179 characters", "P5\n" + comment179 + "4 3\n255\n" + px, 0, 0, 0},
      {"maximum 65535", "P5\n4 3\n65535\n" + px, 0, 4, 3},
      {"maximum 15", "P5\n4 3\n15\n" + px, 0, 4, 3},
      {"numbers on the magic line", "P5 4 3 255\n" + px, 0, 0, 0},
      {"comment after the dimensions", "P5\n4 3\n# late\n255\n" + px, 0, 4, 3},
      {"wrong magic", "P6\n4 3\n255\n" + px, 0, 0, 0},
      {"empty file", "", 0, 0, 0},
      {"width overflows an int", "P5\n99999999999 3\n255\n" + px, 0, 0, 0},
      {"height overflows an int", "P5\n4 2147483648\n255\n" + px, 0, 4, 0},
      {"header ends early", "P5\n4", 0, 4, 0},
      {"negative width passes the header", "P5\n-4 3\n255\n", 1, -4, 3},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("h.pgm");
    writeFile(path, c.bytes);
    // No row expects -7, so a 0 afterwards proves that the reader wrote it.
    int w = -7, h = -7;
    EXPECT_EQ(iReadPgmInfo(path.c_str(), &w, &h), c.result);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
  // A file that cannot be opened must clear both values as well.
  int w = -7, h = -7;
  EXPECT_EQ(iReadPgmInfo(dir.file("missing.pgm").c_str(), &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

TEST_F(PgmTest, PixelsAreTheLastBytesOfTheFile) {
  const std::string path = dir.file("p.pgm");
  // Three extra bytes after the pixels: every pixel comes from three bytes later.
  std::string bytes = pgmFile(2, 2, numbered(4, 1)) + "\x05\x06\x07";
  // The pixel area is found by counting back from the end. The bytes after the header are 1 to 7,
  // and the last 2 * 2 = 4 of them are 4, 5, 6, 7.
  writeFile(path, bytes);
  const int im = iNewPgmIm(2, 2);
  EXPECT_EQ(iReadPgmIm(path.c_str(), im), 1);
  EXPECT_EQ(row(im, 0), (std::vector<unsigned char>{4, 5}));
  EXPECT_EQ(row(im, 1), (std::vector<unsigned char>{6, 7}));

  // Shorter than header plus pixels but at least 4 bytes: the first pixels are header bytes.
  writeFile(path, "P5\n2 2\n255\n\x09");
  // The file has 12 bytes, so reading starts at byte 8, inside the header's 255: the characters 5,
  // 5 and newline, then the one real pixel, 9.
  EXPECT_EQ(iReadPgmIm(path.c_str(), im), 1);
  EXPECT_EQ(row(im, 0), (std::vector<unsigned char>{'5', '5'}));
  EXPECT_EQ(row(im, 1), (std::vector<unsigned char>{'\n', 9}));
}

TEST_F(PgmTest, FileShorterThanItsPixelsLeavesTheImageAlone) {
  const std::string path = dir.file("s.pgm");
  // 9 * 9 = 81 pixel bytes are wanted and the whole file has 31, so there is no place to start
  // from, unlike the short file in the test above.
  writeFile(path, "P5\n9 9\n255\n" + std::string(20, '\1'));
  const int im = numberedImage(9, 9, 0);
  EXPECT_EQ(iReadPgmIm(path.c_str(), im), 0);
  // The file's pixels are all 1, so a row that still counts from 0 to 8 was not written to.
  EXPECT_EQ(row(im, 0), numbered(9, 0));
}

TEST_F(PgmTest, PartialReadsUseTheOverlap) {
  const std::string path = dir.file("f.pgm");
  writeFile(path, pgmFile(4, 3, numbered(12, 100)));

  // Into a narrower, taller image: its top-left 2 x 3 block, rows 3 and 4 untouched.
  const int narrow = numberedImage(2, 5, 0);
  EXPECT_EQ(iReadPgmIm(path.c_str(), narrow), 1);
  EXPECT_EQ(row(narrow, 0), (std::vector<unsigned char>{100, 101}));
  // Row 1 starts at 100 + 4 = 104: the reader steps by the width of the file, not of the image,
  // which would give 102.
  EXPECT_EQ(row(narrow, 1), (std::vector<unsigned char>{104, 105}));
  EXPECT_EQ(row(narrow, 2), (std::vector<unsigned char>{108, 109}));
  EXPECT_EQ(row(narrow, 3), (std::vector<unsigned char>{6, 7}));
  EXPECT_EQ(row(narrow, 4), (std::vector<unsigned char>{8, 9}));

  // Into a wider, shorter image: the pixels outside the file keep their values.
  const int wide = numberedImage(6, 2, 0);
  EXPECT_EQ(iReadPgmIm(path.c_str(), wide), 1);
  // Columns 4 and 5 lie beyond the file's width of 4 and keep the values the image was made with,
  // here 4 and 5, and 10 and 11 in the next row.
  EXPECT_EQ(row(wide, 0), (std::vector<unsigned char>{100, 101, 102, 103, 4, 5}));
  EXPECT_EQ(row(wide, 1), (std::vector<unsigned char>{104, 105, 106, 107, 10, 11}));
}

TEST_F(PgmTest, PixelReaderRefusesWrongImagesAndHeaders) {
  const std::string path = dir.file("r.pgm");
  // The file is good and the sizes agree, so the first two refusals rest on the kind of image
  // alone.
  writeFile(path, pgmFile(2, 2, numbered(4, 0)));
  EXPECT_EQ(iReadPgmIm(path.c_str(), iNewPpmIm(2, 2)), 0);
  EXPECT_EQ(iReadPgmIm(path.c_str(), iNewRpmIm(2, 2)), 0);
  EXPECT_EQ(iReadPgmIm(dir.file("missing.pgm").c_str(), iNewPgmIm(2, 2)), 0);
  // Eight bytes would be enough for 2 x 2 pixels of two bytes, so it is the maximum that is
  // refused and not the length.
  writeFile(path, "P5\n2 2\n65535\n" + std::string(8, '\0'));
  EXPECT_EQ(iReadPgmIm(path.c_str(), iNewPgmIm(2, 2)), 0);
  writeFile(path, "P5\n0 2\n255\n" + std::string(8, '\0'));
  EXPECT_EQ(iReadPgmIm(path.c_str(), iNewPgmIm(2, 2)), 0);
}

TEST(KindOfName, SearchesTheWholeNameInOrder) {
  const struct {
    const char *name;
    int kind;
  } cases[] = {
      {"b01.pgm", 1},     {"b01.PGM", -1}, {"scene.tiff", 5},      {"b01.pgm.bak", 1},
      {"b01.pgm.rpm", 1}, {"b01.epgm", 3}, {"b01.eppm", 4},        {"b01.ppm", 2},
      {"b01.tif", 5},     {"b01.rpm", 6},  {"run.rpm/b01.ppm", 2}, {"run.pgm/b01.ppm", 1},
      {"pgm", -1},        {"", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(iImTypeOfName(c.name), c.kind) << c.name;
}

TEST_F(PgmTest, LoaderMessages) {
  const std::string bad = dir.file("bad.pgm");
  const std::string shortFile = dir.file("short.pgm");
  const std::string zero = dir.file("zero.pgm");
  const std::string huge = dir.file("huge.pgm");
  // 4 * 3 pixels of two bytes are 24, so the file is complete and fails by its maximum.
  writeFile(bad, "P5\n4 3\n65535\n" + std::string(24, '\0'));
  writeFile(shortFile, "P5\n9 9\n255\n" + std::string(5, '\0'));
  writeFile(zero, "P5\n0 3\n255\n" + std::string(5, '\0'));
  writeFile(huge, "P5\n2000000000 2000000000\n255\n" + std::string(64, '\0'));
  const std::string folder = dir.file("folder.pgm");
  // The folder's name ends in .pgm, so it gets past the kind rule and fails at the header.
  std::filesystem::create_directory(folder);
  const struct {
    std::string path, message;
  } cases[] = {
      {dir.file("b01.PGM"),
       "\nSorry, Type (-1) not recognized  (Input file: " + dir.file("b01.PGM") + ")\n"},
      {dir.file("missing.pgm"),
       "Can't open image " + dir.file("missing.pgm") + "   (call 'iReadPgmInfo')\n"},
      {bad, "Can't open image " + bad + "   (call 'iReadPgmInfo')\n"},
      {zero, "Can't open image " + zero + "   (call 'iReadPgmInfo')\n"},
      {shortFile, "Can't open image " + shortFile + "   (call 'iReadPgmIm')\n"},
      // The header alone asks for 4 * 10^18 bytes: refused before anything is allocated.
      {huge, "Can't open image " + huge + "   (call 'iReadPgmIm')\n"},
      {folder, "Can't open image " + folder + "   (call 'iReadPgmInfo')\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    CaptureStdout();
    EXPECT_EQ(iReadIm(c.path.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), c.message);
    // This holds for the iReadPgmIm messages too: the length is compared with the header before an
    // image is created.
    EXPECT_EQ(iCountIm(), 0);
  }
}

TEST_F(PgmTest, LoaderSaysWhyNoImageCouldBeCreated) {
  const std::string path = dir.file("ok.pgm");
  writeFile(path, pgmFile(2, 2, numbered(4, 0)));

  // The failure is set to begin at the second allocation, so the creator has to back out half way;
  // the count below shows that it kept no slot.
  mirelda_internal::failAllocationsFrom(2);
  CaptureStdout();
  EXPECT_EQ(iReadIm(path.c_str()), -1);
  EXPECT_EQ(GetCapturedStdout(), "allocation error 2 in iPixImage\nCan't create image " + path +
                                     "   (not enough memory)\n");
  // The failure stays switched on until it is reset, and the loop below must be able to create
  // images.
  mirelda_internal::failAllocationsFrom(0);
  EXPECT_EQ(iCountIm(), 0);

  // Slots are handed out from 0 upwards, so a slot kept by the failed load would show at once as a
  // wrong number.
  for (int i = 0; i < MAX_IMAGES; ++i) ASSERT_EQ(iNewPgmIm(1, 1), i);
  CaptureStdout();
  EXPECT_EQ(iReadIm(path.c_str()), -1);
  EXPECT_EQ(GetCapturedStdout(), "Can't create image " + path + "   (the image table is full)\n");
}

}  // namespace
