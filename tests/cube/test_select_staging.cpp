// select's staging folders: a run killed outright leaves one behind, which
// the next run into the same folder removes; one whose owner is alive stays
// unless --force is given.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/cube/cube_helpers.h"

namespace {

namespace fs = std::filesystem;
using cubetest::runCube;
using testsupport::listFiles;
using testsupport::readFile;
using testsupport::TempDir;

const std::vector<std::string> kRunFolder = {"bands.csv",   "clusters.csv",  "distances.npy",
                                             "linkage.npy", "selection.csv", "selection.json",
                                             "spectrum.csv"};

std::vector<std::string> stagingEntries(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : listFiles(dir))
    if (name.starts_with(".corvane-cube-")) found.push_back(name);
  return found;
}

// A complete run folder: every file there, no staging folder, and one
// selection.csv line per band of every level from kini down to kfin.
void expectCompleteRun(const std::string &out, int kini, int kfin) {
  EXPECT_EQ(listFiles(out), kRunFolder);
  int expectedLines = 1;
  for (int level = kini; level >= kfin; --level) expectedLines += level;
  EXPECT_EQ(cubetest::lines(readFile(out + "/selection.csv")).size(),
            static_cast<std::size_t>(expectedLines));
}

TEST(SelectStaging, WhatAKilledRunLeavesTheNextRunRemoves) {
  TempDir dir;
  // Big enough that reading it takes a good part of a second.
  ASSERT_NO_FATAL_FAILURE(cubetest::makeCube(dir.path(), "cube", 120, 500, 500));
  const std::string out = dir.file("out");
  const pid_t pid =
      cubetest::startCube({"select", "cube.hdr", "1", "10", "5", "out", "--quiet"}, dir.path());
  ASSERT_GT(pid, 0);

  // Wait for its staging folder; a run that ends first cannot be killed midway.
  const std::string prefix = ".corvane-cube-" + std::to_string(pid) + "-";
  std::string staging;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool ended = false;
  while (staging.empty() && !ended && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::is_directory(out, ec))
      for (const std::string &name : listFiles(out))
        if (name.starts_with(prefix)) staging = name;
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (staging.empty() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ASSERT_FALSE(staging.empty()) << "no staging folder appeared before the run "
                                << (ended ? "ended" : "timed out");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the run ended on its own, status " << status;
  EXPECT_EQ(stagingEntries(out), std::vector<std::string>{staging});

  const auto again = runCube({"select", "cube.hdr", "1", "10", "5", "out", "--quiet"}, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  expectCompleteRun(out, 10, 5);
}

// A process id that is no one's: that of a child that has ended and been waited for.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

struct LeftoverCase {
  const char *name;
  bool ownerAlive;
  bool force;
  bool removed;
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

class SelectLeftover : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(SelectLeftover, IsRemovedOnlyWhenItsOwnerIsGoneOrWithForce) {
  const LeftoverCase &c = GetParam();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(cubetest::makeCube(dir.path(), "cube", 12, 20, 20));
  const pid_t owner = c.ownerAlive ? ::getpid() : deadPid();
  ASSERT_GT(owner, 0);
  const std::string out = dir.file("out");
  const std::string left = ".corvane-cube-" + std::to_string(owner) + "-Ab12Cd";
  fs::create_directories(out + "/" + left);
  testsupport::writeFile(out + "/" + left + "/clusters.csv", "partial");

  std::vector<std::string> args = {"select", "cube.hdr", "1", "3", "2", "out", "--quiet"};
  if (c.force) args.push_back("--force");
  const auto run = runCube(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(stagingEntries(out),
            c.removed ? std::vector<std::string>{} : std::vector<std::string>{left});
  if (!c.removed) {
    EXPECT_EQ(readFile(out + "/" + left + "/clusters.csv"), "partial");
  }
  std::error_code ec;
  fs::remove_all(out + "/" + left, ec);
  expectCompleteRun(out, 3, 2);
}

INSTANTIATE_TEST_SUITE_P(Owners, SelectLeftover,
                         ::testing::Values(LeftoverCase{"DeadOwnerPlainRun", false, false, true},
                                           LeftoverCase{"LiveOwnerPlainRun", true, false, false},
                                           LeftoverCase{"LiveOwnerForce", true, true, true}),
                         [](const ::testing::TestParamInfo<LeftoverCase> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
