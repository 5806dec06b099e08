// A run put together from pieces, as a cluster's workers make them (rows cut
// anywhere, bands read in blocks, only the bands left measured), against
// Select on the same source: the same plan, ranges, statistics, fingerprint,
// record and selection, or the same refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run/corvane_run.h"
#include "run/plan.h"

namespace {

namespace run = corvane::run;
using corvane::Method;

// Bands that mix two smooth patterns, with a little noise; one band of noise
// alone, one constant band, and (below) no data, NaN and infinities.
template <typename T>
std::vector<T> scene(int bands, int height, int width, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 3);
  std::vector<T> v(static_cast<std::size_t>(bands) * height * width);
  for (int b = 0; b < bands; ++b)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double a = std::sin(x / 3.0) + y / 10.0, c = std::cos(y / 4.0) * x / 9.0;
        double s = 1000 + 300 * (b * a + (bands - b) * c) / bands + noise(random);
        if (b == 1) s = 1000 + 80 * noise(random);  // noise alone
        if (b == 4) s = 1234;                       // constant
        v[(static_cast<std::size_t>(b) * height + y) * width + x] = static_cast<T>(s);
      }
  return v;
}

template <typename T>
run::ArrayView viewOf(const std::vector<T> &v, run::SampleType type, int bands, int height,
                      int width) {
  run::ArrayView view;
  view.data = v.data();
  view.type = type;
  view.bands = bands;
  view.height = height;
  view.width = width;
  view.columnStride = sizeof(T);
  view.rowStride = static_cast<std::int64_t>(sizeof(T)) * width;
  view.bandStride = view.rowStride * height;
  return view;
}

std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }

// The run from its pieces: rows cut at `cuts`, bands quantised `block` at a
// time, the bands left (or every band read) measured, the rest SelectMeasured.
run::Outcome inPieces(const run::SampleSource &source, const run::Request &request,
                      const std::vector<int> &cuts, int block, bool measureAll) {
  run::SourceDescription d;
  d.width = source.width();
  d.height = source.height();
  d.bands = source.bands();
  d.unit = source.unit();
  d.facts = source.facts();
  const std::vector<int> kept = run::KeptBands(d, request);
  std::vector<run::BandInfo> info = d.bands;
  run::ApplyNodata(info, request.nodata);
  std::vector<run::BandRead> read;
  for (int k : kept)
    read.push_back(
        {info[static_cast<std::size_t>(k)].number, info[static_cast<std::size_t>(k)].nodata});

  std::vector<run::RowsMeasured> rows;
  int y = 0;
  for (int c : cuts) {
    rows.push_back(run::MeasureRowsOf(source, read, y, c));
    y += c;
  }
  std::vector<const run::RowsMeasured *> pieces;
  for (const auto &r : rows) pieces.push_back(&r);
  const run::RowsCombined all = run::CombineRows(pieces, request.scaling);

  run::MeasuredRun m;
  m.source = d;
  m.validPixels = all.validPixels;
  m.notFinite = all.notFinite;
  m.fingerprint = all.fingerprint;
  std::vector<run::BandsQuantized> blocks;
  for (std::size_t first = 0; first < read.size(); first += static_cast<std::size_t>(block)) {
    const std::size_t end = std::min(read.size(), first + static_cast<std::size_t>(block));
    blocks.push_back(run::QuantizeBandsOf(
        source, {read.begin() + first, read.begin() + end}, request.scaling,
        {all.ranges.begin() + first, all.ranges.begin() + end},
        {all.sums.begin() + first, all.sums.begin() + end}, all.valid, all.validPixels));
    for (std::size_t k = 0; k < end - first; ++k) {
      m.ranges.push_back(blocks.back().ranges[k]);
      m.stats.push_back(blocks.back().stats.empty()
                            ? std::nullopt
                            : std::optional<run::BandStats>(blocks.back().stats[k]));
    }
  }
  std::vector<int> left;
  if (measureAll) {
    for (std::size_t k = 0; k < read.size(); ++k) left.push_back(static_cast<int>(k));
  } else {
    left = run::BandsToMeasure(m, request);
  }
  std::vector<corvane::BandSamples> samples;
  for (int k : left) {
    const auto &b = blocks[static_cast<std::size_t>(k / block)];
    samples.push_back(
        {b.block.data() + static_cast<std::int64_t>(k % block) * b.validPixels, b.validPixels});
  }
  m.measured = corvane::MeasureBands(samples, request.method);
  return run::SelectMeasured(m, request);
}

