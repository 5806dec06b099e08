// Whole selection runs of Corvane under valgrind's memcheck: no invalid read
// or write, no use of an undefined value, no block definitely lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

namespace {

// Full paths are needed because runProgram uses execve, which does not search PATH. An empty
// result makes the test skip.
std::string valgrindPath() {
  for (const char *p : {"/usr/bin/valgrind", "/usr/local/bin/valgrind"})
    if (testsupport::fileExists(p)) return p;
  return "";
}

// The parameter is the method number, passed to Corvane as its first argument.
class Memcheck : public ::testing::TestWithParam<int> {};

TEST_P(Memcheck, SelectionRunIsClean) {
  const std::string valgrind = valgrindPath();
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
  if (testsupport::kUnderAddressSanitizer) GTEST_SKIP() << "valgrind does not run ASan programs";
  TempDir dir;
  const int bands = 36;
  // The fixed seed gives the same input on every run. The relative name "bands" puts the files
  // inside the temporary folder, which is the working folder of both runs.
  const auto scene = runProgram(
      MAKE_SCENE_EXE,
      {"bands", "--bands", std::to_string(bands), "--width", "40", "--height", "32", "--seed", "8"},
      dir.path());
  ASSERT_EQ(scene.status, 0);

  // Exit code 99 sets memcheck's findings apart from a normal exit, and only definite leaks count
  // as errors. Sending the report to a log file leaves standard output to Corvane, whose text is
  // checked below.
  std::vector<std::string> args = {"--tool=memcheck",
                                   "--error-exitcode=99",
                                   "--leak-check=full",
                                   "--show-leak-kinds=definite",
                                   "--errors-for-leak-kinds=definite",
                                   "--track-origins=yes",
                                   "--log-file=memcheck.log",
                                   CORVANE_EXE,
                                   std::to_string(GetParam()),
                                   "8",
                                   "4"};
  // Names must match those make_scene writes: numbered from 1 with three digits, as in
  // bands/band_001.pgm.
  for (int b = 1; b <= bands; ++b) {
    char name[32];
    std::snprintf(name, sizeof name, "bands/band_%03d.pgm", b);
    args.push_back(name);
  }
  const auto r = runProgram(valgrind, args, dir.path());
  const std::string log = readFile(dir.file("memcheck.log"));
  EXPECT_EQ(r.status, 0) << log;
  EXPECT_NE(r.out.find(" selected\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nOK.\n\n")) << r.out;
  EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
  // Without any leak memcheck prints no "definitely lost" line at all.
  const auto lost = log.find("definitely lost:");
  // The 26 characters compared include the "0" and the start of the next word, so a loss of 10
  // bytes does not match.
  if (lost != std::string::npos) {
    EXPECT_EQ(log.compare(lost, 26, "definitely lost: 0 bytes i"), 0) << log;
  }
}

// Runs the test once per method, under the names method1 and method2.
INSTANTIATE_TEST_SUITE_P(BothMethods, Memcheck, ::testing::Values(1, 2),
                         [](const auto &info) { return "method" + std::to_string(info.param); });

}  // namespace
