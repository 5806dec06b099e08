// The merge loop on explicit matrices: tie-breaks, the Ward update, stop rules,
// NaN distances, representatives and the per-level position files, checked
// against small reference implementations written here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clustering/ward.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

using Matrix = std::vector<float>;

// N x N with `fill` off the diagonal, then the given symmetric entries.
struct Entry {
  int i, j;
  float d;
};
// Entries are applied in order after the fill, so a later entry for the same pair replaces an
// earlier one. Both halves are written together, which keeps the matrix symmetric.
Matrix makeMatrix(int N, float fill, const std::vector<Entry> &entries) {
  Matrix W(N * N, fill);
  for (int p = 0; p < N; ++p) W[p * N + p] = 0.0f;
  for (const Entry &e : entries) W[e.i * N + e.j] = W[e.j * N + e.i] = e.d;
  return W;
}

// An absorbed cluster has a null list and gives an empty vector, so the result always has N
// elements and a cluster's position stays visible.
std::vector<std::vector<int>> memberLists(const BandClusters &c, int N) {
  std::vector<std::vector<int>> lists(N);
  for (int p = 0; p < N; ++p)
    for (const BandNode *n = c.list[p]; n != nullptr; n = n->next) lists[p].push_back(n->band);
  return lists;
}

// What one merge loop leaves behind.
struct Outcome {
  int left = 0;
  int breakLoops = 0;                        // "BreakLoop" messages printed
  std::vector<int> selected;                 // selectedBands afterwards
  std::vector<std::vector<int>> lists;       // member lists by position
  std::map<std::string, std::string> files;  // the folder's files and their contents

  // Compares all five fields, including the exact text of each file. None of them is a float, so
  // NaN distances in the input cannot upset the comparison.
  bool operator==(const Outcome &) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison of outcomes fails, which is
// why it sits in the namespace of Outcome. PrintToString shows the line breaks in file contents as
// escapes.
void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "left " << o.left << ", breaks " << o.breakLoops << ", selected {";
  for (int s : o.selected) *os << s << " ";
  *os << "}, lists {";
  for (const auto &l : o.lists) {
    *os << "[";
    for (int b : l) *os << b << " ";
    *os << "]";
  }
  *os << "}, files {";
  for (const auto &[name, text] : o.files) *os << name << ": " << ::testing::PrintToString(text);
  *os << "}";
}

// Fills selectedBands before a run. Being negative, it cannot be mistaken for a band number, so a
// surviving value proves that the loop never wrote the entry.
constexpr int kUntouched = -7;

