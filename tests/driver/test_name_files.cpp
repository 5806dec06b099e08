// The name-file pass: a level's position file turned into band file names,
// and its refusals of position files that this run cannot have written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clustering/ward.h"
#include "driver/name_files.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Calls WriteNameFile directly, in a temporary working folder, with position files written by
// hand. The function reads the level's position file, looks each number up in kBands and writes
// the matching names, leaving both file names in the global buffers fileNameBuf and nameFileBuf.
// The fixture supplies the second buffer and the current folder, both of which must be in place
// before the call.
char *const kBands[] = {const_cast<char *>("a.pgm"), const_cast<char *>("dir/b.pgm"),
                        const_cast<char *>("../c c.pgm")};
const char kPositions[] = "clusters_posi_02outof3.fendor";
const char kNames[] = "clusters_name_02outof3.fendor";

class NameFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file names carry no folder, so the process has to move into dir_; the old folder is kept
    // for the way back.
    ASSERT_NE(::getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    nameFileBuf = static_cast<char *>(std::malloc(kFileNameBufSize));
  }
  void TearDown() override {
    std::free(nameFileBuf);
    nameFileBuf = nullptr;
    // Members are destroyed after TearDown, so the process has left the folder before dir_ goes.
    ASSERT_EQ(::chdir(oldDir_), 0);
  }

  TempDir dir_;
  char oldDir_[4096];
};

TEST_F(NameFileTest, EveryListedPositionBecomesItsBandNameInFileOrder) {
  struct Case {
    const char *what, *positions, *names;
  };
  // Level 2 does not limit the number of lines: the first case lists three positions and gets
  // three names.
  const Case cases[] = {
      {"one per line", "2\n0\n1\n", "../c c.pgm\na.pgm\ndir/b.pgm\n"},
      {"blanks and empty lines are skipped", "  1\n\n\t2 \n", "dir/b.pgm\n../c c.pgm\n"},
      {"a repeated position", "0\n0\n", "a.pgm\na.pgm\n"},
      {"a last number without a line end is not written", "1\n2", "dir/b.pgm\n"},
      {"an empty file", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir_.file(kPositions), c.positions);
    // These 24 bytes are more than the 10 of "dir/b.pgm" and its line end, so a write without
    // truncation would leave a stale tail.
    writeFile(dir_.file(kNames), "stale\nstale\nstale\nstale\n");
    WriteNameFile(2, 3, "fendor", kBands);
    EXPECT_EQ(readFile(dir_.file(kNames)), c.names);
    EXPECT_STREQ(fileNameBuf, kPositions);
    EXPECT_STREQ(nameFileBuf, kNames);
  }
}

TEST_F(NameFileTest, APositionFileWithAnythingButBandPositionsIsRefused) {
  // With three bands the valid positions are 0 to 2, so 3 is the first one too high. Some texts
  // begin with a valid line, so the fault turns up after a name could have been written.
  const char *const contents[] = {"0\n3\n", "-1\n", "1\nx\n", "1.5\n", "+\n", "0\n99999999999\n"};
  for (const char *text : contents) {
    SCOPED_TRACE(::testing::PrintToString(text));
    writeFile(dir_.file(kPositions), text);
    EXPECT_EXIT_WITH_STDOUT(
        WriteNameFile(2, 3, "fendor", kBands),
        HasSubstr("\nERROR: bad band position in " + std::string(kPositions) + "\n\n"));
    // No name file that lists part of a level.
    EXPECT_FALSE(fileExists(dir_.file(kNames)));
  }
}

TEST_F(NameFileTest, MissingPositionFileOrUnwritableNameFileIsReported) {
  EXPECT_EXIT_WITH_STDOUT(WriteNameFile(2, 3, "fendor", kBands),
                          HasSubstr("\nERROR: cannot read " + std::string(kPositions) + "\n\n"));
  writeFile(dir_.file(kPositions), "0\n1\n");
  // A folder under the name file's name makes opening it for writing fail.
  ASSERT_EQ(::mkdir(dir_.file(kNames).c_str(), 0700), 0);
  EXPECT_EXIT_WITH_STDOUT(WriteNameFile(2, 3, "fendor", kBands),
                          HasSubstr("\nERROR: cannot write " + std::string(kNames) + "\n\n"));
  ASSERT_EQ(::rmdir(dir_.file(kNames).c_str()), 0);
  // Opened, but the disk is full: the half-written file goes.
  ASSERT_EQ(::symlink("/dev/full", dir_.file(kNames).c_str()), 0);
  // Writes to /dev/full fail with "no space", which a buffered stream may report as late as its
  // flush or close.
  EXPECT_EXIT_WITH_STDOUT(WriteNameFile(2, 3, "fendor", kBands),
                          HasSubstr("\nERROR: cannot write " + std::string(kNames) + "\n\n"));
  EXPECT_FALSE(fileExists(dir_.file(kNames)));
}

}  // namespace
