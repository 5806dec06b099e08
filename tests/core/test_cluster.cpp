// The core's merge loop and tree: the program's levels on real and generated
// scenes, early stops with their pair, the full tree and its linkage (checked
// by SciPy where it is installed), and the refusals of Cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using corvane::Method;
using ::testing::HasSubstr;

// Stands for a pair without a usable distance. Comparisons with a NaN such as < and == are false,
// so such an entry can neither win a search for the smallest distance nor count as equal to
// itself.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The .pgm bands of a folder, in name order, as one band-major block.
struct Scene {
  // The order gives the band positions: band k of the block is files[k], and the clusterings name
  // bands by that k.
  std::vector<std::string> files;
  // The bands are handed out as pointers and lengths over this storage, so the Scene has to
  // outlive them and the block must not grow while they are in use.
  std::vector<std::uint8_t> block;
  // Samples in one band, width times height. loadScene keeps the value of the last image read, so
  // the block lines up only when all bands of the folder have the same size.
  std::int64_t pixels = 0;
  std::vector<corvane::BandSamples> bands() const {
    return corvane::ContiguousBands(block.data(), static_cast<int>(files.size()), pixels);
  }
};

// Reads each file into the image table, appends its samples to the block and frees it again. An
// unreadable file is recorded as a failure and gives an empty Scene. EXPECT is used because the
// ASSERT macros return without a value and so do not compile in a function that returns one.
Scene loadScene(const fs::path &folder) {
  Scene s;
  s.files = testsupport::pgmFiles(folder.string());
  for (const std::string &f : s.files) {
    const int im = iReadIm(f.c_str());
    EXPECT_GE(im, 0) << f;
    if (im < 0) return {};
    const iImRecord &r = iImTable[im];
    // One factor is widened first, so the product is computed in 64 bits and not in int.
    s.pixels = std::int64_t{r.width} * r.height;
    // The table keeps a pointer for each row, so the rows are appended one by one to make the band
    // contiguous, top row first.
    for (int y = 0; y < r.height; ++y)
      s.block.insert(s.block.end(), r.rows[y], r.rows[y] + r.width);
    // Frees the image only after its rows are copied; r refers to the table entry and must not be
    // used beyond this point.
    iFreeIm(im);
  }
  return s;
}

// The band positions of a position file, one a line.
std::vector<int> positions(const std::string &path) {
  // A missing file leaves the stream failed and the result empty, so the comparison with a level's
  // representatives fails there instead of passing unnoticed.
  std::ifstream in(path);
  std::vector<int> out;
  for (int p; in >> p;) out.push_back(p);
  return out;
}

// Builds the name the program gives a level's file: level 5 of 36 bands is
// clusters_posi_05outof36.fenmar for mutual information and ends in .fendor for the divergence.
// The level is padded to two digits, the band count is not.
std::string positionFile(int level, int N, Method m) {
  // Two ints of at most 11 characters and the 26 fixed ones make 48, so the name and its end mark
  // fit.
  char name[64];
  std::snprintf(name, sizeof name, "clusters_posi_%02doutof%d.%s", level, N,
                m == Method::kMutualInformation ? "fenmar" : "fendor");
  return name;
}

