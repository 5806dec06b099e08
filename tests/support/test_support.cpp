/*
 * Gives tests scratch folders, binary file access, child process runs and a fresh image table. A
 * program run prepares its arguments, environment and two capture files before forking, then
 * gathers the exit status, both output streams and the folder's file names into one RunResult.
 * Failures of system calls there are recorded as test failures instead of being thrown, so a
 * caller still gets a result and should check its status. The scene helpers build on the
 * configured data folder and return empty lists when it is absent. The fixture saves global
 * colours before a test and restores them afterwards, when it also empties the table.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "imagelib/internal.h"
#include "imagelib/mirelda.h"

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and path_ is
  // taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, with no test failure recorded.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string &path) { return fs::exists(path); }

// The pixel count is not checked against width * height, so a caller can build a file with too few
// or too many bytes.
std::string pgmFile(int width, int height, const std::vector<unsigned char> &pixels) {
  std::string s = "P5\n# CREATOR: mirelda 1.0\n" + std::to_string(width) + " " +
                  std::to_string(height) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

std::vector<std::string> listFiles(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting makes the list comparable. Names of
  // subfolders are included.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// An unnamed temporary file that a child writes one of its streams into; a
// file rather than a pipe, so that neither stream can fill up and stall it.
class CaptureFile {
 public:
  CaptureFile() {
    std::string name = (fs::temp_directory_path() / "corvane-run-XXXXXX").string();
    // O_CLOEXEC closes this descriptor at exec. The copies dup2 makes do not inherit the flag, so
    // the program keeps just its standard streams.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    // Unlinking at once leaves the file alive only through its open descriptors, so nothing has to
    // be deleted later.
    if (fd_ < 0)
      ADD_FAILURE() << "mkostemp failed";
    else
      ::unlink(name.c_str());
  }
  ~CaptureFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CaptureFile(const CaptureFile &) = delete;
  CaptureFile &operator=(const CaptureFile &) = delete;

  int fd() const { return fd_; }
  // The child writes through a duplicate that shares this file offset, which is therefore at the
  // end after a run; reading has to rewind first.
  std::string contents() const {
    std::string s;
    char buf[65536];
    ::lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

 private:
  int fd_ = -1;
};

// The test's environment with `env` set on top, as NAME=value strings.
std::vector<std::string> environmentWith(const Environment &env) {
  std::vector<std::string> vars;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    // Drops inherited variables that env overrides, so the program does not see two entries for
    // one name.
    if (std::none_of(env.begin(), env.end(), [&](const auto &v) { return v.first == name; }))
      vars.push_back(var);
  }
  for (const auto &[name, value] : env) vars.push_back(name + "=" + value);
  return vars;
}

// The null-terminated array that exec takes.
std::vector<char *> cStrings(std::vector<std::string> &strings) {
  // The pointers refer to the strings' own storage: the vector must outlive them and stay
  // unchanged while they are in use.
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

RunResult runProgram(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &dir, const Environment &env) {
  RunResult result;
  // Everything the child needs is made here: between fork and exec it may
  // only make calls that are safe after a fork.
  std::vector<std::string> argStrings = {exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = environmentWith(env);
  const std::vector<char *> argv = cStrings(argStrings), envp = cStrings(envStrings);
  const CaptureFile out, err;
  if (out.fd() < 0 || err.fd() < 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  // _exit skips exit handlers and stdio flushing, which would otherwise repeat output buffered by
  // the parent before the fork. A failed dup2, chdir or execve ends here alike.
  if (pid == 0) {
    if (::dup2(out.fd(), STDOUT_FILENO) >= 0 && ::dup2(err.fd(), STDERR_FILENO) >= 0 &&
        ::chdir(dir.c_str()) == 0)
      ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR tries again; any other error leaves status at -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return result;
    }
  }
  // A program killed by signal 11 reports 128 + 11 = 139.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  result.out = out.contents();
  result.err = err.contents();
  // Listed after the program has ended, and includes files that were in the folder beforehand.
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

std::vector<std::string> pgmFiles(const std::string &folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto &e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".pgm") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<SceneBands> realScenes() {
  std::vector<SceneBands> scenes;
  const std::string shared = sharedDir();
  if (shared.empty()) return scenes;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(shared + "/data", ec)) {
    const std::filesystem::path bands = e.path() / "bands";
    if (std::filesystem::is_directory(bands, ec))
      scenes.push_back({e.path().filename().string(), bands.string(), pgmFiles(bands.string())});
  }
  std::sort(scenes.begin(), scenes.end(),
            [](const SceneBands &a, const SceneBands &b) { return a.name < b.name; });
  return scenes;
}

void ImageTableTest::SetUp() {
  iInitImTable();
  savedClear_ = iClearColour;
  savedPen_ = iPenColour;
  savedFill_ = iFillColour;
  mirelda_internal::failAllocationsFrom(0);
}

void ImageTableTest::TearDown() {
  // Simulated allocation failures are switched off before the clean-up, so that a test's setting
  // cannot carry over into it.
  mirelda_internal::failAllocationsFrom(0);
  iClearColour = savedClear_;
  iPenColour = savedPen_;
  iFillColour = savedFill_;
  releaseAll();
  EXPECT_EQ(iCountIm(), 0) << "an image could not be released";
}

void ImageTableTest::releaseAll() {
  // A parent goes only once it has no sub-image left, so release in passes
  // until one frees nothing; sub-images of sub-images go first that way too.
  for (bool released = true; released;) {
    released = false;
    for (int i = 0; i < MAX_IMAGES; ++i)
      if (iImTable[i].isFree == 0 && iImTable[i].subImages == 0 && iFreeIm(i) == 1) released = true;
  }
}

int ImageTableTest::grey(int w, int h, const std::vector<int> &pixels) {
  const int im = iNewPgmIm(w, h);
  EXPECT_GE(im, 0);
  // pixels needs at least w * h entries. The cast keeps the low 8 bits, so 256 would be stored as
  // 0.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      iImTable[im].rows[y][x] = static_cast<unsigned char>(pixels[y * w + x]);
  return im;
}

}  // namespace testsupport
