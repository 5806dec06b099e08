// EPGM and EPPM files: the three-line header, pixels from the data offset, the
// lines the readers and writers print, and hostile headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "tests/imagelib/format_files.h"
#include "tests/support/test_support.h"

using formatfiles::byteRamp;
using formatfiles::captureStdout;
using formatfiles::imageBytes;
using formatfiles::setImageBytes;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kGreyLine1 = "EPGM.G\n";
const std::string kLine3 = "2 BytesPerSample\n";

// The words must be spelled exactly like this, because the writer test compares the whole file
// byte for byte. The header reader does not look at them.
std::string line2(int width, int height) {
  return "Width " + std::to_string(width) + " Heigth " + std::to_string(height) + "\n";
}

class NppmTest : public testsupport::ImageTableTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so files from one test are not seen by
  // the next.
  TempDir dir_;
};

TEST_F(NppmTest, WritersAndHeaderReaderAgree) {
  struct Case {
    const char *magic;
    int (*create)(int, int);
    int (*write)(const char *, int);
    int pixelBytes, colourFlag;
    // Only the colour writer prints the path and its length. Both are known only at run time, so
    // the test fills in %s and %d before comparing.
    std::string printed;  // with %s for the path
  };
  const Case cases[] = {
      {"EPGM.G", iNewEpgmIm, iWriteNpgmIm, 2, 0, "GREY NPPM IMAGE: (image) x:3 y:2\n"},
      {"EPPM.I", iNewEppmIm, iWriteNppmIm, 6, 1,
       "\nEn iWriteNppmIm, inputname=%s con LONG=%d\nCOLOUR EPPM IMAGE: (image) x:3 y:2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.magic);
    const int im = c.create(3, 2);
    const std::string pixels = byteRamp(3 * 2 * c.pixelBytes, 9);
    setImageBytes(im, pixels);
    const std::string path = dir_.file("out");
    int result = -1;
    const std::string out = captureStdout([&] { result = c.write(path.c_str(), im); });
    EXPECT_EQ(result, 1);
    std::string printed = c.printed;
    if (printed.find("%s") != std::string::npos) {
      printed.replace(printed.find("%s"), 2, path);
      printed.replace(printed.find("%d"), 2, std::to_string(path.size()));
    }
    EXPECT_EQ(out, printed);
    const std::string header = std::string(c.magic) + "\nWidth 3 Heigth 2\n2 BytesPerSample\n";
    // Guards the number used below: 7 + 17 + 17 bytes, so the reader must report 41 as the start
    // of the pixels.
    ASSERT_EQ(header.size(), 41u);
    EXPECT_EQ(readFile(path), header + pixels);

    // None of the expected results is -9, so an output the reader leaves unset is noticed.
    int width = -9, height = -9, offset = -9, flag = -9;
    EXPECT_EQ(iReadNppmInfo(path.c_str(), &width, &height, &offset, &flag), 1);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(offset, 41);
    EXPECT_EQ(flag, c.colourFlag);
  }
}

TEST_F(NppmTest, HeaderReaderCases) {
  const std::string w = line2(3, 2);
  struct Case {
    const char *what;
    std::string bytes;
    int result, width, height, offset, flag;  // flag -9: not set
  };
  // The offset is the byte after the third newline: 7 + 12 + 17 = 36 in the first case. It can be
  // set although the result is 0, as with a missing height, so a caller must go by the result. A
  // line may have at most 38 characters before its newline, and a number at most 19. The sign of a
  // size is not judged here, so -3 is returned as a success.
  const Case cases[] = {
      {"any words", kGreyLine1 + "X 640 Y 480\n" + kLine3, 1, 640, 480, 36, 0},
      {"colour", "EPPM.I\n" + w + kLine3, 1, 3, 2, 41, 1},
      {".G anywhere in line 1", "xx.Gyy\n" + w + kLine3, 1, 3, 2, 41, 0},
      {"line 3 not examined", kGreyLine1 + w + "4 BytesPerSample\n", 1, 3, 2, 41, 0},
      {"CR LF", kGreyLine1 + "Width 3 Heigth 2\r\n" + kLine3, 1, 3, 2, 42, 0},
      // Their newlines count among the three that end the header.
      {"blank lines before line 2", "EPGM.G\n\n\n" + w + kLine3, 1, 3, 2, 9, 0},
      {"two blanks", kGreyLine1 + "Width  3 Heigth 2\n" + kLine3, 0, 0, 0, 42, 0},
      {"no height", kGreyLine1 + "Width 3\n" + kLine3, 0, 3, 0, 32, 0},
      {"words only", kGreyLine1 + "Width x Heigth y\n" + kLine3, 0, 0, 0, 41, 0},
      {"negative width", kGreyLine1 + "Width -3 Heigth 2\n" + kLine3, 1, -3, 2, 42, 0},
      {"19 digits that fit", kGreyLine1 + "Width 0000000000000000640 Heigth 2\n" + kLine3, 1, 640,
       2, 59, 0},
      {"19 digits past int", kGreyLine1 + "Width 1234567890123456789 Heigth 2\n" + kLine3, 0, 0, 0,
       0, 0},
      {"height past int", kGreyLine1 + "Width 3 Heigth 2147483648\n" + kLine3, 0, 0, 0, 0, 0},
      {"20-character width", kGreyLine1 + "Width 00000000000000000640 Heigth 2\n" + kLine3, 0, 0, 0,
       0, 0},
      {"line 1 of 38", std::string(38, 'G') + "\n" + w + kLine3, 1, 3, 2, 73, 1},
      {"line 1 of 39", std::string(39, 'G') + "\n" + w + kLine3, 0, 0, 0, 0, -9},
      {"line 2 of 38",
       kGreyLine1 + std::string(20, 'W') + " 3 " + std::string(13, 'H') + " 2\n" + kLine3, 1, 3, 2,
       63, 0},
      {"line 2 of 39",
       kGreyLine1 + std::string(20, 'W') + " 3 " + std::string(14, 'H') + " 2\n" + kLine3, 0, 0, 0,
       0, -9},
      {"10,000-character line 1", "EPGM.G" + std::string(10000, 'x') + "\n" + w + kLine3, 0, 0, 0,
       0, -9},
      {"10,000-character line 2",
       kGreyLine1 + "Width 3 Heigth 2" + std::string(10000, '7') + "\n" + kLine3, 0, 0, 0, 0, -9},
      {"ends before the third newline", kGreyLine1 + w, 0, 0, 0, 0, 0},
      {"ends inside line 2", kGreyLine1 + "Width 3 Hei", 0, 0, 0, 0, -9},
      {"ends inside line 1", "EPGM.G", 0, 0, 0, 0, -9},
      {"only line ends after line 1", kGreyLine1 + "\n\n  \n", 0, 0, 0, 0, -9},
      {"empty", "", 0, 0, 0, 0, -9},
      {"no newlines", "EPGM.G Width 3 Heigth 2 2 BytesPerSample", 0, 0, 0, 0, -9},
      {"carriage returns only", "EPGM.G\rWidth 3 Heigth 2\r2 BytesPerSample\r", 0, 0, 0, 0, -9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("h.epgm");
    writeFile(path, c.bytes);
    int width = -9, height = -9, offset = -9, flag = -9;
    std::string out = captureStdout(
        [&] { EXPECT_EQ(iReadNppmInfo(path.c_str(), &width, &height, &offset, &flag), c.result); });
    // Refused headers are reported by the return value alone, without a message.
    EXPECT_EQ(out, "");
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(flag, c.flag);
  }
}

TEST_F(NppmTest, HeaderReaderSaysWhenItCannotOpen) {
  const std::string path = dir_.file("missing.epgm");
  // Starting from -9 shows that the sizes and the offset are set to 0 even though no file was
  // opened.
  int width = -9, height = -9, offset = -9, flag = -9;
  const std::string out = captureStdout(
      [&] { EXPECT_EQ(iReadNppmInfo(path.c_str(), &width, &height, &offset, &flag), 0); });
  EXPECT_EQ(out, "\nCan't open " + path + " for reading.\n");
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(offset, 0);
}

TEST_F(NppmTest, MissingPixelsAreReportedOneLineEachAndSetToZero) {
  struct Case {
    const char *magic;
    int (*create)(int, int);
    int (*read)(const char *, int, int);
    // cut is the number of bytes left off the end of the file.
    int width, height, pixelBytes, cut;
    std::string printed;
  };
  // In the first case 40 - 19 = 21 bytes remain, which is 10 whole pixels and half of the next.
  // With 5 pixels to a row, pixel 10 is (0,2), where the messages start. In the second, 24 - 7 =
  // 17 bytes hold 2 whole pixels of 6 bytes, so row 1 is missing. The last case is complete and
  // prints no failure.
  const Case cases[] = {
      // 10 pixels missing, the first of them read in part.
      {"EPGM.G", iNewEpgmIm, iReadNpgmIm, 5, 4, 2, 19,
       "GREY IMAGE: (image) x:5 y:4\tOFFS:41\n"
       "Failed when reading (0,2) pixel\nFailed when reading (1,2) pixel\n"
       "Failed when reading (2,2) pixel\nFailed when reading (3,2) pixel\n"
       "Failed when reading (4,2) pixel\nFailed when reading (0,3) pixel\n"
       "Failed when reading (1,3) pixel\nFailed when reading (2,3) pixel\n"
       "Failed when reading (3,3) pixel\nFailed when reading (4,3) pixel\n"},
      {"EPPM.I", iNewEppmIm, iReadNppmIm, 2, 2, 6, 7,
       "COLOUR IMAGE: (image) x:2 y:2\tOFFS:41\n"
       "Failed when reading (0,1) pixel\nFailed when reading (1,1) pixel\n"},
      {"EPPM.I", iNewEppmIm, iReadNppmIm, 2, 2, 6, 0, "COLOUR IMAGE: (image) x:2 y:2\tOFFS:41\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " cut by " + std::to_string(c.cut));
    const std::size_t total = static_cast<std::size_t>(c.width) * c.height * c.pixelBytes;
    const std::string pixels = byteRamp(total, 1);
    const std::string path = dir_.file("p");
    writeFile(path, std::string(c.magic) + "\n" + line2(c.width, c.height) + kLine3 +
                        pixels.substr(0, total - c.cut));
    const int im = c.create(c.width, c.height);
    // Filled with a non-zero byte so that the zeros expected at the end can only come from the
    // reader.
    setImageBytes(im, std::string(total, '\xAB'));
    int result = -1;
    const std::string out = captureStdout([&] { result = c.read(path.c_str(), im, 41); });
    // Missing pixels do not make the read fail; the printed lines are the only sign of them.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, c.printed);
    // The integer division drops a pixel that was read in part: 21 / 2 * 2 = 20, so byte 21 of the
    // file's pixels must not survive in the image.
    const std::size_t kept = (total - c.cut) / c.pixelBytes * c.pixelBytes;
    EXPECT_EQ(imageBytes(im), pixels.substr(0, kept) + std::string(total - kept, '\0'));
  }
}

TEST_F(NppmTest, PixelReaderStartsAtTheOffsetItIsGiven) {
  const std::string pixels = byteRamp(3 * 2 * 2, 1);
  const std::string path = dir_.file("g.epgm");
  writeFile(path, kGreyLine1 + line2(3, 2) + kLine3 + pixels);
  const int im = iNewEpgmIm(3, 2);
  // The pixels start at 41, so 43 skips one 2-byte pixel. Everything moves one place forward, and
  // the last pixel, (2,1), finds no data and becomes zero.
  const std::string out = captureStdout([&] { EXPECT_EQ(iReadNpgmIm(path.c_str(), im, 43), 1); });
  EXPECT_EQ(out, "GREY IMAGE: (image) x:3 y:2\tOFFS:43\nFailed when reading (2,1) pixel\n");
  EXPECT_EQ(imageBytes(im), pixels.substr(2) + std::string(2, '\0'));
}

TEST_F(NppmTest, ImagesOfAnotherPixelSizeAreRefused) {
  const std::string grey = dir_.file("g.epgm"), colour = dir_.file("c.eppm");
  // Both files are complete, 12 and 36 pixel bytes for 3 x 2, so a refusal below can only be due
  // to the kind of image.
  writeFile(grey, kGreyLine1 + line2(3, 2) + kLine3 + byteRamp(12));
  writeFile(colour, "EPPM.I\n" + line2(3, 2) + kLine3 + byteRamp(36));
  struct Case {
    const char *what;
    int (*create)(int, int);
    int (*read)(const char *, int, int);
    // Refers to one of the two path strings above, which outlive the table.
    const std::string &file;
  };
  const Case readers[] = {
      {"float into grey", iNewRpmIm, iReadNpgmIm, grey},
      {"8-bit into grey", iNewPgmIm, iReadNpgmIm, grey},
      {"8-bit colour into grey", iNewPpmIm, iReadNpgmIm, grey},
      {"16-bit colour into grey", iNewEppmIm, iReadNpgmIm, grey},
      {"float into colour", iNewRpmIm, iReadNppmIm, colour},
      {"8-bit into colour", iNewPgmIm, iReadNppmIm, colour},
      {"8-bit colour into colour", iNewPpmIm, iReadNppmIm, colour},
      {"16-bit grey into colour", iNewEpgmIm, iReadNppmIm, colour},
  };
  for (const Case &c : readers) {
    SCOPED_TRACE(c.what);
    const int im = c.create(3, 2);
    const std::string before = imageBytes(im);
    const std::string out = captureStdout([&] { EXPECT_EQ(c.read(c.file.c_str(), im, 41), 0); });
    // The line with the image size is missing too, so the refusal comes before the reader prints
    // it.
    EXPECT_EQ(out, "");
    EXPECT_EQ(imageBytes(im), before);
  }

  struct WriterCase {
    const char *what;
    int (*create)(int, int);
    int (*write)(const char *, int);
  };
  const WriterCase writers[] = {
      {"8-bit as grey", iNewPgmIm, iWriteNpgmIm},
      {"float as grey", iNewRpmIm, iWriteNpgmIm},
      {"16-bit colour as grey", iNewEppmIm, iWriteNpgmIm},
      {"8-bit as colour", iNewPgmIm, iWriteNppmIm},
      {"8-bit colour as colour", iNewPpmIm, iWriteNppmIm},
      {"16-bit grey as colour", iNewEpgmIm, iWriteNppmIm},
  };
  for (const WriterCase &c : writers) {
    SCOPED_TRACE(c.what);
    const int im = c.create(3, 2);
    const std::string path = dir_.file("refused");
    const std::string out = captureStdout([&] { EXPECT_EQ(c.write(path.c_str(), im), 0); });
    // The kind must be checked before the file is opened for writing, or an empty file would be
    // left behind.
    EXPECT_FALSE(fileExists(path));
    // The colour writer announces itself before anything else.
    if (c.write == iWriteNppmIm)
      EXPECT_EQ(out, "\nEn iWriteNppmIm, inputname=" + path +
                         " con LONG=" + std::to_string(path.size()) + "\n");
    else
      EXPECT_EQ(out, "");
  }
}

TEST_F(NppmTest, MissingFilesAndFoldersFail) {
  const int grey = iNewEpgmIm(2, 2), colour = iNewEppmIm(2, 2);
  // The parent folders do not exist, so the file cannot be created even though the images are of
  // the right kind.
  const std::string path = dir_.path() + "/no/such/folder/x";
  std::string out = captureStdout([&] { EXPECT_EQ(iWriteNpgmIm(path.c_str(), grey), 0); });
  // The grey writer prints its size line on success, so this shows that the line is not printed
  // when opening fails.
  EXPECT_EQ(out, "");
  out = captureStdout([&] { EXPECT_EQ(iWriteNppmIm(path.c_str(), colour), 0); });
  EXPECT_EQ(out, "\nEn iWriteNppmIm, inputname=" + path +
                     " con LONG=" + std::to_string(path.size()) + "\n");
  // Nor does a reader print anything when its file is missing.
  out = captureStdout([&] { EXPECT_EQ(iReadNpgmIm(path.c_str(), grey, 41), 0); });
  // Unlike iReadNppmInfo, which reports a file it cannot open, the pixel reader only returns 0.
  EXPECT_EQ(out, "");
}

}  // namespace
