// The band-list and --exclude syntax ("1-4,102-110", "wl:1.34-1.45um"), and
// --bands' rule on top of it: the first byte is the cube's band count (1 to
// 64), the rest the text. A list that is read holds only ranges that make
// sense and reads back the same from its ranges written out; --bands gives
// each band once, ascending, held to a plain expansion, and refuses repeats
// and bands past the count. Anything else is an InvalidInput with a short
// message.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using corvane::run::Exclusions;

std::optional<Exclusions> parse(const std::string &text) {
  Exclusions list;
  try {
    corvane::run::ParseExclusions(text, list, "--exclude");
  } catch (const corvane::InvalidInput &e) {
    corvane_fuzz::checkMessage(e.what());
    return std::nullopt;
  } catch (const std::exception &e) {
    corvane_fuzz::fail(__FILE__, __LINE__, std::string("not an InvalidInput: ") + e.what());
  }
  return list;
}

// Shortest fixed notation: the syntax has no room for the minus of 1e-07.
std::string fixed(double v) {
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  FUZZ_CHECK(ec == std::errc(), "cannot write a wavelength");
  return std::string(buf, end);
}

// The list written out again in the syntax it was read in.
std::string written(const Exclusions &list) {
  std::string text = list.wavelengths.empty() ? "" : "wl:";
  bool first = true;
  const auto add = [&](const std::string &item) {
    if (!first) text += ',';
    text += item;
    first = false;
  };
  for (const auto &r : list.wavelengths) add(fixed(r.low) + "-" + fixed(r.high) + r.unit);
  for (const auto &r : list.bands) add(std::to_string(r.first) + "-" + std::to_string(r.last));
  return text;
}

bool same(const Exclusions &a, const Exclusions &b) {
  if (a.bands.size() != b.bands.size() || a.wavelengths.size() != b.wavelengths.size())
    return false;
  for (std::size_t i = 0; i < a.bands.size(); ++i)
    if (a.bands[i].first != b.bands[i].first || a.bands[i].last != b.bands[i].last) return false;
  for (std::size_t i = 0; i < a.wavelengths.size(); ++i)
    if (a.wavelengths[i].low != b.wavelengths[i].low ||
        a.wavelengths[i].high != b.wavelengths[i].high ||
        a.wavelengths[i].unit != b.wavelengths[i].unit)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const int bandCount = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto list = parse(text);
  if (!list) return 0;
  FUZZ_CHECK(list->texts.size() == 1 && list->texts[0] == text, "the text is not kept as given");
  FUZZ_CHECK(list->bands.empty() != list->wavelengths.empty(), "a list of both kinds, or of none");
  for (const auto &r : list->bands)
    FUZZ_CHECK(r.first >= 1 && r.first <= r.last, "a band range out of order or below 1");
  for (const auto &r : list->wavelengths) {
    FUZZ_CHECK(std::isfinite(r.low) && std::isfinite(r.high) && r.low <= r.high,
               "a wavelength range that is no range");
    FUZZ_CHECK(r.unit.empty() || r.unit == "nm" || r.unit == "um", "a unit other than nm or um");
  }
  const auto again = parse(written(*list));
  FUZZ_CHECK(again && same(*again, *list),
             "the list reads otherwise from its ranges: " + written(*list).substr(0, 200));
  if (list->bands.empty()) return 0;

  // --bands: a plain expansion, which the count makes small.
  std::vector<int> times(static_cast<std::size_t>(bandCount) + 1);
  bool past = false, repeated = false;
  for (const auto &r : list->bands) {
    if (r.last > bandCount) {
      past = true;
      continue;
    }
    for (long long b = r.first; b <= r.last; ++b)
      repeated = ++times[static_cast<std::size_t>(b)] > 1 || repeated;
  }
  bool refusedRepeats = false;
  try {
    corvane::run::RefuseRepeatedBands(*list, text, "--bands");
  } catch (const corvane::InvalidInput &e) {
    corvane_fuzz::checkMessage(e.what());
    refusedRepeats = true;
  }
  if (!past) FUZZ_CHECK(refusedRepeats == repeated, "repeats told wrongly");
  std::optional<std::vector<int>> bands;
  try {
    bands = corvane::run::ListedBands(*list, bandCount, text, "--bands", "cube.hdr");
  } catch (const corvane::InvalidInput &e) {
    corvane_fuzz::checkMessage(e.what());
  } catch (const std::exception &e) {
    corvane_fuzz::fail(__FILE__, __LINE__, std::string("not an InvalidInput: ") + e.what());
  }
  FUZZ_CHECK(bands.has_value() == (!past && !repeated), "--bands refused or took the wrong list");
  if (!bands) return 0;
  std::vector<int> want;
  for (int b = 1; b <= bandCount; ++b)
    if (times[static_cast<std::size_t>(b)] == 1) want.push_back(b);
  FUZZ_CHECK(*bands == want, "--bands gives other bands than listed, or not ascending");
  return 0;
}
