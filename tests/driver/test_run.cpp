// Whole runs of Corvane in a fresh folder: the selection line, the timing
// line, the position and name files, early stops, and the selections that a
// correct run makes on real scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::pgmFile;
using testsupport::readFile;
using testsupport::runCorvane;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;
using Pixels = std::vector<unsigned char>;
using Files = std::vector<std::string>;

// Runs the whole program on small made-up bands, and on real scenes where shared data exists, then
// checks its output, exit status and the files it leaves. The helpers build bands whose merge
// order is known in advance, write them into a TempDir and rebuild the expected text. A run leaves
// a position file for each level it reaches, from Kini down to Kfin, then a name file for each,
// and the selection line repeats the names of level Kfin. Early stops, ties and blocked files are
// tested as departures from that path.
const char kBreakLoop[] = "\nBreakLoop = TRUE\n\n";
const char kOK[] = "\nOK.\n\n";

// The clock counts whole seconds, so a run may straddle one: the timing line
// reads "N.00 s." and becomes "T" here.
std::string withoutTime(const std::string &out) {
  const std::string head = "Clustering time= ", tail = ".00 s.\n";
  const size_t at = out.find(head);
  if (at != std::string::npos) {
    // At least one digit followed by the exact tail is required, so a malformed time fails the
    // test instead of being masked.
    size_t end = at + head.size();
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    if (end > at + head.size() && out.compare(end, tail.size(), tail) == 0)
      return out.substr(0, at) + head + "T\n" + out.substr(end + tail.size());
  }
  ADD_FAILURE() << "no timing line in " << out;
  return out;
}

std::string selectionLine(int N, const std::vector<std::string> &names) {
  std::string s = "\nFrom input bands (DIM=" + std::to_string(N) + ") -> ";
  // Each name brings its own blank and " selected" adds another, so one band x.pgm gives "[x.pgm]
  // selected" with two blanks.
  for (const auto &n : names) s += "[" + n + "] ";
  return s + " selected\n";
}

// Writes the bands into dir under the given names, folders included.
void writeBands(const TempDir &dir, const std::vector<std::string> &names,
                const std::vector<Pixels> &bands, int width, int height) {
  for (size_t k = 0; k < names.size(); ++k) {
    // For a plain name the parent is dir itself, which already exists; for "sub/deeper/b4.pgm"
    // both folders are made.
    std::filesystem::create_directories(std::filesystem::path(dir.file(names[k])).parent_path());
    writeFile(dir.file(names[k]), pgmFile(width, height, bands[k]));
  }
}

// "clusters_<kind>_LLoutofN.<extension>"
std::string levelFile(const char *kind, int level, int N, const char *extension) {
  char name[64];
  // The level is padded to two digits and N is not: kind "posi", level 3 and N 5 with "fendor"
  // give "clusters_posi_03outof5.fendor".
  std::snprintf(name, sizeof name, "clusters_%s_%02doutof%d.%s", kind, level, N, extension);
  return name;
}

// Sorts a copy, to match the order in which RunResult lists the files.
Files sorted(Files f) {
  std::sort(f.begin(), f.end());
  return f;
}

// Five 4 x 4 bands of the values 10 and 20 with 4, 5, 6, 12 and 13 pixels at
// 20: method 2 sees only the histograms, so bands 1 and 2 merge first, then 3
// and 4, then 0 joins 1 and 2, whose central member 1 represents them.
std::vector<Pixels> fiveBands() {
  std::vector<Pixels> bands;
  // Neighbouring counts differ by one pixel inside each group and by six between 6 and 12, which
  // keeps the two groups apart until the last merge. Band 0 has 4 pixels at 20 and 12 at 10.
  for (int high : {4, 5, 6, 12, 13}) {
    Pixels p(16, 10);
    std::fill(p.begin(), p.begin() + high, 20);
    bands.push_back(p);
  }
  return bands;
}

// A 16 x 16 band of pseudo-random values 2..9 (no 0 or 1, so method 1 sees
// the same values binned and raw).
Pixels randomBand(unsigned seed) {
  Pixels p(256);
  for (auto &v : p) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same band in every run. The
    // value is taken from the bits above the lowest 16, because the low bits of such a generator
    // repeat quickly.
    seed = seed * 1103515245u + 12345u;
    v = static_cast<unsigned char>(2 + (seed >> 16) % 8);
  }
  return p;
}

