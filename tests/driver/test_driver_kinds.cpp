// Band files of every kind that the loader reads go through Corvane's loading
// step; a broken one stops the run with the loader's message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/imagelib/format_files.h"
#include "tests/measures/refusals.h"
#include "tests/support/test_support.h"

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::runCorvane;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Band {
  const char *name;
  std::string good;    // a 4 x 3 file
  std::string broken;  // one the loader refuses
  const char *refusal;
  const char *histogramRefusal;  // method 2's refusal of the loaded band
};

const char *const kHistogramIm = refusals::kHistogramMessage;
const char *const kSegmentVector = refusals::kSegmentMessage;

std::string ramp(std::size_t n) { return formatfiles::byteRamp(n, 5); }

TEST(DriverKinds, EveryKindLoadsAndBrokenFilesStopTheRun) {
  const Band bands[] = {
      {"b1.ppm", "P6\n4 3\n255\n" + ramp(36), "P6\n4 3\n255\n" + ramp(20),
       "Can't open image b1.ppm   (call 'iReadPpmIm')\n", kHistogramIm},
      {"b1.rpm", "R5\n4 3\n4\n" + ramp(48), "R5\n4 3\n8\n" + ramp(48),
       "Can't open image b1.rpm   (call 'iReadRpmInfo')\n", kSegmentVector},
      {"b1.epgm", "EPGM.G\nWidth 4 Heigth 3\n2 BytesPerSample\n" + ramp(24),
       "EPGM.G\nWidth 4 Heigth 3\n2 BytesPerSample\n" + ramp(23),
       "Can't open image b1.epgm   (call 'iReadNppmIm')\n", kHistogramIm},
      {"b1.eppm", "EPPM.I\nWidth 4 Heigth 3\n2 BytesPerSample\n" + ramp(72),
       "EPPM.I\nWidth -4 Heigth 3\n2 BytesPerSample\n" + ramp(72),
       "Can't open image b1.eppm   (call 'iReadNppmInfo')\n", kHistogramIm},
      {"b1.tif", formatfiles::tiffRgb16(4, 3, ramp(72)), formatfiles::tiffRgb16(4, 3, ramp(71)),
       "Can't open image b1.tif (call 'iReadNppmIm')\n", kHistogramIm},
  };
  const std::string pgm = testsupport::pgmFile(4, 3, std::vector<unsigned char>(12, 7));
  for (const Band &b : bands) {
    SCOPED_TRACE(b.name);
    {
      TempDir dir;
      writeFile(dir.file("b0.pgm"), pgm);
      writeFile(dir.file(b.name), b.good);
      const auto run = runCorvane({"1", "1", "1", "b0.pgm", b.name}, dir.path());
      EXPECT_THAT(run.out, Not(HasSubstr("could not be loaded")));
      EXPECT_THAT(run.out, Not(HasSubstr("Can't")));
      // Loaded; then the measures, which take only 8-bit grey bands, refuse it.
      EXPECT_THAT(run.out, HasSubstr(refusals::kEntropyMessage));
      EXPECT_EQ(run.status, 255);
      // Method 2 refuses it when it takes the band's histogram; an RPM band
      // passes the type test there and is refused by the pixel copy.
      const auto run2 = runCorvane({"2", "1", "1", "b0.pgm", b.name}, dir.path());
      EXPECT_THAT(run2.out, HasSubstr(b.histogramRefusal));
      EXPECT_THAT(run2.out, Not(HasSubstr("selected")));
      EXPECT_EQ(run2.status, 255);
      EXPECT_EQ(run2.files, (std::vector<std::string>{"b0.pgm", b.name}));
    }
    {
      TempDir dir;
      writeFile(dir.file("b0.pgm"), pgm);
      writeFile(dir.file(b.name), b.broken);
      const auto run = runCorvane({"1", "1", "1", "b0.pgm", b.name}, dir.path());
      EXPECT_THAT(run.out, HasSubstr(std::string(b.refusal) + "\nERROR: band file " + b.name +
                                     " could not be loaded\n\n"));
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.files, (std::vector<std::string>{"b0.pgm", b.name}));
    }
  }
}

TEST(DriverKinds, TiffWithoutItsFieldsEndsTheRun) {
  TempDir dir;
  writeFile(dir.file("b0.pgm"), testsupport::pgmFile(2, 2, {1, 2, 3, 4}));
  // The little-endian mark, a first directory at byte 8 and no entries.
  writeFile(dir.file("b1.tif"), std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14));
  const auto run = runCorvane({"1", "1", "1", "b0.pgm", "b1.tif"}, dir.path());
  EXPECT_EQ(run.out, "\nTIFF Image problem in ExtractTIFFImagedata.\nCan't Extract b1.tif\n\n");
  EXPECT_EQ(run.status, 255);
}

}  // namespace
