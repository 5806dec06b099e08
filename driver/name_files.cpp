// Name files: one level's position file turned into band file names.
#include "driver/name_files.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "clustering/methods.h"

char *nameFileBuf = nullptr;

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads one decimal number as "%d" does: blanks and line ends skipped, then
// an optional sign and digits. Returns 1 with the number, 0 at the end of the
// file, -1 when what follows is not a number that fits an int.
int readNumber(std::FILE *f, int *value) {
  int c;
  do c = std::getc(f);
  while (c != EOF && std::isspace(c));
  if (c == EOF) return 0;
  const bool negative = c == '-';
  if (c == '-' || c == '+') c = std::getc(f);
  if (c == EOF || !std::isdigit(c)) return -1;
  long long v = 0;
  for (; c != EOF && std::isdigit(c); c = std::getc(f)) {
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return -1;
  }
  if (c != EOF) std::ungetc(c, f);
  *value = static_cast<int>(negative ? -v : v);
  return 1;
}

[[noreturn]] void failOnFile(const char *message, const char *name) {
  std::printf(message, name);
  std::exit(-1);
}

}  // namespace

void WriteNameFile(int level, int N, const char *extension, char *const *bandNames) {
  const int positionLength = std::snprintf(fileNameBuf, kFileNameBufSize,
                                           "clusters_posi_%02doutof%d.%s", level, N, extension);
  const int nameLength = std::snprintf(nameFileBuf, kFileNameBufSize,
                                       "clusters_name_%02doutof%d.%s", level, N, extension);
  if (positionLength < 0 || positionLength >= kFileNameBufSize)
    failOnFile("\nERROR: cannot read %s\n\n", fileNameBuf);
  if (nameLength < 0 || nameLength >= kFileNameBufSize)
    failOnFile("\nERROR: cannot write %s\n\n", nameFileBuf);
  File positions(std::fopen(fileNameBuf, "rb"));
  if (!positions) failOnFile("\nERROR: cannot read %s\n\n", fileNameBuf);
  File names(std::fopen(nameFileBuf, "wb"));
  if (!names) failOnFile("\nERROR: cannot write %s\n\n", nameFileBuf);
  bool written = true;
  int v = 0, got;
  while ((got = readNumber(positions.get(), &v)) != 0) {
    if (got < 0 || v < 0 || v >= N) {
      names.reset();
      std::remove(nameFileBuf);
      failOnFile("\nERROR: bad band position in %s\n\n", fileNameBuf);
    }
    // A last number without a line end is read but not written.
    if (std::feof(positions.get())) break;
    written = written && std::fprintf(names.get(), "%s\n", bandNames[v]) >= 0;
  }
  if (std::fclose(names.release()) != 0) written = false;
  if (!written) {
    std::remove(nameFileBuf);
    failOnFile("\nERROR: cannot write %s\n\n", nameFileBuf);
  }
}
