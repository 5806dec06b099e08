// select_bench: times `corvane-cube select CUBE 1 10 5` end to end on cubes,
// next to what it cannot do without: the core's method-1 matrix of the same
// 8-bit block on every core, and one read of the cube's data file. Writes a
// Markdown section that corvane_bench puts into the report.
//
//   select_bench --out FILE --exe CORVANE_CUBE --work DIR NAME=CUBE... [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/collector.h"
#include "core/corvane.h"
#include "cube/cube.h"
#include "cube/select.h"
#include "cube/source.h"
#include "pool/pool.h"
#include "run/plan.h"
#include "run/quantize.h"

namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr int kRepetitions = 3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Figures {
  std::string name;
  int bands = 0, width = 0, height = 0;
  std::int64_t blockBytes = 0, fileBytes = 0;
  double select = kNaN, matrix = kNaN, read = kNaN;
  long peakKiB = -1;
};

// Runs the program to its end, its output thrown away; false when it failed.
bool runQuietly(const std::vector<std::string> &args, long &peakKiB) {
  std::vector<std::string> strings(args);
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  peakKiB = std::max(peakKiB, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The data file read once into a small buffer, the way cat reads it.
std::int64_t readFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(std::size_t{8} << 20);
  std::int64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
  ::close(fd);
  return total;
}

Figures runCube(const std::string &name, const std::string &hdr, const std::string &exe,
                const fs::path &work) {
  Figures f;
  f.name = name;
  const cube::Cube c = cube::Cube::open(hdr);
  f.bands = c.bandCount();
  f.width = c.width();
  f.height = c.height();
  f.fileBytes = static_cast<std::int64_t>(fs::file_size(c.path()));

  const fs::path out = work / ("select-" + name);
  const std::vector<std::string> args = {exe, "select",     hdr,       "1",      "10",
                                         "5", out.string(), "--quiet", "--force"};
  // A first run warms the page cache and gives the peak: run later, the peak
  // would be this process's, which holds the block by then (ru_maxrss counts
  // the process as it was at the fork).
  bool selectFailed = !runQuietly(args, f.peakKiB);

  // The 8-bit block select clusters, made as select makes it.
  std::vector<std::string> warnings;
  const corvane::run::BandPlan plan = corvane::run::PlanBands(c.bands(), c.unit(), {}, c.name(),
                                                              cube::commandLineNames(), warnings);
  corvane::run::QuantizedBands q;
  {
    const cube::SmallBlockCache cache;
    q = corvane::run::Quantize(cube::CubeSource(c), plan, {}, {});
  }
  f.blockBytes = static_cast<std::int64_t>(q.block.size());
  const auto bands = corvane::ContiguousBands(q.block.data(), q.bands, q.validPixels);

  const std::string p = name + "/";
  // One repetition of each at a time, so that they meet the same load.
  const std::vector<std::pair<std::string, std::function<void(benchmark::State &)>>> entries = {
      {"select_end_to_end",
       [&](benchmark::State &st) {
         long ignored = -1;
         for (auto _ : st) selectFailed = !runQuietly(args, ignored) || selectFailed;
       }},
      {"m1_matrix_all_workers",
       [&](benchmark::State &st) {
         for (auto _ : st)
           benchmark::DoNotOptimize(
               corvane::BandDistances(bands, corvane::Method::kMutualInformation).matrix.data());
       }},
      {"read_data_file",
       [&](benchmark::State &st) {
         for (auto _ : st) benchmark::DoNotOptimize(readFile(c.path()));
       }},
  };
  bench::Collector collector;
  for (int r = 0; r < kRepetitions; ++r)
    for (const auto &[entry, fn] : entries)
      benchmark::RegisterBenchmark((p + entry + "@" + std::to_string(r)).c_str(), fn)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::ClearRegisteredBenchmarks();
  std::error_code ec;
  fs::remove_all(out, ec);

  if (!selectFailed) f.select = collector.best(p + "select_end_to_end");
  f.matrix = collector.best(p + "m1_matrix_all_workers");
  f.read = collector.best(p + "read_data_file");
  return f;
}

std::string seconds(double t) {
  if (std::isnan(t)) return "-";
  char b[32];
  if (t >= 10)
    std::snprintf(b, sizeof b, "%.1f s", t);
  else if (t >= 1)
    std::snprintf(b, sizeof b, "%.2f s", t);
  else
    std::snprintf(b, sizeof b, "%.1f ms", t * 1e3);
  return b;
}

std::string mib(double bytes) {
  if (!(bytes >= 0)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return b;
}

std::string ratio(double r) {
  if (std::isnan(r)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.2fx", r);
  return b;
}

std::string section(const std::vector<Figures> &figs) {
  std::ostringstream o;
  const int cores = corvane::pool::AvailableCores();
  o << "## select on a cube (corvane-cube select CUBE 1 10 5, end to end)\n\n"
    << "Best of " << kRepetitions
    << " runs, taken in turns. The run is the whole program: opening the cube, reading it "
       "twice in row windows into the 8-bit block, the core (screening, matrix, merge loop) and "
       "the run folder. The matrix is the core's method-1 matrix of that same block on all "
    << cores
    << " workers; the read is one read(2) of the cube's data file, already in the page cache. "
       "Overhead is what the run takes beyond matrix + read. The peak is that of a first, "
       "untimed run (wait4), "
       "against the 8-bit block + 64 MiB.\n\n"
    << "| cube | bands | w x h | data file | select | matrix (all) | read once | matrix + read "
       "| select / (matrix + read) | overhead | peak | block + 64 MiB |\n"
    << "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Figures &f : figs) {
    const double floor = f.matrix + f.read;
    o << "| " << f.name << " | " << f.bands << " | " << f.width << " x " << f.height << " | "
      << mib(static_cast<double>(f.fileBytes)) << " | " << seconds(f.select) << " | "
      << seconds(f.matrix) << " | " << seconds(f.read) << " | " << seconds(floor) << " | "
      << ratio(f.select / floor) << " | " << seconds(f.select - floor) << " | "
      << mib(f.peakKiB * 1024.0) << " | "
      << mib(static_cast<double>(f.blockBytes) + 64.0 * 1024 * 1024) << " |\n";
  }
  return o.str();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::string out, exe;
  fs::path work = fs::temp_directory_path();
  std::vector<std::pair<std::string, std::string>> cubes;
  bool usage = false;
  for (int k = 1; k < argc && !usage; ++k) {
    const std::string a = argv[k];
    if (a == "--out" && k + 1 < argc)
      out = argv[++k];
    else if (a == "--exe" && k + 1 < argc)
      exe = argv[++k];
    else if (a == "--work" && k + 1 < argc)
      work = argv[++k];
    else if (a.find('=') != std::string::npos)
      cubes.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    else
      usage = true;
  }
  if (usage || out.empty() || exe.empty() || cubes.empty()) {
    std::fprintf(stderr,
                 "usage: select_bench --out FILE --exe CORVANE_CUBE --work DIR NAME=CUBE...\n");
    return 2;
  }
  std::vector<Figures> figs;
  try {
    for (const auto &[name, hdr] : cubes) figs.push_back(runCube(name, hdr, exe, work));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "select_bench: %s\n", e.what());
    return 1;
  }
  const std::string text = section(figs);
  std::ofstream(out) << text;
  std::printf("\n%s", text.c_str());
  benchmark::Shutdown();
  return 0;
}
