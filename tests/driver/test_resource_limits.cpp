// Corvane with its address space limited: bands that no longer fit give the
// image table's allocation messages and a clean exit, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A valid band of width x height zero pixels that takes no disk space.
void sparseBand(const std::string &path, int width, int height) {
  const std::string header =
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  writeFile(path, header);
  std::filesystem::resize_file(path, header.size() + static_cast<std::uintmax_t>(width) * height);
}

TEST(ResourceLimits, BandsBeyondTheAddressSpaceFailCleanly) {
  if (testsupport::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
  TempDir dir;
  // 160 MiB each: two fit in 384 MiB of address space, a third does not.
  const std::vector<std::string> bands = {"b1.pgm", "b2.pgm", "b3.pgm", "b4.pgm"};
  for (const std::string &b : bands) sparseBand(dir.file(b), 16384, 10240);

  std::vector<std::string> args = {
      "-c", "ulimit -v 393216 && exec \"$@\"", "sh", CORVANE_EXE, "1", "2", "1"};
  args.insert(args.end(), bands.begin(), bands.end());
  const auto r = runProgram("/bin/sh", args, dir.path());
  EXPECT_EQ(r.out,
            "allocation error 2 in iPixImage\n"
            "Can't create image b3.pgm   (not enough memory)\n"
            "allocation error 2 in iPixImage\n"
            "Can't create image b4.pgm   (not enough memory)\n"
            "\nERROR: band file b3.pgm could not be loaded\n\n");
  EXPECT_EQ(r.status, 255);
}

}  // namespace
