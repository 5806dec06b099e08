// select reads a cube the way its layout asks: raw samples straight from the
// file (ENVI BSQ, BIL, BIP in either byte order, uncompressed GeoTIFFs in
// strips or tiles, in either byte order, tiles cut at the edges), or
// GDAL's blocks in chunks of block rows decoded on several threads (tiles or
// strips, either interleave, compressed or not). However it was read, the
// run must be the same, down to each band's figures.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "cube/cube.h"
#include "cube/errors.h"
#include "cube/source.h"
#include "run/plan.h"
#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using cubetest::translate;
using testsupport::readFile;
using testsupport::TempDir;

// A wide cube with no-data pixels here and there: several chunks of 16-row
// tiles or of strips, whose edges split sampled triples of rows. Whole
// numbers (the noise's responses counted), or samples of float32 with
// fractions (kept as they are).
EnviCube wideScene(cubetest::EnviType type) {
  EnviCube c;
  c.width = 2048;
  c.height = 40;
  c.bands = 72;
  c.type = type;
  unsigned state = 7;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 20;
  };
  const double fraction = type == cubetest::kFloat32 ? 0.37 : 0;
  for (int b = 0; b < c.bands; ++b)
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const double pattern = (b % 3 == 0 ? x : b % 3 == 1 ? y * 40 : (x + y) % 512) % 1000;
        double v = 100 + pattern * (1 + b % 7) + (next() % 50) * (1 + fraction);
        if ((x * 31 + y * 17 + b) % 997 == 0) v = 65535;  // no data in one band only
        c.samples.push_back(v);
      }
  c.extraHeader = "data ignore value = 65535\n";
  return c;
}

// bands.csv without its names, which a GeoTIFF copy gives its bands ("Band 1")
// where the ENVI cube names none.
std::string figuresIn(const std::string &bandsCsv) {
  std::istringstream in(bandsCsv);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const auto second = line.find(',', line.find(',') + 1);
    const auto third = line.find(',', second + 1);
    out += line.substr(0, second) + line.substr(third) + "\n";
  }
  return out;
}

std::string fingerprintIn(const std::string &record) {
  const std::string key = "\"fingerprint\": \"";
  const auto at = record.find(key);
  return at == std::string::npos ? "" : record.substr(at + key.size(), 25);
}

