// The TIFF directory walk on its own, against the chain as the file format
// reads it. A file that lacks a field ends the program: that is run in a
// child process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/oracles.h"

namespace {

// Runs ExtractTIFFImagedata without the rest of the loader and compares its record with the fields
// tiffFields finds in the same bytes. tiffFields decides the path: an incomplete file is walked by
// this function in a child process, which must end through exit(), and a complete one is walked in
// the fuzzer itself, where the record can be inspected and must be freed.
void extract(const char *path) { FreeTIFFImagedata(ExtractTIFFImagedata(path)); }

std::string describe(int width, int height, int strip, int bits, int planar) {
  return std::to_string(width) + " x " + std::to_string(height) + ", strip " +
         std::to_string(strip) + ", bits " + std::to_string(bits) + ", planar " +
         std::to_string(planar);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.tif");
  input.write(data, size);
  const char *path = input.path();
  const corvane_fuzz::TiffFields t = corvane_fuzz::tiffFields(data, size);
  const std::string shortRead = "Error de lectura - ReadHEX()\n";
  const int descriptors = corvane_fuzz::openDescriptors();

  if (!t.complete()) {
    FUZZ_CHECK(corvane_fuzz::runInChild(extract, path),
               "a file without a required field did not end the program");
    // The walk must print one line for each short read that tiffFields counted, then its closing
    // message.
    FUZZ_CHECK(corvane_fuzz::capturedIs(
                   t.shortReads, shortRead,
                   std::string("\nTIFF Image problem in ExtractTIFFImagedata.\nCan't Extract ") +
                       path + "\n\n"),
               "the walk printed \"" + corvane_fuzz::capturedStart() + "\"");
    return 0;
  }
  // Drops whatever the previous input printed, so that the comparison below sees this walk alone.
  corvane_fuzz::clearStdout();
  TIFFImagedata *got = ExtractTIFFImagedata(path);
  FUZZ_CHECK(got != nullptr, "no record");
  FUZZ_CHECK(corvane_fuzz::openDescriptors() == descriptors, "the walk left a file open");
  FUZZ_CHECK(corvane_fuzz::capturedIs(t.shortReads, shortRead, ""),
             "the walk printed \"" + corvane_fuzz::capturedStart() + "\"");
  FUZZ_CHECK(std::string(got->fileName) == path, "wrong file name");
  FUZZ_CHECK(got->width == t.width && got->height == t.height &&
                 got->stripOffset == t.stripOffset && got->bitsPerSample == t.bitsPerSample &&
                 got->planarConfig == t.planarConfig,
             "found " +
                 describe(got->width, got->height, got->stripOffset, got->bitsPerSample,
                          got->planarConfig) +
                 ", expected " +
                 describe(t.width, t.height, t.stripOffset, t.bitsPerSample, t.planarConfig));
  const std::int64_t pixels = static_cast<std::int64_t>(t.width) * t.height;
  // A product that does not fit an int must be recorded as -1: 4 x 3 gives 12, while 65536 x 65536
  // is 4294967296, which the cast to int changes, so -1 is expected.
  FUZZ_CHECK(
      got->pixelCount == (pixels == static_cast<int>(pixels) ? static_cast<int>(pixels) : -1),
      "wrong pixel count");
  // The record belongs to the caller; kept, it would leak once per input.
  FreeTIFFImagedata(got);
  return 0;
}
