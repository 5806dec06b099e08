// The run folder of a selection: bands.csv, selection.csv, clusters.csv,
// spectrum.csv, distances.npy, linkage.npy and the run record selection.json,
// the same from every front; and the readers of what a selection lists.
#ifndef CORVANE_RUN_RUN_FOLDER_H_
#define CORVANE_RUN_RUN_FOLDER_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"

namespace corvane::run {

// Writes the run folder's files into `dir` (a staging folder); selection.csv
// names the band files when `bandFiles`. linkage.npy only comes with a whole
// tree; the note returned then says why it is missing. Throws FileError.
std::vector<Note> writeRunFiles(const Outcome &o, const std::filesystem::path &dir, bool bandFiles);

// The files of a run folder.
bool isSelectOutput(const std::string &name);

// Band numbers, ascending and without repeats, from one of: selection.csv
// (the rows of `level`, by default the lowest level in it), a position file
// of Corvane (positions among the kept bands of the bands.csv beside it), or
// a name file (band_NNN.pgm and the like: the last number in each file
// name). Throws InvalidInput when it lists nothing or a band past
// `bandCount`, FileError when it cannot be read. `levelName` is how the
// user asks for a level.
std::vector<int> ReadSelectionFile(const std::string &path, const std::optional<long long> &level,
                                   int bandCount, const std::string &levelName = "--level");

}  // namespace corvane::run

#endif  // CORVANE_RUN_RUN_FOLDER_H_
