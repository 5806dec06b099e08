// select's staging folders: beside the folder it writes, so that a run
// killed outright leaves no folder that was not there, only a hidden staging
// folder, which the next run into the same place removes; one whose owner is
// alive stays unless --force is given.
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
    for (const std::string &name : listFiles(dir.path()))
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
  EXPECT_EQ(stagingEntries(dir.path()), std::vector<std::string>{staging});
  std::error_code ec;
  EXPECT_FALSE(fs::exists(out, ec)) << "the killed run left " << out;

  const auto again = runCube({"select", "cube.hdr", "1", "10", "5", "out", "--quiet"}, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  expectCompleteRun(out, 10, 5);
  EXPECT_EQ(stagingEntries(dir.path()), std::vector<std::string>{});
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
  const char *where;   // the folder the leftover is in, from the run's working folder
  const char *target;  // the folder it stages for, as its name says ("" in older names)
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
  fs::create_directories(out);  // as an earlier run left it
  const std::string where = dir.file(c.where);
  const std::string left = ".corvane-cube-" + std::to_string(owner) + "-" + c.target +
                           (*c.target != '\0' ? "-" : "") + "Ab12Cd";
  fs::create_directories(where + "/" + left);
  testsupport::writeFile(where + "/" + left + "/clusters.csv", "partial");

  std::vector<std::string> args = {"select", "cube.hdr", "1",           "3",    "2",
                                   "out",    "--quiet",  "--bands-dir", "bands"};
  if (c.force) args.push_back("--force");
  const auto run = runCube(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(stagingEntries(where),
            c.removed ? std::vector<std::string>{} : std::vector<std::string>{left});
  if (!c.removed) {
    EXPECT_EQ(readFile(where + "/" + left + "/clusters.csv"), "partial");
  }
  std::error_code ec;
  fs::remove_all(where + "/" + left, ec);
  EXPECT_EQ(stagingEntries(dir.path()), std::vector<std::string>{});
  expectCompleteRun(out, 3, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, SelectLeftover,
    ::testing::Values(
        // Inside the folder, where older runs staged.
        LeftoverCase{"InsideDeadOwner", "out", "", false, false, true},
        LeftoverCase{"InsideLiveOwner", "out", "", true, false, false},
        LeftoverCase{"InsideLiveOwnerForce", "out", "", true, true, true},
        // Beside it, for it or for the band files.
        LeftoverCase{"BesideDeadOwner", ".", "out", false, false, true},
        LeftoverCase{"BesideLiveOwner", ".", "out", true, false, false},
        LeftoverCase{"BesideLiveOwnerForce", ".", "out", true, true, true},
        LeftoverCase{"BandsDeadOwner", ".", "bands", false, false, true},
        // Another folder's live run is none of --force's business.
        LeftoverCase{"OtherFolderLiveOwnerForce", ".", "other", true, true, false}),
    [](const ::testing::TestParamInfo<LeftoverCase> &i) { return std::string(i.param.name); });

}  // namespace
