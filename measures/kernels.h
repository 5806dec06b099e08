// Fast kernels behind the band distance matrices. Each gives the same float,
// bit for bit, as the public routines of measures.h would for the same bands;
// the tests hold a plain computation to compare them with.
#ifndef CORVANE_MEASURES_KERNELS_H_
#define CORVANE_MEASURES_KERNELS_H_

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "imagelib/mirelda.h"

// The refusals of the public routines, tested in the same order and with the
// same messages: each prints its routine's message and ends the program with
// exit status -1, or returns when the input is acceptable.
void CheckHistogramInput(int im);            // HistogramIm
void CheckEntropyInput(int im);              // EntropyIm, which then runs HistogramIm
void CheckJoinSizes(int first, int second);  // JoinHistogramIm

namespace kernels {

// The term p * ln p that EntropyHist adds for an entry of `count` when the
// histogram's float total is `total`: the float p = count / total, its float
// logarithm and their double product. Equal counts give equal terms, so the
// terms of counts below the table's size are worked out once.
class EntropyTerms {
 public:
  static constexpr std::int64_t kDefaultSize = std::int64_t{1} << 16;

  // A table for the counts 0 .. min(largestCount, size - 1). `routine` names
  // the caller in the message printed if memory runs out. With `fill` false
  // the table is left to be filled by Fill, range by range (on several
  // threads, for instance) before it is used.
  EntropyTerms(float total, std::int64_t largestCount, const char *routine,
               std::int64_t size = kDefaultSize, bool fill = true);
  // Works out the terms of the counts begin .. end - 1 of the table.
  void Fill(std::int64_t begin, std::int64_t end);

  float total() const { return total_; }
  // The table: the terms of the counts 0 .. size() - 1 (that of 0 is 0).
  const double *table() const { return table_.get(); }
  std::int32_t size() const { return static_cast<std::int32_t>(size_); }
  double operator()(std::int64_t count) const {
    // As unsigned: a negative count (one that wrapped) is never in the table.
    return static_cast<std::uint64_t>(count) < static_cast<std::uint64_t>(size_)
               ? table_[count]
               : Compute(total_, count);
  }
  static double Compute(float total, std::int64_t count);

 private:
  float total_;
  std::int64_t size_;
  std::unique_ptr<double[]> table_;
};

// The entropy's running sum, a float rounded after every term in the order
// given: H = float(H - term), as EntropyHist keeps it.
//
// Rounding to a float and widening back costs two conversions on the critical
// path of every step. Within one binade [2^e, 2^(e+1)) the floats are the
// multiples of 2^(e-23), so S = H + 1.5 * 2^(e+29) holds H exactly and a single
// double subtraction S - term rounds H - term straight to that spacing. The
// plain rule rounds twice (to double, then to float); the two agree unless the
// double lands exactly halfway between two floats, or the sum leaves the
// binade. Those steps are detected and taken by the plain rule.
//
// Add and AddCounts go further on long runs of terms, where that chain of
// subtractions is the bound. Within one binade a step from any H moves it by
// the same number of float spacings as the step from the binade's lowest
// float would (the plain rule's tie and the binade's end aside), so a block of
// terms adds up to a whole number of spacings, summed in any order and checked
// against the binade's end once. A block that leaves the binade, or holds a
// term that lands on a tie or is not at most 0, goes term by term.
class EntropySum {
 public:
  // Adds terms[0] .. terms[n - 1], in order.
  void Add(const double *terms, std::size_t n);
  // Adds terms(counts[0]) .. terms(counts[n - 1]), in order; counts are at least 0.
  void AddCounts(const std::int32_t *counts, std::size_t n, const EntropyTerms &terms);
  // Adds term(0) .. term(n - 1), in order, one at a time.
  template <typename Term>
  void AddEach(std::size_t n, Term &&term);
  float value() const { return H_; }

  // Whether Add and AddCounts count a block's spacings with vector
  // instructions (where the processor has them) or one term at a time; the
  // same sum either way. For tests.
  static void UseVectorSteps(bool use);

  // A double in [2^e, 2^(e+1)) for a normal float exponent e lies exactly
  // halfway between two floats when its 29 mantissa bits below a float's are 100...0.
  static bool HalfwayBetweenFloats(double y);

