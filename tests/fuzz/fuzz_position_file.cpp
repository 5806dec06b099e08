// The driver's read-back of a level's position file: whatever the file holds,
// WriteNameFile writes the names of the positions it lists, or ends the
// program with its message and leaves no name file.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "clustering/ward.h"
#include "driver/name_files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kBands = 5;
constexpr int kLevel = 2;
const char kPositionFile[] = "clusters_posi_02outof5.fenmar";
const char kNameFile[] = "clusters_name_02outof5.fenmar";
char band0[] = "b0.pgm", band1[] = "dir/b1.pgm", band2[] = "b2.pgm", band3[] = "b 3.pgm",
     band4[] = "b4.pgm";
char *const kNames[kBands] = {band0, band1, band2, band3, band4};

// Allocated before main, as the driver's own buffer is, so that the child
// server (forked at the start) has it too.
const bool kNameBufferReady =
    (nameFileBuf = static_cast<char *>(std::malloc(kFileNameBufSize))) != nullptr;

// What the name file must hold, or "bad" when the file must be refused.
struct Expected {
  bool bad;
  std::string names;
};

// Numbers as "%d" reads them; every number followed by anything at all names
// one band, and a last number that ends the file names none.
Expected expectedNames(const std::uint8_t *data, std::size_t size) {
  std::string names;
  std::size_t at = 0;
  for (;;) {
    while (at < size && std::isspace(data[at])) ++at;
    if (at == size) return {false, names};
    bool negative = false;
    if (data[at] == '+' || data[at] == '-') negative = data[at++] == '-';
    if (at == size || !std::isdigit(data[at])) return {true, ""};
    long long v = 0;
    for (; at < size && std::isdigit(data[at]); ++at) {
      v = v * 10 + (data[at] - '0');
      if (v > INT_MAX) return {true, ""};
    }
    if (negative) v = -v;
    if (v < 0 || v >= kBands) return {true, ""};
    if (at == size) return {false, names};
    names += std::string(kNames[v]) + "\n";
  }
}

// Run in the folder `dir`, as the driver runs in its working folder.
void writeNames(const char *dir) {
  FUZZ_CHECK(::chdir(dir) == 0, std::string("cannot enter ") + dir);
  WriteNameFile(kLevel, kBands, "fenmar", kNames);
}

std::string contents(const char *name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the name file from the position file in `dir`, the working folder,
// and checks it against what the numbers name.
void checkNameFile(const std::uint8_t *data, std::size_t size, const char *dir) {
  std::remove(kNameFile);
  const Expected expected = expectedNames(data, size);

  if (expected.bad) {
    FUZZ_CHECK(corvane_fuzz::runInChild(writeNames, dir),
               "a bad position file did not end the program");
    const std::string out = corvane_fuzz::capturedStdout();
    FUZZ_CHECK(out == std::string("\nERROR: bad band position in ") + kPositionFile + "\n\n",
               "printed \"" + out + "\"");
    FUZZ_CHECK(::access(kNameFile, F_OK) != 0, "a name file was left for a bad position file");
    return;
  }
  const int descriptors = corvane_fuzz::openDescriptors();
  corvane_fuzz::clearStdout();
  writeNames(dir);
  const std::string out = corvane_fuzz::capturedStdout();
  FUZZ_CHECK(out.empty(), "printed \"" + out + "\"");
  FUZZ_CHECK(corvane_fuzz::openDescriptors() == descriptors, "a file was left open");
  FUZZ_CHECK(contents(kNameFile) == expected.names, "name file holds \"" + contents(kNameFile) +
                                                        "\", expected \"" + expected.names + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input(kPositionFile);
  static const int home = ::open(".", O_RDONLY | O_DIRECTORY);
  FUZZ_CHECK(home >= 0 && fileNameBuf != nullptr && kNameBufferReady, "cannot start");
  input.write(data, size);
  // The driver names its files relative to the working folder; libFuzzer
  // needs its own back afterwards.
  FUZZ_CHECK(::chdir(input.dir().c_str()) == 0, "cannot enter " + input.dir());
  checkNameFile(data, size, input.dir().c_str());
  FUZZ_CHECK(::fchdir(home) == 0, "cannot go back to the working folder");
  return 0;
}