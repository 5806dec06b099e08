/*
 * Saves the outcome of a run as a folder of CSV, NPY and JSON files, and reads band choices or a
 * whole Outcome back from such files. Writing goes through a staging folder: writeRunFiles fills
 * it, and the commit into the target comes only after that. Reading loads each text file into a
 * Lines, whose views and line numbers the parsers and the error messages share. A selection file
 * is told apart by its content as a table, a list of positions or a list of names, and all three
 * end in a BandSet. ReadRunFolder fills an OutcomeParts, the record first because its band count
 * sizes and bounds the rest, and hands it to Rebuild.
 */
#include "run/run_folder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "run/npy.h"
#include "run/plan.h"
#include "run/record.h"
#include "run/staging.h"
#include "run/text.h"

namespace fs = std::filesystem;

namespace corvane::run {
namespace {

void writeText(const fs::path &path, const std::string &text) {
  // Binary mode keeps the line ends as they are in the text on every platform.
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so a full disk may show only here. Failure sticks to the stream,
  // so the one test below catches a failed open, write or close.
  out.close();
  if (!out) throw FileError(path.string() + ": cannot write it");
}

// For indexing only: a negative k would wrap to a huge index, so callers must pass k >= 0.
std::size_t at(int k) { return static_cast<std::size_t>(k); }

// Each level's representatives in band order.
std::string selectionCsv(const Outcome &o, bool bandFiles) {
  std::ostringstream csv;
  csv << csvLine({"level", "band", "wavelength", "file"});
  for (const corvane::Level &l : o.s.clustering.level) {
    std::vector<int> chosen;
    // A representative is a position in clustered, not a band index. With clustered holding 0, 2,
    // 5, representative 1 is band index 2, and that is what number and info take.
    for (int rep : l.representatives) chosen.push_back(o.s.clustered[at(rep)]);
    std::sort(chosen.begin(), chosen.end());
    for (int k : chosen)
      csv << csvLine({std::to_string(l.clusters), std::to_string(o.number(k)),
                      formatNumber(o.info(k).wavelength),
                      bandFiles ? bandFileName(o.number(k)) : ""});
  }
  return csv.str();
}

// Every kept band (folded ones included) at every level, with the
// representative of its cluster.
std::string clustersCsv(const Outcome &o) {
  std::ostringstream csv;
  csv << csvLine({"level", "band", "representative", "wavelength"});
  for (const corvane::Level &l : o.s.clustering.level) {
    // Here both k and rep[k] are band indices, with no detour through clustered as in
    // selectionCsv. A negative entry marks a band without a representative at this level, and it
    // gets no row.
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

// Writes straight into dir without looking at what is there, so the caller supplies the staging
// folder. bandFiles only decides whether the file column of selection.csv is filled; no band image
// is written here.
std::vector<Note> writeRunFiles(const Outcome &o, const fs::path &dir, bool bandFiles) {
  writeBandsCsv(o.plan, dir / "bands.csv");
  writeSpectrumCsv(o.plan, dir / "spectrum.csv");
  writeText(dir / "selection.csv", selectionCsv(o, bandFiles));
  writeText(dir / "clusters.csv", clustersCsv(o));
  const int K = o.s.distances.bands;
  writeNpy(dir / "distances.npy", o.s.distances.matrix.data(), static_cast<std::size_t>(K),
           static_cast<std::size_t>(K));
  std::vector<Note> notes;
  // Only a whole tree is a linkage SciPy takes.
  if (o.s.clustering.TreeComplete()) {
    // The rows of Z lie one after another, four values each, so a pointer to the first row's data
    // serves for the whole array. An empty Z has no first row to ask, hence the null pointer with
    // a row count of 0.
    const auto Z = corvane::Linkage(o.s.clustering);
    writeNpy(dir / "linkage.npy", Z.empty() ? nullptr : Z.data()->data(), Z.size(), 4);
  } else {
    // Each merge takes one cluster away: 10 bands and 7 merges leave 3 clusters. The missing file
    // is reported as a note and the run still succeeds.
    notes.push_back(
        {Note::Kind::kInfo, "no linkage.npy: the merge tree ends at " +
                                std::to_string(K - static_cast<int>(o.s.clustering.merges.size())) +
                                " clusters, where no distance left between them is a number"});
  }
  writeRunRecord(o.record, dir / "selection.json");
  return notes;
}

std::vector<Note> WriteRunFolder(const Outcome &outcome, const fs::path &folder,
                                 const FolderOptions &options) {
  // Checked before anything is staged, so that a refusal costs no writing.
  if (!options.replace)
    refuseToOverwrite(folder, matchingFiles(folder, isSelectOutput), outcome.names.replace);
  StagedOutput staged(folder, options.replace);
  std::vector<Note> notes = writeRunFiles(outcome, staged.staging(), options.bandFiles);
  // Not reached if writing throws. It takes the same predicate as the check above, so both agree
  // on which files belong to a run.
  staged.commit(options.replace, isSelectOutput, outcome.names.replace);
  return notes;
}

// A new output of writeRunFiles must be recognised here too, or the overwrite check and the commit
// will not count it as one. Names not listed, such as bands.csv, count only if isBandFolderOutput
// takes them.
bool isSelectOutput(const std::string &name) {
  return isBandFolderOutput(name) || name == "clusters.csv" || name == "distances.npy" ||
         name == "linkage.npy" || name == "selection.json" || name == "spectrum.csv";
}

namespace {

// What the bound's message says a file is.
constexpr const char *kSelectionWhat = "selection, position or name file";

// The lines of a file that hold more than blanks, with their line numbers;
// they point into the text, so a Lines stays where it was made.
struct Lines {
  Lines(const std::string &file, const char *what)
      : path(file), text(readBoundedFile(file, kMaxTextFileBytes, what)) {
    LineReader reader(text, path);
    std::string_view line;
    while (reader.next(line))
      if (!trim(line).empty()) lines.emplace_back(line, reader.number());
  }
  Lines(const Lines &) = delete;
  Lines &operator=(const Lines &) = delete;

  // Const, because changing the text could leave the views in lines dangling.
  const std::string path, text;
  std::vector<std::pair<std::string_view, std::size_t>> lines;
};

// i is an index into l.lines and must be below its size; the number shown is the one stored with
// the line.
std::string lineText(const Lines &l, std::size_t i) {
  return l.path + ": line " + std::to_string(l.lines[i].second);
}

// Columns are found by exact name, so a file may hold them in any order and have others besides.
// Of two with the same name the first is taken.
std::size_t column(const std::vector<std::string> &header, const char *name,
                   const std::string &path) {
  const auto it = std::find(header.begin(), header.end(), name);
  if (it == header.end()) throw InvalidInput(path + ": no '" + name + "' column");
  return static_cast<std::size_t>(it - header.begin());
}

// The result refers into row, so row must outlive it. line is an index into l.lines, used only for
// the message.
const std::string &field(const std::vector<std::string> &row, std::size_t i, const Lines &l,
                         std::size_t line) {
  if (i >= row.size()) throw InvalidInput(lineText(l, line) + " has too few fields");
  return row[i];
}

long long number(std::string_view text, const Lines &l, std::size_t line) {
  const auto v = parseInteger(text);
  if (!v) throw InvalidInput(lineText(l, line) + ": '" + excerpt(text) + "' is not a whole number");
  return *v;
}

// Digits with a sign or blanks around them, whether or not a long long holds
// them: a position file, not a name file, even where a number overflows.
bool looksLikeInteger(std::string_view text) {
  // At most one sign is dropped: "-3" and "+07" pass, while "-", "+-3" and "1.5" do not.
  text = trim(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Band numbers as a selection lists them: each is checked against the cube's
// band count as it comes, and kept once.
class BandSet {
 public:
  // One slot more than there are bands, so that a band number is its own index and slot 0 stays
  // unused. A count of 3 gives 4 slots and accepts 1 to 3; a negative count is taken as 0 and
  // every band is refused.
  BandSet(int bandCount, std::string path)
      : taken_(static_cast<std::size_t>(std::max(bandCount, 0)) + 1), path_(std::move(path)) {}

  void add(long long b) {
    // Compared as long long before the cast, so a negative or very large number cannot turn into a
    // valid index.
    if (b < 1 || b >= static_cast<long long>(taken_.size()))
      throw InvalidInput(path_ + ": band " + std::to_string(b) +
                         " is out of range (the cube has bands 1 to " +
                         std::to_string(taken_.size() - 1) + ")");
    taken_[static_cast<std::size_t>(b)] = true;
    any_ = true;
  }
  bool any() const { return any_; }
  // The order comes from walking the slots, not from the file: adding 7, 2, 7 gives 2, 7.
  std::vector<int> ascending() const {
    std::vector<int> bands;
    for (std::size_t b = 1; b < taken_.size(); ++b)
      if (taken_[b]) bands.push_back(static_cast<int>(b));
    return bands;
  }

 private:
  std::vector<bool> taken_;
  std::string path_;
  bool any_ = false;
};

// The rows of `level` (by default the lowest level), in two passes over the
// lines, so that nothing grows with the file but the cube's band count.
void fromSelectionCsv(const Lines &l, const std::optional<long long> &level, BandSet &bands) {
  // Needs at least one line, which ReadSelectionFile has checked.
  const auto header = parseCsvLine(l.lines[0].first);
  const std::size_t levelAt = column(header, "level", l.path);
  const std::size_t bandAt = column(header, "band", l.path);
  std::optional<long long> lowest, highest;
  for (std::size_t i = 1; i < l.lines.size(); ++i) {
    const auto row = parseCsvLine(l.lines[i].first);
    const long long v = number(field(row, levelAt, l, i), l, i);
    // Called only for its checks. A bad band fails the file even in a row of another level, and
    // the second pass can index row directly because every row has proved long enough.
    number(field(row, bandAt, l, i), l, i);
    lowest = lowest ? std::min(*lowest, v) : v;
    highest = highest ? std::max(*highest, v) : v;
  }
  if (!lowest) throw InvalidInput(l.path + ": lists no band");
  // With levels 5, 10 and 20 in the file, no level given means 5; asking for 7 matches no row and
  // ends in the error below, which names 5 to 20.
  const long long chosen = level ? *level : *lowest;
  bool found = false;
  for (std::size_t i = 1; i < l.lines.size(); ++i) {
    const auto row = parseCsvLine(l.lines[i].first);
    if (number(row[levelAt], l, i) != chosen) continue;
    found = true;
    bands.add(number(row[bandAt], l, i));
  }
  if (!found)
    throw InvalidInput(l.path + ": no level " + std::to_string(chosen) + " (it holds levels " +
                       std::to_string(*lowest) + " to " + std::to_string(*highest) + ")");
}

// Positions are counted among the kept bands of the split that Corvane ran on.
void fromPositions(const Lines &l, BandSet &bands) {
  const fs::path csvPath = fs::path(l.path).parent_path() / "bands.csv";
  // With an error code exists does not throw; a failed look-up counts as no file.
  std::error_code ec;
  if (!fs::exists(csvPath, ec))
    throw InvalidInput(l.path +
                       ": a position file, but no bands.csv beside it to tell which band each "
                       "position is");
  const Lines csv(csvPath.string(), "bands.csv");
  if (csv.lines.empty()) throw InvalidInput(csv.path + ": empty");
  const auto header = parseCsvLine(csv.lines[0].first);
  const std::size_t bandAt = column(header, "band", csv.path);
  const std::size_t statusAt = column(header, "status", csv.path);
  // Indexed by position, in the order of the rows. If bands 1, 3 and 4 are kept, position 0 is
  // band 1, position 2 is band 4, and position 3 is refused.
  std::vector<long long> kept;
  for (std::size_t i = 1; i < csv.lines.size(); ++i) {
    const auto row = parseCsvLine(csv.lines[i].first);
    if (field(row, statusAt, csv, i) == "kept")
      kept.push_back(number(field(row, bandAt, csv, i), csv, i));
  }
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    // Parsed again because looksLikeInteger also lets through digits that no long long holds;
    // those fail here.
    const auto p = parseInteger(l.lines[i].first);
    if (!p || *p < 0 || *p >= static_cast<long long>(kept.size()))
      throw InvalidInput(lineText(l, i) + ": position " + excerpt(trim(l.lines[i].first)) +
                         " is past the " + std::to_string(kept.size()) + " kept bands of " +
                         csv.path);
    bands.add(kept[static_cast<std::size_t>(*p)]);
  }
}

// band_012.pgm, scene_b012.pgm, out/band_012.pgm: the last number of the name.
void fromNames(const Lines &l, BandSet &bands) {
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    const std::string_view line = trim(l.lines[i].first);
    // Without its extension, whose digits would otherwise be the last: "band_012.jp2" must give
    // 12, not 2.
    const std::string stem = fs::path(std::string(line)).stem().string();
    std::size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    // end now stands just past the last digit, and begin walks back to the start of that run.
    // "scene2_b012x" gives "012", so band 12; the 2 before it is ignored.
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
    // An empty run means a name without digits. Nine digits at most keep stoll within range, so it
    // cannot throw.
    if (begin == end || end - begin > 9)
      throw InvalidInput(lineText(l, i) + ": cannot tell the band number of '" + excerpt(line) +
                         "'");
    bands.add(std::stoll(stem.substr(begin, end - begin)));
  }
}

}  // namespace

std::vector<int> ReadSelectionFile(const std::string &path, const std::optional<long long> &level,
                                   int bandCount, const std::string &levelName) {
  const Lines l(path, kSelectionWhat);
  if (l.lines.empty()) throw InvalidInput(path + ": lists no band");
  BandSet bands(bandCount, path);
  // One line that is not a number makes the whole file a name file. A line "12" is then band 12,
  // whereas among numbers only it is position 12, counted from 0.
  const auto allNumbers = std::all_of(l.lines.begin(), l.lines.end(), [](const auto &line) {
    return looksLikeInteger(line.first);
  });
  // The table is tested for first, as its header would otherwise pass for a name. level must be
  // the first column, with no blanks before it.
  if (l.lines[0].first.substr(0, 6) == "level,")
    fromSelectionCsv(l, level, bands);
  else if (level)
    throw InvalidInput(levelName + " " + std::to_string(*level) + ": " + path +
                       " is not a selection.csv");
  else if (allNumbers)
    fromPositions(l, bands);
  else
    fromNames(l, bands);
  if (!bands.any()) throw InvalidInput(path + ": lists no band");
  return bands.ascending();
}

// The clusters, the selection and the linkage are not read from their files; Rebuild gets only the
// record, the distances, the ranges and the statistics.
Outcome ReadRunFolder(const fs::path &folder) {
  OutcomeParts parts;
  parts.record = ReadRunRecord(folder / "selection.json");
  const std::size_t N = parts.record.bands.size();
  std::size_t rows = 0, columns = 0;
  parts.distances.matrix = readNpyFloats(folder / "distances.npy", rows, columns);
  if (rows != columns)
    throw FileError((folder / "distances.npy").string() + ": not a square matrix");
  parts.distances.bands = static_cast<int>(rows);
  // Bands that no table row fills in keep an empty range and empty statistics.
  parts.ranges.assign(N, std::nullopt);
  parts.stats.assign(N, std::nullopt);
  // The band's number, as a table names it, as an index into the record's bands.
  const auto bandAt = [&](const std::string &text, const Lines &l, std::size_t line) {
    // Band numbers start at 1 and indices at 0: with 200 bands in the record, "200" gives 199, and
    // "0" and "201" are refused.
    const long long b = number(text, l, line);
    if (b < 1 || b > static_cast<long long>(N))
      throw InvalidInput(lineText(l, line) + ": band " + excerpt(text) +
                         " is not one of the record's " + std::to_string(N));
    return static_cast<std::size_t>(b - 1);
  };
  const auto real = [](const std::string &text, const Lines &l, std::size_t line) {
    const auto v = parseDouble(text);
    if (!v) throw InvalidInput(lineText(l, line) + ": '" + excerpt(text) + "' is not a number");
    return *v;
  };
  const Lines bands((folder / "bands.csv").string(), "bands.csv");
  if (bands.lines.empty()) throw InvalidInput(bands.path + ": empty");
  const auto header = parseCsvLine(bands.lines[0].first);
  const std::size_t numberAt = column(header, "band", bands.path),
                    lowAt = column(header, "min", bands.path),
                    highAt = column(header, "max", bands.path);
  for (std::size_t i = 1; i < bands.lines.size(); ++i) {
    const auto row = parseCsvLine(bands.lines[i].first);
    const std::size_t b = bandAt(field(row, numberAt, bands, i), bands, i);
    const std::string &low = field(row, lowAt, bands, i), &high = field(row, highAt, bands, i);
    // A range needs both ends; if either field is empty the band stays without one.
    if (!low.empty() && !high.empty())
      parts.ranges[b] = Range{real(low, bands, i), real(high, bands, i)};
  }
  // Older folders have no spectrum.csv: then the bands have no statistics.
  const fs::path spectrumPath = folder / "spectrum.csv";
  std::error_code ec;
  if (fs::exists(spectrumPath, ec)) {
    const Lines spectrum(spectrumPath.string(), "spectrum.csv");
    if (spectrum.lines.empty()) throw InvalidInput(spectrum.path + ": empty");
    const auto h = parseCsvLine(spectrum.lines[0].first);
    const std::string &path = spectrum.path;
    const std::size_t numberAt2 = column(h, "band", path), meanAt = column(h, "mean", path),
                      p5At = column(h, "p5", path), p95At = column(h, "p95", path);
    for (std::size_t i = 1; i < spectrum.lines.size(); ++i) {
      const auto row = parseCsvLine(spectrum.lines[i].first);
      const std::size_t b = bandAt(field(row, numberAt2, spectrum, i), spectrum, i);
      BandStats st;
      st.mean = real(field(row, meanAt, spectrum, i), spectrum, i);
      st.p5 = real(field(row, p5At, spectrum, i), spectrum, i);
      st.p95 = real(field(row, p95At, spectrum, i), spectrum, i);
      // The signal figures come from the record, not from this table. Where the record has none,
      // snr becomes NaN and levels 0.
      const RunRecord::Band &rb = parts.record.bands[b];
      st.snr = rb.snr.value_or(NAN);
      st.levels = rb.levels.value_or(0);
      parts.stats[b] = st;
    }
  }
  // Only Rebuild is wrapped: the readers above name the file at fault themselves, while Rebuild is
  // given no path, so the folder is put before its message.
  try {
    return Rebuild(parts);
  } catch (const InvalidInput &e) {
    throw InvalidInput(folder.string() + ": " + e.what());
  }
}

}  // namespace corvane::run
