// PPM files through the loader.
#include <cstddef>
#include <cstdint>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"

// Checks each input with checkTailLoad as a colour, non-real kind of 3 bytes per pixel, its header
// also read directly through iReadPpmInfo.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.ppm");
  static const corvane_fuzz::TailKind ppm = {iReadPpmInfo,   IM_PPM,      1, 0, 3,
                                             "iReadPpmInfo", "iReadPpmIm"};
  corvane_fuzz::checkTailLoad(data, size, input, ppm);
  return 0;
}
