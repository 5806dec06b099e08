// split on small cubes written by the tests: every interleave, the common
// sample types and byte orders, wavelengths, bad-band lists and no-data,
// each band checked against an independent scaler.
#include <gdal_priv.h>

#include <cmath>

#include "run/text.h"
#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::readFile;
using testsupport::TempDir;

// bands.csv as rows of fields, the header row first.
std::vector<std::vector<std::string>> readCsv(const std::string &path) {
  // Since the header takes rows[0], the tests find band b, counted from 0, at rows[b + 1].
  std::vector<std::vector<std::string>> rows;
  for (const std::string &line : cubetest::lines(readFile(path)))
    rows.push_back(corvane::run::parseCsvLine(line));
  return rows;
}

struct CubeCase {
  // Becomes the end of the test's name, so each label must be unique and hold only letters, digits
  // and underscores, as GoogleTest demands.
  const char *label;
  cubetest::EnviType type;
  const char *interleave;
  bool bigEndian;
  bool withWavelengths;          // and FWHM and band names
  bool withBadBands;             // bands 3 and 6 marked bad
  std::optional<double> nodata;  // the header's data ignore value, planted in every band
  bool withNan;                  // NaN samples in every band (float types)
};

// Deterministic samples that fill much of each type's range.
double sampleFor(const CubeCase &c, int b, int y, int x) {
  // A different k for each sample of the 7 x 5 x 6 cube: within a band y * 17 + x * 5 reaches at
  // most 98 without repeating, and the next band starts 131 higher. A sample read from the wrong
  // band, row or column therefore tends to show up as a wrong value.
  const int k = b * 131 + y * 17 + x * 5;
  switch (c.type) {
    case cubetest::kUint8:
      return (k * 37) % 256;
    case cubetest::kInt16:
      // Spans -30000 to 29999, so the no-data value -32768 appears only where makeCube plants it.
      return -30000 + (k * 997) % 60000;
    case cubetest::kUint16:
      // For k up to 753 this equals 4096 * (k % 16) + 3 * k, for example 4096 + 2259 = 6355 at k =
      // 753. It peaks below 63700, which leaves 65535 free to serve as no data.
      return (k * 4099) % 65536;
    case cubetest::kFloat32:
      // Rounded to float first, so that the double kept in the cube is exactly a value a float32
      // file can hold. Otherwise the expected scaling would start from slightly different numbers
      // than the program reads.
      return static_cast<float>(std::sin(k * 0.37) * 1e3 + b);
    case cubetest::kFloat64:
      // A swing of only 0.001 either side of b: band 6 lies between 4.999 and 5.001, so the
      // scaling has to keep small differences on top of a larger offset.
      return std::sin(k * 0.37) * 1e-3 + b;
  }
  return 0;
}

// Samples are pushed band by band, then row by row, whatever the interleave says; interleave and
// byte order are only passed along as fields for the writer.
EnviCube makeCube(const CubeCase &c) {
  EnviCube cube;
  cube.width = 7;
  cube.height = 5;
  cube.bands = 6;
  cube.type = c.type;
  cube.interleave = c.interleave;
  cube.bigEndian = c.bigEndian;
  for (int b = 0; b < cube.bands; ++b)
    for (int y = 0; y < cube.height; ++y)
      for (int x = 0; x < cube.width; ++x) {
        double v = sampleFor(c, b, y, x);
        // Diagonal stripes, shifted by one column per band, so each band has both masked and valid
        // samples.
        if (c.nodata && (x + y + b) % 4 == 0) v = *c.nodata;
        // Runs after the no-data line, so NaN wins where both patterns meet, as at b = 0, y = 4, x
        // = 4 (16 % 5 is 1 and 8 % 4 is 0). The remainder 1 turns up in each of the six bands.
        if (c.withNan && (x * y + b) % 5 == 1) v = NAN;
        cube.samples.push_back(v);
      }
  // Some values have fractions and others none, and the names contain a space, because the test
  // later compares these columns of bands.csv as exact text.
  if (c.withWavelengths)
    cube.extraHeader +=
        "wavelength units = Nanometers\nwavelength = {400.5, 410, 420.25, 430, 440, 450}\n"
        "fwhm = {10, 10, 10.5, 11, 11, 12}\nband names = {b one, b two, b three, b four, b five, "
        "b six}\n";
  if (c.withBadBands) cube.extraHeader += "bbl = {1, 1, 0, 1, 1, 0}\n";
  if (c.nodata)
    cube.extraHeader += "data ignore value = " + corvane::run::formatNumber(*c.nodata) + "\n";
  return cube;
}

