// info, --version and each subcommand's --help: what a user asks first.
#include <nlohmann/json.hpp>

#include "tests/cube/cube_helpers.h"

namespace {

using cubetest::EnviCube;
using cubetest::runCube;
using testsupport::TempDir;

// Writes a small big-endian cube whose samples are known and holds the JSON report to figures
// worked out from them by hand. The samples are pushed a whole band at a time although the file is
// bip, so the per-band figures come out right only if writer and reader agree on the reordering.
TEST(Info, JsonTellsTheHeaderAndEachBandsSamples) {
  TempDir dir;
  EnviCube c;
  c.width = 4;
  c.height = 3;
  c.bands = 3;
  c.type = cubetest::kInt16;
  c.interleave = "bip";
  c.bigEndian = true;
  for (int i = 0; i < 12; ++i) c.samples.push_back(2 * i - 6);  // band 1: -6 .. 16, even
  for (int i = 0; i < 12; ++i) c.samples.push_back(9);          // band 2: constant
  for (int i = 0; i < 12; ++i) c.samples.push_back(i == 4 ? -1 : 100 + i);  // band 3: one no-data
  c.extraHeader =
      "wavelength units = Micrometers\nwavelength = {0.45, 0.55, 0.65}\nfwhm = {0.01, 0.01, 0.02}\n"
      "bbl = {1, 0, 1}\ndata ignore value = -1\n"
      "map info = {UTM, 1, 1, 500000, 4100000, 30, 30, 11, North, WGS-84}\n";
  cubetest::writeEnvi(dir.file("c.bip"), dir.file("c.hdr"), c);
  const auto run = runCube({"info", "c.hdr", "--json"}, dir.path());
  // Stops here when the run failed, since parsing output that is not JSON would throw and hide the
  // program's own message.
  ASSERT_EQ(run.status, 0) << run.err;
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["cube"], "c.hdr");
  EXPECT_EQ(j["data_file"], "c.bip");
  EXPECT_EQ(j["driver"], "ENVI");
  EXPECT_EQ(j["width"], 4);
  EXPECT_EQ(j["height"], 3);
  EXPECT_EQ(j["bands"], 3);
  EXPECT_EQ(j["data_type"], "Int16");
  EXPECT_EQ(j["interleave"], "BIP");
  EXPECT_EQ(j["byte_order"], "big-endian");
  EXPECT_EQ(j["wavelength_unit"], "Micrometers");
  EXPECT_EQ(j["has_bad_band_list"], true);
  // Fatal because j is const: looking up a key in a null value would throw instead of failing one
  // expectation.
  ASSERT_TRUE(j["georeferencing"].is_object());
  // The map info ties pixel (1, 1) to easting 500000 with a pixel size of 30, which are the
  // transform's first two numbers.
  EXPECT_EQ(j["georeferencing"]["transform"][0], 500000);
  EXPECT_EQ(j["georeferencing"]["transform"][1], 30);
  const auto &b = j["band_list"];
  // Must hold before b[0] to b[2] are read, as indexing a const array past its end is undefined.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["wavelength"], 0.45);
  EXPECT_EQ(b[2]["fwhm"], 0.02);
  EXPECT_EQ(b[0]["min"], -6);
  EXPECT_EQ(b[0]["max"], 16);
  EXPECT_EQ(b[0]["valid_pixels"], 12);
  EXPECT_EQ(b[0]["constant"], false);
  // The 0 in bbl marks band 2 as bad; that it is constant shows in its samples, all 9.
  EXPECT_EQ(b[1]["bad"], true);
  EXPECT_EQ(b[1]["constant"], true);
  EXPECT_EQ(b[2]["nodata"], -1);
  // One of the 12 samples is the ignore value, so 11 count, and the minimum is 100 rather than -1.
  EXPECT_EQ(b[2]["valid_pixels"], 11);
  EXPECT_EQ(b[2]["min"], 100);
  // The text form says the same in lines.
  const auto text = runCube({"info", "c.hdr"}, dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("4 x 3 pixels, 3 bands of Int16, BIP, big-endian"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("constant"), std::string::npos);
}

TEST(Help, VersionAndEachSubcommandsHelpWithAnExample) {
  TempDir dir;
  const auto version = runCube({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // minor version open.
  EXPECT_EQ(version.out.rfind("corvane-cube 1.", 0), 0u) << version.out;
  struct Case {
    std::string sub;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"split", {"--scale band", "--exclude LIST", "counted from 1", "wl:1.34-1.45um"}},
      {"select",
       {"mutual information of their grey levels", "Kullback-Leibler", "--on-identical",
        "--report"}},
      {"subset", {"-of FORMAT", "-co NAME=VALUE", "--bands LIST", "--nodata V"}},
      {"info", {"--json", "valid pixels"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sub);
    const auto help = runCube({c.sub, "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: corvane-cube " + c.sub, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Example:\n  corvane-cube " + c.sub), std::string::npos);
    for (const std::string &m : c.mentions) EXPECT_NE(help.out.find(m), std::string::npos) << m;
  }
  const auto global = runCube({"--help"}, dir.path());
  EXPECT_NE(global.out.find("corvane-cube info   CUBE [--json]"), std::string::npos);
  const auto bad = runCube({"info"}, dir.path());
  // A missing operand is a usage error: status 2, with the message on standard error.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("expected info CUBE"), std::string::npos);
}

}  // namespace
