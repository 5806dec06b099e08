// Corvane: selects Kfin representative bands of a hyperspectral image given as
// one 8-bit PGM file per band.
//
//   Corvane <method> <Kini> <Kfin> <SourceImage1> ... <SourceImageN>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "clustering/methods.h"
#include "driver/name_files.h"
#include "imagelib/mirelda.h"

namespace {

void PrintUsage() {
  std::printf(
      "\nFrom the initial input bands, Kfin bands will be selected. This SW is based on the work "
      "published in:\n");
  std::printf("  Hierarchical clustering of the spectral bands with Ward's linkage, on band\n");
  std::printf("  distances taken from their mutual information or from the Kullback-Leibler\n");
  std::printf("  divergence of their grey-level histograms, keeping one band per cluster.\n");
  std::printf("\nmethod = 1: Runs the Fenmar algorithm, which is based on Mutual Information\n");
  std::printf("         2: Runs the Fendor algorithm, which is based on K-L divergence\n");
  std::printf("Kini = Initial number of clusters\n");
  std::printf("Kfin = Final number of clusters\n");
  std::printf("\nUsage: Corvane <method> <Kini> <Kfin> <SourceImage1> ... <SourceImageN>\n\n");
}

[[noreturn]] void failWithUsage(const char *message) {
  std::printf("%s", message);
  PrintUsage();
  std::exit(-1);
}

// The standard decimal conversion (leading blanks, a sign, digits up to the
// first other character, 0 without digits), saturating instead of overflowing.
int toInt(const char *text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool allDigits(const char *text) {
  for (const char *c = text; *c != '\0'; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc - 1 < 4) {
    PrintUsage();
    return 0;
  }
  const int method = toInt(argv[1]);
  const int N = argc - 4;
  if (!allDigits(argv[2])) failWithUsage("\nERROR: Kini must be a number\n\n");
  if (!allDigits(argv[3])) failWithUsage("\nERROR: Kfin must be a number\n\n");
  const int Kfin = toInt(argv[3]);
  const int Kini = toInt(argv[2]);
  if (Kfin >= N || Kini >= N || Kini < Kfin)
    failWithUsage(
        "\nERROR: Kini/Kfin must be smaller than the number of input bands and Kini >= Kfin\n\n");
  // The clustering cannot merge below one cluster.
  if (Kfin < 1) failWithUsage("\nERROR: Kfin must be at least 1\n\n");

  iInitImTable();
  int *bandIm = static_cast<int *>(std::malloc(sizeof(int) * N));
  for (int p = 0; p < N; ++p) bandIm[p] = iReadIm(argv[p + 4]);
  // Every loader message is out by now; a failed band stops the run before the clock starts.
  for (int p = 0; p < N; ++p) {
    if (bandIm[p] < 0) {
      std::printf("\nERROR: band file %s could not be loaded\n\n", argv[p + 4]);
      std::exit(-1);
    }
  }
  selectedBands = static_cast<int *>(std::calloc(Kfin, sizeof(int)));
  const std::time_t startTime = std::time(nullptr);

  if (method == 1)
    RunFenmar(bandIm, N, Kfin, Kini);
  else if (method == 2)
    RunFendor(bandIm, N, Kfin, Kini);
  else
    failWithUsage("\nERROR: Valid values for <method> are 1 or 2\n\n");
  const char *extension = method == 1 ? "fenmar" : "fendor";

  // An early stop leaves selectedBands unfilled: say so rather than print it.
  const bool selected = clustersLeft == Kfin;
  if (selected) {
    std::printf("\nFrom input bands (DIM=%d) -> ", N);
    for (int k = 0; k < Kfin; ++k) std::printf("[%s] ", argv[selectedBands[k] + 4]);
    std::printf(" selected\n");
  } else {
    std::printf(
        "\nERROR: clustering stopped early at %d clusters, above Kfin = %d; no selection was "
        "made\n\n",
        clustersLeft, Kfin);
  }
  const std::time_t endTime = std::time(nullptr);
  std::printf("Clustering time= %.2f s.\n", std::difftime(endTime, startTime));

  for (int p = 0; p < N; ++p) iFreeIm(bandIm[p]);
  std::free(bandIm);

  // Only the levels this run wrote, so that a file left by an earlier run is
  // never passed off as this run's result.
  nameFileBuf = static_cast<char *>(std::malloc(kFileNameBufSize));
  for (int level = Kini; level >= clustersLeft; --level)
    WriteNameFile(level, N, extension, argv + 4);
  std::free(nameFileBuf);
  std::free(fileNameBuf);
  fileNameBuf = nullptr;
  if (!selected) return -1;
  std::printf("\nOK.\n\n");
  return 0;
}