class SplitCubes : public ::testing::TestWithParam<CubeCase> {};

// Writes the cube, splits it through its data file, then checks each row of bands.csv and each
// PGM. Expected pixels come from cubetest::expectedBand working on the samples in memory, so an
// error in reading a layout or byte order shows up as a pixel mismatch.
TEST_P(SplitCubes, EveryKeptBandMatchesTheIndependentScaler) {
  const CubeCase &c = GetParam();
  TempDir dir;
  const EnviCube cube = makeCube(c);
  cubetest::writeEnvi(dir.file("scene.raw"), dir.file("scene.hdr"), cube);

  const auto run = runCube({"split", "scene.raw", "out"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // A PGM cannot mask a sample, and the user is told so when there are any.
  if (c.nodata || c.withNan)
    EXPECT_NE(run.err.find("are no data, NaN or infinite; a PGM has no mask, so they are written "
                           "as grey level 0"),
              std::string::npos)
        << run.err;
  else
    EXPECT_EQ(run.err, "");

  const auto rows = readCsv(dir.file("out/bands.csv"));
  // One header and six bands: a band on the bad list still gets its row. This has to be an ASSERT,
  // since the loop below indexes rows without checking.
  ASSERT_EQ(rows.size(), 7u);
  // split measures no signal: those two columns stay empty.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"file", "band", "name", "wavelength", "unit", "fwhm",
                                               "min", "max", "snr", "levels", "status"}));
  const char *wavelengths[] = {"400.5", "410", "420.25", "430", "440", "450"};
  const char *fwhms[] = {"10", "10", "10.5", "11", "11", "12"};
  const char *names[] = {"b one", "b two", "b three", "b four", "b five", "b six"};
  for (int b = 0; b < cube.bands; ++b) {
    SCOPED_TRACE("band " + std::to_string(b + 1));
    const auto &row = rows[static_cast<std::size_t>(b) + 1];
    ASSERT_EQ(row.size(), 11u);
    // Joining the snr and levels cells gives an empty string only if both are empty.
    EXPECT_EQ(row[8] + row[9], "");
    const bool bad = c.withBadBands && (b == 2 || b == 5);
    // Pads the number to three digits: b = 2 gives "3", then "band_003.pgm". The six bands here
    // only use the first branch.
    const std::string file =
        corvane::run::formatNumber(b + 1).insert(0, b + 1 < 10 ? "band_00" : "band_0") + ".pgm";
    EXPECT_EQ(row[1], std::to_string(b + 1));
    EXPECT_EQ(row[2], c.withWavelengths ? names[b] : "");
    EXPECT_EQ(row[3], c.withWavelengths ? wavelengths[b] : "");
    EXPECT_EQ(row[4], c.withWavelengths ? "Nanometers" : "");
    EXPECT_EQ(row[5], c.withWavelengths ? fwhms[b] : "");
    // An excluded band keeps its number, name and wavelength, checked just above, but has an empty
    // file cell and no PGM on disk.
    if (bad) {
      EXPECT_EQ(row[0], "");
      EXPECT_EQ(row[10], "excluded: bad band list");
      EXPECT_FALSE(testsupport::fileExists(dir.file("out/" + file)));
      continue;
    }
    EXPECT_EQ(row[0], file);
    EXPECT_EQ(row[10], "kept");
    const std::string pgm = readFile(dir.file("out/" + file));
    // The 7 x 5 pixels take one byte each, so whatever precedes the last 35 bytes is the header.
    EXPECT_EQ(pgm.substr(0, pgm.size() - 35), cubetest::libraryPgmHeader(7, 5));
    const auto expected = cubetest::expectedBand(cube, b, c.nodata);
    EXPECT_EQ(cubetest::pgmPixels(pgm, 7, 5), expected);
    // The range in bands.csv is the one that was scaled, in shortest form.
    const auto lo = corvane::run::parseDouble(row[6]), hi = corvane::run::parseDouble(row[7]);
    ASSERT_TRUE(lo && hi) << row[6] << " " << row[7];
    // Parsing and formatting again must give back the same text; a cell such as "400.50" would
    // come back shorter and fail.
    EXPECT_EQ(corvane::run::formatNumber(*lo), row[6]);
    // Holds because sampleFor varies within each band; a constant band, where both ends are equal,
    // has its own test below.
    EXPECT_LT(*lo, *hi);
  }
}

