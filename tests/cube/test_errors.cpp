// Bad input to corvane-cube: a clear message on standard error, a non-zero
// status, nothing on standard output, and no file written or changed.
#include <sys/stat.h>

#include <algorithm>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A folder with a good 3-band cube "good.raw"/"good.hdr" and a few bad files.
class CubeErrors : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test on a new fixture object, so no test sees files another
  // one left. The good pair has to be written first, because most of the bad files below are made
  // by copying or editing it.
  void SetUp() override {
    EnviCube c;
    c.width = 2;
    c.height = 2;
    c.bands = 3;
    // Twelve values for 2 x 2 pixels in 3 bands, stored as one byte each. The 12 bytes the
    // messages speak of follow from this, so a change of size here must be carried into the
    // expected texts.
    c.samples = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    cubetest::writeEnvi(dir_.file("good.raw"), dir_.file("good.hdr"), c);
    // The same header over a data file one band short.
    cubetest::writeEnvi(dir_.file("short.raw"), dir_.file("short.hdr"), c);
    // Keeps 8 of the 12 bytes: bands 1 and 2 at 4 bytes each are whole, and band 3 is gone.
    writeFile(dir_.file("short.raw"), readFile(dir_.file("short.raw")).substr(0, 8));
    writeFile(dir_.file("junk.raw"), "this is no raster at all\n");
    // No lonely.raw is ever written, so the header stands alone.
    writeFile(dir_.file("lonely.hdr"), readFile(dir_.file("good.hdr")));
    // A data file far shorter than its header says, opened by the header.
    writeFile(dir_.file("truncated.hdr"),
              "ENVI\nsamples = 300\nlines = 300\nbands = 4\nheader offset = 0\n"
              "data type = 12\ninterleave = bsq\nbyte order = 0\n");
    // The header describes 300 x 300 x 4 = 360000 samples, so 5000 bytes fall far short even at
    // one byte a sample.
    writeFile(dir_.file("truncated.raw"), std::string(5000, 'x'));
    // Headers holding values ENVI does not define, each over a copy of good.raw.
    const std::string good = readFile(dir_.file("good.hdr"));
    // Makes STEM.hdr from the good header, either with the first occurrence of `from` replaced by
    // `to`, or with `to` appended when `from` is empty. It must return void, because ASSERT_NE
    // leaves by a plain return. That return ends only this lambda, but GoogleTest then skips the
    // test body, since a fatal failure in SetUp is on record.
    const auto hostile = [&](const std::string &stem, const std::string &from,
                             const std::string &to) {
      std::string text = good;
      if (!from.empty()) {
        // Without this check a change in the wording writeEnvi uses would make replace() throw on
        // npos, with no hint of which text was missing.
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), to);
      } else {
        text += to;
      }
      writeFile(dir_.file(stem + ".hdr"), text);
      // Each header gets complete data under its own stem, so the edited header is the only thing
      // wrong with the pair.
      writeFile(dir_.file(stem + ".raw"), readFile(dir_.file("good.raw")));
    };
    hostile("huge_samples", "samples = 2", "samples = 1e12");  // GDAL's atoi reads 1
    hostile("byte_order", "byte order = 0", "byte order = 7");
    hostile("interleave", "interleave = bsq", "interleave = xyz");
    hostile("twice", "", "samples = 4\n");
    hostile("open_list", "", "wavelength = {400, 500,\n600\n");
    // The bbl lists here and below have three entries for the three bands, so the refusal can only
    // come from the value of one entry, not from the length.
    hostile("bbl_word", "", "bbl = {1, x, 1}\n");
    // Too large for a double, so converting it overflows instead of giving a usable number.
    hostile("bbl_overflow", "", "bbl = {1, 1, 1e999}\n");
    hostile("bbl_nan", "", "bbl = {nan, 1, 1}\n");
    // As a number -0 equals 0, so a comparison of values alone would let it through; the expected
    // message refuses it.
    hostile("bbl_minus_zero", "", "bbl = {1, -0, 1}\n");
    hostile("bbl_two", "", "bbl = {1, 2, 1}\n");
  }
  TempDir dir_;
};

