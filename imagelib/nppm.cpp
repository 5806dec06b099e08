// EPGM and EPPM files: 16-bit grey and 16-bit R, G, B images with a three-line
// text header,
//   EPGM.G (or EPPM.I)
//   Width <w> Heigth <h>
//   2 BytesPerSample
// followed by raw samples in the machine's own (little-endian) byte order.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

using mirelda_internal::File;
using mirelda_internal::openFile;

namespace {

constexpr int kGreyBytes = 2;
constexpr int kColourBytes = 6;

// Limits of the header: characters of line 1 before its newline, of line 2
// before its line end, and of each number text.
constexpr std::size_t kLine1Max = 38;
constexpr std::size_t kLine2Max = 38;
constexpr std::size_t kNumberMax = 19;

// A number text as the standard decimal conversion reads it (leading blanks,
// a sign, digits up to the first other character, 0 without digits), except
// that a value outside int is refused.
bool numberOfText(std::string_view text, int *value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = (text[i++] == '-');
  std::int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<std::int64_t>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

// Reads the header's lines 1 and 2; false when the file ends first or a line
// passes its limit.
bool readHeaderLines(std::FILE *f, char (&line1)[kLine1Max + 2], std::size_t *length1,
                     char (&line2)[kLine2Max + 1], std::size_t *length2) {
  // Line 1, its newline included.
  std::size_t n = 0;
  for (;;) {
    const int c = std::getc(f);
    if (c == EOF) return false;
    line1[n++] = static_cast<char>(c);
    if (c == '\n') break;
    if (n > kLine1Max) return false;
  }
  line1[n] = '\0';
  *length1 = n;

  // Line ends, blanks and control characters before line 2.
  int c = std::getc(f);
  while (c != EOF && c <= ' ') c = std::getc(f);
  if (c == EOF) return false;

  // Line 2, up to a newline or a carriage return.
  n = 0;
  while (c != '\n' && c != '\r') {
    if (n == kLine2Max) return false;
    line2[n++] = static_cast<char>(c);
    c = std::getc(f);
    if (c == EOF) return false;
  }
  line2[n] = '\0';
  *length2 = n;
  return true;
}

// Bytes from the start of the file up to and including its third newline;
// false when the file has fewer or the count does not fit in an int.
bool dataOffset(std::FILE *f, int *offset) {
  if (fseeko(f, 0, SEEK_SET) != 0) return false;
  std::int64_t count = 0;
  int newlines = 0;
  while (newlines < 3) {
    const int c = std::getc(f);
    if (c == EOF) return false;
    if (++count > INT_MAX) return false;
    if (c == '\n') ++newlines;
  }
  *offset = static_cast<int>(count);
  return true;
}

// The width and height texts of line 2: the words after its first and third
// blanks, the height running to the end of the line. A missing blank leaves
// the text after it empty.
void numberTexts(std::string_view line, std::string_view *widthText, std::string_view *heightText) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t b1 = line.find(' ');
  const std::size_t b2 = b1 == npos ? npos : line.find(' ', b1 + 1);
  const std::size_t b3 = b2 == npos ? npos : line.find(' ', b2 + 1);
  *widthText =
      b1 == npos ? std::string_view() : line.substr(b1 + 1, b2 == npos ? npos : b2 - b1 - 1);
  *heightText = b3 == npos ? std::string_view() : line.substr(b3 + 1);
}

// The image's rows are filled from the data offset, `pixelBytes` bytes a
// pixel; every pixel that the file lacks is reported, set to 0 and counted
// in *missing.
int readSamples(const char *name, int im, int offset, int pixelBytes, const char *kindText,
                std::int64_t *missing) {
  *missing = 0;
  const iImRecord &r = iImTable[im];
  if (r.isReal != 0) return 0;
  // A narrower image would be read past its rows.
  if (r.bytesPerPixel != pixelBytes) return 0;
  File f = openFile(name, "rb");
  if (!f) return 0;
  if (fseeko(f.get(), offset, SEEK_SET) != 0) return 0;
  std::printf("%s IMAGE: (image) x:%d y:%d\tOFFS:%d\n", kindText, r.width, r.height, offset);
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * pixelBytes;
  for (int y = 0; y < r.height; ++y) {
    unsigned char *row = r.rows[y];
    const std::size_t got = std::fread(row, 1, rowBytes, f.get());
    if (got == rowBytes) continue;
    // A pixel read in part counts as missing.
    const int whole = static_cast<int>(got / pixelBytes);
    std::memset(row + static_cast<std::size_t>(whole) * pixelBytes, 0,
                rowBytes - static_cast<std::size_t>(whole) * pixelBytes);
    for (int x = whole; x < r.width; ++x) std::printf("Failed when reading (%d,%d) pixel\n", x, y);
    *missing += r.width - whole;
  }
  return 1;
}

int writeSamples(const char *name, int im, int pixelBytes, const char *magic,
                 const char *kindText) {
  const iImRecord &r = iImTable[im];
  // A narrower image would be written from past its rows.
  if (r.bytesPerPixel != pixelBytes) return 0;
  std::FILE *f = std::fopen(name, "wb");
  if (f == nullptr) return 0;
  std::printf("%s IMAGE: (image) x:%d y:%d\n", kindText, r.width, r.height);
  int result = 1;
  if (std::fprintf(f, "%s\nWidth %d Heigth %d\n%d BytesPerSample\n", magic, r.width, r.height,
                   kGreyBytes) < 0)
    result = 0;
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * pixelBytes;
  for (int y = 0; y < r.height; ++y)
    if (std::fwrite(r.rows[y], 1, rowBytes, f) < rowBytes) result = 0;
  // A full disk may only show when the buffer is flushed.
  if (std::fclose(f) != 0) result = 0;
  return result;
}

}  // namespace