// Every level is a partition whose clusters are headed, in order, by their
// first bands; its representatives are members; each level is the one above
// with two clusters merged, as the merges say.
void expectWellFormed(const corvane::Clustering &c) {
  // The ASSERT lines below guard the indexing that follows them. They leave this helper only: the
  // calling test records the failure and goes on after the call.
  const int N = c.bands;
  for (std::size_t k = 0; k < c.level.size(); ++k) {
    const corvane::Level &l = c.level[k];
    SCOPED_TRACE("level " + std::to_string(l.clusters));
    ASSERT_EQ(l.representatives.size(), static_cast<std::size_t>(l.clusters));
    ASSERT_EQ(l.clusterOf.size(), static_cast<std::size_t>(N));
    // N lies past the last band, so it marks a cluster in which no band has been seen yet. Each
    // band then lowers its cluster's entry, which ends at the first band.
    std::vector<int> head(l.clusters, N);
    for (int b = 0; b < N; ++b) {
      ASSERT_GE(l.clusterOf[b], 0);
      ASSERT_LT(l.clusterOf[b], l.clusters);
      head[l.clusterOf[b]] = std::min(head[l.clusterOf[b]], b);
    }
    EXPECT_TRUE(std::is_sorted(head.begin(), head.end()));
    // A cluster without bands is caught here as well, since no band could then map to q.
    for (int q = 0; q < l.clusters; ++q) EXPECT_EQ(l.clusterOf[l.representatives[q]], q);
    // The merges that made this level leave N - clusters merges behind it.
    const int made = N - l.clusters;
    ASSERT_LE(made, static_cast<int>(c.merges.size()));
    if (k > 0) {
      // With N bands, the level of q clusters exists after N - q merges, so the last of these made
      // it. For N = 6 and 4 clusters that is merges[1].
      const corvane::Merge &m = c.merges[static_cast<std::size_t>(made - 1)];
      const corvane::Level &above = c.level[k - 1];
      ASSERT_EQ(above.clusters, l.clusters + 1);
      for (int b = 0; b < N; ++b) {
        // The merge names its two clusters by band positions, so they are looked up in the level
        // above, where they were still apart.
        const bool joined = above.clusterOf[b] == above.clusterOf[m.first] ||
                            above.clusterOf[b] == above.clusterOf[m.second];
        // Checks both directions: a band of either old cluster must be in the merged one, and a
        // band of another cluster must not have slipped in.
        EXPECT_EQ(l.clusterOf[b] == l.clusterOf[m.first], joined) << "band " << b;
      }
    }
  }
}

// For the tests that load band files, since loadScene goes through the global image table.
class CoreClusterTest : public testsupport::ImageTableTest {};

// ---------------------------------------------------------------------------
// The program's levels

struct GoldenRun {
  const char *scene, *folder;
  Method method;
  // These must be the levels the golden folder was made with: the test opens one position file for
  // each cluster count from kini down to kfin.
  int kini, kfin;
};

class CoreGoldenTest : public ::testing::TestWithParam<GoldenRun> {
 protected:
  // The base class here is GoogleTest's parameterised one and not ImageTableTest, so the table is
  // initialised by hand before loadScene reads into it.
  void SetUp() override { iInitImTable(); }
};

TEST_P(CoreGoldenTest, GivesEveryLevelOfACorrectRun) {
  const GoldenRun &g = GetParam();
  const std::string shared = testsupport::sharedDir();
  if (shared.empty()) GTEST_SKIP() << "no shared data in this clone";
  const fs::path golden = fs::path(shared) / "golden" / g.scene / g.folder;
  const fs::path bandDir = fs::path(shared) / "data" / g.scene / "bands";
  // Both the expected files and the bands are needed; without either the test is skipped, not
  // failed.
  if (!fs::is_directory(golden) || !fs::is_directory(bandDir)) GTEST_SKIP() << "no " << golden;
  const Scene s = loadScene(bandDir);
  const int N = static_cast<int>(s.files.size());
  corvane::SelectOptions options;
  // The merging goes on below kfin to a single cluster. The levels compared below must not change
  // through this, and TreeComplete needs it.
  options.fullTree = true;
  const corvane::Selection sel =
      corvane::SelectBands(s.bands(), g.method, {g.kini, g.kfin}, options);
  const corvane::Clustering &c = sel.clustering;
  EXPECT_FALSE(c.stop);
  // Both ends count: 20 down to 5 is 16 levels, 30 down to 10 is 21.
  ASSERT_EQ(c.level.size(), static_cast<std::size_t>(g.kini - g.kfin + 1));
  for (const corvane::Level &l : c.level)
    EXPECT_EQ(l.representatives,
              positions((golden / positionFile(l.clusters, N, g.method)).string()))
        << "level " << l.clusters;
  // The selection is the level of kfin clusters, the last one kept, even though the full tree has
  // merged further.
  EXPECT_EQ(c.Selected(), c.level.back().representatives);
  EXPECT_TRUE(c.TreeComplete());
  expectWellFormed(c);
}

