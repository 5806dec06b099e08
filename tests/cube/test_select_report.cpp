// select --report: the page of the run is written by the corvane Python
// package in a child process; without the package, or when the child fails,
// the selection stands and standard error says plainly why there is no page.
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::runCube;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A stand-in for Python: records its arguments, one run a line, and exits
// with `importStatus` for the import check and `reportStatus` for the page.
std::string fakePython(const TempDir &dir, int importStatus, int reportStatus) {
  const std::string path = dir.file("fake-python");
  writeFile(path, "#!/bin/sh\necho \"$@\" >> \"" + dir.file("calls.txt") +
                      "\"\n"
                      "if [ \"$1\" = -c ]; then exit " +
                      std::to_string(importStatus) + "; fi\nexit " + std::to_string(reportStatus) +
                      "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Five bands of their own and two of grey levels 0 and 1 alone once scaled
// over the range of all bands (--scale global): the entropies put both
// levels in one bin, so those two are at no distance that is a number from
// each other and the clustering ends with them apart, at 2 clusters.
cubetest::EnviCube cubeThatStopsEarly() {
  cubetest::EnviCube c;
  c.width = 12;
  c.height = 10;
  c.bands = 7;
  c.type = cubetest::kUint16;
  const int pixels = c.width * c.height;
  unsigned state = 12345;
  for (int i = 0; i < 5 * pixels; ++i) {
    state = state * 1664525u + 1013904223u;
    c.samples.push_back(static_cast<double>(state >> 22));
  }
  const auto [low, high] = std::minmax_element(c.samples.begin(), c.samples.end());
  const double floor = *low, step = std::round((*high - *low) / 255);
  for (int i = 0; i < pixels; ++i) c.samples.push_back(floor + (i % 2) * step);
  for (int i = 0; i < pixels; ++i) c.samples.push_back(floor + ((i / 3) % 2) * step);
  return c;
}

bool pythonPackageBuilt() {
  glob_t found{};
  const std::string pattern = std::string(CORVANE_PYTHON_DIR) + "/corvane/_corvane*.so";
  const bool built = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return built;
}

TEST(SelectReport, WritesThePageWithThePackageOfTheBuildTree) {
  if (!pythonPackageBuilt())
    GTEST_SKIP() << "the Python package is not built in " CORVANE_PYTHON_DIR;
  TempDir dir;
  cubetest::makeCube(dir.path(), "scene", 12, 16, 14);
  testsupport::Environment env = {{"PYTHONPATH", CORVANE_PYTHON_DIR},
                                  {"CORVANE_PYTHON", "/usr/bin/python3"}};
#ifdef CORVANE_SANITIZER_PRELOAD
  env.push_back({"LD_PRELOAD", CORVANE_SANITIZER_PRELOAD});
  env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#endif
  const auto r =
      runCube({"select", "scene.hdr", "1", "6", "3", "out", "--report"}, dir.path(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("not written")));
  ASSERT_TRUE(fileExists(dir.file("out/report.html"))) << r.out << r.err;
  const std::string page = readFile(dir.file("out/report.html"));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // The bands the program chose are the ones the page gives for level 3.
  const std::string chosen = r.out.substr(r.out.find("level 3: ") + 9);
  EXPECT_THAT(page, HasSubstr("The 3 bands of level 3: <strong>" +
                              chosen.substr(0, chosen.find('\n')) + "</strong>"));
  EXPECT_THAT(page, HasSubstr("<svg"));
  EXPECT_THAT(page, Not(HasSubstr("Not drawn")));
}

TEST(SelectReport, WithoutThePackageSaysSoAndTheSelectionStands) {
  TempDir dir;
  cubetest::makeCube(dir.path(), "scene", 10, 12, 10);
  const std::string python = fakePython(dir, 1, 0);
  const auto r = runCube({"select", "scene.hdr", "2", "5", "3", "out", "--quiet", "--report"},
                         dir.path(), {{"CORVANE_PYTHON", python}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the report was not written: the corvane Python package is not "
                               "installed for " +
                               python));
  EXPECT_THAT(r.err, HasSubstr("make install"));
  EXPECT_TRUE(fileExists(dir.file("out/selection.json")));
  EXPECT_FALSE(fileExists(dir.file("out/report.html")));
  // Only the import was tried.
  EXPECT_EQ(readFile(dir.file("calls.txt")), "-c import corvane.report\n");
}

TEST(SelectReport, RunsTheReportOnTheFolderAndCubeAndNamesItsFailure) {
  TempDir dir;
  cubetest::makeCube(dir.path(), "scene", 10, 12, 10);
  const std::string python = fakePython(dir, 0, 3);
  const auto r = runCube({"select", "scene.hdr", "1", "5", "3", "out", "--quiet", "--report"},
                         dir.path(), {{"CORVANE_PYTHON", python}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("calls.txt")),
            "-c import corvane.report\n-m corvane report out --cube scene.hdr\n");
  EXPECT_THAT(r.err, HasSubstr("the report was not written (" + python +
                               " -m corvane report exited with status 3)"));
  EXPECT_TRUE(fileExists(dir.file("out/selection.json")));
}

TEST(SelectReport, AnEarlyStopGetsItsPageAndKeepsItsExitStatus) {
  TempDir dir;
  cubetest::writeEnvi(dir.file("stop.raw"), dir.file("stop.hdr"), cubeThatStopsEarly());
  const std::string python = fakePython(dir, 0, 0);
  const auto r = runCube({"select", "stop.hdr", "1", "5", "1", "out", "--quiet", "--scale",
                          "global", "--no-screen-noisy", "--report"},
                         dir.path(), {{"CORVANE_PYTHON", python}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the clustering stopped at 2 clusters, above KFIN"));
  EXPECT_EQ(readFile(dir.file("calls.txt")),
            "-c import corvane.report\n-m corvane report out --cube stop.hdr\n");
}

TEST(SelectReport, NoPythonIsRunWithoutTheOption) {
  TempDir dir;
  cubetest::makeCube(dir.path(), "scene", 10, 12, 10);
  const std::string python = fakePython(dir, 0, 0);
  const auto r = runCube({"select", "scene.hdr", "1", "5", "3", "out", "--quiet"}, dir.path(),
                         {{"CORVANE_PYTHON", python}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists(dir.file("calls.txt")));
}

}  // namespace