// Runs the merge loop inside a fresh folder.
class WardTest : public ::testing::Test {
 protected:
  // The merge loop writes its position files under relative names, so the working directory is
  // moved into the temporary folder for the length of a test.
  void SetUp() override {
    ASSERT_NE(::getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the folder by the
  // time dir_ is cleaned up.
  void TearDown() override { ASSERT_EQ(::chdir(oldDir_), 0); }

  // W is taken by value because the merge loop updates distances in place, while W0 is only read.
  // Each call is thus independent, and a test can run the same matrix many times.
  Outcome run(Matrix W, const Matrix &W0, int N, int Kfin, int Kini, StopRule rule,
              const char *ext = "fenmar") {
    // Tests call this repeatedly in one folder, so files of an earlier run are removed first;
    // otherwise they would show up in this outcome.
    for (const std::string &name : testsupport::listFiles(dir_.path()))
      std::remove(dir_.file(name).c_str());
    // The loop writes its representatives through the global pointer, so the vector needs Kfin
    // entries. The pointer is cleared before the vector goes out of scope.
    std::vector<int> selected(Kfin, kUntouched);
    selectedBands = selected.data();
    BandClusters clusters = NewSingletonClusters(N);
    ::testing::internal::CaptureStdout();
    Outcome o;
    o.left = WardMergeBands(clusters, W.data(), W0.data(), N, Kfin, Kini, rule, ext);
    // Text still in the stdio buffer must reach the capture before it is read, or messages could
    // be missed.
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.left, clustersLeft);
    // Continues one character after each hit, so every message is counted even if two should share
    // a line break.
    for (size_t at = out.find("\nBreakLoop = TRUE\n\n"); at != std::string::npos;
         at = out.find("\nBreakLoop = TRUE\n\n", at + 1))
      ++o.breakLoops;
    o.selected = selected;
    // The lists have to be copied out before the clusters are freed.
    o.lists = memberLists(clusters, N);
    for (const std::string &name : testsupport::listFiles(dir_.path()))
      o.files[name] = testsupport::readFile(dir_.file(name));
    FreeBandClusters(clusters, N);
    selectedBands = nullptr;
    return o;
  }
  // For tests where one matrix serves both purposes. The other overload copies its first argument,
  // so the merge updates do not reach the matrix used for choosing representatives.
  Outcome run(const Matrix &W, int N, int Kfin, int Kini, StopRule rule,
              const char *ext = "fenmar") {
    return run(W, W, N, Kfin, Kini, rule, ext);
  }

  TempDir dir_;
  char oldDir_[4096];
};

// ---------------------------------------------------------------------------
// Member lists

TEST(BandListTest, AppendKeepsJoinOrderAndFindLooksUpTheHoldingList) {
  // The first append makes list 4 {4, 5}, the second moves both behind 1, and the third adds 2 at
  // the end. The result is in join order, not sorted.
  const int N = 6;
  BandClusters c = NewSingletonClusters(N);
  AppendBandList(c.list, 4, 5);
  AppendBandList(c.list, 1, 4);
  AppendBandList(c.list, 1, 2);
  const std::vector<std::vector<int>> expected = {{0}, {1, 4, 5, 2}, {}, {3}, {}, {}};
  EXPECT_EQ(memberLists(c, N), expected);
  const int holder[N] = {0, 1, 1, 3, 1, 1};
  for (int band = 0; band < N; ++band) EXPECT_EQ(FindBandCluster(c.list, N, band), holder[band]);
  EXPECT_EQ(FindBandCluster(c.list, N, 6), -1);
  // Only the first N lists are searched.
  EXPECT_EQ(FindBandCluster(c.list, 1, 5), -1);
  // The returned null is stored back by the next line. Without it, FreeBandClusters would walk
  // nodes that are already freed.
  EXPECT_EQ(FreeBandList(c.list[1]), nullptr);
  c.list[1] = nullptr;
  FreeBandClusters(c, N);
}

// ---------------------------------------------------------------------------
// Merge order

struct MergeCase {
  const char *name;
  int N;
  float fill;
  std::vector<Entry> entries;
  // The number of clusters at which the loop ends, so N - Kfin merges take place.
  int Kfin;
  std::vector<std::vector<int>> lists;  // member lists at Kfin
};

TEST_F(WardTest, MergeOrderFollowsTheTieRuleAndTheWardUpdate) {
  // In the case of equal distances, the update after 0+1 gives (2*0.5 + 2*0.5 - 0.5) / 3 = 0.5
  // again, so the tie persists and 2 joins next. In the last case, 3+4 leaves W(1,3) = (2*0.2 +
  // 2*0.2 - 0.1) / 3 = 0.233, below W(0,1) = 0.3, so 1 takes {3, 4} before 0 takes all three.
  const MergeCase cases[] = {
      {"W(0,3) = W(1,2) smallest: 0 and 3 merge, at position 0",
       4,
       0.9f,
       {{0, 3, 0.2f}, {1, 2, 0.2f}},
       3,
       {{0, 3}, {1}, {2}, {}}},
      {"equal smallest in one row: the lower column wins",
       4,
       0.9f,
       {{1, 3, 0.2f}, {1, 2, 0.2f}, {0, 2, 0.3f}},
       3,
       {{0}, {1, 2}, {}, {3}}},
      {"all distances equal: each pass takes the first active pair",
       4,
       0.5f,
       {},
       2,
       {{0, 1, 2}, {}, {}, {3}}},
      // After 0+1, W(2,0) = (2*0.3 + 2*0.5 - 0.1) / 3 = 0.5 > W(2,3): single or
      // average linkage would merge 2 into 0 instead.
      {"the Ward update decides the second merge",
       4,
       0.9f,
       {{0, 1, 0.1f}, {0, 2, 0.3f}, {1, 2, 0.5f}, {2, 3, 0.45f}},
       2,
       {{0, 1}, {}, {2, 3}, {}}},
      {"the absorbed cluster's members follow in their order",
       5,
       0.9f,
       {{3, 4, 0.1f}, {1, 3, 0.2f}, {1, 4, 0.2f}, {0, 1, 0.3f}, {0, 3, 0.3f}, {0, 4, 0.3f}},
       2,
       {{0, 1, 3, 4}, {}, {2}, {}, {}}},
  };
  for (const MergeCase &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o =
        run(makeMatrix(c.N, c.fill, c.entries), c.N, c.Kfin, c.Kfin, StopRule::kBelowTiny);
    EXPECT_EQ(o.lists, c.lists);
    EXPECT_EQ(o.left, c.Kfin);
    EXPECT_EQ(o.breakLoops, 0);
  }
}

TEST_F(WardTest, NaNDistancesAreNeverChosenAndNoPairStopsTheLoop) {
  // 0-1 is NaN, so 0 and 2 merge; the update spreads the NaN to W(1,0) and no
  // pair is left at level 2, which is written again in the stopping pass.
  const Outcome partly = run(makeMatrix(3, 0.9f, {{0, 1, kNaN}, {0, 2, 0.5f}, {1, 2, 0.6f}}), 3, 1,
                             2, StopRule::kExactlyZero, "fendor");
  EXPECT_EQ(partly.lists, (std::vector<std::vector<int>>{{0, 2}, {1}, {}}));
  EXPECT_EQ(partly.left, 2);
  EXPECT_EQ(partly.breakLoops, 1);
  // The loop stopped at level 2 and never reached Kfin = 1, so no representatives were handed
  // over.
  EXPECT_EQ(partly.selected, std::vector<int>{kUntouched});
  // The cluster {0, 2} has two members and is represented by its first, 0; band 1 stands for
  // itself.
  EXPECT_EQ(partly.files,
            (std::map<std::string, std::string>{{"clusters_posi_02outof3.fendor", "0\n1\n"}}));

  // Nothing but NaN: no merge at all, and no file since level 4 is above Kini.
  const Outcome none = run(makeMatrix(4, kNaN, {}), 4, 1, 3, StopRule::kBelowTiny);
  EXPECT_EQ(none.left, 4);
  EXPECT_EQ(none.breakLoops, 1);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.selected, std::vector<int>{kUntouched});
  EXPECT_EQ(none.lists, (std::vector<std::vector<int>>{{0}, {1}, {2}, {3}}));
}

