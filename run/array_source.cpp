// An array in memory as a source of sample rows: any of the usual integer
// and floating-point sample types, any strides (a NumPy array of any layout
// is read where it lies, without a copy).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pool/pool.h"
#include "run/corvane_run.h"

namespace corvane::run {
namespace {

// The windows of all threads together hold about this many bytes: the
// samples are in memory already, so a window is only a staging area.
constexpr std::size_t kWindowBudget = std::size_t{8} << 20;
// Windows per thread, so that threads that start late still find work.
constexpr int kWindowsPerThread = 4;

template <typename Sample, typename Out>
void copyRows(const ArrayView &v, int y, int rows, const std::vector<int> &numbers, Out *out) {
  const char *base = static_cast<const char *>(v.data);
  for (int number : numbers) {
    const char *band = base + std::int64_t{number - 1} * v.bandStride;
    for (int r = 0; r < rows; ++r) {
      const char *row = band + std::int64_t{y + r} * v.rowStride;
      if (v.columnStride == static_cast<std::int64_t>(sizeof(Sample)) &&
          reinterpret_cast<std::uintptr_t>(row) % alignof(Sample) == 0) {
        // Contiguous and aligned (an array rebuilt from a byte stream may be
        // neither): one conversion loop the compiler can vectorise.
        const Sample *s = reinterpret_cast<const Sample *>(row);
        for (int x = 0; x < v.width; ++x) out[x] = static_cast<Out>(s[x]);
      } else {
        for (int x = 0; x < v.width; ++x) {
          Sample s;
          std::memcpy(&s, row + std::int64_t{x} * v.columnStride, sizeof s);
          out[x] = static_cast<Out>(s);
        }
      }
      out += v.width;
    }
  }
}

template <typename Out>
void readRows(const ArrayView &v, int y, int rows, const std::vector<int> &numbers, Out *out) {
  switch (v.type) {
    case SampleType::kUInt8:
      return copyRows<std::uint8_t>(v, y, rows, numbers, out);
    case SampleType::kInt8:
      return copyRows<std::int8_t>(v, y, rows, numbers, out);
    case SampleType::kUInt16:
      return copyRows<std::uint16_t>(v, y, rows, numbers, out);
    case SampleType::kInt16:
      return copyRows<std::int16_t>(v, y, rows, numbers, out);
    case SampleType::kUInt32:
      return copyRows<std::uint32_t>(v, y, rows, numbers, out);
    case SampleType::kInt32:
      return copyRows<std::int32_t>(v, y, rows, numbers, out);
    case SampleType::kUInt64:
      return copyRows<std::uint64_t>(v, y, rows, numbers, out);
    case SampleType::kInt64:
      return copyRows<std::int64_t>(v, y, rows, numbers, out);
    case SampleType::kFloat32:
      return copyRows<float>(v, y, rows, numbers, out);
    case SampleType::kFloat64:
      return copyRows<double>(v, y, rows, numbers, out);
  }
}

class ArrayRows : public RowReader {
 public:
  explicit ArrayRows(const ArrayView &view) : view_(view) {}
  void read(int y, int rows, const std::vector<int> &numbers, float *out) override {
    readRows(view_, y, rows, numbers, out);
  }
  void read(int y, int rows, const std::vector<int> &numbers, double *out) override {
    readRows(view_, y, rows, numbers, out);
  }

