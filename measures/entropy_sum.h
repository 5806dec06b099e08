// The entropy of a histogram as the public routines take it, fast and to the
// bit: the term p * ln p of each count, and the float running sum of the terms
// rounded after every step.
#ifndef CORVANE_MEASURES_ENTROPY_SUM_H_
#define CORVANE_MEASURES_ENTROPY_SUM_H_

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "measures/kernel_support.h"

namespace kernels {

// The term p * ln p that EntropyHist adds for an entry of `count` when the
// histogram's float total is `total`: the float p = count / total, its float
// logarithm and their double product. Equal counts give equal terms, so the
// terms of counts below the table's size are worked out once.
class EntropyTerms {
 public:
  static constexpr std::int64_t kDefaultSize = std::int64_t{1} << 16;

  // A table for the counts 0 .. min(largestCount, size - 1); throws
  // std::bad_alloc when there is no memory for it. With `fill` false the table
  // is left to be filled by Fill, range by range (on several threads, for
  // instance) before it is used.
  EntropyTerms(float total, std::int64_t largestCount, std::int64_t size = kDefaultSize,
               bool fill = true);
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
  // The bytes a table of `size` entries takes.
  static std::int64_t BytesFor(std::int64_t size) {
    return size * static_cast<std::int64_t>(sizeof(double));
  }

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

}  // namespace kernels

#endif  // CORVANE_MEASURES_ENTROPY_SUM_H_
