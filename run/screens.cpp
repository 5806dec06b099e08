/*
 * Decides which bands are too noisy to take part and how the clustering is steered, then writes
 * down what became of the bands left out. DecideSteering has to come before ScreenNoisy, since the
 * median it rests on would move once noisy bands are gone. ScreenNoisy marks bands in the plan but
 * leaves o.kept alone, so its caller has to rebuild that list. MarkScreened and StopAtFolded then
 * read the fates the core gave, by position in the rebuilt o.kept.
 */
#include "run/screens.h"

#include <algorithm>
#include <cmath>

#include "run/plan.h"
#include "run/text.h"

namespace corvane::run {
namespace {

std::size_t at(int k) { return static_cast<std::size_t>(k); }

// For texts only: the screens compare the unrounded ratio, so a band at 2.999 fails a limit of 3
// though it is shown rounded up.
std::string rounded(double v) { return formatNumber(std::round(v * 100) / 100); }

}  // namespace

// By default the rule is automatic, which lets ScreenNoisy withdraw it. Mode kOn leaves automatic
// false, so a screen asked for outright is carried out even where most bands look noisy.
NoisyRule NoisyRuleOf(const Request &request) {
  NoisyRule rule;
  rule.minSnr = request.noisy.minSnr;
  switch (request.noisy.mode) {
    case NoisyScreen::Mode::kDefault:
      // Measured to help method 1 and not method 2 (see the README).
      rule.on = request.method == Method::kMutualInformation;
      rule.automatic = true;
      break;
    case NoisyScreen::Mode::kOn:
      rule.on = true;
      break;
    case NoisyScreen::Mode::kOff:
      break;
  }
  return rule;
}

bool IsConstant(const BandStats &stats) { return stats.levels <= 1; }

// With an even count this is the upper of the two middle ratios, not their mean: 1, 2, 5 and 9
// give 5. NaN is dropped beforehand, as it would break the ordering nth_element relies on.
std::optional<double> MedianSnr(const Outcome &o) {
  std::vector<double> ratios;
  for (int i : o.kept)
    if (const auto &st = o.plan.bands[at(i)].stats; st && !IsConstant(*st) && !std::isnan(st->snr))
      ratios.push_back(st->snr);
  if (ratios.empty()) return std::nullopt;
  const auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), mid, ratios.end());
  return *mid;
}

// A weakSnr of 0 means off, not a limit of 0. Even then weakBelow may be set, so that weakNote can
// still report weak bands; weakLeftOut alone makes ClusterOptionsOf pass the weak marks on.
void DecideSteering(Outcome &o, const Request &request) {
  Outcome::Steered &st = o.steered;
  st.spread = request.steering.spread.value_or(DefaultSpread(request.method));
  st.jointShare = request.steering.jointShare.value_or(DefaultJointShare(request.method));
  const std::optional<double> &asked = request.steering.weakSnr;
  const bool off = asked && *asked == 0;
  // Cleared first, so that the return for want of a median leaves no band weak.
  st.weakBelow.reset();
  st.weakLeftOut = false;
  const std::optional<double> median = MedianSnr(o);
  if (!median) return;
  // Half the median at most: even where the estimate finds noise everywhere,
  // the bands far below the others are still the weak ones. But never less
  // than kNoiseFloorSnr, below which a band holds less signal than noise,
  // whatever the other bands hold.
  const double threshold = off ? kDefaultWeakSnr : asked.value_or(kDefaultWeakSnr);
  // With a threshold of 5 and, say, a floor of 1, a median of 6 gives 3, one of 40 gives 5 and one
  // of 1.2 gives 1. The outer min lets a threshold asked for below the floor win.
  st.weakBelow = std::min(threshold, std::max(kNoiseFloorSnr, *median / 2));
  int weak = 0, counted = 0;
  for (std::size_t k = 0; k < o.kept.size(); ++k)
    if (const auto &b = o.plan.bands[at(o.kept[k])].stats; b && !IsConstant(*b)) {
      ++counted;
      if (o.weak(static_cast<int>(k))) ++weak;
    }
  // Where most bands would be weak (a small table's few levels, or noise
  // everywhere), weakness tells no band from the others.
  if (2 * weak > counted) {
    // Exactly half is still let through: 5 weak of 10 keep the limit, 6 of 10 drop it.
    st.weakBelow.reset();
    o.notes.push_back({Note::Kind::kInfo, "most bands would be weak (fewer than " +
                                              std::to_string(kMinLevels) +
                                              " levels, or less signal than noise); no band "
                                              "is taken as weak"});
    return;
  }
  st.weakLeftOut = !off;
}

// Reads o.s.clustered, so the core must have screened the bands first; positions and weak, where
// filled, run parallel to that list. Rebuild and Recluster come through here too, so a changed
// option can keep a recorded run from being made again.
ClusterOptions ClusterOptionsOf(const Outcome &o, const CancelToken &cancel) {
  ClusterOptions c;
  c.fullTree = true;
  c.cancel = cancel;
  const std::vector<int> &clustered = o.s.clustered;
  if (o.steered.spread > 0) {
    c.spread = o.steered.spread;
    // Positions count from 0 over the whole plan, so band 7 has position 6 whatever was left out
    // before it, and span is the plan's band count on the same scale.
    for (int k : clustered) c.positions.push_back(o.number(k) - 1);
    c.span = static_cast<double>(o.plan.bands.size());
  }
  c.jointShare = o.steered.jointShare;
  if (o.steered.weakLeftOut)
    for (int k : clustered) c.weak.push_back(o.weak(k));
  return c;
}

