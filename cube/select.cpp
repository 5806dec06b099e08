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
#include "cube/split.h"
#include "cube/staging.h"
#include "cube/text.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

bool allDigits(const std::string &text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string isoTime(std::time_t t) {
  char text[32];
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string interleaveOf(const Cube &cube) {
  const char *i = cube.dataset().GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
  if (i == nullptr) return "";
  const std::string v = i;
  if (cube.driver() == "ENVI") {
    if (v == "BAND") return "BSQ";
    if (v == "LINE") return "BIL";
    if (v == "PIXEL") return "BIP";
  }
  return v;
}

std::string scalingText(const Scaling &s) {
  switch (s.mode) {
    case ScaleMode::kBand:
      return "band";
    case ScaleMode::kGlobal:
      return "global";
    case ScaleMode::kClip:
      return "clip:" + formatNumber(s.lowPercent) + "-" + formatNumber(s.highPercent);
  }
  return "";
}

void writeText(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw Error(path.string() + ": cannot write it");
}

// What the run learned, by cube band.
struct Outcome {
  const SplitPlan *plan = nullptr;
  std::vector<const SplitBand *> kept;  // the kept bands, in order
  corvane::ScreenedSelection s;
  std::string unit;

  const BandInfo &info(int keptIndex) const {
    return kept[static_cast<std::size_t>(keptIndex)]->info;
  }
  int number(int keptIndex) const { return info(keptIndex).number; }
  std::string label(int keptIndex) const { return bandLabel(info(keptIndex), unit); }
};

std::string selectionCsv(const Outcome &o, const std::string &bandFiles) {
  std::ostringstream csv;
  csv << csvLine({"level", "band", "wavelength", "file"});
  for (const corvane::Level &l : o.s.clustering.level)
    for (int rep : l.representatives) {
      const int k = o.s.clustered[static_cast<std::size_t>(rep)];
      csv << csvLine({std::to_string(l.clusters), std::to_string(o.number(k)),
                      formatNumber(o.info(k).wavelength),
                      bandFiles.empty() ? "" : bandFileName(o.number(k))});
    }
  return csv.str();
}

// Every kept band (folded ones included) at every level, with the
// representative of its cluster.
std::string clustersCsv(const Outcome &o) {
  std::ostringstream csv;
  csv << csvLine({"level", "band", "representative", "wavelength"});
  for (const corvane::Level &l : o.s.clustering.level) {
    const std::vector<int> rep = o.s.MembersOf(l.clusters);
    for (std::size_t k = 0; k < rep.size(); ++k)
      if (rep[k] >= 0)
        csv << csvLine({std::to_string(l.clusters), std::to_string(o.number(static_cast<int>(k))),
                        std::to_string(o.number(rep[k])),
                        formatNumber(o.info(static_cast<int>(k)).wavelength)});
  }
  return csv.str();
}

RunRecord runRecord(const SelectRequest &r, const Cube &cube, const Outcome &o,
                    const QuantizedBands &q, const std::string &fingerprint) {
  RunRecord rec;
  rec.version = CORVANE_VERSION;
  rec.date = isoTime(std::time(nullptr));
  rec.commandLine = r.commandLine;
  rec.cube.path = r.cubePath;
  rec.cube.dataFile = cube.path();
  struct stat st {};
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
  rec.method = std::stoi(r.method);
  rec.kini = std::stoi(r.kini);
  rec.kfin = std::stoi(r.kfin);
  rec.scaling = scalingText(r.split.scaling);
  rec.exclusions = r.split.excludeTexts;
  rec.nodata = r.split.nodata;
  rec.validPixels = q.validPixels;
  rec.unit = o.unit;
  for (const SplitBand &b : o.plan->bands) {
    RunRecord::Band band;
    band.number = b.info.number;
    band.wavelength = b.info.wavelength;
    band.status = b.status;
    rec.bands.push_back(band);
  }
  for (std::size_t k = 0; k < o.kept.size(); ++k)
    if (o.s.fate[k] == corvane::BandFate::kFolded)
      rec.bands[static_cast<std::size_t>(o.number(static_cast<int>(k)) - 1)].foldedInto =
          o.number(o.s.foldedInto[k]);
  for (const corvane::Level &l : o.s.clustering.level) {
    RunRecord::Level level;
    level.level = l.clusters;
    const std::vector<int> rep = o.s.MembersOf(l.clusters);
    for (int r0 : l.representatives) {
      const int head = o.s.clustered[static_cast<std::size_t>(r0)];
      RunRecord::Cluster c;
      c.representative = o.number(head);
      for (std::size_t k = 0; k < rep.size(); ++k)
        if (rep[k] == head) c.members.push_back(o.number(static_cast<int>(k)));
      level.clusters.push_back(c);
    }
    rec.levels.push_back(level);
  }
  if (const auto &stop = o.s.clustering.stop) {
    RunRecord::Stop st;
    st.level = stop->level;
    st.distance = stop->distance;
    if (stop->reason == corvane::EarlyStop::Reason::kTooClose) {
      st.reason = "too close";
      st.first = o.number(o.s.clustered[static_cast<std::size_t>(stop->first)]);
      st.second = o.number(o.s.clustered[static_cast<std::size_t>(stop->second)]);
    } else {
      st.reason = "no distance left";
    }
    rec.stop = st;
  }
  for (const auto &[a, b] : o.s.reRated) rec.reRated.emplace_back(o.number(a), o.number(b));
  return rec;
}

// Why the clustering stopped above KFIN, by band.
std::string stopReason(const Outcome &o) {
  const corvane::EarlyStop &stop = *o.s.clustering.stop;
  if (stop.reason == corvane::EarlyStop::Reason::kNoDistanceLeft)
    return "no distance left between the clusters is a number";
  const int a = o.s.clustered[static_cast<std::size_t>(stop.first)];
  const int b = o.s.clustered[static_cast<std::size_t>(stop.second)];
  return o.label(a) + " and " + o.label(b) + " are as good as identical (distance " +
         formatNumber(stop.distance) + ")";
}

}  // namespace

fs::path defaultSelectFolder(const std::string &cubePath) {
  return fs::path(cubePath).stem().string() + "-selection";
}

bool isSelectOutput(const std::string &name) {
  return isBandFolderOutput(name) || name == "clusters.csv" || name == "distances.npy" ||
         name == "linkage.npy" || name == "selection.json";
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
  SplitPlan plan = planSplit(cube, r.split);
  std::vector<SplitBand *> keptBands;
  for (SplitBand &b : plan.bands)
    if (b.kept) keptBands.push_back(&b);
  const int n = static_cast<int>(keptBands.size());
  if (kini >= n)
    throw Error("KINI (" + r.kini + ") must be smaller than the number of kept bands (" +
                std::to_string(n) + ")");

  const fs::path outDir = r.outDir.empty() ? defaultSelectFolder(r.cubePath) : r.outDir;
  if (!r.force) refuseToOverwrite(outDir, matchingFiles(outDir, isSelectOutput));
  StagedOutput staged(outDir, r.force);

  // The kept bands, 8-bit, over the pixels valid in all of them.
  Fingerprint fingerprint(cube.bandCount(), cube.height());
  QuantizedBands q;
  {
    // In band rows, as many as the reads take.
    std::optional<Progress> reading;
    q = quantizeKept(cube, plan, r.split.scaling, fingerprint,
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
  for (int k = 0; k < n; ++k)
    keptBands[static_cast<std::size_t>(k)]->range = q.ranges[static_cast<std::size_t>(k)];

  Outcome o;
  o.plan = &plan;
  o.unit = shortUnit(plan.unit);
  for (const SplitBand *b : keptBands) o.kept.push_back(b);
  corvane::ScreenOptions screen;
  screen.keepConstant = r.keepConstant;
  screen.foldIdentical = !r.stopOnIdentical;
  corvane::SelectOptions options;
  options.fullTree = true;
  const std::int64_t pairs = std::int64_t{n} * (n - 1) / 2;
  {
    Progress measuring("measuring band pairs", pairs, r.progress);
    // The core counts only the pairs of the bands it measures.
    options.run.progress = [&](std::int64_t done, std::int64_t total) {
      measuring.update(total > 0 ? done * pairs / total : pairs);
      return !interrupted();
    };
    try {
      o.s = corvane::SelectScreened(
          corvane::ContiguousBands(q.block.data(), n, q.validPixels),
          r.method == "1" ? corvane::Method::kMutualInformation : corvane::Method::kDivergence,
          {kini, kfin}, screen, options);
    } catch (const corvane::Cancelled &) {
      throw Interrupted();
    } catch (const corvane::Error &e) {
      throw Error(e.what());
    }
  }
  q.block = {};
  // An early stop with no level reached leaves nothing worth writing.
  const auto &stop = o.s.clustering.stop;
  if (stop && o.s.clustering.level.empty())
    throw Error(
        "the clustering stopped at " + std::to_string(stop->level) + " clusters, before KINI: " +
        stopReason(o) + "; nothing written to " + (outDir / "").string() +
        (r.stopOnIdentical ? " (without --on-identical stop, identical bands are folded)" : ""));

  // Statuses of the bands the screening left out.
  for (int k = 0; k < n; ++k) {
    SplitBand &b = *keptBands[static_cast<std::size_t>(k)];
    const corvane::BandFate fate = o.s.fate[static_cast<std::size_t>(k)];
    if (fate == corvane::BandFate::kConstant) {
      b.status = "excluded: constant";
      std::fprintf(stderr, "corvane-cube: %s is constant over the valid pixels; left out\n",
                   o.label(k).c_str());
    } else if (fate == corvane::BandFate::kFolded) {
      const int into = o.s.foldedInto[static_cast<std::size_t>(k)];
      b.status = "folded into band " + std::to_string(o.number(into));
      std::fprintf(stderr, "corvane-cube: %s %s %s; folded into it\n", o.label(k).c_str(),
                   o.s.method == corvane::Method::kDivergence ? "has the same histogram as"
                                                              : "is identical to",
                   o.label(into).c_str());
    }
  }
  if (!o.s.reRated.empty()) {
    std::string pairsText;
    for (std::size_t i = 0; i < o.s.reRated.size() && i < 5; ++i)
      pairsText += (i > 0 ? ", " : "") + std::to_string(o.number(o.s.reRated[i].first)) + "-" +
                   std::to_string(o.number(o.s.reRated[i].second));
    const char *why = o.s.method == corvane::Method::kDivergence
                          ? "agree on every grey level they share but differ elsewhere"
                          : "share no information that the binned entropies can see (a mutual "
                            "information below 0)";
    std::fprintf(stderr, "corvane-cube: %zu band pairs %s; rated as far apart as any (%s%s)\n",
                 o.s.reRated.size(), why, pairsText.c_str(), o.s.reRated.size() > 5 ? ", ..." : "");
  }

  if (!r.bandsDir.empty()) {
    SplitPlan files = plan;
    if (!r.force) refuseToOverwrite(r.bandsDir, matchingFiles(r.bandsDir, isBandFolderOutput));
    StagedOutput bandsStaged(r.bandsDir, r.force);
    writeSplit(cube, r.split, files, bandsStaged.staging());
    bandsStaged.commit(r.force, isBandFolderOutput);
    for (SplitBand *b : keptBands) b->file = bandFileName(b->info.number);
  } else {
    for (SplitBand *b : keptBands) b->file.clear();
  }

  const fs::path dir = staged.staging();
  writeBandsCsv(plan, dir / "bands.csv");
  writeText(dir / "selection.csv", selectionCsv(o, r.bandsDir.string()));
  writeText(dir / "clusters.csv", clustersCsv(o));
  const int K = o.s.distances.bands;
  writeNpy(dir / "distances.npy", o.s.distances.matrix.data(), static_cast<std::size_t>(K),
           static_cast<std::size_t>(K));
  // Only a whole tree is a linkage SciPy takes.
  if (o.s.clustering.TreeComplete()) {
    const auto Z = corvane::Linkage(o.s.clustering);
    writeNpy(dir / "linkage.npy", Z.empty() ? nullptr : Z.data()->data(), Z.size(), 4);
  } else {
    std::fprintf(stderr,
                 "corvane-cube: no linkage.npy: the merge tree ends at %d clusters, where no "
                 "distance left between them is a number\n",
                 K - static_cast<int>(o.s.clustering.merges.size()));
  }
  writeRunRecord(runRecord(r, cube, o, q, fingerprint.value()), dir / "selection.json");
  staged.commit(r.force, isSelectOutput);

  // The selection of the last level, in band order.
  const corvane::Level &last = o.s.clustering.level.back();
  std::vector<int> chosen;
  for (int rep : last.representatives)
    chosen.push_back(o.s.clustered[static_cast<std::size_t>(rep)]);
  std::sort(chosen.begin(), chosen.end());
  std::string list;
  for (int k : chosen) list += (list.empty() ? "" : ", ") + o.label(k).substr(5);
  const std::string lastLevel = std::to_string(last.clusters);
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
}

}  // namespace cube
