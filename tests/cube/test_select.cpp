// select: split, Corvane run without a shell in the split folder, and the
// position files turned into selection.csv. A stand-in Corvane checks what
// is handed over; the real one is run where the clustering exists.
#include <sys/stat.h>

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
  const Case cases[] = {{"fail", "Corvane failed (exit status 3,"},
                        {"bad", "is not a band position below 5"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const auto run = runCube({"select", "scene.raw", "2", "3", "1", "out", "--corvane", fake_},
                             dir_.path(), {{"FAKE_MODE", c.mode}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(testsupport::fileExists(dir_.file("out")));
  }
}

}  // namespace

namespace {

// The real Corvane, found beside corvane-cube.

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\n";
  return s;
}

TEST(SelectWithCorvane, SelectionIsCorvanesOwnRunMappedToCubeBands) {
  TempDir dir;
  EnviCube c;
  c.width = 12;
  c.height = 10;
  c.bands = 9;
  c.type = cubetest::kUint16;
  c.interleave = "bip";
  // Three groups of similar bands, with a little structure of their own.
  for (int b = 0; b < c.bands; ++b)
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        c.samples.push_back(((b / 3 + 1) * (x * 37 + y * 11)) % 400 + ((x * y + b) % 7) * (b % 3));
  c.extraHeader = "wavelength = {1, 2, 3, 4, 5, 6, 7, 8, 9}\n";
  cubetest::writeEnvi(dir.file("c.raw"), dir.file("c.hdr"), c);

  const auto run = runCube({"select", "c.hdr", "1", "4", "2", "sel", "--exclude", "2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("\nOK.\n"), std::string::npos) << run.out;

  // Corvane run by hand on the same band files, in the same order.
  const std::vector<std::string> kept = {"band_001.pgm", "band_003.pgm", "band_004.pgm",
                                         "band_005.pgm", "band_006.pgm", "band_007.pgm",
                                         "band_008.pgm", "band_009.pgm"};
  std::vector<std::string> args = {"1", "4", "2"};
  for (const auto &k : kept) args.push_back("../sel/" + k);
  ASSERT_EQ(::mkdir(dir.file("byhand").c_str(), 0755), 0);
  ASSERT_EQ(testsupport::runCorvane(args, dir.file("byhand")).status, 0);

  std::vector<std::string> expected = {"level,band,wavelength,file"};
  for (int level = 4; level >= 2; --level) {
    const std::string name = "clusters_posi_0" + std::to_string(level) + "outof8.fenmar";
    const std::string positions = readFile(dir.file("byhand/" + name));
    EXPECT_EQ(readFile(dir.file("sel/" + name)), positions);
    for (const std::string &line : cubetest::lines(positions)) {
      const std::string &file = kept[std::stoul(line)];
      const std::string band = std::to_string(std::stoi(file.substr(5, 3)));
      expected.push_back(std::to_string(level) + "," + band + "," + band + "," + file);
    }
  }
  EXPECT_EQ(readFile(dir.file("sel/selection.csv")), joined(expected));

  // And the final level back as a cube.
  const auto subset = runCube({"subset", "c.hdr", "sel/selection.csv", "two.tif"}, dir.path());
  ASSERT_EQ(subset.status, 0) << subset.err;
  EXPECT_NE(subset.out.find("2 bands"), std::string::npos) << subset.out;
}

TEST(SelectWithCorvane, AnEarlyStopOfTheClusteringWritesNothing) {
  TempDir dir;
  EnviCube c;
  c.width = 4;
  c.height = 4;
  c.bands = 4;
  // Bands 1 and 2 have the same histogram: method 2 stops at the first pass.
  for (int b = 0; b < c.bands; ++b)
    for (int i = 0; i < 16; ++i) c.samples.push_back(b < 2 ? (i * (b + 1) * 5) % 16 * 16 : i * b);
  cubetest::writeEnvi(dir.file("c.raw"), dir.file("c.hdr"), c);
  const auto run = runCube({"select", "c.raw", "2", "2", "1", "sel"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Corvane failed"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("BreakLoop"), std::string::npos) << run.out;
  EXPECT_FALSE(testsupport::fileExists(dir.file("sel")));
}

// select on a real scene gives the position files of the golden folder, byte for byte.
class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, SelectReproducesTheExpectedPositionFiles) {
  const std::string shared = testsupport::sharedDir();
  if (shared.empty()) GTEST_SKIP() << "no shared data folder in this clone";
  const std::string run = GetParam();  // scene/mM_kKINI_KFIN
  const std::string scene = run.substr(0, run.find('/'));
  const std::string golden = shared + "/golden/" + run;
  if (!testsupport::fileExists(golden)) GTEST_SKIP() << golden << " is missing";
  int method = 0, kini = 0, kfin = 0;
  ASSERT_EQ(std::sscanf(run.c_str() + scene.size() + 1, "m%d_k%d_%d", &method, &kini, &kfin), 3);

  TempDir dir;
  const auto result =
      runCube({"select", shared + "/data/" + scene + "/" + scene + ".hdr", std::to_string(method),
               std::to_string(kini), std::to_string(kfin), "out"},
              dir.path());
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  std::vector<std::string> ours;
  for (const auto &f : testsupport::listFiles(dir.file("out")))
    if (f.rfind("clusters_posi_", 0) == 0) ours.push_back(f);
  const auto expected = testsupport::listFiles(golden);
  ASSERT_EQ(ours, expected);
  for (const auto &f : expected) {
    const std::string want = readFile(golden + "/" + f);
    EXPECT_EQ(readFile(dir.file("out/" + f)), want) << f;
    // No band is left out, so the band number is the position plus one.
    if (f.find("_" + std::string(kfin < 10 ? "0" : "") + std::to_string(kfin) + "outof") ==
        std::string::npos)
      continue;
    std::vector<std::string> rows;
    for (const auto &line : cubetest::lines(readFile(dir.file("out/selection.csv"))))
      if (line.rfind(std::to_string(kfin) + ",", 0) == 0) rows.push_back(line);
    std::vector<std::string> wanted;
    for (const auto &p : cubetest::lines(want)) {
      const int band = std::stoi(p) + 1;
      wanted.push_back(std::to_string(kfin) + "," + std::to_string(band) + ",," +
                       cubetest::bandFileNameFor(band));
    }
    EXPECT_EQ(rows, wanted);
  }
}

INSTANTIATE_TEST_SUITE_P(SharedScenes, Golden,
                         ::testing::Values("samson/m1_k20_5", "samson/m2_k20_5",
                                           "hydice_urban/m1_k30_10", "hydice_urban/m2_k30_10"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param;
                           for (char &ch : name)
                             if (ch == '/') ch = '_';
                           return name;
                         });

}  // namespace