INSTANTIATE_TEST_SUITE_P(
    RealScenes, CoreGoldenTest,
    ::testing::Values(GoldenRun{"samson", "m1_k20_5", Method::kMutualInformation, 20, 5},
                      GoldenRun{"samson", "m2_k20_5", Method::kDivergence, 20, 5},
                      GoldenRun{"hydice_urban", "m1_k30_10", Method::kMutualInformation, 30, 10},
                      GoldenRun{"hydice_urban", "m2_k30_10", Method::kDivergence, 30, 10}),
    [](const ::testing::TestParamInfo<GoldenRun> &info) {
      // Gives names such as samson_m1_k20_5. GoogleTest takes only letters, digits and underscores
      // here, and the names must differ.
      return std::string(info.param.scene) + "_" + info.param.folder;
    });

TEST_F(CoreClusterTest, GivesTheProgramsPositionFilesOnGeneratedScenes) {
  for (const int seed : {1, 2, 3}) {
    testsupport::TempDir dir;
    const std::string bandDir = dir.file("bands");
    const auto made = testsupport::runProgram(MAKE_SCENE_EXE,
                                              {bandDir, "--bands", "36", "--width", "20",
                                               "--height", "18", "--seed", std::to_string(seed)},
                                              dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Scene s = loadScene(bandDir);
    const int N = static_cast<int>(s.files.size());
    for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", method " + std::to_string(int(m)));
      // The program takes the method's number, kini and kfin, then the band files. They are passed
      // in the order of the block, so the positions in its output mean the same bands as the
      // library's.
      std::vector<std::string> args = {std::to_string(int(m)), "14", "3"};
      args.insert(args.end(), s.files.begin(), s.files.end());
      // The program runs in the temporary folder, where its position files are looked up below.
      // Both methods can share it because their files end differently.
      const auto run = testsupport::runCorvane(args, dir.path());
      ASSERT_EQ(run.status, 0) << run.out;
      const corvane::Clustering c = corvane::SelectBands(s.bands(), m, {14, 3}).clustering;
      ASSERT_EQ(c.level.size(), 12u);
      for (const corvane::Level &l : c.level)
        EXPECT_EQ(l.representatives, positions(dir.file(positionFile(l.clusters, N, m))))
            << "level " << l.clusters;
      expectWellFormed(c);
      // The matrix on its own clusters the same way.
      const corvane::Distances d = corvane::BandDistances(s.bands(), m);
      EXPECT_EQ(corvane::Cluster(d, {14, 3}).Selected(), c.Selected());
    }
  }
}

// ---------------------------------------------------------------------------
// Early stops

