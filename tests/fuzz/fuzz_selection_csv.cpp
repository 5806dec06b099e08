// A selection.csv (or anything at all in its place) through the reader that
// subset takes it with: the bands of the lowest level and of level 2 of an
// 8-band cube, held to a plain reading of the file written here, or a
// refusal with a short message; never another exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "run/corvane_run.h"
#include "run/run_folder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The reader gets this count and expected applies the same bound, so both accept bands 1 to 8 and
// refuse 0 or 9 at the chosen level.
constexpr int kBands = 8;

// The result is a view into the caller's bytes, with no copy made. A string of blanks alone gives
// an empty view, which is how expected and check recognise lines to skip.
std::string_view trimmed(std::string_view s) {
  const char *blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A sign at most, then digits that a long long holds.
std::optional<long long> integer(std::string_view s) {
  s = trimmed(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Leading zeros are only zeros: 0000000000000000000003 is 3.
  while (s.size() > 1 && s[0] == '0' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
  // A lone sign ends up empty here and is refused. Nineteen digits are at most
  // 9999999999999999999, which an unsigned long long holds, so the loop below cannot wrap.
  if (s.empty() || s.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
  // Subtracting in unsigned arithmetic lets the lowest long long through: negating
  // 9223372036854775808 as a signed value would overflow.
  return negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

std::string listed(const std::vector<int> &bands) {
  std::string text;
  for (int b : bands) {
    if (!text.empty()) text += ',';
    text += std::to_string(b);
  }
  return "{" + text + "}";
}

// Empty parts are kept, so a field's index stays its column: "2,,5" gives three parts, and an
// empty string gives one empty part.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(at, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The selection as the file format reads it, for a file without quotes;
// nothing for a file the reader must refuse.
std::optional<std::set<int>> expected(std::string_view text, std::optional<long long> level) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The bound of 65536 bytes is tested after one carriage return is dropped but before blank
    // lines are skipped, so an overlong line of blanks also refuses the file.
    if (line.size() > (std::size_t{64} << 10)) return std::nullopt;
    if (!trimmed(line).empty()) lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;
  // Column names must match exactly, blanks included, while the numbers below them are trimmed by
  // integer. Where a name occurs twice, the first column counts.
  const auto header = split(lines[0], ',');
  const auto levelAt = std::find(header.begin(), header.end(), "level") - header.begin();
  const auto bandAt = std::find(header.begin(), header.end(), "band") - header.begin();
  if (levelAt == static_cast<long>(header.size()) || bandAt == static_cast<long>(header.size()))
    return std::nullopt;
  std::vector<std::pair<long long, long long>> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = split(lines[i], ',');
    // A row only has to reach the further of the two columns; missing or extra fields beyond that
    // are accepted.
    if (static_cast<long>(fields.size()) <= std::max(levelAt, bandAt)) return std::nullopt;
    const auto l = integer(fields[static_cast<std::size_t>(levelAt)]);
    const auto b = integer(fields[static_cast<std::size_t>(bandAt)]);
    // Both numbers must parse in every row, even in rows of a level that is not chosen.
    if (!l || !b) return std::nullopt;
    rows.emplace_back(*l, *b);
  }
  if (rows.empty()) return std::nullopt;
  long long chosen = rows[0].first;
  for (const auto &r : rows) chosen = std::min(chosen, r.first);
  if (level) chosen = *level;
  std::set<int> bands;
  for (const auto &[l, b] : rows) {
    if (l != chosen) continue;
    // The range is tested only at the chosen level: with rows 1,3 and 2,99 the lowest level gives
    // band 3, while level 2 is refused.
    if (b < 1 || b > kBands) return std::nullopt;
    bands.insert(static_cast<int>(b));
  }
  if (bands.empty()) return std::nullopt;
  return bands;
}

// The checks on range and order hold for whatever the reader returns. The comparison with expected
// comes after them, and only for files that the plain reading covers.
void check(const std::uint8_t *data, std::size_t size, const corvane_fuzz::InputFile &input,
           std::optional<long long> level) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<std::vector<int>> got;
  try {
    got = corvane::run::ReadSelectionFile(input.path(), level, kBands);
  } catch (const corvane::Error &e) {
    corvane_fuzz::checkMessage(e.what());
  } catch (const std::exception &e) {
    corvane_fuzz::fail(__FILE__, __LINE__, std::string("not a refusal: ") + e.what());
  }
  if (got) {
    FUZZ_CHECK(!got->empty(), "an empty selection");
    for (std::size_t i = 0; i < got->size(); ++i) {
      FUZZ_CHECK((*got)[i] >= 1 && (*got)[i] <= kBands, "a band out of range");
      FUZZ_CHECK(i == 0 || (*got)[i - 1] < (*got)[i], "bands not ascending or repeated");
    }
  }
  if (text.find('"') != std::string_view::npos) return;
  // Only where the first line that holds anything is the header.
  std::size_t first = 0;
  while (first < text.size()) {
    const std::size_t end = std::min(text.find('\n', first), text.size());
    if (!trimmed(text.substr(first, end - first)).empty()) break;
    // After a last line without a newline this goes one past the end, hence the >= below, which
    // also keeps substr from throwing.
    first = end + 1;
  }
  if (first >= text.size() || text.substr(first, 6) != "level,") return;
  const auto want = expected(text, level);
  const std::string which = level ? " (level " + std::to_string(*level) + ")" : " (lowest level)";
  FUZZ_CHECK(want.has_value() == got.has_value(),
             got ? "a selection the file format refuses was read" + which + ": " + listed(*got)
                 : "a good selection refused" + which);
  if (want)
    FUZZ_CHECK(std::vector<int>(want->begin(), want->end()) == *got,
               "other bands than listed" + which + ": " + listed(*got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("selection.csv");
  input.write(data, size);
  check(data, size, input, std::nullopt);
  // A file with no rows at level 2 must be refused here, even if the call above read its lowest
  // level.
  check(data, size, input, 2);
  return 0;
}
