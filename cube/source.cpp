#include "cube/source.h"

#include <cpl_conv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "cube/errors.h"
#include "cube/gdal_env.h"
#include "cube/progress.h"
#include "pool/pool.h"
#include "run/record.h"

namespace cube {

// Samples where GDAL says they lie in the file, read with pread(2).
struct CubeSource::Raw {
  std::string path;
  int fd = -1;
  GDALDataType type = GDT_Unknown;
  int size = 0;  // bytes a sample
  bool swap = false;
  std::int64_t image = 0, pixel = 0, line = 0, band = 0;  // offsets in bytes
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
};

// An uncompressed tiled GeoTIFF: every tile where the file says it lies,
// read with pread(2). Tiles hold every band (pixel-interleaved) or one.
struct CubeSource::RawTiles {
  std::string path;
  int fd = -1;
  GDALDataType type = GDT_Unknown;
  int size = 0;  // bytes a sample
  bool swap = false;
  bool pixel = false;  // each tile holds every band, pixel after pixel
  int tileWidth = 0, tileHeight = 0, across = 0, down = 0;
  // Where each tile starts: by tile (row after row of tiles), for each band
  // after the other where bands have tiles of their own.
  std::vector<std::int64_t> offsets;
  std::int64_t offset(int band, int tx, int ty) const {
    const std::size_t tile = static_cast<std::size_t>(ty) * static_cast<std::size_t>(across) +
                             static_cast<std::size_t>(tx);
    return offsets[pixel ? tile
                         : static_cast<std::size_t>(band - 1) * static_cast<std::size_t>(across) *
                                   static_cast<std::size_t>(down) +
                               tile];
  }
  ~RawTiles() {
    if (fd >= 0) ::close(fd);
  }
};

// Rows of blocks of the bands of a pass, decoded, as stored: band after band,
// rows x width samples each.
struct CubeSource::Chunk {
  std::mutex mutex;
  int y = -1, rows = 0;
  std::vector<int> numbers;
  std::vector<int> indexOf;         // by band number: its place in numbers, or -1
  std::vector<unsigned char> done;  // by piece
  std::vector<unsigned char> data;
  // GDAL handles for the pieces, no more than are decoding at once: each
  // keeps a decoded block and the compressed one beside it.
  std::vector<DatasetPtr> idle;
};

namespace {

// The windows of all reading threads together hold at most about this many
// bytes of samples (and each at least one row of one band): the run's memory
// is meant to be the 8-bit block and little more.
constexpr std::size_t kWindowBudget = std::size_t{32} << 20;
// Windows per thread, so that threads that start late still find work.
constexpr int kWindowsPerThread = 4;
// A chunk takes as many rows of blocks as fit in this, and at least one.
constexpr std::size_t kChunkBudget = std::size_t{8} << 20;
// A row of blocks of every band larger than this is read a group of bands
// at a time instead, each block row decoded once for each group.
constexpr std::size_t kChunkLimit = std::size_t{256} << 20;
// Reading threads where GDAL reads windows of block rows: each costs a GDAL
// handle and its allocations (about a megabyte), and beyond four they gain
// little: method 2 end to end on a 1000 x 1000 x 189 uint16 cube took 3.8 s
// with one, 1.6 s with four and 1.0 s with ten on a busy 15-core machine.
constexpr int kMaxGroupReaders = 4;
// What a GDAL handle allocates for itself, besides the blocks it decodes.
constexpr std::size_t kHandleBytes = std::size_t{1} << 20;
// GDAL's block cache while the windows are read.
constexpr GIntBig kBlockCacheBudget = GIntBig{1} << 20;
// A block of every band up to this size goes through GDAL's cache band by
// band (larger ones GDAL decodes whole at once, outside it).
constexpr std::size_t kSmallBlock = std::size_t{1} << 20;
// fingerprintOf reads this many bytes of doubles at a time (at least one row).
constexpr std::size_t kFingerprintBudget = std::size_t{32} << 20;

using corvane::pool::WorkersFor;
using corvane::run::ReadLayout;
using corvane::run::RowReader;

template <typename Out>
constexpr GDALDataType gdalType() {
  return sizeof(Out) == 4 ? GDT_Float32 : GDT_Float64;
}

std::string rowsText(int y, int rows) {
  return "rows " + std::to_string(y + 1) + " to " + std::to_string(y + rows);
}

// The sample types read straight from a file (GDAL converts what they hold).
bool readRaw(GDALDataType type) {
  switch (type) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_UInt32:
    case GDT_Int32:
    case GDT_Float32:
    case GDT_Float64:
      return true;
    default:
      return false;
  }
}

// Whether the first image of a TIFF holds its samples as they are read: no
// bits reversed in each byte (FillOrder 2, which libtiff undoes) and no
// colour space GDAL converts to RGB (YCbCr, CIELab, ...). Rows of zeros
// read the same either way, so the first rows cannot tell. False where the
// header cannot be read.
bool tiffHoldsSamples(int fd) {
  unsigned char head[16];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  if (!little && !(head[0] == 'M' && head[1] == 'M')) return false;
  const auto number = [little](const unsigned char *p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[little ? i : bytes - 1 - i]} << (8 * i);
    return v;
  };
  const std::uint64_t magic = number(head + 2, 2);
  if (magic != 42 && magic != 43) return false;
  const bool big = magic == 43;
  const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, valueAt = big ? 12 : 8;
  const std::uint64_t ifd = big ? number(head + 8, 8) : number(head + 4, 4);
  unsigned char countField[8];
  if (ifd > std::uint64_t{std::numeric_limits<off_t>::max()} ||
      ::pread(fd, countField, static_cast<std::size_t>(countBytes), static_cast<off_t>(ifd)) !=
          countBytes)
    return false;
  const std::uint64_t count = number(countField, countBytes);
  if (count == 0 || count > 4096) return false;
  std::vector<unsigned char> entries(static_cast<std::size_t>(count) *
                                     static_cast<std::size_t>(entryBytes));
  if (::pread(fd, entries.data(), entries.size(), static_cast<off_t>(ifd + countBytes)) !=
      static_cast<ssize_t>(entries.size()))
    return false;
  for (std::size_t e = 0; e < count; ++e) {
    const unsigned char *entry = entries.data() + e * static_cast<std::size_t>(entryBytes);
    const std::uint64_t tag = number(entry, 2), type = number(entry + 2, 2);
    if (tag != 262 && tag != 266) continue;
    // One SHORT or LONG, held in the entry itself.
    if (number(entry + 4, big ? 8 : 4) != 1 || (type != 3 && type != 4)) return false;
    const std::uint64_t value = number(entry + valueAt, type == 3 ? 2 : 4);
    if (tag == 266 && value != 1) return false;  // FillOrder
    // PhotometricInterpretation: min-is-white, min-is-black, RGB, palette, separated.
    if (tag == 262 && value != 0 && value != 1 && value != 2 && value != 3 && value != 5)
      return false;
  }
  return true;
}