// Each interleave and sample type appears at least once, with big-endian data for int16, uint16
// and float32. The no-data values lie outside what sampleFor yields for their type, so no ordinary
// sample is masked by accident.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SplitCubes,
    ::testing::Values(
        CubeCase{"Bsq_Uint8", cubetest::kUint8, "bsq", false, false, false, std::nullopt, false},
        CubeCase{"Bil_Int16BigEndian_AllMetadata", cubetest::kInt16, "bil", true, true, true,
                 -32768.0, false},
        CubeCase{"Bip_Uint16", cubetest::kUint16, "bip", false, true, false, std::nullopt, false},
        CubeCase{"Bip_Uint16_BigEndian_BadBands", cubetest::kUint16, "bip", true, false, true,
                 65535.0, false},
        CubeCase{"Bsq_Float32_NoDataAndNan", cubetest::kFloat32, "bsq", false, true, false, -9999.0,
                 true},
        CubeCase{"Bil_Float32_BigEndian", cubetest::kFloat32, "bil", true, false, true,
                 std::nullopt, true},
        CubeCase{"Bip_Float64", cubetest::kFloat64, "bip", false, true, false, std::nullopt,
                 false}),
    [](const ::testing::TestParamInfo<CubeCase> &info) { return std::string(info.param.label); });

// A 6 x 1 uint8 cube of hand-picked bands.
EnviCube handCube(const std::vector<std::vector<double>> &bands) {
  // The width is taken from the first band, so all bands must list equally many values, each from
  // 0 to 255. Callers use widths of 6, 101, 2 and 3.
  EnviCube cube;
  cube.width = static_cast<int>(bands[0].size());
  cube.height = 1;
  cube.bands = static_cast<int>(bands.size());
  cube.type = cubetest::kUint8;
  for (const auto &b : bands) cube.samples.insert(cube.samples.end(), b.begin(), b.end());
  return cube;
}

// Reads back one PGM as a single row, which fits the cubes of handCube. The band number counts
// from 1, and the padding works up to 99.
std::vector<unsigned char> splitBand(const TempDir &dir, const std::string &outDir, int band,
                                     int width) {
  return cubetest::pgmPixels(readFile(dir.file(outDir + "/" + (band < 10 ? "band_00" : "band_0") +
                                               std::to_string(band) + ".pgm")),
                             width, 1);
}

