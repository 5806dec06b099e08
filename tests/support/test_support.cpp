#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "imagelib/mirelda.h"

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string &path) { return fs::exists(path); }

std::string pgmFile(int width, int height, const std::vector<unsigned char> &pixels) {
  std::string s = "P5\n# CREATOR: mirelda 1.0\n" + std::to_string(width) + " " +
                  std::to_string(height) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

std::vector<std::string> listFiles(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void execInDir(const std::string &dir, const std::string &exe,
               const std::vector<std::string> &args) {
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(exe.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  ::_exit(127);
}

RunResult runProgram(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &dir) {
  RunResult result;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    execInDir(dir, exe, args);
  }
  ::close(pipeFds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  result.files = listFiles(dir);
  return result;
}

RunResult runCorvane(const std::vector<std::string> &args, const std::string &dir) {
  return runProgram(CORVANE_EXE, args, dir);
}

std::string sharedDir() {
  std::error_code ec;
  const fs::path p = CORVANE_DATA_DIR;
  // An empty path would make "data" relative to the test's working folder.
  if (p.empty() || !fs::is_directory(p / "data", ec)) return "";
  return fs::canonical(p, ec).string();
}

void ImageTableTest::SetUp() { iInitImTable(); }

void ImageTableTest::TearDown() {
  for (int i = 0; i < MAX_IMAGES; ++i)
    if (iImTable[i].isFree == 0) iFreeIm(i);
}

int ImageTableTest::grey(int w, int h, const std::vector<int> &pixels) {
  const int im = iNewPgmIm(w, h);
  EXPECT_GE(im, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      iImTable[im].rows[y][x] = static_cast<unsigned char>(pixels[y * w + x]);
  return im;
}

}  // namespace testsupport
