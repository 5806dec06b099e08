// TIFF files built byte by byte: the directory walk, ReadHEX, the pixel
// reader, the loader's TIFF branch and the problem message that ends the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"
#include "tests/imagelib/format_files.h"
#include "tests/support/test_support.h"

using formatfiles::byteRamp;
using formatfiles::captureStdout;
using formatfiles::imageBytes;
using formatfiles::le16;
using formatfiles::le32;
using formatfiles::longEntry;
using formatfiles::setImageBytes;
using formatfiles::shortEntry;
using formatfiles::tiffDirectory;
using formatfiles::tiffDirectoryBytes;
using formatfiles::TiffEntry;
using formatfiles::tiffRgb16;
using formatfiles::tiffRgb16StripOffset;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Builds small TIFF files as strings, writes them to a temporary directory and reads them back
// through ReadHEX, ExtractTIFFImagedata, iReadTiffIm and iReadIm. tiffChain joins header, pixels
// and directories, required() supplies the fields a load needs, and many failure cases start from
// that list and change it. Printed output is compared as well as results, because the outcomes
// differ there: a short read prints a line and goes on, a missing field prints the problem message
// and ends the program, and a file the loader turns down gives a message and -1.
const std::string kLittleEndianMark = std::string("II*") + '\0';
// Printed once for each read that runs past the end of the file, so the number of copies tells how
// many reads fell short.
const std::string kShortRead = "Error de lectura - ReadHEX()\n";

std::string problem(const std::string &path) {
  return "\nTIFF Image problem in ExtractTIFFImagedata.\nCan't Extract " + path + "\n\n";
}

// The offset of directory i in a tiffChain file.
std::uint32_t chainOffset(std::size_t pixelBytes, const std::vector<std::vector<TiffEntry>> &dirs,
                          std::size_t i) {
  // The header takes 8 bytes, a 4-byte mark and the 4-byte offset of the first directory. With 24
  // pixel bytes the first directory is at 32.
  std::size_t at = 8 + pixelBytes;
  for (std::size_t k = 0; k < i; ++k) at += tiffDirectoryBytes(dirs[k].size());
  return static_cast<std::uint32_t>(at);
}

// Header, the pixels from byte 8, then the directories one after another,
// each pointing at the next and the last at `lastNext`.
std::string tiffChain(const std::string &pixels, const std::vector<std::vector<TiffEntry>> &dirs,
                      std::uint32_t lastNext = 0) {
  // Offsets depend only on the pixel size and the entry counts, so a directory can point at the
  // next one before that is written.
  std::string s = kLittleEndianMark + le32(chainOffset(pixels.size(), dirs, 0)) + pixels;
  for (std::size_t i = 0; i < dirs.size(); ++i)
    s += tiffDirectory(dirs[i],
                       i + 1 < dirs.size() ? chainOffset(pixels.size(), dirs, i + 1) : lastNext);
  return s;
}

// The four fields the loader needs, pixels at byte 8.
std::vector<TiffEntry> required(std::uint32_t width, std::uint32_t height) {
  // Tests change these entries by position, so the order matters: 0 is the width, 1 the height, 2
  // the bits per sample, 3 the strip offset.
  return {longEntry(256, width), longEntry(257, height), shortEntry(258, 16), longEntry(273, 8)};
}

// googletest makes a new fixture object for each test, so dir_ is not shared between tests.
class TiffTest : public testsupport::ImageTableTest {
 protected:
  TempDir dir_;
};

TEST_F(TiffTest, LittleEndianRgb16LoadsSilently) {
  // scene.tiff is read too: its name holds ".tif".
  for (const char *name : {"b.tif", "scene.tiff"}) {
    SCOPED_TRACE(name);
    // Four pixels of three 16-bit samples, 6 bytes each, make 24 bytes.
    const std::string pixels = byteRamp(2 * 2 * 6, 3);
    const std::string path = dir_.file(name);
    writeFile(path, tiffRgb16(2, 2, pixels));
    int im = -1;
    EXPECT_EQ(captureStdout([&] { im = iReadIm(path.c_str()); }), "");
    ASSERT_GE(im, 0);
    EXPECT_EQ(iImTable[im].type, IM_EPPM);
    EXPECT_EQ(iImTable[im].width, 2);
    EXPECT_EQ(iImTable[im].height, 2);
    // The samples reach the image in the byte order they have in the file.
    EXPECT_EQ(imageBytes(im), pixels);
    EXPECT_EQ(iFreeIm(im), 1);
  }
}

