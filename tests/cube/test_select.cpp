// select: the kept bands of a cube clustered in process. The choices are held
// to Corvane's own run on the same 8-bit bands; the cases that real products
// bring (dead bands, fill around the swath, duplicated bands) to the
// selection of the same scene without them.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::readFile;
using testsupport::TempDir;

// A scene of `families` groups of bands that follow one pattern each, every
// band with its own gain, offset and a little noise of its own, so that the
// distances differ and no two bands are the same.
EnviCube structuredScene(int width, int height, int bands, int families, unsigned seed) {
  EnviCube c;
  c.width = width;
  c.height = height;
  c.bands = bands;
  c.type = cubetest::kFloat32;
  // Unsigned arithmetic wraps by definition, so a seed gives the same scene on every run, with no
  // need for the library's random distributions, whose results differ between implementations.
  unsigned state = seed * 2654435761u + 1;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits, the least random ones of such a generator, leaves 24; divided by
    // 2^24 they give a value from 0 up to but not including 1.
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  const int pixels = width * height;
  // The patterns are drawn before any gain or noise. All draws share one state, so changing their
  // order or number changes the scene that each seed stands for.
  std::vector<std::vector<double>> pattern(static_cast<std::size_t>(families));
  for (auto &p : pattern)
    for (int i = 0; i < pixels; ++i) p.push_back(next());
  for (int b = 0; b < bands; ++b) {
    // Bands take the patterns in turn: with 3 families, bands 1, 4 and 7 (b = 0, 3, 6) follow the
    // same one and are therefore alike.
    const auto &p = pattern[static_cast<std::size_t>(b % families)];
    // Gain lies in 50 to 150, offset in 0 to 1000 and noise in 5 to 25. The three draws happen in
    // this order, one after the other.
    const double gain = 50 + 100 * next(), offset = 1000 * next(), noise = 5 + 20 * next();
    // Samples are rounded to whole numbers, at most 1175 here, which a 32-bit float holds exactly,
    // so writing the cube loses nothing.
    for (int i = 0; i < pixels; ++i)
      c.samples.push_back(
          std::round(offset + gain * p[static_cast<std::size_t>(i)] + noise * next()));
  }
  std::string wl = "wavelength units = nm\nwavelength = {";
  // b counts from 0, so band n lies at 390 + 10 * n nm: band 1 at 400, band 7 at 460. The tests
  // below rebuild the program's messages with that formula.
  for (int b = 0; b < bands; ++b) wl += (b > 0 ? ", " : "") + std::to_string(400 + 10 * b);
  c.extraHeader = wl + "}\n";
  return c;
}

// Splits at every comma and knows no quoting, so it suits only files whose fields hold no comma.
// The header stays in as row 0, and the readers below start at row 1.
std::vector<std::vector<std::string>> csvRows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string &line : cubetest::lines(text)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields nothing after a final comma, so the last empty field is added by hand: "a,b,"
    // gives a, b and an empty string. Without it the last column of such a row would be taken from
    // the one before.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

// selection.csv as level -> band numbers in file order.
std::map<int, std::vector<int>> selectionOf(const std::string &folder) {
  std::map<int, std::vector<int>> levels;
  const auto rows = csvRows(readFile(folder + "/selection.csv"));
  // With no rows at all the loop below would return an empty map quietly; this makes the test fail
  // at the cause.
  EXPECT_FALSE(rows.empty());
  // Column 0 is the level and column 1 the band. at and stoi throw on a short or non-numeric row,
  // which ends the test as a failure instead of comparing wrong values.
  for (std::size_t i = 1; i < rows.size(); ++i)
    levels[std::stoi(rows[i].at(0))].push_back(std::stoi(rows[i].at(1)));
  return levels;
}

// clusters.csv as level -> band -> representative.
std::map<int, std::map<int, int>> clustersOf(const std::string &folder) {
  std::map<int, std::map<int, int>> levels;
  const auto rows = csvRows(readFile(folder + "/clusters.csv"));
  // A band listed twice in a level would overwrite its entry, so the size of a level's map is the
  // number of different bands in it.
  for (std::size_t i = 1; i < rows.size(); ++i)
    levels[std::stoi(rows[i].at(0))][std::stoi(rows[i].at(1))] = std::stoi(rows[i].at(2));
  return levels;
}

