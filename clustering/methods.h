// The two band-selection methods of the program and the buffers through
// which they hand their results to the driver.
#ifndef CORVANE_CLUSTERING_METHODS_H_
#define CORVANE_CLUSTERING_METHODS_H_

constexpr int kFileNameBufSize = 40;

// Names of the per-level files; allocated before main runs, released by the
// driver at the end of a successful run.
extern char *fileNameBuf;
// The representatives of level Kfin; the driver allocates Kfin entries.
extern int *selectedBands;
// Active clusters when the last merge loop ended: Kfin, or the level at which
// it stopped early. Levels from Kini down to this one have a position file.
extern int clustersLeft;

// Method 1 (mutual information) and method 2 (histogram divergence) on the
// loaded bands bandIm[0..N-1]: the position file of every level from Kini
// down to Kfin in the working folder, and selectedBands.
void RunFenmar(const int *bandIm, int N, int Kfin, int Kini);
void RunFendor(const int *bandIm, int N, int Kfin, int Kini);

#endif  // CORVANE_CLUSTERING_METHODS_H_
