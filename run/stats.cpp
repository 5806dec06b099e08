#include "run/stats.h"

#include <algorithm>
#include <cmath>

namespace corvane::run {

NoiseSampling NoiseSampling::Of(int width, int height) {
  NoiseSampling s;
  s.across = std::min(height, 3);
  // Triples of rows, each giving width - 2 responses.
  const std::int64_t aRow = std::max(width - 2, 1);
  s.rowStep = static_cast<int>(std::max<std::int64_t>(
      1, (std::int64_t{height} * aRow / 3 + kNoiseResponses - 1) / kNoiseResponses * 3));
  s.columnStep =
      static_cast<int>(std::max<std::int64_t>(1, (aRow + kNoiseResponses - 1) / kNoiseResponses));
  return s;
}

std::vector<int> NoiseSampling::starts(int height) const {
  std::vector<int> rows;
  for (int y = 0; y + across <= height; y += rowStep) rows.push_back(y);
  return rows;
}

namespace {

// Welford's figures of the valid samples of the centre row into `f`.
void centreFigures(const double *rows, const std::uint8_t *mask, int width,
                   const NoiseSampling &sampling, NoiseFigures &f) {
  const std::size_t w = static_cast<std::size_t>(width);
  const double *centre = rows + static_cast<std::size_t>(sampling.across / 2) * w;
  const std::uint8_t *centreMask = mask + static_cast<std::size_t>(sampling.across / 2) * w;
  // In locals, so that the chain of updates does not go through memory.
  double count = f.count, mean = f.mean, squares = f.squares;
  for (int x = 0; x < width; ++x)
    if (centreMask[x] != 0) {
      count += 1;
      const double delta = centre[x] - mean;
      mean += delta / count;
      squares += delta * (centre[x] - mean);
    }
  f.count = count;
  f.mean = mean;
  f.squares = squares;
}

// The mask's responses where all the pixels it takes are valid, appended.
template <typename T>
void responsesOf(const T *rows, const std::uint8_t *mask, int width, const NoiseSampling &sampling,
                 std::vector<double> &responses) {
  const int across = sampling.across;
  const std::size_t w = static_cast<std::size_t>(width);
  for (int x = 1; x + 1 < width; x += sampling.columnStep) {
    bool valid = true;
    for (int r = 0; r < across && valid; ++r) {
      const std::uint8_t *m = mask + static_cast<std::size_t>(r) * w;
      valid = m[x - 1] != 0 && m[x] != 0 && m[x + 1] != 0;
    }
    if (!valid) continue;
    const auto second = [&](int r) {
      const T *v = rows + static_cast<std::size_t>(r) * w;
      const double left = v[x - 1], middle = v[x], right = v[x + 1];
      return left - 2 * middle + right;
    };
    responses.push_back(across == 3 ? second(0) - 2 * second(1) + second(2) : second(0));
  }
}

// The median as NoiseLevel takes it, of `count` values handed out in
// ascending order by next(): the middle one, or the mean of the two middle ones.
template <typename Next>
double medianOfSorted(std::int64_t count, Next next) {
  const std::int64_t upper = count / 2;
  double below = 0, value = 0;
  for (std::int64_t i = 0; i <= upper; ++i) {
    below = value;
    value = next();
  }
  return count % 2 == 0 ? (value + below) / 2 : value;
}

}  // namespace

NoiseFigures MeasureRows(const double *rows, const std::uint8_t *mask, int width,
                         const NoiseSampling &sampling) {
  NoiseFigures f;
  centreFigures(rows, mask, width, sampling, f);
  responsesOf(rows, mask, width, sampling, f.responses);
  return f;
}

namespace {

// Whether the n samples at v are whole numbers of at most 2^16 in size.
bool smallWhole(const float *v, std::size_t n) {
  bool whole = true;
  for (std::size_t x = 0; x < n; ++x) {
    const float a = v[x];
    const float clamped = a < -65536.0f ? -65536.0f : (a > 65536.0f ? 65536.0f : a);
    whole &= static_cast<float>(static_cast<std::int32_t>(clamped)) == a;
  }
  return whole;
}

// The responses of three valid rows of such samples, every column, into out.
void wholeResponses(const float *rows, int width, float *out) {
  const std::size_t w = static_cast<std::size_t>(width);
  const float *a = rows, *b = rows + w, *c = rows + 2 * w;
  for (std::size_t x = 1; x + 1 < w; ++x) {
    const float top = a[x - 1] - 2 * a[x] + a[x + 1];
    const float centre = b[x - 1] - 2 * b[x] + b[x + 1];
    const float bottom = c[x - 1] - 2 * c[x] + c[x + 1];
    out[x - 1] = top - 2 * centre + bottom;
  }
}

template <typename T>
bool fastResponses(const T *, int, const NoiseSampling &, bool, ResponseTally &) {
  return false;
}

template <>
bool fastResponses<float>(const float *rows, int width, const NoiseSampling &sampling,
                          bool allValid, ResponseTally &tally) {
  if (!allValid || sampling.across != 3 || sampling.columnStep != 1 || width < 3) return false;
  const std::size_t w = static_cast<std::size_t>(width);
  if (!smallWhole(rows, 3 * w)) return false;
  thread_local std::vector<float> scratch;
  scratch.resize(w - 2);
  wholeResponses(rows, width, scratch.data());
  tally.addWhole(scratch.data(), scratch.size());
  return true;
}

}  // namespace

template <typename T>
void MeasureRowsInto(const T *const rows[], int count, const std::uint8_t *mask, int width,
                     const NoiseSampling &sampling, ResponseTally *const tallies[],
                     NoiseFigures out[], std::vector<double> &responses) {
  // The bands' updates interleaved, each chain as it would run alone: the
  // divisions of one need not wait for another's.
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t middle = static_cast<std::size_t>(sampling.across / 2) * w;
  const T *centre[kRowsAtOnce];
  for (int j = 0; j < kRowsAtOnce; ++j) centre[j] = rows[std::min(j, count - 1)] + middle;
  const std::uint8_t *centreMask = mask + middle;
  double valid = 0, mean[kRowsAtOnce] = {}, squares[kRowsAtOnce] = {};
  for (int x = 0; x < width; ++x)
    if (centreMask[x] != 0) {
      valid += 1;
      for (int j = 0; j < kRowsAtOnce; ++j) {
        const double v = centre[j][x];
        const double delta = v - mean[j];
        mean[j] += delta / valid;
        squares[j] += delta * (v - mean[j]);
      }
    }
  const std::size_t rowsSize = static_cast<std::size_t>(sampling.across) * w;
  const bool allValid = std::find(mask, mask + rowsSize, std::uint8_t{0}) == mask + rowsSize;
  for (int j = 0; j < count; ++j) {
    out[j] = NoiseFigures{};
    out[j].count = valid;
    out[j].mean = mean[j];
    out[j].squares = squares[j];
    if (fastResponses(rows[j], width, sampling, allValid, *tallies[j])) continue;
    responses.clear();
    responsesOf(rows[j], mask, width, sampling, responses);
    tallies[j]->add(responses);
  }
}

template void MeasureRowsInto<float>(const float *const[], int, const std::uint8_t *, int,
                                     const NoiseSampling &, ResponseTally *const[], NoiseFigures[],
                                     std::vector<double> &);
template void MeasureRowsInto<double>(const double *const[], int, const std::uint8_t *, int,
                                      const NoiseSampling &, ResponseTally *const[], NoiseFigures[],
                                      std::vector<double> &);

// The table is made on first use, on the thread that counts: a run makes a
// tally a band, and making them all at once was a serial pass of its own.
ResponseTally::ResponseTally(std::atomic<std::int64_t> *room) : room_(room) {}

void ResponseTally::add(const std::vector<double> &responses) {
  take(responses.data(), responses.size());
}

void ResponseTally::addWhole(const float *responses, std::size_t count) { take(responses, count); }

template <typename R>
void ResponseTally::take(const R *responses, std::size_t count) {
  if (spilled()) return;
  std::vector<double> others;
  {
    // One lock a call (a row's responses), not an atomic add a response.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (table_.empty()) table_.assign(2 * kSpan + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const double r = responses[i];
      // A conversion, not floor(), which is a call on plain x86-64.
      if (r >= -kSpan && r <= kSpan) {
        const int whole = static_cast<int>(r);
        if (static_cast<double>(whole) == r) {
          ++table_[static_cast<std::size_t>(whole + kSpan)];
          continue;
        }
      }
      if (std::isnan(r)) {
        unmeasured_ = true;
        continue;
      }
      others.push_back(r);
    }
  }
  if (others.empty()) return;
  const auto n = static_cast<std::int64_t>(others.size());
  if (room_->fetch_sub(n, std::memory_order_relaxed) < n) {
    room_->fetch_add(n, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(mutex_);
    spilled_.store(true, std::memory_order_relaxed);
    room_->fetch_add(static_cast<std::int64_t>(others_.size()), std::memory_order_relaxed);
    std::vector<double>().swap(others_);
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (spilled()) {
    room_->fetch_add(n, std::memory_order_relaxed);
    return;
  }
  others_.insert(others_.end(), others.begin(), others.end());
}

double ResponseTally::level() {
  if (unmeasured_) return NAN;
  if (table_.empty()) table_.assign(2 * kSpan + 1, 0);
  std::int64_t count = static_cast<std::int64_t>(others_.size());
  for (const std::uint32_t c : table_) count += c;
  if (count == 0) return NAN;
  std::sort(others_.begin(), others_.end());
  // The responses in ascending order: the kept values merged with the table's.
  std::size_t o = 0;
  int bin = 0;
  std::uint32_t used = 0;
  const auto nextResponse = [&]() {
    while (bin < static_cast<int>(table_.size()) && used == table_[static_cast<std::size_t>(bin)]) {
      ++bin;
      used = 0;
    }
    const double fromTable = bin < static_cast<int>(table_.size()) ? bin - kSpan : INFINITY;
    if (o < others_.size() && others_[o] < fromTable) return others_[o++];
    ++used;
    return fromTable;
  };
  const double centre = medianOfSorted(count, nextResponse);
  if (!std::isfinite(centre)) return NAN;

  // The distances from the centre in ascending order: the table walked out
  // from the centre on both sides, merged with the kept values' distances.
  std::vector<double> far(others_.size());
  for (std::size_t i = 0; i < others_.size(); ++i) far[i] = std::abs(others_[i] - centre);
  std::sort(far.begin(), far.end());
  const int last = static_cast<int>(table_.size()) - 1;
  const double below = std::floor(centre);
  int down = below < -kSpan ? -1 : below > kSpan ? last : static_cast<int>(below) + kSpan;
  int up = down + 1;
  std::uint32_t usedDown = 0, usedUp = 0;
  std::size_t f = 0;
  const auto nextDistance = [&]() {
    while (down >= 0 && usedDown == table_[static_cast<std::size_t>(down)]) {
      --down;
      usedDown = 0;
    }
    while (up <= last && usedUp == table_[static_cast<std::size_t>(up)]) {
      ++up;
      usedUp = 0;
    }
    const double d = down >= 0 ? std::abs((down - kSpan) - centre) : INFINITY;
    const double u = up <= last ? std::abs((up - kSpan) - centre) : INFINITY;
    const double k = f < far.size() ? far[f] : INFINITY;
    if (k < d && k < u) return far[f++];
    if (d <= u) {
      ++usedDown;
      return d;
    }
    ++usedUp;
    return u;
  };
  return 1.4826 * medianOfSorted(count, nextDistance);
}

void Accumulate(NoiseFigures &total, const NoiseFigures &next) {
  if (next.count > 0) {
    if (total.count == 0) {
      total.count = next.count;
      total.mean = next.mean;
      total.squares = next.squares;
    } else {
      const double count = total.count + next.count;
      const double delta = next.mean - total.mean;
      total.mean += delta * (next.count / count);
      total.squares += next.squares + delta * delta * (total.count * next.count / count);
      total.count = count;
    }
  }
  total.responses.insert(total.responses.end(), next.responses.begin(), next.responses.end());
}

double NoiseLevel(std::vector<double> &d) {
  // Samples so large that the mask overflows give infinite or NaN responses,
  // from which no level can be told (and NaN would break the ordering).
  if (d.empty() || std::any_of(d.begin(), d.end(), [](double x) { return std::isnan(x); }))
    return NAN;
  const auto median = [](std::vector<double> &v) {
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    double m = *middle;
    if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), middle)) / 2;
    return m;
  };
  const double centre = median(d);
  if (!std::isfinite(centre)) return NAN;
  for (double &x : d) x = std::abs(x - centre);
  return 1.4826 * median(d);
}

