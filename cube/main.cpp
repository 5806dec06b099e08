// corvane-cube: from a hyperspectral cube to Corvane's band files and back.
//
//   corvane-cube split  CUBE OUTDIR [split options]
//   corvane-cube select CUBE METHOD KINI KFIN [OUTDIR] [split and select options]
//   corvane-cube subset CUBE SELECTION OUT [--format ENVI|GTiff] [--level L]
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cube/errors.h"
#include "cube/gdal_env.h"
#include "cube/options.h"
#include "cube/select.h"
#include "cube/split.h"
#include "cube/subset.h"
#include "cube/text.h"
#include "imagelib/mirelda.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  corvane-cube split  CUBE OUTDIR [split options] [--force]\n"
    "  corvane-cube select CUBE METHOD KINI KFIN [OUTDIR] [split options] [select options]\n"
    "                      [--force]\n"
    "  corvane-cube subset CUBE SELECTION OUT [--format ENVI|GTiff] [--level L] [--force]\n"
    "\n"
    "CUBE is any raster GDAL opens (an ENVI cube by its data file or its .hdr, a\n"
    "multi-band GeoTIFF, ...).\n"
    "\n"
    "split writes OUTDIR/band_NNN.pgm for every kept band (NNN its band number) and\n"
    "OUTDIR/bands.csv. select reads the kept bands, clusters them by METHOD (1: mutual\n"
    "information of the bands' grey levels; 2: symmetric Kullback-Leibler divergence\n"
    "of their histograms) from KINI clusters down to KFIN, and writes into OUTDIR\n"
    "(default CUBESTEM-selection) bands.csv, selection.csv, clusters.csv,\n"
    "distances.npy, linkage.npy and the run record selection.json.\n"
    "subset writes the bands that SELECTION lists (selection.csv or the run folder\n"
    "holding it, or a position or name file of Corvane) as a new cube OUT in the\n"
    "source's data type. With a selection.json beside the selection.csv, a CUBE whose\n"
    "size, band count or content differs from the recorded cube is refused.\n"
    "\n"
    "Split options:\n"
    "  --scale band          each band from its own min..max to 0..255 (default)\n"
    "  --scale global        one min..max over all kept bands\n"
    "  --scale clip:LOW-HIGH each band from its LOW..HIGH percentiles, clamped\n"
    "  --exclude LIST        leave out bands: numbers and ranges (1-4,102-110) or\n"
    "                        wavelength ranges in the cube's unit (wl:1340-1450,1800-1950);\n"
    "                        may be repeated; the cube's bad-band list is always honoured\n"
    "  --nodata V            samples equal to V are no data (instead of the cube's own\n"
    "                        no-data value): out of every range, written as 0\n"
    "Select options:\n"
    "  --keep-constant       keep bands that are constant over the valid pixels\n"
    "                        (left out by default)\n"
    "  --on-identical fold|stop\n"
    "                        fold a band identical to an earlier one into it (default),\n"
    "                        or stop with an error that names the pair\n"
    "  --bands-dir DIR       also write the kept bands as DIR/band_NNN.pgm\n"
    "  --progress            progress lines on stderr even when it is not a terminal\n"
    "  --quiet               no progress on stderr\n"
    "  --report              also write OUTDIR/report.html, a page of the run with its\n"
    "                        figures, by python3 -m corvane report (the Python package:\n"
    "                        make install; $CORVANE_PYTHON, else /usr/bin/python3); the\n"
    "                        selection stands when the page cannot be written\n"
    "Other options:\n"
    "  --format ENVI|GTiff   format of OUT (default: GTiff for .tif/.tiff, else ENVI)\n"
    "  --level L             the level of selection.csv to take (default: its lowest)\n"
    "  --force               replace the output of an earlier run (and remove what\n"
    "                        runs killed there left); subset a cube that differs\n"
    "                        from the recorded one (with a warning)\n";

struct Command {
  std::vector<std::string> positionals;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  bool force = false;

  bool has(const std::string &flag) const { return flags.count(flag) != 0; }
  const std::string *last(const std::string &option) const {
    const auto it = values.find(option);
    return it == values.end() ? nullptr : &it->second.back();
  }
};

// Options may stand anywhere after the subcommand, as "--name value" or
// "--name=value"; "--" ends them.
Command parse(int argc, char **argv, const std::set<std::string> &allowed) {
  static const std::set<std::string> takesValue = {
      "--scale", "--exclude", "--nodata", "--format", "--level", "--bands-dir", "--on-identical"};
  static const std::set<std::string> flags = {"--force", "--keep-constant", "--progress", "--quiet",
                                              "--report"};
  Command c;
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      c.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    if (allowed.count(arg) == 0)
      throw cube::UsageError(std::string(argv[1]) + " takes no option " + arg);
    if (flags.count(arg) != 0) {
      if (hasValue) throw cube::UsageError(arg + " takes no value");
      c.flags.insert(arg);
      c.force = c.force || arg == "--force";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) throw cube::UsageError(arg + " needs a value");
      value = argv[++i];
    }
    if (takesValue.count(arg) != 0) c.values[arg].push_back(value);
  }
  return c;
}

