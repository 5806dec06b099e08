// Band distances from counts accumulated elsewhere: the kernels and the
// summation orders of the matrix code, fed from histograms instead of
// samples, so that the floats come out the same.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "core/internal.h"
#include "measures/band_histogram.h"
#include "measures/divergence.h"
#include "measures/entropy_sum.h"
#include "measures/joint_histogram.h"

namespace corvane {

namespace {

constexpr int kLevels = 256;
constexpr std::size_t kCells = std::size_t{kLevels} * kLevels;
// Below 2^24 every partial sum of integer counts is exact in a float, so the
// matrix code takes the pixel count as the joint histogram's float total.
constexpr std::int64_t kExactFloatTotal = std::int64_t{1} << 24;

// Every rejected input in these functions leaves through here as InvalidInput; being noreturn, it
// lets callers go on as if the condition held.
[[noreturn]] void invalid(const std::string &why) { throw InvalidInput(why); }

// Passes only a span of exactly `size` counts that add up to `pixels`, and throws otherwise. The
// size is tested first, so the sum is never taken over a span of the wrong shape; `what` opens
// both messages.
template <typename Count>
void checkSum(std::span<const Count> counts, std::size_t size, std::int64_t pixels,
              const char *what) {
  if (counts.size() != size)
    invalid(std::string(what) + " must hold " + std::to_string(size) + " counts, not " +
            std::to_string(counts.size()));
  std::uint64_t sum = 0;
  for (Count c : counts) sum += c;
  if (sum != static_cast<std::uint64_t>(pixels))
    invalid(std::string(what) + " add up to " + std::to_string(sum) + ", not the " +
            std::to_string(pixels) + " pixels of the bands");
}

// The 256-bin histogram the matrix code takes of a band: values 0 and 1 share
// bin 0. Every count fits, a band holding at most 2^31 - 1 samples.
void binned(std::span<const std::uint64_t> levels, int *hist) {
  int bin[kLevels];
  kernels::MakeBinTable(kLevels, bin);
  std::fill(hist, hist + kLevels, 0);
  // The counts are added, not assigned, because two levels land in one bin: 3 samples of value 0
  // and 5 of value 1 leave 8 in bin 0.
  for (int v = 0; v < kLevels; ++v) hist[bin[v]] += static_cast<int>(levels[v]);
}

// Goes through binned() as SameHistogram does, so two bands that compare equal there also give the
// same distribution here.
kernels::Distribution distributionOf(std::span<const std::uint64_t> levels) {
  int hist[kLevels];
  binned(levels, hist);
  kernels::Distribution d;
  kernels::MakeDistribution(hist, &d);
  return d;
}

}  // namespace

// The entropy terms of one pixel count, made once and shared.
struct CountMeasures::Terms {
  // The last argument is true here and false in the matrix code, which fills its table in parallel
  // tasks; no Fill call follows here.
  explicit Terms(std::int64_t pixels)
      : table(static_cast<float>(pixels), pixels, kernels::EntropyTerms::kDefaultSize, true) {}
  kernels::EntropyTerms table;
};

// Only method 1 gets a table. For method 2 terms_ stays null, so a member that reads it must check
// the method first.
CountMeasures::CountMeasures(Method method, std::int64_t pixels)
    : method_(method), pixels_(pixels) {
  detail::CheckMethod(method);
  // The upper limit is what lets counts be narrowed to 32-bit integers in binned() and
  // jointEntropy(); raising it would mean widening both.
  if (pixels < 1 || pixels > INT32_MAX)
    invalid("bands of " + std::to_string(pixels) + " pixels cannot be measured: 1 to " +
            std::to_string(INT32_MAX) + " are");
  try {
    if (method == Method::kMutualInformation) terms_ = std::make_shared<const Terms>(pixels);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory for a table of entropy terms");
  }
}

// Needs no entropy terms, so it works whichever method the object was made for. The entropy is
// that of the bins, not the levels: a band holding just the values 0 and 1 has a single non-empty
// bin.
float CountMeasures::Entropy(std::span<const std::uint64_t> levels) const {
  checkSum(levels, kLevels, pixels_, "a band's level counts");
  int hist[kLevels];
  binned(levels, hist);
  return kernels::HistogramEntropy(hist, kLevels);
}

namespace {

// The joint entropy as the matrix code drains its histogram: the non-empty
// cells in ascending order, a float running sum of their terms.
template <typename Count>
float jointEntropy(std::span<const Count> joint, std::int64_t pixels,
                   const kernels::EntropyTerms &terms) {
  float total = 0.0f;
  // Up to 2^24 pixels the total is simply the pixel count. Beyond that it has to be summed as a
  // float, since rounding can make it differ: 16,777,216 + 1 is still 16,777,216 in a float.
  if (pixels <= kExactFloatTotal) {
    total = static_cast<float>(pixels);
  } else {
    // Cell order matters here: each step rounds back to float, so adding the same counts in
    // another order could end on another total.
    for (Count c : joint)
      if (c != 0) total = static_cast<float>(static_cast<double>(total) + static_cast<double>(c));
  }
  kernels::EntropySum sum;
  std::int32_t chunk[kernels::JointHistogram::kChunk];
  double chunkTerms[kernels::JointHistogram::kChunk];
  int n = 0;
  const auto flush = [&] {
    // The table was built for the pixel count as a float, so its terms hold only while the summed
    // total equals that. If rounding moved the total, each term is worked out from the actual one
    // instead.
    if (total == terms.total()) {
      sum.AddCounts(chunk, static_cast<std::size_t>(n), terms);
    } else {
      for (int k = 0; k < n; ++k) chunkTerms[k] = kernels::EntropyTerms::Compute(total, chunk[k]);
      sum.Add(chunkTerms, static_cast<std::size_t>(n));
    }
    // The lambda holds n by reference; resetting it makes the next cells overwrite the chunk just
    // added.
    n = 0;
  };
  // Empty cells are dropped before they reach the chunk, so each full chunk holds kChunk non-empty
  // cells.
  for (Count c : joint) {
    if (c == 0) continue;
    chunk[n++] = static_cast<std::int32_t>(c);
    if (n == kernels::JointHistogram::kChunk) flush();
  }
  // The cells left over after the last full chunk still have to be added.
  if (n > 0) flush();
  return sum.value();
}

// Two bands agree in every sample exactly when no count lies off the diagonal of their joint
// histogram. The sum of the counts is not checked, so a histogram of zeros also gives true.
template <typename Count>
bool sameSamples(std::span<const Count> joint) {
  if (joint.size() != kCells)
    invalid("a joint histogram must hold " + std::to_string(kCells) + " counts, not " +
            std::to_string(joint.size()));
  // The cell index is one level times 256 plus the other: cell 257 is (1, 1) and may be filled,
  // while a count in cell 258, which is (1, 2), ends the scan with false.
  for (std::size_t c = 0; c < kCells; ++c)
    if (joint[c] != 0 && c / kLevels != c % kLevels) return false;
  return true;
}

}  // namespace

// The method is checked before terms_ is dereferenced, as it is null for method 2. The band
// entropies are taken as given and should come from Entropy() on the same pixels. Swapping them
// does not change the result, because they are used only through their sum.
float CountMeasures::MutualInformationDistance(std::span<const std::uint64_t> joint,
                                               float firstEntropy, float secondEntropy) const {
  if (method_ != Method::kMutualInformation) invalid("these are the measures of method 2");
  checkSum(joint, kCells, pixels_, "a pair's joint counts");
  return detail::MutualInformationDistance(firstEntropy, secondEntropy,
                                           jointEntropy(joint, pixels_, terms_->table));
}

// The same steps for joint histograms kept in 32-bit counts; a change to one overload belongs in
// the other too.
float CountMeasures::MutualInformationDistance(std::span<const std::uint32_t> joint,
                                               float firstEntropy, float secondEntropy) const {
  if (method_ != Method::kMutualInformation) invalid("these are the measures of method 2");
  checkSum(joint, kCells, pixels_, "a pair's joint counts");
  return detail::MutualInformationDistance(firstEntropy, secondEntropy,
                                           jointEntropy(joint, pixels_, terms_->table));
}

// Adds the divergences of both directions and leaves the sum undivided. Scaling by the largest one
// needs the whole set of bands and is left to distancesOver().
float CountMeasures::Divergence(std::span<const std::uint64_t> first,
                                std::span<const std::uint64_t> second) const {
  checkSum(first, kLevels, pixels_, "a band's level counts");
  checkSum(second, kLevels, pixels_, "a band's level counts");
  const kernels::Distribution a = distributionOf(first), b = distributionOf(second);
  // The cache only saves work; the terms are those worked out anew.
  kernels::DivergenceTermCache cache;
  float ab, ba;
  kernels::KLDivergences(a, b, cache, &ab, &ba);
  return static_cast<float>(static_cast<double>(ba) + static_cast<double>(ab));
}

// Compares bins, not levels: 5 zeros and 3 ones match 3 zeros and 5 ones, since both put 8 in bin
// 0.
bool CountMeasures::SameHistogram(std::span<const std::uint64_t> first,
                                  std::span<const std::uint64_t> second) {
  if (first.size() != kLevels || second.size() != kLevels)
    invalid("level counts must hold 256 entries");
  int a[kLevels], b[kLevels];
  binned(first, a);
  binned(second, b);
  return std::equal(a, a + kLevels, b);
}

// Looks at the raw levels, unlike SameHistogram: a band of zeros and ones is not constant although
// it fills one bin. Counts that are all zero pass as constant.
bool CountMeasures::Constant(std::span<const std::uint64_t> levels) {
  if (levels.size() != kLevels) invalid("level counts must hold 256 entries");
  return std::count_if(levels.begin(), levels.end(), [](std::uint64_t c) { return c != 0; }) <= 1;
}

bool CountMeasures::SameSamples(std::span<const std::uint64_t> joint) { return sameSamples(joint); }
bool CountMeasures::SameSamples(std::span<const std::uint32_t> joint) { return sameSamples(joint); }

namespace {

// These sizes keep the unchecked indexing in distancesOver() and screenMeasured() in range.
// Entropies are required for method 1 alone, the only case in which they are read.
void checkMeasured(const MeasuredBands &m) {
  detail::CheckMethod(m.method);
  detail::CheckBandCount(m.bands);
  const std::size_t N = static_cast<std::size_t>(m.bands);
  if (m.pairs.size() != N * N || m.alike.size() != N * N || m.constant.size() != N)
    invalid("measured bands: " + std::to_string(N) + " bands need " + std::to_string(N * N) +
            " pair entries, as many alike flags and " + std::to_string(N) + " constant flags");
  if (m.method == Method::kMutualInformation && m.entropies.size() != N)
    invalid("measured bands: method 1 needs " + std::to_string(N) + " entropies");
}

std::size_t at(std::size_t N, int i, int j) {
  return static_cast<std::size_t>(i) * N + static_cast<std::size_t>(j);
}

// The matrix of the bands `subset` (ascending), as the matrix code builds it
// from its pairs: method 2 divided by the subset's largest divergence.
Distances distancesOver(const MeasuredBands &m, const std::vector<int> &subset,
                        bool rateArtefacts) {
  // NN is the row length of the measured matrix and n that of the subset's; mixing them up reads
  // the wrong pair.
  const std::size_t NN = static_cast<std::size_t>(m.bands);
  const int N = static_cast<int>(subset.size());
  const std::size_t n = subset.size();
  Distances out;
  out.method = m.method;
  out.bands = N;
  out.matrix.assign(n * n, 0.0f);
  float *W = out.matrix.data();
  // Only entries above the diagonal are read, which is why the subset must ascend. With subset {0,
  // 2, 5} of 6 bands, i = 1 and j = 2 copy pairs[2 * 6 + 5] to W[1 * 3 + 2].
  for (int i = 0; i < N - 1; ++i)
    for (int j = i + 1; j < N; ++j) W[at(n, i, j)] = m.pairs[at(NN, subset[i], subset[j])];
  if (m.method == Method::kMutualInformation)
    for (int i : subset) out.entropies.push_back(m.entropies[static_cast<std::size_t>(i)]);
  // The callback receives positions in the subset and maps them back to band numbers before it
  // looks up the alike flag.
  detail::FinishMatrix(
      m.method, W, N, out.entropies.data(), rateArtefacts,
      [&](int i, int j) { return m.alike[at(NN, subset[i], subset[j])] != 0; }, out.reRated);
  return out;
}

}  // namespace

// Takes every band, constant ones included; leaving those out is the work of the screening
// functions.
Distances DistancesOf(const MeasuredBands &measured, bool rateArtefacts) {
  checkMeasured(measured);
  std::vector<int> all(static_cast<std::size_t>(measured.bands));
  std::iota(all.begin(), all.end(), 0);
  try {
    return distancesOver(measured, all, rateArtefacts);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory for the distance matrix");
  }
}

namespace {

ScreenedSelection screenMeasured(const MeasuredBands &measured, const ScreenOptions &screen,
                                 const Levels *levels) {
  checkMeasured(measured);
  const int N = measured.bands;
  ScreenedSelection s;
  // `kept` holds original band numbers, while the matrix built from it below is indexed by
  // position in `kept`.
  const std::vector<int> kept = detail::LeaveOutConstant(s, measured.method, N, screen, [&](int i) {
    return measured.constant[static_cast<std::size_t>(i)] != 0;
  });
  // A null `levels` means that no clustering follows, so there is nothing to hold against the
  // number of bands left. Otherwise this runs before the matrix is built.
  if (levels != nullptr)
    detail::CheckLeft(*levels, static_cast<int>(kept.size()), N, N - static_cast<int>(kept.size()),
                      0, screen.kiniName);
  Distances all;
  try {
    all = distancesOver(measured, kept, true);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory for the distance matrix");
  }
  const std::size_t NN = static_cast<std::size_t>(N);
  // Method 2's copies have the same histogram, so they are at 0 and fold by
  // the stop rule; only method 1 needs the samples compared.
  const auto same = [&](int i, int j) {
    return measured.method == Method::kMutualInformation &&
           measured.alike[at(NN, kept[static_cast<std::size_t>(i)],
                             kept[static_cast<std::size_t>(j)])] != 0;
  };
  detail::Fold(s, all, kept, same, screen);
  return s;
}

}  // namespace

// A negative split measures every pair; otherwise only pairs with one band before the split and
// one from it on are measured. A split of 0 or N is accepted and gives no pairs.
MeasuredBands MeasureBands(std::span<const BandSamples> bands, Method method, int split,
                           const RunOptions &options) {
  detail::CheckMethod(method);
  detail::CheckBands(bands);
  detail::CheckRun(options);
  const int N = static_cast<int>(bands.size());
  if (split > N)
    invalid("split " + std::to_string(split) + " is past the " + std::to_string(N) + " bands");
  try {
    RunOptions raw = options;
    raw.rateArtefacts = false;
    // The last argument asks for raw pairs, so method 2's values come back undivided: the largest
    // divergence may belong to a pair measured in another block.
    const Distances d =
        detail::ComputeDistances(detail::RowsOf(bands), method, raw, 0, split, true);
    MeasuredBands m;
    m.method = method;
    m.bands = N;
    m.entropies = d.entropies;
    const std::size_t NN = static_cast<std::size_t>(N);
    // Pairs outside the split stay NaN. A measured pair of method 1 can be NaN too, so the value
    // alone does not tell whether a pair was measured.
    m.pairs.assign(NN * NN, NAN);
    m.alike.assign(NN * NN, 0);
    // Method 2 compares the bands' levels; method 1 needs only whether each
    // band is constant, which a scan tells at its first differing sample (a
    // block's tasks would count every band's levels again each).
    std::vector<std::vector<std::uint64_t>> levels;
    // With method 2 each pass appends one entry to `levels`, so its index is the band number; with
    // method 1 it stays empty.
    for (std::size_t b = 0; b < NN; ++b) {
      const BandSamples &band = bands[b];
      if (method == Method::kMutualInformation) {
        m.constant.push_back(detail::IsConstantBand(band) ? 1 : 0);
        continue;
      }
      kernels::LevelCounts counts;
      counts.Add(band.data, band.pixels);
      std::int64_t total[kLevels];
      counts.Total(total);
      levels.emplace_back(total, total + kLevels);
      m.constant.push_back(CountMeasures::Constant(levels.back()) ? 1 : 0);
    }
    for (int i = 0; i < N - 1; ++i)
      for (int j = i + 1; j < N; ++j) {
        // With 5 bands and split 2 this lets through 2 * 3 = 6 pairs, (0, 2) to (1, 4), the same
        // ones the matrix code measured.
        if (split >= 0 && !(i < split && j >= split)) continue;
        m.pairs[at(NN, i, j)] = d.matrix[at(NN, i, j)];
        const BandSamples &a = bands[static_cast<std::size_t>(i)],
                          &b = bands[static_cast<std::size_t>(j)];
        // Method 1 compares sample by sample and stops at the first difference. It reads a.pixels
        // samples from both bands, so they must be of one size.
        const bool alike = method == Method::kMutualInformation
                               ? std::equal(a.data, a.data + a.pixels, b.data)
                               : CountMeasures::SameHistogram(levels[static_cast<std::size_t>(i)],
                                                              levels[static_cast<std::size_t>(j)]);
        m.alike[at(NN, i, j)] = alike ? 1 : 0;
      }
    return m;
  } catch (const std::bad_alloc &) {
    throw OutOfMemory("out of memory while measuring the bands");
  }
}

ScreenedSelection ScreenBands(const MeasuredBands &measured, const ScreenOptions &screen) {
  return screenMeasured(measured, screen, nullptr);
}

// The levels are checked twice: here against all the bands, then inside screenMeasured() against
// those left once the constant ones are out. Clustering starts from the folded selection, so it
// must come last.
ScreenedSelection SelectScreened(const MeasuredBands &measured, Levels levels,
                                 const ScreenOptions &screen, bool fullTree,
                                 const CancelToken &cancel) {
  checkMeasured(measured);
  detail::CheckLevels(levels, measured.bands);
  ScreenedSelection s = screenMeasured(measured, screen, &levels);
  ClusterScreened(s, levels, screen, fullTree, cancel);
  return s;
}

namespace detail {

float MutualInformationDistance(float Hi, float Hj, float jointEntropy) {
  // A negative I (the band entropies are binned, the joint one is not) or
  // two bands of entropy 0 give no number; the pair stays NaN, and the
  // merge loop never picks it.
  const float S = static_cast<float>(static_cast<double>(Hj) + static_cast<double>(Hi));
  const double s = static_cast<double>(Hi) + static_cast<double>(Hj);
  const float I = static_cast<float>(s - static_cast<double>(jointEntropy));
  const double q = std::sqrt(static_cast<double>(I) * 2.0 / static_cast<double>(S));
  const float t = static_cast<float>(1.0 - q);
  return static_cast<float>(static_cast<double>(t) * static_cast<double>(t));
}

}  // namespace detail

}  // namespace corvane
