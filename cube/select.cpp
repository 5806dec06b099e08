/*
 * Carries out one selection run from start to finish. runSelect checks the request, reads the kept
 * bands into one 8-bit block, drops noisy ones, clusters the rest and writes the run folder by way
 * of a staging folder, with the report last. The RunOutcome `o` is filled in along the way, so the
 * steps depend on their order: statistics before the noise screen, the screen before the
 * clustering, and statuses and file names before the record.
 */
#include "cube/select.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/corvane.h"
#include "cube/cube.h"
#include "cube/errors.h"
#include "cube/npy.h"
#include "cube/progress.h"
#include "cube/quantize.h"
#include "cube/record.h"
#include "cube/report.h"
#include "cube/run_folder.h"
#include "cube/split.h"
#include "cube/staging.h"
#include "cube/subset.h"
#include "cube/text.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

bool allDigits(const std::string &text) {
  // Nine digits at most keep std::stoi within a 32-bit int; signs and spaces are refused as well.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The record's facts of the run and of the cube; runRecord adds the rest.
RunRecord baseRecord(const SelectRequest &r, const Cube &cube, const QuantizedBands &q,
                     const std::string &fingerprint) {
  RunRecord rec;
  rec.version = CORVANE_VERSION;
  rec.date = isoTime(std::time(nullptr));
  rec.commandLine = r.commandLine;
  rec.cube.path = r.cubePath;
  rec.cube.dataFile = cube.path();
  struct stat st {};
  // When the file cannot be examined, its size and time are not filled in and the run goes on.
  if (::stat(cube.path().c_str(), &st) == 0) {
    rec.cube.bytes = static_cast<std::uint64_t>(st.st_size);
    rec.cube.modified = isoTime(st.st_mtime);
  }
  rec.cube.width = cube.width();
  rec.cube.height = cube.height();
  rec.cube.bands = cube.bandCount();
  rec.cube.dataType = GDALGetDataTypeName(cube.type());
  rec.cube.interleave = interleaveOf(cube);
  rec.cube.fingerprint = fingerprint;
  // runSelect has already checked these texts, so the conversions cannot throw.
  rec.method = std::stoi(r.method);
  rec.kini = std::stoi(r.kini);
  rec.kfin = std::stoi(r.kfin);
  rec.scaling = scalingText(r.split.scaling);
  rec.exclusions = r.split.excludeTexts;
  rec.nodata = r.split.nodata;
  rec.validPixels = q.validPixels;
  return rec;
}

}  // namespace

fs::path defaultSelectFolder(const std::string &cubePath) {
  // stem() drops the folders too: /data/scene.tif gives scene-selection, relative to the current
  // folder.
  return fs::path(cubePath).stem().string() + "-selection";
}