std::shared_ptr<const CubeSource::Raw> rawLayout(const Cube &cube) {
  GDALDataset::RawBinaryLayout l;
  if (!cube.dataset().GetRawBinaryLayout(l)) return nullptr;
  if (l.osRawFilename.empty() || l.osRawFilename.rfind("/vsi", 0) == 0) return nullptr;
  if (!readRaw(l.eDataType)) return nullptr;
  for (int b = 1; b <= cube.bandCount(); ++b)
    if (cube.dataset().GetRasterBand(b)->GetRasterDataType() != l.eDataType) return nullptr;
  auto raw = std::make_shared<CubeSource::Raw>();
  raw->path = l.osRawFilename;
  raw->type = l.eDataType;
  raw->size = GDALGetDataTypeSizeBytes(l.eDataType);
  raw->swap = raw->size > 1 && l.bLittleEndianOrder != static_cast<bool>(CPL_IS_LSB);
  raw->image = static_cast<std::int64_t>(l.nImageOffset);
  raw->pixel = l.nPixelOffset;
  raw->line = l.nLineOffset;
  raw->band = cube.bandCount() > 1 ? l.nBandOffset : raw->line * cube.height();
  // Forward offsets on whole samples only, so that a span of the file is
  // whole samples wherever it starts.
  const std::int64_t size = raw->size;
  if (raw->pixel < size || raw->line <= 0 || raw->band <= 0 || raw->pixel % size != 0 ||
      raw->line % size != 0 || raw->band % size != 0)
    return nullptr;
  const std::int64_t last = raw->image + (cube.width() - 1) * raw->pixel +
                            std::int64_t{cube.height() - 1} * raw->line +
                            std::int64_t{cube.bandCount() - 1} * raw->band + size;
  raw->fd = ::open(raw->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (raw->fd < 0 || ::fstat(raw->fd, &st) != 0 || st.st_size < last) return nullptr;
  if (cube.driver() == "GTiff" && !tiffHoldsSamples(raw->fd)) return nullptr;
  return raw;
}

// The tiles of an uncompressed tiled GeoTIFF as GDAL reports them, or null
// where anything would need GDAL to decode them (compression, a predictor,
// samples of fewer bits than their type, a missing tile, another byte order
// than the file's own).
std::shared_ptr<const CubeSource::RawTiles> rawTilesLayout(const Cube &cube) {
  GDALDataset &d = cube.dataset();
  if (d.GetDriver() == nullptr || std::strcmp(d.GetDriver()->GetDescription(), "GTiff") != 0)
    return nullptr;
  if (cube.path().rfind("/vsi", 0) == 0) return nullptr;
  const char *compression = d.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  if (compression != nullptr && std::strcmp(compression, "NONE") != 0) return nullptr;
  const char *interleave = d.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
  if (interleave == nullptr) return nullptr;
  // Samples GDAL converts from another colour space are not the file's bytes.
  if (d.GetMetadataItem("SOURCE_COLOR_SPACE", "IMAGE_STRUCTURE") != nullptr) return nullptr;
  auto t = std::make_shared<CubeSource::RawTiles>();
  t->pixel = std::strcmp(interleave, "PIXEL") == 0;
  if (!t->pixel && std::strcmp(interleave, "BAND") != 0) return nullptr;
  if (cube.bandCount() == 1) t->pixel = true;
  GDALRasterBand &first = *d.GetRasterBand(1);
  t->type = first.GetRasterDataType();
  if (!readRaw(t->type)) return nullptr;
  t->size = GDALGetDataTypeSizeBytes(t->type);
  first.GetBlockSize(&t->tileWidth, &t->tileHeight);
  // Strips are tiles as wide as the image, and the last is cut short.
  if (t->tileWidth <= 0 || t->tileHeight <= 0 || t->tileWidth == cube.width()) return nullptr;
  for (int b = 1; b <= cube.bandCount(); ++b) {
    GDALRasterBand &band = *d.GetRasterBand(b);
    int w = 0, h = 0;
    band.GetBlockSize(&w, &h);
    if (band.GetRasterDataType() != t->type || w != t->tileWidth || h != t->tileHeight ||
        band.GetMetadataItem("NBITS", "IMAGE_STRUCTURE") != nullptr)
      return nullptr;
  }
  t->across = (cube.width() + t->tileWidth - 1) / t->tileWidth;
  t->down = (cube.height() + t->tileHeight - 1) / t->tileHeight;
  // A tile larger than any file could hold is a header not to be believed.
  if (static_cast<double>(t->tileWidth) * t->tileHeight * t->size *
          (t->pixel ? cube.bandCount() : 1) >
      double(std::int64_t{1} << 60))
    return nullptr;
  const std::int64_t tileBytes =
      std::int64_t{t->tileWidth} * t->tileHeight * t->size * (t->pixel ? cube.bandCount() : 1);
  t->path = cube.path();
  t->fd = ::open(t->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (t->fd < 0 || ::fstat(t->fd, &st) != 0 || !tiffHoldsSamples(t->fd)) return nullptr;
  char order[2] = {};
  if (::pread(t->fd, order, 2, 0) != 2) return nullptr;
  if (order[0] == 'I' && order[1] == 'I')
    t->swap = !CPL_IS_LSB;
  else if (order[0] == 'M' && order[1] == 'M')
    t->swap = CPL_IS_LSB;
  else
    return nullptr;
  for (int b = 1; b <= (t->pixel ? 1 : cube.bandCount()); ++b) {
    GDALRasterBand &band = *d.GetRasterBand(b);
    for (int ty = 0; ty < t->down; ++ty)
      for (int tx = 0; tx < t->across; ++tx) {
        const std::string at = std::to_string(tx) + "_" + std::to_string(ty);
        const char *offset = band.GetMetadataItem(("BLOCK_OFFSET_" + at).c_str(), "TIFF");
        const char *bytes = band.GetMetadataItem(("BLOCK_SIZE_" + at).c_str(), "TIFF");
        if (offset == nullptr || bytes == nullptr) return nullptr;
        const long long o = std::atoll(offset), n = std::atoll(bytes);
        if (o <= 0 || n != tileBytes || o > st.st_size - n) return nullptr;
        t->offsets.push_back(o);
      }
  }
  return t;
}

// A reading thread's own descriptor of a file of raw samples (threads that
// share one contend for its count) and the spans it reads, in this
// machine's byte order.
class SampleSpans {
 public:
  SampleSpans(const Cube &cube, const std::string &path, int sampleBytes, bool swap)
      : cube_(cube),
        fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        size_(sampleBytes),
        swap_(swap) {
    if (fd_ < 0) throw Error(cube_.where() + ": cannot open it again: " + std::strerror(errno));
  }
  ~SampleSpans() { ::close(fd_); }
  SampleSpans(const SampleSpans &) = delete;
  SampleSpans &operator=(const SampleSpans &) = delete;

  // `length` bytes from `offset`, for rows y .. y + rows - 1 (in messages).
  const unsigned char *read(std::int64_t offset, std::size_t length, int y, int rows) {
    if (staging_.size() < length) staging_.resize(length);
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = ::pread(fd_, staging_.data() + done, length - done,
                                offset + static_cast<std::int64_t>(done));
      if (n <= 0)
        throw Error(cube_.where() + ": cannot read " + rowsText(y, rows) +
                    (n < 0 ? std::string(": ") + std::strerror(errno) : ": the file ends early"));
      done += static_cast<std::size_t>(n);
    }
    if (swap_)
      GDALSwapWordsEx(staging_.data(), size_, length / static_cast<std::size_t>(size_), size_);
    return staging_.data();
  }

 private:
  const Cube &cube_;
  int fd_;
  int size_;
  bool swap_;
  std::vector<unsigned char> staging_;
};

// Reads uncompressed tiles straight from the file: for a window, the rows
// it takes of each tile across, one span a tile (of every band where tiles
// hold every band, else one a band).
class RawTileRows : public RowReader {
 public:
  RawTileRows(const Cube &cube, std::shared_ptr<const CubeSource::RawTiles> tiles)
      : cube_(cube),
        tiles_(std::move(tiles)),
        file_(cube, tiles_->path, tiles_->size, tiles_->swap) {}
  void read(int y, int rows, const std::vector<int> &numbers, float *out) override {
    readAs(y, rows, numbers, out);
  }
  void read(int y, int rows, const std::vector<int> &numbers, double *out) override {
    readAs(y, rows, numbers, out);
  }

 private:
  const unsigned char *span(std::int64_t offset, std::size_t length, int y, int rows) {
    return file_.read(offset, length, y, rows);
  }

  template <typename Out>
  void readAs(int y, int rows, const std::vector<int> &numbers, Out *out) {
    if (numbers.empty() || rows <= 0) return;
    const CubeSource::RawTiles &t = *tiles_;
    const int width = cube_.width();
    const std::size_t perBand = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    const int bands = cube_.bandCount();
    const std::size_t pixelBytes =
        static_cast<std::size_t>(t.size) * static_cast<std::size_t>(t.pixel ? bands : 1);
    const std::size_t tileRow = static_cast<std::size_t>(t.tileWidth) * pixelBytes;
    for (int ty = y / t.tileHeight; ty * t.tileHeight < y + rows; ++ty) {
      const int top = std::max(y, ty * t.tileHeight);
      const int bottom = std::min(y + rows, (ty + 1) * t.tileHeight);
      const std::int64_t skip =
          std::int64_t{top - ty * t.tileHeight} * static_cast<std::int64_t>(tileRow);
      const std::size_t length = static_cast<std::size_t>(bottom - top) * tileRow;
      for (int tx = 0; tx < t.across; ++tx) {
        const int x0 = tx * t.tileWidth, xs = std::min(t.tileWidth, width - x0);
        const auto place = [&](std::size_t i, int row) {
          return out + i * perBand +
                 static_cast<std::size_t>(row - y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x0);
        };
        if (t.pixel) {
          const unsigned char *from = span(t.offset(1, tx, ty) + skip, length, top, bottom - top);
          for (std::size_t i = 0; i < numbers.size(); ++i)
            for (int row = top; row < bottom; ++row)
              GDALCopyWords64(
                  from + static_cast<std::size_t>(row - top) * tileRow +
                      static_cast<std::size_t>(numbers[i] - 1) * static_cast<std::size_t>(t.size),
                  t.type, static_cast<int>(pixelBytes), place(i, row), gdalType<Out>(),
                  static_cast<int>(sizeof(Out)), xs);
          continue;
        }
        for (std::size_t i = 0; i < numbers.size(); ++i) {
          const unsigned char *from =
              span(t.offset(numbers[i], tx, ty) + skip, length, top, bottom - top);
          for (int row = top; row < bottom; ++row)
            GDALCopyWords64(from + static_cast<std::size_t>(row - top) * tileRow, t.type, t.size,
                            place(i, row), gdalType<Out>(), static_cast<int>(sizeof(Out)), xs);
        }
      }
    }
  }

  const Cube &cube_;
  std::shared_ptr<const CubeSource::RawTiles> tiles_;
  SampleSpans file_;
};

// Reads the raw samples straight from the file: a window of rows of bands
// that share lines (BIL, BIP) is one span of the file, of a band-sequential
// file one span a band.
class RawRows : public RowReader {
 public:
  RawRows(const Cube &cube, std::shared_ptr<const CubeSource::Raw> raw)
      : cube_(cube), raw_(std::move(raw)), file_(cube, raw_->path, raw_->size, raw_->swap) {}
  void read(int y, int rows, const std::vector<int> &numbers, float *out) override {
    readAs(y, rows, numbers, out);
  }
  void read(int y, int rows, const std::vector<int> &numbers, double *out) override {
    readAs(y, rows, numbers, out);
  }

 private:
  const unsigned char *span(std::int64_t offset, std::int64_t length, int y, int rows) {
    return file_.read(offset, static_cast<std::size_t>(length), y, rows);
  }

  template <typename Out>
  void readAs(int y, int rows, const std::vector<int> &numbers, Out *out) {
    if (numbers.empty() || rows <= 0) return;
    const Raw &r = *raw_;
    const int width = cube_.width();
    const std::int64_t across = (width - 1) * r.pixel + r.size;
    const auto copy = [&](const unsigned char *from, std::size_t i) {
      for (int row = 0; row < rows; ++row)
        GDALCopyWords64(from + row * r.line, r.type, static_cast<int>(r.pixel),
                        out + (i * static_cast<std::size_t>(rows) + static_cast<std::size_t>(row)) *
                                  static_cast<std::size_t>(width),
                        gdalType<Out>(), static_cast<int>(sizeof(Out)), width);
    };
    if (r.band < r.line && numbers.size() > 1) {
      const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
      const unsigned char *base =
          span(r.image + std::int64_t{y} * r.line + (*low - 1) * r.band,
               (rows - 1) * r.line + (*high - *low) * r.band + across, y, rows);
      for (std::size_t i = 0; i < numbers.size(); ++i) copy(base + (numbers[i] - *low) * r.band, i);
      return;
    }
    for (std::size_t i = 0; i < numbers.size(); ++i)
      copy(span(r.image + (numbers[i] - 1) * r.band + std::int64_t{y} * r.line,
                (rows - 1) * r.line + across, y, rows),
           i);
  }

  using Raw = CubeSource::Raw;
  const Cube &cube_;
  std::shared_ptr<const Raw> raw_;
  SampleSpans file_;
};

// A reading thread's own GDAL handle (a dataset is not to be shared between
// threads), loading its pieces of the shared chunk and reading windows from
// it, or from GDAL where a window lies outside it.
class CubeRows : public RowReader {
 public:
  CubeRows(const Cube &cube, std::shared_ptr<CubeSource::Chunk> chunk, ReadLayout layout,
           int blockWidth, int blockHeight)
      : cube_(cube),
        chunk_(std::move(chunk)),
        layout_(layout),
        blockWidth_(blockWidth),
        blockHeight_(blockHeight) {}
  void read(int y, int rows, const std::vector<int> &numbers, float *out) override {
    if (!fromChunk(y, rows, numbers, out)) cube_.readRows(y, rows, numbers, out, own());
  }
  void read(int y, int rows, const std::vector<int> &numbers, double *out) override {
    if (!fromChunk(y, rows, numbers, out)) cube_.readRows(y, rows, numbers, out, own());
  }
  void load(int y, int rows, const std::vector<int> &numbers, int piece) override;

 private:
  template <typename Out>
  bool fromChunk(int y, int rows, const std::vector<int> &numbers, Out *out) const;
  GDALDataset *own() {
    if (!dataset_) dataset_ = cube_.reopen();
    return dataset_.get();
  }

  const Cube &cube_;
  DatasetPtr dataset_;
  std::shared_ptr<CubeSource::Chunk> chunk_;
  ReadLayout layout_;
  int blockWidth_, blockHeight_;
};

void CubeRows::load(int y, int rows, const std::vector<int> &numbers, int piece) {
  CubeSource::Chunk &c = *chunk_;
  const int width = cube_.width();
  const auto size = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(cube_.type()));
  const std::size_t bandBytes =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(width) * size;
  {
    // The first piece of a chunk says what it holds; the others find it so.
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (c.y != y || c.rows != rows || c.numbers != numbers) {
      c.y = y;
      c.rows = rows;
      c.numbers = numbers;
      c.indexOf.assign(static_cast<std::size_t>(cube_.bandCount()) + 1, -1);
      for (std::size_t i = 0; i < numbers.size(); ++i)
        c.indexOf[static_cast<std::size_t>(numbers[i])] = static_cast<int>(i);
      c.done.assign(static_cast<std::size_t>(layout_.chunkPieces), 0);
      try {
        if (c.data.size() < bandBytes * numbers.size()) c.data.resize(bandBytes * numbers.size());
      } catch (const std::bad_alloc &) {
        throw Error("not enough memory for " + std::to_string(rows) + " rows of " +
                    std::to_string(numbers.size()) + " bands of " + cube_.path());
      }
    }
  }
  // The same chunk again (a cube of one chunk, read a second time) is there still.
  if (c.done[static_cast<std::size_t>(piece)] != 0) return;
  const int blockWidth = blockWidth_, blockHeight = blockHeight_;
  const int across = (width + blockWidth - 1) / blockWidth;
  // A piece is a block of a group of the bands (all of them, where a block
  // holds every band).
  const int blocks = layout_.chunkRows / blockHeight * across;
  const int block = piece % blocks, group = piece / blocks, groups = layout_.chunkPieces / blocks;
  const int x0 = block % across * blockWidth, y0 = y + block / across * blockHeight;
  const int xs = std::min(blockWidth, width - x0), ys = std::min(blockHeight, y + rows - y0);
  const auto perGroup =
      (numbers.size() + static_cast<std::size_t>(groups) - 1) / static_cast<std::size_t>(groups);
  const std::size_t first = std::min(numbers.size(), static_cast<std::size_t>(group) * perGroup);
  const std::size_t count = std::min(numbers.size() - first, perGroup);
  if (xs > 0 && ys > 0 && count > 0) {
    DatasetPtr decoder;
    {
      const std::lock_guard<std::mutex> lock(c.mutex);
      if (!c.idle.empty()) {
        decoder = std::move(c.idle.back());
        c.idle.pop_back();
      }
    }
    if (!decoder) decoder = cube_.reopen();
    std::vector<int> bandMap(numbers.begin() + static_cast<std::ptrdiff_t>(first),
                             numbers.begin() + static_cast<std::ptrdiff_t>(first + count));
    clearGdalError();
    const CPLErr result =
        decoder->RasterIO(GF_Read, x0, y0, xs, ys,
                          c.data.data() + first * bandBytes +
                              (static_cast<std::size_t>(y0 - y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x0)) *
                                  size,
                          xs, ys, cube_.type(), static_cast<int>(bandMap.size()), bandMap.data(),
                          static_cast<GSpacing>(size), static_cast<GSpacing>(size) * width,
                          static_cast<GSpacing>(bandBytes), nullptr);
    if (result != CE_None) {
      const std::string why = lastGdalError();
      throw Error(cube_.where() + ": cannot read " + rowsText(y0, ys) +
                  (why.empty() ? "" : ": " + why));
    }
    const std::lock_guard<std::mutex> lock(c.mutex);
    c.idle.push_back(std::move(decoder));
  }
  c.done[static_cast<std::size_t>(piece)] = 1;
}

