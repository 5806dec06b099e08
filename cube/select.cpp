#include "cube/select.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cube/cube.h"
#include "cube/errors.h"
#include "cube/spawn.h"
#include "cube/split.h"
#include "cube/staging.h"
#include "cube/text.h"
#include "imagelib/mirelda.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

bool allDigits(const std::string &text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The Corvane to run, as an absolute path (it runs in another folder).
std::string findCorvane(const std::string &requested) {
  std::error_code ec;
  std::string path;
  if (!requested.empty()) {
    path = requested.find('/') != std::string::npos ? requested : searchPath(requested);
    if (path.empty() || ::access(path.c_str(), X_OK) != 0 || !fs::is_regular_file(path, ec))
      throw Error("--corvane " + requested + ": not an executable program");
  } else {
    const std::string self = selfPath();
    const fs::path beside = fs::path(self).parent_path() / "Corvane";
    if (!self.empty() && ::access(beside.c_str(), X_OK) == 0)
      path = beside.string();
    else
      path = searchPath("Corvane");
    if (path.empty())
      throw Error("Corvane is neither beside corvane-cube nor on PATH; name it with --corvane");
  }
  return fs::absolute(path, ec).string();
}

// The representatives of one level, as positions among the kept bands.
std::vector<int> readPositions(const fs::path &file, int level, int bandCount) {
  std::ifstream in(file, std::ios::binary);
  std::vector<int> positions;
  std::string line;
  while (std::getline(in, line)) {
    const auto p = parseInteger(line);
    if (!p || *p < 0 || *p >= bandCount)
      throw Error(file.string() + ": '" + line + "' is not a band position below " +
                  std::to_string(bandCount));
    positions.push_back(static_cast<int>(*p));
  }
  if (static_cast<int>(positions.size()) != level)
    throw Error(file.string() + ": " + std::to_string(positions.size()) +
                " representatives for level " + std::to_string(level));
  return positions;
}

}  // namespace

fs::path defaultSelectFolder(const std::string &cubePath) {
  return fs::path(cubePath).stem().string() + "-selection";
}

void runSelect(const SelectRequest &r) {
  if (r.method != "1" && r.method != "2")
    throw UsageError("METHOD must be 1 (Fenmar) or 2 (Fendor), not '" + r.method + "'");
  if (!allDigits(r.kini) || !allDigits(r.kfin))
    throw UsageError("KINI and KFIN must be numbers, not '" + r.kini + "' and '" + r.kfin + "'");
  const int kini = std::stoi(r.kini), kfin = std::stoi(r.kfin);
  if (kfin < 1 || kini < kfin) throw UsageError("want 1 <= KFIN <= KINI");
  const std::string corvane = findCorvane(r.corvane);

  const Cube cube = Cube::open(r.cubePath);
  SplitPlan plan = planSplit(cube, r.split);
  const std::vector<const SplitBand *> kept = plan.kept();
  const int n = static_cast<int>(kept.size());
  if (n > MAX_IMAGES)
    throw Error(std::to_string(n) + " bands are kept, but Corvane holds at most " +
                std::to_string(MAX_IMAGES) + "; leave some out with --exclude");
  if (kini >= n)
    throw Error("KINI (" + r.kini + ") must be smaller than the number of kept bands (" +
                std::to_string(n) + ")");

  const fs::path outDir = r.outDir.empty() ? defaultSelectFolder(r.cubePath) : r.outDir;
  if (!r.force) refuseToOverwrite(outDir, matchingFiles(outDir, isBandFolderOutput));
  StagedOutput staged(outDir);
  writeSplit(cube, r.split, plan, staged.staging());

  std::vector<std::string> args = {r.method, r.kini, r.kfin};
  for (const SplitBand *b : kept) args.push_back(b->file);
  if (::isatty(STDERR_FILENO) == 1)
    std::fprintf(stderr, "corvane-cube: Corvane is clustering %d bands (%lld band pairs)\n", n,
                 static_cast<long long>(n) * (n - 1) / 2);
  const int status = runInFolder(corvane, args, staged.staging());
  if (status != 0)
    throw Error("Corvane failed (exit status " + std::to_string(status) +
                ", its own output says why); nothing written to " + (outDir / "").string());

  const char *extension = r.method == "1" ? "fenmar" : "fendor";
  std::ostringstream csv;
  csv << csvLine({"level", "band", "wavelength", "file"});
  for (int level = kini; level >= kfin; --level) {
    char name[64];
    std::snprintf(name, sizeof name, "clusters_posi_%02doutof%d.%s", level, n, extension);
    const fs::path file = staged.staging() / name;
    std::error_code ec;
    if (!fs::exists(file, ec))
      throw Error("Corvane ended well but wrote no " + std::string(name) + "; nothing written to " +
                  (outDir / "").string());
    for (int position : readPositions(file, level, n)) {
      const SplitBand &b = *kept[static_cast<std::size_t>(position)];
      csv << csvLine({std::to_string(level), std::to_string(b.info.number),
                      formatNumber(b.info.wavelength), b.file});
    }
  }
  {
    std::ofstream out(staged.staging() / "selection.csv", std::ios::binary);
    out << csv.str();
    out.close();
    if (!out) throw Error((staged.staging() / "selection.csv").string() + ": cannot write it");
  }
  staged.commit(r.force, isBandFolderOutput);
  std::printf("corvane-cube: selection of levels %s to %s written to %s\n", r.kini.c_str(),
              r.kfin.c_str(), (outDir / "selection.csv").c_str());
}

}  // namespace cube
