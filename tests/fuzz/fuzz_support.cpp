#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "imagelib/mirelda.h"

namespace corvane_fuzz {

void fail(const char *file, int line, const std::string &what) {
  std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, what.c_str());
  std::abort();
}

InputFile::InputFile(const char *extension) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ + "/input" + extension;
}

InputFile::~InputFile() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void InputFile::write(const std::uint8_t *data, std::size_t size) const {
  std::FILE *f = std::fopen(path_.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot create " + path_);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write " + path_);
  FUZZ_CHECK(std::fclose(f) == 0, "cannot close " + path_);
}

namespace {
std::FILE *captureFile = nullptr;
}

void captureStdout() {
  if (captureFile != nullptr) return;
  captureFile = std::tmpfile();
  FUZZ_CHECK(captureFile != nullptr, "tmpfile failed");
  std::fflush(stdout);
  FUZZ_CHECK(::dup2(::fileno(captureFile), STDOUT_FILENO) >= 0, "dup2 failed");
}

void clearStdout() {
  std::fflush(stdout);
  FUZZ_CHECK(::ftruncate(STDOUT_FILENO, 0) == 0, "ftruncate failed");
  FUZZ_CHECK(::lseek(STDOUT_FILENO, 0, SEEK_SET) == 0, "lseek failed");
}

std::string capturedStdout() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(STDOUT_FILENO, buf, sizeof buf, at);
    FUZZ_CHECK(n >= 0, "pread failed");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

int openDescriptors() {
  DIR *d = ::opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr, "cannot list /proc/self/fd");
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

}  // namespace corvane_fuzz

namespace corvane_fuzz {

void checkTailLoad(const std::uint8_t *data, std::size_t size, const InputFile &input,
                   const TailKind &k) {
  input.write(data, size);
  const char *path = input.path();
  FUZZ_CHECK(iCountIm() == 0, "a slot is in use before the load");
  const int descriptors = openDescriptors();

  int width = -1, height = -1;
  const int info = k.readInfo(path, &width, &height);
  FUZZ_CHECK(openDescriptors() == descriptors, "the header reader left a file open");
  const bool sized = info == 1 && width >= 1 && height >= 1;
  const std::int64_t pixelBytes =
      sized ? static_cast<std::int64_t>(width) * height * k.bytesPerPixel : -1;

  clearStdout();
  const int im = iReadIm(path);
  const std::string out = capturedStdout();
  FUZZ_CHECK(openDescriptors() == descriptors, "the loader left a file open");

  if (im < 0) {
    // The file does not change during the load, so a readable header that
    // the loader still refuses must announce more pixels than the file holds.
    const char *reader = sized ? k.pixelName : k.infoName;
    const std::string expected =
        std::string("Can't open image ") + path + "   (call '" + reader + "')\n";
    FUZZ_CHECK(out == expected, "loader printed \"" + out + "\", expected \"" + expected + "\"");
    FUZZ_CHECK(!sized || pixelBytes > static_cast<std::int64_t>(size),
               "a file that holds its pixels was refused");
  } else {
    FUZZ_CHECK(sized, "an image was loaded from a header its reader refuses");
    FUZZ_CHECK(out.empty(), "a successful load printed \"" + out + "\"");
    FUZZ_CHECK(im < MAX_IMAGES, "image index outside the table");
    const iImRecord &r = iImTable[im];
    FUZZ_CHECK(r.isFree == 0 && r.parent == -1 && r.subImages == 0, "bad slot state");
    FUZZ_CHECK(r.width == width && r.height == height, "image size differs from the header");
    FUZZ_CHECK(r.type == k.type && r.isColour == k.isColour && r.isReal == k.isReal &&
                   r.bytesPerPixel == k.bytesPerPixel,
               "wrong image type");
    FUZZ_CHECK(pixelBytes <= static_cast<std::int64_t>(size), "image larger than its file");
    // Pixels are the last bytes of the file, row after row.
    const std::uint8_t *start = data + (size - pixelBytes);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * k.bytesPerPixel;
    for (int y = 0; y < height; ++y)
      FUZZ_CHECK(std::memcmp(r.rows[y], start + y * rowBytes, rowBytes) == 0,
                 "row " + std::to_string(y) + " differs from the file");
    FUZZ_CHECK(iFreeIm(im) == 1, "the loaded image cannot be released");
  }
  FUZZ_CHECK(iCountIm() == 0, "the load left a slot in use");
}

}  // namespace corvane_fuzz

// Every harness starts with an empty table and its standard output captured.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  iInitImTable();
  corvane_fuzz::captureStdout();
  return 0;
}
