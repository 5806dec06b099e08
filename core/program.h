// The entries that the Corvane program's own routines (clustering/) are built
// on: distances of bands held as rows of an image, and the merge loop without
// the public entries' checks. The program reads its bands into the image
// table, which keeps each row apart, and its facade stops where the program
// always stopped; the library's users want corvane.h instead.
#ifndef CORVANE_CORE_PROGRAM_H_
#define CORVANE_CORE_PROGRAM_H_

#include <atomic>
#include <cstdint>
#include <span>

#include "core/corvane.h"

namespace corvane::program {

// A band as rows of samples, all of one length. A contiguous band is one row.
struct RowBand {
  const std::uint8_t *const *rows = nullptr;
  int height = 0;
  std::int64_t width = 0;
  std::int64_t pixels() const { return std::int64_t{height} * width; }
};

// The distances of the bands, with no check of the bands themselves: method 1
// needs bands of one shape, method 2 takes bands of any sizes (each of at most
// 2^31 - 1 samples). `alsoNeeded` is memory the caller will take next, counted
// in the memory check. Throws OutOfMemory or Cancelled.
Distances RowDistances(std::span<const RowBand> bands, Method method, const RunOptions &options,
                       std::int64_t alsoNeeded = 0);

// The merge loop on the working matrix W (N x N, symmetric, updated in place)
// and the initial matrix W0, which chooses the representatives. kfin may be
// 0 (the loop then stops when one cluster is left) and kini may be N or more.
// A level is recorded after each merge that leaves between kfin and kini
// clusters, and in a pass that stops early if it leaves at most kini
// clusters and has not been recorded. Throws Cancelled when `cancel` is raised.
Clustering MergeLoop(float *W, const float *W0, int N, StopRule rule, Levels levels, bool fullTree,
                     const std::atomic<bool> *cancel);

// The representative of the n members (in member order) by the initial
// matrix W0 (N x N): the largest mean of 1 / (d^2 + 0.001) over the other
// members, the earlier member on equal means.
int Representative(const int *members, int n, const float *W0, int N);

}  // namespace corvane::program

#endif  // CORVANE_CORE_PROGRAM_H_
