// The EPGM/EPPM header reader on its own, against the header as the file
// format reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imagelib/mirelda.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/oracles.h"

using corvane_fuzz::capturedStdout;
using corvane_fuzz::clearStdout;
using corvane_fuzz::openDescriptors;

// Compares iReadNppmInfo, which opens the input as a file, with nppmHeader, which works on the
// same bytes in memory. The expected header is worked out first; descriptors are counted and the
// captured output cleared just before the one call, so that a stray print or a file left open can
// only come from the reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("input.epgm");
  input.write(data, size);
  const corvane_fuzz::NppmHeader expected = corvane_fuzz::nppmHeader(data, size);
  const int descriptors = openDescriptors();
  int width = -7, height = -7, offset = -7, colourFlag = -7;
  clearStdout();
  const int result = iReadNppmInfo(input.path(), &width, &height, &offset, &colourFlag);
  FUZZ_CHECK(capturedStdout().empty(), "the header reader printed \"" + capturedStdout() + "\"");
  FUZZ_CHECK(openDescriptors() == descriptors, "the header reader left a file open");
  FUZZ_CHECK(result == expected.result,
             "result " + std::to_string(result) + ", expected " + std::to_string(expected.result));
  // Size, offset and colour flag are compared only on result 1; for any other result the return
  // value alone has to match.
  if (result == 1) {
    FUZZ_CHECK(width == expected.width && height == expected.height,
               "size " + std::to_string(width) + " x " + std::to_string(height) + ", expected " +
                   std::to_string(expected.width) + " x " + std::to_string(expected.height));
    FUZZ_CHECK(offset == expected.offset, "offset " + std::to_string(offset) + ", expected " +
                                              std::to_string(expected.offset));
    FUZZ_CHECK(colourFlag == expected.colourFlag, "wrong colour flag");
  }
  return 0;
}