template <typename Out>
bool CubeRows::fromChunk(int y, int rows, const std::vector<int> &numbers, Out *out) const {
  const CubeSource::Chunk &c = *chunk_;
  if (c.y < 0 || y < c.y || y + rows > c.y + c.rows) return false;
  for (int b : numbers)
    if (c.indexOf[static_cast<std::size_t>(b)] < 0) return false;
  const int width = cube_.width();
  const auto size = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(cube_.type()));
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
  const std::size_t bandBytes =
      static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(width) * size;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    GDALCopyWords64(
        c.data.data() +
            static_cast<std::size_t>(c.indexOf[static_cast<std::size_t>(numbers[i])]) * bandBytes +
            static_cast<std::size_t>(y - c.y) * static_cast<std::size_t>(width) * size,
        cube_.type(), static_cast<int>(size), out + i * count, gdalType<Out>(),
        static_cast<int>(sizeof(Out)), static_cast<GPtrDiff_t>(count));
  return true;
}

// Whether a reader straight from the file gives what GDAL gives for the
// first rows of the first and last bands. Where GDAL converts what it finds
// (a colour space, a fill order that reverses the bits of each byte) the
// file's bytes are not the samples, and GDAL reads them. A cube GDAL cannot
// read either is left to GDAL, to say so.
bool agreesWithGdal(const Cube &cube, RowReader &&reader) {
  const int rows = std::min(cube.height(), 2);
  std::vector<int> bands = {1};
  if (cube.bandCount() > 1) bands.push_back(cube.bandCount());
  const std::size_t count =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(cube.width()) * bands.size();
  std::vector<double> straight(count), decoded(count);
  try {
    const QuietGdal quiet;
    reader.read(0, rows, bands, straight.data());
    cube.readRows(0, rows, bands, decoded.data());
  } catch (const Error &) {
    return false;
  }
  return std::memcmp(straight.data(), decoded.data(), count * sizeof(double)) == 0;
}

