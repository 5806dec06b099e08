// Selection with screening: constant bands left out, redundant bands folded
// into the first of them, then the program's distances and merge loop on
// what is left.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane.h"
#include "core/internal.h"
#include "pool/pool.h"

namespace corvane {

namespace {

[[noreturn]] void invalid(const std::string &why) { throw InvalidInput(why); }

// A copy of a band is not always at distance 0 by method 1: the band
// entropies put grey levels 0 and 1 in one bin where the joint histogram
// does not, so a copy of a band holding both (a band scaled over its own
// range holds 0) sits a little above 0 and never meets the stop rule. Copies
// are therefore also found by their samples: a digest of each band, and the
// samples compared where two digests agree.
std::size_t digestOf(const BandSamples &b) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char *>(b.data), static_cast<std::size_t>(b.pixels)));
}

bool sameSamples(const BandSamples &a, std::size_t digestA, const BandSamples &b,
                 std::size_t digestB) {
  return digestA == digestB && std::equal(a.data, a.data + a.pixels, b.data);
}

// "3 constant, 2 folded" for what was left out, or "" when nothing was.
std::string leftOut(int constant, int folded) {
  std::string s;
  if (constant > 0) s += std::to_string(constant) + " constant";
  if (folded > 0) s += (s.empty() ? "" : ", ") + std::to_string(folded) + " folded";
  return s;
}

}  // namespace

namespace detail {

void CheckLeft(Levels levels, int left, int given, int constant, int folded,
               const std::string &kiniName) {
  if (levels.kini < left) return;
  const std::string why = leftOut(constant, folded);
  invalid(kiniName + " (" + std::to_string(levels.kini) +
          ") must be below the number of bands left to " + "cluster (" + std::to_string(left) +
          " of " + std::to_string(given) + (why.empty() ? "" : ": " + why + " left out") + ")");
}

}  // namespace detail

std::vector<int> ScreenedSelection::MembersOf(int clusters) const {
  const Level *l = clustering.At(clusters);
  if (l == nullptr) return {};
  std::vector<int> rep(fate.size(), -1);
  for (std::size_t k = 0; k < clustered.size(); ++k)
    if (const int c = l->clusterOf[k]; c >= 0)
      rep[static_cast<std::size_t>(clustered[k])] =
          clustered[static_cast<std::size_t>(l->representatives[static_cast<std::size_t>(c)])];
  for (std::size_t b = 0; b < fate.size(); ++b)
    if (fate[b] == BandFate::kFolded) rep[b] = rep[static_cast<std::size_t>(foldedInto[b])];
  return rep;
}

std::vector<int> ScreenedSelection::Selected() const {
  std::vector<int> bands;
  for (int k : clustering.Selected()) bands.push_back(clustered[static_cast<std::size_t>(k)]);
  return bands;
}

namespace {

// ScreenBands, and with `levels` the check that enough bands are left once
// the constant ones are out, before anything is measured.
ScreenedSelection screenSamples(std::span<const BandSamples> bands, Method method,
                                const ScreenOptions &screen, const RunOptions &options,
                                const Levels *levels) {
  detail::CheckMethod(method);
  detail::CheckBands(bands);
  detail::CheckRun(options);
  const int N = static_cast<int>(bands.size());
  ScreenedSelection s;
  const std::vector<int> measured = detail::LeaveOutConstant(s, method, N, screen, [&](int i) {
    return detail::IsConstantBand(bands[static_cast<std::size_t>(i)]);
  });
  const int M = static_cast<int>(measured.size());
  if (levels != nullptr) detail::CheckLeft(*levels, M, N, N - M, 0, screen.kiniName);

  std::vector<BandSamples> some;
  for (int i : measured) some.push_back(bands[static_cast<std::size_t>(i)]);
  RunOptions run = options;
  run.rateArtefacts = true;
  Distances all;
  all.method = method;
  all.bands = M;
  all.matrix.assign(static_cast<std::size_t>(M) * static_cast<std::size_t>(M), 0.0f);
  if (M >= 2) {
    // The matrix of the bands left and its working copy come next.
    const std::int64_t matrix = std::int64_t{M} * M * 4;
    all = detail::ComputeDistances(detail::RowsOf(some), method, run, 2 * matrix);
  }
  // On every worker: on a large cube one thread hashing every band was a
  // noticeable serial step after the matrix.
  std::vector<std::size_t> digests(screen.foldIdentical ? some.size() : 0);
  if (!digests.empty())
    pool::ParallelPhases(pool::WorkersFor(options.workers, M),
                         {{M, [&](std::int64_t i, int) {
                             digests[static_cast<std::size_t>(i)] =
                                 digestOf(some[static_cast<std::size_t>(i)]);
                           }}});
  const auto same = [&](int i, int j) {
    return sameSamples(some[static_cast<std::size_t>(i)], digests[static_cast<std::size_t>(i)],
                       some[static_cast<std::size_t>(j)], digests[static_cast<std::size_t>(j)]);
  };
  detail::Fold(s, all, measured, same, screen);
  return s;
}

}  // namespace