void expectPositionals(const Command &c, std::size_t low, std::size_t high, const char *what) {
  if (c.positionals.size() < low || c.positionals.size() > high)
    throw cube::UsageError(std::string("expected ") + what);
}

cube::SplitOptions splitOptions(const Command &c) {
  cube::SplitOptions o;
  if (const std::string *s = c.last("--scale")) o.scaling = cube::parseScaling(*s);
  if (c.values.count("--exclude") != 0)
    for (const std::string &e : c.values.at("--exclude")) {
      cube::parseExclude(e, o.exclude);
      o.excludeTexts.push_back(e);
    }
  if (const std::string *n = c.last("--nodata")) {
    o.nodata = cube::parseDouble(*n);
    if (!o.nodata) throw cube::UsageError("--nodata " + *n + ": not a number");
  }
  return o;
}

int run(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string sub = argv[1];
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const std::set<std::string> splitFlags = {"--scale", "--exclude", "--nodata", "--force"};
  if (sub == "split") {
    const Command c = parse(argc, argv, splitFlags);
    expectPositionals(c, 2, 2, "split CUBE OUTDIR");
    cube::runSplit(c.positionals[0], c.positionals[1], splitOptions(c), c.force);
    return 0;
  }
  if (sub == "select") {
    std::set<std::string> flags = splitFlags;
    flags.insert(
        {"--keep-constant", "--on-identical", "--bands-dir", "--progress", "--quiet", "--report"});
    const Command c = parse(argc, argv, flags);
    expectPositionals(c, 4, 5, "select CUBE METHOD KINI KFIN [OUTDIR]");
    cube::SelectRequest r;
    r.cubePath = c.positionals[0];
    r.method = c.positionals[1];
    r.kini = c.positionals[2];
    r.kfin = c.positionals[3];
    if (c.positionals.size() == 5) r.outDir = c.positionals[4];
    if (const std::string *d = c.last("--bands-dir")) r.bandsDir = *d;
    if (const std::string *i = c.last("--on-identical")) {
      if (*i != "fold" && *i != "stop")
        throw cube::UsageError("--on-identical " + *i + ": want fold or stop");
      r.stopOnIdentical = *i == "stop";
    }
    if (c.has("--progress") && c.has("--quiet"))
      throw cube::UsageError("--progress and --quiet do not go together");
    r.progress = c.has("--quiet")      ? cube::ProgressMode::kQuiet
                 : c.has("--progress") ? cube::ProgressMode::kLines
                                       : cube::ProgressMode::kAuto;
    r.keepConstant = c.has("--keep-constant");
    r.report = c.has("--report");
    r.split = splitOptions(c);
    r.force = c.force;
    r.commandLine.assign(argv, argv + argc);
    cube::runSelect(r);
    return 0;
  }
  if (sub == "subset") {
    const Command c = parse(argc, argv, {"--format", "--level", "--force"});
    expectPositionals(c, 3, 3, "subset CUBE SELECTION OUT");
    cube::SubsetRequest r;
    r.cubePath = c.positionals[0];
    r.selectionPath = c.positionals[1];
    r.outPath = c.positionals[2];
    if (const std::string *f = c.last("--format")) {
      if (*f != "ENVI" && *f != "GTiff")
        throw cube::UsageError("--format " + *f + ": want ENVI or GTiff");
      r.format = *f;
    }
    if (const std::string *l = c.last("--level")) {
      r.level = cube::parseInteger(*l);
      if (!r.level || *r.level < 1) throw cube::UsageError("--level " + *l + ": not a level");
    }
    r.force = c.force;
    cube::runSubset(r);
    return 0;
  }
  throw cube::UsageError("unknown subcommand '" + sub + "' (split, select or subset)");
}

}  // namespace

int main(int argc, char **argv) {
  // split and select write their bands through the image table.
  iInitImTable();
  cube::watchSignals();
  int status;
  try {
    status = run(argc, argv);
  } catch (const cube::UsageError &e) {
    std::fprintf(stderr, "corvane-cube: %s\n(corvane-cube --help tells more)\n", e.what());
    status = 2;
  } catch (const cube::Interrupted &) {
    std::fprintf(stderr, "corvane-cube: interrupted; nothing written\n");
    status = 130;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "corvane-cube: error: %s\n", e.what());
    status = 1;
  }
  cube::shutdownGdal();
  return status;
}
