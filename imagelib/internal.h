// Helpers shared by the units of mirelda; not part of its public interface.
#ifndef CORVANE_IMAGELIB_INTERNAL_H_
#define CORVANE_IMAGELIB_INTERNAL_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace mirelda_internal {

// Every heap block of the library comes from here, so that tests can make a
// chosen allocation fail. Release with std::free.
void *allocBlock(std::size_t bytes);

// Makes the n-th following allocBlock call (1 = the next one) and every one
// after it fail; n <= 0 turns failures off.
void failAllocationsFrom(long n);

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline File openFile(const char *name, const char *mode) { return File(std::fopen(name, mode)); }

// Length in bytes of a regular file, or -1 when it cannot be opened or is not
// a regular file (a directory, say).
std::int64_t fileLength(const char *name);

// Bytes of the pixel data that a width x height header announces (at least 1
// byte a pixel), or -1 when either side is below 1. Never overflows: a size
// past INT64_MAX gives INT64_MAX.
std::int64_t pixelBytes(int width, int height, int bytesPerPixel);

// Reads a decimal int the way "%d" does (leading white space, an optional
// sign, then digits), but refuses a value that does not fit in an int instead
// of overflowing. Returns 1 with *value set, or 0.
int scanInt(std::FILE *f, int *value);

// The header shared by the P5, P6 and R5 kinds: a line whose first two
// characters are the magic, "#" lines right after it, then width, height and
// a third number that must equal `third`. Returns 1 when the header is
// readable; width and height hold what was read in every case.
int readNetpbmHeader(std::FILE *f, const char *magic, int third, int *width, int *height);

// iReadNpgmIm and iReadNppmIm as the loader calls them: *missing receives the
// number of pixels that the file lacked (reported and set to 0 as usual), so
// that a file cut short after the loader's size check is not taken as loaded.
int readNpgmPixels(const char *name, int im, int offset, std::int64_t *missing);
int readNppmPixels(const char *name, int im, int offset, std::int64_t *missing);

}  // namespace mirelda_internal

#endif  // CORVANE_IMAGELIB_INTERNAL_H_
