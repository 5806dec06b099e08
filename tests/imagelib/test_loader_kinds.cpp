// The loader's branches for PPM, RPM, EPGM, EPPM and TIFF files: round trips
// through each kind's writer, the messages of every branch, and the guard
// that creates no image the file cannot fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"
#include "tests/imagelib/format_files.h"
#include "tests/support/test_support.h"

using formatfiles::byteRamp;
using formatfiles::captureStdout;
using formatfiles::imageBytes;
using formatfiles::setImageBytes;
using formatfiles::tiffRgb16;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The creator and writer are held as function pointers, so one test body serves all kinds. The
// name ends up in the gtest test name and must be unique and made of letters, digits or
// underscores.
struct WritableKind {
  const char *name;
  // The loader picks its branch by the suffix, so it has to agree with the writer in the same row.
  const char *fileName;
  int (*create)(int, int);
  int (*write)(const char *, int);
  // bytesPerPixel sets how much data the test prepares: 5 * 3 * 6 = 90 bytes for EPPM, 15 for PGM.
  int type, bytesPerPixel;
  const char *loadPrints;  // what loading a 5 x 3 file prints
};

const WritableKind kWritable[] = {
    {"PGM", "w.pgm", iNewPgmIm, iWritePgmIm, IM_PGM, 1, ""},
    {"PPM", "w.ppm", iNewPpmIm, iWritePpmIm, IM_PPM, 3, ""},
    {"RPM", "w.rpm", iNewRpmIm, iWriteRpmIm, IM_RPM, 4, ""},
    {"EPGM", "w.epgm", iNewEpgmIm, iWriteNpgmIm, IM_EPGM, 2,
     "GREY IMAGE: (image) x:5 y:3\tOFFS:41\n"},
    {"EPPM", "w.eppm", iNewEppmIm, iWriteNppmIm, IM_EPPM, 6,
     "COLOUR IMAGE: (image) x:5 y:3\tOFFS:41\n"},
};

// gtest finds this through the namespace of the type; without it a failure would show the struct
// as raw bytes.
void PrintTo(const WritableKind &k, std::ostream *os) { *os << k.name; }

class RoundTripTest : public testsupport::ImageTableTest,
                      public ::testing::WithParamInterface<WritableKind> {
 protected:
  TempDir dir_;
};

TEST_P(RoundTripTest, WrittenImageLoadsBackUnchanged) {
  const WritableKind &k = GetParam();
  const int im = k.create(5, 3);
  const std::string pixels = byteRamp(5 * 3 * k.bytesPerPixel, 11);
  setImageBytes(im, pixels);
  const std::string path = dir_.file(k.fileName);
  int written = 0;
  // What the writer prints is dropped here; its return value alone is checked.
  captureStdout([&] { written = k.write(path.c_str(), im); });
  ASSERT_EQ(written, 1) << k.name << " writer failed";

  int loaded = -1;
  const std::string out = captureStdout([&] { loaded = iReadIm(path.c_str()); });
  // loaded is used as a table index from here on, so a -1 has to stop the test.
  ASSERT_GE(loaded, 0) << k.name << " file did not load: " << out;
  EXPECT_EQ(out, k.loadPrints);
  // With the same slot the pixel comparison below would set the source image against itself.
  EXPECT_NE(loaded, im);
  EXPECT_EQ(iImTable[loaded].type, k.type);
  EXPECT_EQ(iImTable[loaded].width, 5);
  EXPECT_EQ(iImTable[loaded].height, 3);
  // Bytes are compared, not values, so RPM pixels need no float comparison.
  EXPECT_EQ(imageBytes(loaded), pixels) << k.name << " pixels changed on the way";
}

// The lambda names the instances by kind, so a failing test ends in /EPGM instead of a number.
INSTANTIATE_TEST_SUITE_P(Kinds, RoundTripTest, ::testing::ValuesIn(kWritable),
                         [](const auto &info) { return std::string(info.param.name); });

class LoaderKindsTest : public testsupport::ImageTableTest {
 protected:
  TempDir dir_;
};

// Also builds EPPM files, as the magic is passed in. The last argument counts bytes: a 3 x 2 image
// needs 12 for EPGM and 36 for EPPM, and the rows that are one byte short pass 11 and 35.
std::string epgm(const std::string &magic, const std::string &line2, std::size_t pixelBytes) {
  return magic + "\n" + line2 + "\n2 BytesPerSample\n" + byteRamp(pixelBytes);
}

