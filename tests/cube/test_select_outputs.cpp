// select's own files read back by NumPy, SciPy and Python's json, and its
// arrays held to the core run here on the band files the same run wrote.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/corvane.h"
#include "run/text.h"
#include "tests/cube/cube_helpers.h"

namespace {

namespace fs = std::filesystem;
using cubetest::EnviCube;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::TempDir;

constexpr char kPython[] = "/usr/bin/python3";

bool havePython() { return ::access(kPython, X_OK) == 0; }

// The width, height and pixels of a binary PGM of maxval 255; comments may
// sit between the header numbers, as the image library writes one.
bool readPgm(const std::string &file, int &width, int &height, std::vector<unsigned char> &pixels) {
  if (file.compare(0, 2, "P5") != 0) return false;
  std::size_t at = 2;
  const auto number = [&](long &value) {
    while (at < file.size() &&
           (std::isspace(static_cast<unsigned char>(file[at])) || file[at] == '#'))
      if (file[at] == '#')
        at = std::min(file.find('\n', at), file.size());
      else
        ++at;
    const std::size_t start = at;
    value = 0;
    while (at < file.size() && std::isdigit(static_cast<unsigned char>(file[at])) && at - start < 9)
      value = value * 10 + (file[at++] - '0');
    return at > start;
  };
  long w = 0, h = 0, maxval = 0;
  if (!number(w) || !number(h) || !number(maxval) || maxval != 255 || at >= file.size())
    return false;
  ++at;  // the one blank before the pixels
  if (file.size() - at != static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  return true;
}

// Values as little-endian bytes, whatever the host.
template <typename T>
void writeLittleEndian(const std::string &path, const T *values, std::size_t count) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, values + i, sizeof bits);
    for (std::size_t b = 0; b < sizeof bits; ++b) bytes += static_cast<char>(bits >> (8 * b));
  }
  testsupport::writeFile(path, bytes);
}

struct Check {
  std::string hdr;
  int method = 1, kini = 10, kfin = 3;
  bool wantReRated = false;
};

struct Seen {
  std::string selectErr, checkerOut;
};

// Runs select with --bands-dir, runs the core on the band files it wrote
// (the 8-bit bands themselves on a cube without no data), and hands select's
// folder and the core's arrays to the Python checker.
void checkSelectOutputs(const Check &c, Seen &seen) {
  TempDir dir;
  const auto run =
      cubetest::runCube({"select", c.hdr, std::to_string(c.method), std::to_string(c.kini),
                         std::to_string(c.kfin), "out", "--bands-dir", "bands",
                         // Every band read clustered on the distances alone, as the core
                         // run here clusters them.
                         "--plain"},
                        dir.path());
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  seen.selectErr = run.err;

  // The kept bands, in order: those bands.csv gives a file.
  std::vector<int> keptNumbers;
  std::vector<unsigned char> block;
  std::int64_t pixels = -1;
  const auto table = cubetest::lines(readFile(dir.file("out/bands.csv")));
  ASSERT_GT(table.size(), 1u);
  for (std::size_t i = 1; i < table.size(); ++i) {
    const auto f = corvane::run::parseCsvLine(table[i]);
    ASSERT_EQ(f.size(), 11u) << table[i];
    if (f[0].empty()) continue;
    int w = 0, h = 0;
    std::vector<unsigned char> band;
    ASSERT_TRUE(readPgm(readFile(dir.file("bands/" + f[0])), w, h, band)) << f[0];
    if (pixels < 0) pixels = std::int64_t{w} * h;
    ASSERT_EQ(std::int64_t{w} * h, pixels) << f[0];
    keptNumbers.push_back(std::stoi(f[1]));
    block.insert(block.end(), band.begin(), band.end());
  }

  corvane::SelectOptions options;
  options.fullTree = true;
  const corvane::ScreenedSelection s = corvane::SelectScreened(
      corvane::ContiguousBands(block.data(), static_cast<int>(keptNumbers.size()), pixels),
      c.method == 1 ? corvane::Method::kMutualInformation : corvane::Method::kDivergence,
      {c.kini, c.kfin}, {}, options);
  writeLittleEndian(dir.file("core_distances.f32"), s.distances.matrix.data(),
                    s.distances.matrix.size());
  // Only a distance that is not a number keeps the tree from one cluster.
  if (!s.clustering.TreeComplete()) {
    EXPECT_TRUE(std::any_of(s.distances.matrix.begin(), s.distances.matrix.end(),
                            [](float d) { return std::isnan(d); }));
  }
  const auto Z = corvane::Linkage(s.clustering);
  writeLittleEndian(dir.file("core_linkage.f64"), Z.empty() ? nullptr : Z.data()->data(),
                    4 * Z.size());
  std::string pairs;
  for (const auto &[a, b] : s.reRated)
    pairs += std::to_string(keptNumbers[static_cast<std::size_t>(a)]) + " " +
             std::to_string(keptNumbers[static_cast<std::size_t>(b)]) + "\n";
  testsupport::writeFile(dir.file("core_rerated.txt"), pairs);

  std::vector<std::string> args = {
      std::string(CORVANE_SOURCE_DIR) + "/tests/cube/check_select_outputs.py",
      "out",
      c.hdr,
      std::to_string(c.method),
      std::to_string(c.kini),
      std::to_string(c.kfin),
      "core_distances.f32",
      "core_linkage.f64",
      "core_rerated.txt"};
  if (c.wantReRated) args.push_back("--re-rated");
  const auto checked = testsupport::runProgram(kPython, args, dir.path());
  if (checked.status == 77) GTEST_SKIP() << checked.out << checked.err;
  ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
  seen.checkerOut = checked.out;
}