struct StopCase {
  StopRule rule;
  float smallest;
  bool stops;
};

TEST_F(WardTest, EachMethodStopsOnItsOwnRule) {
  // The values lie on both sides of 1e-10. The pair of 5e-11 cases separates the rules: method 1
  // stops there, while method 2 goes on even at 1e-30.
  const StopCase cases[] = {
      {StopRule::kBelowTiny, 0.0f, true},      {StopRule::kBelowTiny, 5e-11f, true},
      {StopRule::kBelowTiny, 2e-10f, false},   {StopRule::kExactlyZero, 0.0f, true},
      {StopRule::kExactlyZero, 5e-11f, false}, {StopRule::kExactlyZero, 1e-30f, false},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.rule == StopRule::kBelowTiny ? "method 1" : "method 2")
                                    << ", smallest " << c.smallest);
    // With Kfin 1 and Kini 2, a run that is not stopped makes two merges and writes levels 2 and
    // 1. That explains the two files expected below.
    const Outcome o = run(makeMatrix(3, 0.5f, {{0, 1, c.smallest}}), 3, 1, 2, c.rule);
    if (c.stops) {
      // Stopped in the first pass, at level 3 above Kini: nothing written or selected.
      EXPECT_EQ(o.left, 3);
      EXPECT_EQ(o.breakLoops, 1);
      EXPECT_TRUE(o.files.empty());
      EXPECT_EQ(o.selected, std::vector<int>{kUntouched});
    } else {
      EXPECT_EQ(o.left, 1);
      EXPECT_EQ(o.breakLoops, 0);
      EXPECT_EQ(o.files.size(), 2u);
      // Bands 0 and 1 have equal scores in the final cluster, and the earlier one is kept.
      EXPECT_EQ(o.selected, std::vector<int>{0});
    }
  }
}

// ---------------------------------------------------------------------------
// Representatives

