// Histograms, entropy and divergence of 8-bit grey images. Entropies and
// divergences are in nats. Routines that meet an unsuitable image print a
// message on standard output and end the program with exit status -1.
#ifndef CORVANE_MEASURES_MEASURES_H_
#define CORVANE_MEASURES_MEASURES_H_

// Copies the w x h rectangle whose top-left pixel is (x0, y0) into out, column
// by column: out[(x - x0) * h + (y - y0)] holds pixel (x, y), read as 0..255.
void MakeSegmentVectorIm(int im, int x0, int y0, int w, int h, int *out);

// Counts the pixels of an 8-bit grey image into bins bins of width 256 / bins
// (single precision), closed at their upper end: bin 0 holds 0 <= v <= step,
// bin k the values k * step < v <= (k + 1) * step. At 256 bins the values 0
// and 1 share bin 0.
void HistogramIm(int im, int *hist, int bins);

// Counts the raw value pairs of two images of equal size into the bins x bins
// table joint, row-major, the first image's value choosing the row. bins must
// be at least 256.
void JoinHistogramIm(int first, int second, int *joint, int bins);

// Entropy of the first count entries of hist; 0 for an all-zero histogram.
float EntropyHist(const int *hist, int count);

// Entropy of the 256-bin histogram of an 8-bit grey image.
float EntropyIm(int im);

// The refusals of the routines above, tested in the same order and with the
// same messages, for callers that check a band before working on it: each
// prints its routine's message and ends the program with exit status -1, or
// returns when the image is acceptable.
void CheckHistogramInput(int im);            // HistogramIm
void CheckEntropyInput(int im);              // EntropyIm, which then runs HistogramIm
void CheckJoinSizes(int first, int second);  // JoinHistogramIm

// Kullback-Leibler divergence of P from Q over count entries. Entries where Q
// is empty are skipped, so the result is always finite and may be negative.
float KLDivergenceHist(const int *P, const int *Q, int count);

#endif  // CORVANE_MEASURES_MEASURES_H_
