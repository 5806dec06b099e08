#include "cube/staging.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "cube/errors.h"

namespace fs = std::filesystem;

namespace cube {

StagedOutput::StagedOutput(const fs::path &folder) : folder_(folder.empty() ? "." : folder) {
  std::error_code ec;
  for (fs::path p = folder_; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    created_.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(folder_, ec);
  if (ec || !fs::is_directory(folder_, ec))
    throw Error(folder_.string() + ": cannot create the folder" +
                (ec ? ": " + ec.message() : std::string(": a file of that name is in the way")));
  std::string pattern = (folder_ / ".corvane-cube-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const std::string why = std::strerror(errno);
    for (const auto &p : created_) fs::remove(p, ec);
    throw Error(folder_.string() + ": cannot write there: " + why);
  }
  staging_ = pattern;
}

StagedOutput::~StagedOutput() {
  std::error_code ec;
  fs::remove_all(staging_, ec);
  if (committed_) return;
  // Folders made for this output go again, as long as nothing else came into them.
  for (const auto &p : created_) {
    if (!fs::is_empty(p, ec) || ec) break;
    fs::remove(p, ec);
  }
}

void StagedOutput::commit(bool replace, const NameFilter &stale) {
  std::vector<std::string> names =
      matchingFiles(staging_, [](const std::string &) { return true; });
  // The csv files index the others, so they come last.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string &n) { return !n.ends_with(".csv"); });
  std::error_code ec;
  if (!replace) {
    std::vector<std::string> taken;
    for (const auto &n : names)
      if (fs::exists(folder_ / n, ec)) taken.push_back(n);
    refuseToOverwrite(folder_, taken);
  } else if (stale) {
    for (const auto &old : matchingFiles(folder_, stale)) {
      if (std::find(names.begin(), names.end(), old) != names.end()) continue;
      fs::remove(folder_ / old, ec);
      if (ec) throw Error((folder_ / old).string() + ": cannot remove it: " + ec.message());
    }
  }
  for (const auto &n : names) {
    fs::rename(staging_ / n, folder_ / n, ec);
    if (ec) throw Error((folder_ / n).string() + ": cannot move it into place: " + ec.message());
  }
  committed_ = true;
}

std::vector<std::string> matchingFiles(const fs::path &folder, const NameFilter &filter) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (filter(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void refuseToOverwrite(const fs::path &folder, const std::vector<std::string> &names) {
  if (names.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) list += (i > 0 ? ", " : "") + names[i];
  if (names.size() > 3) list += ", ...";
  throw Error((folder / "").string() + " already holds " + list +
              "; add --force to replace what an earlier run wrote");
}

}  // namespace cube
