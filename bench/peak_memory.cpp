// peak_memory: loads every .pgm band of a folder as Corvane does, builds one
// method's matrices on every core, and prints the pixel bytes of the bands,
// the worker count and the process's peak resident size in KiB.
//
//   peak_memory <method 1|2> <band folder>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clustering/matrices.h"
#include "imagelib/mirelda.h"
#include "pool/pool.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: peak_memory <method 1|2> <band folder>\n");
    return 2;
  }
  const int method = std::atoi(argv[1]);
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(argv[2]))
    if (entry.path().extension() == ".pgm") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty() || files.size() > static_cast<std::size_t>(MAX_IMAGES)) return 2;

  iInitImTable();
  std::vector<int> bands;
  std::int64_t pixelBytes = 0;
  for (const std::string &f : files) {
    const int im = iReadIm(f.c_str());
    if (im < 0) return 2;
    bands.push_back(im);
    pixelBytes += static_cast<std::int64_t>(iImTable[im].width) * iImTable[im].height;
  }
  const int N = static_cast<int>(bands.size());
  const BandMatrices m =
      method == 1 ? BuildFenmarMatrix(bands.data(), N) : BuildFendorMatrix(bands.data(), N);
  volatile float keep = m.W[N - 1];
  (void)keep;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("pixel_bytes %lld workers %d maxrss_kib %ld\n", static_cast<long long>(pixelBytes),
              corvane::pool::WorkersFor(0, std::int64_t{N} * (N - 1) / 2), usage.ru_maxrss);
  return 0;
}
