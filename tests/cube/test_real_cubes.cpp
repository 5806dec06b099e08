// The real scenes of the shared data folder: each ENVI cube, split with the
// default scaling, gives the pixels of the scene's own bands/ folder.
#include <filesystem>

#include "run/text.h"
#include "tests/cube/cube_helpers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

std::vector<fs::path> realCubes() {
  std::vector<fs::path> headers;
  const std::string shared = testsupport::sharedDir();
  if (shared.empty()) return headers;
  for (const auto &scene : fs::directory_iterator(fs::path(shared) / "data")) {
    const fs::path hdr = scene.path() / (scene.path().filename().string() + ".hdr");
    if (fs::exists(hdr) && fs::is_directory(scene.path() / "bands")) headers.push_back(hdr);
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

// "P5\n<w> <h>\n255\n" as the scene's files begin: width and height.
bool plainPgmSize(const std::string &file, int &width, int &height) {
  return std::sscanf(file.c_str(), "P5\n%d %d\n255\n", &width, &height) == 2;
}

TEST(RealCubes, DefaultSplitGivesTheScenesOwnBands) {
  const auto cubes = realCubes();
  if (cubes.empty()) GTEST_SKIP() << "no shared data folder in this clone";
  for (const fs::path &hdr : cubes) {
    const std::string scene = hdr.parent_path().filename().string();
    SCOPED_TRACE(scene);
    testsupport::TempDir dir;
    const auto run = cubetest::runCube({"split", hdr.string(), "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> theirs;
    for (const auto &f : fs::directory_iterator(hdr.parent_path() / "bands"))
      theirs.push_back(f.path().filename().string());
    std::sort(theirs.begin(), theirs.end());
    const auto ours = testsupport::listFiles(dir.file("out"));
    ASSERT_EQ(ours.size(), theirs.size() + 1);  // and bands.csv
    // The ranges split scaled from are the scene's own, to the last digit.
    std::vector<std::string> ourRows, theirRows;
    for (const std::string &line : cubetest::lines(readFile(dir.file("out/bands.csv")))) {
      const auto f = corvane::run::parseCsvLine(line);
      ourRows.push_back(f[1] + "," + f[6] + "," + f[7]);
    }
    for (const std::string &line :
         cubetest::lines(readFile((hdr.parent_path() / "band_stats.csv").string()))) {
      const auto f = corvane::run::parseCsvLine(line);
      theirRows.push_back(f[0] + "," + f[3] + "," + f[4]);
    }
    ASSERT_EQ(ourRows.size(), theirRows.size());
    for (std::size_t i = 1; i < ourRows.size(); ++i) EXPECT_EQ(ourRows[i], theirRows[i]);
    for (std::size_t k = 0; k < theirs.size(); ++k) {
      SCOPED_TRACE(theirs[k]);
      const std::string expected = readFile((hdr.parent_path() / "bands" / theirs[k]).string());
      const std::string got = readFile(dir.file("out/" + ours[k]));
      int w = 0, h = 0;
      ASSERT_TRUE(plainPgmSize(expected, w, h));
      // Same pixels; the headers differ only in the library's comment line.
      EXPECT_EQ(ours[k], cubetest::bandFileNameFor(static_cast<int>(k) + 1));
      ASSERT_GE(got.size(), static_cast<std::size_t>(w) * h);
      EXPECT_EQ(got.substr(0, got.size() - static_cast<std::size_t>(w) * h),
                cubetest::libraryPgmHeader(w, h));
      EXPECT_TRUE(cubetest::pgmPixels(got, w, h) == cubetest::pgmPixels(expected, w, h));
    }
  }
}

}  // namespace