// bands.csv as band -> status.
std::map<int, std::string> statusesOf(const std::string &folder) {
  std::map<int, std::string> status;
  const auto rows = csvRows(readFile(folder + "/bands.csv"));
  // The band number is in column 1 and the status is whatever column comes last, which is why
  // csvRows must not lose an empty last field.
  for (std::size_t i = 1; i < rows.size(); ++i) status[std::stoi(rows[i].at(1))] = rows[i].back();
  return status;
}

// An empty part is found in any text; the subset cases with no expected message rely on that.
bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Of 8 bands, the bad band list drops band 3 and --exclude drops band 5, so 6 remain to be
// clustered by method 2 into levels 4 down to 2.
TEST(Select, WritesTheRunFolderWithoutBandFilesUnlessAsked) {
  TempDir dir;
  EnviCube c = structuredScene(9, 7, 8, 3, 1);
  c.extraHeader += "bbl = {1, 1, 0, 1, 1, 1, 1, 1}\n";
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), c);

  // The blank in the name shows that the folder is taken as one argument and used as it stands.
  const std::string out = "out dir";
  const auto run =
      runCube({"select", "scene.hdr", "2", "4", "2", out, "--exclude", "5"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testsupport::listFiles(dir.file(out)),
            (std::vector<std::string>{"bands.csv", "clusters.csv", "distances.npy", "linkage.npy",
                                      "selection.csv", "selection.json", "spectrum.csv"}));
  const auto levels = selectionOf(dir.file(out));
  // Levels 4, 3 and 2; fatal because levels.at(2) below would throw if that one were absent.
  ASSERT_EQ(levels.size(), 3u);
  for (const auto &[level, bands] : levels) {
    EXPECT_EQ(bands.size(), static_cast<std::size_t>(level));
    for (int b : bands) EXPECT_TRUE(b != 3 && b != 5 && b >= 1 && b <= 8) << b;
  }
  // The last line names level 2's bands in band order, with wavelengths.
  std::vector<int> chosen = levels.at(2);
  // selection.csv keeps an order of its own, while the printed list goes by band number, so a copy
  // is sorted.
  std::sort(chosen.begin(), chosen.end());
  std::string list;
  for (int b : chosen)
    list += (list.empty() ? "" : ", ") + std::to_string(b) + " (" + std::to_string(390 + 10 * b) +
            " nm)";
  EXPECT_TRUE(has(run.out, "the 2 bands of level 2: " + list + "\n")) << run.out;
  // Every kept band sits in exactly one cluster of each level, under a representative.
  for (const auto &[level, members] : clustersOf(dir.file(out))) {
    // The clusters file lists the kept bands only: 8 less the two left out.
    EXPECT_EQ(members.size(), 6u) << level;
    std::set<int> reps;
    for (const auto &[band, rep] : members) reps.insert(rep);
    // A set runs in ascending order, so the level's choices are sorted to match. Equality means
    // that the representatives in clusters.csv and the bands in selection.csv are the same.
    EXPECT_EQ(std::vector<int>(reps.begin(), reps.end()), [&] {
      std::vector<int> v = levels.at(level);
      std::sort(v.begin(), v.end());
      return v;
    }()) << level;
  }

  // A second run does not overwrite; with --bands-dir the bands come as PGMs too.
  const auto again = runCube({"select", "scene.hdr", "2", "4", "2", out}, dir.path());
  // The folder from the first run is still there, and the refusal is a failed run, status 1, not
  // the status 2 of a usage error.
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.err, "add --force")) << again.err;
  const auto withFiles = runCube(
      {"select", "scene.hdr", "2", "4", "2", out, "--force", "--bands-dir", "pgm"}, dir.path());
  ASSERT_EQ(withFiles.status, 0) << withFiles.err;
  EXPECT_TRUE(testsupport::fileExists(dir.file("pgm/band_004.pgm")));
  // This run has no --exclude, so band 5 is back in play, but band 3 stays out through the
  // header's bad band list and gets no file.
  EXPECT_FALSE(testsupport::fileExists(dir.file("pgm/band_003.pgm")));
  for (const auto &row : csvRows(readFile(dir.file(out + "/selection.csv"))))
    if (row[0] != "level") {
      // Files are named by band number in the cube, not by position among the kept bands; the two
      // differ from band 4 on, as band 3 is missing.
      EXPECT_EQ(row.at(3), cubetest::bandFileNameFor(std::stoi(row[1])));
    }
}

