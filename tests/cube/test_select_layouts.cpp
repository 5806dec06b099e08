// select reads a cube in windows cut to its layout: rows of every band where
// they fit, groups of bands over tall tile rows, whole tile rows where a
// tile holds every band. However it was cut, the run must be the same.
#include <gdal_priv.h>
#include <gdal_utils.h>

#include <cmath>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::readFile;
using testsupport::TempDir;

// A cube wide enough that a row of 16-row tiles of all its bands outgrows
// the reading windows, with no-data pixels here and there.
EnviCube wideScene() {
  EnviCube c;
  c.width = 2048;
  c.height = 40;
  c.bands = 72;
  c.type = cubetest::kUint16;
  unsigned state = 7;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 20;
  };
  for (int b = 0; b < c.bands; ++b)
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const double pattern = (b % 3 == 0 ? x : b % 3 == 1 ? y * 40 : (x + y) % 512) % 1000;
        double v = 100 + pattern * (1 + b % 7) + next() % 50;
        if ((x * 31 + y * 17 + b) % 997 == 0) v = 65535;  // no data in one band only
        c.samples.push_back(v);
      }
  c.extraHeader = "data ignore value = 65535\n";
  return c;
}

// The cube copied by GDAL into another layout.
void translate(const std::string &from, const std::string &to,
               const std::vector<std::string> &options) {
  GDALAllRegister();
  GDALDatasetH source = GDALOpen(from.c_str(), GA_ReadOnly);
  ASSERT_NE(source, nullptr);
  std::vector<char *> argv;
  std::vector<std::string> args = options;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALTranslateOptions *o = GDALTranslateOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH made = GDALTranslate(to.c_str(), source, o, &failed);
  GDALTranslateOptionsFree(o);
  ASSERT_NE(made, nullptr);
  GDALClose(made);
  GDALClose(source);
}

std::string fingerprintIn(const std::string &record) {
  const std::string key = "\"fingerprint\": \"";
  const auto at = record.find(key);
  return at == std::string::npos ? "" : record.substr(at + key.size(), 25);
}

TEST(SelectLayouts, EveryLayoutGivesTheSameRun) {
  TempDir dir;
  cubetest::writeEnvi(dir.file("bsq.raw"), dir.file("bsq.hdr"), wideScene());
  struct Layout {
    const char *file;
    std::vector<std::string> options;
  };
  const Layout layouts[] = {
      {"bip.raw", {"-of", "ENVI", "-co", "INTERLEAVE=BIP"}},
      {"strips.tif", {"-of", "GTiff", "-co", "INTERLEAVE=BAND"}},
      {"tiles.tif",
       {"-of", "GTiff", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16", "-co",
        "INTERLEAVE=BAND", "-co", "COMPRESS=LZW"}},
      {"pixel-tiles.tif",
       {"-of", "GTiff", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16", "-co",
        "INTERLEAVE=PIXEL"}},
  };
  for (const Layout &l : layouts) translate(dir.file("bsq.raw"), dir.file(l.file), l.options);

  for (const char *method : {"1", "2"}) {
    SCOPED_TRACE(std::string("method ") + method);
    const std::string base = std::string("bsq-") + method;
    const auto reference = runCube({"select", "bsq.hdr", method, "8", "3", base}, dir.path());
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_NE(reference.err.find("of 81920 pixels hold data in every kept band"), std::string::npos)
        << reference.err;
    const std::string fingerprint = fingerprintIn(readFile(dir.file(base + "/selection.json")));
    ASSERT_FALSE(fingerprint.empty());
    for (const Layout &l : layouts) {
      SCOPED_TRACE(l.file);
      const std::string out = std::string(l.file) + "-" + method;
      const auto run =
          runCube({"select", l.file, method, "8", "3", out, "--nodata", "65535"}, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      for (const char *f : {"selection.csv", "clusters.csv", "distances.npy", "linkage.npy"})
        EXPECT_EQ(readFile(dir.file(out + "/" + f)), readFile(dir.file(base + "/" + f))) << f;
      EXPECT_EQ(fingerprintIn(readFile(dir.file(out + "/selection.json"))), fingerprint);
    }
  }
}

}  // namespace
