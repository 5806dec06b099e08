// Files that a stranger could hand the loader: each row is one hostile file,
// the loader's exact output and the images it leaves in the table. Inputs that
// the fuzz harnesses found are kept here too.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "imagelib/mirelda.h"
#include "tests/support/test_support.h"

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// What happens to the file after its header has been read, when the loader
// opens it a second time for the pixels.
enum class Between { kNothing, kRemoved, kShrunk };

// The file that the second open of `path` finds changed; a plain array, since
// fopen can run before any constructor of this file.
struct Tamper {
  char path[4096];
  Between change;
  long shrinkTo;
  int opens;
} tamper;

void arm(const std::string &path, Between change, long shrinkTo) {
  std::snprintf(tamper.path, sizeof tamper.path, "%s", path.c_str());
  tamper.change = change;
  tamper.shrinkTo = shrinkTo;
  tamper.opens = 0;
}

void disarm() { tamper.change = Between::kNothing; }

}  // namespace

// Every fopen of this program comes here first (the library is linked in statically).
extern "C" std::FILE *fopen(const char *name, const char *mode) {
  using Fopen = std::FILE *(*)(const char *, const char *);
  static const Fopen real = reinterpret_cast<Fopen>(::dlsym(RTLD_NEXT, "fopen"));
  if (tamper.change != Between::kNothing && std::strcmp(name, tamper.path) == 0 &&
      ++tamper.opens == 2) {
    if (tamper.change == Between::kRemoved) ::unlink(name);
    if (tamper.change == Between::kShrunk && ::truncate(name, tamper.shrinkTo) != 0)
      std::perror("truncate");
  }
  return real(name, mode);
}

namespace {

enum class Make { kFile, kDirectory };

struct HostileCase {
  const char *what;
  const char *name;  // file name in a fresh folder
  std::string bytes;
  std::string out;  // what the loader prints, %s standing for the path
  Make make = Make::kFile;
  Between between = Between::kNothing;
  long shrinkTo = 0;
  int imagesLeft = 0;
};

std::string withPath(std::string text, const std::string &path) {
  for (std::size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

const char kPgmInfo[] = "Can't open image %s   (call 'iReadPgmInfo')\n";
const char kPgmPixels[] = "Can't open image %s   (call 'iReadPgmIm')\n";

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override { iInitImTable(); }
  void TearDown() override { disarm(); }

  static void releaseAll() {
    for (int i = 0; i < MAX_IMAGES; ++i)
      if (iImTable[i].isFree == 0) iFreeIm(i);
  }

  void load(const HostileCase &c) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file(c.name);
    if (c.make == Make::kDirectory)
      std::filesystem::create_directory(path);
    else
      writeFile(path, c.bytes);
    if (c.between != Between::kNothing) arm(path, c.between, c.shrinkTo);
    CaptureStdout();
    const int im = iReadIm(path.c_str());
    const std::string out = GetCapturedStdout();
    disarm();
    EXPECT_EQ(im, -1);
    EXPECT_EQ(out, withPath(c.out, path));
    // The slot of a failed pixel read stays in use: the loader never releases it.
    EXPECT_EQ(iCountIm(), c.imagesLeft);
    releaseAll();
  }
};

TEST_F(HostileFiles, PgmFiles) {
  const std::string px4(4, '\7');
  const HostileCase cases[] = {
      {"width above INT_MAX", "b.pgm", "P5\n2147483648 2\n255\n" + px4, kPgmInfo},
      {"width that wraps to 2 in 32 bits", "b.pgm", "P5\n4294967298 2\n255\n" + px4, kPgmInfo},
      {"width of 19 digits", "b.pgm", "P5\n1000000000000000002 2\n255\n" + px4, kPgmInfo},
      {"height of 20 digits", "b.pgm", "P5\n2 99999999999999999999\n255\n" + px4, kPgmInfo},
      {"maximum that wraps to 255 in 32 bits", "b.pgm", "P5\n2 2\n4294967551\n" + px4, kPgmInfo},
      {"negative height", "b.pgm", "P5\n2 -2\n255\n" + px4, kPgmInfo},
      // Both numbers fit in an int; their product does not, nor does the file hold it.
      {"product just above 2^31", "b.pgm", "P5\n65536 32769\n255\n" + px4, kPgmPixels},
      {"product of the largest ints", "b.pgm", "P5\n2147483647 2147483647\n255\n" + px4,
       kPgmPixels},
      {"product one byte above the file length", "b.pgm",
       "P5\n100 100\n255\n" + std::string(9999 - 15, '\1'), kPgmPixels},
      {"header that never ends: blanks to the end", "b.pgm", "P5\n" + std::string(100000, ' '),
       kPgmInfo},
      {"header that never ends: comments to the end", "b.pgm", "P5\n" + repeat("# more\n", 20000),
       kPgmInfo},
      {"header that never ends: one endless magic line", "b.pgm", "P5" + std::string(100000, 'x'),
       kPgmInfo},
      {"empty file", "b.pgm", "", kPgmInfo},
      {"a directory", "b.pgm", "", kPgmInfo, Make::kDirectory},
      {"removed between the header read and the pixel read", "b.pgm",
       "P5\n4 4\n255\n" + std::string(16, '\1'), kPgmPixels, Make::kFile, Between::kRemoved, 0, 1},
      {"shrunk between the header read and the pixel read", "b.pgm",
       "P5\n4 4\n255\n" + std::string(16, '\1'), kPgmPixels, Make::kFile, Between::kShrunk, 15, 1},
  };
  for (const HostileCase &c : cases) load(c);
}

}  // namespace