// The cube is given by its data file here, and the folder name comes from that name without its
// extension. No output folder is passed, so the arguments end with the levels.
TEST(Select, TheDefaultFolderIsNamedAfterTheCube) {
  TempDir dir;
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), structuredScene(6, 5, 5, 2, 2));
  const auto run = runCube({"select", "scene.raw", "1", "2", "2", "--quiet"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(selectionOf(dir.file("scene-selection")).at(2).size(), 2u);
}

// Corvane's position files of a run in `dir` on `files`, as level -> positions.
std::map<int, std::vector<int>> corvaneLevels(const std::string &dir, int method, int kini,
                                              int kfin, const std::vector<std::string> &files) {
  std::vector<std::string> args = {std::to_string(method), std::to_string(kini),
                                   std::to_string(kfin)};
  // The positions Corvane writes count along this list, so its order decides which band a position
  // means.
  args.insert(args.end(), files.begin(), files.end());
  const auto run = testsupport::runCorvane(args, dir);
  // A fatal ASSERT cannot be used in a function that returns a value. After a failed run the
  // position files are read all the same, and the comparison in the caller shows what is missing.
  EXPECT_EQ(run.status, 0) << run.out;
  std::map<int, std::vector<int>> levels;
  for (int level = kini; level >= kfin; --level) {
    char name[64];
    // The name carries the level, padded to two digits, and the number of files: level 5 on 29
    // files with method 1 is clusters_posi_05outof29.fenmar.
    std::snprintf(name, sizeof name, "clusters_posi_%02doutof%zu.%s", level, files.size(),
                  method == 1 ? "fenmar" : "fendor");
    for (const std::string &p : cubetest::lines(readFile(dir + "/" + name)))
      levels[level].push_back(std::stoi(p));
  }
  return levels;
}

TEST(Select, ChoosesWhatCorvaneChoosesOnTheSameBands) {
  struct Case {
    int method, width, height, bands, families, kini, kfin;
    unsigned seed;
  };
  const Case cases[] = {
      {1, 24, 18, 30, 5, 12, 3, 11}, {2, 24, 18, 30, 5, 12, 3, 11}, {1, 40, 9, 21, 4, 19, 1, 12},
      {2, 40, 9, 21, 4, 19, 1, 12},  {1, 7, 5, 40, 9, 15, 6, 13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + " seed " + std::to_string(c.seed));
    TempDir dir;
    EnviCube cube = structuredScene(c.width, c.height, c.bands, c.families, c.seed);
    cube.extraHeader += "bbl = {0";  // band 1 left out, so that positions are not bands
    for (int b = 1; b < c.bands; ++b) cube.extraHeader += ", 1";
    cube.extraHeader += "}\n";
    cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), cube);
    const auto run =
        runCube({"select", "scene.hdr", std::to_string(c.method), std::to_string(c.kini),
                 std::to_string(c.kfin), "out", "--bands-dir", "pgm", "--plain"},
                dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto files = testsupport::listFiles(dir.file("pgm"));
    std::vector<std::string> pgms;
    for (const auto &f : files)
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".pgm") == 0) pgms.push_back(f);
    ASSERT_EQ(pgms.size(), static_cast<std::size_t>(c.bands - 1));
    const auto corvane = corvaneLevels(dir.file("pgm"), c.method, c.kini, c.kfin, pgms);
    std::map<int, std::vector<int>> expected;
    for (const auto &[level, positions] : corvane) {
      for (int p : positions) expected[level].push_back(p + 2);
      // selection.csv lists a level's bands in band order, the position
      // files in the order of their clusters.
      std::sort(expected[level].begin(), expected[level].end());
    }
    EXPECT_EQ(selectionOf(dir.file("out")), expected);
  }
}

