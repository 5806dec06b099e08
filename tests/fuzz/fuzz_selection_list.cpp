// Corvane's position and name files through the reader that subset takes
// them with: a list of positions among the kept bands of the bands.csv
// beside it, or of file names whose last number is the band. The input is
// the list, then after a form feed the bands.csv beside it (a fixed one when
// there is none). What the reader gives is held to a plain reading of the
// two files written here; anything else is a refusal with a short message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "run/corvane_run.h"
#include "run/run_folder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kBands = 8;
// As split writes it for 8 bands, bands 3 and 6 left out.
const char kBandsCsv[] =
    "file,band,name,wavelength,unit,fwhm,min,max,snr,levels,status\n"
    "band_001.pgm,1,,400,nm,,0,9,,,kept\nband_002.pgm,2,,410,nm,,0,9,,,kept\n"
    ",3,,420,nm,,,,,,excluded: bad band list\nband_004.pgm,4,,430,nm,,0,9,,,kept\n"
    "band_005.pgm,5,,440,nm,,0,9,,,kept\n,6,,450,nm,,,,,,excluded: --exclude\n"
    "band_007.pgm,7,,460,nm,,0,9,,,kept\nband_008.pgm,8,,470,nm,,0,9,,,kept\n";

std::string_view trimmed(std::string_view s) {
  const char *blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool integerLike(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return digitsOnly(s);
}

std::optional<long long> integer(std::string_view s) {
  s = trimmed(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Leading zeros are only zeros: 0000000000000000000003 is 3.
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (!digitsOnly(s) || s.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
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

std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(at, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The lines that hold more than blanks; nothing where one is over the bound.
std::optional<std::vector<std::string_view>> lines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > (std::size_t{64} << 10)) return std::nullopt;
    if (!trimmed(line).empty()) kept.push_back(line);
  }
  return kept;
}

// The band a file name stands for: the last run of digits in its stem.
std::optional<long long> bandOfName(std::string_view line) {
  std::string_view name = trimmed(line);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name != "." && name != "..") {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  }
  std::size_t end = name.size();
  while (end > 0 && !(name[end - 1] >= '0' && name[end - 1] <= '9')) --end;
  std::size_t begin = end;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  if (begin == end || end - begin > 9) return std::nullopt;
  return std::stoll(std::string(name.substr(begin, end - begin)));
}

// What the two files select; nothing where the reader must refuse them.
// `model` is cleared where this reading does not cover the files.
std::optional<std::set<int>> expected(std::string_view list, std::string_view csv, bool &model) {
  const auto listed = lines(list);
  if (!listed || listed->empty()) return std::nullopt;
  if ((*listed)[0].substr(0, 6) == "level,") {
    model = false;  // a selection.csv: the other harness's
    return std::nullopt;
  }
  std::vector<long long> bands;
  if (std::all_of(listed->begin(), listed->end(), integerLike)) {
    if (csv.find('"') != std::string_view::npos) {
      model = false;
      return std::nullopt;
    }
    const auto rows = lines(csv);
    if (!rows || rows->empty()) return std::nullopt;
    const auto header = split((*rows)[0], ',');
    const auto bandAt = std::find(header.begin(), header.end(), "band") - header.begin();
    const auto statusAt = std::find(header.begin(), header.end(), "status") - header.begin();
    if (bandAt == static_cast<long>(header.size()) || statusAt == static_cast<long>(header.size()))
      return std::nullopt;
    std::vector<long long> kept;
    for (std::size_t i = 1; i < rows->size(); ++i) {
      const auto fields = split((*rows)[i], ',');
      if (static_cast<long>(fields.size()) <= statusAt) return std::nullopt;
      if (fields[static_cast<std::size_t>(statusAt)] != "kept") continue;
      if (static_cast<long>(fields.size()) <= bandAt) return std::nullopt;
      const auto b = integer(fields[static_cast<std::size_t>(bandAt)]);
      if (!b) return std::nullopt;
      kept.push_back(*b);
    }
    for (std::string_view line : *listed) {
      const auto p = integer(line);
      if (!p || *p < 0 || *p >= static_cast<long long>(kept.size())) return std::nullopt;
      bands.push_back(kept[static_cast<std::size_t>(*p)]);
    }
  } else {
    for (std::string_view line : *listed) {
      const auto b = bandOfName(line);
      if (!b) return std::nullopt;
      bands.push_back(*b);
    }
  }
  std::set<int> out;
  for (long long b : bands) {
    if (b < 1 || b > kBands) return std::nullopt;
    out.insert(static_cast<int>(b));
  }
  return out;
}

void write(const std::string &path, std::string_view bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot create " + path);
  FUZZ_CHECK(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(),
             "cannot write " + path);
  FUZZ_CHECK(std::fclose(f) == 0, "cannot close " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("list.txt");
  const std::string_view all(reinterpret_cast<const char *>(data), size);
  const std::size_t feed = all.find('\f');
  const std::string_view list = all.substr(0, feed);
  const std::string_view csv =
      feed == std::string_view::npos ? std::string_view(kBandsCsv) : all.substr(feed + 1);
  write(input.path(), list);
  write(input.dir() + "/bands.csv", csv);

  std::optional<std::vector<int>> got;
  try {
    got = corvane::run::ReadSelectionFile(input.path(), std::nullopt, kBands);
  } catch (const corvane::Error &e) {
    corvane_fuzz::checkMessage(e.what());
  } catch (const std::exception &e) {
    corvane_fuzz::fail(__FILE__, __LINE__, std::string("not a refusal: ") + e.what());
  }
  bool model = true;
  const auto want = expected(list, csv, model);
  if (!model) return 0;
  FUZZ_CHECK(
      want.has_value() == got.has_value(),
      got ? "a list the file formats refuse was read: " + listed(*got) : "a good list refused");
  if (want)
    FUZZ_CHECK(std::vector<int>(want->begin(), want->end()) == *got,
               "other bands than listed: " + listed(*got));
  return 0;
}