std::vector<int> listOf(std::initializer_list<int> bands, std::vector<BandNode> &storage) {
  storage.clear();
  // The nodes are linked in a second pass because push_back may move the storage, which would
  // leave pointers taken earlier dangling. The links point into storage, so it must outlive the
  // list and must not grow meanwhile.
  for (int b : bands) storage.push_back(BandNode{b, nullptr});
  for (size_t k = 0; k + 1 < storage.size(); ++k) storage[k].next = &storage[k + 1];
  return bands;
}

TEST(RepresentativeTest, LargestMeanInverseSquaredDistanceWins) {
  std::vector<BandNode> nodes;
  struct Case {
    const char *name;
    int N;
    std::vector<Entry> entries;
    std::initializer_list<int> members;
    int rep;
  };
  // A score is the sum of 1 / (d * d + 0.001) over the other members, divided by the member count.
  // For the central member, 1 scores 2 / 0.011 / 3, about 60.6, while 0 and 2 reach about 31.6. In
  // the case with one NaN pair, only member 2 has a score that is a number.
  const Case cases[] = {
      {"a single member", 3, {}, {2}, 2},
      {"two members: the first, whatever the distance", 4, {{1, 3, 0.7f}}, {1, 3}, 1},
      {"the central member", 3, {{0, 1, 0.1f}, {1, 2, 0.1f}, {0, 2, 0.5f}}, {0, 1, 2}, 1},
      {"equal scores: the earlier member in list order",
       4,
       {{0, 3, 0.2f}, {0, 2, 0.2f}, {2, 3, 0.2f}},
       {0, 3, 2},
       0},
      // Members 0 and 2 have the same two distances, added in opposite orders;
      // the float sums differ and, with the float constant 0.001f (not the
      // double 0.001, which would give 0), member 2 scores higher.
      {"a near-tie decided by the float constant and the summing order",
       3,
       {{0, 1, 0.002f}, {0, 2, 0.0003f}, {1, 2, 0.002f}},
       {0, 1, 2},
       2},
      {"NaN scores never win", 3, {{0, 1, kNaN}, {0, 2, 0.5f}, {1, 2, 0.5f}}, {0, 1, 2}, 2},
      {"all scores NaN: the first member",
       3,
       {{0, 1, kNaN}, {0, 2, kNaN}, {1, 2, kNaN}},
       {1, 0, 2},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix W0 = makeMatrix(c.N, 0.9f, c.entries);
    const std::vector<int> bands = listOf(c.members, nodes);
    EXPECT_EQ(PickRepresentative(nodes.data(), static_cast<int>(bands.size()), W0.data(), c.N),
              c.rep);
  }
}

TEST_F(WardTest, RepresentativesComeFromW0AndFilesListClustersByPosition) {
  // W merges {0, 1, 2} and {3, 4}; W0, which only chooses representatives,
  // makes 2 the centre of the first and is all NaN around the second.
  const int N = 5;
  const Matrix W = makeMatrix(N, 0.9f, {{0, 1, 0.1f}, {0, 2, 0.15f}, {1, 2, 0.15f}, {3, 4, 0.2f}});
  const Matrix W0 = makeMatrix(N, kNaN, {{0, 1, 0.5f}, {0, 2, 0.1f}, {1, 2, 0.1f}});
  // W merges 0+1 first; the update then gives W(2,0) = (2*0.15 + 2*0.15 - 0.1) / 3 = 0.167, below
  // the 0.2 of 3 and 4. So the levels go 4, 3, 2 with {0, 1}, {0, 1, 2} and finally {3, 4}, and
  // each file shows one step.
  const Outcome o = run(W, W0, N, 2, 4, StopRule::kBelowTiny);
  EXPECT_EQ(o.lists, (std::vector<std::vector<int>>{{0, 1, 2}, {}, {}, {3, 4}, {}}));
  EXPECT_EQ(o.files, (std::map<std::string, std::string>{
                         {"clusters_posi_02outof5.fenmar", "2\n3\n"},
                         {"clusters_posi_03outof5.fenmar", "2\n3\n4\n"},
                         {"clusters_posi_04outof5.fenmar", "0\n2\n3\n4\n"},
                     }));
  EXPECT_EQ(o.selected, (std::vector<int>{2, 3}));
}

// ---------------------------------------------------------------------------
// Against a reference merge loop

// The loop written out plainly: clusters as vectors, all ordered pairs
// searched, every representative chosen afresh at every level.
int referenceRepresentative(const std::vector<int> &members, const Matrix &W0, int N) {
  if (members.size() == 1) return members[0];
  // Starting at 0 with a strict comparison keeps the earlier member on a tie, and never lets a NaN
  // score win. If all scores are NaN, the first member remains.
  float best = 0.0f;
  int rep = members[0];
  for (int x : members) {
    float sum = 0.0f;
    for (int y : members) {
      if (y == x) continue;
      const float d = W0[x * N + y];
      // The mix of float and double is part of the expected result: squares and running sums are
      // rounded to float at each step, and the constant is a float widened to double. Simplifying
      // these casts could change who wins a near-tie.
      const float d2 = static_cast<float>(static_cast<double>(d) * d);
      sum = static_cast<float>(sum + 1.0 / (d2 + static_cast<double>(0.001f)));
    }
    const float score = static_cast<float>(sum / static_cast<double>(members.size()));
    if (score > best) {
      best = score;
      rep = x;
    }
  }
  return rep;
}

Outcome referenceWard(Matrix W, const Matrix &W0, int N, int Kfin, int Kini, StopRule rule,
                      const std::string &ext) {
  std::vector<std::vector<int>> members(N);
  for (int p = 0; p < N; ++p) members[p] = {p};
  Outcome o;
  o.selected.assign(Kfin, kUntouched);
  int count = N;
  bool stop = false;
  while (count > Kfin && !stop) {
    // Only distances strictly below this start can be chosen, which excludes NaN as well. The
    // strict comparison also keeps the first of equal pairs in row order, and since W is
    // symmetric, a is always the lower position.
    float m = 999999.0f;
    int a = -1, b = -1;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j)
        if (i != j && !members[i].empty() && !members[j].empty() && W[i * N + j] < m) {
          m = W[i * N + j];
          a = i;
          b = j;
        }
    // a stays -1 when no pair qualifies, and that stops the loop under either rule. Otherwise the
    // rules differ: a threshold of 1e-10 for one, exact zero for the other.
    stop = a < 0 || (rule == StopRule::kBelowTiny ? m < 1e-10 : m == 0.0f);
    if (stop) {
      ++o.breakLoops;
    } else {
      // Holding the sizes as double makes the whole update run in double, with a single rounding
      // to float at the end.
      const double na = members[a].size(), nb = members[b].size();
      for (int k = 0; k < N; ++k) {
        if (k == a || k == b || members[k].empty()) continue;
        const double nk = members[k].size();
        W[k * N + a] = static_cast<float>(
            ((na + nk) * W[k * N + a] + (nb + nk) * W[k * N + b] - nk * W[a * N + b]) /
            (na + nb + nk));
        // Mirrors the new distance so that the next search sees a symmetric matrix. The entries of
        // b are left stale, because an empty member list already excludes that position.
        W[a * N + k] = W[k * N + a];
      }
      members[a].insert(members[a].end(), members[b].begin(), members[b].end());
      members[b].clear();
      --count;
    }
    // This part also runs in a stopping pass. The count has not changed then, so a level at or
    // below Kini is written again with the same text.
    std::vector<int> reps;
    for (const auto &c : members)
      if (!c.empty()) reps.push_back(referenceRepresentative(c, W0, N));
    if (count <= Kini) {
      std::string text;
      for (int r : reps) text += std::to_string(r) + "\n";
      char name[64];
      std::snprintf(name, sizeof name, "clusters_posi_%02doutof%d.%s", count, N, ext.c_str());
      o.files[name] = text;
    }
    // A stopping pass cannot get here with count equal to Kfin, because the loop is entered only
    // above it. After an early stop the selection therefore stays untouched.
    if (count == Kfin) o.selected = reps;
  }
  o.left = count;
  o.lists = members;
  return o;
}