 private:
  ArrayView view_;
};

}  // namespace

std::size_t SampleSize(SampleType type) {
  switch (type) {
    case SampleType::kUInt8:
    case SampleType::kInt8:
      return 1;
    case SampleType::kUInt16:
    case SampleType::kInt16:
      return 2;
    case SampleType::kUInt32:
    case SampleType::kInt32:
    case SampleType::kFloat32:
      return 4;
    case SampleType::kUInt64:
    case SampleType::kInt64:
    case SampleType::kFloat64:
      return 8;
  }
  return 8;
}

std::string SampleTypeName(SampleType type) {
  switch (type) {
    case SampleType::kUInt8:
      return "Byte";
    case SampleType::kInt8:
      return "Int8";
    case SampleType::kUInt16:
      return "UInt16";
    case SampleType::kInt16:
      return "Int16";
    case SampleType::kUInt32:
      return "UInt32";
    case SampleType::kInt32:
      return "Int32";
    case SampleType::kUInt64:
      return "UInt64";
    case SampleType::kInt64:
      return "Int64";
    case SampleType::kFloat32:
      return "Float32";
    case SampleType::kFloat64:
      return "Float64";
  }
  return "";
}

ArraySource::ArraySource(const ArrayView &view, int workers) : view_(view), workers_(workers) {}

ArraySource &ArraySource::withWavelengths(std::vector<std::optional<double>> wavelengths,
                                          std::string unit) {
  if (!wavelengths.empty() && wavelengths.size() != static_cast<std::size_t>(view_.bands))
    throw InvalidInput("wavelengths gives " + std::to_string(wavelengths.size()) + " values for " +
                       std::to_string(view_.bands) + " bands");
  wavelengths_ = std::move(wavelengths);
  unit_ = std::move(unit);
  return *this;
}

ArraySource &ArraySource::withBands(std::vector<BandInfo> bands, std::string unit) {
  if (bands.size() != static_cast<std::size_t>(view_.bands))
    throw InvalidInput("the bands are described by " + std::to_string(bands.size()) +
                       " entries for " + std::to_string(view_.bands) + " bands");
  bands_ = std::move(bands);
  unit_ = std::move(unit);
  return *this;
}

ArraySource &ArraySource::withFacts(SourceFacts facts) {
  facts_ = std::move(facts);
  return *this;
}

std::vector<BandInfo> ArraySource::bands() const {
  if (!bands_.empty()) return bands_;
  std::vector<BandInfo> bands(static_cast<std::size_t>(std::max(view_.bands, 0)));
  for (std::size_t b = 0; b < bands.size(); ++b) {
    bands[b].number = static_cast<int>(b) + 1;
    if (!wavelengths_.empty()) bands[b].wavelength = wavelengths_[b];
    bands[b].singlePrecision = view_.type == SampleType::kFloat32;
  }
  return bands;
}

SourceFacts ArraySource::facts() const {
  if (facts_) return *facts_;
  SourceFacts f;
  f.dataType = SampleTypeName(view_.type);
  return f;
}

bool ArraySource::exactAsFloat() const {
  switch (view_.type) {
    case SampleType::kUInt8:
    case SampleType::kInt8:
    case SampleType::kUInt16:
    case SampleType::kInt16:
    case SampleType::kFloat32:
      return true;
    default:
      return false;
  }
}

ReadLayout ArraySource::layout(std::size_t sampleBytes) const {
  const int height = std::max(view_.height, 1);
  const std::size_t bandRow = static_cast<std::size_t>(view_.width) * sampleBytes;
  const std::size_t allRow = bandRow * static_cast<std::size_t>(view_.bands);
  ReadLayout l;
  if (allRow * static_cast<std::size_t>(pool::WorkersFor(workers_, height)) <= kWindowBudget) {
    // Windows of every band, a few per thread: a pixel's validity is known
    // from its own window before the window's ranges are taken.
    l.threads = pool::WorkersFor(workers_, height);
    l.groupSize = view_.bands;
    const std::size_t fit = kWindowBudget / static_cast<std::size_t>(l.threads) / allRow;
    const std::size_t share = static_cast<std::size_t>(
        (height + l.threads * kWindowsPerThread - 1) / (l.threads * kWindowsPerThread));
    // A multiple of three rows, three at least: the noise is measured on
    // triples of rows starting on multiples of three, which such windows
    // never split (a split triple waits, copied whole, for its other rows).
    std::size_t rows = std::min(fit, share);
    rows = rows >= 3 ? rows / 3 * 3 : 3;
    l.rows = static_cast<int>(std::clamp<std::size_t>(rows, 1, static_cast<std::size_t>(height)));
  } else {
    // Long rows (a table of samples is one row): a row of a group of bands.
    l.whole = false;
    l.rows = 1;
    l.threads = pool::WorkersFor(workers_, std::int64_t{height} * view_.bands);
    l.groupSize = static_cast<int>(std::clamp<std::size_t>(
        kWindowBudget / static_cast<std::size_t>(l.threads) / std::max<std::size_t>(bandRow, 1), 1,
        static_cast<std::size_t>(view_.bands)));
  }
  l.windows = (view_.height + l.rows - 1) / l.rows;
  return l;
}

std::unique_ptr<RowReader> ArraySource::reader() const {
  return std::make_unique<ArrayRows>(view_);
}

}  // namespace corvane::run
