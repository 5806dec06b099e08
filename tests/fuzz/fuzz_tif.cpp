// TIFF files through the loader.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"

// Gives each input to checkTiffLoad, which expects an image, a refusal or a program exit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.tif");
  corvane_fuzz::checkTiffLoad(data, size, input);
  return 0;
}
