// The text forms of a request's exclusions and scaling, as the command line
// writes them; any front that takes text reads them here.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "run/corvane_run.h"
#include "run/text.h"

namespace corvane::run {
namespace {

// "A-B" or "A" as two numbers; the dash is only a separator, so no negatives.
bool splitRange(std::string_view item, std::string_view &low, std::string_view &high) {
  // A single "A" sets low and high to the very same view, and callers compare their data()
  // pointers to tell it from a range. Ends may come out empty: "-5" splits into an empty low and
  // "5".
  item = trim(item);
  if (item.empty()) return false;
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) {
    low = high = item;
    return true;
  }
  if (item.find('-', dash + 1) != std::string_view::npos) return false;
  low = item.substr(0, dash);
  high = item.substr(dash + 1);
  return true;
}

}  // namespace

// Appends to list as it goes, so when a later item is refused the ranges of earlier items are
// already in it; the text itself is added only once every item has passed.
void ParseExclusions(const std::string &text, Exclusions &list, const std::string &field) {
  const std::string_view all = text;
  const bool byWavelength = all.substr(0, 3) == "wl:";
  const std::string_view body = byWavelength ? all.substr(3) : all;
  // Always throws, which is why the code after a call to it can dereference a and b without
  // another test.
  const auto bad = [&](std::string_view item, const char *why) {
    throw InvalidInput(field + " " + excerpt(text) + ": '" + excerpt(item) + "' " + why);
  };
  if (trim(body).empty()) bad(body, "lists nothing");
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = body.find(',', start);
    // At the last item comma is npos and the count is huge; substr cuts it to the end of body. An
    // empty item, as in "3,,5", is refused by splitRange.
    const std::string_view item = body.substr(start, comma - start);
    std::string_view low, high;
    if (!splitRange(item, low, high)) bad(item, "is not a number or a range");
    if (byWavelength) {
      // A unit, if any, ends the range: "1340-1450nm", "1.34-1.45um".
      std::string_view unit;
      // The size test keeps a bare "nm" from being stripped to nothing. "1.34-1.45um" leaves high
      // as "1.45" with unit "um".
      for (std::string_view u : {std::string_view("nm"), std::string_view("um")})
        if (high.size() > 2 && high.ends_with(u)) {
          unit = u;
          high.remove_suffix(2);
        }
      if (unit.empty() && low.data() != high.data()) {
        std::string_view lowUnit = trim(low);
        if (lowUnit.size() > 2 && (lowUnit.ends_with("nm") || lowUnit.ends_with("um")))
          bad(item, "puts a unit after its first end; write it once, after the last (1340-1450nm)");
      }
      // For a single value with a unit, low still holds the suffix just removed from high.
      // remove_suffix does not move data(), so the pointers still mark it as single.
      if (low.data() == high.data() && !unit.empty()) low = high;
      const auto a = parseDouble(low), b = parseDouble(high);
      // NaN has to be stopped here, since the comparison of a and b below would be false for it
      // and let it through.
      if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b))
        bad(item, "is not a wavelength range LOW-HIGH (with nm or um after it, or none)");
      if (*a > *b) bad(item, "is a range reversed: write the lower wavelength first");
      list.wavelengths.push_back({*a, *b, std::string(unit)});
    } else {
      const auto a = parseInteger(low), b = parseInteger(high);
      if (!a || !b) bad(item, "is not a band number or a range FIRST-LAST");
      if (*a < 1 || *b < 1) bad(item, "names band 0 or less: bands count from 1");
      if (*a > *b) bad(item, "is a range reversed: write the lower band first");
      list.bands.push_back({*a, *b});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  list.texts.push_back(text);
}

namespace {

// The ranges by their first band; overlapping ranges name a band twice.
std::vector<Exclusions::BandRange> sortedRanges(const Exclusions &list, const std::string &text,
                                                const std::string &field) {
  // Works on a copy, so the caller's list keeps its order. After sorting, comparing neighbours is
  // enough: "3,1-5" becomes 1-5 and 3-3, and 3 <= 5 reports band 3, while "1-3,4-6" passes.
  std::vector<Exclusions::BandRange> ranges = list.bands;
  std::sort(ranges.begin(), ranges.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Sorted by their first band, the first overlap found is the lowest band named twice.
    const long long reached = ranges[i - 1].last;
    if (ranges[i].first <= reached)
      throw InvalidInput(field + " " + excerpt(text) + ": band " + std::to_string(ranges[i].first) +
                         " is named twice; name each band once (they are written in ascending "
                         "order, whatever the order of the list)");
    ranges[i].last = std::max(ranges[i].last, reached);
  }
  return ranges;
}

}  // namespace

void RefuseRepeatedBands(const Exclusions &list, const std::string &text,
                         const std::string &field) {
  // Called for its exception alone; the sorted ranges are dropped. It needs no band count, unlike
  // ListedBands.
  sortedRanges(list, text, field);
}

// Returns the 1-based band numbers in ascending order without repeats: "7,2-4" gives 2, 3, 4, 7.
// Checking against bandCount first keeps a huge range from filling memory and makes the narrowing
// to int below lossless.
std::vector<int> ListedBands(const Exclusions &list, int bandCount, const std::string &text,
                             const std::string &field, const std::string &source) {
  // Every range is held to the band count before any is expanded.
  for (const auto &r : list.bands)
    if (r.first < 1 || r.first > r.last || r.last > bandCount) {
      const std::string what = r.first == r.last ? "band " + std::to_string(r.first) + " is"
                                                 : "range " + std::to_string(r.first) + "-" +
                                                       std::to_string(r.last) + " goes";
      throw InvalidInput(field + ": " + what + " out of range (" + source + " has bands 1 to " +
                         std::to_string(bandCount) + ")");
    }
  std::vector<int> bands;
  for (const auto &r : sortedRanges(list, text, field))
    for (long long b = r.first; b <= r.last; ++b) bands.push_back(static_cast<int>(b));
  return bands;
}

// Matches the words exactly, without trimming. "band" returns a default-built Scaling, so it
// relies on that struct's default mode.
Scaling ParseScaling(const std::string &text, const std::string &field) {
  Scaling s;
  if (text == "band") return s;
  if (text == "global") {
    s.mode = ScaleMode::kGlobal;
    return s;
  }
  if (text.starts_with("clip:")) {
    std::string_view low, high;
    // Differing data() pointers mean that a dash was present, so "clip:5" falls through to the
    // error.
    if (splitRange(std::string_view(text).substr(5), low, high) && low.data() != high.data()) {
      const auto a = parseDouble(low), b = parseDouble(high);
      // Written as conditions to accept, so that a NaN, which fails every comparison, is refused
      // as well. "clip:2-98" passes; "clip:98-2" and "clip:5-5" do not.
      if (a && b && *a >= 0 && *a < *b && *b <= 100) {
        s.mode = ScaleMode::kClip;
        s.lowPercent = *a;
        s.highPercent = *b;
        return s;
      }
    }
    throw InvalidInput(field + " " + excerpt(text) +
                       ": want clip:LOW-HIGH with percentiles 0 <= LOW < HIGH <= 100");
  }
  throw InvalidInput(field + " " + excerpt(text) + ": want band, global or clip:LOW-HIGH");
}

// Gives back the form ParseScaling reads.
std::string ScalingText(const Scaling &s) {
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

}  // namespace corvane::run
