// The Ward-linkage merge loop and the choice of representatives.
#include "clustering/ward.h"

#include <algorithm>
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

namespace {

// The search's starting minimum: a distance must lie below it to be chosen.
constexpr float kNoPair = 999999.0f;

// 1 / (d^2 + 0.001) for an initial distance d, as the representative's score
// adds it.
double inverseSquare(float d) {
  const float d2 = static_cast<float>(static_cast<double>(d) * static_cast<double>(d));
  return 1.0 / (static_cast<double>(d2) + static_cast<double>(0.001f));
}

// What the search needs of each active row p: the first smallest W(p, q) below
// kNoPair over the active q > p, in ascending q (column -1 when there is none).
// The first smallest of all rows, in ascending p, is then the first smallest
// pair in row-major order, with the same tie rule as a scan of every pair.
struct RowMinimum {
  float value = kNoPair;
  int column = -1;
};

}  // namespace

int WardMergeBands(BandClusters clusters, float *W, const float *W0, int N, int Kfin, int Kini,
                   StopRule rule, const char *extension) {
  // Active positions in ascending order; band p heads the cluster at
  // position p, so the search needs no walk through the member lists.
  std::vector<int> active(N);
  for (int p = 0; p < N; ++p) active[p] = p;
  const auto entry = [&](int p, int q) -> float & { return W[static_cast<long>(p) * N + q]; };

  std::vector<RowMinimum> rowMin(N);
  // Row active[at] scanned anew, strict < keeping the first of equal values.
  const auto scanRow = [&](std::size_t at) {
    const int p = active[at];
    RowMinimum m;
    for (std::size_t q = at + 1; q < active.size(); ++q) {
      if (entry(p, active[q]) < m.value) {
        m.value = entry(p, active[q]);
        m.column = active[q];
      }
    }
    rowMin[p] = m;
  };
  for (std::size_t at = 0; at < active.size(); ++at) scanRow(at);

  // Each band's running sum of 1 / (d^2 + 0.001) over the other members of
  // its cluster, in member order: a cluster that absorbs another appends the
  // new members at the end of its list, so its old members' sums carry on.
  std::vector<float> scoreSum(N, 0.0f);
  const auto addTo = [&](int x, const BandNode *from) {
    const float *row = W0 + static_cast<long>(x) * N;
    float sum = scoreSum[x];
    for (const BandNode *y = from; y != nullptr; y = y->next)
      if (y->band != x)
        sum = static_cast<float>(static_cast<double>(sum) + inverseSquare(row[y->band]));
    scoreSum[x] = sum;
  };

  std::vector<int> reps(N);
  int count = N;
  bool breakLoop = false;
  while (count > Kfin && !breakLoop) {
    float m = kNoPair;
    int a = -1, b = -1;
    for (int p : active) {
      if (rowMin[p].value < m) {
        m = rowMin[p].value;
        a = p;
        b = rowMin[p].column;
      }
    }
    // No pair at all (every distance left is NaN) stops the loop as the rule does.
    if (a < 0 || stopsAt(rule, m)) {
      std::printf("\nBreakLoop = TRUE\n\n");
      breakLoop = true;
    } else {
      const int nA = clusters.size[a], nB = clusters.size[b];
      const float aB = entry(a, b);
      for (int k : active) {
        if (k == a || k == b) continue;
        entry(k, a) = wardDistance(nA, nB, clusters.size[k], entry(k, a), entry(k, b), aB);
        entry(a, k) = entry(k, a);
      }

      BandNode *listA = clusters.list[a], *listB = clusters.list[b];
      for (const BandNode *x = listA; x != nullptr; x = x->next) addTo(x->band, listB);
      for (const BandNode *x = listB; x != nullptr; x = x->next) {
        scoreSum[x->band] = 0.0f;
        addTo(x->band, listA);
        addTo(x->band, listB);
      }
      AppendBandList(clusters.list, a, b);
      clusters.size[a] = nA + nB;
      clusters.size[b] = 0;
      --count;
      // The member with the largest mean score; the earlier one on equal
      // scores, the first when no score is above 0.
      float best = 0.0f;
      clusters.rep[a] = a;
      for (const BandNode *x = clusters.list[a]; x != nullptr; x = x->next) {
        const float score = static_cast<float>(static_cast<double>(scoreSum[x->band]) /
                                               static_cast<double>(clusters.size[a]));
        if (score > best) {
          best = score;
          clusters.rep[a] = x->band;
        }
      }

      active.erase(std::lower_bound(active.begin(), active.end(), b));
      // Rows before a: (k, a) changed and (k, b) is gone. Row a: all of it
      // changed. Rows between a and b: (k, b) is gone. Rows after b: untouched.
      const std::size_t aAt = static_cast<std::size_t>(
          std::lower_bound(active.begin(), active.end(), a) - active.begin());
      for (std::size_t at = 0; at < aAt; ++at) {
        const int k = active[at];
        RowMinimum &r = rowMin[k];
        if (r.column == a || r.column == b) {
          scanRow(at);
        } else if (entry(k, a) < r.value || (entry(k, a) == r.value && r.column > a)) {
          r.value = entry(k, a);
          r.column = a;
        }
      }
      scanRow(aAt);
      for (std::size_t at = aAt + 1; at < active.size() && active[at] < b; ++at)
        if (rowMin[active[at]].column == b) scanRow(at);
    }
    if (count <= Kini || count == Kfin) {
      for (int k = 0; k < count; ++k) reps[k] = clusters.rep[active[k]];
      if (count <= Kini) writePositionFile(reps.data(), count, N, extension);
      if (count == Kfin)
        for (int k = 0; k < count; ++k) selectedBands[k] = reps[k];
    }
  }
  clustersLeft = count;
  return count;
}
