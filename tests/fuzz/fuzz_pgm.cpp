// PGM files through the loader.
#include <cstddef>
#include <cstdint>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"

// Checks each input with checkTailLoad as a non-colour, non-real kind of 1 byte per pixel, its
// header also read directly through iReadPgmInfo.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.pgm");
  static const corvane_fuzz::TailKind pgm = {iReadPgmInfo,   IM_PGM,      0, 0, 1,
                                             "iReadPgmInfo", "iReadPgmIm"};
  corvane_fuzz::checkTailLoad(data, size, input, pgm);
  return 0;
}
