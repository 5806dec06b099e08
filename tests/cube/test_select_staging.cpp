// select's staging folders: beside the folder it writes, so that a run
// killed outright leaves no folder that was not there, only a hidden staging
// folder, which the next run into the same place removes; one whose owner is
// alive stays unless --force is given. Two runs into one folder at once leave
// the whole folder of one of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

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

// The files of a run folder but its record, whose date and command line differ
// from run to run, and the levels the record says it holds.
std::vector<std::pair<std::string, std::string>> runContents(const std::string &out) {
  std::vector<std::pair<std::string, std::string>> contents;
  for (const std::string &name : listFiles(out)) {
    std::string text = readFile(out + "/" + name);
    if (name == "selection.json") {
      const std::size_t at = text.find("\"levels\"");
      text = at == std::string::npos ? "" : text.substr(at, text.find('}', at) - at);
    }
    contents.emplace_back(name, text);
  }
  return contents;
}

TEST(SelectStaging, TwoRunsIntoOneFolderAtOnceLeaveOneWholeFolder) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(cubetest::makeCube(dir.path(), "cube", 40, 60, 60));
  // Two runs that write different files: levels 6 to 2 and 6 to 3.
  const std::vector<std::string> kfins = {"2", "3"};
  std::vector<std::vector<std::pair<std::string, std::string>>> alone;
  for (const std::string &kfin : kfins) {
    const std::string out = "alone-" + kfin;
    const auto r = runCube({"select", "cube.hdr", "1", "6", kfin, out, "--quiet"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    alone.push_back(runContents(dir.file(out)));
  }
  ASSERT_NE(alone[0], alone[1]);
  // Into a folder that is there and empty, the runs move their files one by
  // one, where a mix could come of them; into a new one, one rename each.
  for (const bool existing : {true, false})
    for (const bool force : {false, true})
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(std::string(existing ? "existing" : "new") + " folder" +
                     (force ? ", --force" : "") + ", round " + std::to_string(round));
        const std::string out = dir.file("out");
        std::error_code ec;
        fs::remove_all(out, ec);
        if (existing) fs::create_directory(out);
        testsupport::RunResult results[2];
        std::thread runs[2];
        for (int i = 0; i < 2; ++i)
          runs[i] = std::thread([&, i] {
            std::vector<std::string> args = {"select", "cube.hdr", "1",      "6",
                                             kfins[i], "out",      "--quiet"};
            if (force) args.push_back("--force");
            results[i] = runCube(args, dir.path());
          });
        for (std::thread &t : runs) t.join();
        const auto contents = runContents(out);
        const bool first = contents == alone[0], second = contents == alone[1];
        EXPECT_TRUE(first || second) << "the folder is a mix of the two runs";
        EXPECT_EQ(stagingEntries(dir.path()), std::vector<std::string>{});
        if (force) {
          EXPECT_EQ(results[0].status, 0) << results[0].err;
          EXPECT_EQ(results[1].status, 0) << results[1].err;
          continue;
        }
        // One is whole, and the other refused, saying why.
        const int won = first ? 0 : 1, lost = 1 - won;
        EXPECT_EQ(results[won].status, 0) << results[won].err;
        EXPECT_EQ(results[lost].status, 1);
        EXPECT_NE(results[lost].err.find("already holds"), std::string::npos) << results[lost].err;
      }
}

// Holds a folder locked as a run committing into it does, until it goes.
class HeldLock {
 public:
  explicit HeldLock(const std::string &folder)
      // Not inherited: a run started meanwhile would hold the lock too.
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  bool lock() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

TEST(SelectStaging, FilesGoIntoAFolderOnlyWhileNoOtherRunCommitsThere) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(cubetest::makeCube(dir.path(), "cube", 12, 20, 20));
  const std::string out = dir.file("out");
  fs::create_directory(out);
  auto held = std::make_unique<HeldLock>(out);
  ASSERT_TRUE(held->lock());
  const pid_t pid =
      cubetest::startCube({"select", "cube.hdr", "1", "3", "2", "out", "--quiet"}, dir.path());
  ASSERT_GT(pid, 0);
  // The run writes its record last; once it is staged, the run is at its commit.
  const std::string prefix = ".corvane-cube-" + std::to_string(pid) + "-out-";
  bool staged = false, ended = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!staged && !ended && std::chrono::steady_clock::now() < deadline) {
    for (const std::string &name : listFiles(dir.path()))
      if (name.starts_with(prefix) && testsupport::fileExists(dir.file(name + "/selection.json")))
        staged = true;
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(staged) << "the run " << (ended ? "ended" : "timed out") << " before it staged";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
  EXPECT_FALSE(ended) << "the run did not wait for the folder's lock";
  EXPECT_EQ(listFiles(out), std::vector<std::string>{});
  held.reset();
  if (!ended) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  expectCompleteRun(out, 3, 2);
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
  bool locked = false;  // held by a run still going, as every run holds its own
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
  const HeldLock held(where + "/" + left);
  if (c.locked) {
    ASSERT_TRUE(held.lock());
  }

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
        // A run still going holds its staging folder locked: not even --force
        // takes it, nor a process id that another process has since.
        LeftoverCase{"BesideLockedForce", ".", "out", true, true, false, true},
        LeftoverCase{"InsideLockedForce", "out", "", true, true, false, true},
        LeftoverCase{"BesideLockedDeadOwner", ".", "out", false, false, false, true},
        // Another folder's live run is none of --force's business.
        LeftoverCase{"OtherFolderLiveOwnerForce", ".", "other", true, true, false}),
    [](const ::testing::TestParamInfo<LeftoverCase> &i) { return std::string(i.param.name); });

}  // namespace
