// The Ward-linkage merge loop and the choice of representatives.
#include "clustering/ward.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

char *fileNameBuf = static_cast<char *>(std::malloc(kFileNameBufSize));
int *selectedBands = nullptr;
int clustersLeft = 0;

BandNode *FreeBandList(BandNode *list) {
  while (list != nullptr) {
    BandNode *next = list->next;
    delete list;
    list = next;
  }
  return nullptr;
}

void AppendBandList(BandNode **clusterList, int a, int b) {
  BandNode *last = clusterList[a];
  while (last->next != nullptr) last = last->next;
  // The nodes of b move over as they are: same bands, same order.
  last->next = clusterList[b];
  clusterList[b] = nullptr;
}

int FindBandCluster(BandNode *const *clusterList, int N, int band) {
  for (int p = 0; p < N; ++p)
    for (const BandNode *node = clusterList[p]; node != nullptr; node = node->next)
      if (node->band == band) return p;
  return -1;
}

BandClusters NewSingletonClusters(int N) {
  BandClusters c{new BandNode *[N], new int[N], new int[N]};
  for (int p = 0; p < N; ++p) {
    c.list[p] = new BandNode{p, nullptr};
    c.size[p] = 1;
    c.rep[p] = p;
  }
  return c;
}

void FreeBandClusters(BandClusters clusters, int N) {
  for (int p = 0; p < N; ++p) FreeBandList(clusters.list[p]);
  delete[] clusters.list;
  delete[] clusters.size;
  delete[] clusters.rep;
}

int PickRepresentative(const BandNode *members, int size, const float *W0, int N) {
  if (size == 1) return members->band;
  // The float constant, widened: the double literal 0.001 would move near-ties.
  const double offset = static_cast<double>(0.001f);
  float best = 0.0f;
  int rep = members->band;
  for (const BandNode *x = members; x != nullptr; x = x->next) {
    const float *row = W0 + static_cast<long>(x->band) * N;
    float sum = 0.0f;
    for (const BandNode *y = members; y != nullptr; y = y->next) {
      if (y->band == x->band) continue;
      const float d = row[y->band];
      const float d2 = static_cast<float>(static_cast<double>(d) * static_cast<double>(d));
      sum = static_cast<float>(static_cast<double>(sum) + 1.0 / (static_cast<double>(d2) + offset));
    }
    const float score = static_cast<float>(static_cast<double>(sum) / static_cast<double>(size));
    // Strict: of equal scores the earlier member wins; a NaN score never does.
    if (score > best) {
      best = score;
      rep = x->band;
    }
  }
  return rep;
}

int PickRepresentatives(BandClusters clusters, int N, const float *W0, int grown, int *reps) {
  if (grown >= 0)
    clusters.rep[grown] = PickRepresentative(clusters.list[grown], clusters.size[grown], W0, N);
  int count = 0;
  for (int p = 0; p < N; ++p)
    if (clusters.size[p] != 0) reps[count++] = clusters.rep[p];
  return count;
}

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

[[noreturn]] void cannotWrite(const char *name) {
  std::printf("\nERROR: cannot write %s\n\n", name);
  std::exit(-1);
}

// The level's position file: one representative band position per line.
void writePositionFile(const int *reps, int count, int N, const char *extension) {
  const int length = std::snprintf(fileNameBuf, kFileNameBufSize, "clusters_posi_%02doutof%d.%s",
                                   count, N, extension);
  if (length < 0 || length >= kFileNameBufSize) cannotWrite(fileNameBuf);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileNameBuf, "wb"));
  if (!file) cannotWrite(fileNameBuf);
  bool ok = true;
  for (int k = 0; k < count && ok; ++k) ok = std::fprintf(file.get(), "%d\n", reps[k]) > 0;
  if (std::fclose(file.release()) != 0) ok = false;
  if (!ok) {
    std::remove(fileNameBuf);  // no half-written level left behind
    cannotWrite(fileNameBuf);
  }
}

bool stopsAt(StopRule rule, float m) {
  if (rule == StopRule::kBelowTiny) return static_cast<double>(m) < 1e-10;
  return m == 0.0f;
}

// Lance-Williams update for Ward's linkage: the distance from cluster k to the
// union of a and b, from the stored distances of k to a, k to b and a to b.
float wardDistance(int nA, int nB, int nK, float kA, float kB, float aB) {
  const double v = static_cast<double>(nA + nK) * static_cast<double>(kA) +
                   static_cast<double>(nB + nK) * static_cast<double>(kB) -
                   static_cast<double>(nK) * static_cast<double>(aB);
  return static_cast<float>(v / static_cast<double>(nA + nB + nK));
}

}  // namespace

int WardMergeBands(BandClusters clusters, float *W, const float *W0, int N, int Kfin, int Kini,
                   StopRule rule, const char *extension) {
  // Active positions in ascending order; band p heads the cluster at
  // position p, so the search needs no walk through the member lists.
  std::vector<int> active(N);
  for (int p = 0; p < N; ++p) active[p] = p;
  std::vector<int> reps(N);
  int count = N;
  bool breakLoop = false;
  while (count > Kfin && !breakLoop) {
    // W is symmetric, so the first smallest entry of the upper triangle in
    // row-major order is the first smallest of all ordered pairs; the strict <
    // keeps the earliest of equal distances and never takes a NaN.
    float m = 999999.0f;
    int a = -1, b = -1, bAt = -1;
    for (int ia = 0; ia < count; ++ia) {
      const float *row = W + static_cast<long>(active[ia]) * N;
      for (int ib = ia + 1; ib < count; ++ib) {
        if (row[active[ib]] < m) {
          m = row[active[ib]];
          a = active[ia];
          b = active[ib];
          bAt = ib;
        }
      }
    }
    int grown = -1;
    // No pair at all (every distance left is NaN) stops the loop as the rule does.
    if (a < 0 || stopsAt(rule, m)) {
      std::printf("\nBreakLoop = TRUE\n\n");
      breakLoop = true;
    } else {
      const int nA = clusters.size[a], nB = clusters.size[b];
      const float aB = W[static_cast<long>(a) * N + b];
      for (int ik = 0; ik < count; ++ik) {
        const int k = active[ik];
        if (k == a || k == b) continue;
        float *rowK = W + static_cast<long>(k) * N;
        rowK[a] = wardDistance(nA, nB, clusters.size[k], rowK[a], rowK[b], aB);
        W[static_cast<long>(a) * N + k] = rowK[a];
      }
      AppendBandList(clusters.list, a, b);
      clusters.size[a] = nA + nB;
      clusters.size[b] = 0;
      active.erase(active.begin() + bAt);
      --count;
      grown = a;
    }
    PickRepresentatives(clusters, N, W0, grown, reps.data());
    if (count <= Kini) writePositionFile(reps.data(), count, N, extension);
    if (count == Kfin)
      for (int k = 0; k < count; ++k) selectedBands[k] = reps[k];
  }
  clustersLeft = count;
  return count;
}
