/*
 * Turns a finished selection into notes for the user, a record and the files of the run folder.
 * Three kinds of index meet here: a position among the clustered bands, which `o.s.clustered`
 * turns into a kept index, which `kept` turns into a place in plan.bands. The order of calls
 * matters: screenNoisyBands changes `kept` before the clustering, markScreenedBands reads the
 * clustering's outcome afterwards, and runRecord copies the statuses these two set.
 */
#include "cube/run_folder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "cube/errors.h"
#include "cube/npy.h"
#include "cube/text.h"

namespace fs = std::filesystem;

namespace cube {
namespace {

void writeText(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so a full disk shows up in the test below instead of passing
  // unnoticed in the destructor.
  out.close();
  if (!out) throw Error(path.string() + ": cannot write it");
}

std::size_t at(int k) { return static_cast<std::size_t>(k); }

std::string selectionCsv(const RunOutcome &o, bool bandFiles) {
  std::ostringstream csv;
  csv << csvLine({"level", "band", "wavelength", "file"});
  for (const corvane::Level &l : o.s.clustering.level)
    for (int rep : l.representatives) {
      // `rep` counts among the clustered bands: with clustered = {0, 2, 5}, rep 1 is kept band 2,
      // whose number then comes from the plan.
      const int k = o.s.clustered[at(rep)];
      csv << csvLine({std::to_string(l.clusters), std::to_string(o.number(k)),
                      formatNumber(o.info(k).wavelength),
                      bandFiles ? bandFileName(o.number(k)) : ""});
    }
  return csv.str();
}

// Every kept band (folded ones included) at every level, with the
// representative of its cluster.
std::string clustersCsv(const RunOutcome &o) {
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

}  // namespace

// Must run again whenever a `kept` flag in the plan changes, since info, number and label go
// through this list.
void RunOutcome::takeKeptFromPlan() {
  kept.clear();
  for (std::size_t i = 0; i < plan.bands.size(); ++i)
    if (plan.bands[i].kept) kept.push_back(static_cast<int>(i));
}

std::string RunOutcome::label(int keptIndex) const {
  return bandLabel(info(keptIndex), shortUnit(plan.unit));
}

std::vector<int> RunOutcome::lastLevel() const {
  std::vector<int> chosen;
  if (s.clustering.level.empty()) return chosen;
  for (int rep : s.clustering.level.back().representatives) chosen.push_back(s.clustered[at(rep)]);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// Judges the kept bands by their statistics, which the caller must have put into the plan first.
// Row k of `block` belongs to o.kept[k] as it stands on entry; on return `kept` is rebuilt, and
// entry j of the result belongs to the new o.kept[j].
std::vector<corvane::BandSamples> screenNoisyBands(RunOutcome &o, const std::uint8_t *block,
                                                   std::int64_t pixels, const NoiseScreen &screen,
                                                   std::vector<std::string> &notes,
                                                   std::string *stoodBack) {
  std::vector<corvane::BandSamples> left;
  NoiseScreen use = screen;
  if (use.on && use.automatic) {
    std::vector<double> ratios;
    // NaN ratios are left out because nth_element needs values that can be ordered.
    for (int i : o.kept)
      if (const auto &st = o.plan.bands[at(i)].stats; st && !std::isnan(st->snr))
        ratios.push_back(st->snr);
    if (!ratios.empty()) {
      std::nth_element(ratios.begin(),
                       ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2),
                       ratios.end());
      // For an even count this is the upper of the two middle values: of 2, 4, 7 and 9 it is 7.
      // With minSnr 3 the screen stands back below 6, so here it stays on.
      const double median = ratios[ratios.size() / 2];
      if (median < 2 * use.minSnr) {
        // This switches off the test of levels as well.
        use.on = false;
        if (stoodBack != nullptr)
          *stoodBack = ("most bands look like noise to the signal-to-noise estimate (median " +
                        formatNumber(std::round(median * 100) / 100) +
                        "), as a scene without spatial structure does; no band is left out for low "
                        "signal (--screen-noisy does it anyway)");
      }
    }
  }
  for (std::size_t k = 0; k < o.kept.size(); ++k) {
    SplitBand &b = o.plan.bands[at(o.kept[k])];
    const BandStats *st = b.stats ? &*b.stats : nullptr;
    std::string why;
    // Too few levels is tested first and names the reason when both tests fail. A band without
    // statistics stays, and so does one with a NaN ratio if it has enough levels, since the
    // comparison is then false.
    if (use.on && st != nullptr && st->levels < use.minLevels)
      why = std::to_string(st->levels) + " levels";
    else if (use.on && st != nullptr && st->snr < use.minSnr)
      why = "SNR " + formatNumber(std::round(st->snr * 100) / 100);
    if (why.empty()) {
      left.push_back({block + static_cast<std::int64_t>(k) * pixels, pixels});
      continue;
    }
    b.kept = false;
    b.file.clear();
    b.status = "excluded: low signal (" + why + ")";
    notes.push_back(bandLabel(b.info, shortUnit(o.plan.unit)) + " carries too little signal (" +
                    why + "); left out");
  }
  // `kept` may change only now: the loop above used its old order to find the rows.
  o.takeKeptFromPlan();
  return left;
}

// Reads o.s by kept index, so `kept` must be the list the selection was made from. The `kept`
// flags stay as they are; in the plan only statuses change.
std::vector<std::string> markScreenedBands(RunOutcome &o) {
  std::vector<std::string> notes;
  for (int k = 0; k < static_cast<int>(o.kept.size()); ++k) {
    SplitBand &b = o.plan.bands[at(o.kept[at(k)])];
    const corvane::BandFate fate = o.s.fate[at(k)];
    if (fate == corvane::BandFate::kConstant) {
      b.status = "excluded: constant";
      notes.push_back(o.label(k) + " is constant over the valid pixels; left out");
    } else if (fate == corvane::BandFate::kFolded) {
      const int into = o.s.foldedInto[at(k)];
      b.status = "folded into band " + std::to_string(o.number(into));
      notes.push_back(o.label(k) +
                      (o.s.method == corvane::Method::kDivergence ? " has the same histogram as "
                                                                  : " is identical to ") +
                      o.label(into) + "; folded into it");
    }
  }
  if (!o.s.reRated.empty()) {
    std::string pairs;
    for (std::size_t i = 0; i < o.s.reRated.size() && i < 5; ++i)
      pairs += (i > 0 ? ", " : "") + std::to_string(o.number(o.s.reRated[i].first)) + "-" +
               std::to_string(o.number(o.s.reRated[i].second));
    const char *why = o.s.method == corvane::Method::kDivergence
                          ? "agree on every grey level they share but differ elsewhere"
                          : "share no information that the binned entropies can see (a mutual "
                            "information below 0)";
    notes.push_back(std::to_string(o.s.reRated.size()) + " band pairs " + why +
                    "; rated as far apart as any (" + pairs +
                    (o.s.reRated.size() > 5 ? ", ..." : "") + ")");
  }
  return notes;
}

std::string stopReason(const RunOutcome &o) {
  // The caller must have checked that there is a stop.
  const corvane::EarlyStop &stop = *o.s.clustering.stop;
  if (stop.reason == corvane::EarlyStop::Reason::kNoDistanceLeft)
    return "no distance left between the clusters is a number";
  const int a = o.s.clustered[at(stop.first)];
  const int b = o.s.clustered[at(stop.second)];
  return o.label(a) + " and " + o.label(b) + " are as good as identical (distance " +
         formatNumber(stop.distance) + ")";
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

std::string isoTime(std::time_t t) {
  char text[32];
  std::tm utc{};
  gmtime_r(&t, &utc);
  // A date with a four-digit year takes 20 characters and the closing zero, well inside the 32.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// `rec` is a copy of the caller's base. The lists filled in here are emptied first, so a base that
// already holds some does not end up with doubles.
RunRecord runRecord(const RunOutcome &o, RunRecord rec) {
  rec.unit = shortUnit(o.plan.unit);
  rec.bands.clear();
  for (const SplitBand &b : o.plan.bands) {
    RunRecord::Band band;
    band.number = b.info.number;
    band.wavelength = b.info.wavelength;
    band.status = b.status;
    if (b.stats) {
      band.snr = b.stats->snr;
      band.levels = b.stats->levels;
    }
    rec.bands.push_back(band);
  }
  // rec.bands has one entry per band of the plan, in the same order, so a place taken from `kept`
  // fits both.
  for (std::size_t k = 0; k < o.kept.size(); ++k)
    if (o.s.fate[k] == corvane::BandFate::kFolded)
      rec.bands[at(o.kept[k])].foldedInto = o.number(o.s.foldedInto[k]);
  rec.levels.clear();
  for (const corvane::Level &l : o.s.clustering.level) {
    RunRecord::Level level;
    level.level = l.clusters;
    const std::vector<int> rep = o.s.MembersOf(l.clusters);
    for (int r0 : l.representatives) {
      const int head = o.s.clustered[at(r0)];
      RunRecord::Cluster c;
      c.representative = o.number(head);
      // Scans the kept bands once per cluster, so the members come out in the order of `kept`.
      for (std::size_t k = 0; k < rep.size(); ++k)
        if (rep[k] == head) c.members.push_back(o.number(static_cast<int>(k)));
      level.clusters.push_back(c);
    }
    rec.levels.push_back(level);
  }
  rec.stop.reset();
  if (const auto &stop = o.s.clustering.stop) {
    RunRecord::Stop st;
    st.level = stop->level;
    st.distance = stop->distance;
    // Only this reason fills in a pair of bands; the two are positions among the clustered bands.
    if (stop->reason == corvane::EarlyStop::Reason::kTooClose) {
      st.reason = "too close";
      st.first = o.number(o.s.clustered[at(stop->first)]);
      st.second = o.number(o.s.clustered[at(stop->second)]);
    } else {
      st.reason = "no distance left";
    }
    rec.stop = st;
  }
  rec.reRated.clear();
  for (const auto &[a, b] : o.s.reRated) rec.reRated.emplace_back(o.number(a), o.number(b));
  return rec;
}

std::string writeRunFiles(const RunOutcome &o, const RunRecord &record, const fs::path &dir,
                          bool bandFiles) {
  writeBandsCsv(o.plan, dir / "bands.csv");
  writeSpectrumCsv(o.plan, dir / "spectrum.csv");
  writeText(dir / "selection.csv", selectionCsv(o, bandFiles));
  writeText(dir / "clusters.csv", clustersCsv(o));
  const int K = o.s.distances.bands;
  writeNpy(dir / "distances.npy", o.s.distances.matrix.data(), static_cast<std::size_t>(K),
           static_cast<std::size_t>(K));
  std::string note;
  // Only a whole tree is a linkage SciPy takes.
  if (o.s.clustering.TreeComplete()) {
    const auto Z = corvane::Linkage(o.s.clustering);
    writeNpy(dir / "linkage.npy", Z.empty() ? nullptr : Z.data()->data(), Z.size(), 4);
  } else {
    // Each merge takes away one cluster: 10 bands and 7 merges leave 3.
    note = "no linkage.npy: the merge tree ends at " +
           std::to_string(K - static_cast<int>(o.s.clustering.merges.size())) +
           " clusters, where no distance left between them is a number";
  }
  writeRunRecord(record, dir / "selection.json");
  return note;
}

// runSelect uses this both to find what would be overwritten and when it commits, so a file added
// to writeRunFiles needs a name that is accepted here.
bool isSelectOutput(const std::string &name) {
  return isBandFolderOutput(name) || name == "clusters.csv" || name == "distances.npy" ||
         name == "linkage.npy" || name == "selection.json" || name == "spectrum.csv";
}

}  // namespace cube
