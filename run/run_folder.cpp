#include "run/run_folder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "run/npy.h"
#include "run/plan.h"
#include "run/record.h"
#include "run/staging.h"
#include "run/text.h"

namespace fs = std::filesystem;

namespace corvane::run {
namespace {

void writeText(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw FileError(path.string() + ": cannot write it");
}

std::size_t at(int k) { return static_cast<std::size_t>(k); }

// Each level's representatives in band order.
std::string selectionCsv(const Outcome &o, bool bandFiles) {
  std::ostringstream csv;
  csv << csvLine({"level", "band", "wavelength", "file"});
  for (const corvane::Level &l : o.s.clustering.level) {
    std::vector<int> chosen;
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
    const auto Z = corvane::Linkage(o.s.clustering);
    writeNpy(dir / "linkage.npy", Z.empty() ? nullptr : Z.data()->data(), Z.size(), 4);
  } else {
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
  if (!options.replace)
    refuseToOverwrite(folder, matchingFiles(folder, isSelectOutput), outcome.names.replace);
  StagedOutput staged(folder, options.replace);
  std::vector<Note> notes = writeRunFiles(outcome, staged.staging(), options.bandFiles);
  staged.commit(options.replace, isSelectOutput, outcome.names.replace);
  return notes;
}

bool isSelectOutput(const std::string &name) {
  return isBandFolderOutput(name) || name == "clusters.csv" || name == "distances.npy" ||
         name == "linkage.npy" || name == "selection.json" || name == "spectrum.csv";
}

namespace {

std::vector<std::string> readLines(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot open it");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

std::size_t column(const std::vector<std::string> &header, const char *name,
                   const std::string &path) {
  const auto it = std::find(header.begin(), header.end(), name);
  if (it == header.end()) throw InvalidInput(path + ": no '" + name + "' column");
  return static_cast<std::size_t>(it - header.begin());
}

const std::string &field(const std::vector<std::string> &row, std::size_t i,
                         const std::string &path) {
  if (i >= row.size()) throw InvalidInput(path + ": a row has too few fields");
  return row[i];
}

long long number(const std::string &text, const std::string &path) {
  const auto v = parseInteger(text);
  if (!v) throw InvalidInput(path + ": '" + text + "' is not a whole number");
  return *v;
}

std::vector<long long> fromSelectionCsv(const std::vector<std::string> &lines,
                                        const std::optional<long long> &level,
                                        const std::string &path) {
  const auto header = parseCsvLine(lines[0]);
  const std::size_t levelAt = column(header, "level", path), bandAt = column(header, "band", path);
  std::map<long long, std::vector<long long>> byLevel;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto row = parseCsvLine(lines[i]);
    byLevel[number(field(row, levelAt, path), path)].push_back(
        number(field(row, bandAt, path), path));
  }
  if (byLevel.empty()) throw InvalidInput(path + ": lists no band");
  if (!level) return byLevel.begin()->second;  // the final, smallest selection
  const auto it = byLevel.find(*level);
  if (it == byLevel.end())
    throw InvalidInput(path + ": no level " + std::to_string(*level) + " (it holds levels " +
                       std::to_string(byLevel.begin()->first) + " to " +
                       std::to_string(byLevel.rbegin()->first) + ")");
  return it->second;
}

// Positions are counted among the kept bands of the split that Corvane ran on.
std::vector<long long> fromPositions(const std::vector<std::string> &lines,
                                     const std::string &path) {
  const fs::path csvPath = fs::path(path).parent_path() / "bands.csv";
  std::error_code ec;
  if (!fs::exists(csvPath, ec))
    throw InvalidInput(path +
                       ": a position file, but no bands.csv beside it to tell which band each "
                       "position is");
  const auto csvLines = readLines(csvPath.string());
  if (csvLines.empty()) throw InvalidInput(csvPath.string() + ": empty");
  const auto header = parseCsvLine(csvLines[0]);
  const std::size_t bandAt = column(header, "band", csvPath.string());
  const std::size_t statusAt = column(header, "status", csvPath.string());
  std::vector<long long> kept;
  for (std::size_t i = 1; i < csvLines.size(); ++i) {
    const auto row = parseCsvLine(csvLines[i]);
    if (field(row, statusAt, csvPath.string()) == "kept")
      kept.push_back(number(field(row, bandAt, csvPath.string()), csvPath.string()));
  }
  std::vector<long long> bands;
  for (const std::string &line : lines) {
    const long long p = number(line, path);
    if (p < 0 || p >= static_cast<long long>(kept.size()))
      throw InvalidInput(path + ": position " + line + " is past the " +
                         std::to_string(kept.size()) + " kept bands of " + csvPath.string());
    bands.push_back(kept[static_cast<std::size_t>(p)]);
  }
  return bands;
}

// band_012.pgm, scene_b012.pgm, out/band_012.pgm: the last number of the name.
std::vector<long long> fromNames(const std::vector<std::string> &lines, const std::string &path) {
  std::vector<long long> bands;
  for (const std::string &line : lines) {
    const std::string stem = fs::path(std::string(trim(line))).stem().string();
    std::size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
    if (begin == end || end - begin > 9)
      throw InvalidInput(path + ": cannot tell the band number of '" + line + "'");
    bands.push_back(std::stoll(stem.substr(begin, end - begin)));
  }
  return bands;
}

}  // namespace

std::vector<int> ReadSelectionFile(const std::string &path, const std::optional<long long> &level,
                                   int bandCount, const std::string &levelName) {
  const auto lines = readLines(path);
  if (lines.empty()) throw InvalidInput(path + ": lists no band");
  std::vector<long long> listed;
  const auto allNumbers = std::all_of(
      lines.begin(), lines.end(), [](const std::string &l) { return parseInteger(l).has_value(); });
  if (lines[0].rfind("level,", 0) == 0)
    listed = fromSelectionCsv(lines, level, path);
  else if (level)
    throw InvalidInput(levelName + " " + std::to_string(*level) + ": " + path +
                       " is not a selection.csv");
  else if (allNumbers)
    listed = fromPositions(lines, path);
  else
    listed = fromNames(lines, path);
  std::vector<int> bands;
  for (long long b : listed) {
    if (b < 1 || b > bandCount)
      throw InvalidInput(path + ": band " + std::to_string(b) +
                         " is out of range (the cube has bands 1 to " + std::to_string(bandCount) +
                         ")");
    bands.push_back(static_cast<int>(b));
  }
  std::sort(bands.begin(), bands.end());
  bands.erase(std::unique(bands.begin(), bands.end()), bands.end());
  return bands;
}

Outcome ReadRunFolder(const fs::path &folder) {
  OutcomeParts parts;
  parts.record = ReadRunRecord(folder / "selection.json");
  const std::size_t N = parts.record.bands.size();
  std::size_t rows = 0, columns = 0;
  parts.distances.matrix = readNpyFloats(folder / "distances.npy", rows, columns);
  if (rows != columns)
    throw FileError((folder / "distances.npy").string() + ": not a square matrix");
  parts.distances.bands = static_cast<int>(rows);
  parts.ranges.assign(N, std::nullopt);
  parts.stats.assign(N, std::nullopt);
  // The band's number, as a table names it, as an index into the record's bands.
  const auto bandAt = [&](const std::string &text, const std::string &path) {
    const long long b = number(text, path);
    if (b < 1 || b > static_cast<long long>(N))
      throw InvalidInput(path + ": band " + text + " is not one of the record's " +
                         std::to_string(N));
    return static_cast<std::size_t>(b - 1);
  };
  const auto real = [](const std::string &text, const std::string &path) {
    const auto v = parseDouble(text);
    if (!v) throw InvalidInput(path + ": '" + text + "' is not a number");
    return *v;
  };
  const std::string bandsPath = (folder / "bands.csv").string();
  const auto bands = readLines(bandsPath);
  if (bands.empty()) throw InvalidInput(bandsPath + ": empty");
  const auto header = parseCsvLine(bands[0]);
  const std::size_t numberAt = column(header, "band", bandsPath),
                    lowAt = column(header, "min", bandsPath),
                    highAt = column(header, "max", bandsPath);
  for (std::size_t i = 1; i < bands.size(); ++i) {
    const auto row = parseCsvLine(bands[i]);
    const std::size_t b = bandAt(field(row, numberAt, bandsPath), bandsPath);
    const std::string &low = field(row, lowAt, bandsPath), &high = field(row, highAt, bandsPath);
    if (!low.empty() && !high.empty())
      parts.ranges[b] = Range{real(low, bandsPath), real(high, bandsPath)};
  }
  // Older folders have no spectrum.csv: then the bands have no statistics.
  const fs::path spectrumPath = folder / "spectrum.csv";
  std::error_code ec;
  if (fs::exists(spectrumPath, ec)) {
    const std::string path = spectrumPath.string();
    const auto spectrum = readLines(path);
    if (spectrum.empty()) throw InvalidInput(path + ": empty");
    const auto h = parseCsvLine(spectrum[0]);
    const std::size_t numberAt2 = column(h, "band", path), meanAt = column(h, "mean", path),
                      p5At = column(h, "p5", path), p95At = column(h, "p95", path);
    for (std::size_t i = 1; i < spectrum.size(); ++i) {
      const auto row = parseCsvLine(spectrum[i]);
      const std::size_t b = bandAt(field(row, numberAt2, path), path);
      BandStats st;
      st.mean = real(field(row, meanAt, path), path);
      st.p5 = real(field(row, p5At, path), path);
      st.p95 = real(field(row, p95At, path), path);
      const RunRecord::Band &rb = parts.record.bands[b];
      st.snr = rb.snr.value_or(NAN);
      st.levels = rb.levels.value_or(0);
      parts.stats[b] = st;
    }
  }
  try {
    return Rebuild(parts);
  } catch (const InvalidInput &e) {
    throw InvalidInput(folder.string() + ": " + e.what());
  }
}

}  // namespace corvane::run
