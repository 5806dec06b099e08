// corvane-cube: from a hyperspectral cube to Corvane's band files and back.
//
//   corvane-cube split  CUBE OUTDIR [split options]
//   corvane-cube select CUBE METHOD KINI KFIN [OUTDIR] [split and select options]
//   corvane-cube subset CUBE SELECTION OUT [subset options]
//   corvane-cube info   CUBE [--json]
#include <gdal.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cube/errors.h"
#include "cube/gdal_env.h"
#include "cube/info.h"
#include "cube/select.h"
#include "cube/split.h"
#include "cube/subset.h"
#include "imagelib/mirelda.h"
#include "run/corvane_run.h"
#include "run/text.h"

namespace {

namespace run = corvane::run;

// Goes to stderr with status 2 when there are no arguments, and to stdout with status 0 when help
// is asked for without a known subcommand before it.
const char kUsage[] =
    "Usage:\n"
    "  corvane-cube split  CUBE OUTDIR [split options] [--force]\n"
    "  corvane-cube select CUBE METHOD KINI KFIN [OUTDIR] [split options] [select options]\n"
    "                      [--force]\n"
    "  corvane-cube subset CUBE SELECTION OUT [subset options] [--force]\n"
    "  corvane-cube subset CUBE OUT --bands LIST [subset options] [--force]\n"
    "  corvane-cube info   CUBE [--json]\n"
    "  corvane-cube --version\n"
    "  corvane-cube SUBCOMMAND --help    (each subcommand's options, defaults and an example)\n"
    "\n"
    "CUBE is any raster GDAL opens (an ENVI cube by its data file or its .hdr, a\n"
    "multi-band GeoTIFF, ...).\n"
    "\n"
    "split   writes one 8-bit PGM per kept band and bands.csv.\n"
    "select  picks representative bands: METHOD 1 measures the mutual information of\n"
    "        the bands' grey levels, METHOD 2 the symmetric Kullback-Leibler\n"
    "        divergence of their histograms; the bands are clustered from KINI\n"
    "        clusters down to KFIN and one band is kept per cluster.\n"
    "subset  writes the bands a selection lists as a new cube.\n"
    "info    tells what GDAL and the header say of a cube, and of each band.\n";

// The options named here are those of splitFlags in runCommand, which select accepts as well. An
// option added to one list has to be added to the other by hand.
const char kSplitHelp[] =
    "Usage: corvane-cube split CUBE OUTDIR [split options] [--force]\n"
    "\n"
    "Writes OUTDIR/band_NNN.pgm for every kept band (NNN its band number, from 1),\n"
    "scaled to 8 bits, and OUTDIR/bands.csv (every band: number, name, wavelength,\n"
    "range, kept or why not). No-data and NaN samples are written as 0.\n"
    "\n"
    "Split options:\n"
    "  --scale band          each band from its own min..max to 0..255 (default)\n"
    "  --scale global        one min..max over all kept bands\n"
    "  --scale clip:LOW-HIGH each band from its LOW..HIGH percentiles, clamped\n"
    "  --exclude LIST        leave out bands: numbers and ranges counted from 1\n"
    "                        (1-4,102-110), or wavelength ranges in the cube's unit\n"
    "                        (wl:1340-1450,1800-1950) or in nm or um (wl:1.34-1.45um);\n"
    "                        may be repeated; the cube's bad-band list is always honoured\n"
    "  --nodata V            samples equal to V are no data (instead of the cube's own\n"
    "                        no-data value)\n"
    "  --force               replace the output of an earlier run\n"
    "\n"
    "Example:\n"
    "  corvane-cube split scene.hdr bands --exclude wl:1340-1450nm --scale clip:1-99\n";

// The defaults are typed out as plain text. selectCommand sets a steering or screening field only
// when its option is given, so a changed default has to be edited here separately. The brackets in
// --screen-noisy[=SNR] are meant literally: parse takes that value only after an equals sign,
// never from the next argument.
const char kSelectHelp[] =
    "Usage: corvane-cube select CUBE METHOD KINI KFIN [OUTDIR] [split options]\n"
    "                           [select options] [--force]\n"
    "\n"
    "Picks representative bands of CUBE. METHOD 1 measures how far apart two bands\n"
    "are by the mutual information of their grey levels; METHOD 2 by the symmetric\n"
    "Kullback-Leibler divergence of their histograms. The bands are clustered with\n"
    "Ward's linkage from KINI clusters down to KFIN (1 <= KFIN <= KINI < bands kept),\n"
    "one band kept per cluster. Pixels that are no data or NaN in any kept band take\n"
    "no part; constant bands are left out and copies folded into the first.\n"
    "OUTDIR (default CUBESTEM-selection) receives bands.csv, selection.csv,\n"
    "clusters.csv, spectrum.csv, distances.npy, linkage.npy and the run record\n"
    "selection.json.\n"
    "\n"
    "Which METHOD: 1 for 10 bands or more, where it was measured ahead of 2 in 10 to\n"
    "12 of 16 scenes and classifiers, and from 15 bands level with the best published\n"
    "method (ISSC) on average; 2 for about 5 bands, where it was ahead of 1 in 11 of\n"
    "the 16 (README).\n"
    "How many bands: score runs at several KFIN with python3 -m corvane evaluate\n"
    "(with a label image, else by how well the chosen bands predict the others) and\n"
    "take the KFIN past which the curve flattens.\n"
    "\n"
    "Split options: --scale, --exclude and --nodata as for split (corvane-cube split\n"
    "--help).\n"
    "Select options:\n"
    "  --keep-constant       keep bands that are constant over the valid pixels\n"
    "                        (left out by default)\n"
    "  --on-identical fold|stop\n"
    "                        fold a band identical to an earlier one into it (default),\n"
    "                        or stop with an error that names the pair\n"
    "  --screen-noisy[=SNR]  leave out bands of too little signal: a signal-to-noise\n"
    "                        ratio below SNR (default 3; the band's deviation against\n"
    "                        the noise of neighbouring pixels) or fewer than 16 levels;\n"
    "                        on by default for METHOD 1, where it helps (unless most\n"
    "                        bands look like noise), off for 2\n"
    "  --no-screen-noisy     keep such bands (METHOD 1)\n"
    "  --spread W            weigh a band's place in the spectrum by W against the\n"
    "                        mean distance when clustering, so that clusters keep to\n"
    "                        regions of it (default 2 for METHOD 1, 8 for 2; 0: the\n"
    "                        distances alone)\n"
    "  --weak-snr T          a band below SNR min(T, half the median, but at least\n"
    "                        1.41: less signal than noise) or of fewer than 16\n"
    "                        levels is weak: it represents no cluster, and clusters\n"
    "                        of weak bands alone are left out of a level (default 6;\n"
    "                        0: off). Weak bands chosen are named on the last line\n"
    "                        and in selection.json\n"
    "  --joint-share S       choose a level's representatives together: each\n"
    "                        cluster's among its most central share S of bands, the\n"
    "                        one farthest from the other clusters' (default 0.25\n"
    "                        for METHOD 1, 0 for 2; 0: each its most central band)\n"
    "  --plain               cluster as Corvane does: no screen for low signal, no\n"
    "                        spread, no weak-band rule, no joint choice\n"
    "  --bands-dir DIR       also write the kept bands as DIR/band_NNN.pgm\n"
    "  --progress            progress lines on stderr even when it is not a terminal\n"
    "  --quiet               no progress on stderr\n"
    "  --report              also write OUTDIR/report.html, a page of the run with its\n"
    "                        figures, by python3 -m corvane report (the Python package:\n"
    "                        make install; $CORVANE_PYTHON, else /usr/bin/python3); the\n"
    "                        selection stands when the page cannot be written\n"
    "  --force               replace the output of an earlier run (and remove what runs\n"
    "                        killed there left)\n"
    "\n"
    "Example:\n"
    "  corvane-cube select scene.hdr 1 20 5 sel --exclude wl:1340-1450nm --report\n";

// The two forms differ in their number of positionals, and runCommand tells them apart by whether
// --bands was given. --level is refused together with --bands, because a level only has meaning
// within a selection.
const char kSubsetHelp[] =
    "Usage: corvane-cube subset CUBE SELECTION OUT [subset options] [--force]\n"
    "       corvane-cube subset CUBE OUT --bands LIST [subset options] [--force]\n"
    "\n"
    "Writes the bands that SELECTION lists (a run folder of select or its\n"
    "selection.csv, or a position or name file of Corvane), or the bands of --bands,\n"
    "as a new cube OUT in the source's data type, with their wavelengths, FWHM,\n"
    "names (band 6 (442.8 nm) where the source has none), no-data value, the source\n"
    "band numbers and the georeferencing of the source. With a run record beside the\n"
    "selection, a CUBE whose size, band count or content differs from the recorded\n"
    "cube is refused.\n"
    "\n"
    "Subset options:\n"
    "  -of FORMAT            any GDAL driver that writes rasters, in any letter case\n"
    "                        (default: GTiff for .tif/.tiff, else ENVI); --format too\n"
    "  -co NAME=VALUE        a creation option for GDAL's driver; may be repeated. An\n"
    "                        ENVI subset keeps the source's interleave unless\n"
    "                        -co INTERLEAVE= says otherwise\n"
    "  --bands LIST          band numbers (6,28,66) or ranges (10-20) in place of a\n"
    "                        selection; each band once (a list that names a band\n"
    "                        twice, as 5,5 or 1-4,3, is refused), written in\n"
    "                        ascending band order whatever the order of LIST\n"
    "  --level L             the level of selection.csv to take (default: its lowest)\n"
    "  --nodata V            the no-data value of the subset's bands\n"
    "  --force               replace an earlier OUT; subset a cube that differs from\n"
    "                        the recorded one (with a warning)\n"
    "\n"
    "Example:\n"
    "  corvane-cube subset scene.hdr sel scene-5.tif -of GTiff -co COMPRESS=DEFLATE\n";

// Printed for "info --help" before any parsing, so no CUBE has to be given with it.
const char kInfoHelp[] =
    "Usage: corvane-cube info CUBE [--json]\n"
    "\n"
    "Tells what GDAL and the header say of CUBE: size, bands, data type, interleave,\n"
    "byte order, wavelengths and their unit, FWHM, bad bands, no-data value and\n"
    "georeferencing; and for each band its minimum, maximum, valid pixels and\n"
    "whether it is constant. --json writes the same as one JSON object.\n"
    "\n"
    "Example:\n"
    "  corvane-cube info scene.hdr --json\n";

// The command line after parse has sorted it: positionals in their order, options with values
// under their names, and bare flags in a set. Values are still raw text; checking them is left to
// splitOptions, selectCommand and runCommand.
struct Command {
  std::vector<std::string> positionals;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  bool force = false;

