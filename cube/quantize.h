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
#include <string>
#include <vector>

#include "cube/cube.h"
#include "cube/options.h"
#include "cube/quantize_engine.h"
#include "cube/scaling.h"
#include "cube/split.h"

namespace cube {

class Fingerprint;

// Every row of every band of the cube goes into `fingerprint` once.
// `readProgress(done, total)` is told, on the calling thread, how many of the
// rows to read are read. Throws Error (or Interrupted).
QuantizedBands quantizeKept(const Cube &cube, const SplitPlan &plan, const Scaling &scaling,
                            Fingerprint &fingerprint,
                            const std::function<void(std::int64_t, std::int64_t)> &readProgress);

// Reads every band of the cube and gives its fingerprint. Throws Error.
std::string fingerprintOf(const Cube &cube);

}  // namespace cube

#endif  // CORVANE_CUBE_QUANTIZE_H_
