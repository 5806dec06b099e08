// Ward's linkage by the Lance-Williams update, and one representative band per
// cluster.
//
// W, the working matrix, holds the distance of every pair of active clusters,
// indexed by cluster position; Ward's update treats its entries as squared
// distances. W0, the initial band distances, is only read: it chooses the
// representatives. Every stored value is a float, the arithmetic between two
// stores double: merges and ties depend on exactly these roundings.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/internal.h"

namespace corvane::detail {

bool MeetsStopRule(StopRule rule, float d) {
  if (rule == StopRule::kBelowTiny) return static_cast<double>(d) < 1e-10;
  return d == 0.0f;
}

double InverseSquare(float d) {
  const float d2 = static_cast<float>(static_cast<double>(d) * static_cast<double>(d));
  // The float constant, widened: the double literal 0.001 would move near-ties.
  return 1.0 / (static_cast<double>(d2) + static_cast<double>(0.001f));
}

namespace {

// A member's sum of InverseSquare over `others` (skipping itself), added in
// their order to `sum`.
float addInverseSquares(float sum, int x, const int *others, int n, const float *W0, int N) {
  const float *row = W0 + static_cast<std::ptrdiff_t>(x) * N;
  for (int k = 0; k < n; ++k)
    if (others[k] != x)
      sum = static_cast<float>(static_cast<double>(sum) + InverseSquare(row[others[k]]));
  return sum;
}

}  // namespace

int Representative(const int *members, int n, const float *W0, int N) {
  if (n == 1) return members[0];
  std::vector<float> sums(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k)
    sums[static_cast<std::size_t>(k)] = addInverseSquares(0.0f, members[k], members, n, W0, N);
  return BestMember(members, n, [&](int k) { return sums[static_cast<std::size_t>(k)]; });
}

namespace {

// The search's starting minimum: a distance must lie below it to be chosen.
constexpr float kNoPair = 999999.0f;

// Lance-Williams update for Ward's linkage, on squared distances: the distance
// from cluster k to the union of a and b, from the stored distances of k to a,
// k to b and a to b and the sizes before the merge.
float wardDistance(int nA, int nB, int nK, float kA, float kB, float aB) {
  const double v = static_cast<double>(nA + nK) * static_cast<double>(kA) +
                   static_cast<double>(nB + nK) * static_cast<double>(kB) -
                   static_cast<double>(nK) * static_cast<double>(aB);
  return static_cast<float>(v / static_cast<double>(nA + nB + nK));
}

struct Pair {
  int a = -1, b = -1;  // a < b; -1 when no distance left is below kNoPair
  float distance = kNoPair;
};

// The clusters, their distances and their representatives as the merges go.
class Agglomeration {
 public:
  Agglomeration(float *W, const float *W0, int N) : W_(W), W0_(W0), N_(N) {
    active_.resize(static_cast<std::size_t>(N));
    next_.assign(static_cast<std::size_t>(N), -1);
    last_.resize(static_cast<std::size_t>(N));
    size_.assign(static_cast<std::size_t>(N), 1);
    rep_.resize(static_cast<std::size_t>(N));
    scoreSum_.assign(static_cast<std::size_t>(N), 0.0f);
    rowMin_.resize(static_cast<std::size_t>(N));
    scratch_.reserve(static_cast<std::size_t>(N));
    for (int p = 0; p < N; ++p) {
      active_[p] = p;
      last_[p] = p;
      rep_[p] = p;
    }
    for (std::size_t at = 0; at < active_.size(); ++at) scanRow(at);
  }

  int count() const { return static_cast<int>(active_.size()); }
  int size(int p) const { return size_[p]; }

  // Search: the first smallest distance of all active pairs p < q in
  // row-major order (a strict <, so that of equal distances the lower first
  // position wins, then the lower second). Each row keeps its own first
  // minimum, so the search looks at one entry per row.
  Pair closestPair() const {
    Pair best;
    for (int p : active_) {
      if (rowMin_[p].value < best.distance) {
        best.distance = rowMin_[p].value;
        best.a = p;
        best.b = rowMin_[p].column;
      }
    }
    return best;
  }

  // Update: the distance from every other active cluster k to a and b merged,
  // into row and column a. W(a, b) is read unchanged by every k; row and
  // column b are never read again.
  void wardUpdate(const Pair &m) {
    const int a = m.a, b = m.b;
    const int nA = size(a), nB = size(b);
    const float aB = entry(a, b);
    for (int k : active_) {
      if (k == a || k == b) continue;
      entry(k, a) = wardDistance(nA, nB, size(k), entry(k, a), entry(k, b), aB);
      entry(a, k) = entry(k, a);
    }
  }

  // Merge: b's members join the end of a's, in their order, and b leaves the
  // active positions; the row minima that saw a or b are brought up to date.
  // With `representatives`, a's representative is chosen anew.
  void merge(const Pair &m, bool representatives) {
    const int a = m.a, b = m.b;
    if (representatives) addScores(a, b);
    next_[last_[a]] = b;
    last_[a] = last_[b];
    size_[a] += size_[b];
    size_[b] = 0;
    if (representatives) {
      scratch_.clear();
      for (int x = a; x >= 0; x = next_[x]) scratch_.push_back(x);
      rep_[a] = BestMember(scratch_.data(), size(a), [&](int k) { return scoreSum_[scratch_[k]]; });
    }
    active_.erase(std::lower_bound(active_.begin(), active_.end(), b));
    refreshRowMinima(a, b);
  }

