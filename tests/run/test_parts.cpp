// The small pieces of the run layer: text fields, percentiles, the scaling's
// edge cases through the quantiser, and which files count as a band folder's
// output.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "run/plan.h"
#include "run/quantize.h"
#include "run/scaling.h"
#include "run/stats.h"
#include "run/text.h"

namespace {

namespace cube = corvane::run;

TEST(CsvFields, AwkwardFieldsSurviveTheRoundTrip) {
  const std::vector<std::string> fields = {"plain", "a, b", "say \"hi\"", "", "two\nlines", ","};
  std::string line = cube::csvLine(fields);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_EQ(cube::parseCsvLine(line), fields);
  EXPECT_EQ(cube::csvLine({"a", "b"}), "a,b\n");
}

TEST(Excerpts, AreShortAndShowControlBytesWithoutCuttingACharacter) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"band_002.pgm", 40, "band_002.pgm"},
      {std::string("a\0b", 3), 40, "a\\0b"},
      {"tab\there\r\n", 40, "tab\\there\\r\\n"},
      {"\x1b[2J\x7f", 40, "\\x1b[2J\\x7f"},
      {std::string(100, '7'), 5, "77777..."},
      // Not in the middle of a two-byte character (U+00E9).
      {"ab\xc3\xa9"
       "cd",
       3, "ab..."},
      {"ab\xc3\xa9"
       "cd",
       4, "ab\xc3\xa9..."},
      // Bytes that are not UTF-8 (a stray continuation, a lead without its
      // continuation, an overlong form) are shown escaped, never passed on.
      {"1\x80"
       "2",
       40, "1\\x802"},
      {"\xc3(", 40, "\\xc3("},
      {"\xc0\xaf", 40, "\\xc0\\xaf"},
      {"\xf0\x9f\x98\x80!", 40, "\xf0\x9f\x98\x80!"},
  };
  for (const auto &c : cases) EXPECT_EQ(cube::excerpt(c.text, c.limit), c.shown) << c.text;
}

