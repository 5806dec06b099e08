// Helpers for the tests: temporary folders, files built byte by byte, and
// running the built programs with their standard output captured.
#ifndef CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H_
#define CORVANE_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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
  std::vector<std::string> files;  // names left in the folder, sorted
};

// Runs `exe` with `args` in `dir`; standard error is kept apart from `out`.
// In a child process after fork: moves to `dir` and runs `exe` with `args`;
// exits 127 if either fails.
[[noreturn]] void execInDir(const std::string &dir, const std::string &exe,
                            const std::vector<std::string> &args);

RunResult runProgram(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &dir);
RunResult runCorvane(const std::vector<std::string> &args, const std::string &dir);

// The files of a folder, sorted by name.
std::vector<std::string> listFiles(const std::string &dir);

// The data folder the build was configured with (CORVANE_DATA_DIR, holding
// data/ and golden/), or "" when it has no data/.
std::string sharedDir();

// A fresh image table for every test; every image still in use is released
// at the end, so that the sanitizer build's leak checker sees nothing left.
class ImageTableTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // An 8-bit grey image holding `pixels` row by row.
  static int grey(int w, int h, const std::vector<int> &pixels);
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