// The same band with every ninth pixel moved to the next value: close to it.
Pixels nearCopy(const Pixels &b) {
  Pixels p = b;
  // Values stay within 2..9: 2 becomes 3, and 9 becomes 2 + 8 % 8 = 2. Indices 0, 9, ... 252 make
  // 29 changed pixels out of 256.
  for (size_t i = 0; i < p.size(); i += 9) p[i] = static_cast<unsigned char>(2 + (p[i] - 1) % 8);
  return p;
}

Pixels shifted(const Pixels &b, int by) {
  Pixels p = b;
  // The cast wraps modulo 256, so callers keep the sum in range; by = -2 turns 2..9 into 0..7.
  for (auto &v : p) v = static_cast<unsigned char>(v + by);
  return p;
}

// ---------------------------------------------------------------------------

TEST(Run, SelectionLineAndNameFilesUseTheBandPathsAsTyped) {
  TempDir dir;
  // The spellings differ on purpose: sub-folders and a path through ".." must come back as typed,
  // not normalised.
  const std::vector<std::string> names = {"b1.pgm", "sub/b2.pgm", "./sub/../b3.pgm",
                                          "sub/deeper/b4.pgm", "b5.pgm"};
  writeBands(dir, names, fiveBands(), 4, 4);
  const RunResult r =
      runCorvane({"2", "4", "2", names[0], names[1], names[2], names[3], names[4]}, dir.path());
  EXPECT_EQ(withoutTime(r.out),
            selectionLine(5, {"sub/b2.pgm", "sub/deeper/b4.pgm"}) + "Clustering time= T\n" + kOK);
  EXPECT_EQ(r.status, 0);
  // Positions count the band arguments from 0. Merging 1 and 2 drops 2, merging 3 and 4 drops 4,
  // and when 0 joins 1 and 2 the cluster is listed under 1, so level 2 holds 1 and 3.
  EXPECT_EQ(readFile(dir.file("clusters_posi_04outof5.fendor")), "0\n1\n3\n4\n");
  EXPECT_EQ(readFile(dir.file("clusters_posi_03outof5.fendor")), "0\n1\n3\n");
  EXPECT_EQ(readFile(dir.file("clusters_posi_02outof5.fendor")), "1\n3\n");
  EXPECT_EQ(readFile(dir.file("clusters_name_04outof5.fendor")),
            "b1.pgm\nsub/b2.pgm\nsub/deeper/b4.pgm\nb5.pgm\n");
  EXPECT_EQ(readFile(dir.file("clusters_name_03outof5.fendor")),
            "b1.pgm\nsub/b2.pgm\nsub/deeper/b4.pgm\n");
  EXPECT_EQ(readFile(dir.file("clusters_name_02outof5.fendor")), "sub/b2.pgm\nsub/deeper/b4.pgm\n");
}