TEST_F(TiffTest, RecordHoldsTheTaggedValues) {
  const std::string path = dir_.file("r.tif");
  writeFile(path, tiffRgb16(3, 2, byteRamp(36)));
  TIFFImagedata *data = ExtractTIFFImagedata(path.c_str());
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data->fileName, path.c_str());
  // Compares the pointers, not the text: the record must hold its own copy of the name.
  EXPECT_NE(data->fileName, path.c_str());
  EXPECT_EQ(data->width, 3);
  EXPECT_EQ(data->height, 2);
  EXPECT_EQ(data->pixelCount, 6);
  EXPECT_EQ(data->stripOffset, static_cast<int>(tiffRgb16StripOffset()));
  // Three BitsPerSample values do not fit in the value field, which then
  // holds their offset; that offset is taken for the value.
  EXPECT_EQ(data->bitsPerSample, tiffRgb16StripOffset() - 6);
  EXPECT_EQ(data->planarConfig, 1);
  FreeTIFFImagedata(data);
}

TEST_F(TiffTest, DirectoryWalk) {
  struct Case {
    const char *what;
    std::string bytes;
    int width, height, stripOffset, bitsPerSample, planarConfig;
  };
  const std::string px = byteRamp(24);
  std::vector<std::vector<TiffEntry>> twoDirs = {required(2, 2), {longEntry(256, 3)}};
  // The last directory will point back at the second. The walk has to stop there, which leaves the
  // third directory's width of 4.
  std::vector<std::vector<TiffEntry>> threeDirs = {
      required(2, 2), {longEntry(256, 3)}, {longEntry(256, 4)}};
  // The directories not filled in below have no entries, so they change no field and only count
  // towards the bound.
  std::vector<std::vector<TiffEntry>> longChain(1500);
  longChain[0] = required(2, 2);
  longChain[999] = {longEntry(256, 5), shortEntry(284, 2)};  // the 1,000th directory
  // The first directory past the bound. If it were read, the width would be 7 and the planar
  // configuration 3 instead of 5 and 2.
  longChain[1000] = {longEntry(256, 7), shortEntry(284, 3)};
  const std::uint32_t first = chainOffset(px.size(), {{}}, 0);
  // Where no tag 284 is given, the planar configuration is expected to be 1. In the third row the
  // bytes 02 00 01 00, read as one little-endian number, give 0x10002.
  const Case cases[] = {
      {"second directory's width wins", tiffChain(px, twoDirs), 3, 2, 8, 16, 1},
      {"SHORT width, zero bytes after it",
       tiffChain(px, {{{256, formatfiles::kShort, 1, le16(2) + le16(0)},
                       longEntry(257, 2),
                       shortEntry(258, 16),
                       longEntry(273, 8)}}),
       2, 2, 8, 16, 1},
      // Field types are not examined: the width is read as 4 bytes anyway.
      {"SHORT width, other bytes after it",
       tiffChain(px, {{{256, formatfiles::kShort, 1, le16(2) + le16(1)},
                       longEntry(257, 2),
                       shortEntry(258, 16),
                       longEntry(273, 8)}}),
       0x10002, 2, 8, 16, 1},
      {"planar configuration",
       tiffChain(px, {{required(2, 2)[0], required(2, 2)[1], required(2, 2)[2], required(2, 2)[3],
                       shortEntry(284, 2)}}),
       2, 2, 8, 16, 2},
      {"directory pointing at itself", tiffChain(px, {required(2, 2)}, first), 2, 2, 8, 16, 1},
      // Were the cycle walked until the bound, its 1,000th directory would be the second.
      {"directory pointing back at the second",
       tiffChain(px, threeDirs, chainOffset(px.size(), threeDirs, 1)), 4, 2, 8, 16, 1},
      {"chain cut after 1,000 directories", tiffChain(px, longChain), 5, 2, 8, 16, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("w.tif");
    writeFile(path, c.bytes);
    TIFFImagedata *data = nullptr;
    EXPECT_EQ(captureStdout([&] { data = ExtractTIFFImagedata(path.c_str()); }), "");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->width, c.width);
    EXPECT_EQ(data->height, c.height);
    EXPECT_EQ(data->stripOffset, c.stripOffset);
    EXPECT_EQ(data->bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(data->planarConfig, c.planarConfig);
    FreeTIFFImagedata(data);
  }
}

TEST_F(TiffTest, SelfPointingFileStillLoads) {
  const std::string px = byteRamp(24, 40);
  const std::string path = dir_.file("loop.tif");
  writeFile(path, tiffChain(px, {required(2, 2)}, chainOffset(px.size(), {{}}, 0)));
  int im = -1;
  EXPECT_EQ(captureStdout([&] { im = iReadIm(path.c_str()); }), "");
  ASSERT_GE(im, 0);
  EXPECT_EQ(imageBytes(im), px);
}

TEST_F(TiffTest, MissingFieldEndsTheProgram) {
  const std::string px = byteRamp(24);
  std::vector<TiffEntry> noBits = required(2, 2);
  // Position 2 is tag 258, the bits per sample.
  noBits.erase(noBits.begin() + 2);
  std::vector<TiffEntry> stripZero = required(2, 2);
  // Offset 0 is the header, so it can't be where pixels start; the value is treated like an absent
  // field.
  stripZero[3] = longEntry(273, 0);
  struct Case {
    const char *what;
    std::string bytes;  // empty: no file
    int shortReads;     // ReadHEX lines before the problem message
  };
  // A directory outside the file costs two short reads, its entry count and its next offset. The
  // 5-byte file costs a third, since only one byte of the first offset is there.
  const Case cases[] = {
      {"no tag 258", tiffChain(px, {noBits}), 0},
      {"StripOffsets 0", tiffChain(px, {stripZero}), 0},
      {"no such file", "", 0},
      // The first offset reads as 134217728; count and next offset lie past the end.
      {"big-endian",
       "MM" + std::string(1, '\0') + "*" + std::string(3, '\0') + "\x08" +
           tiffDirectory(required(2, 2), 0) + px,
       2},
      {"directory past the end", kLittleEndianMark + le32(5000) + px, 2},
      {"directory at a negative offset", kLittleEndianMark + le32(0xFFFFFFF0u) + px, 2},
      {"file of 5 bytes", kLittleEndianMark + "\x08", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file(std::string(c.bytes.empty() ? "missing" : "bad") + ".tif");
    if (!c.bytes.empty()) writeFile(path, c.bytes);
    std::string expected;
    for (int i = 0; i < c.shortReads; ++i) expected += kShortRead;
    expected += problem(path);
    // The whole output is compared, so an additional or missing line fails the case.
    EXPECT_EXIT_WITH_STDOUT(iReadIm(path.c_str()), ::testing::Eq(expected));
  }
}

TEST_F(TiffTest, HugeEntryCountInATinyFileEnds) {
  // 40 bytes, 65535 entries announced: two entries are whole, the third has
  // only its tag, and every read after that lies past the end.
  const std::string path = dir_.file("count.tif");
  // The 8-byte header and 2-byte count are followed by two 12-byte entries and 6 bytes of a third:
  // 10 + 24 + 6 = 40.
  std::string bytes = kLittleEndianMark + le32(8) + le16(65535);
  bytes += le16(256) + le16(4) + le32(1) + le32(2) + le16(257) + le16(4) + le32(1) + le32(2);
  bytes += le16(259) + le32(0);
  ASSERT_EQ(bytes.size(), 40u);
  writeFile(path, bytes);
  // An entry takes three reads. Two fail in the third entry, three in each of the other 65,532,
  // and one more for the next offset: 2 + 196,596 + 1 = 196,599.
  const std::size_t expectedShortReads = 2 + 3 * (65535 - 3) + 1;
  EXPECT_EXIT_WITH_STDOUT(ExtractTIFFImagedata(path.c_str()),
                          ::testing::Truly([&](const std::string &out) {
                            std::size_t count = 0;
                            for (std::size_t at = out.find(kShortRead); at != std::string::npos;
                                 at = out.find(kShortRead, at + 1))
                              ++count;
                            // The count alone would let other text through; the size and the
                            // ending show that only these lines and the closing message were
                            // printed.
                            return count == expectedShortReads &&
                                   out.size() == count * kShortRead.size() + problem(path).size() &&
                                   out.ends_with(problem(path));
                          }));
}

TEST_F(TiffTest, ReadHexReadsLittleEndianNumbers) {
  const std::string path = dir_.file("n.tif");
  // Nine bytes at offsets 0 to 8. None is zero, so the literal is not cut short when it becomes a
  // string.
  writeFile(path, "\x01\x02\x03\x04\x05\xFF\xFF\xFF\xFF");
  struct Case {
    int offset;
    short length;
    int value;
    bool shortRead;
  };
  // Four FF bytes fill the int and give -1, while two give 65535 without sign extension. At offset
  // 7 only two of four bytes exist: the missing ones count as 0 and the short read is reported.
  // Offset 9 is just past the last byte.
  const Case cases[] = {
      {0, 4, 0x04030201, false}, {3, 2, 0x0504, false}, {5, 4, -1, false}, {5, 2, 0xFFFF, false},
      {7, 4, 0xFFFF, true},      {9, 2, 0, true},       {-1, 2, 0, true},  {1000, 4, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
    // A value that no case expects, so a result that was never stored would show.
    int value = -7;
    const std::string out =
        captureStdout([&] { value = ReadHEX(path.c_str(), c.offset, c.length); });
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(out, c.shortRead ? kShortRead : "");
  }
  int value = -7;
  // A file that can't be opened also gives 0, but without the short-read line.
  EXPECT_EQ(captureStdout([&] { value = ReadHEX(dir_.file("none").c_str(), 0, 4); }), "");
  EXPECT_EQ(value, 0);
}

TEST_F(TiffTest, PixelReader) {
  const std::string px = byteRamp(24, 1);
  const std::string path = dir_.file("p.tif");
  writeFile(path, tiffChain(px, {required(2, 2)}));

  // Only 16-bit colour images have room for six bytes a pixel.
  for (auto *create : {iNewPgmIm, iNewEpgmIm, iNewPpmIm, iNewRpmIm}) {
    const int im = create(2, 2);
    const std::string before = imageBytes(im);
    // The refusal must come before any byte is stored, as the comparison with the earlier contents
    // shows.
    EXPECT_EQ(iReadTiffIm(path.c_str(), im, 8), 0);
    EXPECT_EQ(imageBytes(im), before);
  }

  // Data that ends early: the result is 0 and the bytes the file lacks are 0.
  const int im = iNewEppmIm(2, 2);
  // Filled with a non-zero byte, so that zeros written by the reader can be told from bytes it
  // left alone.
  setImageBytes(im, std::string(24, '\xAB'));
  const std::string file = tiffChain(px, {required(2, 2)});
  // The image needs 24 bytes and 19 remain from here, so the last 5 must come out as 0.
  const int offset = static_cast<int>(file.size()) - 19;
  EXPECT_EQ(iReadTiffIm(path.c_str(), im, offset), 0);
  EXPECT_EQ(imageBytes(im), file.substr(offset) + std::string(5, '\0'));
  EXPECT_EQ(iReadTiffIm(dir_.file("none.tif").c_str(), im, 8), 0);
}

TEST_F(TiffTest, LoaderRefusesWhatTheFileCannotFill) {
  const std::string px = byteRamp(24);
  std::vector<TiffEntry> pastEnd = required(2, 2);
  // One byte short: 24 pixel bytes from 23 bytes before the end of the file.
  pastEnd[3] =
      longEntry(273, static_cast<std::uint32_t>(8 + px.size() + tiffDirectoryBytes(4) - 23));
  std::vector<TiffEntry> negativeWidth = required(2, 2);
  // Read as a signed 32-bit number this is -2; the strip offset below becomes -8 in the same way.
  negativeWidth[0] = longEntry(256, 0xFFFFFFFEu);
  std::vector<TiffEntry> negativeStrip = required(2, 2);
  negativeStrip[3] = longEntry(273, 0xFFFFFFF8u);
  std::vector<TiffEntry> huge = required(2, 2);
  // Each side fits an int, but the image would need 2.4e19 bytes, more than 64 bits can hold, so a
  // plain product would wrap and could look small enough.
  huge[0] = longEntry(256, 2000000000);
  huge[1] = longEntry(257, 2000000000);
  const struct {
    const char *what;
    std::vector<TiffEntry> entries;
  } cases[] = {{"strip past the end", pastEnd},
               {"negative width", negativeWidth},
               {"negative strip offset", negativeStrip},
               {"2000000000 x 2000000000", huge}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("x.tif");
    writeFile(path, tiffChain(px, {c.entries}));
    // Starts as a valid image number, so the -1 checked below has to come from the call.
    int im = 0;
    const std::string out = captureStdout([&] { im = iReadIm(path.c_str()); });
    // All the required fields are present here, so the loader returns with a message, where a
    // missing field would end the program.
    EXPECT_EQ(out, "Can't open image " + path + " (call 'iReadNppmIm')\n");
    EXPECT_EQ(im, -1);
    EXPECT_EQ(iCountIm(), 0);
  }
}

TEST_F(TiffTest, LoaderReportsMemoryThatRunsOut) {
  const std::string path = dir_.file("m.tif");
  writeFile(path, tiffRgb16(2, 2, byteRamp(24)));
  struct Case {
    // The number of the first allocation to fail, counted from the start of the load.
    long failFrom;
    std::string printed;
  };
  // Running out of memory for the record is not the problem message: the load returns -1 and the
  // program goes on. When the third block fails, both the allocator and the loader print a line.
  const Case cases[] = {
      {1, "allocation error in ExtractTIFFImagedata\n"},
      {2, "allocation error in ExtractTIFFImagedata\n"},
      // The record's two blocks come first, then the image's row table.
      {3,
       "allocation error 1 in iTrixImage\nCan't create image " + path + "   (not enough memory)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failFrom);
    mirelda_internal::failAllocationsFrom(c.failFrom);
    int im = 0;
    const std::string out = captureStdout([&] { im = iReadIm(path.c_str()); });
    // Switched off before the checks, so the failure doesn't reach later allocations.
    mirelda_internal::failAllocationsFrom(0);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(im, -1);
    EXPECT_EQ(iCountIm(), 0);
  }
}

}  // namespace