// Windows of at least three rows where the cube has them, a multiple of
// three: the noise is measured on triples of rows starting on multiples of
// three, which such windows never split.
int threadsFor(std::size_t row, int height, int cores) {
  const std::size_t least = row * static_cast<std::size_t>(std::min(height, 3));
  return std::clamp(static_cast<int>(kWindowBudget / std::max<std::size_t>(least, 1)), 1, cores);
}

int windowRows(std::size_t row, int threads, int height, std::size_t most) {
  std::size_t rows = std::min(
      kWindowBudget / static_cast<std::size_t>(threads) / std::max<std::size_t>(row, 1), most);
  rows = rows >= 3 ? rows / 3 * 3 : 3;
  return static_cast<int>(std::clamp<std::size_t>(rows, 1, static_cast<std::size_t>(height)));
}

}  // namespace

// The cores counted once, on the thread that makes the source: the readers
// are made on worker threads, each bound to one CPU.
CubeSource::CubeSource(const Cube &cube, int workers)
    : cube_(cube),
      raw_(rawLayout(cube)),
      tiles_(raw_ ? nullptr : rawTilesLayout(cube)),
      cores_(WorkersFor(workers, cube.height())),
      shape_(shapeOf(cube)) {
  if (raw_ && !agreesWithGdal(cube, RawRows(cube, raw_))) raw_ = nullptr;
  if (tiles_ && !agreesWithGdal(cube, RawTileRows(cube, tiles_))) tiles_ = nullptr;
  // GDAL's cache held to what the reading needs, whoever reads through this source.
  if (!raw_ && !tiles_) cache_.emplace(cacheBytes());
}