TEST(CoreEarlyStop, IdenticalBandsStopTheRunAndAreNamed) {
  // 8 bands of 400 pixels of 12 values, with neither 0 nor 1 (which share a
  // bin of the band entropies); bands 5 and 2 are one band.
  constexpr int P = 400;
  std::vector<std::uint8_t> block(8 * P);
  std::mt19937 random(4);
  // Gives the values 2 to 13.
  for (auto &v : block) v = static_cast<std::uint8_t>(2 + random() % 12);
  // Copies samples 800 to 1199, band 2, over samples 2000 to 2399, band 5.
  std::copy(block.begin() + 2 * P, block.begin() + 3 * P, block.begin() + 5 * P);
  const auto bands = corvane::ContiguousBands(block.data(), 8, P);
  for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
    SCOPED_TRACE("method " + std::to_string(int(m)));
    corvane::SelectOptions options;
    const corvane::Clustering c = corvane::SelectBands(bands, m, {6, 3}, options).clustering;
    // Must be an ASSERT, because the lines below dereference the stop.
    ASSERT_TRUE(c.stop);
    EXPECT_EQ(c.stop->reason, corvane::EarlyStop::Reason::kTooClose);
    // A stop's level is the number of clusters still standing. Nothing has merged, so it is all 8.
    EXPECT_EQ(c.stop->level, 8);
    EXPECT_EQ(c.stop->first, 2);
    EXPECT_EQ(c.stop->second, 5);
    // Exactly zero for both methods, so it meets both stop rules: below 1e-10 and equal to zero.
    EXPECT_EQ(c.stop->distance, 0.0f);
    EXPECT_TRUE(c.merges.empty());
    EXPECT_TRUE(c.level.empty());  // 8 clusters is above kini
    EXPECT_TRUE(c.Selected().empty());

    // A full tree goes on past the stop; the levels stay those of the stop.
    options.fullTree = true;
    const corvane::Clustering full = corvane::SelectBands(bands, m, {6, 3}, options).clustering;
    ASSERT_TRUE(full.stop);
    EXPECT_EQ(full.stop->level, 8);
    EXPECT_TRUE(full.level.empty());
    EXPECT_TRUE(full.TreeComplete());
    // The pair that raised the stop is the first one merged when the tree goes on.
    EXPECT_EQ(full.merges[0].first, 2);
    EXPECT_EQ(full.merges[0].second, 5);
  }
}

// N x N with `fill` off the diagonal, then the given symmetric entries.
std::vector<float> matrix(int N, float fill, const std::vector<std::tuple<int, int, float>> &e) {
  // Row-major: entry (i, j) is at i * N + j.
  std::vector<float> W(static_cast<std::size_t>(N * N), fill);
  // The diagonal is set after the fill, so it stays 0 even when the fill is NaN.
  for (int p = 0; p < N; ++p) W[p * N + p] = 0.0f;
  // Writes both halves, because Cluster refuses a matrix that is not symmetric.
  for (const auto &[i, j, d] : e) W[i * N + j] = W[j * N + i] = d;
  return W;
}

TEST(CoreEarlyStop, AStopPartWayKeepsTheLevelsReachedAndNamesThePair) {
  // 0 and 1 merge first (below 0); then 2 and 3 at exactly 0 stop method 2.
  const auto W = matrix(6, 1.0f, {{0, 1, -0.5f}, {2, 3, 0.0f}});
  const corvane::Clustering c = corvane::Cluster(W, 6, corvane::StopRule::kExactlyZero, {5, 2});
  ASSERT_TRUE(c.stop);
  // One merge has left 5 clusters when the distance of 0 comes up as the smallest.
  EXPECT_EQ(c.stop->level, 5);
  EXPECT_EQ(c.stop->first, 2);
  EXPECT_EQ(c.stop->second, 3);
  ASSERT_EQ(c.merges.size(), 1u);
  EXPECT_EQ(c.merges[0].distance, -0.5f);
  // Of the levels 5 to 2 asked for, only the first was reached before the stop.
  ASSERT_EQ(c.level.size(), 1u);
  EXPECT_EQ(c.level[0].representatives, (std::vector<int>{0, 2, 3, 4, 5}));
  EXPECT_EQ(c.level[0].clusterOf, (std::vector<int>{0, 0, 1, 2, 3, 4}));
  // The stop rule of method 1 takes any distance below 1e-10.
  const auto tiny = matrix(4, 1.0f, {{1, 3, 5e-11f}});
  const corvane::Clustering one = corvane::Cluster(tiny, 4, corvane::StopRule::kBelowTiny, {3, 1});
  ASSERT_TRUE(one.stop);
  EXPECT_EQ(one.stop->first, 1);
  EXPECT_EQ(one.stop->second, 3);
  const corvane::Clustering two =
      corvane::Cluster(tiny, 4, corvane::StopRule::kExactlyZero, {3, 1});
  EXPECT_FALSE(two.stop);
  EXPECT_EQ(two.Selected().size(), 1u);
}

