// select: split, Corvane run without a shell in the split folder, and the
// position files turned into selection.csv. A stand-in Corvane checks what
// is handed over; the real one is run where the clustering exists.
#include <sys/stat.h>

#include <cstdlib>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Records its arguments, then writes, for every level L from KINI down to
// KFIN, the positions of the last L bands. FAKE_MODE=fail exits 3 after
// writing, FAKE_MODE=bad writes a position past the last band.
const char kFakeCorvane[] = R"(#!/bin/sh
printf '%s\n' "$@" > args.txt
n=$(($# - 3)); ext=fenmar; [ "$1" = 2 ] && ext=fendor
level=$2
while [ "$level" -ge "$3" ]; do
  f=$(printf 'clusters_posi_%02doutof%d.%s' "$level" "$n" "$ext")
  : > "$f"
  p=$((n - level))
  while [ "$p" -lt "$n" ]; do echo "$p" >> "$f"; p=$((p + 1)); done
  [ "$FAKE_MODE" = bad ] && echo "$n" >> "$f"
  level=$((level - 1))
done
echo "stand-in Corvane ran"
[ "$FAKE_MODE" = fail ] && exit 3
exit 0
)";

class Select : public ::testing::Test {
 protected:
  void SetUp() override {
    EnviCube c;
    c.width = 3;
    c.height = 2;
    c.bands = 6;
    for (int i = 0; i < 36; ++i) c.samples.push_back((i * 7) % 36);
    c.extraHeader =
        "wavelength units = nm\nwavelength = {400, 410, 420, 430, 440, 450}\n"
        "bbl = {1, 1, 0, 1, 1, 1}\n";
    cubetest::writeEnvi(dir_.file("scene.raw"), dir_.file("scene.hdr"), c);
    // Blanks and shell characters in every path: they must reach exec unchanged.
    fakeDir_ = dir_.file("odd dir $(touch pwned); `touch pwned2` 'x'");
    ASSERT_EQ(::mkdir(fakeDir_.c_str(), 0755), 0);
    fake_ = fakeDir_ + "/Corvane";
    writeFile(fake_, kFakeCorvane);
    ASSERT_EQ(::chmod(fake_.c_str(), 0755), 0);
  }
  void TearDown() override { ::unsetenv("FAKE_MODE"); }

  TempDir dir_;
  std::string fakeDir_, fake_;
};

TEST_F(Select, PositionsOfTheKeptBandsBecomeCubeBandNumbers) {
  const std::string out = "out dir; $HOME 'q'";
  const auto run =
      runCube({"select", "scene.hdr", "2", "3", "2", out, "--exclude", "5", "--corvane", fake_},
              dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("stand-in Corvane ran\n"), std::string::npos) << run.out;
  EXPECT_FALSE(testsupport::fileExists(dir_.file("pwned")));
  EXPECT_FALSE(testsupport::fileExists(fakeDir_ + "/pwned2"));

  // Bands 3 (bad) and 5 (--exclude) are left out: Corvane sees 1, 2, 4, 6.
  EXPECT_EQ(readFile(dir_.file(out + "/args.txt")),
            "2\n3\n2\nband_001.pgm\nband_002.pgm\nband_004.pgm\nband_006.pgm\n");
  EXPECT_EQ(readFile(dir_.file(out + "/selection.csv")),
            "level,band,wavelength,file\n"
            "3,2,410,band_002.pgm\n3,4,430,band_004.pgm\n3,6,450,band_006.pgm\n"
            "2,4,430,band_004.pgm\n2,6,450,band_006.pgm\n");
  EXPECT_EQ(testsupport::listFiles(dir_.file(out)),
            (std::vector<std::string>{"args.txt", "band_001.pgm", "band_002.pgm", "band_004.pgm",
                                      "band_006.pgm", "bands.csv", "clusters_posi_02outof4.fendor",
                                      "clusters_posi_03outof4.fendor", "selection.csv"}));
  // Corvane's own files are left as it wrote them.
  EXPECT_EQ(readFile(dir_.file(out + "/clusters_posi_02outof4.fendor")), "2\n3\n");
}

TEST_F(Select, WithoutAFolderItWritesIntoOneNamedAfterTheCube) {
  const auto run = runCube({"select", "scene.raw", "1", "2", "2", "--corvane", fake_}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir_.file("scene-selection/selection.csv")),
            "level,band,wavelength,file\n2,5,440,band_005.pgm\n2,6,450,band_006.pgm\n");
  // A second run would overwrite it.
  const auto again =
      runCube({"select", "scene.raw", "1", "2", "2", "--corvane", fake_}, dir_.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("add --force"), std::string::npos) << again.err;
}

TEST_F(Select, AFailedOrGarbledCorvaneRunLeavesNothing) {
  struct Case {
    const char *mode;
    const char *message;
  };
  const Case cases[] = {{"fail", "failed (exit status 3)"},
                        {"bad", "is not a band position below 5"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_MODE", c.mode, 1);
    const auto run =
        runCube({"select", "scene.raw", "2", "3", "1", "out", "--corvane", fake_}, dir_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(testsupport::fileExists(dir_.file("out")));
  }
}

}  // namespace
