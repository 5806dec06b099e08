// Steering the clustering: the bands' places in the spectrum as one more
// feature, and levels that no weak band represents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/corvane.h"

namespace {

using corvane::Clustering;
using corvane::ClusterOptions;
using corvane::Level;
using corvane::StopRule;
using ::testing::HasSubstr;

// Squared distances of points on a line: Ward's linkage on them is plain.
std::vector<float> lineDistances(const std::vector<double> &x) {
  const std::size_t n = x.size();
  std::vector<float> d(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      d[i * n + j] = static_cast<float>((x[i] - x[j]) * (x[i] - x[j]));
  return d;
}

std::vector<double> iota(int n) {
  std::vector<double> p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = i;
  return p;
}

// The members of each cluster of a level, ascending.
std::vector<std::vector<int>> clustersOf(const Level &l) {
  std::vector<std::vector<int>> c(static_cast<std::size_t>(l.clusters));
  for (std::size_t b = 0; b < l.clusterOf.size(); ++b)
    if (l.clusterOf[b] >= 0)
      c[static_cast<std::size_t>(l.clusterOf[b])].push_back(static_cast<int>(b));
  return c;
}

// The best member by the mean of 1 / (d^2 + 0.001) over the other members,
// among the allowed ones, in double.
int bestOf(const std::vector<int> &members, const std::vector<float> &d, int n,
           const std::vector<bool> &weak) {
  int best = -1;
  double top = -1;
  for (int x : members) {
    if (!weak.empty() && weak[static_cast<std::size_t>(x)]) continue;
    double s = 0;
    for (int y : members)
      if (y != x) {
        const double e = d[static_cast<std::size_t>(x * n + y)];
        s += 1.0 / (e * e + 0.001);
      }
    if (s > top + 1e-9) {
      top = s;
      best = x;
    }
  }
  return best;
}

TEST(Spread, MergesOnTheDistancesWithThePositionsAddedAndChoosesOnTheDistances) {
  // Band 5 is like bands 0 to 2: plainly, it joins them.
  const int n = 6;
  const std::vector<float> d = lineDistances({0, 0.05, 0.1, 1, 1.05, 0.02});
  const Clustering plain = corvane::Cluster(d, n, StopRule::kBelowTiny, {3, 1});
  EXPECT_EQ(plain.At(2)->clusterOf[0], plain.At(2)->clusterOf[5]);

  ClusterOptions o;
  o.spread = 8;
  o.positions = iota(n);
  o.span = n;
  o.fullTree = true;
  const Clustering spread = corvane::Cluster(d, n, StopRule::kBelowTiny, {3, 1}, o);

  // The same merges as plain Ward on d + 8 mean(d) ((i - j) / 6)^2.
  double mean = 0;
  for (float v : d) mean += v;
  mean /= n * n;
  std::vector<float> w = d;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j)
        w[static_cast<std::size_t>(i * n + j)] = static_cast<float>(
            d[static_cast<std::size_t>(i * n + j)] + 8 * mean * ((i - j) / 6.0) * ((i - j) / 6.0));
  ClusterOptions full;
  full.fullTree = true;
  const Clustering onW = corvane::Cluster(w, n, StopRule::kBelowTiny, {3, 1}, full);
  ASSERT_EQ(spread.merges.size(), onW.merges.size());
  for (std::size_t m = 0; m < onW.merges.size(); ++m) {
    EXPECT_EQ(spread.merges[m].first, onW.merges[m].first);
    EXPECT_EQ(spread.merges[m].second, onW.merges[m].second);
    EXPECT_FLOAT_EQ(spread.merges[m].distance, onW.merges[m].distance);
  }

  // The clusters keep to the spectrum; each is represented by d's choice.
  const Level &two = *spread.At(2);
  EXPECT_EQ(clustersOf(two), (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}}));
  for (const Level &l : spread.level)
    for (std::size_t c = 0; c < l.representatives.size(); ++c)
      EXPECT_EQ(l.representatives[c], bestOf(clustersOf(l)[c], d, n, {})) << l.clusters;
  EXPECT_EQ(two.representatives, (std::vector<int>{1, 3}));
  EXPECT_EQ(onW.At(2)->representatives, (std::vector<int>{1, 4}));  // W would choose otherwise
}

