// The kept bands of a cube as the 8-bit block that the core takes: read a
// window of rows at a time, every band at once, windows on several threads
// (each with a GDAL handle of its own), the pixels that are no data (or not
// a number) in any kept band left out, each band scaled as split scales it
// but over the valid pixels alone.
#ifndef CORVANE_CUBE_QUANTIZE_H_
#define CORVANE_CUBE_QUANTIZE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cube/cube.h"
#include "cube/options.h"
#include "cube/scaling.h"
#include "cube/split.h"

namespace cube {

struct QuantizedBands {
  int bands = 0;                             // the kept bands, in order
  std::int64_t pixels = 0;                   // of the cube
  std::int64_t validPixels = 0;              // valid in every kept band
  std::vector<std::uint8_t> block;           // bands x validPixels, band after band
  std::vector<std::optional<Range>> ranges;  // scaled to 0..255, one per kept band
};

class Fingerprint;

// Every row of every band of the cube goes into `fingerprint` once.
// `readProgress(done, total)` is told, on the calling thread, how many of the
// rows to read are read. Throws Error (or Interrupted).
QuantizedBands quantizeKept(const Cube &cube, const SplitPlan &plan, const Scaling &scaling,
                            Fingerprint &fingerprint,
                            const std::function<void(std::int64_t, std::int64_t)> &readProgress);

}  // namespace cube

#endif  // CORVANE_CUBE_QUANTIZE_H_