std::vector<int> ScreenNoisy(Outcome &o, const NoisyRule &rule) {
  NoisyRule use = rule;
  const auto statsOf = [&](std::size_t k) -> const BandStats * {
    const auto &st = o.plan.bands[at(o.kept[k])].stats;
    return st ? &*st : nullptr;
  };
  if (use.on && use.automatic) {
    // The estimate reads neighbouring pixels: where most bands look like
    // noise to it, it says nothing of noise (a table of pixels, say).
    if (const std::optional<double> m = MedianSnr(o)) {
      const double median = *m;
      // With a minimum of 3 the automatic rule withdraws below a median of 6.
      if (median < 2 * use.minSnr) {
        use.on = false;
        o.screenStoodBack = true;
        o.notes.push_back(
            {Note::Kind::kInfo,
             "most bands look like noise to the signal-to-noise estimate (median " +
                 rounded(median) +
                 "), as a scene without spatial structure does; no band is left out for low "
                 "signal (" +
                 o.names.screenNoisy + " does it anyway)"});
      }
    }
  }
  std::vector<int> left;
  for (std::size_t k = 0; k < o.kept.size(); ++k) {
    PlannedBand &b = o.plan.bands[at(o.kept[k])];
    const BandStats *st = statsOf(k);
    // An empty text means the band stays. That holds for bands without statistics, and for a NaN
    // ratio with enough levels, since NaN fails the comparison.
    std::string why;
    if (use.on && st != nullptr && !IsConstant(*st)) {
      if (st->levels < use.minLevels)
        why = std::to_string(st->levels) + (st->levels == 1 ? " level" : " levels");
      else if (st->snr < use.minSnr)
        why = "SNR " + rounded(st->snr);
    }
    if (why.empty()) {
      left.push_back(static_cast<int>(k));
      continue;
    }
    b.kept = false;
    b.file.clear();
    // Rebuild does not count this status among the kept ones, so the band stays out of o.kept when
    // a record is read back.
    b.status = "excluded: low signal (" + why + ")";
    o.notes.push_back({Note::Kind::kInfo, bandLabel(b.info, shortUnit(o.plan.unit), o.names.bands) +
                                              " carries too little signal (" + why +
                                              "); left out"});
  }
  return left;
}

// Leaves b.kept as it is, because constant and folded bands were read and have a place in
// o.s.fate. Rebuild looks for the texts "excluded: constant" and "folded into band " word for
// word, so a change to them must be made there too.
void MarkScreened(Outcome &o) {
  for (int k = 0; k < static_cast<int>(o.kept.size()); ++k) {
    PlannedBand &b = o.plan.bands[at(o.kept[at(k)])];
    const BandFate fate = o.s.fate[at(k)];
    if (fate == BandFate::kConstant) {
      b.status = "excluded: constant";
      o.notes.push_back(
          {Note::Kind::kInfo, o.label(k) + " is constant over the valid pixels; left out"});
    } else if (fate == BandFate::kFolded) {
      // A position in o.kept, not a band number; number() and label() turn it into what the user
      // sees.
      const int into = o.s.foldedInto[at(k)];
      b.status = "folded into band " + std::to_string(o.number(into));
      o.notes.push_back(
          {Note::Kind::kInfo, o.label(k) +
                                  (o.s.method == Method::kDivergence ? " has the same histogram as "
                                                                     : " is identical to ") +
                                  o.label(into) + "; folded into it"});
    }
  }
  if (!o.s.reRated.empty()) {
    std::string pairs;
    for (std::size_t i = 0; i < o.s.reRated.size() && i < 5; ++i)
      pairs += (i > 0 ? ", " : "") + std::to_string(o.number(o.s.reRated[i].first)) + "-" +
               std::to_string(o.number(o.s.reRated[i].second));
    const char *why = o.s.method == Method::kDivergence
                          ? "agree on every grey level they share but differ elsewhere"
                          : "share no information that the binned entropies can see (a mutual "
                            "information below 0)";
    o.notes.push_back({Note::Kind::kInfo, std::to_string(o.s.reRated.size()) + " band pairs " +
                                              why + "; rated as far apart as any (" + pairs +
                                              (o.s.reRated.size() > 5 ? ", ..." : "") + ")"});
  }
}

// Goes through o.kept upwards, so the pair named is that of the first folded position.
void StopAtFolded(const Outcome &o) {
  for (int k = 0; k < static_cast<int>(o.kept.size()); ++k) {
    if (o.s.fate[at(k)] != BandFate::kFolded) continue;
    const int into = o.s.foldedInto[at(k)];
    throw InvalidInput(o.label(into) + " and " + o.label(k) +
                       (o.s.method == Method::kDivergence ? " have the same histogram"
                                                          : " are as good as identical") +
                       ", which " + o.names.onIdenticalStop + " stops at (" +
                       o.names.onIdenticalFold + " folds the second into the first)");
  }
}

}  // namespace corvane::run