TEST_F(WardTest, MatchesTheReferenceLoopOnRandomMatrices) {
  // Few distinct values, so that ties are common; some seeds add zeros and NaNs.
  const float values[] = {0.05f, 0.1f, 0.1f, 0.2f, 0.25f, 0.3f, 0.5f, 0.8f, 1.0f};
  int stopped = 0, nanRuns = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const int N = 5 + static_cast<int>(rng() % 2);
    const bool withNaN = seed % 5 == 0, withZero = seed % 7 == 0;
    // The random checks run only for seeds with NaNs or zeros, so other seeds draw nothing extra
    // from the generator. NaN is tried first.
    auto draw = [&] {
      if (withNaN && rng() % 8 == 0) return kNaN;
      if (withZero && rng() % 10 == 0) return 0.0f;
      return values[rng() % 9];
    };
    Matrix W(N * N, 0.0f), W0(N * N, 0.0f);
    const bool ownW0 = seed % 2 == 0;
    for (int i = 0; i < N; ++i)
      for (int j = i + 1; j < N; ++j) {
        W[i * N + j] = W[j * N + i] = draw();
        W0[i * N + j] = W0[j * N + i] = ownW0 ? draw() : W[i * N + j];
      }
    // Kfin lies between 1 and N - 1 and Kini between Kfin and N - 1, so at least one merge is
    // asked for and the divisor N - Kfin is never 0.
    const int Kfin = 1 + static_cast<int>(rng() % (N - 1));
    const int Kini = Kfin + static_cast<int>(rng() % (N - Kfin));
    const StopRule rule = seed % 3 == 0 ? StopRule::kExactlyZero : StopRule::kBelowTiny;
    const char *ext = rule == StopRule::kBelowTiny ? "fenmar" : "fendor";
    const Outcome expected = referenceWard(W, W0, N, Kfin, Kini, rule, ext);
    EXPECT_EQ(run(W, W0, N, Kfin, Kini, rule, ext), expected);
    stopped += expected.breakLoops;
    nanRuns += withNaN;
  }
  // The seeds must reach the early stops and the NaN paths, not only plain merges.
  EXPECT_GT(stopped, 20);
  EXPECT_GT(nanRuns, 20);
}