int iReadNppmInfo(const char *name, int *width, int *height, int *offset, int *colourFlag) {
  *width = 0;
  *height = 0;
  *offset = 0;
  File f = openFile(name, "rb");
  if (!f) {
    std::printf("\nCan't open %s for reading.\n", name);
    return 0;
  }
  char line1[kLine1Max + 2];
  char line2[kLine2Max + 1];
  std::size_t length1, length2;
  if (!readHeaderLines(f.get(), line1, &length1, line2, &length2)) return 0;
  *colourFlag = std::string_view(line1, length1).find(".G") != std::string_view::npos ? 0 : 1;
  int dataStart;
  if (!dataOffset(f.get(), &dataStart)) return 0;

  std::string_view widthText, heightText;
  numberTexts(std::string_view(line2, length2), &widthText, &heightText);
  if (widthText.size() > kNumberMax || heightText.size() > kNumberMax) return 0;
  int w, h;
  if (!numberOfText(widthText, &w) || !numberOfText(heightText, &h)) return 0;
  *width = w;
  *height = h;
  *offset = dataStart;
  return (w == 0 || h == 0) ? 0 : 1;
}

int iReadNpgmIm(const char *name, int im, int offset) {
  std::int64_t missing;
  return readSamples(name, im, offset, kGreyBytes, "GREY", &missing);
}

int iReadNppmIm(const char *name, int im, int offset) {
  std::int64_t missing;
  return readSamples(name, im, offset, kColourBytes, "COLOUR", &missing);
}

int iWriteNpgmIm(const char *name, int im) {
  return writeSamples(name, im, kGreyBytes, "EPGM.G", "GREY NPPM");
}

int iWriteNppmIm(const char *name, int im) {
  std::printf("\nEn iWriteNppmIm, inputname=%s con LONG=%d\n", name,
              static_cast<int>(std::strlen(name)));
  return writeSamples(name, im, kColourBytes, "EPPM.I", "COLOUR EPPM");
}

namespace mirelda_internal {

int readNpgmPixels(const char *name, int im, int offset, std::int64_t *missing) {
  return readSamples(name, im, offset, kGreyBytes, "GREY", missing);
}

int readNppmPixels(const char *name, int im, int offset, std::int64_t *missing) {
  return readSamples(name, im, offset, kColourBytes, "COLOUR", missing);
}

}  // namespace mirelda_internal
