// Corvane's band selection as a library: band distances, Ward-linkage
// clustering and one representative band per cluster, on 8-bit bands held in
// memory.
//
//   std::vector<corvane::BandSamples> bands = corvane::ContiguousBands(block, N, P);
//   corvane::Selection s = corvane::SelectBands(bands, corvane::Method::kMutualInformation,
//                                               {.kini = 20, .kfin = 10});
//   s.clustering.Selected();  // the 10 bands chosen, in cluster position order
//
// Bands are numbered from 0 in the order given, in the results as in the
// messages. Every call is self-contained: no state is kept between calls, two
// calls may run at once on different threads, and nothing here ends the
// program or prints. Failures are exceptions derived from corvane::Error.
//
// The results are exact: the distances, merges and representatives are those
// of the Corvane program for the same bands, bit for bit, whatever the number
// of worker threads.
#ifndef CORVANE_CORE_CORVANE_H_
#define CORVANE_CORE_CORVANE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// How two bands are compared.
enum class Method {
  // d = (1 - sqrt(2 I / (Hi + Hj)))^2 from the bands' entropies H and their
  // mutual information I, in nats.
  kMutualInformation = 1,
  // The symmetric Kullback-Leibler divergence of the two 256-bin grey-level
  // histograms, divided by the largest one, so that the farthest pair is at 1.
  kDivergence = 2,
};

// ---------------------------------------------------------------------------
// Errors

// What every failure of this library throws; what() says what went wrong in
// plain words.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The bands, the levels or an option are not acceptable.
class InvalidInput : public Error {
 public:
  using Error::Error;
};
// The run would need more memory than this process can have; nothing was
// started. Also thrown when an allocation fails all the same.
class OutOfMemory : public Error {
 public:
  using Error::Error;
};
// The run was cancelled through its CancelToken or its progress callback.
// Everything it had taken is released.
class Cancelled : public Error {
 public:
  using Error::Error;
};

// ---------------------------------------------------------------------------
// Input

// One band: `pixels` 8-bit samples from `data` on. The samples are only read,
// and only during the call they are given to.
struct BandSamples {
  const std::uint8_t *data = nullptr;
  std::int64_t pixels = 0;
};

// The `count` bands of a band-major block: band i is block[i * pixels] to
// block[i * pixels + pixels - 1].
std::vector<BandSamples> ContiguousBands(const std::uint8_t *block, int count, std::int64_t pixels);

