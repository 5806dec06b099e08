// The 16-bit joint tables cell by cell against the straightforward joint
// histogram, on every drain path: the same non-empty counts in ascending cell
// order, each table left zero for the next pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"
#include "measures/entropy_sum.h"
#include "measures/pair_tables.h"
#include "tests/support/reference.h"
#include "tests/support/test_support.h"

namespace {

using kernels::DrainPath;

// Fixture for the joint table tests. The drain path limit is set through a free function and not
// on an object, so a test that lowers it also affects whatever runs afterwards; the fixture lifts
// it again after each test.
class JointTables16Test : public testsupport::ImageTableTest {
 protected:
  void TearDown() override {
    // Needed even though the path loops end on kAvx512: a failed ASSERT returns from the test
    // early and would leave a lower limit in force.
    kernels::LimitDrainPath(DrainPath::kAvx512);
    testsupport::ImageTableTest::TearDown();
  }
  // Builds the level set of a band from the number of pixels at each of the 256 values, the form
  // that Drain and Measure take.
  static kernels::LevelSet levelsOf(const std::vector<std::uint8_t> &band) {
    std::int64_t counts[256] = {};
    for (std::uint8_t v : band) ++counts[v];
    return kernels::LevelSet::From(counts);
  }
};

TEST_F(JointTables16Test, DrainsTheReferenceCountsCellByCellOnEveryPath) {
  // Pieces need not divide the image: 37 x 29 is 1073 pixels, so the last call gets 2. A piece of
  // 1 << 20 puts the whole image in one call. The largest case has 62,500 pixels, so even a single
  // cell holding all of them would fit an unsigned 16-bit count.
  const struct {
    const char *name;
    int w, h;
    int low, spread;  // second bands drawn from low .. low + spread - 1
    int piece;        // pixels a call
  } cases[] = {{"one pixel", 1, 1, 0, 256, 1},
               {"odd size in pieces of 7", 37, 29, 0, 256, 7},
               {"narrow high levels", 101, 3, 230, 20, 13},
               {"a level per block edge", 64, 33, 31, 3, 1 << 20},
               {"many pixels, few cells", 250, 250, 100, 2, 4099}};
  std::mt19937 random(41);
  for (const auto &c : cases) {
    const int P = c.w * c.h;
    // Band 0 is the first of every pair and bands 1 to 4 are the second ones, one for each table.
    // A kMaxTables above 4 would need more bands here and a longer `second` below.
    std::vector<std::vector<std::uint8_t>> bands(5, std::vector<std::uint8_t>(P));
    for (int k = 0; k < P; ++k) {
      bands[0][k] = static_cast<std::uint8_t>(random() % 256);
      for (int b = 1; b < 5; ++b)
        bands[b][k] = static_cast<std::uint8_t>(c.low + static_cast<int>(random() % c.spread));
    }
    std::vector<int> ims;
    for (const auto &b : bands) ims.push_back(grey(c.w, c.h, std::vector<int>(b.begin(), b.end())));
    for (const DrainPath path : {DrainPath::kScalar, DrainPath::kAvx2, DrainPath::kAvx512}) {
      kernels::LimitDrainPath(path);
      // If the limit does not yield the path asked for, the run would only repeat another path
      // under the wrong label, so it is skipped.
      if (kernels::ActiveDrainPath() != path) continue;
      for (int tables = 1; tables <= kernels::JointTables16::kMaxTables; ++tables) {
        SCOPED_TRACE(std::string(c.name) + ", path " + std::to_string(static_cast<int>(path)) +
                     ", " + std::to_string(tables) + " tables");
        kernels::JointTables16 joint(tables);
        // Twice: the first drain must leave every table zero.
        for (int again = 0; again < 2; ++again) {
          // Counts must add up over the calls; only after the last piece are the tables drained.
          for (int x = 0; x < P; x += c.piece) {
            const std::uint8_t *second[4];
            for (int k = 0; k < tables; ++k) second[k] = bands[1 + k].data() + x;
            joint.Add(bands[0].data() + x, second, tables, std::min(c.piece, P - x));
          }
          for (int k = 0; k < tables; ++k) {
            std::vector<int> want;
            // The reference gives every cell, zeros included. Dropping the zeros keeps the
            // ascending cell order, so the comparison checks order as well as counts.
            for (int count : reference::joint(ims[0], ims[1 + k]))
              if (count != 0) want.push_back(count);
            std::vector<int> got;
            joint.Drain(k, levelsOf(bands[0]), levelsOf(bands[1 + k]),
                        [&](const std::int32_t *counts, int n) {
                          // Appends, because the counts may arrive in more than one run.
                          got.insert(got.end(), counts, counts + n);
                        });
            EXPECT_EQ(got, want) << "table " << k;
          }
        }
      }
    }
    releaseAll();
  }
}

TEST_F(JointTables16Test, LevelSortedRowsGiveTheReferenceEntropiesInAnyOrderOfCalls) {
  // 70 bands of 53 x 41 pixels, pixel-major with the least slack allowed;
  // groups of every size in turn,
  // small ones before large, so that rows once past a group's last band
  // serve a later group's bands.
  const int w = 53, h = 41, P = w * h, N = 70;
  // Bytes from one pixel to the next: the 70 bands followed by the slack columns, which stay zero
  // from the initial fill.
  const std::int64_t stride = N + kernels::LevelSortedRows::kColumnSlack;
  std::mt19937 random(43);
  std::vector<std::uint8_t> spectra(static_cast<std::size_t>(P * stride), 0);
  std::vector<int> ims;
  std::vector<kernels::LevelSet> levels;
  for (int b = 0; b < N; ++b) {
    std::vector<std::uint8_t> band(P);
    for (int k = 0; k < P; ++k) {
      // Every third band spans all 256 values; the others draw from b to 2b, so band 1 has two
      // levels and band 68 has 69, from 68 to 136. Nothing wraps around in the cast.
      band[k] = static_cast<std::uint8_t>(b % 3 == 0 ? random() : random() % (b + 1) + b);
      spectra[static_cast<std::size_t>(k * stride + b)] = band[k];
    }
    ims.push_back(grey(w, h, std::vector<int>(band.begin(), band.end())));
    levels.push_back(levelsOf(band));
  }
  // One table of terms serves all pairs, since each joint histogram counts the same P pixels.
  const kernels::EntropyTerms terms(static_cast<float>(P), P);
  // Comparing bits is stricter than comparing floats: 0 and -0 count as different, and a result
  // that is off by one rounding fails.
  std::uint32_t (*bitsOf)(float) = [](float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (const DrainPath path : {DrainPath::kScalar, DrainPath::kAvx2, DrainPath::kAvx512}) {
    kernels::LimitDrainPath(path);
    if (kernels::ActiveDrainPath() != path) continue;
    // Shared by all calls on this path, so what one call leaves behind is there for the next.
    kernels::LevelSortedRows rows(P);
    // The groups {5, 6, 64}, {2, 60, 10} and {68, 69, 1} end exactly at band 69, the last one.
    // First bands 0 and 1 each come back with a larger group, and no count may exceed kMaxBands,
    // the size of `got`.
    const struct {
      int first, second, count;
    } calls[] = {{0, 1, 3}, {0, 4, 20}, {5, 6, 64}, {2, 60, 10},
                 {1, 2, 1}, {1, 3, 64}, {68, 69, 1}};
    for (const auto &c : calls) {
      SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", band " +
                   std::to_string(c.first) + " with " + std::to_string(c.count) + " from " +
                   std::to_string(c.second));
      float got[kernels::LevelSortedRows::kMaxBands];
      ASSERT_TRUE(rows.Measure(spectra.data(), stride, c.first, c.second, c.count, levels.data(),
                               terms, got, {}));
      // Entry g belongs to the pair of c.first and band c.second + g.
      for (int g = 0; g < c.count; ++g)
        EXPECT_EQ(bitsOf(got[g]), bitsOf(reference::jointEntropy(ims[c.first], ims[c.second + g])))
            << "band " << c.second + g;
    }
  }
}

}  // namespace
