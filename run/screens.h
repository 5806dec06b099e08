// The screens of a run, in the order they apply: constant bands first (left
// out, or kept and spared the others), then bands of too little signal, then
// copies of an earlier band (the core folds them). Every default of a screen
// is decided here.
#ifndef CORVANE_RUN_SCREENS_H_
#define CORVANE_RUN_SCREENS_H_

#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"

namespace corvane::run {

// The noisy-band screen as a request asks for it, its defaults decided.
struct NoisyRule {
  bool on = false;
  // Stands back where most bands look like noise (see NoisyScreen::kDefault).
  bool automatic = false;
  double minSnr = 3;
  int minLevels = kMinLevels;
};
NoisyRule NoisyRuleOf(const Request &request);

// Whether the statistics of a band say that its valid samples are all
// alike: the core's constant test, on the 8-bit levels.
bool IsConstant(const BandStats &stats);

// Leaves out the kept bands of `o` (whose plan has statistics) that the
// rule finds too noisy ("excluded: low signal (SNR 1.2)"), noting each, and
// returns the positions in o.kept (before it is made anew) of the bands left.
// Constant bands are never taken here.
std::vector<int> ScreenNoisy(Outcome &o, const NoisyRule &rule);

// The median signal-to-noise ratio of the kept bands of `o` that are not
// constant (NaN ratios aside); none without statistics.
std::optional<double> MedianSnr(const Outcome &o);

// The steering of the request with its defaults decided, into o.steered,
// from the kept bands' statistics (before any is screened for low signal).
void DecideSteering(Outcome &o, const Request &request);

// The clustering options of o.steered over the bands o.s clusters.
ClusterOptions ClusterOptionsOf(const Outcome &o, const CancelToken &cancel = {});

// The statuses and notes of the bands the core left out as constant or
// folded, and a note about the pairs rated apart.
void MarkScreened(Outcome &o);

// With --on-identical stop: throws InvalidInput naming the first pair that
// folding folded.
void StopAtFolded(const Outcome &o);

}  // namespace corvane::run

#endif  // CORVANE_RUN_SCREENS_H_
