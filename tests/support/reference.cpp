/*
 * Computes entropy, divergence and two band distance matrices from images in iImTable, one pixel
 * and one pair at a time. Pixels are first counted into tables, the tables are reduced to float
 * measures, and fenmar and fendor combine those into symmetric N x N matrices with a zero
 * diagonal. Sums are formed in double and rounded to float where they are stored, so the casts and
 * the order of additions are part of the result: regrouping them can change the last bits.
 */
#include "tests/support/reference.h"

#include <cmath>
#include <cstddef>

#include "imagelib/mirelda.h"

namespace reference {

float lnFloat(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

std::vector<int> histogram(int im) {
  const iImRecord &r = iImTable[im];
  const float step = static_cast<float>(256.0 / 256);
  std::vector<int> hist(256, 0);
  for (int x = 0; x < r.width; ++x) {
    for (int y = 0; y < r.height; ++y) {
      const int v = r.rows[y][x];
      // Finds the smallest c >= 1 with c * step >= v. With step 1, values 0 and 1 share bin 0, 2
      // goes to bin 1 and 255 to bin 254, so bin 255 stays empty.
      int c = 1;
      while (!(static_cast<double>(c) * static_cast<double>(step) >= v)) ++c;
      ++hist[c - 1];
    }
  }
  return hist;
}

float entropy(const std::vector<int> &hist) {
  float total = 0.0f;
  for (int h : hist) total = static_cast<float>(static_cast<double>(total) + h);
  float H = 0.0f;
  for (int h : hist) {
    const float p = static_cast<float>(static_cast<double>(h) / static_cast<double>(total));
    // Skips empty bins, whose 0 * ln 0 would turn H into NaN. An all-zero histogram gives p = NaN,
    // which also fails this test, so the result is 0.
    if (p > 0.0f)
      H = static_cast<float>(static_cast<double>(H) -
                             static_cast<double>(p) * static_cast<double>(lnFloat(p)));
  }
  return H;
}

float divergence(const std::vector<int> &P, const std::vector<int> &Q) {
  int sumP = 0, sumQ = 0;
  for (int v : P) sumP += v;
  for (int v : Q) sumQ += v;
  float D = 0.0f;
  for (std::size_t i = 0; i < P.size(); ++i) {
    const float p = static_cast<float>(static_cast<double>(P[i]) / sumP);
    const float q = static_cast<float>(static_cast<double>(Q[i]) / sumQ);
    // A bin empty in Q adds nothing, which avoids dividing by zero; the next test drops bins empty
    // in P before their logarithm is taken.
    if (q == 0.0f) continue;
    if (!(static_cast<double>(p) / static_cast<double>(q) > 0.0)) continue;
    const float r = static_cast<float>(static_cast<double>(p) / static_cast<double>(q));
    D = static_cast<float>(static_cast<double>(D) +
                           static_cast<double>(p) * static_cast<double>(lnFloat(r)));
  }
  return D;
}

// The loops take their extent from a, so b must be at least as large. Values 2 in a and 3 in b
// count at 2 * 256 + 3 = 515.
std::vector<int> joint(int a, int b) {
  const iImRecord &A = iImTable[a];
  const iImRecord &B = iImTable[b];
  std::vector<int> table(65536, 0);
  for (int y = 0; y < A.height; ++y)
    for (int x = 0; x < A.width; ++x) ++table[A.rows[y][x] * 256 + B.rows[y][x]];
  return table;
}

float jointEntropy(int a, int b) { return entropy(joint(a, b)); }

Fenmar fenmar(const std::vector<int> &bands) {
  const int N = static_cast<int>(bands.size());
  Fenmar f{std::vector<float>(N * N, 0.0f), {}};
  for (int im : bands) f.entropy.push_back(entropy(histogram(im)));
  for (int i = 0; i < N; ++i) {
    for (int j = i + 1; j < N; ++j) {
      // S is the entropy sum rounded to float for the divisor; s keeps it in double for the
      // subtraction.
      const float S = static_cast<float>(static_cast<double>(f.entropy[j]) + f.entropy[i]);
      const double s = static_cast<double>(f.entropy[i]) + f.entropy[j];
      const float I = static_cast<float>(s - jointEntropy(bands[i], bands[j]));
      // Entropies 2 and 2 with joint entropy 3 give I = 1, q = sqrt(2 / 4) = 0.707 and a weight of
      // (1 - q)^2 = 0.086.
      const double q = std::sqrt(static_cast<double>(I) * 2 / static_cast<double>(S));
      const float t = static_cast<float>(1 - q);
      f.W[i * N + j] = f.W[j * N + i] = static_cast<float>(static_cast<double>(t) * t);
    }
  }
  return f;
}

std::vector<float> fendor(const std::vector<int> &bands) {
  const int N = static_cast<int>(bands.size());
  std::vector<float> W(N * N, 0.0f);
  float M = 0.0f;
  for (int i = 0; i < N; ++i) {
    const std::vector<int> A = histogram(bands[i]);
    for (int j = i + 1; j < N; ++j) {
      const std::vector<int> B = histogram(bands[j]);
      const float ab = divergence(A, B);
      W[i * N + j] = static_cast<float>(static_cast<double>(divergence(B, A)) + ab);
      if (W[i * N + j] > M) M = W[i * N + j];
    }
  }
  // Scaling needs a second pass because M is known only after every pair has been measured. The
  // largest distance becomes 1; if M is 0, all entries are 0.
  for (int i = 0; i < N; ++i) {
    for (int j = i + 1; j < N; ++j) {
      const float d = M > 0.0f ? static_cast<float>(static_cast<double>(W[i * N + j]) / M) : 0.0f;
      W[i * N + j] = W[j * N + i] = d;
    }
  }
  return W;
}

}  // namespace reference
