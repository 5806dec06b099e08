// PPM ("P6") and RPM ("R5") files: headers, pixels found from the end of the
// file, partial reads, writers, and the images each kind refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "tests/imagelib/format_files.h"
#include "tests/support/test_support.h"

using formatfiles::byteRamp;
using formatfiles::imageBytes;
using formatfiles::setImageBytes;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Kind {
  const char *name;
  const char *magic;
  int third;                     // maximum (PPM) or bytes per sample (RPM)
  std::vector<int> wrongThirds;  // third numbers the header reader refuses
  int bytesPerPixel;
  int (*readInfo)(const char *, int *, int *);
  int (*readIm)(const char *, int);
  int (*write)(const char *, int);
  int (*create)(int, int);
  std::vector<int (*)(int, int)> wrongCreators;  // images of other kinds
};

const Kind kKinds[] = {
    {"PPM",
     "P6",
     255,
     {65535, 15},
     3,
     iReadPpmInfo,
     iReadPpmIm,
     iWritePpmIm,
     iNewPpmIm,
     {iNewPgmIm, iNewRpmIm, iNewEpgmIm}},
    {"RPM",
     "R5",
     4,
     {1, 8},
     4,
     iReadRpmInfo,
     iReadRpmIm,
     iWriteRpmIm,
     iNewRpmIm,
     {iNewPgmIm, iNewPpmIm, iNewEpgmIm, iNewEppmIm}},
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

class NetpbmKindTest : public testsupport::ImageTableTest,
                       public ::testing::WithParamInterface<Kind> {
 protected:
  std::string header(int width, int height) const {
    return std::string(GetParam().magic) + "\n# CREATOR: mirelda 1.0\n" + std::to_string(width) +
           " " + std::to_string(height) + "\n" + std::to_string(GetParam().third) + "\n";
  }
  // A file of width x height pixels whose pixel bytes are a ramp.
  std::string file(int width, int height) const {
    return header(width, height) +
           byteRamp(static_cast<std::size_t>(width) * height * GetParam().bytesPerPixel);
  }

  TempDir dir_;
};

TEST_P(NetpbmKindTest, HeaderReaderChecksMagicAndThirdNumber) {
  const Kind &k = GetParam();
  const std::string magic = k.magic, third = std::to_string(k.third);
  struct Case {
    std::string text;
    int result, width, height;
  };
  std::vector<Case> cases = {
      {magic + "\n4 3\n" + third + "\n", 1, 4, 3},
      {magic + " rest of line\n# one\n# two\n4\n3 " + third + "\n", 1, 4, 3},
      {"P5\n4 3\n" + third + "\n", 0, 0, 0},
      {magic + "\n99999999999 3\n" + third + "\n", 0, 0, 0},
      {magic + "\n4 3\n# late comment\n" + third + "\n", 0, 4, 3},
      // The header reader does not judge the sizes; the loader does.
      {magic + "\n-4 3\n" + third + "\n", 1, -4, 3},
  };
  for (int wrong : k.wrongThirds)
    cases.push_back({magic + "\n4 3\n" + std::to_string(wrong) + "\n", 0, 4, 3});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir_.file("h");
    writeFile(path, c.text + std::string(4 * 3 * k.bytesPerPixel, '\0'));
    int width = -7, height = -7;
    EXPECT_EQ(k.readInfo(path.c_str(), &width, &height), c.result);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
  int width = -7, height = -7;
  EXPECT_EQ(k.readInfo(dir_.file("missing").c_str(), &width, &height), 0);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
}

TEST_P(NetpbmKindTest, PixelsAreTheLastBytesOfTheFile) {
  const Kind &k = GetParam();
  const std::string path = dir_.file("p");
  const std::string pixels = byteRamp(3 * 2 * k.bytesPerPixel, 7);
  // Extra bytes after the pixels shift every pixel by that many bytes.
  writeFile(path, header(3, 2) + pixels + "ABCDE");
  int im = k.create(3, 2);
  ASSERT_EQ(k.readIm(path.c_str(), im), 1);
  EXPECT_EQ(imageBytes(im), (header(3, 2) + pixels + "ABCDE").substr(header(3, 2).size() + 5));

  // A file cut short by fewer bytes than its header holds is still read,
  // its first pixels made of header bytes.
  writeFile(path, header(3, 2) + pixels.substr(2));
  ASSERT_EQ(k.readIm(path.c_str(), im), 1);
  EXPECT_EQ(imageBytes(im), (header(3, 2) + pixels.substr(2)).substr(header(3, 2).size() - 2));
}

TEST_P(NetpbmKindTest, FileShorterThanItsPixelsFailsAndLeavesTheImage) {
  const Kind &k = GetParam();
  const std::string path = dir_.file("short");
  // Header and all: fewer bytes than 40 x 40 pixels.
  writeFile(path, header(40, 40) + byteRamp(100));
  const int im = k.create(3, 2);
  const std::string before(3 * 2 * k.bytesPerPixel, '\x5A');
  setImageBytes(im, before);
  EXPECT_EQ(k.readIm(path.c_str(), im), 0);
  EXPECT_EQ(imageBytes(im), before);

  // Sizes below 1, or too large for any file, leave nothing to read.
  for (const char *sizes : {"0 2", "-3 2", "3 -2", "2000000000 2000000000"}) {
    SCOPED_TRACE(sizes);
    writeFile(path, std::string(k.magic) + "\n" + sizes + "\n" + std::to_string(k.third) + "\n" +
                        byteRamp(64));
    EXPECT_EQ(k.readIm(path.c_str(), im), 0);
    EXPECT_EQ(imageBytes(im), before);
  }
}

TEST_P(NetpbmKindTest, PartialReadsFillTheOverlapOnly) {
  const Kind &k = GetParam();
  const std::size_t bpp = k.bytesPerPixel;
  const std::string path = dir_.file("4x3");
  writeFile(path, file(4, 3));
  const std::string filePixels = byteRamp(4 * 3 * bpp);

  // Smaller image: the left pixels of each file row.
  const int small = k.create(2, 3);
  ASSERT_EQ(k.readIm(path.c_str(), small), 1);
  std::string expected;
  for (int y = 0; y < 3; ++y) expected += filePixels.substr(y * 4 * bpp, 2 * bpp);
  EXPECT_EQ(imageBytes(small), expected);

  // Larger image: the file fills its top-left corner, the rest keeps its bytes.
  const int large = k.create(6, 5);
  setImageBytes(large, std::string(6 * 5 * bpp, '\xEE'));
  ASSERT_EQ(k.readIm(path.c_str(), large), 1);
  expected.clear();
  for (int y = 0; y < 5; ++y) {
    if (y < 3)
      expected += filePixels.substr(y * 4 * bpp, 4 * bpp) + std::string(2 * bpp, '\xEE');
    else
      expected += std::string(6 * bpp, '\xEE');
  }
  EXPECT_EQ(imageBytes(large), expected);
}

TEST_P(NetpbmKindTest, WriterWritesHeaderAndRows) {
  const Kind &k = GetParam();
  const int im = k.create(3, 2);
  const std::string pixels = byteRamp(3 * 2 * k.bytesPerPixel, 100);
  setImageBytes(im, pixels);
  const std::string path = dir_.file("out");
  ASSERT_EQ(k.write(path.c_str(), im), 1);
  EXPECT_EQ(readFile(path), header(3, 2) + pixels);
  EXPECT_EQ(k.write((dir_.path() + "/no/such/folder/out").c_str(), im), 0);
}

TEST_P(NetpbmKindTest, ImagesOfOtherKindsAreRefused) {
  const Kind &k = GetParam();
  const std::string path = dir_.file("good");
  writeFile(path, file(3, 2));
  for (auto *create : k.wrongCreators) {
    const int im = create(3, 2);
    SCOPED_TRACE("image type " + std::to_string(iImTable[im].type));
    const std::string before = imageBytes(im);
    EXPECT_EQ(k.readIm(path.c_str(), im), 0);
    EXPECT_EQ(imageBytes(im), before);
    const std::string out = dir_.file("refused");
    EXPECT_EQ(k.write(out.c_str(), im), 0);
    EXPECT_FALSE(fileExists(out));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetpbmKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

class PpmRpmTest : public testsupport::ImageTableTest {
 protected:
  TempDir dir_;
};

TEST_F(PpmRpmTest, RpmFloatsComeBackBitForBit) {
  // Signed zero, a NaN payload, a denormal and infinity would not survive a conversion.
  const unsigned int bits[6] = {0x80000000u, 0x7FC12345u, 0x00000001u,
                                0x7F800000u, 0x3F800000u, 0xC2F6E979u};
  std::string pixels(sizeof bits, '\0');
  std::memcpy(pixels.data(), bits, sizeof bits);
  const std::string path = dir_.file("f.rpm");
  writeFile(path, "R5\n3 2\n4\n" + pixels);
  const int im = iNewRpmIm(3, 2);
  ASSERT_EQ(iReadRpmIm(path.c_str(), im), 1);
  EXPECT_EQ(imageBytes(im), pixels);
  const std::string out = dir_.file("g.rpm");
  ASSERT_EQ(iWriteRpmIm(out.c_str(), im), 1);
  EXPECT_EQ(readFile(out).substr(readFile(out).size() - pixels.size()), pixels);
}

TEST_F(PpmRpmTest, PpmPixelsOfAWiderImageUseItsFirstThreeBytes) {
  // A 16-bit colour image is a colour integer image too: each pixel takes the
  // file's three bytes and keeps the rest of its six.
  const std::string path = dir_.file("c.ppm");
  writeFile(path, "P6\n2 1\n255\nabcdef");
  const int im = iNewEppmIm(2, 1);
  setImageBytes(im, std::string(12, '-'));
  ASSERT_EQ(iReadPpmIm(path.c_str(), im), 1);
  EXPECT_EQ(imageBytes(im), "abc---def---");
  const std::string out = dir_.file("d.ppm");
  ASSERT_EQ(iWritePpmIm(out.c_str(), im), 1);
  EXPECT_EQ(readFile(out), "P6\n# CREATOR: mirelda 1.0\n2 1\n255\nabcdef");
}

}  // namespace