// select on a real scene gives the golden position files, as band numbers.
class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, SelectChoosesTheBandsOfTheExpectedPositionFiles) {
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
               std::to_string(kini), std::to_string(kfin), "out", "--plain"},
              dir.path());
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  std::map<int, std::vector<int>> expected;
  for (const auto &f : testsupport::listFiles(golden)) {
    int level = 0;
    ASSERT_EQ(std::sscanf(f.c_str(), "clusters_posi_%doutof", &level), 1) << f;
    // No band is left out, so the band number is the position plus one.
    for (const auto &p : cubetest::lines(readFile(golden + "/" + f)))
      expected[level].push_back(std::stoi(p) + 1);
    std::sort(expected[level].begin(), expected[level].end());  // selection.csv's order
  }
  EXPECT_EQ(selectionOf(dir.file("out")), expected);
}

INSTANTIATE_TEST_SUITE_P(SharedScenes, Golden,
                         ::testing::Values("samson/m1_k20_5", "samson/m2_k20_5",
                                           "hydice_urban/m1_k30_10", "hydice_urban/m2_k30_10"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           // Test names may hold only letters, digits and underscores, so
                           // samson/m1_k20_5 becomes samson_m1_k20_5.
                           std::string name = info.param;
                           for (char &ch : name)
                             if (ch == '/') ch = '_';
                           return name;
                         });

// A constant band is reported as constant whatever the method and the
// screens: the constant test comes before the one for low signal.
TEST(Select, DeadAndConstantBandsAreNeverChosen) {
  TempDir dir;
  EnviCube c = structuredScene(12, 10, 14, 4, 21);
  const std::size_t pixels = 120;
  for (int dead : {3, 9})  // all 0
    std::fill_n(c.samples.begin() + static_cast<long>((dead - 1) * pixels), pixels, 0.0);
  std::fill_n(c.samples.begin() + static_cast<long>(11 * pixels), pixels, 42.0);  // band 12
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), c);
  for (const char *method : {"1", "2"})
    for (const char *screen : {"--screen-noisy=0", "--no-screen-noisy"}) {
      SCOPED_TRACE(std::string("method ") + method + " " + screen);
      const std::string out = std::string("out") + method + screen;
      const auto run = runCube({"select", "scene.hdr", method, "6", "2", out, screen}, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      for (int b : {3, 9, 12}) {
        EXPECT_EQ(statusesOf(dir.file(out))[b], "excluded: constant");
        EXPECT_TRUE(has(run.err, "band " + std::to_string(b) + " (" + std::to_string(390 + 10 * b) +
                                     " nm) is constant over the valid pixels"))
            << run.err;
      }
      for (const auto &[level, bands] : selectionOf(dir.file(out))) {
        EXPECT_EQ(bands.size(), static_cast<std::size_t>(level));
        for (int b : bands) EXPECT_TRUE(b != 3 && b != 9 && b != 12) << level << ": " << b;
      }
    }
  // --keep-constant keeps them, but a constant band scales to 0 throughout,
  // so the three are copies and fold into the first.
  const auto kept =
      runCube({"select", "scene.hdr", "1", "6", "2", "kept", "--keep-constant"}, dir.path());
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(statusesOf(dir.file("kept"))[3], "kept");
  EXPECT_EQ(statusesOf(dir.file("kept"))[9], "folded into band 3");
  EXPECT_EQ(statusesOf(dir.file("kept"))[12], "folded into band 3");
  // Asked to stop where folding would fold, the run stops at the first
  // such pair and writes nothing.
  const auto stop = runCube(
      {"select", "scene.hdr", "1", "6", "2", "stop", "--keep-constant", "--on-identical", "stop"},
      dir.path());
  EXPECT_EQ(stop.status, 1);
  EXPECT_TRUE(has(stop.err, "band 3 (420 nm) and band 9 (480 nm) are as good as identical"))
      << stop.err;
  EXPECT_FALSE(testsupport::fileExists(dir.file("stop")));
}