// A 30 x 20 cube of 16 bands in three families of alike bands, each band with
// a little noise of its own, and a last band that copies band 4, so that one
// band is folded and K is one less than the kept bands. One dark pixel and
// the rest well above it keep grey level 1, which method 1 bins with 0, empty:
// a copy then has distance 0 to its band.
void writeFamilies(const std::string &raw, const std::string &hdr) {
  EnviCube c;
  c.width = 30;
  c.height = 20;
  c.bands = 16;
  c.type = cubetest::kUint16;
  const auto noise = [](int b, int y, int x) {
    std::uint32_t h = static_cast<std::uint32_t>(b * 7919 + y * 104729 + x * 1299709);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<double>(h % 23);
  };
  for (int b = 0; b < c.bands; ++b)
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const int source = b == 15 ? 3 : b;
        double base;
        if (source < 6)
          base = (x * 37 + y * 11) % 400;
        else if (source < 11)
          base = 3.0 * ((x - 15) * (x - 15) + (y - 10) * (y - 10));
        else
          base = (x * y * 7) % 300 + 40.0 * (y / 5);
        c.samples.push_back(x == 0 && y == 0 ? 0.0
                                             : 50.0 + base * (1.0 + 0.15 * (source % 5)) +
                                                   noise(source, y, x) * (1 + source % 3));
      }
  std::string wavelengths;
  for (int b = 0; b < c.bands; ++b) wavelengths += (b ? ", " : "") + std::to_string(400 + 10 * b);
  c.extraHeader = "wavelength units = nm\nwavelength = {" + wavelengths + "}\n";
  cubetest::writeEnvi(raw, hdr, c);
}

TEST(SelectOutputs, GeneratedCubeOutputsMatchTheCoreAndReadBack) {
  if (!havePython()) GTEST_SKIP() << "no " << kPython;
  TempDir dir;
  writeFamilies(dir.file("families.raw"), dir.file("families.hdr"));
  for (int method : {1, 2}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Seen seen;
    checkSelectOutputs({dir.file("families.hdr"), method, 10, 3}, seen);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_THAT(seen.selectErr,
                HasSubstr(std::string("band 16 (550 nm) ") +
                          (method == 1 ? "is identical to" : "has the same histogram as") +
                          " band 4 (430 nm)"));
    EXPECT_THAT(seen.checkerOut, HasSubstr("checked: 15 bands clustered"));
    // The families give distinct merge heights: fcluster must have had levels to compare.
    EXPECT_THAT(seen.checkerOut, Not(HasSubstr("agreed at 0 levels")));
  }
}

// Every <scene>/<scene>.hdr of the shared data folder.
std::vector<std::string> realCubes() {
  std::vector<std::string> headers;
  const std::string shared = testsupport::sharedDir();
  if (shared.empty()) return headers;
  for (const auto &scene : fs::directory_iterator(fs::path(shared) / "data")) {
    const fs::path hdr = scene.path() / (scene.path().filename().string() + ".hdr");
    if (fs::exists(hdr)) headers.push_back(hdr.string());
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

TEST(SelectOutputs, RealScenesOutputsMatchTheCoreAndReadBack) {
  if (!havePython()) GTEST_SKIP() << "no " << kPython;
  const auto cubes = realCubes();
  if (cubes.empty()) GTEST_SKIP() << "no shared data folder in this clone";
  for (const std::string &hdr : cubes)
    for (int method : {1, 2}) {
      SCOPED_TRACE(hdr + " method " + std::to_string(method));
      Seen seen;
      checkSelectOutputs({hdr, method, 10, 3}, seen);
      if (IsSkipped()) return;
    }
}

// Salinas-A holds band pairs whose histograms agree on every grey level they
// share: method 2 rates them apart, says so, and records them.
TEST(SelectOutputs, SalinasMethodTwoRecordsItsReRatedPairs) {
  if (!havePython()) GTEST_SKIP() << "no " << kPython;
  const std::string shared = testsupport::sharedDir();
  const std::string hdr = shared + "/data/salinas_a/salinas_a.hdr";
  if (shared.empty() || !fs::exists(hdr)) GTEST_SKIP() << "no salinas_a in the shared data folder";
  Seen seen;
  checkSelectOutputs({hdr, 2, 10, 3, true}, seen);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_THAT(seen.selectErr, HasSubstr("rated as far apart as any"));
}

}  // namespace
