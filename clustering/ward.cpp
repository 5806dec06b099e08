// The program's merge loop: the core's loop on the program's matrices, then
// its member lists, position files and messages from the result.
#include "clustering/ward.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/program.h"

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

namespace {

std::vector<int> bandsOf(const BandNode *members) {
  std::vector<int> bands;
  for (const BandNode *x = members; x != nullptr; x = x->next) bands.push_back(x->band);
  return bands;
}

}  // namespace

int PickRepresentative(const BandNode *members, int size, const float *W0, int N) {
  const std::vector<int> bands = bandsOf(members);
  return corvane::program::Representative(bands.data(), size, W0, N);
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
void writePositionFile(const corvane::Level &level, int N, const char *extension) {
  const int length = std::snprintf(fileNameBuf, kFileNameBufSize, "clusters_posi_%02doutof%d.%s",
                                   level.clusters, N, extension);
  if (length < 0 || length >= kFileNameBufSize) cannotWrite(fileNameBuf);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileNameBuf, "wb"));
  if (!file) cannotWrite(fileNameBuf);
  bool ok = true;
  for (int rep : level.representatives) {
    ok = std::fprintf(file.get(), "%d\n", rep) > 0;
    if (!ok) break;
  }
  if (std::fclose(file.release()) != 0) ok = false;
  if (!ok) {
    std::remove(fileNameBuf);  // no half-written level left behind
    cannotWrite(fileNameBuf);
  }
}

}  // namespace

int WardMergeBands(BandClusters clusters, float *W, const float *W0, int N, int Kfin, int Kini,
                   StopRule rule, const char *extension) {
  const corvane::Clustering c =
      corvane::program::MergeLoop(W, W0, N, rule, {Kini, Kfin}, false, nullptr);
  // What the passes of the loop leave, in their order: after each merge the
  // member lists and, at every level up to Kini, its position file; in a pass
  // that stops early the message, then that level's file once more.
  int count = N;
  for (const corvane::Merge &m : c.merges) {
    AppendBandList(clusters.list, m.first, m.second);
    clusters.size[m.first] = m.size;
    clusters.size[m.second] = 0;
    --count;
    if (count <= Kini) writePositionFile(*c.At(count), N, extension);
  }
  if (c.stop) {
    std::printf("\nBreakLoop = TRUE\n\n");
    if (count <= Kini) writePositionFile(*c.At(count), N, extension);
  }
  // The representatives of the clusters left, from their level where it was
  // recorded, else worked out.
  const corvane::Level *last = c.At(count);
  for (int p = 0, k = 0; p < N; ++p)
    if (clusters.size[p] != 0)
      clusters.rep[p] = last != nullptr
                            ? last->representatives[static_cast<std::size_t>(k++)]
                            : PickRepresentative(clusters.list[p], clusters.size[p], W0, N);
  if (count == Kfin && c.At(count) != nullptr) {
    const std::vector<int> &reps = c.At(count)->representatives;
    for (int k = 0; k < count; ++k) selectedBands[k] = reps[static_cast<std::size_t>(k)];
  }
  clustersLeft = count;
  return count;
}