int CubeSource::decoders() const {
  const ReadLayout l = layout(sizeof(double));
  return std::min(l.threads, l.chunkPieces);
}

GIntBig CubeSource::cacheBytes() const {
  const Shape sh = shape();
  const GIntBig wanted = !sh.bandBlocks && sh.blockBytes <= kSmallBlock
                             ? static_cast<GIntBig>(2 * sh.blockBytes) * decoders()
                             : 0;
  return std::max(kBlockCacheBudget, wanted);
}

CubeSource::~CubeSource() = default;

CubeSource::Shape CubeSource::shapeOf(const Cube &cube) {
  Shape s;
  cube.dataset().GetRasterBand(1)->GetBlockSize(&s.blockWidth, &s.blockHeight);
  s.blockWidth = std::clamp(s.blockWidth, 1, cube.width());
  s.blockHeight = std::clamp(s.blockHeight, 1, cube.height());
  s.blockRowBytes = static_cast<std::size_t>(cube.width()) *
                    static_cast<std::size_t>(s.blockHeight) *
                    static_cast<std::size_t>(cube.bandCount()) *
                    static_cast<std::size_t>(GDALGetDataTypeSizeBytes(cube.type()));
  s.blockBytes = s.blockRowBytes / static_cast<std::size_t>(cube.width()) *
                 static_cast<std::size_t>(s.blockWidth);
  const char *interleave = cube.dataset().GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
  s.bandBlocks = interleave != nullptr && std::strcmp(interleave, "BAND") == 0;
  s.pixelInterleaved = interleave != nullptr && std::strcmp(interleave, "PIXEL") == 0;
  return s;
}