// Two bands of grey levels 0 and 1 alone (the entropies put both in one
// bin) are at no distance that is a number from each other: the clustering
// ends with them apart, the levels reached are written with the stop in the
// run record, and the exit status says that KFIN was not reached.
TEST(Select, AnEarlyStopWritesTheLevelsReached) {
  TempDir dir;
  EnviCube c = structuredScene(12, 10, 10, 4, 23);
  const int pixels = 120;
  const auto [low, high] = std::minmax_element(c.samples.begin(), c.samples.end());
  const double floor = *low, step = (*high - *low) / 255;
  for (int i = 0; i < pixels; ++i) {
    c.samples[static_cast<std::size_t>(3 * pixels + i)] = floor + (i % 2) * step;
    c.samples[static_cast<std::size_t>(7 * pixels + i)] = floor + ((i / 3) % 2) * step;
  }
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), c);
  const auto run = runCube(
      {"select", "scene.hdr", "1", "6", "1", "out", "--scale", "global", "--plain"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(has(run.err,
                  "the clustering stopped at 2 clusters, above KFIN: no distance left between the "
                  "clusters is a number; levels 6 to 2 written to out/"))
      << run.err;
  EXPECT_EQ(clustersOf(dir.file("out")).at(6).size(), 10u);
  EXPECT_FALSE(testsupport::fileExists(dir.file("out/linkage.npy")));
  EXPECT_TRUE(has(readFile(dir.file("out/selection.json")), "\"reason\": \"no distance left\""));
}

// The scene on the left, fill on the right: the fill must change nothing.
TEST(Select, FillAroundTheSceneChangesNothing) {
  const int width = 16, height = 12, bands = 18;
  const EnviCube scene = structuredScene(width, height, bands, 4, 31);
  struct Case {
    const char *name;
    double fill;
    const char *header;  // the cube's own no-data line
    std::vector<std::string> options;
  };
  // Three ways for fill to be known: the header declares it, the option names a value the header
  // is silent about, or it is NaN, which needs neither.
  const Case cases[] = {
      {"declared no-data", -9999, "data ignore value = -9999\n", {}},
      {"--nodata", 65000, "", {"--nodata", "65000"}},
      {"NaN", NAN, "", {}},
  };
  for (const char *method : {"1", "2"}) {
    TempDir dir;
    cubetest::writeEnvi(dir.file("plain.raw"), dir.file("plain.hdr"), scene);
    const auto plain = runCube({"select", "plain.hdr", method, "8", "2", "plain"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string("method ") + method + ", " + c.name);
      EnviCube padded = scene;
      padded.width = 2 * width;
      // Widening moves every row, so the samples are rebuilt: 16 from the scene, then 16 of fill,
      // for each of the 12 rows of a band.
      padded.samples.clear();
      for (int b = 0; b < bands; ++b)
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) padded.samples.push_back(scene.at(b, y, x));
          for (int x = 0; x < width; ++x) padded.samples.push_back(c.fill);
        }
      // One more pixel that a single band leaves without data is out of all bands.
      padded.samples[static_cast<std::size_t>(5 * height * 2 * width + 3)] = c.fill;
      padded.extraHeader += c.header;
      cubetest::writeEnvi(dir.file("padded.raw"), dir.file("padded.hdr"), padded);
      std::vector<std::string> args = {"select", "padded.hdr", method,   "8",
                                       "2",      "padded",     "--force"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const auto run = runCube(args, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      // The scene has 16 * 12 = 192 pixels out of 32 * 12 = 384, and the one holed pixel brings
      // them to 191.
      EXPECT_TRUE(has(run.err, "191 of 384 pixels hold data in every kept band")) << run.err;
      EXPECT_TRUE(has(readFile(dir.file("padded/selection.json")), "\"valid_pixels\": 191"));

      // Without that pixel in the plain scene the selections must agree.
      EnviCube holed = scene;
      // The same pixel, row 0 and column 3, but missing in band 1 instead of band 6. The
      // selections agree only if a gap in one band removes the pixel from all of them.
      holed.samples[3] = c.fill;
      holed.extraHeader += c.header;
      cubetest::writeEnvi(dir.file("holed.raw"), dir.file("holed.hdr"), holed);
      // Only the cube (1) and the output folder (5) change, so the reference runs with the same
      // method, levels and no-data option. These indices follow the order of args above.
      args[1] = "holed.hdr";
      args[5] = "holed";
      const auto reference = runCube(args, dir.path());
      ASSERT_EQ(reference.status, 0) << reference.err;
      // Compared as band numbers per level: the fill and the different place of the gap may not
      // show in the choice.
      EXPECT_EQ(selectionOf(dir.file("padded")), selectionOf(dir.file("holed")));
    }
  }
}

TEST(Select, IdenticalBandsAreFoldedIntoTheFirstOrStopTheRun) {
  TempDir dir;
  EnviCube c = structuredScene(10, 8, 12, 3, 41);
  const std::size_t pixels = 80;
  // Start of band b, counted from 1. The iterators stay valid because the samples are overwritten
  // but never grow.
  const auto band = [&](int b) { return c.samples.begin() + static_cast<long>((b - 1) * pixels); };
  // Bands 2 and 7 follow different patterns of the three, so without this copy they would not be
  // close to each other.
  std::copy_n(band(2), pixels, band(7));  // band 7 repeats band 2
  // Band 10 holds band 4's samples in another order: the same histogram, not the same band.
  std::vector<double> shuffled(band(4), band(4) + static_cast<long>(pixels));
  // Shifting the 80 samples by 37 keeps every value and so the histogram, but puts the values at
  // other pixels.
  std::rotate(shuffled.begin(), shuffled.begin() + 37, shuffled.end());
  std::copy(shuffled.begin(), shuffled.end(), band(10));
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), c);

  struct Case {
    const char *method;
    std::map<int, int> folded;  // band -> the band it is folded into
    std::string relation;       // as the report puts it
  };
  // Method 2 goes by histograms alone, so band 10 folds into band 4 as well and band 7 is reported
  // by its histogram. Method 1 sees where the values lie and folds only the true copy.
  const Case cases[] = {{"1", {{7, 2}}, "is identical to"},
                        {"2", {{7, 2}, {10, 4}}, "has the same histogram as"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string("method ") + k.method);
    const std::string out = std::string("out") + k.method;
    const auto run = runCube({"select", "scene.hdr", k.method, "5", "2", out}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto status = statusesOf(dir.file(out));
    const auto clusters = clustersOf(dir.file(out));
    for (int b = 1; b <= 12; ++b) {
      const auto f = k.folded.find(b);
      if (f == k.folded.end()) {
        EXPECT_EQ(status.at(b), "kept") << b;
        continue;
      }
      EXPECT_EQ(status.at(b), "folded into band " + std::to_string(f->second));
      EXPECT_TRUE(has(run.err, "band " + std::to_string(b) + " (" + std::to_string(390 + 10 * b) +
                                   " nm) " + k.relation + " band " + std::to_string(f->second) +
                                   " (" + std::to_string(390 + 10 * f->second) + " nm)"))
          << run.err;
      // A folded band is not lost: at each level it is listed in the cluster of the band it
      // repeats, with the same representative.
      for (const auto &[level, members] : clusters)
        EXPECT_EQ(members.at(b), members.at(f->second)) << "level " << level;
    }
    for (const auto &[level, bands] : selectionOf(dir.file(out)))
      for (int b : bands) EXPECT_EQ(k.folded.count(b), 0u) << level << ": " << b;
  }

  // Asked to stop instead, the run names the pair and writes nothing.
  const auto stop = runCube(
      {"select", "scene.hdr", "1", "5", "2", "stopped", "--on-identical", "stop"}, dir.path());
  EXPECT_EQ(stop.status, 1);
  EXPECT_TRUE(has(stop.err, "band 2 (410 nm) and band 7 (460 nm) are as good as identical"))
      << stop.err;
  // Not even the output folder may exist, so the pair has to be found before anything is written.
  EXPECT_FALSE(testsupport::fileExists(dir.file("stopped")));
}