TEST(CoreEarlyStop, NoDistanceLeftThatIsANumberStopsTheLoopAndTheTree) {
  // Only (0, 2) and (1, 3) are numbers; once they have merged nothing is left.
  const auto W = matrix(5, kNaN, {{0, 2, 0.3f}, {1, 3, 0.2f}});
  corvane::ClusterOptions full;
  full.fullTree = true;
  const corvane::Clustering c = corvane::Cluster(W, 5, corvane::StopRule::kBelowTiny, {4, 1}, full);
  ASSERT_TRUE(c.stop);
  EXPECT_EQ(c.stop->reason, corvane::EarlyStop::Reason::kNoDistanceLeft);
  // Two merges leave {0, 2}, {1, 3} and {4}, three clusters with only NaN between them.
  EXPECT_EQ(c.stop->level, 3);
  // There is no closest pair to name, so -1 stands in place of a band position.
  EXPECT_EQ(c.stop->first, -1);
  ASSERT_EQ(c.merges.size(), 2u);
  EXPECT_EQ(c.merges[0].first, 1);  // the smaller distance first
  EXPECT_EQ(c.merges[1].first, 0);
  // A tree over 5 bands takes 4 merges and only 2 could be made. Linkage still gives a row for
  // each of them.
  EXPECT_FALSE(c.TreeComplete());
  ASSERT_EQ(c.level.size(), 2u);
  EXPECT_EQ(c.level.back().clusters, 3);
  EXPECT_EQ(corvane::Linkage(c).size(), 2u);
}

// ---------------------------------------------------------------------------
// The tree

TEST(CoreTree, AFullTreeKeepsTheLevelsAndGivesAValidLinkage) {
  std::mt19937 random(8);
  for (int round = 0; round < 20; ++round) {
    // From 2 to 31 bands; 2 is the fewest Cluster accepts.
    const int N = 2 + static_cast<int>(random() % 30);
    std::vector<float> W(static_cast<std::size_t>(N * N), 0.0f);
    // Entries run from 0.001 to about 1.003, well above 1e-10, so no pair of bands meets the stop
    // rule. Equal entries can occur, so ties are exercised too.
    for (int i = 0; i < N; ++i)
      for (int j = i + 1; j < N; ++j)
        W[i * N + j] = W[j * N + i] = static_cast<float>(random() % 1000) / 997.0f + 0.001f;
    // kfin falls in 1 to N - 1 and kini in kfin to N - 1, the ranges Cluster accepts. N - kfin is
    // at least 1, so the modulus below is not zero; with N = 2 both are 1.
    const int kfin = 1 + static_cast<int>(random() % (N - 1));
    const corvane::Levels levels{kfin + static_cast<int>(random() % (N - kfin)), kfin};
    SCOPED_TRACE("N " + std::to_string(N));
    const corvane::Clustering part = corvane::Cluster(W, N, corvane::StopRule::kBelowTiny, levels);
    corvane::ClusterOptions options;
    options.fullTree = true;
    const corvane::Clustering full =
        corvane::Cluster(W, N, corvane::StopRule::kBelowTiny, levels, options);
    // Without the full tree the merging ends at kfin clusters, after N - kfin merges.
    ASSERT_EQ(part.merges.size(), static_cast<std::size_t>(N - kfin));
    ASSERT_TRUE(full.TreeComplete());
    ASSERT_EQ(full.level.size(), part.level.size());
    for (std::size_t k = 0; k < part.level.size(); ++k) {
      EXPECT_EQ(full.level[k].representatives, part.level[k].representatives);
      EXPECT_EQ(full.level[k].clusterOf, part.level[k].clusterOf);
    }
    for (std::size_t k = 0; k < part.merges.size(); ++k)
      EXPECT_EQ(full.merges[k].second, part.merges[k].second);
    expectWellFormed(full);

    // Each id used once, after it was made; the smaller first; sizes add up;
    // heights are the square roots of the merge entries.
    const auto Z = corvane::Linkage(full);
    ASSERT_EQ(Z.size(), static_cast<std::size_t>(N - 1));
    // Ids 0 to N - 1 are the single bands, each of size 1, and row i makes id N + i. For N = 5
    // that is 9 ids: the 4 rows use up 8 of them, and the whole set, id 8, is left over.
    std::vector<int> size(static_cast<std::size_t>(2 * N - 1), 1);
    std::set<int> used;
    for (std::size_t i = 0; i < Z.size(); ++i) {
      const int a = static_cast<int>(Z[i][0]), b = static_cast<int>(Z[i][1]);
      EXPECT_LT(a, b);
      // Row i may join only single bands and clusters of earlier rows. As a is below b, this
      // bounds both.
      EXPECT_LT(b, N + static_cast<int>(i));
      EXPECT_TRUE(used.insert(a).second && used.insert(b).second) << "row " << i;
      size[N + i] = size[a] + size[b];
      EXPECT_EQ(Z[i][3], size[N + i]);
      // The root is taken in double from the float distance, and the comparison is exact, so
      // Linkage has to compute it in the same precision.
      EXPECT_EQ(Z[i][2], std::sqrt(static_cast<double>(full.merges[i].distance)));
      EXPECT_EQ(full.merges[i].size, size[N + i]);
    }
  }
}