TEST_F(WardTest, MatchesTheReferenceLoopOnLargerMatricesWithTiesAndNaNs) {
  // Larger matrices, so that many rows keep their nearest cluster from pass to
  // pass and ties fall across and within rows; distances at or above the
  // search's starting minimum of 999999 are never chosen either.
  const float values[] = {0.1f, 0.2f, 0.2f, 0.3f, 0.5f, 0.5f, 0.7f, 1.0f};
  int nanRuns = 0, hugeRuns = 0;
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Sizes run from 8 to 40. With Kfin at most 4 below, there are always at least four merges to
    // make.
    const int N = 8 + static_cast<int>(rng() % 33);
    const bool withNaN = seed % 4 == 0, withHuge = seed % 6 == 0;
    const bool distinct = seed % 5 == 1;  // mostly distinct values instead of ties
    // The output of this distribution may differ between standard libraries, unlike that of
    // mt19937. The test does not depend on it, since the reference gets the same matrices.
    std::uniform_real_distribution<float> any(0.01f, 2.0f);
    auto draw = [&] {
      if (withNaN && rng() % 6 == 0) return kNaN;
      // One value equals the starting minimum and the other exceeds it, so both sides of the
      // strict comparison are covered.
      if (withHuge && rng() % 5 == 0) return rng() % 2 ? 999999.0f : 5e6f;
      return distinct ? any(rng) : values[rng() % 8];
    };
    Matrix W(N * N, 0.0f), W0(N * N, 0.0f);
    for (int i = 0; i < N; ++i)
      for (int j = i + 1; j < N; ++j) {
        W[i * N + j] = W[j * N + i] = draw();
        W0[i * N + j] = W0[j * N + i] = seed % 2 ? W[i * N + j] : draw();
      }
    const int Kfin = 1 + static_cast<int>(rng() % 4);
    const int Kini = seed % 3 == 0 ? N - 1 : Kfin + static_cast<int>(rng() % (N - Kfin));
    const StopRule rule = seed % 7 == 0 ? StopRule::kExactlyZero : StopRule::kBelowTiny;
    const char *ext = rule == StopRule::kBelowTiny ? "fenmar" : "fendor";
    EXPECT_EQ(run(W, W0, N, Kfin, Kini, rule, ext), referenceWard(W, W0, N, Kfin, Kini, rule, ext));
    nanRuns += withNaN;
    hugeRuns += withHuge;
  }
  // Every fourth of 120 seeds has NaNs and every sixth has huge values, giving 30 and 20 runs. The
  // bounds fail if someone shortens the loop or thins out these cases too far.
  EXPECT_GT(nanRuns, 20);
  EXPECT_GT(hugeRuns, 10);
}

