// Files that a stranger could hand the loader: each row is one hostile file,
// the loader's exact output and the images it leaves in the table. Inputs that
// the fuzz harnesses found are kept here too.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// What happens to the file once its header has been read and its image
// created, just before the pixel reader opens it.
enum class Between { kNothing, kRemoved, kShrunk };

// A plain array, since fopen can run before any constructor of this file.
struct Tamper {
  char path[4096];
  // Static storage starts zeroed and kNothing is 0, so an fopen that runs before the first arm()
  // goes straight through.
  Between change;
  // Length in bytes handed to truncate; it is read for kShrunk alone.
  long shrinkTo;
} tamper;

// The hook compares names with strcmp, so path has to be the very string that is given to iReadIm;
// a path cut off at 4095 characters would not match and the file would stay as it was.
void arm(const std::string &path, Between change, long shrinkTo) {
  std::snprintf(tamper.path, sizeof tamper.path, "%s", path.c_str());
  tamper.change = change;
  tamper.shrinkTo = shrinkTo;
}

// Clearing change is enough, because the hook tests it before it looks at the path.
void disarm() { tamper.change = Between::kNothing; }

}  // namespace

// Every fopen of this program comes here first (the library is linked in statically).
extern "C" std::FILE *fopen(const char *name, const char *mode) {
  using Fopen = std::FILE *(*)(const char *, const char *);
  // RTLD_NEXT finds the next fopen after this one in the search order, the C library's own. A
  // plain call to fopen here would come back to this function without end.
  static const Fopen real = reinterpret_cast<Fopen>(::dlsym(RTLD_NEXT, "fopen"));
  // The loader opens the file for the pixels only after it created the image.
  if (tamper.change != Between::kNothing && std::strcmp(name, tamper.path) == 0 && iCountIm() > 0) {
    // The change is made before the real open below, so the pixel reader's fopen already finds the
    // file gone.
    if (tamper.change == Between::kRemoved) ::unlink(name);
    if (tamper.change == Between::kShrunk && ::truncate(name, tamper.shrinkTo) != 0)
      std::perror("truncate");
    // One change per arm(): later opens of the same path pass through untouched.
    tamper.change = Between::kNothing;
  }
  return real(name, mode);
}