TEST(WeakBands, NoWeakBandRepresentsALevelAndClustersOfThemAloneAreLeftOut) {
  // Groups along a line, and a weak band far from them all.
  const std::vector<double> x = {0, 0.1, 0.2, 1.0, 1.1, 3.0, 9.0};
  const int n = static_cast<int>(x.size());
  const std::vector<float> d = lineDistances(x);
  std::vector<bool> weak(x.size(), false);
  weak[6] = true;
  weak[1] = true;  // the centre of 0, 1, 2: the plain choice there
  const Clustering plain = corvane::Cluster(d, n, StopRule::kBelowTiny, {4, 1});
  EXPECT_EQ(plain.At(4)->representatives, (std::vector<int>{1, 3, 5, 6}));

  ClusterOptions o;
  o.weak = weak;
  o.fullTree = true;
  const Clustering c = corvane::Cluster(d, n, StopRule::kBelowTiny, {4, 1}, o);
  ASSERT_EQ(c.level.size(), 4u);
  // Level 4 from the cut at 5, level 3 from the cut at 4: band 6 is in neither.
  EXPECT_EQ(clustersOf(*c.At(4)), (std::vector<std::vector<int>>{{0, 1}, {2}, {3, 4}, {5}}));
  EXPECT_EQ(c.At(4)->representatives, (std::vector<int>{0, 2, 3, 5}));
  EXPECT_EQ(clustersOf(*c.At(3)), (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}, {5}}));
  EXPECT_EQ(c.At(3)->representatives, (std::vector<int>{0, 3, 5}));
  EXPECT_EQ(c.At(2)->clusterOf[6], -1);
  EXPECT_EQ(c.At(1)->clusterOf[6], 0);  // one cluster holds every band
  for (const Level &l : c.level) {
    ASSERT_EQ(static_cast<int>(l.representatives.size()), l.clusters);
    const auto members = clustersOf(l);
    for (std::size_t k = 0; k < members.size(); ++k)
      EXPECT_EQ(l.representatives[k], bestOf(members[k], d, n, weak)) << l.clusters;
  }
  // The tree is the plain one.
  ClusterOptions full;
  full.fullTree = true;
  EXPECT_EQ(c.merges.size(), static_cast<std::size_t>(n - 1));
  EXPECT_EQ(corvane::Linkage(c),
            corvane::Linkage(corvane::Cluster(d, n, StopRule::kBelowTiny, {4, 1}, full)));
}

TEST(WeakBands, FewerBandsThatAreNotWeakThanClustersGiveThePlainCut) {
  const std::vector<double> x = {0, 0.1, 0.2, 1.0, 1.1, 3.0, 9.0};
  const int n = static_cast<int>(x.size());
  const std::vector<float> d = lineDistances(x);
  ClusterOptions o;
  o.weak.assign(x.size(), true);
  o.weak[2] = false;
  const Clustering c = corvane::Cluster(d, n, StopRule::kBelowTiny, {3, 2}, o);
  const Clustering plain = corvane::Cluster(d, n, StopRule::kBelowTiny, {3, 2});
  EXPECT_EQ(c.At(3)->clusterOf, plain.At(3)->clusterOf);
  // Band 2 represents its cluster; the others keep their plain choice.
  EXPECT_EQ(c.At(3)->representatives, (std::vector<int>{2, 5, 6}));
  EXPECT_EQ(plain.At(3)->representatives[1], 5);
  // At 2 one cluster holds band 2: the plain cut again.
  EXPECT_EQ(c.At(2)->clusterOf, plain.At(2)->clusterOf);
}

