// The Corvane program's entries: the core's own routines behind the names the
// program's facade uses.
#include "core/program.h"

#include "core/internal.h"

namespace corvane::program {

Distances RowDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                       std::int64_t alsoNeeded) {
  return detail::ComputeDistances(bands, method, options, alsoNeeded);
}

Clustering MergeLoop(float *W, const float *W0, int N, StopRule rule, Levels levels, bool fullTree,
                     const std::atomic<bool> *cancel) {
  return detail::MergeLoop(W, W0, N, rule, levels, fullTree, cancel);
}

int Representative(const int *members, int n, const float *W0, int N) {
  return detail::Representative(members, n, W0, N);
}

}  // namespace corvane::program