TEST(SplitScaling, HalfwaySamplesRoundUpAndConstantBandsAreBlack) {
  TempDir dir;
  // 255 * v / 10: 76.5, 127.5, 178.5 and 25.5 are ties; half-to-even would give 76 and 178.
  cubetest::writeEnvi(dir.file("c.raw"), dir.file("c.hdr"),
                      handCube({{0, 3, 10, 5, 7, 1}, {9, 9, 9, 9, 9, 9}}));
  const auto run = runCube({"split", "c.hdr", "out"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Samples 3 and 7 tell the rounding rules apart; 5 and 1 give 128 and 26 under half-to-even as
  // well.
  EXPECT_EQ(splitBand(dir, "out", 1, 6), (std::vector<unsigned char>{0, 77, 255, 128, 179, 26}));
  // With lowest and highest both 9, the scale would divide by zero. The band must come out as
  // level 0 throughout, while bands.csv still reports 9 for both ends.
  EXPECT_EQ(splitBand(dir, "out", 2, 6), std::vector<unsigned char>(6, 0));
  const auto rows = readCsv(dir.file("out/bands.csv"));
  EXPECT_EQ(rows[2][6], "9");
  EXPECT_EQ(rows[2][7], "9");
}

TEST(SplitScaling, GlobalClipAndNodataOption) {
  TempDir dir;
  std::vector<double> ramp;  // 0..100 in 101 samples, shuffled
  // 101 is prime, so multiplying by 37 visits each value from 0 to 100 exactly once, out of order.
  // Percentiles then fall on whole numbers.
  for (int i = 0; i <= 100; ++i) ramp.push_back((i * 37) % 101);
  std::vector<double> half(ramp.size());
  // Sorted, entry i of this band is 50 + floor(i / 2), so it runs from 50 to 100 and differs from
  // the ramp in range.
  for (std::size_t i = 0; i < ramp.size(); ++i) half[i] = 50 + std::floor(ramp[i] / 2);
  cubetest::writeEnvi(dir.file("c.raw"), dir.file("c.hdr"), handCube({ramp, half}));
  const int w = static_cast<int>(ramp.size());

  struct Case {
    std::vector<std::string> options;
    double lo1, hi1, lo2, hi2;  // the range each band is scaled from
    std::optional<double> nodata;
  };
  // For clip:10-90 the sorted entries 10 and 90 set the ends: 10 and 90 in the ramp, 55 and 95 in
  // the second band. With global scaling both bands use 0 to 100, so the second band's lowest
  // sample, 50, becomes 128 instead of 0.
  const Case cases[] = {
      {{"--scale", "global"}, 0, 100, 0, 100, std::nullopt},
      {{"--scale=clip:10-90"}, 10, 90, 55, 95, std::nullopt},
      {{"--scale", "clip:0-100"}, 0, 100, 50, 100, std::nullopt},
      // 100 is no data: left out of the range of band 1 and of the band-2 maximum.
      {{"--nodata", "100"}, 0, 99, 50, 99, 100.0},
  };
  int k = 0;
  for (const Case &c : cases) {
    // A folder of its own for each case, so no run meets the output of the one before.
    const std::string out = "out" + std::to_string(k++);
    SCOPED_TRACE(out + ": " + c.options[0]);
    std::vector<std::string> args = {"split", "c.raw", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = runCube(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = readCsv(dir.file(out + "/bands.csv"));
    EXPECT_EQ(rows[1][6], corvane::run::formatNumber(c.lo1));
    EXPECT_EQ(rows[1][7], corvane::run::formatNumber(c.hi1));
    EXPECT_EQ(rows[2][6], corvane::run::formatNumber(c.lo2));
    EXPECT_EQ(rows[2][7], corvane::run::formatNumber(c.hi2));
    const double ranges[2][2] = {{c.lo1, c.hi1}, {c.lo2, c.hi2}};
    const std::vector<double> *bands[2] = {&ramp, &half};
    for (int b = 0; b < 2; ++b) {
      std::vector<unsigned char> expected;
      for (double v : *bands[b]) {
        const double lo = ranges[b][0], hi = ranges[b][1];
        // Samples outside the range are clamped before scaling: with 10 to 90, a 5 gives 0, a 95
        // gives 255, and a 50 gives 127.5, rounded up to 128. No data must be tested on the
        // unclamped v, because 100 clamped to 99 would turn white instead of 0.
        const double clamped = v < lo ? lo : (v > hi ? hi : v);
        expected.push_back(
            c.nodata && v == *c.nodata
                ? 0
                : static_cast<unsigned char>(std::floor(255.0 * (clamped - lo) / (hi - lo) + 0.5)));
      }
      EXPECT_EQ(splitBand(dir, out, b + 1, w), expected) << "band " << b + 1;
    }
  }
}

TEST(SplitExclude, BandRangesAndWavelengthRangesLeaveBandsOut) {
  TempDir dir;
  // Each band holds two different values, and the seven wavelengths are spaced so that range ends
  // fall exactly on bands.
  EnviCube cube = handCube({{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}});
  cube.extraHeader =
      "wavelength units = nm\nwavelength = {1300, 1340, 1400, 1450, 1500, 1800, 1950}\n";
  cubetest::writeEnvi(dir.file("c.img"), dir.file("c.hdr"), cube);
  struct Case {
    std::vector<std::string> options;
    std::vector<bool> kept;
  };
  // Both ends of a range count: 1340-1450 drops 1340, 1400 and 1450. Repeated --exclude options
  // add up, and each item in a list may carry its own unit, so 1.8um drops the 1800 nm band but
  // leaves 1950.
  const Case cases[] = {
      {{"--exclude", "1-2,5"}, {false, false, true, true, false, true, true}},
      {{"--exclude", "wl:1340-1450"}, {true, false, false, false, true, true, true}},
      {{"--exclude", "wl:1340-1340,1800-1950", "--exclude", "1"},
       {false, false, true, true, true, false, false}},
      // A range in another unit is converted to the cube's.
      {{"--exclude", "wl:1.34-1.45um"}, {true, false, false, false, true, true, true}},
      {{"--exclude", "wl:1340-1450nm,1.8um"}, {true, false, false, false, true, false, true}},
  };
  int k = 0;
  for (const Case &c : cases) {
    const std::string out = "out" + std::to_string(k++);
    SCOPED_TRACE(out);
    std::vector<std::string> args = {"split", "c.hdr", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = runCube(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = readCsv(dir.file(out + "/bands.csv"));
    ASSERT_EQ(rows.size(), 8u);
    for (int b = 0; b < 7; ++b) {
      const std::string file = "band_00" + std::to_string(b + 1) + ".pgm";
      EXPECT_EQ(testsupport::fileExists(dir.file(out + "/" + file)), c.kept[b]) << file;
      EXPECT_EQ(rows[b + 1][10], c.kept[b] ? "kept" : "excluded: --exclude") << file;
      // The unit stays as the header wrote it, for excluded bands too and even when the option was
      // given in um.
      EXPECT_EQ(rows[b + 1][4], "nm");
    }
  }
}

TEST(SplitOpen, AnEnviCubeOpensByItsHeaderWhenOneDataFileBesideItFits) {
  const EnviCube cube = handCube({{1, 2, 3}, {3, 2, 1}});
  struct Case {
    std::vector<std::string> dataFiles;  // each a copy of the cube's samples
    std::vector<std::string> others;     // other files sharing the stem
    bool opens;
  };
  // The extra files hold 22 bytes where this cube needs 6, so they do not fit as its data. The
  // upper-case .BSQ shows that the extension's case does not matter.
  const Case cases[] = {
      {{"cube"}, {"cube.aaa", "cube.hdr.bak"}, true},
      {{"cube.img"}, {"cube.aaa"}, true},
      {{"cube.BSQ"}, {}, true},
      {{}, {"cube.aaa"}, false},
      {{"cube", "cube.raw"}, {}, false},  // two candidates: no guessing
  };
  for (const Case &c : cases) {
    // A fresh folder per case, or data files left from an earlier one would count as further
    // candidates.
    TempDir scene;
    SCOPED_TRACE(c.dataFiles.empty() ? "no data file" : c.dataFiles[0]);
    cubetest::writeEnvi(scene.file("cube.raw"), scene.file("cube.hdr"), cube);
    // The samples are read before cube.raw is removed; after that, only the files the case lists
    // stand beside the header.
    const std::string samples = readFile(scene.file("cube.raw"));
    std::remove(scene.file("cube.raw").c_str());
    for (const auto &d : c.dataFiles) testsupport::writeFile(scene.file(d), samples);
    for (const auto &o : c.others) testsupport::writeFile(scene.file(o), "not a cube, 0123456789");
    const auto run = runCube({"split", "cube.hdr", "out"}, scene.path());
    EXPECT_EQ(run.out.empty(), !c.opens);
    if (!c.opens) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("cube.hdr: "), std::string::npos) << run.err;
      // A refused cube must not leave an output folder behind.
      EXPECT_FALSE(cubetest::contains(run.files, "out"));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    // Band 2 is {3, 2, 1}: 3 gives 255, 2 gives 127.5 and rounds to 128, 1 gives 0. Band 1 runs
    // the other way, so mixing them up would fail.
    EXPECT_EQ(splitBand(scene, "out", 2, 3), (std::vector<unsigned char>{255, 128, 0}));
  }
}

TEST(SplitGeoTiff, AMultiBandGeoTiffMadeWithGdalSplitsWithItsWavelengths) {
  TempDir dir;
  // Drivers have to be registered before the lookup below, which would otherwise return null.
  GDALAllRegister();
  const int w = 4, h = 3, bands = 3;
  {
    GDALDriver *drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(drv, nullptr);
    GDALDataset *ds = drv->Create(dir.file("scene.tif").c_str(), w, h, bands, GDT_UInt16, nullptr);
    ASSERT_NE(ds, nullptr);
    for (int b = 1; b <= bands; ++b) {
      std::vector<std::uint16_t> v;
      // Band b runs from 1000 * b to 1121 * b over i = 0 to 11; the largest value, 3363, fits
      // uint16.
      for (int i = 0; i < w * h; ++i) v.push_back(static_cast<std::uint16_t>(1000 * b + i * i * b));
      ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_UInt16, 0,
                                               0, nullptr),
                CE_None);
      ds->GetRasterBand(b)->SetMetadataItem("wavelength", std::to_string(500 + 10 * b).c_str());
      ds->GetRasterBand(b)->SetMetadataItem("wavelength_units", "nm");
      ds->GetRasterBand(b)->SetDescription(("band " + std::to_string(b)).c_str());
    }
    // Closing writes the file out in full, so it must come before runCube opens it.
    GDALClose(ds);
  }
  const auto run = runCube({"split", "scene.tif", "out", "--exclude", "wl:520-520"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = readCsv(dir.file("out/bands.csv"));
  ASSERT_EQ(rows.size(), 4u);
  // No FWHM was set, so that cell is empty, as are the two for signal measurements.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"band_001.pgm", "1", "band 1", "510", "nm", "",
                                               "1000", "1121", "", "", "kept"}));
  EXPECT_EQ(rows[2][10], "excluded: --exclude");
  // Files are numbered by source band: the second PGM written is still band_003.
  EXPECT_EQ(rows[3][0], "band_003.pgm");
  std::vector<unsigned char> expected;
  // Band 3 is 3000 + 3 * i * i with a range of 363. For i = 5 that is 255 * 75 / 363 = 52.69,
  // which rounds to 53.
  for (int i = 0; i < w * h; ++i)
    expected.push_back(
        static_cast<unsigned char>(std::floor(255.0 * (i * i * 3) / (121 * 3) + 0.5)));
  EXPECT_EQ(cubetest::pgmPixels(readFile(dir.file("out/band_003.pgm")), w, h), expected);
}

}  // namespace