// Ward's criterion from first principles: for points in space with squared
// Euclidean distances, the update keeps W(A, B) = 2 |A||B| / (|A| + |B|) *
// |centroid A - centroid B|^2, so merging the closest pair of W is merging the
// pair whose union adds the least to the within-cluster sum of squares.
TEST_F(WardTest, MergesLikeWardsCriterionOnEuclideanPoints) {
  const int N = 6, dims = 3;
  int checked = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(0.0, 1.0);
    std::vector<std::vector<double>> pts(N, std::vector<double>(dims));
    for (auto &p : pts)
      for (double &x : p) x = coord(rng);
    Matrix W0(N * N);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        double s = 0;
        for (int d = 0; d < dims; ++d) s += (pts[i][d] - pts[j][d]) * (pts[i][d] - pts[j][d]);
        // Squared distances are stored without a root. For two single points the cost 2 * 1 * 1 /
        // 2 * dist equals dist, so the matrix and the criterion start from the same numbers.
        W0[i * N + j] = static_cast<float>(s);
      }

    // Partitions level by level, merging the cheapest pair of clusters.
    std::vector<std::set<int>> clusters(N);
    for (int p = 0; p < N; ++p) clusters[p] = {p};
    // Sets of sets ignore both the position of a cluster and the order of its members, so only the
    // grouping is compared with the merge loop.
    std::map<int, std::set<std::set<int>>> partitions;
    bool nearTie = false;
    while (clusters.size() > 1) {
      auto centroid = [&](const std::set<int> &c) {
        std::vector<double> m(dims, 0.0);
        for (int b : c)
          for (int d = 0; d < dims; ++d) m[d] += pts[b][d] / c.size();
        return m;
      };
      // The runner-up is tracked too, since the gap between the two cheapest merges decides
      // whether this seed is usable.
      double best = 1e300, second = 1e300;
      size_t ba = 0, bb = 0;
      for (size_t x = 0; x < clusters.size(); ++x)
        for (size_t y = x + 1; y < clusters.size(); ++y) {
          const auto cx = centroid(clusters[x]), cy = centroid(clusters[y]);
          double dist = 0;
          for (int d = 0; d < dims; ++d) dist += (cx[d] - cy[d]) * (cx[d] - cy[d]);
          const double nx = clusters[x].size(), ny = clusters[y].size();
          const double cost = 2 * nx * ny / (nx + ny) * dist;
          if (cost < best) {
            second = best;
            best = cost;
            ba = x;
            bb = y;
          } else if (cost < second) {
            second = cost;
          }
        }
      // Float rounding in the loop could swap two nearly equal costs.
      if (second - best < 1e-4 * best) nearTie = true;
      // bb is always greater than ba, so erasing it does not shift the cluster that was just
      // enlarged.
      clusters[ba].insert(clusters[bb].begin(), clusters[bb].end());
      clusters.erase(clusters.begin() + bb);
      partitions[static_cast<int>(clusters.size())] =
          std::set<std::set<int>>(clusters.begin(), clusters.end());
    }
    // One near-tie at any level drops the seed, because a different merge there would also change
    // the levels that follow. The count at the end makes sure that more than 40 of the 60 seeds
    // remain.
    if (nearTie) continue;
    ++checked;
    for (int level = N - 1; level >= 1; --level) {
      SCOPED_TRACE(testing::Message() << "level " << level);
      // Each level is a fresh run from single bands, with Kfin set to the level whose partition is
      // wanted.
      const Outcome o = run(W0, N, level, level, StopRule::kBelowTiny);
      std::set<std::set<int>> got;
      for (const auto &l : o.lists)
        if (!l.empty()) got.insert(std::set<int>(l.begin(), l.end()));
      EXPECT_EQ(got, partitions[level]);
    }
  }
  EXPECT_GT(checked, 40);
}

// ---------------------------------------------------------------------------
// Position files

