// A cube that GDAL opens as a source of sample rows for the selection run:
// windows cut to the cube's blocks, each reading thread with a GDAL handle of
// its own; and the fingerprint of a whole cube, by which subset knows it.
#ifndef CORVANE_CUBE_SOURCE_H_
#define CORVANE_CUBE_SOURCE_H_

#include <gdal.h>

#include <memory>
#include <string>
#include <vector>

#include "cube/cube.h"
#include "run/corvane_run.h"

namespace cube {

// Windows cut to the cube's blocks. A window is a whole number of the
// cube's block rows, so that each block is read once a pass. Tiled cubes,
// whose block rows are tall, are read a group of bands at a time.
// Pixel-interleaved tiles hold every band and are decoded once only when all
// their bands are read together: their window is a row of tiles, every band,
// however large (on one thread).
class CubeSource : public corvane::run::SampleSource {
 public:
  explicit CubeSource(const Cube &cube) : cube_(cube) {}
  int width() const override { return cube_.width(); }
  int height() const override { return cube_.height(); }
  int bandCount() const override { return cube_.bandCount(); }
  bool exactAsFloat() const override;
  corvane::run::ReadLayout layout(std::size_t sampleBytes) const override;
  std::unique_ptr<corvane::run::RowReader> reader() const override;
  std::vector<corvane::run::BandInfo> bands() const override { return cube_.bands(); }
  std::string unit() const override { return cube_.unit(); }
  corvane::run::SourceFacts facts() const override;

 private:
  const Cube &cube_;
};

// GDAL keeps the blocks it reads, by default up to 5% of the RAM: the windows
// read each block once a pass, so all it would hold is a second copy of much
// of the cube beside the 8-bit block. While one lives the cache is held
// small; a GDAL_CACHEMAX the user set still wins.
class SmallBlockCache {
 public:
  SmallBlockCache();
  ~SmallBlockCache();
  SmallBlockCache(const SmallBlockCache &) = delete;
  SmallBlockCache &operator=(const SmallBlockCache &) = delete;

 private:
  GIntBig saved_;
  bool active_ = false;
};

// Reads every band of the cube and gives its fingerprint. Throws Error.
std::string fingerprintOf(const Cube &cube);

}  // namespace cube

#endif  // CORVANE_CUBE_SOURCE_H_