namespace {

// What load() puts at the path. A directory differs from a missing file: on Linux fopen can open
// it for reading, and it is the reads that fail.
enum class Make { kFile, kDirectory };

// Rows are filled in member order, so a row that stops after `out` means a regular file, no change
// under way, no image left and a return of -1. A row that needs a later member must spell out
// those before it, as the TIFF rows do with kNothing, 0, 0 to reach endsProgram.
struct HostileCase {
  const char *what;
  const char *name;  // file name in a fresh folder
  std::string bytes;
  std::string out;  // what the loader prints, %s standing for the path
  Make make = Make::kFile;
  Between between = Between::kNothing;
  long shrinkTo = 0;
  int imagesLeft = 0;
  bool endsProgram = false;  // with exit status -1, after printing `out`
};

// Text without %s, such as kShortRead, comes back as it is. Each search starts again at the
// beginning, so path itself must not contain %s.
std::string withPath(std::string text, const std::string &path) {
  for (std::size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

// The reader named in a message tells how far the loader came: an Info reader stands for a refused
// header, an Im reader for a size the file cannot fill or a failed pixel read.
const char kPgmInfo[] = "Can't open image %s   (call 'iReadPgmInfo')\n";
const char kPgmPixels[] = "Can't open image %s   (call 'iReadPgmIm')\n";
const char kPpmInfo[] = "Can't open image %s   (call 'iReadPpmInfo')\n";
const char kPpmPixels[] = "Can't open image %s   (call 'iReadPpmIm')\n";
const char kRpmInfo[] = "Can't open image %s   (call 'iReadRpmInfo')\n";
const char kRpmPixels[] = "Can't open image %s   (call 'iReadRpmIm')\n";
const char kNppmInfo[] = "Can't open image %s   (call 'iReadNppmInfo')\n";
const char kNppmPixels[] = "Can't open image %s   (call 'iReadNppmIm')\n";
// Output is compared exactly, and this message has one blank before the bracket where kNppmPixels
// has three, so the two cannot be merged.
const char kTiffPixels[] = "Can't open image %s (call 'iReadNppmIm')\n";
const char kTiffProblem[] = "\nTIFF Image problem in ExtractTIFFImagedata.\nCan't Extract %s\n\n";
const char kShortRead[] = "Error de lectura - ReadHEX()\n";

// The braces build the string from two chars, so zero bytes are kept. Low byte first: 258 is
// 0x0102 and gives 02 01. Bits above the sixteenth are lost.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A little-endian 16-bit RGB TIFF file of 2 x 2 pixels in one strip at byte 62.
std::string tiff2x2() {
  // The zero byte is added as a string of its own, since a literal would end at it. These 8 bytes
  // are followed by the entry count, 2 bytes, with the directory starting at byte 8.
  std::string s = "II*" + std::string(1, '\0') + le32(8) + le16(4);
  // Tag and value: width, height, bits per sample and strip offset. The offset follows from the
  // layout: 8 + 2 + 4 * 12 + 4 = 62, so another entry here would move it to 74.
  const unsigned entries[4][2] = {{256, 2}, {257, 2}, {258, 16}, {273, 62}};
  for (const auto &e : entries) s += le16(e[0]) + le16(4) + le32(1) + le32(e[1]);
  // The zero offset says that no further directory follows; its 4 bytes are counted in the 62.
  s += le32(0);
  // 2 x 2 pixels of 3 samples with 2 bytes each make 24 bytes, 86 for the whole file.
  return s + std::string(24, '\5');
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

class HostileFiles : public testsupport::ImageTableTest {
 protected:
  // load() disarms by itself, but an exception on the way would skip that and leave the hook armed
  // for the next test.
  void TearDown() override {
    disarm();
    ImageTableTest::TearDown();
  }

  void load(const HostileCase &c) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each row lets a file and a directory share the name b.pgm.
    TempDir dir;
    const std::string path = dir.file(c.name);
    if (c.make == Make::kDirectory)
      std::filesystem::create_directory(path);
    else
      writeFile(path, c.bytes);
    // The loader exits here instead of returning, so the call needs the exit macro, and the checks
    // on the result and the table below do not apply.
    if (c.endsProgram) {
      EXPECT_EXIT_WITH_STDOUT(iReadIm(path.c_str()), ::testing::Eq(withPath(c.out, path)));
      return;
    }
    if (c.between != Between::kNothing) arm(path, c.between, c.shrinkTo);
    CaptureStdout();
    const int im = iReadIm(path.c_str());
    const std::string out = GetCapturedStdout();
    // Needed for a loader that fails before it opens the pixels: the hook would still be waiting
    // for this path.
    disarm();
    // EXPECT rather than ASSERT, so that a wrong result still reaches releaseAll() below.
    EXPECT_EQ(im, -1);
    EXPECT_EQ(out, withPath(c.out, path));
    // The slot of a failed pixel read stays in use: the loader never releases it.
    EXPECT_EQ(iCountIm(), c.imagesLeft);
    // The hook takes a count above 0 as the sign that the image exists. An image left over from
    // this row would set it off at the next row's header read and spoil imagesLeft.
    releaseAll();
  }
};

TEST_F(HostileFiles, PgmFiles) {
  // Four bytes fill a 2 x 2 image. If 4294967298 = 2^32 + 2 were cut to 32 bits, the file would
  // look complete and load, so the row can tell a refusal from a wrap.
  const std::string px4(4, '\7');
  // In the row one byte above the file length the header takes 15 bytes and the file 9999, against
  // 100 * 100 = 10000 pixels. The shrunk file keeps 15 bytes where 4 * 4 = 16 are needed.
  const HostileCase cases[] = {
      {"width above INT_MAX", "b.pgm", "P5\n2147483648 2\n255\n" + px4, kPgmInfo},
      {"width that wraps to 2 in 32 bits", "b.pgm", "P5\n4294967298 2\n255\n" + px4, kPgmInfo},
      {"width of 19 digits", "b.pgm", "P5\n1000000000000000002 2\n255\n" + px4, kPgmInfo},
      {"height of 20 digits", "b.pgm", "P5\n2 99999999999999999999\n255\n" + px4, kPgmInfo},
      {"maximum that wraps to 255 in 32 bits", "b.pgm", "P5\n2 2\n4294967551\n" + px4, kPgmInfo},
      {"negative height", "b.pgm", "P5\n2 -2\n255\n" + px4, kPgmInfo},
      // Both numbers fit in an int; their product does not, nor does the file hold it.
      {"product just above 2^31", "b.pgm", "P5\n65536 32769\n255\n" + px4, kPgmPixels},
      {"product of the largest ints", "b.pgm", "P5\n2147483647 2147483647\n255\n" + px4,
       kPgmPixels},
      {"product one byte above the file length", "b.pgm",
       "P5\n100 100\n255\n" + std::string(9999 - 15, '\1'), kPgmPixels},
      {"header that never ends: blanks to the end", "b.pgm", "P5\n" + std::string(100000, ' '),
       kPgmInfo},
      {"header that never ends: comments to the end", "b.pgm", "P5\n" + repeat("# more\n", 20000),
       kPgmInfo},
      {"header that never ends: one endless magic line", "b.pgm", "P5" + std::string(100000, 'x'),
       kPgmInfo},
      {"empty file", "b.pgm", "", kPgmInfo},
      {"a directory", "b.pgm", "", kPgmInfo, Make::kDirectory},
      {"removed between the header read and the pixel read", "b.pgm",
       "P5\n4 4\n255\n" + std::string(16, '\1'), kPgmPixels, Make::kFile, Between::kRemoved, 0, 1},
      {"shrunk between the header read and the pixel read", "b.pgm",
       "P5\n4 4\n255\n" + std::string(16, '\1'), kPgmPixels, Make::kFile, Between::kShrunk, 15, 1},
  };
  for (const HostileCase &c : cases) load(c);
}

TEST_F(HostileFiles, OtherKinds) {
  // This serves as a whole file and as filler behind the oversized headers, where its 23 bytes
  // would be plenty for the 2 x 1 image a wrapped width asks for.
  const std::string ppm = "P6\n2 2\n255\n" + std::string(12, '\3');
  const std::string rpm = "R5\n2 1\n4\n" + std::string(8, '\0');
  // The three header lines take 7 + 17 + 17 = 41 bytes, the OFFS:41 in the expected output.
  // Shrinking to 47 leaves 6 bytes, the three pixels of row 0, so row 1 is reported missing.
  const std::string epgm = "EPGM.G\nWidth 3 Heigth 2\n2 BytesPerSample\n" + std::string(12, '\1');
  // Here a pixel takes 6 bytes, so the same cut to 47 leaves pixel (0,0) and loses (1,0).
  const std::string eppm = "EPPM.I\nWidth 2 Heigth 1\n2 BytesPerSample\n" + std::string(12, '\2');
  const std::string tiff = tiff2x2();
  const std::string threeShortReads = repeat(kShortRead, 3);
  // The other shrunk rows stop short as well: PPM keeps 11 bytes for 12 of pixels, RPM 7 for 8,
  // and TIFF 70, which leaves 8 of the 24 strip bytes.
  const HostileCase cases[] = {
      {"PPM width that wraps to 2 in 32 bits", "b.ppm", "P6\n4294967298 1\n255\n" + ppm, kPpmInfo},
      {"PPM maximum that wraps to 255 in 32 bits", "b.ppm", "P6\n1 1\n4294967551\n" + ppm,
       kPpmInfo},
      {"PPM product just above 2^31", "b.ppm", "P6\n65536 32769\n255\n" + ppm, kPpmPixels},
      {"PPM empty file", "b.ppm", "", kPpmInfo},
      {"PPM directory", "b.ppm", "", kPpmInfo, Make::kDirectory},
      {"PPM removed before the pixel read", "b.ppm", ppm, kPpmPixels, Make::kFile,
       Between::kRemoved, 0, 1},
      {"PPM shrunk before the pixel read", "b.ppm", ppm, kPpmPixels, Make::kFile, Between::kShrunk,
       11, 1},
      {"RPM third number that wraps to 4 in 32 bits", "b.rpm", "R5\n1 1\n4294967300\n" + rpm,
       kRpmInfo},
      {"RPM product just above 2^31", "b.rpm", "R5\n65536 32769\n4\n" + rpm, kRpmPixels},
      {"RPM empty file", "b.rpm", "", kRpmInfo},
      {"RPM directory", "b.rpm", "", kRpmInfo, Make::kDirectory},
      {"RPM removed before the pixel read", "b.rpm", rpm, kRpmPixels, Make::kFile,
       Between::kRemoved, 0, 1},
      {"RPM shrunk before the pixel read", "b.rpm", rpm, kRpmPixels, Make::kFile, Between::kShrunk,
       7, 1},
      {"EPGM width that wraps to 2 in 32 bits", "b.epgm",
       "EPGM.G\nWidth 4294967298 Heigth 1\n2 BytesPerSample\n" + std::string(4, '\0'), kNppmInfo},
      {"EPGM product just above 2^31", "b.epgm",
       "EPGM.G\nWidth 65536 Heigth 32769\n2 BytesPerSample\n" + std::string(4, '\0'), kNppmPixels},
      {"EPGM empty file", "b.epgm", "", kNppmInfo},
      {"EPGM directory", "b.epgm", "", kNppmInfo, Make::kDirectory},
      {"EPGM removed before the pixel read", "b.epgm", epgm, kNppmPixels, Make::kFile,
       Between::kRemoved, 0, 1},
      // The pixel reader fills in what is missing and succeeds; the loader must not.
      {"EPGM shrunk before the pixel read", "b.epgm", epgm,
       "GREY IMAGE: (image) x:3 y:2\tOFFS:41\nFailed when reading (0,1) pixel\n"
       "Failed when reading (1,1) pixel\nFailed when reading (2,1) pixel\n" +
           std::string(kNppmPixels),
       Make::kFile, Between::kShrunk, 47, 1},
      {"EPPM empty file", "b.eppm", "", kNppmInfo},
      {"EPPM directory", "b.eppm", "", kNppmInfo, Make::kDirectory},
      {"EPPM removed before the pixel read", "b.eppm", eppm, kNppmPixels, Make::kFile,
       Between::kRemoved, 0, 1},
      {"EPPM shrunk before the pixel read", "b.eppm", eppm,
       "COLOUR IMAGE: (image) x:2 y:1\tOFFS:41\nFailed when reading (1,0) pixel\n" +
           std::string(kNppmPixels),
       Make::kFile, Between::kShrunk, 47, 1},
      {"TIFF empty file", "b.tif", "", threeShortReads + kTiffProblem, Make::kFile,
       Between::kNothing, 0, 0, true},
      {"TIFF directory", "b.tif", "", threeShortReads + kTiffProblem, Make::kDirectory,
       Between::kNothing, 0, 0, true},
      {"TIFF removed before the pixel read", "b.tif", tiff, kTiffPixels, Make::kFile,
       Between::kRemoved, 0, 1},
      {"TIFF shrunk before the pixel read", "b.tif", tiff, kTiffPixels, Make::kFile,
       Between::kShrunk, 70, 1},
  };
  for (const HostileCase &c : cases) load(c);
}

}  // namespace