TEST_F(WardTest, PositionFilesCoverTheLevelsFromKiniToKfin) {
  const int N = 6;
  const Matrix W =
      makeMatrix(N, 0.9f, {{0, 5, 0.1f}, {1, 2, 0.2f}, {3, 4, 0.3f}, {0, 1, 0.6f}, {2, 3, 0.7f}});
  struct Case {
    int Kini, Kfin;
    const char *ext;
  };
  // The three cases cover the full range, a single level with Kini equal to Kfin, and a range that
  // ends above one cluster.
  for (const Case c : {Case{5, 1, "fenmar"}, Case{3, 3, "fendor"}, Case{4, 2, "fendor"}}) {
    SCOPED_TRACE(testing::Message() << "Kini " << c.Kini << ", Kfin " << c.Kfin);
    const Outcome o = run(W, N, c.Kfin, c.Kini, StopRule::kExactlyZero, c.ext);
    std::vector<std::string> names;
    for (const auto &[name, text] : o.files) {
      names.push_back(name);
      // The prefix clusters_posi_ has 14 characters, so the two-digit level starts at index 14.
      // The file must hold one line for each cluster of that level.
      const int level = std::stoi(name.substr(14, 2));
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), level) << name;
    }
    std::vector<std::string> expected;
    // Ascending levels match the order of the map, since names with padded numbers of equal width
    // sort the same way.
    for (int level = c.Kfin; level <= c.Kini; ++level)
      expected.push_back("clusters_posi_0" + std::to_string(level) + "outof6." + c.ext);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(o.selected.size(), static_cast<size_t>(c.Kfin));
    // The file of the lowest level and the bands handed over in selectedBands must agree, in
    // content and in order.
    EXPECT_EQ(o.files.at(expected.front()), [&] {
      std::string s;
      for (int r : o.selected) s += std::to_string(r) + "\n";
      return s;
    }());
  }
}

TEST_F(WardTest, AnExistingFileOfALevelIsReplaced) {
  // The old text is longer than the new one, so a file that was overwritten without being
  // truncated would keep some of the 7s. The loop is called directly because run() would delete
  // the file beforehand.
  testsupport::writeFile(dir_.file("clusters_posi_02outof3.fenmar"), "7\n7\n7\n7\n");
  std::vector<int> selected(2);
  selectedBands = selected.data();
  const Matrix W0 = makeMatrix(3, 0.5f, {{1, 2, 0.1f}});
  Matrix W = W0;
  BandClusters c = NewSingletonClusters(3);
  WardMergeBands(c, W.data(), W0.data(), 3, 2, 2, StopRule::kBelowTiny, "fenmar");
  FreeBandClusters(c, 3);
  EXPECT_EQ(testsupport::readFile(dir_.file("clusters_posi_02outof3.fenmar")), "0\n1\n");
}

TEST_F(WardTest, APositionFileThatCannotBeWrittenEndsTheProgram) {
  std::vector<int> selected(1);
  selectedBands = selected.data();
  const Matrix W0 = makeMatrix(3, 0.5f, {{1, 2, 0.1f}});
  BandClusters c = NewSingletonClusters(3);
  const std::string level2 = dir_.file("clusters_posi_02outof3.fendor");
  const std::string level1 = dir_.file("clusters_posi_01outof3.fendor");
  // Cannot be opened: a folder of that name. Opened, but the writes fail: a
  // disk that is full, whose half-written file must not be left behind.
  ASSERT_EQ(::mkdir(level2.c_str(), 0700), 0);
  // Opening /dev/full succeeds on Linux, but writes to it fail as on a full disk. That reaches the
  // failure after opening, which the folder cannot.
  ASSERT_EQ(::symlink("/dev/full", level1.c_str()), 0);
  // Level 2 is written before level 1, so the folder blocks the first round. It is removed at the
  // end of that round, and the second one can get past level 2 to the link.
  for (const char *name : {"clusters_posi_02outof3.fendor", "clusters_posi_01outof3.fendor"}) {
    SCOPED_TRACE(name);
    Matrix W = W0;
    EXPECT_EXIT_WITH_STDOUT(
        WardMergeBands(c, W.data(), W0.data(), 3, 1, 2, StopRule::kExactlyZero, "fendor"),
        HasSubstr(std::string("\nERROR: cannot write ") + name + "\n\n"));
    ::rmdir(level2.c_str());
  }
  // The link stood in for the output file, so after the failed write it has to be gone as well.
  EXPECT_FALSE(testsupport::fileExists(level1));
  FreeBandClusters(c, 3);
}

}  // namespace
