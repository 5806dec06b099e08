// Band distance matrices of the two methods: N x N floats, row-major,
// symmetric with a zero diagonal, indexed by band position.
#ifndef CORVANE_CLUSTERING_MATRICES_H_
#define CORVANE_CLUSTERING_MATRICES_H_

// Entropy of each band (method 1); stays allocated after the method has run.
extern float *bandEntropy;
// Method 2's working matrix; stays allocated after the method has run.
extern float *divergenceMatrix;

// The working matrix W, which the merge loop updates, and the initial matrix
// W0, which it only reads. Both hold the same values when a builder returns.
struct BandMatrices {
  float *W;
  float *W0;
};

float MutualInformationIm(int i, int imI, int j, int imJ);

// The builders spread the band pairs over `workers` threads, 0 meaning one per
// core this process may run on; the matrices are the same for any count. A band
// that a measure refuses ends the program before any thread starts, with the
// message a one-pair-at-a-time build would print first.
BandMatrices BuildFenmarMatrix(const int *bandIm, int N, int workers = 0);
BandMatrices BuildFendorMatrix(const int *bandIm, int N, int workers = 0);

#endif  // CORVANE_CLUSTERING_MATRICES_H_