void expectSameOutcome(const run::Outcome &got, const run::Outcome &want) {
  ASSERT_EQ(got.plan.bands.size(), want.plan.bands.size());
  for (std::size_t b = 0; b < want.plan.bands.size(); ++b) {
    SCOPED_TRACE("band " + std::to_string(b + 1));
    const run::PlannedBand &g = got.plan.bands[b], &w = want.plan.bands[b];
    EXPECT_EQ(g.status, w.status);
    ASSERT_EQ(g.range.has_value(), w.range.has_value());
    if (w.range) {
      EXPECT_EQ(bitsOf(g.range->low), bitsOf(w.range->low));
      EXPECT_EQ(bitsOf(g.range->high), bitsOf(w.range->high));
    }
    ASSERT_EQ(g.stats.has_value(), w.stats.has_value());
    if (w.stats) {
      EXPECT_EQ(bitsOf(g.stats->mean), bitsOf(w.stats->mean));
      EXPECT_EQ(bitsOf(g.stats->p5), bitsOf(w.stats->p5));
      EXPECT_EQ(bitsOf(g.stats->p95), bitsOf(w.stats->p95));
      EXPECT_EQ(bitsOf(g.stats->snr), bitsOf(w.stats->snr));
      EXPECT_EQ(g.stats->levels, w.stats->levels);
    }
  }
  EXPECT_EQ(got.validPixels, want.validPixels);
  EXPECT_EQ(got.screenStoodBack, want.screenStoodBack);
  ASSERT_EQ(got.s.distances.matrix.size(), want.s.distances.matrix.size());
  EXPECT_EQ(std::memcmp(got.s.distances.matrix.data(), want.s.distances.matrix.data(),
                        want.s.distances.matrix.size() * sizeof(float)),
            0);
  std::vector<std::string> gotNotes, wantNotes;
  for (const auto &n : got.notes) gotNotes.push_back(n.text);
  for (const auto &n : want.notes) wantNotes.push_back(n.text);
  EXPECT_EQ(gotNotes, wantNotes);
  // The record whole (fingerprint, statuses, ratios, levels, clusters) but for its date.
  run::RunRecord a = got.record, b = want.record;
  a.date = b.date = "";
  EXPECT_EQ(run::RecordText(a), run::RecordText(b));
}

TEST(Pieces, ARunMadeOfPiecesIsSelectsRun) {
  const int B = 8, H = 23, W = 17;
  std::vector<std::uint16_t> u16 = scene<std::uint16_t>(B, H, W, 3);
  for (std::size_t p = 0; p < u16.size(); p += 97) u16[p] = 0;  // no data, in every band
  std::vector<double> f64 = scene<double>(B, H, W, 4);
  f64[5 * H * W + 40] = NAN;
  f64[6 * H * W + 41] = INFINITY;
  // A table: one long row, which the source reads a group of bands at a time.
  const int T = 200000;
  std::vector<double> table = scene<double>(6, 1, T, 5);

  const run::ArraySource cube(viewOf(u16, run::SampleType::kUInt16, B, H, W), 1);
  const run::ArraySource floats(viewOf(f64, run::SampleType::kFloat64, B, H, W), 1);
  const run::ArraySource rows(viewOf(table, run::SampleType::kFloat64, 6, 1, T), 1);
  const struct Case {
    const char *name;
    const run::SampleSource *source;
    Method method;
    corvane::Levels levels;
    const char *scale;
    std::optional<double> nodata;
    const char *exclude;
    run::NoisyScreen::Mode noisy;
    std::vector<int> cuts;
    int block;
    bool screened;
  } cases[] = {
      {"defaults, no data",
       &cube,
       Method::kMutualInformation,
       {4, 2},
       "band",
       0.0,
       "",
       run::NoisyScreen::Mode::kDefault,
       {5, 1, 9, 8},
       3,
       true},
      {"global, excluded",
       &cube,
       Method::kMutualInformation,
       {4, 2},
       "global",
       0.0,
       "3",
       run::NoisyScreen::Mode::kOn,
       {23},
       2,
       true},
      {"clip, method 2",
       &cube,
       Method::kDivergence,
       {4, 2},
       "clip:5-95",
       0.0,
       "",
       run::NoisyScreen::Mode::kDefault,
       {2, 2, 19},
       4,
       false},
      {"doubles with NaN",
       &floats,
       Method::kMutualInformation,
       {4, 3},
       "clip:1-99",
       {},
       "8",
       run::NoisyScreen::Mode::kOn,
       {7, 16},
       5,
       true},
      {"a table of doubles",
       &rows,
       Method::kMutualInformation,
       {3, 2},
       "band",
       {},
       "",
       run::NoisyScreen::Mode::kDefault,
       {1},
       2,
       true},
  };
  for (const Case &c : cases)
    for (bool measureAll : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (measureAll ? ", every band measured" : ""));
      run::Request request;
      request.method = c.method;
      request.levels = c.levels;
      request.scaling = run::ParseScaling(c.scale, "scale");
      request.nodata = c.nodata;
      if (*c.exclude != '\0') run::ParseExclusions(c.exclude, request.exclude, "exclude");
      request.noisy.mode = c.noisy;
      request.workers = 3;
      const run::Outcome want = run::Select(*c.source, request);
      // The cases hold to their purpose: the noisy band left out where the screen is on.
      EXPECT_EQ(want.plan.bands[1].status.starts_with("excluded: low signal"), c.screened);
      expectSameOutcome(inPieces(*c.source, request, c.cuts, c.block, measureAll), want);
    }
}