// Runs each bad command in the same folder and holds it to its status, a part of its message,
// empty standard output and an unchanged file list.
TEST_F(CubeErrors, RefusedCommandsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    // 2 when the command line is wrong whatever the cube holds, 1 when the fault shows only
    // against the files. With 3 bands, "3-1" gives 2 because it is reversed, while "2-4" is well
    // formed and gives 1.
    int status;
    std::string message;  // a part of what standard error says
  };
  const Case cases[] = {
      {{"split", "missing.raw", "out"}, 1, "missing.raw: no such file"},
      {{"split", "junk.raw", "out"}, 1, "junk.raw: GDAL cannot open it"},
      {{"split", "lonely.hdr", "out"}, 1, "no data file beside it"},
      {{"split", "short.raw", "out"}, 1, "holds 8 bytes, but its header describes 12"},
      {{"split", "good.raw", "out", "--exclude", "2-4"}, 1, "has only 3 bands"},
      {{"split", "good.raw", "out", "--exclude", "1-3"}, 1, "no band is left"},
      {{"split", "good.raw", "out", "--exclude", "wl:400-500"}, 1, "gives no wavelengths"},
      {{"split", "good.raw", "out", "--exclude", "3-1"}, 2, "'3-1' is a range reversed"},
      {{"split", "good.raw", "out", "--exclude", "0"}, 2, "bands count from 1"},
      {{"split", "good.raw", "out", "--exclude", "0-3"}, 2, "bands count from 1"},
      {{"split", "good.raw", "out", "--exclude", "2-x"}, 2, "'2-x' is not a band number"},
      {{"split", "good.raw", "out", "--exclude", "wl:5-3"}, 2, "'5-3' is a range reversed"},
      {{"split", "good.raw", "out", "--exclude", "wl:400nm-500"}, 2, "after the last"},
      {{"split", "good.raw", "out", "--exclude", "wl:400-500nm"}, 1, "gives no wavelengths"},
      {{"split", "truncated.hdr", "out"},
       1,
       "truncated.hdr (data file truncated.raw): the data file holds 5000 bytes"},
      {{"split", "good.raw", "out", "--exclude", "wl:x-3"}, 2, "not a wavelength range"},
      {{"split", "good.raw", "out", "--scale", "clip:98-2"}, 2, "--scale clip:98-2"},
      {{"split", "good.raw", "out", "--scale", "minmax"}, 2, "want band, global or clip"},
      {{"split", "good.raw", "out", "--nodata", "none"}, 2, "--nodata none: not a number"},
      {{"split", "good.raw", "out", "--level", "3"}, 2, "split takes no option --level"},
      {{"split", "good.raw"}, 2, "expected split CUBE OUTDIR"},
      {{"split", "good.raw", "out", "--scale"}, 2, "--scale needs a value"},
      {{"cut", "good.raw", "out"}, 2, "unknown subcommand 'cut'"},
      {{}, 2, "Usage:"},
      {{"select", "good.raw", "3", "2", "1", "out"}, 2, "METHOD must be 1"},
      {{"select", "good.raw", "1", "2", "0", "out"}, 2, "1 <= KFIN <= KINI"},
      {{"select", "good.raw", "1", "1", "2", "out"}, 2, "1 <= KFIN <= KINI"},
      {{"select", "good.raw", "1", "2x", "1", "out"}, 2, "must be numbers"},
      {{"select", "good.raw", "1", "3", "1", "out"},
       1,
       "smaller than the number of kept bands (3)"},
      {{"select", "good.raw", "1", "2", "1", "out", "--on-identical", "skip"},
       2,
       "--on-identical skip: want fold or stop"},
      {{"select", "good.raw", "1", "2", "1", "out", "--quiet", "--progress"},
       2,
       "do not go together"},
      {{"subset", "good.raw", "missing.txt", "out.img"}, 1, "missing.txt: cannot open it"},
      {{"info", "huge_samples.hdr"}, 1, "samples = '1e12' is not a whole number from 1 to"},
      {{"select", "byte_order.hdr", "1", "2", "1", "out"},
       1,
       "byte order = '7' is not 0 (little-endian) or 1 (big-endian)"},
      {{"split", "interleave.hdr", "out"}, 1, "interleave = 'xyz' is not bsq, bil or bip"},
      {{"info", "twice.hdr"}, 1, "'samples' is given twice (lines 2 and 10)"},
      {{"info", "open_list.hdr"}, 1, "the list of 'wavelength' (line 10) is never closed"},
      {{"split", "bbl_word.hdr", "out"}, 1, "bbl entry 2 is 'x', not 0 (a bad band) or 1"},
      {{"split", "bbl_overflow.hdr", "out"}, 1, "bbl entry 3 is '1e999', not 0"},
      {{"split", "bbl_nan.hdr", "out"}, 1, "bbl entry 1 is 'nan', not 0"},
      {{"split", "bbl_minus_zero.hdr", "out"}, 1, "bbl entry 2 is '-0', not 0"},
      {{"split", "bbl_two.hdr", "out"}, 1, "bbl entry 2 is '2', not 0"},
      // Band lists are held to the band count before anything is expanded.
      {{"subset", "good.raw", "out.img", "--bands", "2-1000000000"},
       1,
       "--bands: range 2-1000000000 goes out of range (good.raw has bands 1 to 3)"},
      {{"subset", "good.raw", "out.img", "--bands", "9,5,5,9"},
       2,
       "--bands 9,5,5,9: band 5 is named twice; name each band once"},
      {{"subset", "good.raw", "out.img", "--bands", "1-3,2"}, 2, "band 2 is named twice"},
      {{"split", "good.raw", "out", "--exclude", "2-9999999999"}, 1, "has only 3 bands"},
      {{"split", "good.raw", "out", "--exclude", "wl:nan-500"}, 2, "not a wavelength range"},
      {{"split", "good.raw", "out", "--exclude", std::string(5000, '7')},
       2,
       "'7777777777777777777777777777777777777777...' is not a band number"},
  };
  // Taken once for all cases: as no command may add a file, the same list must hold after each. A
  // case that does leave one behind makes the later cases fail too, so look at the first failure.
  const auto before = testsupport::listFiles(dir_.path());
  for (const Case &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const auto run = runCube(c.args, dir_.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.files, before);
    // A short message: no field quoted whole, nothing that a terminal would act on.
    EXPECT_LT(run.err.size(), 2000u);
    EXPECT_EQ(std::count_if(run.err.begin(), run.err.end(),
                            [](char ch) {
                              // Where plain char is signed, a byte such as 0xC3 would be -61, fall
                              // below 0x20 and be counted as a control character.
                              const auto u = static_cast<unsigned char>(ch);
                              return (u < 0x20 && u != '\n') || u == 0x7f;
                            }),
              0)
        << run.err;
  }
}

