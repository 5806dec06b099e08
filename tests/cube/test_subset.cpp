// subset: the bands a selection lists, as a new ENVI cube or GeoTIFF, equal
// to the source sample for sample, with their metadata and georeferencing.
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <filesystem>
#include <memory>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Lets unique_ptr close the dataset. The deleter is not called for a null pointer, so a failed
// open simply gives an empty Dataset, which the tests check with ASSERT_TRUE.
struct Closer {
  void operator()(GDALDataset *d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

Dataset openRaster(const std::string &path) {
  GDALAllRegister();
  return Dataset(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
}

// Reads as double, which holds each int16 exactly, so two bands can be compared with ==. Bands
// count from 1 here, as in GDAL.
std::vector<double> samplesOf(GDALDataset &d, int band) {
  std::vector<double> v(static_cast<std::size_t>(d.GetRasterXSize()) * d.GetRasterYSize());
  EXPECT_EQ(d.GetRasterBand(band)->RasterIO(GF_Read, 0, 0, d.GetRasterXSize(), d.GetRasterYSize(),
                                            v.data(), d.GetRasterXSize(), d.GetRasterYSize(),
                                            GDT_Float64, 0, 0, nullptr),
            CE_None);
  return v;
}

// A missing item reads as an empty string, so it cannot be told apart from one that is present but
// empty.
std::string item(GDALMajorObject &o, const char *key, const char *domain = nullptr) {
  const char *v = o.GetMetadataItem(key, domain);
  return v != nullptr ? v : "";
}

class Subset : public ::testing::Test {
 protected:
  void SetUp() override {
    EnviCube c;
    c.width = 5;
    c.height = 4;
    c.bands = 6;
    c.type = cubetest::kInt16;
    c.interleave = "bil";
    c.bigEndian = true;
    // 120 is 5 x 4 x 6. As 7919 shares no factor with 40000, the sequence has no repeats, and a
    // misplaced sample shows.
    for (int i = 0; i < 120; ++i) c.samples.push_back(-20000 + (i * 7919) % 40000);
    // One sample that really carries the no-data value, so the tests see that it is copied like
    // the others.
    c.samples[7] = -9999;
    // Band 3 is marked bad, which split obeys, yet a subset may still list it. The map info gives
    // the source the geotransform and coordinate system that the subsets must carry over.
    c.extraHeader =
        "wavelength units = Nanometers\nwavelength = {400, 410.5, 420, 430, 440, 450}\n"
        "fwhm = {5, 5, 5.5, 6, 6, 7}\n"
        "band names = {one, two, three, four, five, six}\n"
        "bbl = {1, 1, 0, 1, 1, 1}\n"
        "data ignore value = -9999\n"
        "map info = {UTM, 1, 1, 500000, 4100000, 30, 30, 11, North, WGS-84}\n";
    cubetest::writeEnvi(dir_.file("scene.bil"), dir_.file("scene.hdr"), c);
    source_ = openRaster(dir_.file("scene.bil"));
    ASSERT_TRUE(source_);
  }

  // Checks that `path` holds exactly the source bands `bands` (1-based).
  void expectSubset(const std::string &path, const std::vector<int> &bands, bool envi) {
    // Compares the output with source_, which stays open for the whole test, and with the header
    // values from SetUp. It expects the source's own no-data value, so it does not suit a run with
    // --nodata.
    Dataset out = openRaster(dir_.file(path));
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(out->GetRasterCount(), static_cast<int>(bands.size()));
    EXPECT_EQ(out->GetDriver()->GetDescription(), std::string(envi ? "ENVI" : "GTiff"));
    double a[6], b[6];
    ASSERT_EQ(source_->GetGeoTransform(a), CE_None);
    ASSERT_EQ(out->GetGeoTransform(b), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], b[i]) << "geotransform " << i;
    // Checked first because the next line dereferences it.
    ASSERT_NE(out->GetSpatialRef(), nullptr);
    EXPECT_TRUE(out->GetSpatialRef()->IsSame(source_->GetSpatialRef()));
    const char *names[] = {"one", "two", "three", "four", "five", "six"};
    const char *wavelengths[] = {"400", "410.5", "420", "430", "440", "450"};
    const char *fwhms[] = {"5", "5", "5.5", "6", "6", "7"};
    std::string enviNames = "{", enviFwhm = "{";
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const int s = bands[i];
      SCOPED_TRACE("source band " + std::to_string(s));
      GDALRasterBand &band = *out->GetRasterBand(static_cast<int>(i) + 1);
      EXPECT_EQ(band.GetRasterDataType(), GDT_Int16);
      EXPECT_EQ(samplesOf(*out, static_cast<int>(i) + 1), samplesOf(*source_, s));
      int has = 0;
      EXPECT_EQ(band.GetNoDataValue(&has), -9999);
      EXPECT_EQ(has, 1);
      EXPECT_EQ(item(band, "wavelength"), wavelengths[s - 1]);
      EXPECT_EQ(item(band, "wavelength_units"), "Nanometers");
      // For GeoTIFF, name and FWHM are checked on each band. For ENVI they are collected here and
      // compared after the loop with the lists in the dataset's ENVI domain.
      if (!envi) {
        EXPECT_EQ(band.GetDescription(), std::string(names[s - 1]));
        EXPECT_EQ(item(band, "fwhm"), fwhms[s - 1]);
      }
      // The two lists use different separators: source bands 2 and 5 give "{two,five}" but "{5,
      // 6}".
      enviNames += std::string(i > 0 ? "," : "") + names[s - 1];
      enviFwhm += std::string(i > 0 ? ", " : "") + fwhms[s - 1];
    }
    if (envi) {
      EXPECT_EQ(item(*out, "band_names", "ENVI"), enviNames + "}");
      EXPECT_EQ(item(*out, "fwhm", "ENVI"), enviFwhm + "}");
    }
  }

  // Declared before source_, so it is destroyed after it: the dataset is closed while its folder
  // still exists.
  TempDir dir_;
  Dataset source_;
};

TEST_F(Subset, EveryKindOfSelectionGivesTheBandsItLists) {
  // Positions count the kept bands of the split: 2, 4, 5, 6 after bbl and --exclude 1.
  ASSERT_EQ(runCube({"split", "scene.hdr", "split", "--exclude", "1"}, dir_.path()).status, 0);
  // Positions count from 0, so 2 is band 5 and 0 is band 2. The subset holds them in cube order,
  // not in the order listed.
  writeFile(dir_.file("split/clusters_posi_02outof4.fenmar"), "2\n0\n");
  // Mixes a folder prefix, a CRLF line end and a repeated name; the result must still be bands 2
  // and 4, once each and in ascending order.
  writeFile(dir_.file("names.txt"), "band_004.pgm\nsome/where/band_002.pgm\r\nband_004.pgm\n");
  writeFile(dir_.file("selection.csv"),
            "level,band,wavelength,file\n3,1,400,band_001.pgm\n3,3,420,band_003.pgm\n"
            "3,6,450,band_006.pgm\n2,6,450,band_006.pgm\n2,1,400,band_001.pgm\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<int> bands;
    bool envi;
  };
  // The extension picks the format, .img and .dat giving ENVI and .tif and .tiff giving GeoTIFF,
  // unless --format says otherwise. That is why level3.tif is an ENVI cube here and has a
  // level3.hdr beside it.
  const Case cases[] = {
      {{"split/clusters_posi_02outof4.fenmar"}, "pos.img", {2, 5}, true},
      {{"names.txt"}, "names.tif", {2, 4}, false},
      {{"names.txt", "--format", "GTiff"}, "names_tif", {2, 4}, false},
      {{"selection.csv"}, "final.dat", {1, 6}, true},  // the lowest level by default
      {{"selection.csv", "--level", "3"}, "level3.tiff", {1, 3, 6}, false},
      {{"selection.csv", "--level=3", "--format=ENVI"}, "level3.tif", {1, 3, 6}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    // The selection file goes between the cube and the output name; the remaining arguments follow
    // as options.
    std::vector<std::string> args = {"subset", "scene.hdr", c.args[0], "subsets/" + c.out};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const auto run = runCube(args, dir_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expectSubset("subsets/" + c.out, c.bands, c.envi);
  }
  // One file per GeoTIFF, data and header per ENVI cube; no sidecars, no staging left.
  EXPECT_EQ(
      testsupport::listFiles(dir_.file("subsets")),
      (std::vector<std::string>{"final.dat", "final.hdr", "level3.hdr", "level3.tif", "level3.tiff",
                                "names.tif", "names_tif", "pos.hdr", "pos.img"}));
  EXPECT_EQ(readFile(dir_.file("subsets/pos.hdr")).find("corvane-cube-"), std::string::npos);
}

TEST_F(Subset, AGeoTiffSubsetSubsetsAgainToTheSameBands) {
  writeFile(dir_.file("names.txt"), "band_002.pgm\nband_004.pgm\nband_005.pgm\n");
  ASSERT_EQ(runCube({"subset", "scene.hdr", "names.txt", "a.tif"}, dir_.path()).status, 0);
  // Names now count within a.tif, whose bands 1, 2 and 3 are source bands 2, 4 and 5. Picking 1
  // and 3 therefore has to give source bands 2 and 5, with metadata intact after two format
  // changes.
  writeFile(dir_.file("two.txt"), "band_001.pgm\nband_003.pgm\n");
  const auto run = runCube({"subset", "a.tif", "two.txt", "b.img"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  expectSubset("b.img", {2, 5}, true);
}

TEST_F(Subset, BadSelectionsAndTakenNamesAreRefused) {
  writeFile(dir_.file("empty.txt"), "\n\n");
  writeFile(dir_.file("nameless.txt"), "band_two.pgm\n");
  writeFile(dir_.file("far.txt"), "band_007.pgm\n");
  std::filesystem::create_directory(dir_.file("alone"));
  // A position means nothing without the bands.csv that says which bands were kept, and this
  // folder has none.
  writeFile(dir_.file("alone/clusters_posi_01outof4.fenmar"), "1\n");
  writeFile(dir_.file("sel.csv"), "level,band,wavelength,file\n2,1,,band_001.pgm\n");
  writeFile(dir_.file("taken.tif"), "mine");
  writeFile(dir_.file("taken.hdr"), "mine too");
  writeFile(dir_.file("ok.txt"), "band_001.pgm\n");
  // Hostile selections: a line of 100 kB, a NUL in a name, a position past
  // what a long long holds, fields that are no numbers, records nested deep.
  writeFile(dir_.file("long.txt"), "band_001.pgm\n" + std::string(100000, '7') + "\n");
  // The length is passed because a plain literal would end at the NUL; 11 counts the NUL and the
  // line feed.
  writeFile(dir_.file("nul.txt"), std::string("band\0x.pgm\n", 11));
  // Without --exclude, only band 3 is dropped, which gives the 5 kept bands named in the message
  // for the position file below.
  ASSERT_EQ(runCube({"split", "scene.hdr", "split"}, dir_.path()).status, 0);
  writeFile(dir_.file("split/clusters_posi_01outof5.fenmar"), "1\n99999999999999999999\n");
  writeFile(dir_.file("levels.csv"), "level,band,wavelength,file\n2,1,,\nx,2,,\n");
  writeFile(dir_.file("fields.csv"), "level,band,wavelength,file\n2,1,,\n2\n");
  std::filesystem::create_directory(dir_.file("deep"));
  // The deep, cut and many cases pass a folder as the selection. Each CSV is valid, so the refusal
  // has to come from the selection.json next to it.
  writeFile(dir_.file("deep/selection.csv"), "level,band,wavelength,file\n1,1,,\n");
  writeFile(dir_.file("deep/selection.json"), std::string(100, '[') + std::string(100, ']'));
  std::filesystem::create_directory(dir_.file("cut"));
  writeFile(dir_.file("cut/selection.csv"), "level,band,wavelength,file\n1,1,,\n");
  // The text is cut off after 28 bytes, so the error is reported at byte 29, just past the end.
  writeFile(dir_.file("cut/selection.json"), "{\"program\": \"corvane-cube\", ");
  // 32 MiB of JSON, under the size bound, holding more values than any record.
  std::filesystem::create_directory(dir_.file("many"));
  writeFile(dir_.file("many/selection.csv"), "level,band,wavelength,file\n1,1,,\n");
  std::string values = "[";
  // Writes 2^24 zeros and the last line adds one more, so the count passes 16777216 while the file
  // stays near 32 MiB, below the 64 MiB limit. The value limit is thus what stops it.
  for (int i = 0; i < (1 << 24); ++i) values += "0,";
  writeFile(dir_.file("many/selection.json"), values + "0]");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages are matched as parts of the error text. /dev/zero has no end, so the size limit
  // must act during reading, and taken.img is refused because its header would overwrite
  // taken.hdr.
  const Case cases[] = {
      {{"empty.txt", "o.tif"}, "empty.txt: lists no band"},
      {{"nameless.txt", "o.tif"}, "cannot tell the band number of 'band_two.pgm'"},
      {{"far.txt", "o.tif"}, "band 7 is out of range (the cube has bands 1 to 6)"},
      {{"alone/clusters_posi_01outof4.fenmar", "o.tif"}, "no bands.csv beside it"},
      {{"sel.csv", "o.tif", "--level", "3"}, "no level 3 (it holds levels 2 to 2)"},
      {{"ok.txt", "o.tif", "--level", "3"}, "is not a selection.csv"},
      {{"ok.txt", "taken.tif"}, "already holds taken.tif; add --force"},
      {{"ok.txt", "taken.img"}, "already holds taken.hdr; add --force"},
      {{"ok.txt", "o.tif", "-of", "nosuch"}, "-of nosuch: GDAL has no such driver"},
      {{"ok.txt", "o.tif", "-co", "COMPRESS"}, "-co COMPRESS: want NAME=VALUE"},
      {{"ok.txt", "alone"}, "alone: a folder: give a file name"},
      {{"ok.txt", "o.tif", "--bands", "1"}, "expected subset CUBE OUT --bands LIST"},
      {{"long.txt", "o.tif"}, "long.txt: line 2 is longer than 64 KiB"},
      {{"/dev/zero", "o.tif"}, "/dev/zero: holds more than 64 MiB"},
      {{"nul.txt", "o.tif"}, "line 1: cannot tell the band number of 'band\\0x.pgm'"},
      {{"split/clusters_posi_01outof5.fenmar", "o.tif"},
       "line 2: position 99999999999999999999 is past the 5 kept bands"},
      {{"levels.csv", "o.tif"}, "levels.csv: line 3: 'x' is not a whole number"},
      {{"fields.csv", "o.tif"}, "fields.csv: line 3 has too few fields"},
      {{"deep", "o.tif"}, "selection.json: nests deeper than 64 levels"},
      {{"cut", "o.tif"}, "selection.json: not JSON (at byte 29)"},
      {{"many", "o.tif"}, "selection.json: holds more than 16777216 JSON values"},
  };
  // Taken after all the input files exist; each refused run must leave exactly this listing, with
  // no partial output.
  std::vector<std::string> before = testsupport::listFiles(dir_.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " -> " + c.args[1]);
    std::vector<std::string> args = {"subset", "scene.hdr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = runCube(args, dir_.path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.files, before);
    // Short, whatever the file holds, and with no byte that cuts or moves the text.
    EXPECT_LT(run.err.size(), 1000u) << run.err.substr(0, 1000);
    EXPECT_EQ(run.err.find('\0'), std::string::npos);
  }
  // The listing compares names only, so this makes sure the refused run did not touch the content.
  EXPECT_EQ(readFile(dir_.file("taken.tif")), "mine");
  const auto forced =
      runCube({"subset", "scene.hdr", "ok.txt", "taken.tif", "--force"}, dir_.path());
  ASSERT_EQ(forced.status, 0) << forced.err;
  // With --force the old text file must be replaced by a complete GeoTIFF of band 1.
  expectSubset("taken.tif", {1}, false);
}

}  // namespace

TEST_F(Subset, AnyDriverCreationOptionsBandListsAndNoData) {
  struct Case {
    std::vector<std::string> args;
    std::string out, driver;
    std::vector<int> bands;
  };
  // Driver names are accepted in lower case, and -of hfa overrides the ENVI format that .img would
  // otherwise select. The outputs share the stem o, but only the ENVI case writes o.hdr, which is
  // read after the loop.
  const Case cases[] = {
      {{"--bands", "2,4-5", "-of", "hfa", "-co", "COMPRESSED=YES"}, "o.img", "HFA", {2, 4, 5}},
      {{"--bands", "6", "-of", "gtiff", "-co", "COMPRESS=DEFLATE"}, "o.tif", "GTiff", {6}},
      {{"--bands", "1,3", "--nodata", "7"}, "o.dat", "ENVI", {1, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"subset", "scene.hdr", c.out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = runCube(args, dir_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    Dataset out = openRaster(dir_.file(c.out));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetDriver()->GetDescription(), c.driver);
    ASSERT_EQ(out->GetRasterCount(), static_cast<int>(c.bands.size()));
    std::string sources;
    for (std::size_t i = 0; i < c.bands.size(); ++i) {
      // Also holds for the --nodata 7 case: the option changes the declared value, while the -9999
      // sample in band 1 stays as it is.
      EXPECT_EQ(samplesOf(*out, static_cast<int>(i) + 1), samplesOf(*source_, c.bands[i]));
      if (i > 0) sources += ',';
      sources += std::to_string(c.bands[i]);
    }
    // The ENVI case is left out because its source bands are checked in the header text below.
    if (c.driver != "ENVI") {
      EXPECT_EQ(item(*out, "SOURCE_BANDS"), sources);
    }
    if (c.driver == "GTiff") {
      EXPECT_EQ(item(*out, "COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    }
    int has = 0;
    const double nodata = out->GetRasterBand(1)->GetNoDataValue(&has);
    EXPECT_EQ(has, 1);
    // Only o.dat was given --nodata; the other two inherit -9999 from the source.
    EXPECT_EQ(nodata, c.out == "o.dat" ? 7 : -9999);
  }
  // ENVI keeps the source's interleave unless told otherwise, and records the source bands.
  const std::string dat = readFile(dir_.file("o.hdr"));
  EXPECT_NE(dat.find("interleave = bil"), std::string::npos) << dat;
  EXPECT_NE(dat.find("source bands = {1, 3}"), std::string::npos) << dat;
  ASSERT_EQ(runCube({"subset", "scene.hdr", "q.dat", "--bands", "1", "-co", "INTERLEAVE=BSQ"},
                    dir_.path())
                .status,
            0);
  EXPECT_NE(readFile(dir_.file("q.hdr")).find("interleave = bsq"), std::string::npos);
}

TEST(SubsetNames, BandsWithoutNamesAreNamedByNumberAndWavelengthAndStaleSidecarsGo) {
  TempDir dir;
  EnviCube c;
  c.width = 3;
  c.height = 2;
  c.bands = 3;
  for (int i = 0; i < 18; ++i) c.samples.push_back(i);
  // There is no band names entry, so the subset has to make up descriptions from band number and
  // wavelength.
  c.extraHeader = "wavelength units = Nanometers\nwavelength = {442.8, 500, 610}\n";
  cubetest::writeEnvi(dir.file("plain.raw"), dir.file("plain.hdr"), c);
  // GDAL reads a .aux.xml file along with the raster it is named after, so a leftover one would
  // attach old metadata to the new file. It must be removed, and unlike an existing output it does
  // not call for --force.
  writeFile(dir.file("out.tif.aux.xml"), "<PAMDataset>from an earlier file</PAMDataset>");
  const auto run = runCube({"subset", "plain.hdr", "out.tif", "--bands", "1,3"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(testsupport::fileExists(dir.file("out.tif.aux.xml")));
  Dataset out = openRaster(dir.file("out.tif"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->GetRasterBand(1)->GetDescription(), std::string("band 1 (442.8 nm)"));
  // Output band 2 is source band 3, and both the description and source_band keep the source
  // number. The header's "Nanometers" is shortened to nm.
  EXPECT_EQ(out->GetRasterBand(2)->GetDescription(), std::string("band 3 (610 nm)"));
  EXPECT_EQ(item(*out->GetRasterBand(2), "source_band"), "3");
}
