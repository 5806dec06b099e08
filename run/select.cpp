// The selection run: plan, quantise, screen, measure, cluster, record.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "run/corvane_run.h"
#include "run/plan.h"
#include "run/quantize.h"
#include "run/record.h"
#include "run/screens.h"
#include "run/text.h"

namespace corvane::run {
namespace {

std::size_t at(int k) { return static_cast<std::size_t>(k); }

std::string numberText(double v) { return formatNumber(v); }

void checkLevels(Levels levels, const Names &names) {
  const std::string kfin = std::to_string(levels.kfin), kini = std::to_string(levels.kini);
  if (names.kini == names.kfin) {
    if (levels.kfin < 1) throw InvalidInput(names.kfin + " must be 1 or more, not " + kfin);
    return;
  }
  if (levels.kfin < 1 || levels.kini < levels.kfin)
    throw InvalidInput("want 1 <= " + names.kfin + " <= " + names.kini + ", not " + names.kfin +
                       " " + kfin + " and " + names.kini + " " + kini);
}

// The record's clusters and stop, from the clustering.
void recordClusters(Outcome &o) {
  RunRecord &rec = o.record;
  rec.kini = o.s.levels.kini;
  rec.kfin = o.s.levels.kfin;
  rec.levels.clear();
  for (const Level &l : o.s.clustering.level) {
    RunRecord::Level level;
    level.level = l.clusters;
    const std::vector<int> rep = o.s.MembersOf(l.clusters);
    for (int r0 : l.representatives) {
      const int head = o.s.clustered[at(r0)];
      RunRecord::Cluster c;
      c.representative = o.number(head);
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
    if (stop->reason == EarlyStop::Reason::kTooClose) {
      st.reason = "too close";
      st.first = o.number(o.s.clustered[at(stop->first)]);
      st.second = o.number(o.s.clustered[at(stop->second)]);
    } else {
      st.reason = "no distance left";
    }
    rec.stop = st;
  }
}

// The record of the run but for its clusters.
void recordRun(Outcome &o, const SampleSource &source, const Request &request,
               const std::string &fingerprint) {
  RunRecord &rec = o.record;
  rec.version = CORVANE_VERSION;
  rec.date = isoTime(std::time(nullptr));
  const SourceFacts facts = source.facts();
  rec.cube.path = facts.path;
  rec.cube.dataFile = facts.dataFile;
  rec.cube.bytes = facts.bytes;
  rec.cube.modified = facts.modified;
  rec.cube.width = source.width();
  rec.cube.height = source.height();
  rec.cube.bands = source.bandCount();
  rec.cube.dataType = facts.dataType;
  rec.cube.interleave = facts.interleave;
  rec.cube.fingerprint = fingerprint;
  rec.method = static_cast<int>(request.method);
  rec.scaling = ScalingText(request.scaling);
  rec.exclusions = request.exclude.texts;
  rec.nodata = request.nodata;
  rec.validPixels = o.validPixels;
  rec.unit = shortUnit(o.plan.unit);
  rec.bands.clear();
  for (const PlannedBand &b : o.plan.bands) {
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
  for (std::size_t k = 0; k < o.kept.size(); ++k)
    if (o.s.fate[k] == BandFate::kFolded)
      rec.bands[at(o.kept[k])].foldedInto = o.number(o.s.foldedInto[k]);
  rec.reRated.clear();
  for (const auto &[a, b] : o.s.reRated) rec.reRated.emplace_back(o.number(a), o.number(b));
  recordClusters(o);
}

std::int64_t pairsOf(std::int64_t n) { return n * (n - 1) / 2; }

}  // namespace

void CheckRequest(const Request &r) {
  const Names &names = r.names;
  if (r.method != Method::kMutualInformation && r.method != Method::kDivergence)
    throw InvalidInput(names.method +
                       " must be 1 (mutual information) or 2 (histogram divergence), not " +
                       std::to_string(static_cast<int>(r.method)));
  checkLevels(r.levels, names);
  if (r.scaling.mode == ScaleMode::kClip &&
      !(r.scaling.lowPercent >= 0 && r.scaling.lowPercent < r.scaling.highPercent &&
        r.scaling.highPercent <= 100))
    throw InvalidInput(names.scale + ": want clip percentiles 0 <= LOW < HIGH <= 100, not " +
                       numberText(r.scaling.lowPercent) + " and " +
                       numberText(r.scaling.highPercent));
  if (!(r.noisy.minSnr >= 0))
    throw InvalidInput(names.screenNoisy + ": want a signal-to-noise ratio of 0 or more, not " +
                       numberText(r.noisy.minSnr));
  if (r.workers < 0)
    throw InvalidInput("workers must be 0 (one per core) or more, not " +
                       std::to_string(r.workers));
}

const BandInfo &Outcome::info(int keptIndex) const {
  return plan.bands[at(kept[at(keptIndex)])].info;
}

std::string Outcome::label(int keptIndex) const {
  return bandLabel(info(keptIndex), shortUnit(plan.unit), names.bands);
}

std::vector<int> Outcome::lastLevel() const {
  std::vector<int> chosen;
  if (s.clustering.level.empty()) return chosen;
  for (int rep : s.clustering.level.back().representatives) chosen.push_back(s.clustered[at(rep)]);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<int> Outcome::SelectedBands() const {
  std::vector<int> bands;
  for (int k : lastLevel()) bands.push_back(number(k));
  return bands;
}

std::string Outcome::stopReason() const {
  if (!s.clustering.stop) return "";
  const EarlyStop &stop = *s.clustering.stop;
  if (stop.reason == EarlyStop::Reason::kNoDistanceLeft)
    return "no distance left between the clusters is a number";
  return label(s.clustered[at(stop.first)]) + " and " + label(s.clustered[at(stop.second)]) +
         " are as good as identical (distance " + numberText(stop.distance) + ")";
}

Outcome Select(const SampleSource &source, const Request &request) {
  CheckRequest(request);
  const Names &names = request.names;
  Outcome o;
  o.names = names;
  const int width = source.width(), height = source.height(), all = source.bandCount();
  if (all < 2) throw InvalidInput("a selection needs 2 bands at least, not " + std::to_string(all));
  if (width < 1 || height < 1) throw InvalidInput("the cube holds no pixel");
  std::vector<BandInfo> bands = source.bands();
  if (static_cast<int>(bands.size()) != all)
    throw InvalidInput("the source describes " + std::to_string(bands.size()) +
                       " bands but holds " + std::to_string(all));
  ApplyNodata(bands, request.nodata);
  const SourceFacts facts = source.facts();
  const std::string sourceName = facts.path.empty() ? "the array" : facts.path;

  std::vector<std::string> warnings;
  o.plan = PlanBands(bands, source.unit(), request.exclude, sourceName, names, warnings);
  for (const std::string &w : warnings) o.notes.push_back({Note::Kind::kWarning, w});
  o.kept = KeptIndices(o.plan);
  const int n = static_cast<int>(o.kept.size());
  const int kini = request.levels.kini;
  if (kini >= n)
    throw InvalidInput(names.kini + " (" + std::to_string(kini) +
                       ") must be smaller than the number of kept bands (" + std::to_string(n) +
                       ")");

  // The kept bands, 8-bit, over the pixels valid in all of them.
  Fingerprint fingerprint(all, height);
  QuantizeOptions read;
  read.fingerprint = &fingerprint;
  read.cancel = request.cancel.flag();
  if (request.progress)
    read.progress = [&](std::int64_t done, std::int64_t total) {
      return request.progress(Phase::kReading, done, total);
    };
  QuantizedBands q = Quantize(source, o.plan, request.scaling, read);
  o.pixels = q.pixels;
  o.validPixels = q.validPixels;
  if (q.validPixels == 0)
    throw InvalidInput(sourceName +
                       ": no pixel is valid in every kept band (each holds no data, NaN or an "
                       "infinite value in one of them at least)");
  if (q.validPixels < q.pixels)
    o.notes.push_back(
        {Note::Kind::kInfo,
         std::to_string(q.validPixels) + " of " + std::to_string(q.pixels) +
             " pixels hold data in every kept band; the others take no part" +
             (q.notFinite > 0 ? " (" + std::to_string(q.notFinite) + " samples are NaN or infinite)"
                              : "")});
  for (int k = 0; k < n; ++k) {
    PlannedBand &b = o.plan.bands[at(o.kept[at(k)])];
    b.range = q.ranges[at(k)];
    b.stats = q.stats[at(k)];
  }

  // Constant bands first, then the noisy ones; copies are the core's.
  const std::vector<int> left = ScreenNoisy(o, NoisyRuleOf(request));
  const int leftCount = static_cast<int>(left.size());
  int constant = 0;
  if (!request.keepConstant)
    for (int k : left)
      if (IsConstant(*o.plan.bands[at(o.kept[at(k)])].stats)) ++constant;
  if (kini >= leftCount - constant) {
    std::string why;
    if (constant > 0) why = std::to_string(constant) + " constant";
    if (leftCount < n)
      why += (why.empty() ? "" : ", ") + std::to_string(n - leftCount) + " carry too little signal";
    throw InvalidInput(names.kini + " (" + std::to_string(kini) +
                       ") must be smaller than the number of bands left (" +
                       std::to_string(leftCount - constant) + " of " + std::to_string(n) +
                       " kept; " + why + ")");
  }
  std::vector<BandSamples> samples;
  for (int k : left)
    samples.push_back({q.block.data() + std::int64_t{k} * q.validPixels, q.validPixels});
  o.kept = KeptIndices(o.plan);

  ScreenOptions screen;
  screen.keepConstant = request.keepConstant;
  screen.foldIdentical = true;
  screen.kiniName = names.kini;
  SelectOptions options;
  options.run.workers = request.workers;
  options.run.cancel = request.cancel;
  // The core counts only the pairs of the bands it measures.
  const std::int64_t pairs = pairsOf(leftCount);
  if (request.progress)
    options.run.progress = [&](std::int64_t done, std::int64_t total) {
      return request.progress(Phase::kMeasuring, total > 0 ? done * pairs / total : pairs, pairs);
    };
  o.s = ScreenBands(samples, request.method, screen, options.run);
  samples.clear();
  q = {};
  // Told to stop where folding folds, the run stops before the clustering.
  if (request.onIdentical == OnIdentical::kStop) StopAtFolded(o);
  ClusterScreened(o.s, request.levels, screen, true, request.cancel);
  MarkScreened(o);
  // The run writes no band files; a front that does names them.
  for (PlannedBand &b : o.plan.bands) b.file.clear();
  const auto &stop = o.s.clustering.stop;
  // An early stop with no level reached leaves nothing worth writing.
  if (stop && o.s.clustering.level.empty())
    throw StoppedEarly("the clustering stopped at " + std::to_string(stop->level) +
                       " clusters, before " + names.kini + ": " + o.stopReason());
  recordRun(o, source, request, fingerprint.value());
  return o;
}

Outcome Recluster(const Outcome &from, Levels levels) {
  checkLevels(levels, from.names);
  const int K = from.s.distances.bands;
  if (levels.kini >= K)
    throw InvalidInput(from.names.kini + " (" + std::to_string(levels.kini) +
                       ") must be smaller than the number of bands clustered (" +
                       std::to_string(K) + ")");
  Outcome o = from;
  ClusterOptions options;
  options.fullTree = true;
  o.s.clustering = Cluster(from.s.distances, levels, options);
  o.s.levels = levels;
  recordClusters(o);
  return o;
}

}  // namespace corvane::run
