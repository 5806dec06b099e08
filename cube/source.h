// A cube that GDAL opens as a source of sample rows for the selection run:
// windows cut to the cube's blocks, each reading thread with a GDAL handle of
// its own; and the fingerprint of a whole cube, by which subset knows it.
#ifndef CORVANE_CUBE_SOURCE_H_
#define CORVANE_CUBE_SOURCE_H_

#include <gdal.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cube/cube.h"
#include "run/corvane_run.h"

namespace cube {

// GDAL keeps the blocks it reads, by default up to 5% of the RAM: the windows
// read each block once a pass, so all it would hold is a second copy of much
// of the cube beside the 8-bit block. While one lives the cache is held
// small (1 MiB unless told otherwise); a GDAL_CACHEMAX the user set still wins.
class SmallBlockCache {
 public:
  SmallBlockCache();
  explicit SmallBlockCache(GIntBig bytes);
  ~SmallBlockCache();
  SmallBlockCache(const SmallBlockCache &) = delete;
  SmallBlockCache &operator=(const SmallBlockCache &) = delete;

 private:
  GIntBig saved_;
  bool active_ = false;
};

// Windows cut to the cube's layout, read on every core, each reading thread
// with a reader of its own. The layout is chosen from what GDAL reports:
//   - samples stored raw (ENVI BSQ, BIL or BIP, an uncompressed GeoTIFF laid
//     out as one, or in uncompressed tiles): read from the file directly,
//     windows of every band, each byte once a pass whatever the interleave;
//   - blocks GDAL decodes (tiles or strips, compressed or not, either
//     interleave): chunks of whole rows of blocks of every band, each block
//     decoded once a pass, the blocks of a chunk on several threads, and the
//     windows read from the chunk;
//   - rows of blocks too large for a chunk: windows of whole block rows of a
//     group of bands, as GDAL reads them.
class CubeSource : public corvane::run::SampleSource {
 public:
  // Read on up to `workers` threads (0: one per core this process may run on).
  explicit CubeSource(const Cube &cube, int workers = 0);
  ~CubeSource() override;
  CubeSource(const CubeSource &) = delete;
  CubeSource &operator=(const CubeSource &) = delete;
  int width() const override { return cube_.width(); }
  int height() const override { return cube_.height(); }
  int bandCount() const override { return cube_.bandCount(); }
  bool exactAsFloat() const override;
  corvane::run::ReadLayout layout(std::size_t sampleBytes) const override;
  std::unique_ptr<corvane::run::RowReader> reader() const override;
  std::vector<corvane::run::BandInfo> bands() const override { return cube_.bands(); }
  std::string unit() const override { return cube_.unit(); }
  corvane::run::SourceFacts facts() const override;

  // How the cube is read ("raw", "chunks" or "groups"), for the benchmark.
  std::string strategy() const;
  // The most the reading holds at once beside the 8-bit bands: the windows,
  // and where GDAL decodes blocks a chunk of them, the blocks being decoded
  // (GDAL keeps each beside its compressed bytes, and each decoding handle
  // about a megabyte of its own) and its cache.
  std::size_t readingBytes() const;

  struct Raw;
  struct RawTiles;
  struct Chunk;

 private:
  struct Shape {
    int blockWidth = 0, blockHeight = 0;
    std::size_t blockRowBytes = 0;  // a row of blocks of every band, as stored
    std::size_t blockBytes = 0;     // a block of every band
    bool bandBlocks = false;        // each band has blocks of its own
    bool pixelInterleaved = false;  // each block holds every band
  };
  // Worked out once, where the source is made: the readers are made on
  // worker threads, and GDAL's metadata of the shared dataset is not to be
  // read from several threads at once.
  static Shape shapeOf(const Cube &cube);
  const Shape &shape() const { return shape_; }

  // Decoders at once, and the cache they need: where a block of every band
  // is small, room for two such blocks a decoder, so that the bands of one
  // are not pushed out by another's before they are copied.
  int decoders() const;
  GIntBig cacheBytes() const;

  // The bytes of a sample as stored, where they are read straight from the file.
  std::size_t storedSampleBytes() const;

  const Cube &cube_;
  std::shared_ptr<const Raw> raw_;
  std::shared_ptr<const RawTiles> tiles_;
  int cores_;
  Shape shape_;
  std::optional<SmallBlockCache> cache_;
  // The chunk the readers share; it goes with the last of them.
  mutable std::weak_ptr<Chunk> chunk_;
  mutable std::mutex chunkMutex_;
};

// Reads every band of the cube and gives its fingerprint. Throws Error.
std::string fingerprintOf(const Cube &cube);

}  // namespace cube

#endif  // CORVANE_CUBE_SOURCE_H_