TEST_F(LoaderKindsTest, EveryBranchNamesTheReaderThatFailed) {
  struct Case {
    const char *what;
    const char *name;
    std::string bytes;    // empty: no file
    std::string printed;  // %s stands for the path
  };
  const std::string ppmInfo = "Can't open image %s   (call 'iReadPpmInfo')\n";
  const std::string ppmIm = "Can't open image %s   (call 'iReadPpmIm')\n";
  const std::string rpmInfo = "Can't open image %s   (call 'iReadRpmInfo')\n";
  const std::string rpmIm = "Can't open image %s   (call 'iReadRpmIm')\n";
  const std::string nppmInfo = "Can't open image %s   (call 'iReadNppmInfo')\n";
  const std::string nppmIm = "Can't open image %s   (call 'iReadNppmIm')\n";
  // Rows for a bad header carry enough pixel data, as with 4 * 3 * 3 * 2 = 72 bytes for the
  // maximum of 65535, so the length cannot be the cause. The 30 x 20 RPM needs 2400 bytes and its
  // file has 211.
  const Case cases[] = {
      {"PPM maximum 65535", "a.ppm", "P6\n4 3\n65535\n" + byteRamp(72), ppmInfo},
      {"PPM without file", "a.ppm", "", ppmInfo},
      {"PPM zero width", "a.ppm", "P6\n0 3\n255\n" + byteRamp(36), ppmInfo},
      {"PPM negative height", "a.ppm", "P6\n4 -3\n255\n" + byteRamp(36), ppmInfo},
      {"PPM shorter than its pixels", "a.ppm", "P6\n4 3\n255\n" + byteRamp(20), ppmIm},
      {"PPM 2000000000 x 2000000000", "a.ppm", "P6\n2000000000 2000000000\n255\n", ppmIm},
      {"RPM third number 8", "a.rpm", "R5\n3 2\n8\n" + byteRamp(24), rpmInfo},
      {"RPM negative width", "a.rpm", "R5\n-3 2\n4\n" + byteRamp(24), rpmInfo},
      {"RPM shorter than its pixels", "a.rpm", "R5\n30 20\n4\n" + byteRamp(200), rpmIm},
      {"EPGM without file", "a.epgm", "", "\nCan't open %s for reading.\n" + nppmInfo},
      {"EPGM two header lines", "a.epgm", "EPGM.G\nWidth 3 Heigth 2\n", nppmInfo},
      {"EPGM zero height", "a.epgm", epgm("EPGM.G", "Width 3 Heigth 0", 12), nppmInfo},
      {"EPGM negative width", "a.epgm", epgm("EPGM.G", "Width -3 Heigth 2", 12), nppmInfo},
      // The pixel reader alone would fill the missing pixels with 0 and succeed.
      {"EPGM one byte short", "a.epgm", epgm("EPGM.G", "Width 3 Heigth 2", 11), nppmIm},
      {"EPGM 2000000000 x 2000000000", "a.epgm",
       epgm("EPGM.G", "Width 2000000000 Heigth 2000000000", 12), nppmIm},
      {"EPPM one byte short", "a.eppm", epgm("EPPM.I", "Width 3 Heigth 2", 35), nppmIm},
      {"EPPM negative height", "a.eppm", epgm("EPPM.I", "Width 3 Heigth -2", 36), nppmInfo},
      {"EPPM with a 10,000-character line", "a.eppm",
       "EPPM.I\nWidth 3 Heigth 2" + std::string(10000, ' ') + "\n2 BytesPerSample\n" + byteRamp(36),
       nppmInfo},
      {"unknown kind", "b01.PGM", "P5\n1 1\n255\nx",
       "\nSorry, Type (-1) not recognized  (Input file: %s)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Several rows share a name, and the rows without a file must not find one left by an earlier
    // row.
    TempDir dir;
    const std::string path = dir.file(c.name);
    if (!c.bytes.empty()) writeFile(path, c.bytes);
    std::string expected = c.printed;
    for (std::size_t at; (at = expected.find("%s")) != std::string::npos;)
      expected.replace(at, 2, path);
    // Starts at 0, so the -1 expected below has to come from the loader.
    int im = 0;
    const std::string out = captureStdout([&] { im = iReadIm(path.c_str()); });
    EXPECT_EQ(out, expected);
    EXPECT_EQ(im, -1);
    EXPECT_EQ(iCountIm(), 0) << "an image was created";
  }
}

TEST_F(LoaderKindsTest, CreatorFailureIsReported) {
  struct Case {
    const char *name;
    std::string bytes;
    // The function named in the allocation message depends on the kind; PPM and EPPM share one.
    const char *rowAllocator;
  };
  // Each file holds all its pixels, for instance 2 * 2 * 4 = 16 bytes for RPM, so the length check
  // passes and the creator is reached.
  const Case cases[] = {
      {"c.ppm", "P6\n2 2\n255\n" + byteRamp(12), "iTrixImage"},
      {"c.rpm", "R5\n2 2\n4\n" + byteRamp(16), "iRealPixImage"},
      {"c.epgm", epgm("EPGM.G", "Width 2 Heigth 2", 8), "iPixImage"},
      {"c.eppm", epgm("EPPM.I", "Width 2 Heigth 2", 24), "iTrixImage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    writeFile(path, c.bytes);
    // From the first allocation on, so the message says error 1.
    mirelda_internal::failAllocationsFrom(1);
    int im = 0;
    std::string out = captureStdout([&] { im = iReadIm(path.c_str()); });
    // Must be reset before the next round, and before the table is filled further down.
    mirelda_internal::failAllocationsFrom(0);
    EXPECT_EQ(out, std::string("allocation error 1 in ") + c.rowAllocator +
                       "\nCan't create image " + path + "   (not enough memory)\n");
    EXPECT_EQ(im, -1);
    EXPECT_EQ(iCountIm(), 0);
  }

  // A full table: the same for every kind, TIFF included.
  const std::string tif = dir_.file("c.tif");
  writeFile(tif, tiffRgb16(2, 2, byteRamp(24)));
  // All MAX_IMAGES creations succeed only if the failed loads above left no slot in use.
  for (int i = 0; i < MAX_IMAGES; ++i) ASSERT_GE(iNewPgmIm(1, 1), 0);
  std::vector<std::string> paths = {tif};
  // The files of the first loop still lie in dir_, which lasts as long as the test.
  for (const Case &c : cases) paths.push_back(dir_.file(c.name));
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    int im = 0;
    const std::string out = captureStdout([&] { im = iReadIm(path.c_str()); });
    // No allocation message comes first: a full table is reported on its own line.
    EXPECT_EQ(out, "Can't create image " + path + "   (the image table is full)\n");
    EXPECT_EQ(im, -1);
  }
}

}  // namespace