TEST(CoreTree, HeightsOfEntriesBelowZeroAreZero) {
  // The square root of -0.25 would be NaN, which is no height for a linkage.
  const auto W = matrix(3, 1.0f, {{0, 2, -0.25f}});
  corvane::ClusterOptions options;
  options.fullTree = true;
  const auto Z =
      corvane::Linkage(corvane::Cluster(W, 3, corvane::StopRule::kBelowTiny, {2, 1}, options));
  ASSERT_EQ(Z.size(), 2u);
  EXPECT_EQ(Z[0], (std::array<double, 4>{0, 2, 0.0, 2}));
  // The second row joins band 1 with id 3, the cluster {0, 2} made by row 0 of 3 bands.
  EXPECT_EQ(Z[1][0], 1);
  EXPECT_EQ(Z[1][1], 3);
}

// The linkage of real and generated scenes handed to SciPy: a valid tree that
// dendrogram() draws, and fcluster() gives the core's clusters at every level
// wherever the heights rise with every merge.
TEST_F(CoreClusterTest, SciPyTakesTheLinkageAndFindsTheSameClusters) {
  const char *python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/core/check_linkage.py";
  testsupport::TempDir dir;
  std::vector<std::pair<std::string, Scene>> scenes;
  const auto made = testsupport::runProgram(
      MAKE_SCENE_EXE, {dir.file("generated"), "--bands", "60", "--width", "24", "--height", "24"},
      dir.path());
  ASSERT_EQ(made.status, 0);
  scenes.emplace_back("generated", loadScene(dir.file("generated")));
  const std::string shared = testsupport::sharedDir();
  // The real scenes are optional; without them the generated one is checked alone.
  if (!shared.empty())
    for (const char *name : {"samson", "hydice_urban"})
      if (fs::is_directory(fs::path(shared) / "data" / name / "bands"))
        scenes.emplace_back(name, loadScene(fs::path(shared) / "data" / name / "bands"));

  std::vector<std::string> args = {script};
  for (const auto &[name, s] : scenes) {
    for (Method m : {Method::kMutualInformation, Method::kDivergence}) {
      const int N = static_cast<int>(s.files.size());
      corvane::SelectOptions options;
      options.fullTree = true;
      // Levels N - 1 down to 1 are the widest range allowed, so the script gets clusters to
      // compare for each cut of the tree.
      const corvane::Clustering c =
          corvane::SelectBands(s.bands(), m, {N - 1, 1}, options).clustering;
      ASSERT_TRUE(c.TreeComplete());
      const std::string file = dir.file(name + "-" + std::to_string(int(m)) + ".txt");
      std::ofstream out(file);
      // 17 significant digits bring a double back unchanged when the script reads it.
      out.precision(17);
      // The file holds N, then N - 1 linkage rows, then a line for each level with its cluster
      // count and the cluster of every band. The stream closes at the end of each round, so the
      // files are complete before the script runs.
      out << N << "\n";
      for (const auto &row : corvane::Linkage(c))
        out << row[0] << " " << row[1] << " " << row[2] << " " << row[3] << "\n";
      for (const corvane::Level &l : c.level) {
        out << l.clusters;
        for (int q : l.clusterOf) out << " " << q;
        out << "\n";
      }
      args.push_back(file);
    }
  }
  const auto r = testsupport::runProgram(python, args, dir.path());
  // The script's exit status 77 means that it could not check anything here, which is a skip and
  // not a failure.
  if (r.status == 77) GTEST_SKIP() << r.out << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Every tree was drawn, and clusters were compared on each of them.
  for (std::size_t k = 1; k < args.size(); ++k)
    EXPECT_THAT(r.out, HasSubstr(fs::path(args[k]).filename().string() + ": valid, drawn"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("compared 0 levels")));
}

