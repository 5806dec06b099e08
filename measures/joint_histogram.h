// The joint histogram of two 8-bit bands and its entropy, as EntropyHist takes
// it over all 65,536 cells of JoinHistogramIm, to the bit.
#ifndef CORVANE_MEASURES_JOINT_HISTOGRAM_H_
#define CORVANE_MEASURES_JOINT_HISTOGRAM_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "measures/entropy_sum.h"

namespace kernels {

// A 256 x 256 joint histogram of 8-bit value pairs that keeps track of which
// 16-cell blocks it has touched, so that reading it out visits only those and
// leaves the table zero for the next pair without clearing all of it.
class JointHistogram {
 public:
  static constexpr int kCells = 256 * 256;
  static constexpr int kBlock = 16;
  static constexpr int kChunk = 1024;  // counts handed to a sink at a time

  // Throws std::bad_alloc when there is no memory for the table. The table is
  // zeroed when first used, so that the worker thread that uses it is the one
  // that touches its memory.
  JointHistogram();
  // The memory one histogram takes.
  static std::int64_t Bytes();

  // Adds the value pairs (first[k], second[k]) for k < n; the first chooses the
  // row. A pair's counts may come in several calls (row by row, say), as long
  // as no cell reaches 2^31.
  void Add(const std::uint8_t *first, const std::uint8_t *second, std::int64_t n);

  // The float running sum of the counts in ascending cell order; counts kept.
  float FloatTotal() const;

  // Calls sink(counts, n) with the non-empty counts in ascending cell order, a
  // chunk of at most kChunk at a time, and leaves every count zero.
  template <typename Sink>
  void Drain(Sink &&sink) {
    using S = std::remove_reference_t<Sink>;
    DrainChunks([](void *context, const std::int32_t *counts,
                   int n) { (*static_cast<S *>(context))(counts, n); },
                &sink);
  }

  // Leaves every count zero, as after Drain, for a histogram left half filled.
  void Clear();

  // Whether Drain picks the non-empty counts of a block with vector
  // instructions (where the processor has them) or one at a time; the same
  // counts either way. For tests.
  static void UseVectorCompaction(bool use);

 private:
  static constexpr int kFlagWords = kCells / kBlock / 8;

  using ChunkSink = void (*)(void *context, const std::int32_t *counts, int n);
  void DrainChunks(ChunkSink sink, void *context);

  // A block is one cache line.
  struct alignas(64) Storage {
    std::int32_t counts[kCells];
    alignas(8) unsigned char touched[kCells / kBlock];  // 1 per block holding counts
  };
  struct Free {
    void operator()(Storage *s) const;
  };
  std::uint64_t touchedWord(int w) const {
    std::uint64_t v;
    std::memcpy(&v, data_->touched + 8 * w, sizeof v);
    return v;
  }
  void zeroOnFirstUse() const {
    if (!zeroed_) {
      std::memset(data_.get(), 0, sizeof(Storage));
      zeroed_ = true;
    }
  }
  std::unique_ptr<Storage, Free> data_;
  mutable bool zeroed_ = false;
};

// EntropyHist over all 65,536 cells of a joint histogram filled with the value
// pairs of two bands of `pixels` samples each, which it leaves zero. `terms`
// serves the pairs whose total it was made for; the terms of any other total
// are computed one by one.
float JointEntropy(JointHistogram &filled, std::int64_t pixels, const EntropyTerms &terms);

}  // namespace kernels

#endif  // CORVANE_MEASURES_JOINT_HISTOGRAM_H_
