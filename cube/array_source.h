// An array in memory as a source of sample rows for the quantizer: any of
// the usual integer and floating-point sample types, any strides (a NumPy
// array of any layout is read where it lies, without a copy).
#ifndef CORVANE_CUBE_ARRAY_SOURCE_H_
#define CORVANE_CUBE_ARRAY_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cube/quantize_engine.h"

namespace cube {

enum class SampleType {
  kUInt8,
  kInt8,
  kUInt16,
  kInt16,
  kUInt32,
  kInt32,
  kUInt64,
  kInt64,
  kFloat32,
  kFloat64,
};

// The bytes of one sample.
std::size_t sampleSize(SampleType type);
// GDAL's name of the type: "Byte", "UInt16", "Float32", ...
std::string sampleTypeName(SampleType type);

// Band b (0-based), row y, column x is the sample at
// data + b * bandStride + y * rowStride + x * columnStride (strides in bytes,
// any sign), in the host's byte order.
struct ArrayView {
  const void *data = nullptr;
  SampleType type = SampleType::kFloat64;
  int bands = 0, height = 0, width = 0;
  std::int64_t bandStride = 0, rowStride = 0, columnStride = 0;
};

class ArraySource : public SampleSource {
 public:
  // Reads on up to `workers` threads (0: one per available core).
  ArraySource(const ArrayView &view, int workers) : view_(view), workers_(workers) {}
  int width() const override { return view_.width; }
  int height() const override { return view_.height; }
  int bandCount() const override { return view_.bands; }
  bool exactAsFloat() const override;
  ReadLayout layout(std::size_t sampleBytes) const override;
  std::unique_ptr<RowReader> reader() const override;

 private:
  ArrayView view_;
  int workers_;
};

}  // namespace cube

#endif  // CORVANE_CUBE_ARRAY_SOURCE_H_
