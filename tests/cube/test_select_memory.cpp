// select's peak memory on a large cube: the 8-bit block of the kept bands and
// a fixed allowance, however large the cube itself.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>

#include "tests/cube/cube_helpers.h"

namespace {

constexpr int kBands = 189, kWidth = 1000, kHeight = 1000;
constexpr std::uint64_t kAllowance = std::uint64_t{64} << 20;

TEST(SelectMemory, PeakIsTheEightBitBlockPlusAFixedAllowance) {
  if (testsupport::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine distort the peak";
  testsupport::TempDir dir;
  const std::uint64_t cubeBytes = std::uint64_t{kBands} * kWidth * kHeight * 2;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize <
      cubeBytes + (std::uint64_t{256} << 20))
    GTEST_SKIP() << "not enough room in " << dir.path() << " for a " << (cubeBytes >> 20)
                 << " MiB cube";
  ASSERT_NO_FATAL_FAILURE(cubetest::makeCube(dir.path(), "cube", kBands, kWidth, kHeight));

  const pid_t pid =
      cubetest::startCube({"select", "cube.hdr", "1", "10", "5", "out", "--quiet"}, dir.path());
  ASSERT_GT(pid, 0);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(testsupport::fileExists(dir.file("out/selection.json")));

  // ru_maxrss is in KiB on Linux. It counts this process as it was at the
  // fork too, which is far smaller than the run.
  const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  const std::uint64_t block = std::uint64_t{kBands} * kWidth * kHeight;
  EXPECT_LE(peak, block + kAllowance)
      << "peak " << (peak >> 20) << " MiB against " << (block >> 20) << " MiB of 8-bit block";
}

}  // namespace
