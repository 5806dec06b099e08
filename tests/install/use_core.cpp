// Built against the installed header and library alone: selects 2 of 4 bands.
#include <corvane.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// Prints the bands selected from a small generated block, then passes a single band; exit code 0
// means an InvalidInput was caught, 1 that none was thrown.
int main() {
  std::vector<std::uint8_t> block(4 * 64);
  // Band i repeats 3 + i values in steps of 10: band 0 holds 0, 10, 20.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 64; ++k) block[i * 64 + k] = static_cast<std::uint8_t>(k % (3 + i) * 10);
  try {
    const corvane::Selection s = corvane::SelectBands(corvane::ContiguousBands(block.data(), 4, 64),
                                                      corvane::Method::kDivergence, {3, 2});
    for (int band : s.clustering.Selected()) std::printf("%d\n", band);
    corvane::SelectBands(corvane::ContiguousBands(block.data(), 1, 64),
                         corvane::Method::kDivergence, {1, 1});
  } catch (const corvane::InvalidInput &e) {
    std::printf("refused: %s\n", e.what());
    return 0;
  }
  return 1;
}
