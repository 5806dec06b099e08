// select's peak memory on a large cube: the 8-bit block of the kept bands and
// a bounded allowance, however large the cube itself. The allowance is a
// fixed 64 MiB, the reading windows (up to 32 MiB), and where GDAL decodes
// blocks holding every band, the blocks in flight: a row of them decoded, and
// for each tile being decoded at once, GDAL's copy of it and of its
// compressed bytes.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "tests/cube/cube_helpers.h"

namespace {

constexpr int kBands = 189, kWidth = 1000, kHeight = 1000;
constexpr std::uint64_t kFixed = std::uint64_t{64} << 20, kWindows = std::uint64_t{32} << 20;
constexpr int kTile = 256;

TEST(SelectMemory, PeakIsTheEightBitBlockPlusABoundedAllowance) {
  if (testsupport::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine distort the peak";
  testsupport::TempDir dir;
  const std::uint64_t cubeBytes = std::uint64_t{kBands} * kWidth * kHeight * 2;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize <
      2 * cubeBytes + (std::uint64_t{256} << 20))
    GTEST_SKIP() << "not enough room in " << dir.path() << " for two " << (cubeBytes >> 20)
                 << " MiB cubes";
  ASSERT_NO_FATAL_FAILURE(cubetest::makeCube(dir.path(), "cube", kBands, kWidth, kHeight));
  // gdal_translate's tiles, every band in each, compressed; in a child, so
  // that GDAL's cache of the copied cube does not swell this process.
  const pid_t copier = ::fork();
  ASSERT_GE(copier, 0);
  if (copier == 0) {
    cubetest::translate(
        dir.file("cube.raw"), dir.file("tiles.tif"),
        {"-of", "GTiff", "-co", "TILED=YES", "-co", "BLOCKXSIZE=" + std::to_string(kTile), "-co",
         "BLOCKYSIZE=" + std::to_string(kTile), "-co", "INTERLEAVE=PIXEL", "-co",
         "COMPRESS=DEFLATE", "-co", "NUM_THREADS=4"});
    ::_exit(testsupport::fileExists(dir.file("tiles.tif")) ? 0 : 1);
  }
  int copied = 0;
  ASSERT_EQ(::waitpid(copier, &copied, 0), copier);
  ASSERT_TRUE(WIFEXITED(copied) && WEXITSTATUS(copied) == 0);

  const std::uint64_t tile = std::uint64_t{kTile} * kTile * kBands * 2;
  const std::uint64_t across = (kWidth + kTile - 1) / kTile;
  struct Case {
    const char *file;
    std::uint64_t inFlight;
  };
  const Case cases[] = {
      {"cube.hdr", 0},
      {"tiles.tif", std::uint64_t{kTile} * kWidth * kBands * 2 + across * 2 * tile},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const pid_t pid = cubetest::startCube(
        {"select", c.file, "1", "10", "5", "out", "--quiet", "--force"}, dir.path());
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
    EXPECT_LE(peak, block + kFixed + kWindows + c.inFlight)
        << "peak " << (peak >> 20) << " MiB against " << (block >> 20) << " MiB of 8-bit block and "
        << ((kFixed + kWindows + c.inFlight) >> 20) << " MiB allowed beside it";
  }
}

}  // namespace