std::size_t CubeSource::storedSampleBytes() const {
  return static_cast<std::size_t>(raw_ ? raw_->size : tiles_ ? tiles_->size : 0);
}

std::string CubeSource::strategy() const {
  if (raw_) return "raw";
  if (tiles_) return "raw tiles";
  return shape().blockRowBytes <= kChunkLimit ? "chunks" : "groups";
}

std::size_t CubeSource::readingBytes() const {
  const ReadLayout l = layout(sizeof(double));
  if (l.chunkRows <= 0) return kWindowBudget;
  const Shape sh = shape();
  // A piece: a block of every band, or of a group of them.
  const std::size_t blocks =
      static_cast<std::size_t>(l.chunkRows / sh.blockHeight) *
      static_cast<std::size_t>((width() + sh.blockWidth - 1) / sh.blockWidth);
  const std::size_t block =
      sh.blockBytes / (static_cast<std::size_t>(l.chunkPieces) / std::max<std::size_t>(blocks, 1));
  return kWindowBudget +
         static_cast<std::size_t>(l.chunkRows) * sh.blockRowBytes /
             static_cast<std::size_t>(sh.blockHeight) +
         (2 * block + kHandleBytes) * static_cast<std::size_t>(decoders()) +
         static_cast<std::size_t>(cacheBytes());
}

