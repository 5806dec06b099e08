// select_bench: times `corvane-cube select CUBE 1 10 5` end to end on cubes,
// next to what it cannot do without: the core's method-1 matrix of the same
// 8-bit block on every core, and one read of the cube's data file. With
// --layouts, the same cube written in every layout select reads (ENVI BSQ,
// BIL, BIP; striped and tiled GeoTIFFs of either interleave, uncompressed,
// DEFLATE and LZW), select by both methods against one GDAL read of the
// cube plus the method's matrix, on every core and on one. Writes a Markdown
// section that corvane_bench puts into the report.
//
//   select_bench --out FILE --exe CORVANE_CUBE --work DIR [--layouts ENVI_HDR]
//                NAME=CUBE... [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdal_utils.h>
#include <sched.h>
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
#include <memory>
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

// Turns each NAME=CUBE argument into one row of a Markdown table. main parses the arguments and
// hands each cube to runCube, which runs the program once untimed for its peak memory, rebuilds
// the 8-bit block in this process, then times three benchmarks and takes their best times from a
// Collector. The resulting Figures go to section, which derives the floor, ratio and overhead and
// formats the table. A figure that could not be measured stays NaN or -1 through all of this and
// prints as "-".
extern char **environ;

namespace {

constexpr int kRepetitions = 3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Figures {
  std::string name;
  int bands = 0, width = 0, height = 0;
  std::int64_t blockBytes = 0, fileBytes = 0, readingBytes = 0;
  double select = kNaN, matrix = kNaN, read = kNaN;
  long peakKiB = -1;
};

// Runs the program to its end, its output thrown away; false when it failed.
bool runQuietly(const std::vector<std::string> &args, long &peakKiB) {
  // posix_spawn wants mutable char pointers, so the arguments are copied. argv points into these
  // copies, which must stay unchanged until the spawn.
  std::vector<std::string> strings(args);
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // argv[0] is used as a path as it stands, with no search of PATH.
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, whereas RUSAGE_CHILDREN would mix in the children
  // waited for earlier.
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  // Raises the caller's figure and never lowers it; it stays as it was when the spawn or the wait
  // fails.
  peakKiB = std::max(peakKiB, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The data file read once into a small buffer, the way cat reads it.
std::int64_t readFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // 8 MiB, reused by every read, so memory use does not grow with the file. The loop ends when
  // read returns 0 at the end of the file, or a negative value.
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
  f.readingBytes = static_cast<std::int64_t>(cube::CubeSource(c).readingBytes());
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
  // Written as a negated >= so that NaN fails it as well as negatives; an unmeasured peak of -1
  // KiB arrives as -1024.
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
       "in windows cut to its layout, in two passes, into the 8-bit block, the core (screening, "
       "matrix, merge loop) and "
       "the run folder. The matrix is the core's method-1 matrix of that same block on all "
    << cores
    << " workers; the read is one read(2) of the cube's data file, already in the page cache. "
       "Overhead is what the run takes beyond matrix + read. The peak is that of a first, "
       "untimed run (wait4), "
       "against the 8-bit block + 64 MiB + what the reading holds (its windows).\n\n"
    << "| cube | bands | w x h | data file | select | matrix (all) | read once | matrix + read "
       "| select / (matrix + read) | overhead | peak | allowed |\n"
    << "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Figures &f : figs) {
    const double floor = f.matrix + f.read;
    o << "| " << f.name << " | " << f.bands << " | " << f.width << " x " << f.height << " | "
      << mib(static_cast<double>(f.fileBytes)) << " | " << seconds(f.select) << " | "
      << seconds(f.matrix) << " | " << seconds(f.read) << " | " << seconds(floor) << " | "
      << ratio(f.select / floor) << " | " << seconds(f.select - floor) << " | "
      << mib(f.peakKiB * 1024.0) << " | "
      << mib(static_cast<double>(f.blockBytes + f.readingBytes) + 64.0 * 1024 * 1024) << " |\n";
  }
  return o.str();
}

// ---- select by layout

constexpr int kLayoutRepetitions = 3;

// The calling thread (and the threads and programs it starts) on the first
// CPU of its set, or on all of them, for as long as it lives.
class OnCores {
 public:
  explicit OnCores(bool one) {
    CPU_ZERO(&old_);
    sched_getaffinity(0, sizeof old_, &old_);
    if (!one) return;
    const std::vector<int> cpus = corvane::pool::AffinityCpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus.empty() ? 0 : cpus.front(), &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~OnCores() { sched_setaffinity(0, sizeof old_, &old_); }
  OnCores(const OnCores &) = delete;
  OnCores &operator=(const OnCores &) = delete;

 private:
  cpu_set_t old_;
};

struct Layout {
  std::string name;                  // as the table shows it
  std::string file;                  // beside the ENVI cube
  std::vector<std::string> options;  // gdal_translate's; none for the cube itself
};

std::vector<Layout> layouts() {
  std::vector<Layout> l = {
      {"ENVI BSQ", "", {}},
      {"ENVI BIL", "bil.raw", {"-of", "ENVI", "-co", "INTERLEAVE=BIL"}},
      {"ENVI BIP", "bip.raw", {"-of", "ENVI", "-co", "INTERLEAVE=BIP"}},
  };
  for (const bool tiled : {false, true})
    for (const char *interleave : {"PIXEL", "BAND"})
      for (const char *compress : {"NONE", "DEFLATE", "LZW"}) {
        Layout t;
        t.name = std::string("GeoTIFF ") + (tiled ? "tiled 256 x 256" : "striped") + ", " +
                 (std::string(interleave) == "PIXEL" ? "pixel" : "band") + "-interleaved, " +
                 (std::string(compress) == "NONE" ? "uncompressed" : compress);
        t.file =
            std::string(tiled ? "tiles" : "strips") + "-" + interleave + "-" + compress + ".tif";
        t.options = {"-of", "GTiff",
                     "-co", std::string("INTERLEAVE=") + interleave,
                     "-co", std::string("COMPRESS=") + compress,
                     "-co", "NUM_THREADS=ALL_CPUS"};
        if (tiled) t.options.insert(t.options.end(), {"-co", "TILED=YES"});
        l.push_back(t);
      }
  return l;
}

void copyCube(const std::string &from, const fs::path &to,
              const std::vector<std::string> &options) {
  GDALDatasetH source = GDALOpen(from.c_str(), GA_ReadOnly);
  if (source == nullptr) throw std::runtime_error(from + ": GDAL cannot open it");
  std::vector<std::string> args = options;
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALTranslateOptions *o = GDALTranslateOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH made = GDALTranslate(to.c_str(), source, o, &failed);
  GDALTranslateOptionsFree(o);
  GDALClose(source);
  if (made == nullptr) throw std::runtime_error(to.string() + ": GDAL cannot write it");
  GDALClose(made);
}

// The cube copied into `to` by GDAL, once: a copy whose .done mark is there
// is kept. In a child process, so that GDAL's cache of the copied cube does
// not swell this one (a program it starts counts its size).
void makeLayout(const std::string &from, const fs::path &to,
                const std::vector<std::string> &options) {
  const fs::path done = to.string() + ".done";
  if (fs::exists(done)) return;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot start a process to write " + to.string());
  if (child == 0) {
    try {
      copyCube(from, to, options);
    } catch (const std::exception &) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(to.string() + ": GDAL cannot write it");
  std::ofstream(done.string()) << "made\n";
}

// One read of the whole cube, every band, in one RasterIO call on a dataset
// just opened with GDAL's own cache, into a buffer just allocated: what
// ReadAsArray does.
void gdalRead(const std::string &path) {
  GDALDatasetH d = GDALOpen(path.c_str(), GA_ReadOnly);
  if (d == nullptr) throw std::runtime_error(path + ": GDAL cannot open it");
  GDALDataset &ds = *GDALDataset::FromHandle(d);
  const GDALDataType type = ds.GetRasterBand(1)->GetRasterDataType();
  const std::size_t bytes = static_cast<std::size_t>(ds.GetRasterXSize()) *
                            static_cast<std::size_t>(ds.GetRasterYSize()) *
                            static_cast<std::size_t>(ds.GetRasterCount()) *
                            static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]);
  const CPLErr e = ds.RasterIO(GF_Read, 0, 0, ds.GetRasterXSize(), ds.GetRasterYSize(),
                               buffer.get(), ds.GetRasterXSize(), ds.GetRasterYSize(), type,
                               ds.GetRasterCount(), nullptr, 0, 0, 0, nullptr);
  benchmark::DoNotOptimize(buffer[bytes - 1]);
  GDALClose(d);
  if (e != CE_None) throw std::runtime_error(path + ": cannot read it");
}

struct LayoutFigures {
  std::string name, strategy;
  std::int64_t fileBytes = 0;
  // [one core][method]: select end to end and the matrix; [one core]: the read.
  double select[2][2] = {{kNaN, kNaN}, {kNaN, kNaN}};
  double matrix[2][2] = {{kNaN, kNaN}, {kNaN, kNaN}};
  double read[2] = {kNaN, kNaN};
  long peakKiB = -1;
  double allowed = kNaN;  // bytes
};

std::string layoutPath(const std::string &hdr, const Layout &l) {
  return l.file.empty() ? hdr : (fs::path(hdr).parent_path() / l.file).string();
}

std::vector<std::string> layoutArgs(const std::string &exe, const std::string &path, int method,
                                    const fs::path &work) {
  return {exe,
          "select",
          path,
          std::to_string(method),
          "10",
          "5",
          (work / "select-layout").string(),
          "--quiet",
          "--force"};
}

// Every layout made, and the peak of a first run on each taken. First of
// all: a program that this process starts counts this process's own peak in
// its ru_maxrss, so this must come before the process holds any 8-bit bands
// or GDAL's cache of a read.
std::vector<LayoutFigures> layoutPeaks(const std::string &hdr, const std::string &exe,
                                       const fs::path &work) {
  const cube::Cube bsq = cube::Cube::open(hdr);
  const auto pathOf = [&](const Layout &l) { return layoutPath(hdr, l); };
  const auto args = [&](const std::string &path, int method) {
    return layoutArgs(exe, path, method, work);
  };
  std::vector<LayoutFigures> figs;
  for (const Layout &l : layouts()) {
    if (!l.file.empty()) makeLayout(bsq.path(), pathOf(l), l.options);
    const cube::Cube c = cube::Cube::open(pathOf(l));
    LayoutFigures f;
    f.name = l.name;
    f.fileBytes = static_cast<std::int64_t>(fs::file_size(c.path()));
    {
      const cube::CubeSource source(c);
      f.strategy = source.strategy();
      f.allowed = static_cast<double>(c.bandCount()) * c.width() * c.height() + 64.0 * 1024 * 1024 +
                  static_cast<double>(source.readingBytes());
    }
    if (!runQuietly(args(pathOf(l), 1), f.peakKiB)) f.peakKiB = -1;
    figs.push_back(f);
  }
  return figs;
}

// The timings of every layout, into `figs` from layoutPeaks.
void runLayouts(const std::string &hdr, const std::string &exe, const fs::path &work,
                std::vector<LayoutFigures> &figs) {
  const cube::Cube bsq = cube::Cube::open(hdr);
  const auto pathOf = [&](const Layout &l) { return layoutPath(hdr, l); };
  const auto args = [&](const std::string &path, int method) {
    return layoutArgs(exe, path, method, work);
  };
  bool failed = false;

  // The 8-bit bands, the same whatever the layout (the tests hold that).
  std::vector<std::string> warnings;
  const corvane::run::BandPlan plan = corvane::run::PlanBands(
      bsq.bands(), bsq.unit(), {}, bsq.name(), cube::commandLineNames(), warnings);
  corvane::run::QuantizedBands q;
  {
    const cube::SmallBlockCache cache;
    q = corvane::run::Quantize(cube::CubeSource(bsq), plan, {}, {});
  }
  const auto bands = corvane::ContiguousBands(q.block.data(), q.bands, q.validPixels);
  const corvane::Method methods[2] = {corvane::Method::kMutualInformation,
                                      corvane::Method::kDivergence};

  std::size_t at = 0;
  for (const Layout &l : layouts()) {
    LayoutFigures &f = figs[at++];
    const std::string path = pathOf(l);
    const cube::Cube c = cube::Cube::open(path);
    long peak = -1;
    runQuietly(args(path, 1), peak);  // the page cache warmed again

    bench::Collector collector;
    const std::string p = "layout/" + (l.file.empty() ? std::string("bsq") : l.file) + "/";
    for (int one = 0; one < 2; ++one) {
      const std::string cores = one ? "one/" : "all/";
      std::vector<std::pair<std::string, std::function<void(benchmark::State &)>>> entries;
      entries.emplace_back("read", [&, one](benchmark::State &st) {
        const OnCores on(one != 0);
        for (auto _ : st) gdalRead(c.path());
      });
      for (int m = 0; m < 2; ++m) {
        entries.emplace_back("select" + std::to_string(m + 1), [&, m, one](benchmark::State &st) {
          const OnCores on(one != 0);
          for (auto _ : st) failed = !runQuietly(args(path, m + 1), peak) || failed;
        });
        entries.emplace_back("matrix" + std::to_string(m + 1), [&, m, one](benchmark::State &st) {
          const OnCores on(one != 0);
          for (auto _ : st)
            benchmark::DoNotOptimize(corvane::BandDistances(bands, methods[m]).matrix.data());
        });
      }
      for (int r = 0; r < kLayoutRepetitions; ++r)
        for (const auto &[entry, fn] : entries)
          benchmark::RegisterBenchmark((p + cores + entry + "@" + std::to_string(r)).c_str(), fn)
              ->Iterations(1)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();
    for (int one = 0; one < 2; ++one) {
      const std::string cores = p + (one ? "one/" : "all/");
      f.read[one] = collector.best(cores + "read");
      for (int m = 0; m < 2; ++m) {
        if (!failed) f.select[one][m] = collector.best(cores + "select" + std::to_string(m + 1));
        f.matrix[one][m] = collector.best(cores + "matrix" + std::to_string(m + 1));
      }
    }
  }
  std::error_code ec;
  fs::remove_all(work / "select-layout", ec);
}

std::string layoutSection(const std::vector<LayoutFigures> &figs, const std::string &hdr) {
  const cube::Cube c = cube::Cube::open(hdr);
  std::ostringstream o;
  const int cores = corvane::pool::AvailableCores();
  o << "## select by layout (corvane-cube select CUBE M 10 5, end to end)\n\n"
    << "A generated scene of " << c.bandCount() << " bands x " << c.width() << " x " << c.height()
    << " uint16 written in each layout (GeoTIFFs by GDAL's translate; its tiles are 256 x 256, "
       "its strips its own). Best of "
    << kLayoutRepetitions
    << " runs, taken in turns: select end to end (the program, its run folder written), one "
       "GDAL read of the whole cube (every band in one RasterIO call on a dataset just opened, "
       "with GDAL's own cache, into a buffer just allocated: what ReadAsArray does), and the "
       "core's band distance matrix of the cube's 8-bit bands already in memory, for each "
       "method; on all "
    << cores
    << " cores and on one (the process and the programs it starts bound to one CPU). The "
       "ratio is select over read + matrix. How select read the cube: raw, straight from the "
       "file; raw tiles, each uncompressed tile straight from the file where GDAL says it lies; "
       "chunks, GDAL's blocks decoded a row of blocks of every band at a time on several "
       "threads. The peak is that of a first, untimed run of method 1 (wait4), against the "
       "8-bit bands + 64 MiB + what the reading holds (its windows, and for chunks the chunk, "
       "the blocks being decoded and GDAL's cache).\n\n";
  for (int one = 0; one < 2; ++one) {
    o << (one ? "### On one core\n\n" : "### On all cores\n\n")
      << "| layout | file | read | how | method 1: select | matrix | select / (read + matrix) "
         "| method 2: select | matrix | select / (read + matrix) |"
      << (one ? "" : " peak | allowed |") << "\n"
      << "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|" << (one ? "" : "---:|---:|") << "\n";
    for (const LayoutFigures &f : figs) {
      o << "| " << f.name << " | " << mib(static_cast<double>(f.fileBytes)) << " | "
        << seconds(f.read[one]) << " | " << f.strategy;
      for (int m = 0; m < 2; ++m)
        o << " | " << seconds(f.select[one][m]) << " | " << seconds(f.matrix[one][m]) << " | "
          << ratio(f.select[one][m] / (f.read[one] + f.matrix[one][m]));
      if (!one) o << " | " << mib(f.peakKiB * 1024.0) << " | " << mib(f.allowed);
      o << " |\n";
    }
    o << "\n";
  }
  return o.str();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::string out, exe;
  fs::path work = fs::temp_directory_path();
  std::vector<std::pair<std::string, std::string>> cubes;
  std::string layoutCube;
  bool usage = false;
  for (int k = 1; k < argc && !usage; ++k) {
    const std::string a = argv[k];
    if (a == "--out" && k + 1 < argc)
      out = argv[++k];
    else if (a == "--exe" && k + 1 < argc)
      exe = argv[++k];
    else if (a == "--work" && k + 1 < argc)
      work = argv[++k];
    else if (a == "--layouts" && k + 1 < argc)
      layoutCube = argv[++k];
    else if (a.find('=') != std::string::npos)
      cubes.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    else
      usage = true;
  }
  if (usage || out.empty() || exe.empty() || cubes.empty()) {
    std::fprintf(stderr,
                 "usage: select_bench --out FILE --exe CORVANE_CUBE --work DIR [--layouts "
                 "ENVI_HDR] NAME=CUBE...\n");
    return 2;
  }
  std::vector<Figures> figs;
  std::vector<LayoutFigures> layoutFigs;
  try {
    GDALAllRegister();
    // Every peak before this process grows (see layoutPeaks); runCube takes its own first.
    if (!layoutCube.empty()) layoutFigs = layoutPeaks(layoutCube, exe, work);
    for (const auto &[name, hdr] : cubes) figs.push_back(runCube(name, hdr, exe, work));
    if (!layoutCube.empty()) runLayouts(layoutCube, exe, work, layoutFigs);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "select_bench: %s\n", e.what());
    return 1;
  }
  std::string text = section(figs);
  if (!layoutCube.empty()) text += "\n" + layoutSection(layoutFigs, layoutCube);
  std::ofstream(out) << text;
  std::printf("\n%s", text.c_str());
  benchmark::Shutdown();
  return 0;
}