// A source that counts the reads of its readers: where a read decodes
// blocks that hold every band, each read costs the whole of its rows.
class CountedReads : public run::SampleSource {
 public:
  explicit CountedReads(const run::SampleSource &source) : source_(source) {}
  int width() const override { return source_.width(); }
  int height() const override { return source_.height(); }
  int bandCount() const override { return source_.bandCount(); }
  bool exactAsFloat() const override { return source_.exactAsFloat(); }
  run::ReadLayout layout(std::size_t sampleBytes) const override {
    run::ReadLayout l = source_.layout(sampleBytes);
    l.decodes = true;
    return l;
  }
  std::vector<run::BandInfo> bands() const override { return source_.bands(); }
  std::unique_ptr<run::RowReader> reader() const override {
    return std::make_unique<Counting>(source_.reader(), reads_);
  }
  std::int64_t reads() const { return reads_; }

 private:
  class Counting : public run::RowReader {
   public:
    Counting(std::unique_ptr<run::RowReader> reader, std::atomic<std::int64_t> &reads)
        : reader_(std::move(reader)), reads_(reads) {}
    void read(int y, int rows, const std::vector<int> &numbers, float *out) override {
      ++reads_;
      reader_->read(y, rows, numbers, out);
    }
    void read(int y, int rows, const std::vector<int> &numbers, double *out) override {
      ++reads_;
      reader_->read(y, rows, numbers, out);
    }

   private:
    std::unique_ptr<run::RowReader> reader_;
    std::atomic<std::int64_t> &reads_;
  };
  const run::SampleSource &source_;
  mutable std::atomic<std::int64_t> reads_{0};
};

