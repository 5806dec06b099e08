// RPM files through the loader.
#include <cstddef>
#include <cstdint>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"

// Checks each input with checkTailLoad as a non-colour, real kind of 4 bytes per pixel, its header
// also read directly through iReadRpmInfo.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.rpm");
  static const corvane_fuzz::TailKind rpm = {iReadRpmInfo,   IM_RPM,      0, 1, 4,
                                             "iReadRpmInfo", "iReadRpmIm"};
  corvane_fuzz::checkTailLoad(data, size, input, rpm);
  return 0;
}
