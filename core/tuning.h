// Knobs of the core that change how it works but never what it computes:
// for the tests that hold every way to the same matrix, and for the
// benchmark that times them against each other.
#ifndef CORVANE_CORE_TUNING_H_
#define CORVANE_CORE_TUNING_H_

#include <cstdint>

namespace corvane::tuning {

// How method 1 fills the joint histograms of its pairs: one 32-bit table per
// pair; one pass of band i over 16-bit tables of 1, 2 or 4 bands j; or, on
// images of few pixels, band i's pixels sorted by level and the rows of many
// bands j filled level by level. All give the same matrix to the bit.
enum class PairStrategy { kAutomatic, kPlain, kTables1, kTables2, kTables4, kLevelSorted };

// The strategy for images of `pixels` samples and `bands` bands on this processor.
PairStrategy ChoosePairStrategy(std::int64_t pixels, int bands);

// Makes every later method-1 run use `strategy` wherever it applies (the
// level-sorted rows need fewer than 65,536 pixels), kAutomatic to choose
// again. Process-wide.
void ForcePairStrategy(PairStrategy strategy);

// The strategy a run on such images takes now.
PairStrategy PairStrategyFor(std::int64_t pixels, int bands);

}  // namespace corvane::tuning

#endif  // CORVANE_CORE_TUNING_H_
