// The two band-selection methods: their matrix, stop rule and file extension
// around the shared merge loop.
#include "clustering/methods.h"

#include <cstdlib>

#include "clustering/matrices.h"
#include "clustering/ward.h"

void RunFenmar(const int *bandIm, int N, int Kfin, int Kini) {
  BandClusters clusters = NewSingletonClusters(N);
  const BandMatrices m = BuildFenmarMatrix(bandIm, N);
  WardMergeBands(clusters, m.W, m.W0, N, Kfin, Kini, StopRule::kBelowTiny, "fenmar");
  // Both matrices belong to this run; bandEntropy stays for whoever reads it.
  std::free(m.W);
  std::free(m.W0);
  FreeBandClusters(clusters, N);
}

void RunFendor(const int *bandIm, int N, int Kfin, int Kini) {
  BandClusters clusters = NewSingletonClusters(N);
  const BandMatrices m = BuildFendorMatrix(bandIm, N);
  WardMergeBands(clusters, m.W, m.W0, N, Kfin, Kini, StopRule::kExactlyZero, "fendor");
  // W is the program-wide divergenceMatrix, which stays.
  std::free(m.W0);
  FreeBandClusters(clusters, N);
}
