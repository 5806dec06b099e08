// Ways of steering the clustering from the plain Ward merge of the distances:
// the bands' places in the spectrum as one more feature, and levels that no
// weak band represents. Corvane's own program uses neither.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/internal.h"

namespace corvane::detail {

namespace {

std::size_t at(int k) { return static_cast<std::size_t>(k); }

// The cut of N singletons, which the merge loop never records.
Level singletons(int N) {
  Level l;
  l.clusters = N;
  for (int b = 0; b < N; ++b) {
    l.representatives.push_back(b);
    l.clusterOf.push_back(b);
  }
  return l;
}

// The clusters of a cut that hold a band that is not weak.
int strongClusters(const Level &l, const std::vector<bool> &weak) {
  std::vector<bool> strong(at(l.clusters), false);
  for (std::size_t b = 0; b < l.clusterOf.size(); ++b)
    if (!weak[b] && l.clusterOf[b] >= 0) strong[at(l.clusterOf[b])] = true;
  return static_cast<int>(std::count(strong.begin(), strong.end(), true));
}

// The members (ascending) that are not weak, best first by the mean of
// InverseSquare over all the other members, the earlier one on equal means
// (a mean that is not a number last). Where every member is weak, them all.
std::vector<int> byCentrality(const std::vector<int> &members, const float *W0, int N,
                              const std::vector<bool> &weak) {
  const auto isWeak = [&](int b) { return !weak.empty() && weak[at(b)]; };
  const bool anyStrong =
      std::any_of(members.begin(), members.end(), [&](int b) { return !isWeak(b); });
  const double n = static_cast<double>(members.size());
  std::vector<std::pair<float, int>> scored;
  for (int x : members) {
    if (anyStrong && isWeak(x)) continue;
    const float *row = W0 + static_cast<std::ptrdiff_t>(x) * N;
    float sum = 0.0f;
    for (int y : members)
      if (y != x) sum = static_cast<float>(static_cast<double>(sum) + InverseSquare(row[y]));
    const float score = static_cast<float>(static_cast<double>(sum) / n);
    scored.push_back({std::isnan(score) ? -INFINITY : score, x});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  std::vector<int> order;
  for (const auto &s : scored) order.push_back(s.second);
  return order;
}

int representativeOf(const std::vector<int> &members, const float *W0, int N,
                     const std::vector<bool> &weak) {
  return byCentrality(members, W0, N, weak).front();
}

// Level k from the cut `from` (k of its clusters hold a band that is not
// weak, or it is the cut at k itself): those clusters, in order, each
// represented by its best band that is not weak; the others left out.
Level levelFrom(const Level &from, int k, const float *W0, int N, const std::vector<bool> &weak) {
  std::vector<std::vector<int>> members(at(from.clusters));
  for (int b = 0; b < N; ++b)
    if (from.clusterOf[at(b)] >= 0) members[at(from.clusterOf[at(b)])].push_back(b);
  const bool dropping = from.clusters > k;
  Level l;
  l.clusters = k;
  l.clusterOf.assign(at(N), -1);
  for (std::size_t c = 0; c < members.size(); ++c) {
    const std::vector<int> &m = members[c];
    const bool strong = std::any_of(m.begin(), m.end(), [&](int b) { return !weak[at(b)]; });
    if (dropping && !strong) continue;
    // The loop's choice stands where it is not weak: it is then also the
    // best of the bands that are not.
    const int loopRep = from.representatives[c];
    const int rep = weak[at(loopRep)] ? representativeOf(m, W0, N, weak) : loopRep;
    for (int b : m) l.clusterOf[at(b)] = static_cast<int>(l.representatives.size());
    l.representatives.push_back(rep);
  }
  return l;
}

void chooseTogether(Level &l, const float *W0, int N, const std::vector<bool> &weak, double share) {
  const int K = static_cast<int>(l.representatives.size());
  if (K < 2) return;
  std::vector<std::vector<int>> members(at(K));
  for (int b = 0; b < N; ++b)
    if (l.clusterOf[at(b)] >= 0) members[at(l.clusterOf[at(b)])].push_back(b);
  std::vector<std::vector<int>> candidates(at(K));
  for (int c = 0; c < K; ++c) {
    std::vector<int> order = byCentrality(members[at(c)], W0, N, weak);
    const auto keep =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(order.size())));
    order.resize(std::clamp<std::size_t>(keep, 1, order.size()));
    candidates[at(c)] = std::move(order);
  }
  std::vector<int> &reps = l.representatives;
  for (int round = 0; round < kJointRounds; ++round) {
    bool changed = false;
    for (int c = 0; c < K; ++c) {
      int best = -1;
      double bestMean = -INFINITY;
      for (int x : candidates[at(c)]) {
        const float *row = W0 + static_cast<std::ptrdiff_t>(x) * N;
        double sum = 0;
        for (int o = 0; o < K; ++o)
          if (o != c) sum += static_cast<double>(row[reps[at(o)]]);
        const double mean = sum / static_cast<double>(K - 1);
        // Strictly larger: the more central stays on an equal mean.
        if (mean > bestMean) {
          bestMean = mean;
          best = x;
        }
      }
      if (best >= 0 && best != reps[at(c)]) {
        reps[at(c)] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

}  // namespace

void ChooseTogether(Clustering &c, const float *W0, const std::vector<bool> &weak, double share) {
  for (Level &l : c.level) chooseTogether(l, W0, c.bands, weak, share);
}

void AddPositions(std::vector<float> &W, int N, double spread, const std::vector<double> &positions,
                  double span) {
  double sum = 0;
  std::int64_t count = 0;
  for (float d : W)
    if (std::isfinite(d)) {
      sum += static_cast<double>(d);
      ++count;
    }
  if (count == 0) return;
  const double weight = spread * (sum / static_cast<double>(count));
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      if (i == j) continue;
      const double t = (positions[at(i)] - positions[at(j)]) / span;
      float &w = W[at(i) * at(N) + at(j)];
      w = static_cast<float>(static_cast<double>(w) + weight * (t * t));
    }
}

Clustering CutAroundWeak(Clustering all, Levels levels, const float *W0,
                         const std::vector<bool> &weak) {
  const int N = all.bands;
  std::map<int, const Level *> cut;  // by clusters
  const Level whole = singletons(N);
  cut[N] = &whole;
  for (const Level &l : all.level) cut[l.clusters] = &l;
  std::map<int, int> strong;  // by clusters: how many hold a band that is not weak
  for (const auto &[c, l] : cut) strong[c] = strongClusters(*l, weak);

  std::vector<Level> out;
  for (int k = levels.kini; k >= levels.kfin; --k) {
    const auto plain = cut.find(k);
    // Not reached: the merge loop stopped above k.
    if (plain == cut.end()) continue;
    const Level *from = plain->second;
    for (auto it = plain; it != cut.end(); ++it)
      if (strong[it->first] >= k) {
        from = it->second;
        break;
      }
    out.push_back(levelFrom(*from, k, W0, N, weak));
  }
  all.level = std::move(out);
  all.levels = levels;
  return all;
}

}  // namespace corvane::detail
