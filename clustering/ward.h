// Ward-linkage agglomeration of bands, one representative band per cluster,
// and the two method entry points.
//
// The clusters live at positions 0..N-1. The cluster at position p starts as
// band p alone; when two clusters merge, the lower position absorbs the
// higher one, so an active cluster at position p always has band p as its
// first member, followed by the others in the order in which they joined.
#ifndef CORVANE_CLUSTERING_WARD_H_
#define CORVANE_CLUSTERING_WARD_H_

#include "clustering/methods.h"
#include "core/corvane.h"

// One member of a cluster.
struct BandNode {
  int band;
  BandNode *next;
};

// Member list, size and representative band of the cluster at each position.
// An absorbed cluster has an empty list and size 0; its representative is
// never read again.
struct BandClusters {
  BandNode **list;
  int *size;
  int *rep;
};

// When the merge loop stops before Kfin, judged on the smallest distance
// found: kBelowTiny (method 1, below 1e-10) or kExactlyZero (method 2).
using StopRule = corvane::StopRule;

// Releases every node from the head on; returns the empty list.
BandNode *FreeBandList(BandNode *list);
// Moves the members of list b, in their order, to the end of list a (which
// must not be empty) and leaves list b empty. Sizes are not touched.
void AppendBandList(BandNode **clusterList, int a, int b);
// Position of the first list holding `band`, or -1.
int FindBandCluster(BandNode *const *clusterList, int N, int band);

// N singleton clusters: list p holds band p, size 1, representative p.
BandClusters NewSingletonClusters(int N);
void FreeBandClusters(BandClusters clusters, int N);

// Representative of one cluster: the member with the largest mean of
// 1 / (d^2 + 0.001) over its initial distances d to the other members, the
// earlier member on equal scores, the first member when no score is above 0
// (all of them not a number, say).
int PickRepresentative(const BandNode *members, int size, const float *W0, int N);
// Writes the representative of every active cluster, in ascending position,
// to reps and returns how many. Only the cluster at position `grown` (the one
// that has just absorbed another, or -1) is chosen anew: no other member list
// has changed since the last pass.
int PickRepresentatives(BandClusters clusters, int N, const float *W0, int grown, int *reps);

// Merges the closest clusters of W (symmetric, N x N, row-major, updated in
// place) until Kfin clusters remain or `rule` stops the loop; W0 holds the
// initial distances that choose the representatives. Every level at most Kini
// gets its position file "clusters_posi_LLoutofN.<extension>" in the working
// folder, level Kfin fills selectedBands; an early stop prints "BreakLoop".
// Returns the clusters left (also in clustersLeft). A file that cannot be
// written ends the program.
int WardMergeBands(BandClusters clusters, float *W, const float *W0, int N, int Kfin, int Kini,
                   StopRule rule, const char *extension);

#endif  // CORVANE_CLUSTERING_WARD_H_
