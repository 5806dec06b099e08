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

// Equal names mean that the front offers a single level; only kfin is checked then, and the
// message names no pair.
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
  // Three kinds of index meet here: a position in the clustering (r0), a position in o.kept (head
  // and k) and the band number that goes into the record. clustered leads from the first to the
  // second, number() from the second to the third. The lists are cleared first because Rebuild and
  // Recluster run this over an outcome that already has a record.
  RunRecord &rec = o.record;
  rec.kini = o.s.levels.kini;
  rec.kfin = o.s.levels.kfin;
  rec.levels.clear();
  for (const Level &l : o.s.clustering.level) {
    RunRecord::Level level;
    level.level = l.clusters;
    // rep holds, by position in o.kept, the position of the band that represents it. With
    // clustered = {0, 2, 3}, r0 = 1 gives head 2, and the members are the k with rep[k] == 2.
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
  // Reset over the whole list, since bands outside o.kept are not visited below and could keep a
  // mark from an earlier record. Needs rec.bands to hold the plan's bands in plan order.
  for (RunRecord::Band &b : rec.bands) b.weak = false;
  for (std::size_t k = 0; k < o.kept.size(); ++k)
    if (o.weak(static_cast<int>(k))) rec.bands[at(o.kept[k])].weak = true;
  rec.weakChosen.clear();
  for (int k : o.weakChosen()) rec.weakChosen.push_back(o.number(k));
  rec.stop.reset();
  if (const auto &stop = o.s.clustering.stop) {
    RunRecord::Stop st;
    st.level = stop->level;
    st.distance = stop->distance;
    // Only a pair found too close has bands to name; in the other case first and second keep their
    // defaults.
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

// What a front knows of its source before reading it.
struct Described {
  // A live source (describe) and figures measured elsewhere (describedOf) are both brought to this
  // form, so planRun and recordRun need not tell them apart.
  int width = 0, height = 0, bands = 0;
  std::vector<BandInfo> info;
  std::string unit;
  SourceFacts facts;
  std::string name() const { return facts.path.empty() ? "the array" : facts.path; }
};

// The record of the run.
void recordRun(Outcome &o, const Described &d, const Request &request,
               const std::string &fingerprint) {
  // Runs after MarkScreened, whose statuses it copies, and after the clustering. Bands are
  // recorded in plan order, so an entry of o.kept is also an index into rec.bands; the fold marks
  // below and recordClusters rely on that.
  RunRecord &rec = o.record;
  rec.version = CORVANE_VERSION;
  rec.date = isoTime(std::time(nullptr));
  rec.cube.path = d.facts.path;
  rec.cube.dataFile = d.facts.dataFile;
  rec.cube.bytes = d.facts.bytes;
  rec.cube.modified = d.facts.modified;
  rec.cube.width = d.width;
  rec.cube.height = d.height;
  rec.cube.bands = d.bands;
  rec.cube.dataType = d.facts.dataType;
  rec.cube.interleave = d.facts.interleave;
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
  // Folds are recorded by band number. Numbers start at 1, so Rebuild can read 0 as not folded.
  for (std::size_t k = 0; k < o.kept.size(); ++k)
    if (o.s.fate[k] == BandFate::kFolded)
      rec.bands[at(o.kept[k])].foldedInto = o.number(o.s.foldedInto[k]);
  rec.reRated.clear();
  for (const auto &[a, b] : o.s.reRated) rec.reRated.emplace_back(o.number(a), o.number(b));
  rec.spread = o.steered.spread;
  rec.weakBelow = o.steered.weakBelow;
  rec.weakLeftOut = o.steered.weakLeftOut;
  rec.jointShare = o.steered.jointShare;
  // Comes last because it sets weak marks in rec.bands, which must be filled by then.
  recordClusters(o);
}

// Five bands give 10 pairs. In 32 bits the product would overflow from 46342 bands on.
std::int64_t pairsOf(std::int64_t n) { return n * (n - 1) / 2; }

}  // namespace

// Writes zeros rather than clearing the options, because DecideSteering fills an empty option with
// a default. Weak bands can still be reported afterwards, but they may represent clusters.
void ClusterPlainly(Request &r) {
  r.noisy.mode = NoisyScreen::Mode::kOff;
  r.steering.spread = 0;
  r.steering.weakSnr = 0;
  r.steering.jointShare = 0;
}

// Checks what can be judged without the source; planRun compares kini with the bands later. The
// number ranges are written as the negation of what is wanted, so that NaN, which fails such
// comparisons, is refused as well.
void CheckRequest(const Request &r) {
  const Names &names = r.names;
  if (r.method != Method::kMutualInformation && r.method != Method::kDivergence)
    throw InvalidInput(names.method +
                       " must be 1 (mutual information) or 2 (histogram divergence), not " +
                       std::to_string(static_cast<int>(r.method)));
  checkLevels(r.levels, names);
  // LOW must be strictly below HIGH, as equal percentiles would give a range of zero width, which
  // scales to 0 throughout. In other modes the percentiles are not looked at.
  if (r.scaling.mode == ScaleMode::kClip &&
      !(r.scaling.lowPercent >= 0 && r.scaling.lowPercent < r.scaling.highPercent &&
        r.scaling.highPercent <= 100))
    throw InvalidInput(names.scale + ": want clip percentiles 0 <= LOW < HIGH <= 100, not " +
                       numberText(r.scaling.lowPercent) + " and " +
                       numberText(r.scaling.highPercent));
  if (!(r.noisy.minSnr >= 0))
    throw InvalidInput(names.screenNoisy + ": want a signal-to-noise ratio of 0 or more, not " +
                       numberText(r.noisy.minSnr));
  if (const auto &spread = r.steering.spread; spread && !(*spread >= 0 && std::isfinite(*spread)))
    throw InvalidInput(names.spread + ": want a weight of 0 or more, not " + numberText(*spread));
  if (const auto &share = r.steering.jointShare; share && !(*share >= 0 && *share <= 1))
    throw InvalidInput(names.jointShare + ": want a share from 0 to 1, not " + numberText(*share));
  if (const auto &weak = r.steering.weakSnr; weak && !(*weak >= 0))
    throw InvalidInput(names.weakSnr + ": want a signal-to-noise ratio of 0 or more, not " +
                       numberText(*weak));
  if (r.workers < 0)
    throw InvalidInput("workers must be 0 (one per core) or more, not " +
                       std::to_string(r.workers));
}

// Without weakBelow no band is weak, not even one of few levels, so clearing that limit switches
// the whole notion off. Constant bands are never weak. A NaN ratio fails the comparison, which
// leaves the level count to decide.
bool Outcome::weak(int keptIndex) const {
  const auto &st = plan.bands[at(kept[at(keptIndex)])].stats;
  if (!steered.weakBelow || !st || st->levels <= 1) return false;
  return st->snr < *steered.weakBelow || st->levels < kMinLevels;
}

std::vector<int> Outcome::weakChosen() const {
  std::vector<int> weakOnes;
  for (int k : lastLevel())
    if (weak(k)) weakOnes.push_back(k);
  return weakOnes;
}

// Reads weakBelow and the statistics without asking whether they exist, since weak() has found
// both for the bands in weakChosen(). Recluster searches the notes for this exact text to remove
// an outdated one, so it must depend on nothing but the outcome.
std::string Outcome::weakNote() const {
  const std::vector<int> chosen = weakChosen();
  if (chosen.empty()) return "";
  std::string list;
  for (int k : chosen) {
    const BandStats &st = *plan.bands[at(kept[at(k)])].stats;
    // A band that is both noisy and short of levels is listed with its ratio.
    const std::string why = st.snr < *steered.weakBelow
                                ? "SNR " + numberText(std::round(st.snr * 100) / 100)
                                : std::to_string(st.levels) + " levels";
    list += (list.empty() ? "" : ", ") + label(k) + " (" + why + ")";
  }
  const std::string level = std::to_string(s.clustering.level.back().clusters);
  std::string text = (chosen.size() == 1 ? "a band chosen at level " : "bands chosen at level ") +
                     level + (chosen.size() == 1 ? " is weak: " : " are weak: ") + list +
                     "; a band is weak below SNR " +
                     numberText(std::round(*steered.weakBelow * 100) / 100) + " or " +
                     std::to_string(kMinLevels) + " levels";
  text += steered.weakLeftOut ? " (too few bands are not weak to fill the level without it)"
                              : " (with " + names.weakSnr + " above 0 they represent no cluster)";
  return text;
}

const BandInfo &Outcome::info(int keptIndex) const {
  return plan.bands[at(kept[at(keptIndex)])].info;
}

std::string Outcome::label(int keptIndex) const {
  return bandLabel(info(keptIndex), shortUnit(plan.unit), names.bands);
}

// Takes the last level the clustering reached, which after an early stop need not be kfin. The
// result holds positions in o.kept, ascending, and is empty when no level was reached.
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

// The pair is given as positions in the clustering, hence the step through clustered before
// label(). It is read only when two clusters were too close.
std::string Outcome::stopReason() const {
  if (!s.clustering.stop) return "";
  const EarlyStop &stop = *s.clustering.stop;
  if (stop.reason == EarlyStop::Reason::kNoDistanceLeft)
    return "no distance left between the clusters is a number";
  return label(s.clustered[at(stop.first)]) + " and " + label(s.clustered[at(stop.second)]) +
         " are as good as identical (distance " + numberText(stop.distance) + ")";
}

namespace {

Described describe(const SampleSource &source) {
  Described d;
  d.width = source.width();
  d.height = source.height();
  d.bands = source.bandCount();
  d.info = source.bands();
  d.unit = source.unit();
  d.facts = source.facts();
  return d;
}

// The checks of the source and the plan of its bands.
void planRun(Outcome &o, const Described &d, const Request &request) {
  // Goes from the request alone to the shape of the source and then to the plan, since only the
  // plan tells how many bands are kept. Select has read no samples yet, so a kini that is too
  // large fails before the long work; bandsLeft compares it again once the screens have taken
  // their share.
  CheckRequest(request);
  const Names &names = request.names;
  o.names = names;
  if (d.bands < 2)
    throw InvalidInput("a selection needs 2 bands at least, not " + std::to_string(d.bands));
  if (d.width < 1 || d.height < 1) throw InvalidInput("the cube holds no pixel");
  if (static_cast<int>(d.info.size()) != d.bands)
    throw InvalidInput("the source describes " + std::to_string(d.info.size()) +
                       " bands but holds " + std::to_string(d.bands));
  std::vector<BandInfo> bands = d.info;
  ApplyNodata(bands, request.nodata);
  std::vector<std::string> warnings;
  o.plan = PlanBands(bands, d.unit, request.exclude, d.name(), names, warnings);
  for (const std::string &w : warnings) o.notes.push_back({Note::Kind::kWarning, w});
  o.kept = KeptIndices(o.plan);
  const int n = static_cast<int>(o.kept.size());
  // Strictly smaller: 10 kept bands allow a kini of 9 at most.
  if (request.levels.kini >= n)
    throw InvalidInput(names.kini + " (" + std::to_string(request.levels.kini) +
                       ") must be smaller than the number of kept bands (" + std::to_string(n) +
                       ")");
}

// What the reading of the kept bands found, by kept band.
struct Reading {
  // ranges and stats need one entry for each band in o.kept as it stands before the noisy screen;
  // takeReading finds them by that position.
  std::int64_t pixels = 0, validPixels = 0, notFinite = 0;
  std::vector<std::optional<Range>> ranges;
  std::vector<std::optional<BandStats>> stats;  // none where the front has none
};

void takeReading(Outcome &o, const Reading &r, const Described &d) {
  // Must run before bandsLeft, because the steering and the noisy screen read the statistics
  // stored here. They are kept with the plan's bands, so they stay with the right band when o.kept
  // is rebuilt and positions shift.
  o.pixels = r.pixels;
  o.validPixels = r.validPixels;
  if (r.validPixels == 0)
    throw InvalidInput(d.name() +
                       ": no pixel is valid in every kept band (each holds no data, NaN or an "
                       "infinite value in one of them at least)");
  if (r.validPixels < r.pixels)
    o.notes.push_back(
        {Note::Kind::kInfo,
         std::to_string(r.validPixels) + " of " + std::to_string(r.pixels) +
             " pixels hold data in every kept band; the others take no part" +
             (r.notFinite > 0 ? " (" + std::to_string(r.notFinite) + " samples are NaN or infinite)"
                              : "")});
  for (std::size_t k = 0; k < o.kept.size(); ++k) {
    PlannedBand &b = o.plan.bands[at(o.kept[k])];
    b.range = r.ranges[k];
    b.stats = r.stats[k];
  }
}

// The noisy screen after the constant one: the positions among the bands
// read of those left to measure, once kini is known to be below them. Where
// the front has no statistics, `constant(k)` tells the constant bands.
template <typename Constant>
std::vector<int> bandsLeft(Outcome &o, const Request &request, Constant &&constant) {
  // The steering is decided before ScreenNoisy, so that its median is over the bands read. left
  // holds positions in the old o.kept, by which callers find samples and measures. After the
  // rebuild at the end, entry a of left and entry a of o.kept are the same band: kept {0, 2, 3, 5}
  // without its position 1 gives left {0, 2, 3} and kept {0, 3, 5}.
  const NoisyRule rule = NoisyRuleOf(request);
  DecideSteering(o, request);
  const int n = static_cast<int>(o.kept.size());
  // Refuses rather than carrying on, since ScreenNoisy lets bands without statistics stay and the
  // screen would seem to have run. This holds for a rule that is on by default too.
  if (rule.on)
    for (int k = 0; k < n; ++k)
      if (!o.plan.bands[at(o.kept[at(k)])].stats)
        throw InvalidInput(
            "the screen for low signal cannot run: the bands' signal to noise is not known here");
  const std::vector<int> left = ScreenNoisy(o, rule);
  const int leftCount = static_cast<int>(left.size());
  // Constant bands are still in left, but the core leaves them out later, so they must not count
  // towards kini. With keepConstant they count like the others.
  int constants = 0;
  if (!request.keepConstant)
    for (int k : left)
      if (constant(k)) ++constants;
  const int kini = request.levels.kini;
  // With 10 bands read, 2 too noisy and 1 constant, 7 are left and kini may be 6 at most. The text
  // in why never comes out empty: had no band been lost, planRun would already have refused this
  // kini.
  if (kini >= leftCount - constants) {
    std::string why;
    if (constants > 0) why = std::to_string(constants) + " constant";
    if (leftCount < n)
      why += (why.empty() ? "" : ", ") + std::to_string(n - leftCount) + " carry too little signal";
    throw InvalidInput(request.names.kini + " (" + std::to_string(kini) +
                       ") must be smaller than the number of bands left (" +
                       std::to_string(leftCount - constants) + " of " + std::to_string(n) +
                       " kept; " + why + ")");
  }
  o.kept = KeptIndices(o.plan);
  return left;
}

// Folding is on even when the request wants to stop at copies, because StopAtFolded finds them by
// what was folded.
ScreenOptions screenOptions(const Request &request) {
  ScreenOptions screen;
  screen.keepConstant = request.keepConstant;
  screen.foldIdentical = true;
  screen.kiniName = request.names.kini;
  return screen;
}

// Once the core has screened the bands left: the stop asked for, the
// clustering down to one cluster where it can, the statuses and the record.
void finishRun(Outcome &o, const Request &request, const Described &d,
               const std::string &fingerprint) {
  // Told to stop where folding folds, the run stops before the clustering.
  if (request.onIdentical == OnIdentical::kStop) StopAtFolded(o);
  // Needs o.kept rebuilt and the core's screening done, since the options are built from the
  // clustered list and the weak marks by position in o.kept.
  ClusterScreened(o.s, request.levels, screenOptions(request), ClusterOptionsOf(o, request.cancel));
  MarkScreened(o);
  // The run writes no band files; a front that does names them.
  for (PlannedBand &b : o.plan.bands) b.file.clear();
  // A stop after at least one level is still a result, and goes into the record with its reason.
  const auto &stop = o.s.clustering.stop;
  // An early stop with no level reached leaves nothing worth writing.
  if (stop && o.s.clustering.level.empty())
    throw StoppedEarly("the clustering stopped at " + std::to_string(stop->level) +
                       " clusters, before " + request.names.kini + ": " + o.stopReason());
  recordRun(o, d, request, fingerprint);
  if (const std::string weak = o.weakNote(); !weak.empty())
    o.notes.push_back({Note::Kind::kWarning, weak});
}

}  // namespace

// planRun settles which bands to read, Quantize reads them, bandsLeft thins them out, ScreenBands
// measures the rest, and finishRun clusters and records. SelectMeasured follows the same path with
// measures brought from outside, so a change to a step here is likely to concern it too.
Outcome Select(const SampleSource &source, const Request &request) {
  const Described d = describe(source);
  Outcome o;
  planRun(o, d, request);

  // The kept bands, 8-bit, over the pixels valid in all of them.
  Fingerprint fingerprint(d.bands, d.height);
  QuantizeOptions read;
  // Handed over by address, so the fingerprint has to outlive the reading; its value is asked for
  // only at the end, once the source has been read.
  read.fingerprint = &fingerprint;
  read.cancel = request.cancel.flag();
  if (request.progress)
    read.progress = [&](std::int64_t done, std::int64_t total) {
      return request.progress(Phase::kReading, done, total);
    };
  QuantizedBands q = Quantize(source, o.plan, request.scaling, read);
  Reading r;
  r.pixels = q.pixels;
  r.validPixels = q.validPixels;
  r.notFinite = q.notFinite;
  r.ranges = q.ranges;
  r.stats.assign(q.stats.begin(), q.stats.end());
  r.stats.resize(o.kept.size());
  takeReading(o, r, d);

  const std::vector<int> left =
      bandsLeft(o, request, [&](int k) { return IsConstant(q.stats[at(k)]); });
  // These entries only point into q.block, where the bands lie one after another: with 1000 valid
  // pixels, position 3 starts at 3000. k is the position among the bands read, so a screened band
  // is passed over without moving data. The offset is worked out in 64 bits, as it can exceed an
  // int.
  std::vector<BandSamples> samples;
  for (int k : left)
    samples.push_back({q.block.data() + std::int64_t{k} * q.validPixels, q.validPixels});
  RunOptions run;
  run.workers = request.workers;
  run.cancel = request.cancel;
  // The core counts only the pairs of the bands it measures.
  const std::int64_t pairs = pairsOf(static_cast<std::int64_t>(left.size()));
  if (request.progress)
    run.progress = [&](std::int64_t done, std::int64_t total) {
      // Scales the core's progress to the pairs of the bands left: 2 of 4 becomes 5 of 10 for five
      // bands. A total of 0 is shown as finished, which also avoids a division by zero.
      return request.progress(Phase::kMeasuring, total > 0 ? done * pairs / total : pairs, pairs);
    };
  o.s = ScreenBands(samples, request.method, screenOptions(request), run);
  // The samples point into q.block, so they go first and the block after them. The clustering
  // works from the distances, and the memory is free by then.
  samples.clear();
  q = {};
  finishRun(o, request, d, fingerprint.value());
  return o;
}

namespace {

Described describedOf(const SourceDescription &source) {
  Described d;
  d.width = source.width;
  d.height = source.height;
  d.bands = static_cast<int>(source.bands.size());
  d.info = source.bands;
  d.unit = source.unit;
  d.facts = source.facts;
  return d;
}

// A run measured elsewhere up to its measures: the plan, the reading's
// figures and the noisy screen, after which `constant(k)` tells the
// constant bands. Returns the positions among the bands read of those left
// to measure.
template <typename Constant>
std::vector<int> measuredReading(Outcome &o, const MeasuredRun &m, const Request &request,
                                 Constant &&constant) {
  // Does what Select does up to the measuring, with the reading's figures given instead of read.
  // They are matched to the kept bands by position alone, so the request must keep as many bands
  // as there are ranges. Statistics may be missing altogether, but a list of another length is
  // refused.
  const Described d = describedOf(m.source);
  planRun(o, d, request);
  const std::size_t n = o.kept.size();
  if (m.ranges.size() != n || (!m.stats.empty() && m.stats.size() != n))
    throw InvalidInput("the figures are of " + std::to_string(m.ranges.size()) +
                       " bands, the request keeps " + std::to_string(n));
  Reading r;
  r.pixels = std::int64_t{d.width} * d.height;
  r.validPixels = m.validPixels;
  r.notFinite = m.notFinite;
  r.ranges = m.ranges;
  r.stats = m.stats;
  // An empty list becomes n empty entries here, as takeReading looks one up for each kept band.
  r.stats.resize(n);
  takeReading(o, r, d);
  return bandsLeft(o, request, constant);
}

}  // namespace

// For a front that measures elsewhere and has no figures yet: runs the same checks as a full run,
// then returns which bands to read, as indices into the plan from 0.
std::vector<int> KeptBands(const SourceDescription &source, const Request &request) {
  Outcome o;
  planRun(o, describedOf(source), request);
  return o.kept;
}

// The next step for such a front, once it has ranges and perhaps statistics. Returns positions
// among the bands read, not band numbers. Constant bands stay in the list; they are only counted
// off when kini is checked. SelectMeasured takes measures of exactly these bands or of all the
// bands read.
std::vector<int> BandsToMeasure(const MeasuredRun &m, const Request &request) {
  Outcome o;
  return measuredReading(o, m, request, [&](int k) {
    return !m.stats.empty() && m.stats[at(k)] && IsConstant(*m.stats[at(k)]);
  });
}

Outcome SelectMeasured(const MeasuredRun &m, const Request &request) {
  const MeasuredBands &measured = m.measured;
  if (measured.method != request.method)
    throw InvalidInput(
        "the bands were measured by method " + std::to_string(static_cast<int>(measured.method)) +
        ", the request asks for " + std::to_string(static_cast<int>(request.method)));
  // A negative count becomes 0 here; converted directly it would turn into a huge size.
  const std::size_t N = static_cast<std::size_t>(std::max(measured.bands, 0));
  // The sizes are checked before anything is looked up, as the loops below index these tables
  // without a bounds check. Entropies are required for mutual information and optional for
  // divergence, but if given there must be one per band.
  if (measured.pairs.size() != N * N || measured.alike.size() != N * N ||
      measured.constant.size() != N ||
      (measured.method == Method::kMutualInformation && measured.entropies.size() != N) ||
      (!measured.entropies.empty() && measured.entropies.size() != N))
    throw InvalidInput("the measures of " + std::to_string(N) + " bands do not hold " +
                       std::to_string(N * N) + " pairs, as many alike flags, and " +
                       std::to_string(N) + " constant flags and entropies");
  // The measures are of every band read, or of those left to measure alone.
  const bool all = N == m.ranges.size();
  Outcome o;
  // Measures of all the bands read bring their own constant flags, found by k. Measures of the
  // bands left are in the order of left, which is not known until this call returns, so there the
  // statistics have to tell.
  const std::vector<int> left = measuredReading(o, m, request, [&](int k) {
    if (all) return measured.constant[at(k)] != 0;
    return !m.stats.empty() && m.stats[at(k)] && IsConstant(*m.stats[at(k)]);
  });
  const std::size_t L = left.size();
  if (!all && N != L)
    throw InvalidInput("the measures are of " + std::to_string(N) + " bands, the request reads " +
                       std::to_string(m.ranges.size()) + " and leaves " + std::to_string(L) +
                       " of them to measure");
  // The measures of the bands left.
  MeasuredBands some;
  some.method = measured.method;
  some.bands = static_cast<int>(L);
  some.pairs.resize(L * L);
  some.alike.resize(L * L);
  // Leads from a row of the smaller table to its row in the measures given. With N = 4 and left =
  // {0, 2, 3}, entry (1, 2) is taken from 2 * 4 + 3 = 11 and goes to 1 * 3 + 2 = 5.
  const auto from = [&](std::size_t a) { return all ? at(left[a]) : a; };
  for (std::size_t a = 0; a < L; ++a) {
    some.constant.push_back(measured.constant[from(a)]);
    if (!measured.entropies.empty()) some.entropies.push_back(measured.entropies[from(a)]);
    for (std::size_t b = 0; b < L; ++b) {
      some.pairs[a * L + b] = measured.pairs[from(a) * N + from(b)];
      some.alike[a * L + b] = measured.alike[from(a) * N + from(b)];
    }
  }
  o.s = ScreenBands(some, screenOptions(request));
  finishRun(o, request, describedOf(m.source), m.fingerprint);
  return o;
}

// Makes an outcome again from its record and tables, without samples. The plan comes from the
// recorded bands, the fates from their statuses and fold marks, and the distances as given. The
// clustering is computed anew and then compared with the recorded levels, so files that do not
// belong together are refused when their clusters differ.
Outcome Rebuild(const OutcomeParts &parts) {
  const RunRecord &rec = parts.record;
  const std::size_t N = rec.bands.size();
  // Throws whenever it is called, so the code after each check can rely on the condition tested.
  const auto bad = [](const std::string &why) { throw InvalidInput("the run record " + why); };
  if (parts.ranges.size() != N || parts.stats.size() != N)
    bad("describes " + std::to_string(N) + " bands, its tables " +
        std::to_string(parts.ranges.size()) + " and " + std::to_string(parts.stats.size()));
  if (rec.method != 1 && rec.method != 2) bad("names method " + std::to_string(rec.method));
  Outcome o;
  o.record = rec;
  o.notes = parts.notes;
  o.validPixels = rec.validPixels;
  o.pixels = std::int64_t{rec.cube.width} * rec.cube.height;
  o.plan.unit = rec.unit;
  // With three bands of which the second was left out for low signal, this becomes {0, -1, 1}.
  std::vector<int> keptOf(N, -1);  // by band: its index among the bands read
  for (std::size_t i = 0; i < N; ++i) {
    const RunRecord::Band &b = rec.bands[i];
    // Numbers must run 1, 2, 3 without a gap, because keptIndex looks for a band at its number
    // minus 1.
    if (b.number != static_cast<int>(i) + 1) bad("numbers its bands out of order");
    PlannedBand p;
    p.info.number = b.number;
    p.info.wavelength = b.wavelength;
    p.status = b.status;
    p.range = parts.ranges[i];
    p.stats = parts.stats[i];
    // The bands the clustering took in, or left out as constant or copies.
    p.kept = b.status == "kept" || b.status == "excluded: constant" ||
             b.status.starts_with("folded into band ");
    if (p.kept) {
      keptOf[i] = static_cast<int>(o.kept.size());
      o.kept.push_back(static_cast<int>(i));
    }
    o.plan.bands.push_back(std::move(p));
  }
  ScreenedSelection &s = o.s;
  s.method = static_cast<Method>(rec.method);
  s.levels = {rec.kini, rec.kfin};
  s.fate.assign(o.kept.size(), BandFate::kClustered);
  s.foldedInto.assign(o.kept.size(), -1);
  // Band numbers in folds and pairs rated apart come from the record, so they are checked before
  // they serve as an index: 0, a number past N or a band outside o.kept is refused.
  const auto keptIndex = [&](int number) {
    if (number < 1 || number > static_cast<int>(N) || keptOf[at(number - 1)] < 0)
      bad("names band " + std::to_string(number) + ", which the clustering did not take in");
    return keptOf[at(number - 1)];
  };
  // Goes through o.kept in order, so clustered comes out ascending, and its order is the one in
  // which the rows of the distances are taken. A fold is told by foldedInto, not by the status
  // text.
  for (std::size_t k = 0; k < o.kept.size(); ++k) {
    const RunRecord::Band &b = rec.bands[at(o.kept[k])];
    if (b.status == "excluded: constant") {
      s.fate[k] = BandFate::kConstant;
    } else if (b.foldedInto != 0) {
      s.fate[k] = BandFate::kFolded;
      s.foldedInto[k] = keptIndex(b.foldedInto);
    } else {
      s.clustered.push_back(static_cast<int>(k));
    }
  }
  // The matrix is a full square: 6 clustered bands need 36 entries.
  if (parts.distances.bands != static_cast<int>(s.clustered.size()) ||
      parts.distances.matrix.size() != s.clustered.size() * s.clustered.size())
    bad("clusters " + std::to_string(s.clustered.size()) + " bands, its distances are of " +
        std::to_string(parts.distances.bands));
  s.distances = parts.distances;
  s.distances.method = s.method;
  for (const auto &[a, b] : rec.reRated) s.reRated.emplace_back(keptIndex(a), keptIndex(b));
  // The steering is taken as recorded and not decided again, since the request is no longer at
  // hand. It must be set before the next line, where ClusterOptionsOf and weak() read it.
  o.steered = {rec.spread, rec.weakBelow, rec.weakLeftOut, rec.jointShare};
  s.clustering = Cluster(s.distances, s.levels, ClusterOptionsOf(o));
  // The clustering made again must be the one recorded.
  Outcome check = o;
  // Works on a copy, because recordClusters overwrites the levels, the stop and the weak marks,
  // and o must keep the record as it was given.
  recordClusters(check);
  // Order counts: the same clusters or members listed in another order are taken as different.
  // Weak marks and the stop are not compared.
  const auto sameLevels = [](const RunRecord &a, const RunRecord &b) {
    if (a.levels.size() != b.levels.size()) return false;
    for (std::size_t l = 0; l < a.levels.size(); ++l) {
      if (a.levels[l].level != b.levels[l].level ||
          a.levels[l].clusters.size() != b.levels[l].clusters.size())
        return false;
      for (std::size_t c = 0; c < a.levels[l].clusters.size(); ++c)
        if (a.levels[l].clusters[c].representative != b.levels[l].clusters[c].representative ||
            a.levels[l].clusters[c].members != b.levels[l].clusters[c].members)
          return false;
    }
    return true;
  };
  if (!sameLevels(check.record, rec))
    bad("lists clusters that its distances do not give: the folder's files are not of one run");
  return o;
}

// Clusters the same distances again for other levels, with nothing read or measured. The steering
// stays as it was decided, so the same bands are weak; only which of them are chosen can change.
Outcome Recluster(const Outcome &from, Levels levels) {
  checkLevels(levels, from.names);
  const int K = from.s.distances.bands;
  // The limit is the number of bands clustered, not of those kept: 12 kept bands with 2 folded
  // allow a kini of 9 at most.
  if (levels.kini >= K)
    throw InvalidInput(from.names.kini + " (" + std::to_string(levels.kini) +
                       ") must be smaller than the number of bands clustered (" +
                       std::to_string(K) + ")");
  Outcome o = from;
  o.s.clustering = Cluster(from.s.distances, levels, ClusterOptionsOf(from));
  // Set before recordClusters, which copies kini and kfin from here into the record.
  o.s.levels = levels;
  recordClusters(o);
  // The notes of weak bands chosen are of the levels asked for.
  const std::string before = from.weakNote();
  // Removes the old note by building its text again from the earlier outcome; otherwise it would
  // stand beside the new one and name bands of another level. Notes with any other text stay.
  std::erase_if(o.notes, [&](const Note &n) { return !before.empty() && n.text == before; });
  if (const std::string weak = o.weakNote(); !weak.empty())
    o.notes.push_back({Note::Kind::kWarning, weak});
  return o;
}

}  // namespace corvane::run