TEST(Select, ProgressLinesOnlyWhenAskedAndNothingWhenQuiet) {
  TempDir dir;
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"),
                      structuredScene(8, 40, 9, 3, 5));
  const auto lines = runCube({"select", "scene.hdr", "1", "3", "2", "a", "--progress"}, dir.path());
  ASSERT_EQ(lines.status, 0) << lines.err;
  for (const char *what : {"reading the cube", "measuring band pairs"})
    EXPECT_TRUE(has(lines.err, std::string("corvane-cube: ") + what + ": 100 % (")) << lines.err;
  // The cube is read twice over, in one window each time.
  EXPECT_TRUE(has(lines.err, "corvane-cube: reading the cube: 50 % (360 of 720)")) << lines.err;
  const auto plain = runCube({"select", "scene.hdr", "1", "3", "2", "b"}, dir.path());
  EXPECT_FALSE(has(plain.err, " % (")) << plain.err;
  // Quiet, a run that succeeds says nothing at all, not even what it screened.
  const auto quiet = runCube({"select", "scene.hdr", "1", "3", "2", "q", "--quiet"}, dir.path());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err + quiet.out, "");
  const auto both =
      runCube({"select", "scene.hdr", "1", "3", "2", "c", "--progress", "--quiet"}, dir.path());
  EXPECT_EQ(both.status, 2);
}