TEST(WeakBands, ABandFoldedIntoALeftOutBandIsInNoClusterEither) {
  const std::vector<double> x = {0, 0.1, 0.2, 1.0, 1.1, 3.0, 9.0};
  corvane::ScreenedSelection s;
  // Eight bands given: the last folded into band 6, far from the others.
  s.fate.assign(8, corvane::BandFate::kClustered);
  s.fate[7] = corvane::BandFate::kFolded;
  s.foldedInto.assign(8, -1);
  s.foldedInto[7] = 6;
  s.clustered = {0, 1, 2, 3, 4, 5, 6};
  s.distances.bands = 7;
  s.distances.matrix = lineDistances(x);
  ClusterOptions o;
  o.weak.assign(7, false);
  o.weak[6] = true;
  corvane::ClusterScreened(s, {3, 2}, {}, o);
  const std::vector<int> members = s.MembersOf(2);
  EXPECT_EQ(members[6], -1);
  EXPECT_EQ(members[7], -1);
  EXPECT_EQ(members[5], 5);
  EXPECT_EQ(s.Selected(), (std::vector<int>{1, 5}));
}

TEST(JointChoice, RepresentativesSpreadOverTheirClustersAmongTheMostCentral) {
  // Two groups of three far apart: plainly each is represented by its middle band.
  const std::vector<float> d = lineDistances({0, 1, 2, 10, 11, 12});
  const auto repsWith = [&](double share, std::vector<bool> weak) {
    ClusterOptions o;
    o.jointShare = share;
    o.weak = std::move(weak);
    const Clustering c = corvane::Cluster(d, 6, StopRule::kBelowTiny, {2, 2}, o);
    EXPECT_EQ(clustersOf(*c.At(2)), (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}}));
    return c.At(2)->representatives;
  };
  const struct {
    double share;
    std::vector<bool> weak;
    std::vector<int> reps;
  } cases[] = {
      {0, {}, {1, 4}},
      // One candidate a cluster: the most central, as plainly.
      {0.25, {}, {1, 4}},
      // Two: bands 0 and 2 tie for the second place, the earlier goes. Band 0
      // is farther from 4 than 1 is; then 4 is farther from 0 than 3 is.
      {0.5, {}, {0, 4}},
      // All: the ends, each as far from the other as can be.
      {1, {}, {0, 5}},
      // A weak band is no candidate.
      {1, {true, false, false, false, false, false}, {1, 5}},
  };
  for (const auto &c : cases) EXPECT_EQ(repsWith(c.share, c.weak), c.reps) << c.share;
  // One cluster has no other to keep apart from.
  ClusterOptions o;
  o.jointShare = 1;
  EXPECT_EQ(corvane::Cluster(d, 6, StopRule::kBelowTiny, {1, 1}, o).At(1)->representatives,
            corvane::Cluster(d, 6, StopRule::kBelowTiny, {1, 1}).At(1)->representatives);
}

TEST(SteeringRefusals, OptionsThatDoNotFitTheBandsAreRefused) {
  const std::vector<float> d = lineDistances({0, 1, 2});
  const auto spread = [](double by, std::vector<double> positions, double span) {
    ClusterOptions o;
    o.spread = by;
    o.positions = std::move(positions);
    o.span = span;
    return o;
  };
  const auto joint = [](double share) {
    ClusterOptions o;
    o.jointShare = share;
    return o;
  };
  ClusterOptions fewFlags;
  fewFlags.weak = {true};
  struct Case {
    const char *what;
    ClusterOptions options;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"negative spread", spread(-1, {0, 1, 2}, 3), "0 or more"},
      {"spread not a number", spread(NAN, {0, 1, 2}, 3), "0 or more"},
      {"positions missing", spread(2, {0, 1}, 3), "position for each"},
      {"position not a number", spread(2, {0, NAN, 2}, 3), "number"},
      {"span of 0", spread(2, {0, 1, 2}, 0), "span"},
      {"weak flags missing", fewFlags, "weak"},
      {"joint share above 1", joint(1.5), "from 0 to 1"},
      {"joint share not a number", joint(NAN), "from 0 to 1"},
  };
  for (const Case &c : cases) {
    try {
      corvane::Cluster(d, 3, StopRule::kBelowTiny, {2, 1}, c.options);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const corvane::InvalidInput &e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
}

}  // namespace