double SignalToNoise(NoiseFigures &total, const NoiseSampling &sampling) {
  return SignalToNoise(total, NoiseLevel(total.responses), sampling);
}

double SignalToNoise(const NoiseFigures &total, double noiseLevel, const NoiseSampling &sampling) {
  // The response's deviation to white noise: 6 sigma for the 3 x 3 mask,
  // sqrt(6) sigma for a row's second difference.
  const double noise = noiseLevel / (sampling.across == 3 ? 6.0 : std::sqrt(6.0));
  const double spread = total.count > 0 ? std::sqrt(total.squares / total.count) : NAN;
  return std::isnan(noise) ? NAN : (noise > 0 ? spread / noise : INFINITY);
}

BandStats StatsOfLevels(const std::int64_t counts[256], double sum, std::int64_t validPixels,
                        const std::optional<Range> &range) {
  const auto valueAt = [&](double fraction) {
    // The level of the sample of rank ceil(fraction * count), from 1.
    const auto rank = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(fraction * static_cast<double>(validPixels))));
    std::int64_t seen = 0;
    int level = 0;
    while (level < 255 && seen + counts[level] < rank) seen += counts[level++];
    if (!range || !(range->high > range->low)) return range ? range->low : 0.0;
    return range->low + level * (range->high - range->low) / 255.0;
  };
  BandStats st;
  st.mean = sum / static_cast<double>(validPixels);
  st.p5 = valueAt(0.05);
  st.p95 = valueAt(0.95);
  st.levels =
      static_cast<int>(std::count_if(counts, counts + 256, [](std::int64_t c) { return c > 0; }));
  return st;
}

}  // namespace corvane::run
