// The command line of Corvane: argument tests, their messages, order and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::pgmFile;
using testsupport::runCorvane;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Runs Corvane with missing, malformed or too many arguments and compares its whole captured
// output and exit status with fixed text. The first test walks a table of cases that end in the
// argument checks, where an error message is followed by kUsage; the other two pass those checks
// and fail while bands are loaded, where no usage text follows. Each run gets its own TempDir, so
// the file list afterwards shows what that run found or left there.
const std::string kUsage =
    "\nFrom the initial input bands, Kfin bands will be selected. This SW is based on the work "
    "published in:\n"
    "  Hierarchical clustering of the spectral bands with Ward's linkage, on band\n"
    "  distances taken from their mutual information or from the Kullback-Leibler\n"
    "  divergence of their grey-level histograms, keeping one band per cluster.\n"
    "\nmethod = 1: Runs the Fenmar algorithm, which is based on Mutual Information\n"
    "         2: Runs the Fendor algorithm, which is based on K-L divergence\n"
    "Kini = Initial number of clusters\n"
    "Kfin = Final number of clusters\n"
    "\nUsage: Corvane <method> <Kini> <Kfin> <SourceImage1> ... <SourceImageN>\n\n";

const std::string kKini = "\nERROR: Kini must be a number\n\n";
const std::string kKfin = "\nERROR: Kfin must be a number\n\n";
const std::string kRange =
    "\nERROR: Kini/Kfin must be smaller than the number of input bands and Kini >= Kfin\n\n";
// Kept apart from kRange because 0 can satisfy the range rule: with three bands, Kini 2 and Kfin 0
// pass it and are stopped here.
const std::string kKfinZero = "\nERROR: Kfin must be at least 1\n\n";

struct ArgumentCase {
  const char *what;
  std::vector<std::string> args;
  std::string out;
  int status;
};

// None of the band files exists: every case must stop before loading anything.
TEST(CommandLine, ArgumentErrorsAndTheirOrder) {
  const std::vector<std::string> three = {"a.pgm", "b.pgm", "c.pgm"};
  // Takes head by value, so the three band names are appended to a copy; N is therefore 3 in every
  // case built with it.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), three.begin(), three.end());
    return head;
  };
  // The order of the checks shows in the cases with two faults. Two empty numbers read as 0 and 0,
  // which meets Kini >= Kfin and reaches the Kfin test, while an empty Kini with Kfin 1 gives 0 <
  // 1 and fails the range test first.
  const ArgumentCase cases[] = {
      {"no arguments", {}, kUsage, 0},
      {"no band file", {"1", "2", "1"}, kUsage, 0},
      {"Kini with a letter", with({"1", "5a", "1"}), kKini + kUsage, 255},
      {"Kini with a minus sign", with({"1", "-3", "1"}), kKini + kUsage, 255},
      {"Kini and Kfin both wrong: Kini reported", with({"1", "x", "y"}), kKini + kUsage, 255},
      {"Kfin with a plus sign", with({"1", "2", "+1"}), kKfin + kUsage, 255},
      {"Kfin with a blank", with({"1", "2", " 1"}), kKfin + kUsage, 255},
      {"Kini equal to N", with({"1", "3", "1"}), kRange + kUsage, 255},
      {"Kfin equal to N", with({"1", "3", "3"}), kRange + kUsage, 255},
      {"Kini below Kfin", with({"1", "1", "2"}), kRange + kUsage, 255},
      {"huge Kini", with({"1", "99999999999999999999", "1"}), kRange + kUsage, 255},
      {"empty Kini counts as 0", with({"1", "", "1"}), kRange + kUsage, 255},
      {"Kfin 0", with({"1", "2", "0"}), kKfinZero + kUsage, 255},
      {"empty Kini and Kfin", with({"1", "", ""}), kKfinZero + kUsage, 255},
      {"range tested before Kfin 0", with({"1", "3", "0"}), kRange + kUsage, 255},
  };
  for (const ArgumentCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto r = runCorvane(c.args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.files.empty());
  }
}

TEST(CommandLine, FailedBandStopsTheRunAfterEveryLoaderMessage) {
  TempDir dir;
  writeFile(dir.file("b1.pgm"), pgmFile(2, 2, {1, 2, 3, 4}));
  // The four bytes that a 2 x 2 image needs are present, so the refusal expected from the info
  // call is not about short pixel data.
  writeFile(dir.file("b3.pgm"), "P5\n2 2\n15\n" + std::string(4, '\0'));
  const auto r =
      runCorvane({"1", "2", "1", "b1.pgm", "sub/b2.pgm", "b3.pgm", "b4.PGM"}, dir.path());
  // Loading goes on after a failure, so b2, b3 and b4 each give a message, and the closing error
  // names the first failed band.
  EXPECT_EQ(r.out,
            "Can't open image sub/b2.pgm   (call 'iReadPgmInfo')\n"
            "Can't open image b3.pgm   (call 'iReadPgmInfo')\n"
            "\nSorry, Type (-1) not recognized  (Input file: b4.PGM)\n"
            "\nERROR: band file sub/b2.pgm could not be loaded\n\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.files, (std::vector<std::string>{"b1.pgm", "b3.pgm"}));
}

TEST(CommandLine, MoreBandsThanTheImageTableHolds) {
  TempDir dir;
  writeFile(dir.file("b.pgm"), pgmFile(1, 1, {7}));
  std::vector<std::string> args = {"1", "2", "1"};
  // One file serves for all 801 bands. A single refusal is expected, so 800 of them must fit.
  for (int i = 0; i < 801; ++i) args.push_back("b.pgm");
  const auto r = runCorvane(args, dir.path());
  EXPECT_EQ(r.out,
            "Can't create image b.pgm   (the image table is full)\n"
            "\nERROR: band file b.pgm could not be loaded\n\n");
  EXPECT_EQ(r.status, 255);
}

}  // namespace
