// corvane_bench: times the band distance matrices and the merge loop on band
// folders, next to the straightforward kernel and the bare limit kernel
// measured in the same run, and writes a Markdown report.
//
//   corvane_bench --out FILE --peak PEAK_EXE --work DIR [--section MD] NAME=FOLDER...
//                 [benchmark flags]
//
// Each FOLDER holds one .pgm file per band, taken in name order. MD, a section
// that another program measured, goes into the report before the targets.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/collector.h"
#include "clustering/matrices.h"
#include "clustering/methods.h"
#include "clustering/ward.h"
#include "core/tuning.h"
#include "imagelib/mirelda.h"
#include "measures/joint_histogram.h"
#include "measures/measures.h"
#include "pool/pool.h"
#include "tests/support/reference.h"

namespace fs = std::filesystem;

namespace {

// Rounds for the full kernels; the sampled reference kernels take part in the first two rounds
// only.
constexpr int kRepetitions = 5;
// Marks a figure that was not measured. It passes through every division, prints as "-" in
// `seconds`, `ratio` and `percent`, and fails every comparison, so a target judged on it does not
// come out as met.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The merge loop runs as a user would: position files from level 30 down to 5.
constexpr int kMergeKini = 30;
constexpr int kMergeKfin = 5;

// One band folder from the command line. `main` fills in the name, the absolute folder and the
// sorted file list first, and later takes width and height from the first band alone; the kernels
// then use that one size for all the bands.
struct Scene {
  std::string name, folder;
  std::vector<std::string> files;
  int width = 0, height = 0;
};

using corvane::tuning::PairStrategy;

// Method 1's ways of filling the joint histograms, each timed on one worker.
const struct {
  // The order matters: writeReport divides by the entry at index 0 as the plain fill, and the
  // benchmark names carry the index.
  PairStrategy strategy;
  const char *name;
} kStrategies[] = {{PairStrategy::kPlain, "plain (one 32-bit table a pair)"},
                   {PairStrategy::kTables1, "16-bit table"},
                   {PairStrategy::kTables2, "16-bit tables, 2 a pass"},
                   {PairStrategy::kTables4, "16-bit tables, 4 a pass"},
                   {PairStrategy::kLevelSorted, "level-sorted rows"}};
constexpr int kStrategyCount = sizeof kStrategies / sizeof kStrategies[0];

// The whole run (read the band files, the method-1 matrix, the merge loop)
// on this many cores; 0 stands for all.
constexpr int kRunCores[] = {1, 2, 4, 7, 0};
// Positions in kRunCores are relied on elsewhere: index 0 is the one-core base of the speed-ups,
// the targets read index 1 as 2 cores and index 3 as 7, and "all" must stay last because runScene
// copies the last figure into a fixed count that equals it.
constexpr int kRunCoreCount = sizeof kRunCores / sizeof kRunCores[0];
constexpr int kRunKini = 20, kRunKfin = 10;

// Everything measured on one scene, filled by runScene and read by writeReport. Times are in
// seconds, and the straightforward and public-routine times are already scaled from the sample to
// all pairs.
struct Figures {
  int N = 0, width = 0, height = 0, cores = 0;
  double read = kNaN;
  double m1One = kNaN, m1All = kNaN, m1Bare = kNaN, m1Straight = kNaN, m1Public = kNaN;
  double m2One = kNaN, m2All = kNaN, m2Straight = kNaN;
  double merge1 = kNaN, merge2 = kNaN;
  std::int64_t straightSamples1 = 0, straightSamples2 = 0;
  // Peaks are in KiB as the peak program prints them, with -1 for no reading; pixelBytes is in
  // bytes.
  long peak1 = -1, peak2 = -1, pixelBytes = 0;
  int peakWorkers = 0;
  // The initialiser spells out one kNaN per strategy. With a sixth strategy the last element would
  // start at 0, which reads as a measured time, so extend this list together with kStrategies; the
  // same goes for `run` and kRunCores.
  double strategy[kStrategyCount] = {kNaN, kNaN, kNaN, kNaN, kNaN};
  PairStrategy chosen = PairStrategy::kAutomatic;
  double ghzBefore = kNaN, ghzAfter = kNaN;
  double runPlain = kNaN;          // the whole run on 1 core with the plain fill
  double runPlainUnbound2 = kNaN;  // on 2 cores, plain fill, threads unbound
  double run[kRunCoreCount] = {kNaN, kNaN, kNaN, kNaN, kNaN};
  // The core count each kRunCores entry stands for on this machine, with 0 replaced by the real
  // number.
  int runCores[kRunCoreCount] = {};
};

// The processor's clock in GHz: a chain of dependent additions, one a cycle,
// best of a few short runs.
double measureClock() {
  // The highest reading wins, since an interruption can only lengthen a run and so lower the
  // apparent clock.
  double best = kNaN;
  for (int r = 0; r < 7; ++r) {
    std::uint64_t x = 0;
    constexpr std::uint64_t kSteps = 50000000;
    const auto start = std::chrono::steady_clock::now();
    // The asm reads and writes the same register, so each addition has to wait for the one before
    // it, and `volatile` stops the compiler from folding the loop into a single addition.
    for (std::uint64_t k = 0; k < kSteps; ++k) asm volatile("add $1, %0" : "+r"(x));
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(x);
    // Steps per second over 1e9: 50,000,000 additions in 0.0125 s give 4 GHz.
    const double ghz = static_cast<double>(kSteps) / t / 1e9;
    // The isnan test lets the first run in, because no number compares greater than NaN.
    if (std::isnan(best) || ghz > best) best = ghz;
  }
  return best;
}

// The calling thread (and the threads it starts) restricted to the first
// `cores` CPUs of its set for as long as it lives.
class OnCores {
 public:
  explicit OnCores(int cores) {
    CPU_ZERO(&old_);
    // Kept so that the destructor can put back exactly the set the thread had, which need not be
    // all the machine's CPUs.
    sched_getaffinity(0, sizeof old_, &old_);
    // Read before the set is cut, so the CPUs picked below come from the ones the process may
    // really use.
    const std::vector<int> cpus = corvane::pool::AffinityCpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asking for more cores than the set holds simply takes the whole set.
    for (int k = 0; k < cores && k < static_cast<int>(cpus.size()); ++k)
      CPU_SET(cpus[static_cast<std::size_t>(k)], &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~OnCores() { sched_setaffinity(0, sizeof old_, &old_); }
  // A copy would restore the old set a second time, at the end of its own life.
  OnCores(const OnCores &) = delete;
  OnCores &operator=(const OnCores &) = delete;

 private:
  cpu_set_t old_;
};

// The product is formed in 64 bits from the first factor on. For N = 103 it gives 103 * 102 / 2 =
// 5253.
std::int64_t pairCount(int N) { return std::int64_t{N} * (N - 1) / 2; }

// `samples` pairs i < j spread evenly over the row-major order.
std::vector<std::pair<int, int>> samplePairs(int N, std::int64_t samples) {
  const std::int64_t pairs = pairCount(N);
  // Never more samples than pairs. This also keeps `next` growing by at least one each time, so
  // the walk below cannot step past a wanted position.
  samples = std::min(samples, pairs);
  std::vector<std::pair<int, int>> out;
  // `k` is the position of the pair (i, j) in row-major order, `next` the position to take next,
  // and `taken` how many have been taken.
  std::int64_t k = 0, next = 0, taken = 0;
  for (int i = 0; i < N && taken < samples; ++i) {
    for (int j = i + 1; j < N && taken < samples; ++j, ++k) {
      if (k == next) {
        out.emplace_back(i, j);
        ++taken;
        // Sample number t sits at position t * pairs / samples, rounded down. With N = 5 there are
        // 10 pairs; 4 samples take positions 0, 2, 5 and 7, that is (0,1), (0,3), (1,3) and (2,3).
        // With no pairs the loops never get here, so there is no division by zero.
        next = taken * pairs / samples;
      }
    }
  }
  return out;
}

// Releases what a matrix build left behind, both the returned matrices and the globals
// divergenceMatrix and bandEntropy. Call it once per build and before the next one; the globals
// are reset to null so that a later call does not free them again.
void freeMatrices(const BandMatrices &m) {
  // W can be the same block as divergenceMatrix, which is freed below; freeing it here too would
  // be a double free.
  if (m.W != divergenceMatrix) std::free(m.W);
  std::free(m.W0);
  std::free(divergenceMatrix);
  divergenceMatrix = nullptr;
  std::free(bandEntropy);
  bandEntropy = nullptr;
}

// Reads every band of the scene and returns the indices into iImTable, in file order. The caller
// owns those table entries and gives them back with freeBands. An unreadable file ends the whole
// program with status 2, so callers need not check for failure.
std::vector<int> loadBands(const Scene &s) {
  std::vector<int> bands;
  for (const std::string &f : s.files) {
    const int im = iReadIm(f.c_str());
    if (im < 0) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      std::exit(2);
    }
    bands.push_back(im);
  }
  return bands;
}

void freeBands(const std::vector<int> &bands) {
  for (int im : bands) iFreeIm(im);
}

// One timed merge loop on a copy of the matrices, in its own folder.
double timeMerge(const BandMatrices &m, int N, StopRule rule, const char *ext,
                 const fs::path &dir) {
  // The merge loop works on this copy, so every repetition starts from the same W although the
  // matrix is built only once.
  std::vector<float> W(m.W, m.W + std::size_t(N) * N);
  // Small scenes cannot start at level 30, so the levels are clamped: 20 bands merge from 19 down
  // to 5, and 4 bands give Kini = Kfin = 3.
  const int Kini = std::min(kMergeKini, N - 1);
  const int Kfin = std::min(kMergeKfin, Kini);
  // At least one element, so that selectedBands points at real storage even when Kfin comes out as
  // 0.
  std::vector<int> selected(static_cast<std::size_t>(std::max(Kfin, 1)));
  selectedBands = selected.data();
  BandClusters clusters = NewSingletonClusters(N);
  // Made before the change of folder, because a relative `dir` is resolved against the current
  // one.
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  // The position files land in the current folder. That folder belongs to the whole process, so it
  // is changed and put back outside the timed stretch.
  fs::current_path(dir);
  const auto start = std::chrono::steady_clock::now();
  WardMergeBands(clusters, W.data(), m.W0, N, Kfin, Kini, rule, ext);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::current_path(old);
  FreeBandClusters(clusters, N);
  // The global points into the local vector, which dies on return.
  selectedBands = nullptr;
  return t;
}

// Takes all the figures of one scene. The order is: time the reading, load the bands, time the
// kernels in turns, time the merge loops, free the bands, time the whole runs, then collect the
// best times and measure peak memory in separate processes. The global bandEntropy, selectedBands,
// forced strategy and current folder are borrowed by single steps, and each step puts them back
// before the next begins.
void runScene(const Scene &s, const fs::path &work, const std::string &peakExe, Figures &f) {
  bench::Collector collector;
  const int cores = corvane::pool::AvailableCores();
  f.cores = cores;
  f.width = s.width;
  f.height = s.height;
  f.N = static_cast<int>(s.files.size());
  const int N = f.N;
  const std::int64_t pixels = std::int64_t{s.width} * s.height;
  const std::string p = s.name + "/";

  benchmark::RegisterBenchmark((p + "read").c_str(),
                               [&](benchmark::State &st) {
                                 for (auto _ : st) freeBands(loadBands(s));
                               })
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // Run and cleared before the bands are loaded for good, so the reading is timed with no second
  // copy in the image table and is not run again with the next batch.
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::ClearRegisteredBenchmarks();

  const std::vector<int> bands = loadBands(s);
  // Makes the timed body for one method and worker count, where 0 workers means one per available
  // core. Both numbers are captured by value, since these parameters are gone by the time the
  // benchmark runs.
  const auto build = [&](int method, int workers) {
    return [&, method, workers](benchmark::State &st) {
      for (auto _ : st) {
        const BandMatrices m = method == 1 ? BuildFenmarMatrix(bands.data(), N, workers)
                                           : BuildFendorMatrix(bands.data(), N, workers);
        // Freeing has to happen in every iteration, because a build leaves globals behind, but it
        // is not part of the build's time.
        st.PauseTiming();
        freeMatrices(m);
        st.ResumeTiming();
      }
    };
  };
  // Registered round by round, one repetition of each at a time, so that the
  // figures compared with one another meet the same load on a shared machine.
  struct Entry {
    std::string name;
    std::function<void(benchmark::State &)> fn;
    int reps;
  };
  std::vector<Entry> entries, runs;
  const auto add = [&](const std::string &name, std::function<void(benchmark::State &)> fn,
                       int reps) {
    entries.push_back({name, std::move(fn), reps});
  };
  // The whole runs load the bands themselves: they take their turns once the
  // scene's bands are freed, so that the image table holds one copy at a time.
  const auto addRun = [&](const std::string &name, std::function<void(benchmark::State &)> fn) {
    runs.push_back({name, std::move(fn), kRepetitions});
  };
  // Registers round 0 of every entry, then round 1, and so on, and runs them in that order. An
  // entry with `reps` 2 appears in rounds 0 and 1 only. The "@r" suffix keeps the names of the
  // rounds apart, while the results are later asked for without it.
  const auto inTurns = [&](const std::vector<Entry> &list) {
    for (int r = 0; r < kRepetitions; ++r)
      for (const Entry &e : list)
        if (r < e.reps)
          benchmark::RegisterBenchmark((p + e.name + "@" + std::to_string(r)).c_str(), e.fn)
              ->Iterations(1)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();
  };
  add("m1_one_worker", build(1, 1), kRepetitions);
  add("m1_all_workers", build(1, 0), kRepetitions);
  add("m2_one_worker", build(2, 1), kRepetitions);
  add("m2_all_workers", build(2, 0), kRepetitions);

  // Bare limit: every pair's joint histogram filled and its non-empty cells
  // visited once, with no logarithm and no float sum.
  add(
      "m1_bare_limit",
      [&](benchmark::State &st) {
        // One histogram serves all pairs, so each pair's Drain has to leave it empty for the next
        // pair.
        kernels::JointHistogram histogram;
        for (auto _ : st) {
          std::int64_t sum = 0;
          for (int i = 0; i < N; ++i) {
            for (int j = i + 1; j < N; ++j) {
              const iImRecord &A = iImTable[bands[i]], &B = iImTable[bands[j]];
              for (int y = 0; y < A.height; ++y) histogram.Add(A.rows[y], B.rows[y], A.width);
              histogram.Drain([&](const std::int32_t *c, int n) {
                // Adding up the counts makes the loop touch every cell it is handed, and
                // DoNotOptimize below keeps the compiler from dropping the work.
                for (int k = 0; k < n; ++k) sum += c[k];
              });
            }
          }
          benchmark::DoNotOptimize(sum);
        }
      },
      kRepetitions);

  // The straightforward kernels on evenly spread pairs; their per-pair time
  // stands for all pairs.
  const auto pairs1 = samplePairs(N, std::max<std::int64_t>(8, 300000000 / (pixels + 4 * 65536)));
  // The same idea with a higher cost per pixel and a floor of 4: at 610 x 340, 100000000 / 8296000
  // gives 12 pairs.
  const auto pairs2 = samplePairs(N, std::max<std::int64_t>(4, 100000000 / (pixels * 40)));
  f.straightSamples1 = static_cast<std::int64_t>(pairs1.size());
  f.straightSamples2 = static_cast<std::int64_t>(pairs2.size());
  add(
      "m1_straightforward_sample",
      [&](benchmark::State &st) {
        for (auto _ : st)
          for (auto [i, j] : pairs1)
            benchmark::DoNotOptimize(reference::jointEntropy(bands[i], bands[j]));
      },
      2);
  std::vector<float> entropies(static_cast<std::size_t>(N), 1.0f);
  add(
      "m1_public_routines_sample",
      [&](benchmark::State &st) {
        bandEntropy = entropies.data();
        for (auto _ : st)
          for (auto [i, j] : pairs1)
            benchmark::DoNotOptimize(MutualInformationIm(i, bands[i], j, bands[j]));
        // Must be reset, since freeMatrices passes bandEntropy to std::free and this storage
        // belongs to a vector.
        bandEntropy = nullptr;
      },
      2);
  // Per pair it takes band j's histogram anew and both divergences; band i's
  // histogram, taken once per row, is left out.
  std::vector<std::vector<int>> rowHistograms(static_cast<std::size_t>(N));
  // Filled outside the timed body, and only for the rows that occur in the sample.
  for (auto [i, j] : pairs2)
    if (rowHistograms[i].empty()) rowHistograms[i] = reference::histogram(bands[i]);
  add(
      "m2_straightforward_sample",
      [&](benchmark::State &st) {
        for (auto _ : st) {
          for (auto [i, j] : pairs2) {
            const std::vector<int> &A = rowHistograms[i];
            const std::vector<int> B = reference::histogram(bands[j]);
            // The divergence is taken in both directions, as the order of the arguments matters to
            // it.
            benchmark::DoNotOptimize(reference::divergence(A, B) + reference::divergence(B, A));
          }
        }
      },
      2);
  // Each way of filling method 1's joint histograms on one worker.
  f.chosen = corvane::tuning::PairStrategyFor(pixels, N);
  for (int k = 0; k < kStrategyCount; ++k) {
    const PairStrategy strategy = kStrategies[k].strategy;
    // The level-sorted rows count a level's pixels in 16 bits.
    if (strategy == PairStrategy::kLevelSorted && pixels >= 65536) continue;
    add(
        "m1_strategy_" + std::to_string(k),
        [&, strategy](benchmark::State &st) {
          // The forced strategy is global, so it is set only while this benchmark runs and
          // returned to automatic before the next one takes its turn.
          corvane::tuning::ForcePairStrategy(strategy);
          for (auto _ : st) {
            const BandMatrices m = BuildFenmarMatrix(bands.data(), N, 1);
            st.PauseTiming();
            freeMatrices(m);
            st.ResumeTiming();
          }
          corvane::tuning::ForcePairStrategy(PairStrategy::kAutomatic);
        },
        kRepetitions);
  }
  // The whole run as the program makes it (Corvane 1 20 10: the band files
  // read, the matrix on every core of the set, the merge loop writing its
  // position files), on 1, 2, 4, 7 and all cores, and on 1 core with the
  // plain fill.
  const int Kini = std::min(kRunKini, N - 1), Kfin = std::min(kRunKfin, Kini);
  const fs::path runDir = work / "run" / s.name;
  fs::create_directories(runDir);
  // Builds the timed body of a whole run. The values that differ between runs, or that belong to
  // this call, are captured by value, because the body is executed later from inTurns.
  const auto wholeRun = [&, Kini, Kfin](int cores, PairStrategy strategy) {
    return [&, cores, strategy, Kini, Kfin](benchmark::State &st) {
      // Comes first, so that the threads started during the run inherit the reduced CPU set; the
      // destructor restores the full set when the body returns.
      const OnCores on(cores);
      corvane::tuning::ForcePairStrategy(strategy);
      std::vector<int> selected(static_cast<std::size_t>(Kfin));
      selectedBands = selected.data();
      const fs::path old = fs::current_path();
      // The position files go to a folder per scene. The bands are still found from here because
      // their paths are absolute.
      fs::current_path(runDir);
      for (auto _ : st) {
        const std::vector<int> loaded = loadBands(s);
        RunFenmar(loaded.data(), N, Kfin, Kini);
        // Releasing the bands is inside the timed loop, so the figure covers it as well.
        freeBands(loaded);
        // Freed on every pass; otherwise the next RunFenmar would start with the previous run's
        // array still held.
        std::free(bandEntropy);
        bandEntropy = nullptr;
      }
      fs::current_path(old);
      selectedBands = nullptr;
      corvane::tuning::ForcePairStrategy(PairStrategy::kAutomatic);
    };
  };
  for (int k = 0; k < kRunCoreCount; ++k) {
    const int n = kRunCores[k] == 0 ? cores : kRunCores[k];
    f.runCores[k] = n;
    // Skips counts the machine does not have, and a fixed count equal to all cores, which the last
    // entry times anyway. On 4 cores, 1 and 2 are timed, 4 is left to "all" and 7 is dropped.
    if (n > cores || (kRunCores[k] != 0 && n == cores)) continue;
    addRun("run_" + std::to_string(k), wholeRun(n, PairStrategy::kAutomatic));
  }
  addRun("run_plain", wholeRun(1, PairStrategy::kPlain));
  // And on 2 cores with the plain fill and the worker threads left unbound, as before.
  if (cores >= 2)
    addRun("run_plain_unbound_2",
           [&, run = wholeRun(2, PairStrategy::kPlain)](benchmark::State &st) {
             corvane::pool::BindWorkerThreads(false);
             run(st);
             corvane::pool::BindWorkerThreads(true);
           });

  // The clock is read on both sides of the kernel rounds, since it can drift with load and heat;
  // the report shows both readings and uses their mean.
  f.ghzBefore = measureClock();
  inTurns(entries);
  f.ghzAfter = measureClock();

  // The merge loop on each method's own matrix, best of the repetitions.
  for (int method : {1, 2}) {
    // Built once per method, with the repetitions below merging copies of it.
    const BandMatrices m =
        method == 1 ? BuildFenmarMatrix(bands.data(), N) : BuildFendorMatrix(bands.data(), N);
    double best = kNaN;
    for (int r = 0; r < kRepetitions; ++r) {
      // Each method has its own stop rule and file extension. The extension also keeps the two
      // sets of position files apart in the shared folder.
      const double t =
          method == 1 ? timeMerge(m, N, StopRule::kBelowTiny, "fenmar", work / "merge" / s.name)
                      : timeMerge(m, N, StopRule::kExactlyZero, "fendor", work / "merge" / s.name);
      best = std::isnan(best) ? t : std::min(best, t);
    }
    (method == 1 ? f.merge1 : f.merge2) = best;
    freeMatrices(m);
  }
  // Before the whole runs, which load the bands again themselves.
  freeBands(bands);
  inTurns(runs);

  f.read = collector.best(p + "read");
  f.m1One = collector.best(p + "m1_one_worker");
  f.m1All = collector.best(p + "m1_all_workers");
  f.m1Bare = collector.best(p + "m1_bare_limit");
  f.m2One = collector.best(p + "m2_one_worker");
  f.m2All = collector.best(p + "m2_all_workers");
  const double all1 = static_cast<double>(pairCount(N));
  // Time per sampled pair times the number of pairs: with 638 samples and 103 bands, the best time
  // is divided by 638 and multiplied by 5253.
  f.m1Straight = collector.best(p + "m1_straightforward_sample") / pairs1.size() * all1;
  f.m1Public = collector.best(p + "m1_public_routines_sample") / pairs1.size() * all1;
  f.m2Straight = collector.best(p + "m2_straightforward_sample") / pairs2.size() * all1;
  for (int k = 0; k < kStrategyCount; ++k)
    f.strategy[k] = collector.best(p + "m1_strategy_" + std::to_string(k));
  for (int k = 0; k < kRunCoreCount; ++k) f.run[k] = collector.best(p + "run_" + std::to_string(k));
  // A fixed count that is all the cores was timed as "all".
  for (int k = 0; k + 1 < kRunCoreCount; ++k)
    if (f.runCores[k] == cores) f.run[k] = f.run[kRunCoreCount - 1];
  f.runPlain = collector.best(p + "run_plain");
  f.runPlainUnbound2 = collector.best(p + "run_plain_unbound_2");

  // Peak memory in a process of its own, as a run would have it.
  for (int method : {1, 2}) {
    const std::string cmd = peakExe + " " + std::to_string(method) + " '" + s.folder + "'";
    std::FILE *pipe = ::popen(cmd.c_str(), "r");
    long long pixelBytes = 0;
    long rss = -1;
    int workers = 0;
    if (pipe != nullptr) {
      // This layout is a contract with the peak program, which must begin its output with exactly
      // these words; unless all three numbers are read, the peak stays at -1.
      if (std::fscanf(pipe, "pixel_bytes %lld workers %d maxrss_kib %ld", &pixelBytes, &workers,
                      &rss) != 3)
        rss = -1;
      ::pclose(pipe);
    }
    (method == 1 ? f.peak1 : f.peak2) = rss;
    // Both processes report these two, and the values from method 2, which runs last, are the ones
    // kept.
    f.pixelBytes = static_cast<long>(pixelBytes);
    f.peakWorkers = workers;
  }
}

// ---------------------------------------------------------------------------
// Report

std::string seconds(double t) {
  if (std::isnan(t)) return "-";
  char b[32];
  if (t >= 10)
    std::snprintf(b, sizeof b, "%.1f s", t);
  else if (t >= 1)
    std::snprintf(b, sizeof b, "%.2f s", t);
  else if (t >= 0.001)
    std::snprintf(b, sizeof b, "%.1f ms", t * 1e3);
  else
    std::snprintf(b, sizeof b, "%.0f µs", t * 1e6);
  return b;
}

std::string ratio(double r, int digits = 2) {
  if (std::isnan(r)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.*fx", digits, r);
  return b;
}

// Takes a fraction, not a percentage: 0.05 prints as "5.0 %".
std::string percent(double share) {
  if (std::isnan(share)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f %%", share * 100);
  return b;
}

std::string mib(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return b;
}

const char *verdict(bool ok) { return ok ? "met" : "**not met**"; }

std::string loadAverage() {
  // getloadavg may deliver fewer than three values; those it leaves out stay NaN.
  double load[3] = {kNaN, kNaN, kNaN};
  if (getloadavg(load, 3) < 0) return "unknown";
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return b;
}

std::string cpuName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// Builds the whole report in memory, then writes it to `path` and prints the same text. scenes[k]
// and figs[k] describe the same scene, so the two vectors must be in the same order and of equal
// length. The tables come first, then the targets, which are judged again from the raw figures and
// not from the rounded text.
void writeReport(const std::string &path, const std::vector<Scene> &scenes,
                 const std::vector<Figures> &figs, const std::string &loadBefore,
                 const std::string &loadAfter, const std::string &mergeDir,
                 const std::string &extraSection) {
  std::ostringstream o;
  const int cores = figs.empty() ? corvane::pool::AvailableCores() : figs[0].cores;
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  o << "# Benchmark results\n\n"
    << "Written by `make bench` on " << date << ": " << cpuName() << ", " << cores
    << " cores available to the process (sched_getaffinity). Load average (1, 5, 15 min) "
    << loadBefore << " before the run, " << loadAfter << " after it; the machine is shared.\n\n"
    << "Times are the best of " << kRepetitions
    << " runs (real time), the runs of the kernels compared with one another taken in turns so "
       "that they meet the same load; the straightforward kernels are the best of 2. \"All\" is "
       "one worker per available core. The straightforward kernels are the plain computation the "
       "tests hold the kernels to (one joint histogram per pair, the entropy over all 65,536 "
       "cells with a logarithm per non-empty cell; method 2 with the upward bin search per pixel "
       "and per pair), timed on evenly spread pairs and scaled to all pairs (the band entropies "
       "of method 1 and the row bands' histograms of method 2 left out). "
       "`MutualInformationIm` is the measures' own public routines (`JoinHistogramIm` + "
       "`EntropyHist`) per pair, scaled the same way. The bare limit kernel fills each pair's "
       "joint histogram and visits its non-empty cells once, with no logarithm and no float sum, "
       "on one worker. Straightforward / bare is as far as any exact kernel can go past the "
       "straightforward one while it still fills each pair's joint histogram. The merge loop runs "
       "on the method's own matrix with Kini = 30, Kfin = 5, "
       "its position files written to `"
    << mergeDir << "`; a method-1 run is the matrix on all workers plus the merge loop.\n\n";

  o << "## Method 1 (mutual information)\n\n"
    << "| scene | bands | w x h | 1 worker | all (" << cores << ") | speed-up | efficiency "
    << "| bare limit | 1 worker / bare | straightforward "
    << "| straightforward / 1 worker | straightforward / bare | `MutualInformationIm` "
    << "| its / 1 worker | merge loop | merge / run |\n"
    << "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    const double speedup = f.m1One / f.m1All;
    o << "| " << scenes[k].name << " | " << f.N << " | " << f.width << " x " << f.height << " | "
      << seconds(f.m1One) << " | " << seconds(f.m1All) << " | " << ratio(speedup, 1) << " | "
      << ratio(speedup / f.cores) << " | " << seconds(f.m1Bare) << " | "
      << ratio(f.m1One / f.m1Bare) << " | " << seconds(f.m1Straight) << " | "
      << ratio(f.m1Straight / f.m1One, 1) << " | " << ratio(f.m1Straight / f.m1Bare, 1) << " | "
      << seconds(f.m1Public) << " | " << ratio(f.m1Public / f.m1One, 1) << " | "
      << seconds(f.merge1) << " | " << percent(f.merge1 / (f.m1All + f.merge1)) << " |\n";
  }
  o << "\n## Method 1: ways of filling the joint histograms (1 worker, the whole matrix)\n\n"
    << "Each is the method-1 matrix on one worker with that way forced, bit for bit the same "
       "matrix; the entropy sums of the non-empty cells, the same for all, are part of every "
       "figure. Cycles are real time times the clock, measured (a chain of dependent additions) "
       "before and after each scene's timed runs; a pixel-pair is one pixel of one pair.\n\n"
    << "| scene | pixels | clock before / after |";
  for (const auto &k : kStrategies) o << " " << k.name << " |";
  o << " chosen | plain / chosen | plain ns (cycles) a pixel-pair | chosen ns (cycles) "
       "|\n|---|---:|---|";
  for (int k = 0; k < kStrategyCount; ++k) o << "---:|";
  o << "---|---:|---:|---:|\n";
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    // For 103 bands of 610 x 340 this is 5253 * 207400 = 1,089,472,200, so a matrix that takes 1 s
    // costs about 0.92 ns a pixel-pair.
    const double pixelPairs =
        static_cast<double>(pairCount(f.N)) * static_cast<double>(f.width) * f.height;
    // Nanoseconds times GHz are cycles: 0.92 ns at 3 GHz is about 2.75 cycles.
    const double ghz = (f.ghzBefore + f.ghzAfter) / 2;
    o << "| " << scenes[k].name << " | " << std::int64_t{f.width} * f.height << " | ";
    char clock[64];
    std::snprintf(clock, sizeof clock, "%.2f / %.2f GHz", f.ghzBefore, f.ghzAfter);
    o << clock << " |";
    double chosen = kNaN;
    std::string chosenName = "-";
    for (int s = 0; s < kStrategyCount; ++s) {
      o << " " << seconds(f.strategy[s]);
      // The factor in brackets is the gain over the plain fill, so the plain column itself and the
      // strategies that were not timed have none.
      if (s > 0 && !std::isnan(f.strategy[s]))
        o << " (" << ratio(f.strategy[0] / f.strategy[s]) << ")";
      o << " |";
      // If the chosen strategy is not in the list, the name stays "-" and the figures drawn from
      // it come out as "-" too.
      if (kStrategies[s].strategy == f.chosen) {
        chosen = f.strategy[s];
        chosenName = kStrategies[s].name;
      }
    }
    const auto perPair = [&](double t) {
      char b[64];
      std::snprintf(b, sizeof b, "%.2f (%.2f)", t * 1e9 / pixelPairs, t * ghz * 1e9 / pixelPairs);
      return std::isnan(t) ? std::string("-") : std::string(b);
    };
    o << " " << chosenName << " | " << ratio(f.strategy[0] / chosen) << " | "
      << perPair(f.strategy[0]) << " | " << perPair(chosen) << " |\n";
  }
  o << "\n## The whole run, Corvane 1 " << kRunKini << " " << kRunKfin << " in the process\n\n"
    << "The band files read, the method-1 matrix on every core the process may use and the merge "
       "loop writing its position files, with the process's affinity set cut to the first n "
       "CPUs; the plain fill on 1 core for comparison, and on 2 cores with the worker threads "
       "left unbound as they were. Speed-ups are against 1 core.\n\n"
    << "| scene | 1 core, plain fill | 2 cores, plain fill, unbound | its speed-up | 1 core | 1 "
       "core / plain fill |";
  // Starts at 1 because the one-core figure already has its own column. The header, the rule line
  // and the rows must run over the same indices, or the table's columns shift.
  for (int k = 1; k < kRunCoreCount; ++k)
    o << " " << (kRunCores[k] == 0 ? std::string("all") : std::to_string(kRunCores[k]))
      << " cores |";
  for (int k = 1; k < kRunCoreCount; ++k)
    o << " " << (kRunCores[k] == 0 ? std::string("all") : std::to_string(kRunCores[k])) << " / 1 |";
  o << "\n|---|---:|---:|---:|---:|---:|";
  for (int k = 1; k < kRunCoreCount; ++k) o << "---:|---:|";
  o << "\n";
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    o << "| " << scenes[k].name << " | " << seconds(f.runPlain) << " | "
      << seconds(f.runPlainUnbound2) << " | " << ratio(f.runPlain / f.runPlainUnbound2, 1) << " | "
      << seconds(f.run[0]) << " | " << ratio(f.run[0] / f.runPlain) << " |";
    for (int c = 1; c < kRunCoreCount; ++c) o << " " << seconds(f.run[c]) << " |";
    for (int c = 1; c < kRunCoreCount; ++c) o << " " << ratio(f.run[0] / f.run[c], 1) << " |";
    o << "\n";
  }
  o << "\n## Method 2 (histogram divergence)\n\n"
    << "| scene | bands | read the band files once | 1 worker | all (" << cores
    << ") | all / read | straightforward | straightforward / all | merge loop |\n"
    << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    o << "| " << scenes[k].name << " | " << f.N << " | " << seconds(f.read) << " | "
      << seconds(f.m2One) << " | " << seconds(f.m2All) << " | " << ratio(f.m2All / f.read) << " | "
      << seconds(f.m2Straight) << " | " << ratio(f.m2Straight / f.m2All, 0) << " | "
      << seconds(f.merge2) << " |\n";
  }
  o << "\n## Peak memory (a process of its own: load the bands, build on all cores)\n\n"
    << "| scene | pixel bytes | workers | budget: pixels + 16 MiB + 512 KiB a worker "
    << "| method 1 peak | method 2 peak |\n|---|---:|---:|---:|---:|---:|\n";
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    // In bytes, while the peaks are in KiB and are therefore multiplied by 1024 before they are
    // shown or compared.
    const double budget = f.pixelBytes + 16.0 * 1024 * 1024 + 512.0 * 1024 * f.peakWorkers;
    o << "| " << scenes[k].name << " | " << mib(f.pixelBytes) << " | " << f.peakWorkers << " | "
      << mib(budget) << " | " << mib(f.peak1 * 1024.0) << " | " << mib(f.peak2 * 1024.0) << " |\n";
  }

  // Targets, each judged on every scene it applies to.
  bool closeToBare = true, fasterThanStraight = true, parallel = true, method2 = true,
       memory = true;
  std::ostringstream misses;
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    const std::string &n = scenes[k].name;
    // Marks a target as missed for the whole report and notes which scene missed it; one scene is
    // enough, and nothing sets the flag back to true.
    const auto miss = [&](bool &target, const std::string &what) {
      target = false;
      misses << "- " << n << ": " << what << "\n";
    };
    // The tests are written as !(x <= limit) and not as x > limit, so that a NaN ratio counts as a
    // miss.
    if (!(f.m1One / f.m1Bare <= 2.0))
      miss(closeToBare, "method 1 on 1 worker takes " + ratio(f.m1One / f.m1Bare) +
                            " the bare limit kernel's time");
    if (!(f.m1Straight / f.m1One >= 15.0))
      miss(fasterThanStraight, "method 1 on 1 worker is " + ratio(f.m1Straight / f.m1One, 1) +
                                   " faster than the straightforward kernel (the bare limit " +
                                   ratio(f.m1Straight / f.m1Bare, 1) + ")");
    // The divisor is capped at 16 cores: a speed-up of 12 on 32 cores counts as 12 / 16 = 0.75 and
    // meets the target, though the table shows 12 / 32.
    const double eff = f.m1One / f.m1All / std::min(f.cores, 16);
    if (!(eff >= 0.6)) miss(parallel, "parallel efficiency " + ratio(eff));
    if (!(f.m2All / f.read <= 3.0))
      miss(method2, "method 2 takes " + ratio(f.m2All / f.read) + " the reading of the files");
    const double budget = f.pixelBytes + 16.0 * 1024 * 1024 + 512.0 * 1024 * f.peakWorkers;
    if (!(f.peak1 * 1024.0 <= budget && f.peak2 * 1024.0 <= budget))
      miss(memory, "peak memory above the budget");
  }
  // The whole run against the plain fill on the real scenes, and its
  // speed-up with cores on the 103-band scene.
  bool wholeRun = true, twoCores = true, sevenCores = true;
  // These keep a target out of the table when no scene applies to it; otherwise its flag, still
  // true, would read as met.
  bool anyReal = false, any103 = false;
  for (std::size_t k = 0; k < figs.size(); ++k) {
    const Figures &f = figs[k];
    const std::string &n = scenes[k].name;
    // Scene names decide which targets apply: any name without this prefix counts as a real scene,
    // and the speed-up target below needs its exact name. Renaming scenes on the command line
    // changes what is judged.
    if (n.rfind("synthetic-", 0) != 0) {
      anyReal = true;
      if (!(f.run[0] / f.runPlain <= 0.55)) {
        wholeRun = false;
        misses << "- " << n << ": the whole run on 1 core takes " << ratio(f.run[0] / f.runPlain)
               << " the time of the plain fill's\n";
      }
    }
    if (n == "synthetic-103x610x340") {
      any103 = true;
      if (!(f.run[0] / f.run[1] >= 1.8)) {
        twoCores = false;
        misses << "- " << n << ": 2 cores " << ratio(f.run[0] / f.run[1], 1) << " faster than 1\n";
      }
      // Index 3 is the 7-core entry of kRunCores; where that run has no figure the ratio is NaN
      // and the target counts as missed.
      if (!(f.run[0] / f.run[3] >= 5.5)) {
        sevenCores = false;
        misses << "- " << n << ": 7 cores " << ratio(f.run[0] / f.run[3], 1) << " faster than 1\n";
      }
    }
  }
  // The first scene with exactly 200 bands and the first with exactly 800. Without one, its line
  // is left out of the targets.
  const Figures *at200 = nullptr, *at800 = nullptr;
  for (std::size_t k = 0; k < figs.size(); ++k) {
    if (figs[k].N == 200 && at200 == nullptr) at200 = &figs[k];
    if (figs[k].N == 800 && at800 == nullptr) at800 = &figs[k];
  }
  if (!extraSection.empty()) o << "\n" << extraSection;
  o << "\n## Targets\n\n"
    << "| target | result |\n|---|---|\n"
    << "| method 1 on 1 worker within 2.0x of the bare limit kernel | " << verdict(closeToBare)
    << " |\n"
    << "| method 1 on 1 worker at least 15x faster than the straightforward kernel | "
    << verdict(fasterThanStraight) << " |\n"
    << "| parallel efficiency at least 0.6 (method 1, " << cores << " cores) | "
    << verdict(parallel) << " |\n"
    << "| method 2 whole build within 3x of reading the band files once (all workers) | "
    << verdict(method2) << " |\n";
  if (at200 != nullptr) {
    // The merge loop's part of a run made of matrix and merge: 0.1 s next to a 2.4 s matrix is 4
    // %.
    const double share = at200->merge1 / (at200->m1All + at200->merge1);
    o << "| merge loop at most 5% of a method-1 run at 200 bands | " << verdict(share <= 0.05)
      << " (" << seconds(at200->merge1) << ", " << percent(share) << " of "
      << seconds(at200->m1All + at200->merge1) << ") |\n";
  }
  // Both methods' merge loops have to stay under the limit.
  if (at800 != nullptr)
    o << "| merge loop under 0.2 s at 800 bands | "
      << verdict(at800->merge1 < 0.2 && at800->merge2 < 0.2) << " (method 1 "
      << seconds(at800->merge1) << ", method 2 " << seconds(at800->merge2) << ") |\n";
  o << "| peak memory at most pixels + 16 MiB + 512 KiB per worker | " << verdict(memory) << " |\n";
  if (anyReal)
    o << "| whole method-1 run on 1 core at most 0.55x the plain fill's, real scenes | "
      << verdict(wholeRun) << " |\n";
  if (any103)
    o << "| whole run at least 1.8x faster on 2 cores and 5.5x on 7 than on 1, 103 x 610 x 340 | "
      << verdict(twoCores && sevenCores) << " |\n";
  if (!misses.str().empty()) o << "\nWhere a target is missed:\n\n" << misses.str();

  // The temporary stream is closed at the end of the statement, so the report is on disk before it
  // is printed.
  std::ofstream(path) << o.str();
  std::printf("\n%s", o.str().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  // Must come before the loop below: it takes the benchmark library's own flags out of argv, and
  // one left in would be read as a scene or end in the usage message.
  benchmark::Initialize(&argc, argv);
  std::string out, peak, extraSection;
  fs::path work = fs::temp_directory_path();
  std::vector<Scene> scenes;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    // An option given last, without its value, fails the k + 1 test and falls through to the usage
    // message.
    if (a == "--out" && k + 1 < argc)
      out = argv[++k];
    else if (a == "--peak" && k + 1 < argc)
      peak = argv[++k];
    else if (a == "--work" && k + 1 < argc)
      work = argv[++k];
    else if (a == "--section" && k + 1 < argc) {
      std::ifstream in(argv[++k]);
      std::ostringstream text;
      text << in.rdbuf();
      // Appended, so --section may be given several times and the sections appear in that order.
      extraSection += text.str();
    } else if (a.find('=') != std::string::npos) {
      // Absolute, since the whole runs read the files from their own folder.
      Scene s{a.substr(0, a.find('=')), fs::absolute(a.substr(a.find('=') + 1)).string(), {}, 0, 0};
      for (const auto &e : fs::directory_iterator(s.folder))
        if (e.path().extension() == ".pgm") s.files.push_back(e.path().string());
      // A directory is listed in no particular order, and the band numbers follow from this sort.
      // It compares text, so "10.pgm" comes before "2.pgm" unless the numbers are padded with
      // zeros.
      std::sort(s.files.begin(), s.files.end());
      // The bands of a scene are all loaded at once, so they have to fit into the image table.
      if (s.files.empty() || s.files.size() > static_cast<std::size_t>(MAX_IMAGES)) {
        std::fprintf(stderr, "%s: no usable bands\n", s.folder.c_str());
        return 2;
      }
      scenes.push_back(std::move(s));
    } else {
      std::fprintf(stderr,
                   "usage: corvane_bench --out FILE --peak PEAK_EXE --work DIR [--section MD] "
                   "NAME=FOLDER...\n");
      return 2;
    }
  }
  if (out.empty() || peak.empty() || scenes.empty()) {
    std::fprintf(stderr,
                 "usage: corvane_bench --out FILE --peak PEAK_EXE --work DIR [--section MD] "
                 "NAME=FOLDER...\n");
    return 2;
  }
  // The image table has to be set up before the first iReadIm.
  iInitImTable();
  const std::string loadBefore = loadAverage();
  std::vector<Figures> figs;
  for (Scene &s : scenes) {
    // The first band is read only for its size and released at once, so that runScene starts with
    // none of the scene's bands loaded.
    const int im = iReadIm(s.files[0].c_str());
    if (im < 0) return 2;
    s.width = iImTable[im].width;
    s.height = iImTable[im].height;
    iFreeIm(im);
    // The reference handed to runScene is used only during that call, so it does not matter that
    // the vector may move its elements when the next scene is added.
    figs.emplace_back();
    runScene(s, work, peak, figs.back());
  }
  // loadAverage is called here, after the last scene, and gives the "after" figure.
  writeReport(out, scenes, figs, loadBefore, loadAverage(), work.string(), extraSection);
  benchmark::Shutdown();
  return 0;
}