 private:
  template <typename Source>
  void addInBlocks(const Source &source, std::size_t n);
  float H_ = 0.0f;
};

// 2^e for e in the range of a double's normal exponents.
inline double PowerOfTwo(int e) {
  const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The exponent e of a normal float v > 0: v in [2^e, 2^(e+1)).
inline int FloatExponent(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return static_cast<int>(bits >> 23 & 0xFFu) - 127;
}

inline bool EntropySum::HalfwayBetweenFloats(double y) {
  std::uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  constexpr std::uint64_t kLow = (std::uint64_t{1} << 29) - 1;
  return (bits & kLow) == (std::uint64_t{1} << 28);
}

template <typename Term>
void EntropySum::AddEach(std::size_t n, Term &&term) {
  std::size_t k = 0;
  while (k < n) {
    if (!(H_ >= FLT_MIN && H_ <= FLT_MAX)) {
      // Zero, subnormal or not finite: no fixed spacing to round to.
      H_ = static_cast<float>(static_cast<double>(H_) - term(k++));
      continue;
    }
    const int e = FloatExponent(H_);  // H in [2^e, 2^(e+1))
    const double lo = PowerOfTwo(e);
    const double hi = PowerOfTwo(e + 1);
    const double C = 1.5 * PowerOfTwo(e + 29);  // its double spacing is H's float spacing
    double S = static_cast<double>(H_) + C;     // exact
    double H = static_cast<double>(H_);
    double t = 0.0;
    for (; k < n; ++k) {
      t = term(k);
      const double next = S - t;        // C + (H - t) rounded once to H's float spacing
      const double rounded = next - C;  // exact
      // Fall back when the plain rule's double lands on a tie, or the sum
      // leaves the binade (then the spacing changes): rounded > lo makes sure
      // that H - t did not fall below it.
      if (HalfwayBetweenFloats(H - t) || !(rounded > lo) || !(rounded < hi)) break;
      S = next;
      H = rounded;
    }
    H_ = static_cast<float>(H);  // exact: a float of this binade
    if (k < n) {
      // The plain rule for this one step.
      H_ = static_cast<float>(static_cast<double>(H_) - t);
      ++k;
    }
  }
}

// A 256 x 256 joint histogram of 8-bit value pairs that keeps track of which
// 16-cell blocks it has touched, so that reading it out visits only those and
// leaves the table zero for the next pair without clearing all of it.
class JointHistogram {
 public:
  static constexpr int kCells = 256 * 256;
  static constexpr int kBlock = 16;
  static constexpr int kChunk = 1024;  // counts handed to a sink at a time

  // `routine` names the caller in the message printed if memory runs out. The
  // table is zeroed when first used, so that the worker thread that uses it
  // is the one that touches its memory.
  explicit JointHistogram(const char *routine);

  // Adds the value pairs of two images of equal size; the first chooses the row.
  void Add(const iImRecord &first, const iImRecord &second);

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

// EntropyHist over all 65,536 cells of JoinHistogramIm(first, second): the
// joint entropy of two 8-bit images of equal size. `histogram` must be zero on
// entry and is left zero. `terms` serves the pairs whose total it was made for;
// the terms of any other total are computed one by one.
float JointEntropy(JointHistogram &histogram, const iImRecord &first, const iImRecord &second,
                   const EntropyTerms &terms);

// A band's 256-bin histogram as KLDivergenceHist reads it: the float
// probability of every bin and a bit per bin whose probability is above 0.
// The counts and their sum ride along: two bands of one pixel count share
// every term of a bin whose two counts are small (see KLDivergences).
struct Distribution {
  float p[256];
  std::uint64_t positive[4];
  int count[256];
  std::int64_t sum;
};
void MakeDistribution(const int *hist, Distribution *out);

// KLDivergenceHist(A, B, 256) and KLDivergenceHist(B, A, 256) of the
// histograms behind the two distributions.
void KLDivergences(const Distribution &A, const Distribution &B, float *ab, float *ba);

}  // namespace kernels

#endif  // CORVANE_MEASURES_KERNELS_H_