  bool has(const std::string &flag) const { return flags.count(flag) != 0; }
  // The last occurrence wins: "--scale band --scale global" yields "global". An entry is created
  // only by pushing a value, so back() has an element whenever the name is found. The pointer
  // leads into this Command and must not outlive it. Repeatable options such as --exclude and -co
  // are read from values directly instead.
  const std::string *last(const std::string &option) const {
    const auto it = values.find(option);
    return it == values.end() ? nullptr : &it->second.back();
  }
};

// Options may stand anywhere after the subcommand, as "--name value" or
// "--name=value"; "--" ends them.
Command parse(int argc, char **argv, const std::set<std::string> &allowed) {
  // Says which options are stored with a value, while the set below holds those that take none. A
  // new option must be entered in one of the two as well as in its subcommand's allowed set;
  // otherwise parse consumes a value for it and stores nothing. --screen-noisy is in neither, as
  // its value is optional and it has its own branch.
  static const std::set<std::string> takesValue = {
      "--scale",     "--exclude",      "--nodata",     "--format", "--level",
      "--bands-dir", "--on-identical", "--bands",      "-of",      "-co",
      "--spread",    "--weak-snr",     "--joint-share"};
  static const std::set<std::string> flags = {"--force",           "--keep-constant", "--progress",
                                              "--quiet",           "--report",        "--json",
                                              "--no-screen-noisy", "--plain"};
  Command c;
  bool optionsEnded = false;
  // Starts at 2 because argv[1] is the subcommand, which runCommand has already read.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // GDAL's own spelling of its options, as gdal_translate takes them.
    const bool gdalStyle = arg == "-of" || arg == "-co";
    // Apart from the two GDAL spellings, a token counts as an option only if it begins with two
    // dashes, so "-" or "-5" is kept as a positional.
    if (!gdalStyle && (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0)) {
      c.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign only, so "--bands-dir=a=b" gives the name "--bands-dir" and
    // the value "a=b". The value is copied out before arg is cut down to the name. For -co the
    // NAME=VALUE text is a separate argument and reaches the Command unsplit.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    // Looked up after the split, so that "--scale=band" is found as "--scale". Each subcommand
    // passes its own set, which is how an option valid for select is refused for info.
    if (allowed.count(arg) == 0)
      throw cube::UsageError(std::string(argv[1]) + " takes no option " + run::excerpt(arg));
    // A flag whose value, when given, comes after "=".
    if (arg == "--screen-noisy") {
      // A bare --screen-noisy still records an entry, so last() returns non-null and selectCommand
      // can tell it from an option that was not given. The next argument is left alone.
      c.values[arg].push_back(hasValue ? value : "");
      continue;
    }
    if (flags.count(arg) != 0) {
      // Refused rather than ignored, so that something like "--force=no" does not end up switching
      // the flag on.
      if (hasValue) throw cube::UsageError(run::excerpt(arg) + " takes no value");
      c.flags.insert(arg);
      c.force = c.force || arg == "--force";
      continue;
    }
    if (!hasValue) {
      // The next argument is taken as it stands, even if it starts with a dash, which is what lets
      // "--nodata -9999" work. Advancing i keeps it from being read again as a positional.
      if (i + 1 >= argc) throw cube::UsageError(run::excerpt(arg) + " needs a value");
      value = argv[++i];
    }
    if (takesValue.count(arg) != 0) c.values[arg].push_back(value);
  }
  return c;
}

// Both bounds are inclusive. It has to run before fixed positions of c.positionals are read, since
// the callers index the vector without checking its size.
void expectPositionals(const Command &c, std::size_t low, std::size_t high, const char *what) {
  if (c.positionals.size() < low || c.positionals.size() > high)
    throw cube::UsageError(std::string("expected ") + what);
}

// The run's refusals of option text are the user's to mend: status 2.
template <typename Parse>
auto usage(Parse &&parse) {
  // Only InvalidInput is turned into UsageError. Other exceptions pass through unchanged and reach
  // main, where they have their own status.
  try {
    return parse();
  } catch (const corvane::InvalidInput &e) {
    throw cube::UsageError(e.what());
  }
}

// --scale, --exclude and --nodata, for split and select alike.
void splitOptions(const Command &c, run::Scaling &scaling, run::Exclusions &exclude,
                  std::optional<double> &nodata) {
  // Each of the three outputs is left untouched when its option is absent, so the caller's initial
  // values act as the defaults.
  if (const std::string *s = c.last("--scale"))
    scaling = usage([&] { return run::ParseScaling(*s, "--scale"); });
  // All occurrences are parsed into the same list, unlike --scale and --nodata, where only the
  // last one counts.
  if (c.values.count("--exclude") != 0)
    for (const std::string &e : c.values.at("--exclude"))
      usage([&] {
        run::ParseExclusions(e, exclude, "--exclude");
        return 0;
      });
  if (const std::string *n = c.last("--nodata")) {
    // An empty result means the text was not a number. It is refused here, because an empty nodata
    // would otherwise look the same as the option not being given.
    nodata = run::parseDouble(*n);
    if (!nodata) throw cube::UsageError("--nodata " + run::excerpt(*n) + ": not a number");
  }
}

// The limit of nine digits keeps std::stoi in range: 999,999,999 fits in a 32-bit int, while ten
// digits might not. Signs, blanks and empty text are refused too, so selectCommand can convert
// without handling exceptions.
bool allDigits(const std::string &text) {
  if (text.empty() || text.size() > 9) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// select's command line as the run's request; refused with status 2 before
// anything is opened.
cube::SelectCommand selectCommand(const Command &c, int argc, char **argv) {
  cube::SelectCommand s;
  // An alias into s: whatever is set through r is returned as part of s.
  run::Request &r = s.request;
  r.names = cube::commandLineNames();
  // The first four positionals are read without a check, so the caller must have run
  // expectPositionals with a minimum of 4.
  s.cubePath = c.positionals[0];
  const std::string &method = c.positionals[1], &kini = c.positionals[2], &kfin = c.positionals[3];
  if (method != "1" && method != "2")
    throw cube::UsageError(
        "METHOD must be 1 (mutual information) or 2 (histogram divergence), not '" +
        run::excerpt(method) + "'");
  if (!allDigits(kini) || !allDigits(kfin))
    throw cube::UsageError("KINI and KFIN must be numbers, not '" + run::excerpt(kini) + "' and '" +
                           run::excerpt(kfin) + "'");
  // Only "1" and "2" get past the test above, so anything that is not "1" here is "2".
  r.method = method == "1" ? corvane::Method::kMutualInformation : corvane::Method::kDivergence;
  // KINI comes first, then KFIN. Their relation to each other is not tested at this point; the
  // complete request goes to run::CheckRequest at the end.
  r.levels = {std::stoi(kini), std::stoi(kfin)};
  // The optional OUTDIR is the fifth positional. Without it outDir keeps its initial value.
  if (c.positionals.size() == 5) s.outDir = c.positionals[4];
  if (const std::string *d = c.last("--bands-dir")) s.bandsDir = *d;
  if (const std::string *i = c.last("--on-identical")) {
    if (*i != "fold" && *i != "stop")
      throw cube::UsageError("--on-identical " + run::excerpt(*i) + ": want fold or stop");
    r.onIdentical = *i == "stop" ? run::OnIdentical::kStop : run::OnIdentical::kFold;
  }
  if (c.has("--progress") && c.has("--quiet"))
    throw cube::UsageError("--progress and --quiet do not go together");
  // With neither flag the mode is kAuto. The test above has already refused both together, so the
  // order of the two cases does not matter.
  s.progress = c.has("--quiet")      ? cube::ProgressMode::kQuiet
               : c.has("--progress") ? cube::ProgressMode::kLines
                                     : cube::ProgressMode::kAuto;
  r.keepConstant = c.has("--keep-constant");
  if (c.has("--no-screen-noisy") && c.last("--screen-noisy") != nullptr)
    throw cube::UsageError("--screen-noisy and --no-screen-noisy do not go together");
  // When neither screening option is given the mode stays as the request was built, so "not given"
  // remains distinct from an explicit on or off.
  if (c.has("--no-screen-noisy")) r.noisy.mode = run::NoisyScreen::Mode::kOff;
  if (const std::string *n = c.last("--screen-noisy")) {
    r.noisy.mode = run::NoisyScreen::Mode::kOn;
    // Without a number the screen is switched on but minSnr keeps the value the request started
    // with.
    if (!n->empty()) {
      const auto snr = run::parseDouble(*n);
      // Written as a negated comparison so that NaN, for which every ordered comparison is false,
      // is refused along with negative numbers.
      if (!snr || !(*snr >= 0))
        throw cube::UsageError("--screen-noisy=" + run::excerpt(*n) +
                               ": want a signal-to-noise ratio of 0 or more");
      r.noisy.minSnr = *snr;
    }
  }
  // Shared by --spread and --weak-snr. An absent option leaves the optional empty, which differs
  // from an explicit 0. Negative numbers, NaN and infinity are refused, while 0 is accepted
  // because the help gives it as the way to turn the feature off.
  const auto weight = [&](const char *option, std::optional<double> &into) {
    if (const std::string *v = c.last(option)) {
      into = run::parseDouble(*v);
      if (!into || !(*into >= 0) || !std::isfinite(*into))
        throw cube::UsageError(std::string(option) + " " + *v + ": want a number of 0 or more");
    }
  };
  weight("--spread", r.steering.spread);
  weight("--weak-snr", r.steering.weakSnr);
  // Has its own check because a share also has an upper bound: 0.25 and 1 pass, 1.5 does not. The
  // negated range test refuses NaN as well.
  if (const std::string *v = c.last("--joint-share")) {
    r.steering.jointShare = run::parseDouble(*v);
    if (!r.steering.jointShare || !(*r.steering.jointShare >= 0 && *r.steering.jointShare <= 1))
      throw cube::UsageError("--joint-share " + run::excerpt(*v) + ": want a share from 0 to 1");
  }
  // An option that --plain would contradict is refused rather than overridden, so the user never
  // gets a run that quietly dropped a given value. --no-screen-noisy is not in the list and may
  // accompany --plain. ClusterPlainly comes after the steering options have been read, so it has
  // the final say on them.
  if (c.has("--plain")) {
    for (const char *other : {"--spread", "--weak-snr", "--joint-share", "--screen-noisy"})
      if (c.last(other) != nullptr)
        throw cube::UsageError(std::string("--plain and ") + other + " do not go together");
    run::ClusterPlainly(r);
  }
  s.report = c.has("--report");
  splitOptions(c, r.scaling, r.exclude, r.nodata);
  s.force = c.force;
  // Keeps the arguments exactly as typed, program name included and before any splitting at equals
  // signs.
  s.commandLine.assign(argv, argv + argc);
  // Must stay after the last assignment to r, so that the check sees the whole request. Wrapping
  // it in usage makes a refusal end with status 2, like the checks above.
  usage([&] {
    run::CheckRequest(r);
    return 0;
  });
  return s;
}

// Picks the subcommand, parses its options and runs it. It returns 0 when done and 2 only for an
// empty command line; every other failure leaves as an exception, which main turns into a message
// and a status.
int runCommand(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string sub = argv[1];
  if (sub == "--version" || sub == "-V") {
    std::printf("corvane-cube %s (GDAL %s)\n", CORVANE_VERSION, GDALVersionInfo("RELEASE_NAME"));
    return 0;
  }
  // Help is looked for before parsing, so "select --help" works without the required positionals
  // and even beside options that parse would refuse. The search ends at "--", so a help flag after
  // it is not acted on here.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      const std::map<std::string, const char *> helps = {{"split", kSplitHelp},
                                                         {"select", kSelectHelp},
                                                         {"subset", kSubsetHelp},
                                                         {"info", kInfoHelp}};
      const auto it = helps.find(sub);
      // At i == 1 the help flag stands in place of the subcommand, so the general text is printed.
      // The same text serves for an unknown subcommand followed by --help.
      std::fputs(i > 1 && it != helps.end() ? it->second : kUsage, stdout);
      return 0;
    }
  }
  const std::set<std::string> splitFlags = {"--scale", "--exclude", "--nodata", "--force"};
  if (sub == "split") {
    const Command c = parse(argc, argv, splitFlags);
    expectPositionals(c, 2, 2, "split CUBE OUTDIR");
    cube::SplitCommand s;
    s.cubePath = c.positionals[0];
    s.outDir = c.positionals[1];
    splitOptions(c, s.scaling, s.exclude, s.nodata);
    s.force = c.force;
    cube::runSplit(s);
    return 0;
  }
  if (sub == "select") {
    // A copy of the split options, extended below, so that an option added to splitFlags is
    // accepted by select too.
    std::set<std::string> flags = splitFlags;
    flags.insert({"--keep-constant", "--on-identical", "--bands-dir", "--progress", "--quiet",
                  "--report", "--screen-noisy", "--no-screen-noisy", "--spread", "--weak-snr",
                  "--joint-share", "--plain"});
    const Command c = parse(argc, argv, flags);
    // Comes before selectCommand, which indexes the positionals directly. Five are allowed because
    // OUTDIR may be left out.
    expectPositionals(c, 4, 5, "select CUBE METHOD KINI KFIN [OUTDIR]");
    cube::runSelect(selectCommand(c, argc, argv));
    return 0;
  }
  if (sub == "subset") {
    const Command c =
        parse(argc, argv, {"--format", "-of", "-co", "--bands", "--nodata", "--level", "--force"});
    cube::SubsetRequest r;
    // The number of positionals is checked only further down, as it depends on --bands, so an
    // empty list has to be allowed for here.
    r.cubePath = c.positionals.empty() ? "" : c.positionals[0];
    // With --bands the second positional is OUT; without it the second is SELECTION and the third
    // OUT. Each branch therefore checks its own count before it reads them.
    if (const std::string *b = c.last("--bands")) {
      expectPositionals(c, 2, 2, "subset CUBE OUT --bands LIST");
      if (c.last("--level") != nullptr)
        throw cube::UsageError("--level goes with a selection, not --bands");
      r.outPath = c.positionals[1];
      // The band list reads as --exclude does: numbers and ranges, counted from 1.
      run::Exclusions list;
      usage([&] {
        run::ParseExclusions(*b, list, "--bands");
        return 0;
      });
      // The shared parser also understands wavelength ranges such as "wl:1340-1450", which have no
      // place in a list of band numbers.
      if (!list.wavelengths.empty())
        throw cube::UsageError("--bands " + run::excerpt(*b) + ": band numbers only");
      // Nothing is expanded here: the ranges are held to the cube's band count first.
      usage([&] {
        run::RefuseRepeatedBands(list, *b, "--bands");
        return 0;
      });
      r.bands = list;
      r.bandsText = *b;
    } else {
      expectPositionals(c, 3, 3, "subset CUBE SELECTION OUT (or subset CUBE OUT --bands LIST)");
      r.selectionPath = c.positionals[1];
      r.outPath = c.positionals[2];
    }
    // -of takes precedence over --format wherever the two stand on the command line. With neither,
    // r.format is left alone.
    const std::string *f = c.last("-of");
    if (f == nullptr) f = c.last("--format");
    if (f != nullptr) r.format = *f;
    if (c.values.count("-co") != 0)
      for (const std::string &o : c.values.at("-co")) {
        // The search for an equals sign comes first, so front() is not reached with an empty
        // string. "=DEFLATE" is refused for lack of a name, while "COMPRESS=" passes with an empty
        // value.
        if (o.find('=') == std::string::npos || o.front() == '=')
          throw cube::UsageError("-co " + run::excerpt(o) + ": want NAME=VALUE");
        r.creationOptions.push_back(o);
      }
    if (const std::string *n = c.last("--nodata")) {
      r.nodata = run::parseDouble(*n);
      if (!r.nodata) throw cube::UsageError("--nodata " + run::excerpt(*n) + ": not a number");
    }
    if (const std::string *l = c.last("--level")) {
      // Levels are counted from 1, so 0 and negative numbers are refused together with text that
      // is not an integer. Without the option the level stays empty, for which the help promises
      // the lowest one.
      r.level = run::parseInteger(*l);
      if (!r.level || *r.level < 1)
        throw cube::UsageError("--level " + run::excerpt(*l) + ": not a level");
    }
    r.force = c.force;
    cube::runSubset(r);
    return 0;
  }
  if (sub == "info") {
    const Command c = parse(argc, argv, {"--json"});
    expectPositionals(c, 1, 1, "info CUBE");
    cube::runInfo(c.positionals[0], c.has("--json"));
    return 0;
  }
  // Reached only when none of the branches above returned, so a new subcommand needs a branch
  // before this line, an entry in helps and its name in this message.
  throw cube::UsageError("unknown subcommand '" + sub + "' (split, select, subset or info)");
}

}  // namespace

// Turns each outcome into an exit status: 0 for success, 1 for a failed run, 2 for a command line
// the user has to correct, and 130 for an interruption, which is the shell convention of 128 plus
// signal 2. Handlers are tried in order, so the one for std::exception has to stay last or it
// could catch the more specific types first.
int main(int argc, char **argv) {
  // split and select write their bands through the image table.
  iInitImTable();
  cube::watchSignals();
  int status;
  try {
    status = runCommand(argc, argv);
  } catch (const cube::UsageError &e) {
    std::fprintf(stderr, "corvane-cube: %s\n(corvane-cube --help tells more)\n", e.what());
    status = 2;
  } catch (const cube::Interrupted &) {
    std::fprintf(stderr, "corvane-cube: interrupted; nothing written\n");
    status = 130;
  } catch (const corvane::Cancelled &) {
    std::fprintf(stderr, "corvane-cube: interrupted; nothing written\n");
    status = 130;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "corvane-cube: error: %s\n", e.what());
    status = 1;
  }
  // Placed after the try block, when the cubes and other locals of runCommand have been destroyed,
  // so GDAL is not shut down under a dataset they still hold. It runs after success and after each
  // handled failure alike.
  cube::shutdownGdal();
  return status;
}
