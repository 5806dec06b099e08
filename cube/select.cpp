/*
 * Takes one band selection from command line to finished folders: it opens the cube, checks the
 * target folders, lets run::Select do the clustering, then writes files, notes and a closing line.
 * Files go into a staging folder first and are committed only once they are written, so an
 * exception before a commit skips it. The outcome ties the steps together, since band file names
 * must be in its plan before the run files are written from it. An early stop still commits the
 * levels reached, then ends in an Error.
 */
#include "cube/select.h"

#include <cstdio>
#include <optional>
#include <string>

#include "cube/cube.h"
#include "cube/errors.h"
#include "cube/progress.h"
#include "cube/report.h"
#include "cube/source.h"
#include "cube/split.h"
#include "run/plan.h"
#include "run/run_folder.h"
#include "run/staging.h"

namespace fs = std::filesystem;
namespace run = corvane::run;

namespace cube {
namespace {

void printNotes(const std::vector<run::Note> &notes) {
  for (const run::Note &n : notes)
    std::fprintf(stderr, "corvane-cube: %s%s\n",
                 n.kind == run::Note::Kind::kWarning ? "warning: " : "", n.text.c_str());
}

}  // namespace

run::Names commandLineNames() {
  run::Names n;
  n.method = "METHOD";
  n.kini = "KINI";
  n.kfin = "KFIN";
  n.exclude = "--exclude";
  n.scale = "--scale";
  n.screenNoisy = "--screen-noisy";
  n.onIdenticalStop = "--on-identical stop";
  n.onIdenticalFold = "--on-identical fold";
  n.replace = "--force";
  n.spread = "--spread";
  n.weakSnr = "--weak-snr";
  n.jointShare = "--joint-share";
  return n;
}

// Drops the directory and the last extension: "/data/scene.tif" gives "scene-selection", relative
// to the working directory.
fs::path defaultSelectFolder(const std::string &cubePath) {
  return fs::path(cubePath).stem().string() + "-selection";
}

void runSelect(const SelectCommand &c) {
  const Cube cube = Cube::open(c.cubePath);
  const fs::path outDir = c.outDir.empty() ? defaultSelectFolder(c.cubePath) : c.outDir;
  const std::string where = (outDir / "").string();
  // Both folders are checked before the long work, so a refusal costs no run.
  if (!c.force) {
    run::refuseToOverwrite(outDir, run::matchingFiles(outDir, run::isSelectOutput));
    if (!c.bandsDir.empty())
      run::refuseToOverwrite(c.bandsDir, run::matchingFiles(c.bandsDir, run::isBandFolderOutput));
  }
  const bool quiet = c.progress == ProgressMode::kQuiet;
  // Made now, so that a folder that cannot be written is found before the work.
  run::StagedOutput staged(outDir, c.force);

  run::Request request = c.request;
  std::optional<Progress> reading, measuring;
  request.progress = [&](run::Phase phase, std::int64_t done, std::int64_t total) {
    if (phase == run::Phase::kReading) {
      // Made on the first call of its phase, because the total is only known then.
      if (!reading) reading.emplace("reading the cube", total, c.progress);
      reading->update(done);
    } else {
      // Ends the reading display before the measuring one starts.
      reading.reset();
      if (!measuring) measuring.emplace("measuring band pairs", total, c.progress);
      measuring->update(done);
    }
    return !interrupted();
  };
  run::Outcome o;
  try {
    const SmallBlockCache cache;
    o = run::Select(CubeSource(cube, request.workers), request);
  } catch (const run::StoppedEarly &e) {
    throw Error(std::string(e.what()) + "; nothing written to " + where);
  }
  reading.reset();
  measuring.reset();
  o.record.commandLine = c.commandLine;
  if (!quiet) printNotes(o.notes);

  if (!c.bandsDir.empty()) {
    // A copy, so that o.plan, which the run files are written from, stays as the run left it.
    run::BandPlan files = o.plan;
    run::StagedOutput bandsStaged(c.bandsDir, c.force);
    writeSplit(cube, files, request.scaling, bandsStaged.staging(), quiet);
    bandsStaged.commit(c.force, run::isBandFolderOutput);
  }
  for (int i : o.kept) {
    run::PlannedBand &b = o.plan.bands[static_cast<std::size_t>(i)];
    b.file = c.bandsDir.empty() ? "" : run::bandFileName(b.info.number);
  }
  const std::vector<run::Note> written =
      run::writeRunFiles(o, staged.staging(), !c.bandsDir.empty());
  staged.commit(c.force, run::isSelectOutput);
  if (!quiet) printNotes(written);

  // The selection of the last level, in band order.
  std::string list;
  // substr(5) cuts the leading "band ", so "band 12 (552.1 nm)" is listed as "12 (552.1 nm)".
  for (int k : o.lastLevel()) list += (list.empty() ? "" : ", ") + o.label(k).substr(5);
  const std::string last = std::to_string(o.s.clustering.level.back().clusters);
  const std::string kini = std::to_string(request.levels.kini);
  const std::string kfin = std::to_string(request.levels.kfin);
  // The files are already committed here, so the levels from KINI down to the last one reached
  // stay on disk although the command fails.
  if (o.s.clustering.stop) {
    // The page of an early stop shows where and why it stopped.
    if (c.report) writeReport(outDir, c.cubePath, quiet);
    throw Error("the clustering stopped at " + std::to_string(o.s.clustering.stop->level) +
                " clusters, above KFIN: " + o.stopReason() + "; levels " + kini + " to " + last +
                " written to " + where + "; the " + last + " bands of level " + last + ": " + list);
  }
  // Weak bands chosen are named on the last line too.
  std::string weak;
  for (int k : o.weakChosen()) weak += (weak.empty() ? "" : ", ") + o.label(k).substr(5);
  if (!weak.empty()) weak = "; weak (little signal): " + weak;
  if (!quiet)
    std::printf("corvane-cube: levels %s to %s written to %s; the %s bands of level %s: %s%s\n",
                kini.c_str(), kfin.c_str(), where.c_str(), kfin.c_str(), kfin.c_str(), list.c_str(),
                weak.c_str());
  // The result is ignored: a missing page does not fail a selection already written.
  if (c.report) writeReport(outDir, c.cubePath, quiet);
}

}  // namespace cube