// A flag that cancels the runs it is given to, from any thread. Copies share
// the flag.
class CancelToken {
 public:
  CancelToken();
  void Cancel() const;
  bool IsCancelled() const;
  const std::atomic<bool> *flag() const { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Called with the band pairs done and the band pairs to do; returning false
// cancels the run. It runs on the thread that made the call, every few
// hundredths of a second and once at the end, never on a worker thread.
using ProgressCallback = std::function<bool(std::int64_t done, std::int64_t total)>;

struct RunOptions {
  // Threads that measure band pairs; 0 is one per core this process may run
  // on. The results are the same for any number.
  int workers = 0;
  ProgressCallback progress;
  // Cancel() ends the run within about a tenth of a second with Cancelled.
  CancelToken cancel;
  // Two artefacts of the measures make different bands look alike or
  // unmeasurable. Method 2 sums the divergence over the grey levels both
  // histograms hold, so two different histograms that agree on every level
  // they share come out at 0, as if they were one. Method 1's band entropies
  // are binned and the joint one is not, so for two nearly independent bands
  // the mutual information can fall below 0 and the distance is no number.
  // With this set, such a pair is rated at the largest distance, 1, and
  // listed in Distances::reRated (two bands of entropy 0 stay no number).
  // Off, the matrix is the Corvane program's.
  bool rateArtefacts = false;
};

// ---------------------------------------------------------------------------
// Band distances

struct Distances {
  Method method = Method::kMutualInformation;
  int bands = 0;
  // bands x bands, row-major, symmetric, 0 on the diagonal. An entry that is
  // not a number (method 1: two bands of entropy 0, or a pair whose binned
  // band entropies fall below their raw joint entropy) is never merged on.
  std::vector<float> matrix;
  // Method 1: each band's entropy in nats, over its 256-bin histogram (in
  // which the values 0 and 1 share a bin). Method 2: empty.
  std::vector<float> entropies;
  // With RunOptions::rateArtefacts: the pairs (i < j) that were rated at
  // the largest distance.
  std::vector<std::pair<int, int>> reRated;

  float operator()(int i, int j) const {
    return matrix[static_cast<std::size_t>(i) * static_cast<std::size_t>(bands) +
                  static_cast<std::size_t>(j)];
  }
};

// The distance of every pair of the bands, which must be at least 2 and all of
// one length. Throws InvalidInput, OutOfMemory or Cancelled.
Distances BandDistances(std::span<const BandSamples> bands, Method method,
                        const RunOptions &options = {});

// ---------------------------------------------------------------------------
// Clustering

// When the merge loop stops before reaching the last level, judged on the
// smallest distance left.
enum class StopRule {
  kBelowTiny,    // below 1e-10 (method 1)
  kExactlyZero,  // exactly 0; any other distance merges (method 2)
};
StopRule StopRuleOf(Method method);

// Which levels to choose representatives for: every level from kini clusters
// down to kfin, 1 <= kfin <= kini < bands.
struct Levels {
  int kini = 0;
  int kfin = 0;
};

struct ClusterOptions {
  // Go on merging past kfin (and past an early stop, without the stop rule)
  // until one cluster is left, or no distance that is a number, so that the
  // whole tree exists for a dendrogram.
  bool fullTree = false;
  CancelToken cancel;

  // Merge on d(i, j) + spread * mean(d) * ((positions[i] - positions[j]) /
  // span)^2 in place of d: a band's place in the spectrum counts as one more
  // feature, so that clusters keep to regions of it. mean(d) is over every
  // entry that is a number, the diagonal included. The representatives are
  // still chosen on d. 0 merges on d alone; otherwise positions holds one
  // value per band and span is above 0.
  double spread = 0;
  std::vector<double> positions;
  double span = 0;

  // Bands that should represent no cluster (too little signal), one flag per
  // band, or none. A level of k clusters is then made from the first cut of
  // the tree, at k, k + 1, ... clusters, where k clusters hold a band that is
  // not weak: those k clusters, each represented by the best of its bands
  // that are not weak (by the rule of Level::representatives over all its
  // members); the clusters of weak bands alone are left out of the level
  // (clusterOf -1 for their bands). Where fewer than k bands are not weak,
  // the level is the plain cut at k.
  std::vector<bool> weak;

  // Representatives chosen together rather than each on its own: with a
  // share s in (0, 1], each cluster of a level in turn, in order, takes from
  // its ceil(s m) most central candidates (of its m bands that are not weak,
  // or all m where every one is; most central by the rule of
  // Level::representatives, the earlier band on equal scores) the one whose
  // mean distance to the other clusters' current representatives is largest
  // (the more central on equal means), round after round until a round
  // changes none or after kJointRounds. Few bands then spread over what the
  // clusters hold instead of sitting at their centres side by side. 0 leaves
  // each cluster's own choice.
  double jointShare = 0;
};

// The most rounds of ClusterOptions::jointShare's choice.
constexpr int kJointRounds = 20;

// One merge. Clusters are named by position: the cluster at position p starts
// as band p alone, and when two clusters merge the lower position absorbs the
// higher one, so band p always heads the cluster at position p.
struct Merge {
  int first = 0;          // the position that absorbs ...
  int second = 0;         // ... this one (first < second)
  float distance = 0.0f;  // the working-matrix entry at which they merged
  int size = 0;           // members of the merged cluster
};

// The clusters of one level.
struct Level {
  int clusters = 0;
  // One per cluster in ascending position: the member with the largest mean
  // of 1 / (d^2 + 0.001) over its initial distances d to the other members
  // (the earlier member on equal scores), or as ClusterOptions::weak and
  // ClusterOptions::jointShare choose.
  std::vector<int> representatives;
  // For each band, its cluster: an index into representatives (-1 for a
  // band left out of the level by ClusterOptions::weak).
  std::vector<int> clusterOf;
};

// Why the merge loop stopped above kfin.
struct EarlyStop {
  enum class Reason {
    kTooClose,        // the two closest clusters met the stop rule
    kNoDistanceLeft,  // no distance left between clusters is a number
  };
  Reason reason = Reason::kTooClose;
  int level = 0;    // the clusters left when it stopped
  int first = -1;   // the positions (the first bands) of the two closest
  int second = -1;  // clusters; -1 with kNoDistanceLeft
  float distance = 0.0f;
};

struct Clustering {
  int bands = 0;
  Levels levels;
  // Every merge in order: those that made the levels, then, with fullTree,
  // those down to one cluster.
  std::vector<Merge> merges;
  // From kini down to kfin, or to the level of an early stop; the levels of
  // fullTree's further merges are not in it.
  std::vector<Level> level;
  std::optional<EarlyStop> stop;

  // The level of `clusters` clusters, or nullptr when it was not reached.
  const Level *At(int clusters) const;
  // The representatives of kfin; empty after an early stop above it.
  std::vector<int> Selected() const;
  // Whether the merges go down to one cluster.
  bool TreeComplete() const { return static_cast<int>(merges.size()) == bands - 1; }
};

// Ward's linkage on a distance matrix (bands x bands, row-major, symmetric;
// entries that are not numbers are never merged on), with the Lance-Williams
// update of the working matrix. Throws InvalidInput or Cancelled.
Clustering Cluster(std::span<const float> matrix, int bands, StopRule rule, Levels levels,
                   const ClusterOptions &options = {});
Clustering Cluster(const Distances &distances, Levels levels, const ClusterOptions &options = {});

// The tree in SciPy's linkage format, one row per merge: the two cluster ids
// (leaves 0 .. bands - 1, the cluster made by merge i is bands + i), the
// smaller first; the height, the square root of the working-matrix entry at
// the merge (0 for an entry below 0), since that matrix holds Ward's squared
// distances; and the new cluster's size. SciPy takes only a complete tree
// (TreeComplete()); where the heights rise with every merge and no band is
// weak, fcluster(Z, k, 'maxclust') gives the clusters of level k.
std::vector<std::array<double, 4>> Linkage(const Clustering &clustering);

// ---------------------------------------------------------------------------
// Both at once

struct SelectOptions {
  RunOptions run;
  bool fullTree = false;
};

struct Selection {
  Distances distances;
  Clustering clustering;
};

// BandDistances, then Cluster with the method's stop rule. Throws
// InvalidInput, OutOfMemory or Cancelled.
Selection SelectBands(std::span<const BandSamples> bands, Method method, Levels levels,
                      const SelectOptions &options = {});

// ---------------------------------------------------------------------------
// Selection with screening: bands that would spoil the clustering are left out
// or folded before it runs. What corvane-cube and the Python package run.

struct ScreenOptions {
  // A band whose samples are all alike has entropy 0: method 1 puts it at
  // distance 1 from every band (or at no number from another such band), so
  // it keeps a cluster of its own and is chosen at every level. Such bands
  // are left out unless this is set.
  bool keepConstant = false;
  // Redundant bands (method 1: at distance below 1e-10 from an earlier band;
  // method 2: with the histogram of an earlier band) are folded into the
  // first of them: left out of the clustering and counted as members of that
  // band's cluster. Not set, they stay, and the merge loop stops at them as
  // the Corvane program does.
  bool foldIdentical = true;
  // What the caller calls kini, for the message when too few bands are left.
  std::string kiniName = "kini";
};

// What happened to each band given.
enum class BandFate {
  kClustered,
  kConstant,  // left out: all its samples are alike
  kFolded,    // left out: redundant with an earlier band
};

struct ScreenedSelection {
  Method method = Method::kMutualInformation;
  Levels levels;
  std::vector<BandFate> fate;   // one per band given
  std::vector<int> foldedInto;  // one per band given: the band it was folded into, or -1
  std::vector<int> clustered;   // the bands clustered, ascending
  // Over the clustered bands: distance and cluster positions k name the band
  // clustered[k].
  Distances distances;
  Clustering clustering;
  // The pairs rated at the largest distance (RunOptions::rateArtefacts), as
  // bands given.
  std::vector<std::pair<int, int>> reRated;

  // For each band given, the representative of its cluster at `clusters`
  // clusters (a folded band is in the cluster of the band it was folded
  // into), -1 for a constant band or one left out of the level as weak;
  // empty when the level was not reached.
  std::vector<int> MembersOf(int clusters) const;
  // The representatives of kfin as bands given; empty after an early stop.
  std::vector<int> Selected() const;
};

// Leaves out the constant bands, measures the others (with
// rateArtefacts), folds the redundant ones, and clusters the rest with
// the method's stop rule. kini must be below the number of bands left to
// cluster. Throws InvalidInput (naming what was left out when too few bands
// are left), OutOfMemory or Cancelled.
ScreenedSelection SelectScreened(std::span<const BandSamples> bands, Method method, Levels levels,
                                 const ScreenOptions &screen = {},
                                 const SelectOptions &options = {});

// SelectScreened in two steps, for a caller that looks at what the screens
// did before the clustering: the fates, the bands left and their distances
// (no level yet), then the clustering of what is left. ClusterScreened
// throws InvalidInput when kini is not below the bands left (screen.kiniName
// naming it), or Cancelled.
ScreenedSelection ScreenBands(std::span<const BandSamples> bands, Method method,
                              const ScreenOptions &screen = {}, const RunOptions &run = {});
void ClusterScreened(ScreenedSelection &s, Levels levels, const ScreenOptions &screen = {},
                     bool fullTree = false, const CancelToken &cancel = {});
// The same with every clustering option; positions and weak are over the
// bands clustered (s.clustered).
void ClusterScreened(ScreenedSelection &s, Levels levels, const ScreenOptions &screen,
                     const ClusterOptions &options);

// ---------------------------------------------------------------------------
// Distances from counts
//
// A pair's distance depends only on counts: method 1 on its 256 x 256 joint
// histogram and the two bands' level counts, method 2 on the level counts.
// Counts gathered elsewhere (on other machines, a piece of the pixels at a
// time) give here the floats that BandDistances would hold for the same
// 8-bit bands.

// The measures of bands of `pixels` samples each (1 to 2^31 - 1). Level
// counts are 256 entries, the samples of each value 0 .. 255; joint counts
// are 256 x 256, row-major, the first band's value choosing the row. Every
// call checks that the counts add up to `pixels` (InvalidInput if not). A
// measure may be shared by threads.
class CountMeasures {
 public:
  CountMeasures(Method method, std::int64_t pixels);
  Method method() const { return method_; }
  std::int64_t pixels() const { return pixels_; }

  // Method 1: the band's entropy, as Distances::entropies holds it.
  float Entropy(std::span<const std::uint64_t> levels) const;
  // Method 1: the pair's distance from its joint counts and its bands'
  // entropies (first band's, then second's); not a number where the matrix
  // holds none. RunOptions::rateArtefacts is not applied.
  float MutualInformationDistance(std::span<const std::uint64_t> joint, float firstEntropy,
                                  float secondEntropy) const;
  float MutualInformationDistance(std::span<const std::uint32_t> joint, float firstEntropy,
                                  float secondEntropy) const;
  // Method 2: the pair's symmetric divergence before the matrix is divided
  // by its largest entry.
  float Divergence(std::span<const std::uint64_t> first,
                   std::span<const std::uint64_t> second) const;
  // Method 2: whether two bands have the same 256-bin histogram (the values
  // 0 and 1 share a bin), so that a divergence of 0 is no artefact.
  static bool SameHistogram(std::span<const std::uint64_t> first,
                            std::span<const std::uint64_t> second);
  // Whether a band's samples are all alike.
  static bool Constant(std::span<const std::uint64_t> levels);
  // Whether two bands hold the same samples: every joint count on the diagonal.
  static bool SameSamples(std::span<const std::uint64_t> joint);
  static bool SameSamples(std::span<const std::uint32_t> joint);

  struct Terms;

 private:
  Method method_;
  std::int64_t pixels_;
  std::shared_ptr<const Terms> terms_;
};

// Every pair of a set of bands measured by CountMeasures.
struct MeasuredBands {
  Method method = Method::kMutualInformation;
  int bands = 0;
  // bands x bands, row-major: entry (i, j), i < j, is the pair's
  // MutualInformationDistance (method 1) or Divergence (method 2); the
  // other entries are not read.
  std::vector<float> pairs;
  // Method 1: each band's Entropy.
  std::vector<float> entropies;
  // bands x bands, entries (i, j) with i < j: 1 where method 1's bands hold
  // the same samples, where method 2's have the same histogram.
  std::vector<std::uint8_t> alike;
  // One per band: 1 where its samples are all alike.
  std::vector<std::uint8_t> constant;
};

// What BandDistances gives for the bands measured. Throws InvalidInput.
Distances DistancesOf(const MeasuredBands &measured, bool rateArtefacts = false);

// The measures of bands from their samples, as CountMeasures would give them
// from their counts: every pair i < j, or with `split` >= 0 only the pairs of
// a band before `split` with one from `split` on (those of two blocks of
// bands), the others left NaN and not alike. For a run whose pairs are
// measured a block at a time, on several machines. Throws InvalidInput,
// OutOfMemory or Cancelled.
MeasuredBands MeasureBands(std::span<const BandSamples> bands, Method method, int split = -1,
                           const RunOptions &options = {});

// What SelectScreened gives for the bands measured. Throws InvalidInput,
// OutOfMemory or Cancelled.
ScreenedSelection SelectScreened(const MeasuredBands &measured, Levels levels,
                                 const ScreenOptions &screen = {}, bool fullTree = false,
                                 const CancelToken &cancel = {});
// What ScreenBands gives for the bands measured (ClusterScreened follows).
ScreenedSelection ScreenBands(const MeasuredBands &measured, const ScreenOptions &screen = {});

}  // namespace corvane

#endif  // CORVANE_CORE_CORVANE_H_
