#include "cube/source.h"

#include <cpl_conv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cube/errors.h"
#include "cube/progress.h"
#include "pool/pool.h"
#include "run/record.h"

namespace cube {
namespace {

// The windows of all reading threads together hold at most this many bytes
// of samples (and each at least one block row of one band): the run's memory
// is meant to be the 8-bit block and little more.
constexpr std::size_t kWindowBudget = std::size_t{8} << 20;
// Reading threads: each costs a GDAL handle and its allocations (about a
// megabyte), and beyond four they gain little: method 2 end to end on a
// 1000 x 1000 x 189 uint16 cube took 3.8 s with one, 1.6 s with four and
// 1.0 s with ten on a busy 15-core machine.
constexpr int kMaxReaders = 4;
// GDAL's block cache while the windows are read.
constexpr GIntBig kBlockCacheBudget = GIntBig{1} << 20;
// fingerprintOf reads this many bytes of doubles at a time (at least one row).
constexpr std::size_t kFingerprintBudget = std::size_t{32} << 20;

using corvane::pool::WorkersFor;
using corvane::run::ReadLayout;
using corvane::run::RowReader;

// A reading thread's own GDAL handle: a dataset is not to be shared between threads.
class CubeRows : public RowReader {
 public:
  explicit CubeRows(const Cube &cube) : cube_(cube), dataset_(cube.reopen()) {}
  void read(int y, int rows, const std::vector<int> &numbers, float *out) override {
    cube_.readRows(y, rows, numbers, out, dataset_.get());
  }
  void read(int y, int rows, const std::vector<int> &numbers, double *out) override {
    cube_.readRows(y, rows, numbers, out, dataset_.get());
  }

 private:
  const Cube &cube_;
  DatasetPtr dataset_;
};

}  // namespace

SmallBlockCache::SmallBlockCache() : saved_(GDALGetCacheMax64()) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  GDALSetCacheMax64(std::min(saved_, kBlockCacheBudget));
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

std::unique_ptr<RowReader> CubeSource::reader() const { return std::make_unique<CubeRows>(cube_); }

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
  int blockWidth = 0, blockHeight = 0;
  cube_.dataset().GetRasterBand(1)->GetBlockSize(&blockWidth, &blockHeight);
  blockHeight = std::clamp(blockHeight, 1, std::max(height, 1));
  const std::size_t blockRow =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(blockHeight) * sampleBytes;
  const std::size_t allBlockRow = blockRow * static_cast<std::size_t>(all);
  ReadLayout l;
  l.threads = std::min(WorkersFor(0, height), kMaxReaders);
  if (allBlockRow <= kWindowBudget) {
    l.groupSize = all;
    l.threads = std::clamp(static_cast<int>(kWindowBudget / allBlockRow), 1, l.threads);
    const std::size_t blockRows = kWindowBudget / static_cast<std::size_t>(l.threads) / allBlockRow;
    l.rows = static_cast<int>(std::min<std::size_t>(
        std::max<std::size_t>(blockRows, 1) * static_cast<std::size_t>(blockHeight),
        static_cast<std::size_t>(std::max(height, 1))));
  } else {
    l.whole = false;
    l.rows = blockHeight;
    l.groupSize = static_cast<int>(
        std::clamp<std::size_t>(kWindowBudget / static_cast<std::size_t>(l.threads) / blockRow, 1,
                                static_cast<std::size_t>(all)));
    const char *interleave = cube_.dataset().GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    if (interleave != nullptr && std::strcmp(interleave, "PIXEL") == 0) {
      l.threads = 1;
      l.whole = true;
      l.groupSize = all;
    }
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
