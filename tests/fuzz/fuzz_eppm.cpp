// EPPM files through the loader.
#include <cstddef>
#include <cstdint>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"

// Checks each input with checkOffsetLoad as a colour kind of 6 bytes per pixel, whose load line
// starts with COLOUR.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.eppm");
  static const corvane_fuzz::OffsetKind eppm = {IM_EPPM, 1, 6, "COLOUR"};
  corvane_fuzz::checkOffsetLoad(data, size, input, eppm);
  return 0;
}