// Surplus data is no error, unlike missing data: the command succeeds and only warns.
TEST_F(CubeErrors, ADataFileLongerThanItsHeaderSaysIsWarnedAboutNamingBothSizes) {
  writeFile(dir_.file("long.hdr"), readFile(dir_.file("good.hdr")));
  // 12 bytes and the 7 of "trailer" make the 19 in the warning.
  writeFile(dir_.file("long.raw"), readFile(dir_.file("good.raw")) + "trailer");
  const auto run = runCube({"info", "long.hdr"}, dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("warning: long.hdr (data file long.raw): the data file holds 19 bytes, "
                         "more than the 12 its header describes"),
            std::string::npos)
      << run.err;
  // The header's size as GDAL reads it, whatever the data file holds past it.
  EXPECT_NE(run.out.find("2 x 2"), std::string::npos) << run.out;
}

// The steps build on each other: a first split, a second one refused, then the same one forced,
// with notes.txt standing for a file that split did not write.
TEST_F(CubeErrors, AnEarlierSplitIsReplacedOnlyWithForceAndThenWholly) {
  ASSERT_EQ(runCube({"split", "good.raw", "out"}, dir_.path()).status, 0);
  const std::string csv = readFile(dir_.file("out/bands.csv"));
  writeFile(dir_.file("out/notes.txt"), "mine");

  // Leaving out band 1 makes this split differ from the first, so any overwriting would show in
  // bands.csv.
  const auto refused = runCube({"split", "good.raw", "out", "--exclude", "1"}, dir_.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("add --force"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(dir_.file("out/bands.csv")), csv);
  EXPECT_EQ(testsupport::listFiles(dir_.file("out")),
            (std::vector<std::string>{"band_001.pgm", "band_002.pgm", "band_003.pgm", "bands.csv",
                                      "notes.txt"}));

  // With --force the new split replaces the old one, band 1 included: a PGM
  // the new split does not write would be stale. Files of others stay.
  const auto forced =
      runCube({"split", "good.raw", "out", "--exclude", "1", "--force"}, dir_.path());
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(testsupport::listFiles(dir_.file("out")),
            (std::vector<std::string>{"band_002.pgm", "band_003.pgm", "bands.csv", "notes.txt"}));
  // Shows that bands.csv was written anew; the file list alone would look the same with the old
  // one still in place.
  EXPECT_NE(readFile(dir_.file("out/bands.csv")), csv);
}

// Here the folder exists before any split, so the command may not treat it as its own to clear or
// remove when it fails.
TEST_F(CubeErrors, AFailureInsideAnExistingFolderLeavesItAsItWas) {
  ASSERT_EQ(::mkdir(dir_.file("out").c_str(), 0755), 0);
  writeFile(dir_.file("out/notes.txt"), "mine");
  // Bands 1 and 2 are whole in short.raw, so a split that wrote each band before checking the size
  // would leave two PGMs behind.
  const auto run = runCube({"split", "short.hdr", "out"}, dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testsupport::listFiles(dir_.file("out")), std::vector<std::string>{"notes.txt"});
}

}  // namespace