SmallBlockCache::SmallBlockCache() : SmallBlockCache(kBlockCacheBudget) {}

SmallBlockCache::SmallBlockCache(GIntBig bytes) : saved_(GDALGetCacheMax64()) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  GDALSetCacheMax64(bytes);
  active_ = true;
}

SmallBlockCache::~SmallBlockCache() {
  if (active_) GDALSetCacheMax64(saved_);
}

bool CubeSource::exactAsFloat() const {
  switch (cube_.type()) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_Float32:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<RowReader> CubeSource::reader() const {
  if (raw_) return std::make_unique<RawRows>(cube_, raw_);
  if (tiles_) return std::make_unique<RawTileRows>(cube_, tiles_);
  std::shared_ptr<Chunk> chunk;
  {
    const std::lock_guard<std::mutex> lock(chunkMutex_);
    chunk = chunk_.lock();
    if (!chunk) {
      chunk = std::make_shared<Chunk>();
      chunk_ = chunk;
    }
  }
  return std::make_unique<CubeRows>(cube_, std::move(chunk), layout(sizeof(double)),
                                    shape_.blockWidth, shape_.blockHeight);
}

corvane::run::SourceFacts CubeSource::facts() const {
  corvane::run::SourceFacts f;
  f.path = cube_.name();
  f.dataFile = cube_.path();
  struct stat st {};
  if (::stat(cube_.path().c_str(), &st) == 0) {
    f.bytes = static_cast<std::uint64_t>(st.st_size);
    f.modified = corvane::run::isoTime(st.st_mtime);
  }
  f.dataType = GDALGetDataTypeName(cube_.type());
  f.interleave = cube_.interleave();
  return f;
}

ReadLayout CubeSource::layout(std::size_t sampleBytes) const {
  const int width = cube_.width(), height = cube_.height(), all = cube_.bandCount();
  const int cores = cores_;
  ReadLayout l;
  l.groupSize = all;
  if (raw_ || tiles_) {
    // A window and the span of the file it comes from: for tiles, a tile's
    // rows, which may be wider than the image.
    const std::size_t stored =
        static_cast<std::size_t>(tiles_ ? std::max(width, tiles_->tileWidth) : width) *
        storedSampleBytes();
    const std::size_t row =
        static_cast<std::size_t>(all) * (static_cast<std::size_t>(width) * sampleBytes + stored);
    if (row * static_cast<std::size_t>(std::min(height, 3)) <= kWindowBudget) {
      l.threads = threadsFor(row, height, cores);
      const std::size_t share = static_cast<std::size_t>(
          (height + l.threads * kWindowsPerThread - 1) / (l.threads * kWindowsPerThread));
      l.rows = windowRows(row, l.threads, height, share);
    } else {
      l.whole = false;
      l.threads = cores;
      l.groupSize = static_cast<int>(
          std::clamp<std::size_t>(kWindowBudget / static_cast<std::size_t>(l.threads) /
                                      (static_cast<std::size_t>(width) * sampleBytes + stored),
                                  1, static_cast<std::size_t>(all)));
    }
    l.windows = (height + l.rows - 1) / l.rows;
    return l;
  }

  const Shape sh = shape();
  if (sh.blockRowBytes <= kChunkLimit) {
    const int blockRows = (height + sh.blockHeight - 1) / sh.blockHeight;
    const int perChunk = static_cast<int>(std::clamp<std::size_t>(
        kChunkBudget / sh.blockRowBytes, 1, static_cast<std::size_t>(blockRows)));
    l.decodes = true;
    l.chunkRows = perChunk * sh.blockHeight;
    l.chunkPieces = perChunk * ((width + sh.blockWidth - 1) / sh.blockWidth);
    // Where each band has blocks of its own, the blocks of a group of bands
    // make a piece, so that every thread has one to decode.
    if (sh.bandBlocks)
      l.chunkPieces *= std::clamp((cores + l.chunkPieces - 1) / l.chunkPieces, 1, all);
    const std::size_t row =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(all) * sampleBytes;
    l.threads = threadsFor(row, height, cores);
    l.rows = windowRows(row, l.threads, height, static_cast<std::size_t>(l.chunkRows));
    l.windows = (height + l.rows - 1) / l.rows;
    return l;
  }

  // Block rows too large for a chunk.
  const std::size_t blockRow =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(sh.blockHeight) * sampleBytes;
  l.decodes = true;
  l.threads = std::min(cores, kMaxGroupReaders);
  l.whole = false;
  l.rows = sh.blockHeight;
  l.groupSize = static_cast<int>(
      std::clamp<std::size_t>(kWindowBudget / static_cast<std::size_t>(l.threads) / blockRow, 1,
                              static_cast<std::size_t>(all)));
  if (sh.pixelInterleaved) {
    // Pixel-interleaved tiles hold every band and are decoded once only
    // when all their bands are read together: a row of tiles, every band,
    // however large, on one thread.
    l.threads = 1;
    l.whole = true;
    l.groupSize = all;
  }
  l.windows = (height + l.rows - 1) / l.rows;
  return l;
}

std::string fingerprintOf(const Cube &cube) {
  const int width = cube.width(), height = cube.height(), bands = cube.bandCount();
  const std::size_t rowDoubles = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
  const int windowRows = static_cast<int>(std::clamp<std::size_t>(
      kFingerprintBudget / std::max<std::size_t>(rowDoubles * sizeof(double), 1), 1,
      static_cast<std::size_t>(std::max(height, 1))));
  std::vector<double> window;
  try {
    window.resize(rowDoubles * static_cast<std::size_t>(windowRows));
  } catch (const std::bad_alloc &) {
    throw Error("not enough memory to read " + std::to_string(windowRows) + " rows of " +
                cube.path());
  }
  std::vector<int> numbers;
  for (int b = 1; b <= bands; ++b) numbers.push_back(b);
  corvane::run::Fingerprint fingerprint(bands, height);
  Progress progress("fingerprinting the cube", height, ProgressMode::kAuto);
  for (int y = 0; y < height; y += windowRows) {
    throwIfInterrupted();
    const int rows = std::min(windowRows, height - y);
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    cube.readRows(y, rows, numbers, window.data());
    for (int b = 0; b < bands; ++b)
      for (int r = 0; r < rows; ++r)
        fingerprint.addRow(b + 1, y + r,
                           window.data() + static_cast<std::size_t>(b) * count +
                               static_cast<std::size_t>(r) * static_cast<std::size_t>(width),
                           static_cast<std::size_t>(width));
    progress.update(y + rows);
  }
  return fingerprint.value();
}

}  // namespace cube