// subset holds a selection to the cube its run record names.
TEST(Select, SubsetRefusesACubeOtherThanTheOneSelectedOn) {
  TempDir dir;
  const EnviCube scene = structuredScene(8, 6, 7, 3, 51);
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), scene);
  ASSERT_EQ(runCube({"select", "scene.hdr", "1", "3", "2", "run"}, dir.path()).status, 0);

  EnviCube wider = structuredScene(9, 6, 7, 3, 51);
  cubetest::writeEnvi(dir.file("wider.raw"), dir.file("wider.hdr"), wider);
  EnviCube touched = scene;
  // One sample of band 3 differs (each band has 48) while size and header stay the same, so only a
  // check of the samples themselves can tell the cubes apart.
  touched.samples[100] += 1;
  cubetest::writeEnvi(dir.file("touched.raw"), dir.file("touched.hdr"), touched);

  struct Case {
    const char *cube, *selection;
    int status;
    const char *message;
  };
  // A selection can be given as its folder or as the selection.csv in it. The record is found in
  // both cases, as the refusals for either form show.
  const Case cases[] = {
      {"scene.hdr", "run", 0, ""},
      {"scene.hdr", "run/selection.csv", 0, ""},
      {"wider.hdr", "run", 1, "width 9 here, 8 in the record"},
      {"touched.hdr", "run/selection.csv", 1, "fingerprint"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cube) + " with " + c.selection);
    // A new name per case, so that the check for the output file cannot see one left by an earlier
    // case.
    const std::string out = "sub" + std::to_string(n++) + ".img";
    const auto run = runCube({"subset", c.cube, c.selection, out}, dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(has(run.err, c.message)) << run.err;
    // The output is there exactly when the run succeeded; a refusal leaves no file behind.
    EXPECT_EQ(testsupport::fileExists(dir.file(out)), c.status == 0);
    if (c.status == 0) continue;
    EXPECT_TRUE(has(run.err, "is not the cube that")) << run.err;
    // --force turns the refusal into a warning: the same mismatch is still reported, but the
    // subset is written and the run succeeds.
    const auto forced = runCube({"subset", c.cube, c.selection, out, "--force"}, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(has(forced.err, "warning")) << forced.err;
    EXPECT_TRUE(testsupport::fileExists(dir.file(out)));
  }
}

}  // namespace