TEST(Run, LevelsFromKiniDownToKfinGetOneFileOfEachKind) {
  struct Case {
    const char *method, *Kini, *Kfin, *extension;
    // In ascending order, because levels[0] is used below as Kfin.
    std::vector<int> levels;
  };
  const Case cases[] = {
      {"2", "3", "3", "fendor", {3}},
      {"1", "2", "2", "fenmar", {2}},
      {"2", "4", "1", "fendor", {1, 2, 3, 4}},
      {"1", "4", "1", "fenmar", {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Corvane " << c.method << " " << c.Kini << " " << c.Kfin);
    TempDir dir;
    const std::vector<std::string> names = {"b1.pgm", "b2.pgm", "b3.pgm", "b4.pgm", "b5.pgm"};
    writeBands(dir, names, fiveBands(), 4, 4);
    const RunResult r = runCorvane(
        {c.method, c.Kini, c.Kfin, names[0], names[1], names[2], names[3], names[4]}, dir.path());
    EXPECT_EQ(r.status, 0);
    // The file list covers the whole folder, so the input bands belong to the expected set and any
    // extra output file fails the comparison.
    Files expected = names;
    for (int level : c.levels) {
      const std::string posiName = levelFile("posi", level, 5, c.extension);
      const std::string nameName = levelFile("name", level, 5, c.extension);
      expected.push_back(posiName);
      expected.push_back(nameName);
      const std::string posi = readFile(dir.file(posiName));
      const std::string name = readFile(dir.file(nameName));
      // One line stands for one cluster, so the line count must equal the level.
      EXPECT_EQ(std::count(posi.begin(), posi.end(), '\n'), level) << posiName;
      EXPECT_EQ(std::count(name.begin(), name.end(), '\n'), level) << nameName;
    }
    EXPECT_EQ(r.files, sorted(expected));
    // The selection is the level-Kfin name file, one bracketed name per line of it.
    const std::string last = readFile(dir.file(levelFile("name", c.levels[0], 5, c.extension)));
    std::string brackets;
    // Takes the text up to each line end and stops when none is left.
    for (size_t from = 0, end; (end = last.find('\n', from)) != std::string::npos; from = end + 1)
      brackets.append("[").append(last, from, end - from).append("] ");
    EXPECT_NE(r.out.find("-> " + brackets + " selected\n"), std::string::npos) << r.out;
  }
}

TEST(Run, EqualSmallestDistancesMergeTheFirstPairInRowMajorOrder) {
  // Bands 1 and 2 are bands 0 and 3 with their pixels shuffled in the same way
  // and every value raised by 100: method 1 gives W(1,2) = W(0,3) to the bit,
  // far below the other pairs. 0 and 3 merge first, at position 0.
  const Pixels b0 = randomBand(12345), b3 = nearCopy(b0);
  Pixels b1(256), b2(256);
  for (int i = 0; i < 256; ++i) {
    // 37 is odd, so i * 37 modulo 256 visits each index once. Using the same shuffle for both
    // bands keeps their pixels paired, and adding 100 maps 2..9 to 102..109 without overflow.
    b1[i] = static_cast<unsigned char>(b0[(i * 37) % 256] + 100);
    b2[i] = static_cast<unsigned char>(b3[(i * 37) % 256] + 100);
  }
  TempDir dir;
  writeBands(dir, {"b0.pgm", "b1.pgm", "b2.pgm", "b3.pgm"}, {b0, b1, b2, b3}, 16, 16);
  // Four bands with Kini = Kfin = 3 leave exactly one merge, so the result shows which of the tied
  // pairs was taken.
  const RunResult r =
      runCorvane({"1", "3", "3", "b0.pgm", "b1.pgm", "b2.pgm", "b3.pgm"}, dir.path());
  EXPECT_EQ(withoutTime(r.out),
            selectionLine(4, {"b0.pgm", "b1.pgm", "b2.pgm"}) + "Clustering time= T\n" + kOK);
  // Merging 0 and 3 drops position 3; had the pair 1 and 2 been taken, position 3 would still be
  // listed.
  EXPECT_EQ(readFile(dir.file("clusters_posi_03outof4.fenmar")), "0\n1\n2\n");
}

TEST(Run, Method1StopsAtDistanceZeroWhereMethod2StillMerges) {
  const Pixels band = randomBand(7);
  const Pixels with0And1 = shifted(band, -2);  // values 0..7
  struct Case {
    const char *what, *method;
    Pixels first, second;
    bool stops;
  };
  // Adding one to every value keeps the pixel relation one-to-one, so method 1 finds no distance,
  // whereas it moves the histogram by one grey level, which method 2 does see.
  const Case cases[] = {
      {"method 1, two copies without 0 and 1: distance 0", "1", band, band, true},
      {"method 1, two copies holding 0 and 1: just above 0", "1", with0And1, with0And1, false},
      {"method 1, a band and its values plus one: distance 0", "1", band, shifted(band, 1), true},
      {"method 2, a band and its values plus one: histograms differ", "2", band, shifted(band, 1),
       false},
      {"method 2, two copies: identical histograms", "2", band, band, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeBands(dir, {"x.pgm", "y.pgm"}, {c.first, c.second}, 16, 16);
    // Two bands and Kini = Kfin = 1 make the only possible merge the one under test.
    const RunResult r = runCorvane({c.method, "1", "1", "x.pgm", "y.pgm"}, dir.path());
    if (c.stops) {
      // Stopped at 2 clusters, above Kini: no file, no selection, no "OK.".
      EXPECT_EQ(withoutTime(r.out),
                std::string(kBreakLoop) +
                    "\nERROR: clustering stopped early at 2 clusters, above Kfin = 1; no "
                    "selection was made\n\n" +
                    "Clustering time= T\n");
      // The timing line is still printed after an early stop, so the status and the missing "OK."
      // tell it from a success.
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.files, (Files{"x.pgm", "y.pgm"}));
    } else {
      // The two bands are equally central in their cluster, and the first one is expected to
      // represent it.
      EXPECT_EQ(withoutTime(r.out), selectionLine(2, {"x.pgm"}) + "Clustering time= T\n" + kOK);
      EXPECT_EQ(r.status, 0);
      // The two bands, one position file and one name file.
      EXPECT_EQ(r.files.size(), 4u);
    }
  }
}

TEST(Run, AnEarlyStopConvertsOnlyTheLevelsThisRunWrote) {
  // Two close bands and two constant ones: the constant pair has no distance
  // (0 / 0), which the Ward update spreads, so the loop finds no pair at 2
  // clusters. Levels 3 and 2 were written; a level-1 file left by an earlier
  // run must not be turned into this run's names.
  const Pixels x1 = randomBand(12345);
  TempDir dir;
  const Files bands = {"x1.pgm", "x2.pgm", "k1.pgm", "k2.pgm"};
  writeBands(dir, bands, {x1, nearCopy(x1), Pixels(256, 50), Pixels(256, 60)}, 16, 16);
  // Planted under the name that level 1 of this run would use; a pass over all levels from Kini to
  // Kfin would pick it up.
  writeFile(dir.file("clusters_posi_01outof4.fenmar"), "3\n");
  const RunResult r =
      runCorvane({"1", "3", "1", bands[0], bands[1], bands[2], bands[3]}, dir.path());
  EXPECT_EQ(withoutTime(r.out),
            std::string(kBreakLoop) +
                "\nERROR: clustering stopped early at 2 clusters, above Kfin = 1; no selection "
                "was made\n\n" +
                "Clustering time= T\n");
  EXPECT_EQ(r.status, 255);
  // The planted level-1 position file remains, with no level-1 name file beside it.
  EXPECT_EQ(r.files,
            sorted({"x1.pgm", "x2.pgm", "k1.pgm", "k2.pgm", "clusters_posi_01outof4.fenmar",
                    "clusters_posi_02outof4.fenmar", "clusters_posi_03outof4.fenmar",
                    "clusters_name_02outof4.fenmar", "clusters_name_03outof4.fenmar"}));
  // The two close bands merge first and are kept under position 0, leaving the constant bands 2
  // and 3 on their own.
  EXPECT_EQ(readFile(dir.file("clusters_posi_03outof4.fenmar")), "0\n2\n3\n");
  EXPECT_EQ(readFile(dir.file("clusters_name_03outof4.fenmar")), "x1.pgm\nk1.pgm\nk2.pgm\n");
  EXPECT_EQ(readFile(dir.file("clusters_name_02outof4.fenmar")), "x1.pgm\nk2.pgm\n");
  // The earlier content must survive, which shows that this run did not write level 1 either.
  EXPECT_EQ(readFile(dir.file("clusters_posi_01outof4.fenmar")), "3\n");
}

TEST(Run, MethodIsTestedAfterLoadingAndAcceptsLeadingDigits) {
  struct Case {
    const char *method;
    bool valid;
  };
  // The method is read more loosely than Kini and Kfin: "1x" counts as 1 and leading blanks are
  // skipped, while the command line tests expect such input to be refused for those two.
  for (const Case c : {Case{"abc", false}, Case{"0", false}, Case{"3", false}, Case{"1x", true},
                       Case{"  2", true}}) {
    SCOPED_TRACE(testing::Message() << "method '" << c.method << "'");
    TempDir dir;
    writeBands(dir, {"b1.pgm", "b2.pgm", "b3.pgm", "b4.pgm", "b5.pgm"}, fiveBands(), 4, 4);
    const RunResult r = runCorvane(
        {c.method, "2", "2", "b1.pgm", "b2.pgm", "b3.pgm", "b4.pgm", "b5.pgm"}, dir.path());
    if (c.valid) {
      EXPECT_EQ(r.status, 0);
      // kOK is six characters long, line ends included, so this compares the very end of the
      // output.
      EXPECT_EQ(r.out.substr(r.out.size() - 6), kOK);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the usage text follows the message.
      EXPECT_EQ(
          r.out.rfind("\nERROR: Valid values for <method> are 1 or 2\n\n\nFrom the initial", 0), 0u)
          << r.out;
      EXPECT_EQ(r.status, 255);
      // The five bands alone: a wrong method stops the run before a position file is written.
      EXPECT_EQ(r.files.size(), 5u);
    }
  }
  // A band that cannot be loaded is reported before the method is looked at.
  TempDir dir;
  writeBands(dir, {"b1.pgm"}, {Pixels(4, 1)}, 2, 2);
  // Both the method and the second band are wrong, so the message shows which check comes first.
  const RunResult r = runCorvane({"3", "1", "1", "b1.pgm", "missing.pgm"}, dir.path());
  EXPECT_EQ(r.out,
            "Can't open image missing.pgm   (call 'iReadPgmInfo')\n"
            "\nERROR: band file missing.pgm could not be loaded\n\n");
  EXPECT_EQ(r.status, 255);
}

TEST(Run, AFileThatCannotBeWrittenEndsTheRunNamingIt) {
  // One name blocks a position file of the first level written, the other a name file of the last
  // level, so both writers are covered.
  for (const std::string blocked :
       {"clusters_posi_03outof5.fendor", "clusters_name_02outof5.fendor"}) {
    SCOPED_TRACE(blocked);
    TempDir dir;
    writeBands(dir, {"b1.pgm", "b2.pgm", "b3.pgm", "b4.pgm", "b5.pgm"}, fiveBands(), 4, 4);
    // A folder of that name cannot be opened as a file for writing.
    std::filesystem::create_directory(dir.file(blocked));
    const RunResult r =
        runCorvane({"2", "3", "2", "b1.pgm", "b2.pgm", "b3.pgm", "b4.pgm", "b5.pgm"}, dir.path());
    EXPECT_NE(r.out.find("\nERROR: cannot write " + blocked + "\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OK."), std::string::npos);
    EXPECT_EQ(r.status, 255);
  }
}

// ---------------------------------------------------------------------------
// Real scenes: every position file of a correct run, byte for byte.

struct GoldenRun {
  const char *scene, *folder, *method, *Kini, *Kfin;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of GoldenRun.
void PrintTo(const GoldenRun &g, std::ostream *os) {
  *os << "Corvane " << g.method << " " << g.Kini << " " << g.Kfin << " on " << g.scene;
}

// Holds no state; each GoldenRun becomes a test of its own, so one scene without data is skipped
// without hiding the others.
class GoldenTest : public ::testing::TestWithParam<GoldenRun> {};

TEST_P(GoldenTest, ReproducesEveryPositionFile) {
  namespace fs = std::filesystem;
  const GoldenRun &g = GetParam();
  const std::string shared = testsupport::sharedDir();
  if (shared.empty()) GTEST_SKIP() << "no shared data in this clone";
  const fs::path golden = fs::path(shared) / "golden" / g.scene / g.folder;
  const fs::path bandDir = fs::path(shared) / "data" / g.scene / "bands";
  if (!fs::is_directory(golden) || !fs::is_directory(bandDir))
    GTEST_SKIP() << "no " << golden << " or " << bandDir;

  std::vector<std::string> args = {g.method, g.Kini, g.Kfin};
  Files bands;
  for (const auto &e : fs::directory_iterator(bandDir))
    if (e.path().extension() == ".pgm") bands.push_back(e.path().string());
  // A directory iterator promises no order, and the positions written by Corvane are indices into
  // its arguments, so an unsorted list would change the files.
  std::sort(bands.begin(), bands.end());
  args.insert(args.end(), bands.begin(), bands.end());
  TempDir dir;
  const RunResult r = runCorvane(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(kBreakLoop), std::string::npos);

  Files expected, written;
  for (const auto &e : fs::directory_iterator(golden)) expected.push_back(e.path().filename());
  // Name files are left out, since they repeat the band paths passed above, which depend on where
  // the shared folder lies.
  for (const auto &name : r.files)
    if (name.rfind("clusters_posi_", 0) == 0) written.push_back(name);
  // Without this, an empty golden folder would leave the loop below with nothing to compare.
  ASSERT_FALSE(expected.empty());
  // Comparing the name lists first catches a missing or an extra level before any content is read.
  EXPECT_EQ(written, sorted(expected));
  for (const auto &name : expected)
    EXPECT_EQ(readFile(dir.file(name)), readFile((golden / name).string())) << name;
}

INSTANTIATE_TEST_SUITE_P(RealScenes, GoldenTest,
                         ::testing::Values(GoldenRun{"samson", "m1_k20_5", "1", "20", "5"},
                                           GoldenRun{"samson", "m2_k20_5", "2", "20", "5"},
                                           GoldenRun{"hydice_urban", "m1_k30_10", "1", "30", "10"},
                                           GoldenRun{"hydice_urban", "m2_k30_10", "2", "30", "10"}),
                         [](const ::testing::TestParamInfo<GoldenRun> &info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names; the first run becomes samson_m1_k20_5.
                           return std::string(info.param.scene) + "_" + info.param.folder;
                         });

}  // namespace