TEST(SelectLayouts, EveryLayoutGivesTheSameRun) {
  struct Layout {
    std::string file;
    std::vector<std::string> options;  // for gdal_translate; none: written as ENVI here
    std::string how;                   // how the cube source reads it
  };
  std::vector<Layout> layouts = {
      {"bil.raw", {"-of", "ENVI", "-co", "INTERLEAVE=BIL"}, "raw"},
      {"bip.raw", {"-of", "ENVI", "-co", "INTERLEAVE=BIP"}, "raw"},
      {"bip-big-endian.raw", {}, "raw"},
  };
  for (const char *interleave : {"PIXEL", "BAND"}) {
    for (const char *compress : {"NONE", "DEFLATE", "LZW"})
      for (const bool tiled : {false, true}) {
        const bool raw = std::string(compress) == "NONE";
        Layout l{std::string(tiled ? "tiles-" : "strips-") + interleave + "-" + compress + ".tif",
                 {"-of", "GTiff", "-co", std::string("INTERLEAVE=") + interleave, "-co",
                  std::string("COMPRESS=") + compress},
                 !raw    ? "chunks"
                 : tiled ? "raw tiles"
                         : "raw"};
        if (tiled)
          l.options.insert(l.options.end(),
                           {"-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16"});
        layouts.push_back(l);
      }
    // Big-endian tiles, the last of each row cut short (2048 is no multiple of 48).
    layouts.push_back(
        {std::string("tiles-") + interleave + "-big-endian.tif",
         {"-of", "GTiff", "-co", std::string("INTERLEAVE=") + interleave, "-co", "ENDIANNESS=BIG",
          "-co", "TILED=YES", "-co", "BLOCKXSIZE=48", "-co", "BLOCKYSIZE=16"},
         "raw tiles"});
  }

  for (const cubetest::EnviType type : {cubetest::kUint16, cubetest::kFloat32}) {
    SCOPED_TRACE(type == cubetest::kUint16 ? "uint16" : "float32");
    TempDir dir;
    EnviCube scene = wideScene(type);
    cubetest::writeEnvi(dir.file("bsq.raw"), dir.file("bsq.hdr"), scene);
    scene.interleave = "bip";
    scene.bigEndian = true;
    cubetest::writeEnvi(dir.file("bip-big-endian.raw"), dir.file("bip-big-endian.hdr"), scene);
    for (const Layout &l : layouts) {
      if (!l.options.empty()) translate(dir.file("bsq.raw"), dir.file(l.file), l.options);
      // A way not taken would still give the same run, only slower.
      const cube::Cube opened = cube::Cube::open(dir.file(l.file));
      EXPECT_EQ(cube::CubeSource(opened).strategy(), l.how) << l.file;
    }

    for (const char *method : {"1", "2"}) {
      SCOPED_TRACE(std::string("method ") + method);
      const std::string base = std::string("bsq-") + method;
      const auto reference = runCube({"select", "bsq.hdr", method, "8", "3", base}, dir.path());
      ASSERT_EQ(reference.status, 0) << reference.err;
      EXPECT_NE(reference.err.find("of 81920 pixels hold data in every kept band"),
                std::string::npos)
          << reference.err;
      const std::string fingerprint = fingerprintIn(readFile(dir.file(base + "/selection.json")));
      ASSERT_FALSE(fingerprint.empty());
      for (const Layout &l : layouts) {
        SCOPED_TRACE(l.file);
        const std::string out = l.file + "-" + method;
        const auto run =
            runCube({"select", l.file, method, "8", "3", out, "--nodata", "65535"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(figuresIn(readFile(dir.file(out + "/bands.csv"))),
                  figuresIn(readFile(dir.file(base + "/bands.csv"))));
        for (const char *f : {"selection.csv", "clusters.csv", "distances.npy", "linkage.npy"})
          EXPECT_EQ(readFile(dir.file(out + "/" + f)), readFile(dir.file(base + "/" + f))) << f;
        EXPECT_EQ(fingerprintIn(readFile(dir.file(out + "/selection.json"))), fingerprint);
      }
    }

    // split reads the same way: the same band images.
    const auto reference = runCube({"split", "bsq.hdr", "split-bsq"}, dir.path());
    ASSERT_EQ(reference.status, 0) << reference.err;
    for (const Layout &l : layouts) {
      SCOPED_TRACE("split " + l.file);
      const std::string out = "split-" + l.file;
      const auto run = runCube({"split", l.file, out, "--nodata", "65535"}, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(figuresIn(readFile(dir.file(out + "/bands.csv"))),
                figuresIn(readFile(dir.file("split-bsq/bands.csv"))));
      for (const int b : {1, 36, 72}) {
        const std::string file = "/" + corvane::run::bandFileName(b);
        EXPECT_EQ(readFile(dir.file(out + file)), readFile(dir.file("split-bsq" + file))) << file;
      }
    }
  }
}

}  // namespace

namespace {

// Makes tag `from` of a little-endian classic TIFF's first IFD into the
// short tag `to` holding `value` (the IFD stays sorted where no tag lies
// between the two numbers).
void setTag(const std::string &path, std::uint16_t from, std::uint16_t to, std::uint16_t value) {
  std::string bytes = readFile(path);
  ASSERT_EQ(bytes.substr(0, 2), "II");
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  const std::size_t ifd = u16(4) | static_cast<std::size_t>(u16(6)) << 16;
  for (std::size_t e = 0; e < u16(ifd); ++e) {
    const std::size_t at = ifd + 2 + 12 * e;
    if (u16(at) != from) continue;
    const unsigned char entry[12] = {static_cast<unsigned char>(to & 0xFF),
                                     static_cast<unsigned char>(to >> 8),
                                     3,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0,
                                     static_cast<unsigned char>(value & 0xFF),
                                     static_cast<unsigned char>(value >> 8),
                                     0,
                                     0};
    bytes.replace(at, 12, reinterpret_cast<const char *>(entry), 12);
    testsupport::writeFile(path, bytes);
    return;
  }
  FAIL() << "no tag " << from << " in " << path;
}

}  // namespace

TEST(SelectLayouts, FilesWhoseBytesAreNotTheSamplesAreLeftToGdal) {
  // Uncompressed strips and tiles whose bytes GDAL turns into other samples:
  // marked YCbCr (converted to RGB, or refused) or filled from the low bit
  // (each byte's bits reversed). The top rows are black, as at a scene's
  // edge: zeros read the same either way, and the rows below must still
  // not be read as they lie in the file.
  TempDir dir;
  EnviCube c;
  c.width = 45;
  c.height = 37;
  c.bands = 3;
  for (int b = 0; b < c.bands; ++b)
    for (int i = 0; i < c.width * c.height; ++i)
      c.samples.push_back(i < 2 * c.width ? 0 : (i * 7 + b * 50) % 256);
  cubetest::writeEnvi(dir.file("rgb.raw"), dir.file("rgb.hdr"), c);
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::uint16_t tag, value;
  };
  const std::vector<std::string> tiles = {"-co",           "TILED=YES", "-co",
                                          "BLOCKXSIZE=16", "-co",       "BLOCKYSIZE=16"};
  std::vector<Case> cases;
  for (const bool tiled : {false, true}) {
    const std::string kind = tiled ? "tiles" : "strips";
    std::vector<std::string> options = {"-of", "GTiff",           "-co", "PHOTOMETRIC=RGB",
                                        "-co", "INTERLEAVE=PIXEL"};
    if (tiled) options.insert(options.end(), tiles.begin(), tiles.end());
    cases.push_back({kind + "-ycbcr.tif", options, 262, 6});
    // GDAL writes no fill order: the document name's tag becomes one.
    options.insert(options.end(), {"-mo", "TIFFTAG_DOCUMENTNAME=x"});
    cases.push_back({kind + "-lsb-first.tif", options, 269, 2});
  }
  for (const Case &k : cases) {
    SCOPED_TRACE(k.file);
    const std::string tiff = dir.file(k.file);
    translate(dir.file("rgb.raw"), tiff, k.options);
    {
      const cube::Cube plain = cube::Cube::open(tiff);
      ASSERT_EQ(cube::CubeSource(plain).strategy(), k.file[0] == 't' ? "raw tiles" : "raw");
    }
    setTag(tiff, k.tag, k.tag == 269 ? 266 : k.tag, k.value);
    const cube::Cube marked = cube::Cube::open(tiff);
    const cube::CubeSource source(marked);
    EXPECT_EQ(source.strategy(), "chunks");
    // What the run reads is what GDAL reads, where GDAL reads it at all.
    const std::vector<int> all = {1, 2, 3};
    const std::size_t count = static_cast<std::size_t>(c.width) * c.height * c.bands;
    std::vector<double> gdal(count), read(count);
    try {
      marked.readRows(0, c.height, all, gdal.data());
    } catch (const cube::Error &) {
      continue;  // GDAL refuses such tiles
    }
    source.reader()->read(0, c.height, all, read.data());
    EXPECT_EQ(read, gdal);
  }
}
