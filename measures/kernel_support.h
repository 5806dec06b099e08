// What the fast kernels share: the single-precision logarithm of the public
// routines, float binades, and the choice between vector and scalar code.
#ifndef CORVANE_MEASURES_KERNEL_SUPPORT_H_
#define CORVANE_MEASURES_KERNEL_SUPPORT_H_

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_AVX2_KERNELS 1
#include <immintrin.h>
#endif

namespace kernels {

// The single-precision natural logarithm: widened, taken in double, rounded.
inline float lnFloat(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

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

// Whether the processor runs the AVX2 kernels (AVX2 and POPCNT).
inline bool ProcessorHasAvx2() {
#ifdef CORVANE_AVX2_KERNELS
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the library's own initialisation
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return has;
#else
  return false;
#endif
}

// Whether the processor runs the AVX-512 drain: the foundation's compress and
// the byte and word instructions.
inline bool ProcessorHasAvx512Compress() {
#ifdef CORVANE_AVX2_KERNELS
  static const bool has = [] {
    __builtin_cpu_init();
    return ProcessorHasAvx2() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw");
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace kernels

#endif  // CORVANE_MEASURES_KERNEL_SUPPORT_H_
