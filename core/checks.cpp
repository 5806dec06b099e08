// The checks of the public entries, each with its message.
#include <cstdint>
#include <string>

#include "core/internal.h"

namespace corvane::detail {

namespace {

// The most samples a band may have: every count of a histogram fits in 32 bits.
constexpr std::int64_t kMaxPixels = INT32_MAX;

// Rejects unusable arguments by throwing InvalidInput with the offending value in the message, and
// returns silently otherwise. CheckBands starts with CheckBandCount, so an empty span is turned
// away before its first element is read. CheckLevels takes the band count as given, so its callers
// bound that count first.
[[noreturn]] void invalid(const std::string &why) { throw InvalidInput(why); }

std::string band(int i) { return "band " + std::to_string(i); }

}  // namespace

// An enum class variable can hold a value outside its enumerators, such as 3 after a cast, so both
// are tested explicitly.
void CheckMethod(Method method) {
  if (method != Method::kMutualInformation && method != Method::kDivergence)
    invalid("the method must be 1 (mutual information) or 2 (histogram divergence), not " +
            std::to_string(static_cast<int>(method)));
}

void CheckBandCount(std::int64_t n) {
  if (n < 2) invalid("at least 2 bands are needed to choose among them, not " + std::to_string(n));
  // Callers narrow the count to int after this, which the bound keeps exact.
  if (n > INT32_MAX) invalid(std::to_string(n) + " bands are more than this library can number");
}

void CheckBands(std::span<const BandSamples> bands) {
  CheckBandCount(static_cast<std::int64_t>(bands.size()));
  for (std::size_t k = 0; k < bands.size(); ++k) {
    const int i = static_cast<int>(k);
    const BandSamples &b = bands[k];
    if (b.pixels < 1)
      invalid(band(i) + " has " + std::to_string(b.pixels) +
              " pixels; every band needs at least 1");
    if (b.pixels > kMaxPixels)
      invalid(band(i) + " has " + std::to_string(b.pixels) + " pixels, more than the " +
              std::to_string(kMaxPixels) + " a band may have");
    if (b.data == nullptr) invalid(band(i) + " has no samples (its data pointer is null)");
    // Band 0 passes through the loop first, so its own length has met both limits before it serves
    // as the reference.
    if (b.pixels != bands[0].pixels)
      invalid(band(i) + " has " + std::to_string(b.pixels) + " pixels but band 0 has " +
              std::to_string(bands[0].pixels) + ": all bands must have the same number of pixels");
  }
}

// Together the three tests enforce 1 <= kfin <= kini < bands, so with 2 bands only kini = kfin = 1
// passes, and reaching kini takes at least one merge.
void CheckLevels(Levels levels, int bands) {
  if (levels.kfin < 1)
    invalid("kfin, the number of bands to select, must be at least 1, not " +
            std::to_string(levels.kfin));
  if (levels.kini < levels.kfin)
    invalid("kini (" + std::to_string(levels.kini) + ") must not be below kfin (" +
            std::to_string(levels.kfin) + ")");
  if (levels.kini >= bands)
    invalid("kini (" + std::to_string(levels.kini) + ") must be below the number of bands (" +
            std::to_string(bands) + ")");
}

void CheckRun(const RunOptions &options) {
  if (options.workers < 0)
    invalid("workers must be 0 (one per core) or more, not " + std::to_string(options.workers));
}

}  // namespace corvane::detail