TEST(Pieces, BandsWhoseNoiseTalliesGiveUpAreMeasuredAgainFromTheirRows) {
  // Fractional samples: the tallies keep every response as a value, and 16
  // bands of 700 x 700 give more of them than a run keeps (a block of all 16
  // bands spills too), so some bands' noise is measured again from their rows.
  const int B = 16, H = 700, W = 700;
  const std::vector<float> samples = scene<float>(B, H, W, 6);
  const run::ArraySource source(viewOf(samples, run::SampleType::kFloat32, B, H, W), 1);
  run::Request request;
  request.levels = {3, 2};
  request.workers = 3;
  const run::Outcome want = run::Select(source, request);
  expectSameOutcome(inPieces(source, request, {350, 350}, B, false), want);

  // Read again a group of bands and many triples a read: a band and a
  // triple at a time, a cube of tiles that hold every band had each tile
  // decoded once for every band and triple (minutes instead of seconds).
  // Whole samples of the same layout spill nothing: the reads beyond theirs
  // are the rows read again, at most one a band.
  std::vector<float> whole = samples;
  for (float &v : whole) v = std::round(v);
  const run::ArraySource wholeSource(viewOf(whole, run::SampleType::kFloat32, B, H, W), 1);
  const CountedReads spilling(source), spillingNot(wholeSource);
  run::Select(spilling, request);
  run::Select(spillingNot, request);
  EXPECT_LE(spilling.reads() - spillingNot.reads(), B)
      << spilling.reads() << " reads with tallies that give up, " << spillingNot.reads()
      << " without";

  // Clip scaling sorts the fractional samples of each band (and counts the
  // whole ones in tables, a pass): sorted bands are read together, several a
  // read, not one read (and a decoding of every block) a band.
  const CountedReads clipped(source), tabled(wholeSource);
  run::Request clip = request;
  clip.scaling = run::ParseScaling("clip:2-98", "scale");
  run::Select(clipped, clip);
  run::Select(tabled, clip);
  EXPECT_LE(clipped.reads() - tabled.reads(), B / 4)
      << clipped.reads() << " reads of fractional samples, " << tabled.reads() << " of whole ones";
}

TEST(Pieces, ABlockRefusesAValidCountItsMaskDoesNotHold) {
  // The block is sized by the count: a wrong one would have the scaling
  // write past it (or leave samples unwritten).
  const int B = 3, H = 4, W = 5;
  const std::vector<std::uint16_t> v = scene<std::uint16_t>(B, H, W, 9);
  const run::ArraySource cube(viewOf(v, run::SampleType::kUInt16, B, H, W), 1);
  const std::vector<run::BandRead> read = {{1, {}}, {3, {}}};
  const std::vector<std::optional<run::Range>> ranges = {run::Range{0, 2000}, run::Range{0, 2000}};
  std::vector<std::uint8_t> mask(H * W, 1);
  mask[3] = 0;
  std::vector<std::uint8_t> two = mask;
  two[4] = 2;
  const struct {
    std::vector<std::uint8_t> mask;
    std::int64_t count;
    const char *message;
  } cases[] = {
      {mask, 19, nullptr},
      {mask, 5, "the mask marks 19 valid pixels, not the 5 given"},
      {mask, 20, "the mask marks 19 valid pixels, not the 20 given"},
      {{}, 19, "the mask marks 20 valid pixels, not the 19 given"},
      {two, 19, "values other than 0 and 1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    try {
      const run::BandsQuantized q = run::QuantizeBandsOf(
          cube, read, run::ParseScaling("band", "scale"), ranges, {0, 0}, c.mask, c.count);
      EXPECT_EQ(c.message, nullptr);
      EXPECT_EQ(q.block.size(), 2u * 19u);
    } catch (const corvane::InvalidInput &e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Pieces, APieceRunRefusesWhatSelectRefuses) {
  const int B = 6, H = 12, W = 10;
  std::vector<std::uint16_t> v = scene<std::uint16_t>(B, H, W, 8);
  const run::ArraySource cube(viewOf(v, run::SampleType::kUInt16, B, H, W), 1);
  std::vector<std::uint16_t> empty = v;
  std::fill(empty.begin() + 2 * H * W, empty.begin() + 3 * H * W, std::uint16_t{7});
  const run::ArraySource none(viewOf(empty, run::SampleType::kUInt16, B, H, W), 1);
  const struct {
    const run::SampleSource *source;
    int kini;
    std::optional<double> nodata;
  } cases[] = {
      {&cube, 4, {}},   // the constant and the noisy band leave 4 to cluster
      {&none, 2, 7.0},  // band 3 holds no data anywhere
  };
  for (const auto &c : cases) {
    run::Request request;
    request.levels = {c.kini, 2};
    request.nodata = c.nodata;
    request.noisy.mode = run::NoisyScreen::Mode::kOn;
    std::string want, got;
    try {
      run::Select(*c.source, request);
    } catch (const corvane::InvalidInput &e) {
      want = e.what();
    }
    try {
      inPieces(*c.source, request, {5, 7}, 2, false);
    } catch (const corvane::InvalidInput &e) {
      got = e.what();
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
