// EPGM files through the loader.
#include <cstddef>
#include <cstdint>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"

// Checks each input with checkOffsetLoad as a non-colour kind of 2 bytes per pixel, whose load
// line starts with GREY.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.epgm");
  static const corvane_fuzz::OffsetKind epgm = {IM_EPGM, 0, 2, "GREY"};
  corvane_fuzz::checkOffsetLoad(data, size, input, epgm);
  return 0;
}
