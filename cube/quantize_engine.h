// The kept bands of a cube as the 8-bit block that the core takes, from any
// source of sample rows: a GDAL cube or an array in memory. A window of rows
// of a group of bands is read at a time, windows on several threads, each
// band scaled as split scales it.
#ifndef CORVANE_CUBE_QUANTIZE_ENGINE_H_
#define CORVANE_CUBE_QUANTIZE_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cube/bands.h"
#include "cube/options.h"
#include "cube/scaling.h"

namespace cube {

class Fingerprint;

// How a source is cut for reading. A window is `rows` rows of a group of
// `groupSize` bands. Where a window holds every band (`whole`), a pixel's
// validity and the ranges come from one read; otherwise they take a pass
// each.
struct ReadLayout {
  int rows = 1;
  int windows = 0;  // windows down the cube
  int groupSize = 1;
  bool whole = true;
  int threads = 1;
  int groups(int bands) const { return bands == 0 ? 1 : (bands + groupSize - 1) / groupSize; }
};

// Reads for one thread.
class RowReader {
 public:
  virtual ~RowReader() = default;
  // Rows y .. y + rows - 1 of the bands `numbers` (1-based), band after band.
  virtual void read(int y, int rows, const std::vector<int> &numbers, float *out) = 0;
  virtual void read(int y, int rows, const std::vector<int> &numbers, double *out) = 0;
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int bandCount() const = 0;
  // Every sample is a value that a float holds exactly.
  virtual bool exactAsFloat() const = 0;
  virtual ReadLayout layout(std::size_t sampleBytes) const = 0;
  // A reader of its own for a reading thread. Throws Error.
  virtual std::unique_ptr<RowReader> reader() const = 0;
};

// Which pixels go into the block.
enum class PixelsTaken {
  // Those valid in every kept band, and each band's range over them alone:
  // what select clusters.
  kValidInAll,
  // Every pixel, each band's range over its own valid samples and the others
  // written as 0: what split writes.
  kEvery,
};

struct QuantizedBands {
  int bands = 0;                             // the kept bands, in order
  std::int64_t pixels = 0;                   // of the cube
  std::int64_t validPixels = 0;              // valid in every kept band
  std::int64_t notFinite = 0;                // kept-band samples that are NaN or infinite
  std::vector<std::uint8_t> block;           // bands x pixels taken, band after band
  std::vector<std::uint8_t> valid;           // kEvery: 1 for a pixel valid in every kept band
  std::vector<std::optional<Range>> ranges;  // scaled to 0..255, one per kept band
  std::vector<BandStats> stats;              // kValidInAll: one per kept band
};

// Reads the kept bands of `plan`. Every row of every band goes into
// `fingerprint` (when given) once. `progress(done, total)`, in band rows
// read, is called on the calling thread; when it says false the reading
// ends with Interrupted. Throws Error.
QuantizedBands quantizeSource(const SampleSource &source, const SplitPlan &plan,
                              const Scaling &scaling, PixelsTaken taken, Fingerprint *fingerprint,
                              const std::function<bool(std::int64_t, std::int64_t)> &progress);

}  // namespace cube

#endif  // CORVANE_CUBE_QUANTIZE_ENGINE_H_