ScreenedSelection ScreenBands(std::span<const BandSamples> bands, Method method,
                              const ScreenOptions &screen, const RunOptions &run) {
  return screenSamples(bands, method, screen, run, nullptr);
}

void ClusterScreened(ScreenedSelection &s, Levels levels, const ScreenOptions &screen,
                     bool fullTree, const CancelToken &cancel) {
  ClusterOptions options;
  options.fullTree = fullTree;
  options.cancel = cancel;
  ClusterScreened(s, levels, screen, options);
}

void ClusterScreened(ScreenedSelection &s, Levels levels, const ScreenOptions &screen,
                     const ClusterOptions &options) {
  const int N = static_cast<int>(s.fate.size());
  const int K = s.distances.bands;
  if (levels.kfin < 1 || levels.kini < levels.kfin) detail::CheckLevels(levels, N);
  const auto count = [&](BandFate f) {
    return static_cast<int>(std::count(s.fate.begin(), s.fate.end(), f));
  };
  detail::CheckLeft(levels, K, N, count(BandFate::kConstant), count(BandFate::kFolded),
                    screen.kiniName);
  detail::CheckClusterOptions(options, K);
  s.levels = levels;
  s.clustering = detail::ClusterCopy(s.distances.matrix, K, StopRuleOf(s.method), levels, options);
}

ScreenedSelection SelectScreened(std::span<const BandSamples> bands, Method method, Levels levels,
                                 const ScreenOptions &screen, const SelectOptions &options) {
  detail::CheckBands(bands);
  detail::CheckLevels(levels, static_cast<int>(bands.size()));
  ScreenedSelection s = screenSamples(bands, method, screen, options.run, &levels);
  ClusterScreened(s, levels, screen, options.fullTree, options.run.cancel);
  return s;
}

namespace detail {

void Fold(ScreenedSelection &s, const Distances &all, const std::vector<int> &measured,
          const std::function<bool(int, int)> &same, const ScreenOptions &screen) {
  const Method method = s.method;
  const int M = static_cast<int>(measured.size());
  for (const auto &[i, j] : all.reRated)
    s.reRated.emplace_back(measured[static_cast<std::size_t>(i)],
                           measured[static_cast<std::size_t>(j)]);

  // A band the stop rule would stop at beside an earlier band, or a copy of
  // one, goes into the first such band.
  const StopRule rule = StopRuleOf(method);
  std::vector<int> keep;  // positions among the measured bands
  for (int j = 0; j < M; ++j) {
    int into = -1;
    if (screen.foldIdentical)
      for (int i : keep)
        if (MeetsStopRule(rule, all(i, j)) || same(i, j)) {
          into = i;
          break;
        }
    if (into < 0) {
      keep.push_back(j);
      continue;
    }
    const auto band = static_cast<std::size_t>(measured[static_cast<std::size_t>(j)]);
    s.fate[band] = BandFate::kFolded;
    s.foldedInto[band] = measured[static_cast<std::size_t>(into)];
  }
  const int K = static_cast<int>(keep.size());
  try {
    s.distances.method = method;
    s.distances.bands = K;
    s.distances.matrix.resize(static_cast<std::size_t>(K) * static_cast<std::size_t>(K));
    for (int a = 0; a < K; ++a)
      for (int b = 0; b < K; ++b)
        s.distances.matrix[static_cast<std::size_t>(a) * K + b] = all(keep[a], keep[b]);
    for (int k : keep) {
      s.clustered.push_back(measured[static_cast<std::size_t>(k)]);
      if (!all.entropies.empty())
        s.distances.entropies.push_back(all.entropies[static_cast<std::size_t>(k)]);
    }
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory while leaving out the redundant bands");
  }
}

}  // namespace detail

}  // namespace corvane
