// Helpers for the tests: temporary folders, files built byte by byte, the
// fixture of every test that uses the image table, and the one way to run a
// built program and see what it printed and left behind.
#ifndef CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H_
#define CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/mirelda.h"

namespace testsupport {

// Whether this build runs under AddressSanitizer, which reserves a huge
// address space and does not mix with valgrind.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);

// A "P5" file as the library writes it, pixels row by row.
std::string pgmFile(int width, int height, const std::vector<unsigned char> &pixels);

struct RunResult {
  int status = -1;                 // exit status, or 128 + signal number
  std::string out;                 // standard output
  std::string err;                 // standard error
  std::vector<std::string> files;  // names left in the folder, sorted
};

// Variables set for the program on top of the test's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `exe` with `args` in `dir`, without a shell, and waits for it; status
// 127 means it could not be started there. Its standard input is the test's.
RunResult runProgram(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &dir, const Environment &env = {});
RunResult runCorvane(const std::vector<std::string> &args, const std::string &dir);

// The files of a folder, sorted by name.
std::vector<std::string> listFiles(const std::string &dir);

// The data folder the build was configured with (CORVANE_DATA_DIR, holding
// data/ and golden/), or "" when it has no data/.
std::string sharedDir();

// The real scenes of the data folder that have a bands/ folder, in name order,
// each with its .pgm files in name order; none without the data folder.
struct SceneBands {
  std::string name, folder;
  std::vector<std::string> files;
};
std::vector<SceneBands> realScenes();
// The .pgm files of a folder, in name order.
std::vector<std::string> pgmFiles(const std::string &folder);

// A fresh image table, the colours as they were and no allocation set to
// fail, for every test. At the end every image still in use is released,
// sub-images before their parents, so that the sanitizer build's leak checker
// sees nothing left; an image that cannot be released fails the test.
class ImageTableTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // An 8-bit grey image holding `pixels` row by row.
  static int grey(int w, int h, const std::vector<int> &pixels);
  // Releases every image in use, sub-images before their parents.
  static void releaseAll();

 private:
  iColourSet savedClear_{}, savedPen_{}, savedFill_{};
};

}  // namespace testsupport

// Death test for routines that print their message on standard output and
// call std::exit(-1): standard output is sent to standard error in the child
// so that `matcher` sees the message.
#define EXPECT_EXIT_WITH_STDOUT(statement, matcher) \
  EXPECT_EXIT(                                      \
      {                                             \
        std::fflush(stdout);                        \
        ::dup2(STDERR_FILENO, STDOUT_FILENO);       \
        statement;                                  \
      },                                            \
      ::testing::ExitedWithCode(255), matcher)

#endif  // CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H_