void runSelect(const SelectRequest &r) {
  if (r.method != "1" && r.method != "2")
    throw UsageError("METHOD must be 1 (mutual information) or 2 (histogram divergence), not '" +
                     r.method + "'");
  if (!allDigits(r.kini) || !allDigits(r.kfin))
    throw UsageError("KINI and KFIN must be numbers, not '" + r.kini + "' and '" + r.kfin + "'");
  const int kini = std::stoi(r.kini), kfin = std::stoi(r.kfin);
  if (kfin < 1 || kini < kfin) throw UsageError("want 1 <= KFIN <= KINI");

  const Cube cube = Cube::open(r.cubePath);
  RunOutcome o;
  o.plan = planSplit(cube, r.split);
  o.takeKeptFromPlan();
  const int n = static_cast<int>(o.kept.size());
  if (kini >= n)
    throw Error("KINI (" + r.kini + ") must be smaller than the number of kept bands (" +
                std::to_string(n) + ")");

  const fs::path outDir = r.outDir.empty() ? defaultSelectFolder(r.cubePath) : r.outDir;
  // Checked before the bands are quantized, so that a refusal comes ahead of the long work.
  if (!r.force) refuseToOverwrite(outDir, matchingFiles(outDir, isSelectOutput));
  StagedOutput staged(outDir, r.force);

  // The kept bands, 8-bit, over the pixels valid in all of them.
  Fingerprint fingerprint(cube.bandCount(), cube.height());
  QuantizedBands q;
  {
    // In band rows, as many as the reads take.
    std::optional<Progress> reading;
    // The total is known only at the first call, so the display starts there; the enclosing block
    // ends it before the messages below are printed.
    q = quantizeKept(cube, o.plan, r.split.scaling, fingerprint,
                     [&](std::int64_t done, std::int64_t total) {
                       if (!reading) reading.emplace("reading the cube", total, r.progress);
                       reading->update(done);
                     });
  }
  if (q.validPixels == 0)
    throw Error(r.cubePath + ": no pixel is valid (neither no data nor NaN) in every kept band");
  if (q.validPixels < q.pixels)
    std::fprintf(stderr,
                 "corvane-cube: %lld of %lld pixels hold data in every kept band; the others "
                 "take no part\n",
                 static_cast<long long>(q.validPixels), static_cast<long long>(q.pixels));
  // q.ranges and q.stats follow the order of `kept` as it is now. They go into the plan before
  // screenNoisyBands, which reads the statistics and may shorten `kept`.
  for (int k = 0; k < n; ++k) {
    SplitBand &b = o.plan.bands[static_cast<std::size_t>(o.kept[static_cast<std::size_t>(k)])];
    b.range = q.ranges[static_cast<std::size_t>(k)];
    b.stats = q.stats[static_cast<std::size_t>(k)];
  }

  std::vector<std::string> noisy;
  // These are rows inside q.block, which must stay untouched until the clustering is done.
  const std::vector<corvane::BandSamples> bands =
      screenNoisyBands(o, q.block.data(), q.validPixels, r.noise, noisy);
  for (const std::string &note : noisy) std::fprintf(stderr, "corvane-cube: %s\n", note.c_str());
  const int left = static_cast<int>(bands.size());
  // Checked a second time, because the screen may have taken bands away: with 100 kept and 10 of
  // them noisy, KINI may be 89 at most.
  if (kini >= left)
    throw Error("KINI (" + r.kini + ") must be smaller than the number of bands left (" +
                std::to_string(left) + " of " + std::to_string(n) + " kept; " +
                std::to_string(n - left) + " carry too little signal)");

  corvane::ScreenOptions screen;
  screen.keepConstant = r.keepConstant;
  screen.foldIdentical = !r.stopOnIdentical;
  corvane::SelectOptions options;
  options.fullTree = true;
  // Widened before the multiplication, so that it is done in 64 bits; 100 bands give 4950 pairs.
  const std::int64_t pairs = std::int64_t{left} * (left - 1) / 2;
  {
    Progress measuring("measuring band pairs", pairs, r.progress);
    // The core counts only the pairs of the bands it measures.
    options.run.progress = [&](std::int64_t done, std::int64_t total) {
      // Stretches the core's count to the total shown: if it measures 4005 pairs out of 4950, 801
      // done shows as 990. With nothing to measure the display goes straight to the end.
      measuring.update(total > 0 ? done * pairs / total : pairs);
      // False asks the core to stop, which comes back as Cancelled below.
      return !interrupted();
    };
    try {
      o.s = corvane::SelectScreened(
          bands,
          r.method == "1" ? corvane::Method::kMutualInformation : corvane::Method::kDivergence,
          {kini, kfin}, screen, options);
    } catch (const corvane::Cancelled &) {
      throw Interrupted();
    } catch (const corvane::Error &e) {
      throw Error(e.what());
    }
  }
  // From here on `bands` must not be read, since its rows lay in this block.
  q.block = {};
  // An early stop with no level reached leaves nothing worth writing.
  const auto &stop = o.s.clustering.stop;
  if (stop && o.s.clustering.level.empty())
    throw Error(
        "the clustering stopped at " + std::to_string(stop->level) + " clusters, before KINI: " +
        stopReason(o) + "; nothing written to " + (outDir / "").string() +
        (r.stopOnIdentical ? " (without --on-identical stop, identical bands are folded)" : ""));

  for (const std::string &note : markScreenedBands(o))
    std::fprintf(stderr, "corvane-cube: %s\n", note.c_str());

  if (!r.bandsDir.empty()) {
    SplitPlan files = o.plan;
    if (!r.force) refuseToOverwrite(r.bandsDir, matchingFiles(r.bandsDir, isBandFolderOutput));
    StagedOutput bandsStaged(r.bandsDir, r.force);
    writeSplit(cube, r.split, files, bandsStaged.staging());
    bandsStaged.commit(r.force, isBandFolderOutput);
  }
  // Must come before the record and the CSV files, which are made from this plan.
  for (int i : o.kept) {
    SplitBand &b = o.plan.bands[static_cast<std::size_t>(i)];
    b.file = r.bandsDir.empty() ? "" : bandFileName(b.info.number);
  }

  const RunRecord record = runRecord(o, baseRecord(r, cube, q, fingerprint.value()));
  const std::string note = writeRunFiles(o, record, staged.staging(), !r.bandsDir.empty());
  if (!note.empty()) std::fprintf(stderr, "corvane-cube: %s\n", note.c_str());
  // Commits before the report, whose child process is given outDir and not the staging folder.
  staged.commit(r.force, isSelectOutput);

  // The selection of the last level, in band order.
  std::string list;
  // Drops the leading "band ", five characters: "band 12 (552.1 nm)" becomes "12 (552.1 nm)".
  for (int k : o.lastLevel()) list += (list.empty() ? "" : ", ") + o.label(k).substr(5);
  const std::string lastLevel = std::to_string(o.s.clustering.level.back().clusters);
  // The page of an early stop shows where and why it stopped.
  if (stop && r.report) writeReport(outDir, r.cubePath);
  // An early stop is an error even though the levels reached have been written and stay in place.
  if (stop)
    throw Error(
        "the clustering stopped at " + std::to_string(stop->level) +
        " clusters, above KFIN: " + stopReason(o) + "; levels " + r.kini + " to " + lastLevel +
        " written to " + (outDir / "").string() + "; the " + lastLevel + " bands of level " +
        lastLevel + ": " + list +
        (r.stopOnIdentical ? " (without --on-identical stop, identical bands are folded)" : ""));
  std::printf("corvane-cube: levels %s to %s written to %s; the %s bands of level %s: %s\n",
              r.kini.c_str(), r.kfin.c_str(), (outDir / "").c_str(), r.kfin.c_str(), r.kfin.c_str(),
              list.c_str());
  // The result is ignored: a failed report prints its reason but does not fail the run.
  if (r.report) writeReport(outDir, r.cubePath);
}

}  // namespace cube