TEST(BraceLists, ValuesAreTrimmedAndAnEmptyListHasNone) {
  EXPECT_EQ(cube::splitBraceList("{ 400.5, 410 ,\n 420 }"),
            (std::vector<std::string>{"400.5", "410", "420"}));
  EXPECT_EQ(cube::splitBraceList("{a,,b}"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(cube::splitBraceList("{ }").empty());
}

TEST(Numbers, ShortestRoundTripFormAndStrictParsing) {
  EXPECT_EQ(cube::formatNumber(4.0), "4");
  EXPECT_EQ(cube::formatNumber(0.1), "0.1");
  EXPECT_EQ(cube::formatNumber(0.09843081312410841), "0.09843081312410841");
  EXPECT_EQ(cube::formatNumber(std::optional<double>()), "");
  EXPECT_EQ(cube::parseDouble(" 1.5 "), 1.5);
  EXPECT_FALSE(cube::parseDouble("1.5x"));
  EXPECT_FALSE(cube::parseDouble(""));
  EXPECT_EQ(cube::parseInteger("+12"), 12);
  EXPECT_FALSE(cube::parseInteger("12.0"));
  EXPECT_FALSE(cube::parseInteger("99999999999999999999"));
}

TEST(Percentiles, InterpolateBetweenRanksAndSkipNoData) {
  const cube::ValidSample all{std::nullopt};
  const double two[] = {10, 0};
  auto r = cube::percentileRange(two, 2, all, 25, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->low, 2.5);
  EXPECT_EQ(r->high, 10);

  std::vector<double> ramp;  // 0..100 shuffled, with no-data and NaN mixed in
  for (int i = 0; i <= 100; ++i) ramp.push_back((i * 37) % 101);
  ramp.insert(ramp.begin() + 3, {-1, NAN, -1, INFINITY});
  r = cube::percentileRange(ramp.data(), ramp.size(), cube::ValidSample(-1.0), 10, 90);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->low, 10);
  EXPECT_EQ(r->high, 90);

  const double none[] = {-1, NAN};
  EXPECT_FALSE(cube::percentileRange(none, 2, cube::ValidSample(-1.0), 2, 98));
}

TEST(Percentiles, ClipScalingCountsWholeSamplesToTheRangesSortingGives) {
  // Bands of whole numbers are counted in tables, any other band sorted:
  // either way the same percentiles, over the pixels valid in every band
  // (select) or over each band's own valid samples (split). Bands: few
  // values, many repeats; a wide span; fractions; negative numbers; and
  // no-data (-1) scattered in all but the first.
  constexpr int kBands = 5, kWidth = 61, kHeight = 47;
  const std::size_t pixels = std::size_t{kWidth} * kHeight;
  std::vector<double> samples;
  unsigned state = 11;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 12;
  };
  for (int b = 0; b < kBands; ++b)
    for (std::size_t p = 0; p < pixels; ++p) {
      const double v = b == 0   ? static_cast<double>(next() % 7)
                       : b == 1 ? static_cast<double>(next() % 60000)
                       : b == 2 ? static_cast<double>(next() % 1000) + 0.25
                       : b == 3 ? static_cast<double>(next() % 300) - 150.0
                                : static_cast<double>(next() % 40);
      samples.push_back(b > 0 && next() % 13 == 0 ? -1 : v);
    }
  const cube::Scaling clip{cube::ScaleMode::kClip, 2.5, 97.5};
  for (const cube::SampleType type : {cube::SampleType::kFloat32, cube::SampleType::kFloat64}) {
    SCOPED_TRACE(type == cube::SampleType::kFloat32 ? "float32" : "float64");
    std::vector<float> floats(samples.begin(), samples.end());
    const bool single = type == cube::SampleType::kFloat32;
    const std::int64_t size = single ? 4 : 8;
    cube::ArrayView view;
    view.data = single ? static_cast<const void *>(floats.data()) : samples.data();
    view.type = type;
    view.bands = kBands;
    view.height = kHeight;
    view.width = kWidth;
    view.bandStride = static_cast<std::int64_t>(pixels) * size;
    view.rowStride = kWidth * size;
    view.columnStride = size;
    const cube::ArraySource source(view, 3);
    std::vector<cube::BandInfo> bands = source.bands();
    cube::ApplyNodata(bands, -1.0);
    std::vector<std::string> warnings;
    const cube::BandPlan plan =
        cube::PlanBands(bands, "", {}, "the array", cube::Names{}, warnings);
    for (const auto taken : {cube::PixelsTaken::kValidInAll, cube::PixelsTaken::kEvery}) {
      cube::QuantizeOptions options;
      options.taken = taken;
      const cube::QuantizedBands q = cube::Quantize(source, plan, clip, options);
      for (int b = 0; b < kBands; ++b) {
        SCOPED_TRACE("band " + std::to_string(b + 1));
        std::vector<double> band(samples.begin() + static_cast<std::ptrdiff_t>(b * pixels),
                                 samples.begin() + static_cast<std::ptrdiff_t>((b + 1) * pixels));
        if (taken == cube::PixelsTaken::kValidInAll)
          for (std::size_t p = 0; p < pixels; ++p)
            for (int o = 0; o < kBands; ++o)
              if (samples[static_cast<std::size_t>(o) * pixels + p] == -1) band[p] = -1;
        const auto want = cube::percentileRange(band.data(), band.size(), cube::ValidSample(-1.0),
                                                clip.lowPercent, clip.highPercent);
        ASSERT_TRUE(want && q.ranges[static_cast<std::size_t>(b)]);
        EXPECT_EQ(q.ranges[static_cast<std::size_t>(b)]->low, want->low);
        EXPECT_EQ(q.ranges[static_cast<std::size_t>(b)]->high, want->high);
      }
    }
  }
}

TEST(Scaling, NonFiniteSamplesAreNoDataAndEmptyRangesAreBlack) {
  // Two bands of one row: one with infinities and NaN among its samples, one
  // constant, which has a range of no width.
  const double samples[] = {INFINITY, 0, 5, -INFINITY, NAN, 10, 7, 7, 7, 7, 7, 7};
  cube::ArrayView view;
  view.data = samples;
  view.type = cube::SampleType::kFloat64;
  view.bands = 2;
  view.height = 1;
  view.width = 6;
  view.bandStride = 6 * sizeof(double);
  view.rowStride = 6 * sizeof(double);
  view.columnStride = sizeof(double);
  const cube::ArraySource source(view, 1);
  std::vector<std::string> warnings;
  const cube::BandPlan plan =
      cube::PlanBands(source.bands(), "", {}, "the array", cube::Names{}, warnings);
  cube::QuantizeOptions every;
  every.taken = cube::PixelsTaken::kEvery;
  const cube::QuantizedBands q = cube::Quantize(source, plan, {}, every);
  ASSERT_TRUE(q.ranges[0]);
  EXPECT_EQ(q.ranges[0]->low, 0);
  EXPECT_EQ(q.ranges[0]->high, 10);
  EXPECT_EQ(q.notFinite, 3);
  EXPECT_EQ(std::vector<unsigned char>(q.block.begin(), q.block.end()),
            (std::vector<unsigned char>{0, 0, 128, 0, 0, 255, 0, 0, 0, 0, 0, 0}));
  // Over the pixels valid in both bands, three are left.
  const cube::QuantizedBands valid = cube::Quantize(source, plan, {}, {});
  EXPECT_EQ(valid.validPixels, 3);
  EXPECT_EQ(std::vector<unsigned char>(valid.block.begin(), valid.block.end()),
            (std::vector<unsigned char>{0, 128, 255, 0, 0, 0}));
}