  // The level the clusters make now.
  Level level() const {
    Level l;
    l.clusters = count();
    l.clusterOf.assign(static_cast<std::size_t>(N_), -1);
    for (int k = 0; k < count(); ++k) {
      const int p = active_[static_cast<std::size_t>(k)];
      l.representatives.push_back(rep_[p]);
      for (int band = p; band >= 0; band = next_[band]) l.clusterOf[band] = k;
    }
    return l;
  }

 private:
  struct RowMinimum {
    float value = kNoPair;
    int column = -1;
  };

  float &entry(int p, int q) {
    return W_[static_cast<std::ptrdiff_t>(p) * N_ + static_cast<std::ptrdiff_t>(q)];
  }
  // Row active[at] anew: the first smallest W(p, q) below kNoPair over the
  // active q > p, in ascending q (strict <; a NaN never passes).
  void scanRow(std::size_t at) {
    const int p = active_[at];
    RowMinimum m;
    for (std::size_t q = at + 1; q < active_.size(); ++q) {
      const float d = entry(p, active_[q]);
      if (d < m.value) {
        m.value = d;
        m.column = active_[q];
      }
    }
    rowMin_[p] = m;
  }

  // After a absorbed b: rows before a saw (k, a) change and (k, b) go; row a
  // changed entirely; rows between a and b saw (k, b) go; rows after b are
  // untouched.
  void refreshRowMinima(int a, int b) {
    const std::size_t aAt = static_cast<std::size_t>(
        std::lower_bound(active_.begin(), active_.end(), a) - active_.begin());
    for (std::size_t at = 0; at < aAt; ++at) {
      const int k = active_[at];
      RowMinimum &r = rowMin_[k];
      if (r.column == a || r.column == b) {
        scanRow(at);
      } else if (entry(k, a) < r.value || (entry(k, a) == r.value && r.column > a)) {
        r.value = entry(k, a);
        r.column = a;
      }
    }
    scanRow(aAt);
    for (std::size_t at = aAt + 1; at < active_.size() && active_[at] < b; ++at)
      if (rowMin_[active_[at]].column == b) scanRow(at);
  }

  // Each band's running sum of InverseSquare over the other members of its
  // cluster, in member order. a's members go on from their sums with b's
  // members appended; b's members start again over a's members, then b's.
  void addScores(int a, int b) {
    const auto members = [&](int p, std::vector<int> &list) -> std::vector<int> & {
      list.clear();
      for (int x = p; x >= 0; x = next_[x]) list.push_back(x);
      return list;
    };
    const std::vector<int> &A = members(a, listA_), &B = members(b, listB_);
    const int nA = static_cast<int>(A.size()), nB = static_cast<int>(B.size());
    for (int x : A) scoreSum_[x] = addInverseSquares(scoreSum_[x], x, B.data(), nB, W0_, N_);
    for (int x : B) {
      const float overA = addInverseSquares(0.0f, x, A.data(), nA, W0_, N_);
      scoreSum_[x] = addInverseSquares(overA, x, B.data(), nB, W0_, N_);
    }
  }

  float *W_;
  const float *W0_;
  int N_;
  std::vector<int> active_;  // active positions, ascending
  // The members of the cluster at position p: p, next_[p], next_[next_[p]] ...
  // up to -1, in joining order; last_[p] is the last of them.
  std::vector<int> next_, last_;
  std::vector<int> size_;                     // by position, 0 once absorbed
  std::vector<int> rep_;                      // by position
  std::vector<float> scoreSum_;               // by band
  std::vector<RowMinimum> rowMin_;            // by position
  std::vector<int> scratch_, listA_, listB_;  // member lists, for the merge at hand
};

}  // namespace

Clustering MergeLoop(float *W, const float *W0, int N, StopRule rule, Levels levels, bool fullTree,
                     const std::atomic<bool> *cancel) {
  Clustering out;
  out.bands = N;
  out.levels = levels;
  Agglomeration clusters(W, W0, N);
  const auto record = [&] {
    const int count = clusters.count();
    if (count <= levels.kini && (out.level.empty() || out.level.back().clusters != count))
      out.level.push_back(clusters.level());
  };
  // One merge a pass. While selecting, the levels from kini down to kfin are
  // recorded and the stop rule holds; a full tree goes on without either.
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
      throw Cancelled("the clustering was cancelled");
    const bool selecting = !out.stop && clusters.count() > levels.kfin;
    if (!selecting && !(fullTree && clusters.count() > 1)) break;

    const Pair m = clusters.closestPair();
    if (m.a < 0) {
      if (selecting) {
        out.stop = EarlyStop{EarlyStop::Reason::kNoDistanceLeft, clusters.count(), -1, -1, kNoPair};
        record();
      }
      break;
    }
    if (selecting && MeetsStopRule(rule, m.distance)) {
      out.stop = EarlyStop{EarlyStop::Reason::kTooClose, clusters.count(), m.a, m.b, m.distance};
      record();
      continue;
    }
    clusters.wardUpdate(m);
    clusters.merge(m, selecting);
    out.merges.push_back(Merge{m.a, m.b, m.distance, clusters.size(m.a)});
    if (selecting) record();
  }
  return out;
}

}  // namespace corvane::detail