// ---------------------------------------------------------------------------
// Refusals

TEST(CoreClusterRefusals, AMatrixThatIsNotOneOfDistancesIsRefused) {
  const auto W = matrix(4, 0.5f, {});
  auto lopsided = W;
  // Changes (1, 3) alone; (3, 1) keeps 0.5.
  lopsided[1 * 4 + 3] = 0.25f;
  // The last field is a part of the expected message. The case of one band also breaks the rule
  // for kini, so it shows that the band count is checked first.
  const struct {
    const char *what;
    std::vector<float> m;
    int bands;
    corvane::Levels levels;
    const char *says;
  } cases[] = {
      {"short", std::vector<float>(W.begin(), W.end() - 1), 4, {2, 1}, "holds 16 entries, not 15"},
      {"one band", {0.0f}, 1, {1, 1}, "at least 2 bands"},
      {"lopsided",
       lopsided,
       4,
       {2, 1},
       "not symmetric: entry (1, 3) is 0.250000 but (3, 1) is 0.500000"},
      {"kfin 0", W, 4, {2, 0}, "must be at least 1"},
      {"kini of all", W, 4, {4, 1}, "kini (4) must be below the number of bands (4)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      corvane::Cluster(c.m, c.bands, corvane::StopRule::kBelowTiny, c.levels);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::InvalidInput &e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }
  // Symmetric NaN entries are fine: they are never merged on.
  auto withNaN = W;
  // Entries 1 and 4 are (0, 1) and (1, 0). A NaN differs from itself, so a symmetry check by plain
  // comparison would refuse this pair.
  withNaN[1] = withNaN[4] = kNaN;
  EXPECT_NO_THROW(corvane::Cluster(withNaN, 4, corvane::StopRule::kBelowTiny, {2, 1}));
}

TEST(CoreClusterRefusals, ACancelledTokenEndsTheClustering) {
  corvane::ClusterOptions options;
  // Cancelled before the call, with a valid matrix and valid levels, so the exception can come
  // only from Cluster looking at the token itself.
  options.cancel.Cancel();
  EXPECT_THROW(
      corvane::Cluster(matrix(5, 0.5f, {}), 5, corvane::StopRule::kBelowTiny, {3, 2}, options),
      corvane::Cancelled);
}

}  // namespace