TEST(Scaling, LevelTablesGiveTheDividedLevelOfEveryWholeSample) {
  // Ranges of every kind of width, with the edges of each level where the
  // division rounds: the table is filled in runs, so a wrong run edge
  // shows as one sample off.
  const cube::Range ranges[] = {{0, 65535}, {-7, 1000}, {3, 4},
                                {0, 255},   {100, 357}, {-32768, 32767}};
  for (const cube::Range &r : ranges) {
    const cube::LevelTable table = cube::LevelTable::For(r);
    for (double x = r.low - 2; x <= r.high + 2; ++x)
      ASSERT_EQ(table.of(x, r), cube::scaleSample(x, r.low, r.high))
          << "sample " << x << " over " << r.low << ".." << r.high;
  }
}

TEST(BandFolder, OnlyWhatSplitAndSelectWriteIsTheirs) {
  const struct {
    const char *name;
    bool ours;
  } cases[] = {
      {"band_001.pgm", true},
      {"band_1234.pgm", true},
      {"bands.csv", true},
      {"selection.csv", true},
      {"clusters_posi_05outof120.fenmar", true},
      {"clusters_name_12outof7.fendor", true},
      {"band_01.pgm", false},
      {"band_001.pgm.bak", false},
      {"notes.txt", false},
      {"clusters_posi_05outof120.txt", false},
  };
  for (const auto &c : cases) EXPECT_EQ(cube::isBandFolderOutput(c.name), c.ours) << c.name;
  EXPECT_EQ(cube::bandFileName(7), "band_007.pgm");
  EXPECT_EQ(cube::bandFileName(1234), "band_1234.pgm");
}

}  // namespace

// The noise level from a tally of responses (a table of small whole numbers
// and the rest kept aside) must be NoiseLevel's over the same responses, to
// the bit, whatever the mix, the order they came in and the count's parity.
TEST(ResponseTally, GivesNoiseLevelToTheBit) {
  constexpr double span = corvane::run::ResponseTally::kSpan;
  struct Case {
    const char *what;
    std::vector<double> responses;
  };
  std::vector<Case> cases = {
      {"one response", {7}},
      {"an even count", {-3, 5, 5, 9}},
      {"whole numbers and fractions", {-2.5, 0, 0, 1, 1.25, 3, 4, -7}},
      {"beyond the table on both sides", {-span - 3, -span, span, span + 1, 2, 2, 0}},
      {"a centre beyond the table", {span + 10, span + 20, span + 30, 0.5, -1}},
      {"a centre far below it", {-1e9, -2e9, -3e9, 0, 1}},
      {"signed zeros", {-0.0, 0.0, 0.0, 1, -1}},
      // Samples near the largest double overflow the mask: no level, and no
      // NaN handed to a sort.
      {"a NaN response", {1, NAN, 2, 3, 0.5}},
      {"a centre at infinity", {INFINITY, INFINITY, INFINITY, 0.5, 1}},
      {"infinities on both sides", {-INFINITY, 0.5, 1, 2, INFINITY}},
  };
  Case noisy{"a spread of many values", {}};
  unsigned state = 5;
  for (int i = 0; i < 5001; ++i) {
    state = state * 1664525u + 1013904223u;
    const double r = static_cast<double>(static_cast<int>(state >> 16) % 20000 - 10000);
    noisy.responses.push_back(i % 7 == 0 ? r / 3 : r);
  }
  cases.push_back(noisy);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> reference = c.responses;
    const double expected = corvane::run::NoiseLevel(reference);
    std::atomic<std::int64_t> room{1 << 20};
    corvane::run::ResponseTally tally(&room);
    // In two pieces, the later first, as threads may hand them in.
    const auto middle = c.responses.begin() + static_cast<std::ptrdiff_t>(c.responses.size() / 2);
    tally.add(std::vector<double>(middle, c.responses.end()));
    tally.add(std::vector<double>(c.responses.begin(), middle));
    ASSERT_FALSE(tally.spilled());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(tally.level()), std::bit_cast<std::uint64_t>(expected))
        << tally.level() << " against " << expected;
  }
  // Kept values beyond the room spill the tally, and give the room back.
  std::atomic<std::int64_t> room{3};
  corvane::run::ResponseTally tally(&room);
  tally.add({0.5, 1.5});
  EXPECT_FALSE(tally.spilled());
  tally.add({2.5, 3.5, 4});
  EXPECT_TRUE(tally.spilled());
  EXPECT_EQ(room.load(), 3);
}
