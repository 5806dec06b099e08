// Output that appears whole or not at all: everything is written into a
// hidden staging folder beside its final place, and moved there by rename
// only once all of it has been written. A run killed outright cannot remove
// its staging folder, so the folder's name carries the run's process id and
// the next run into the same place removes those whose process is gone.
#ifndef CORVANE_CUBE_STAGING_H_
#define CORVANE_CUBE_STAGING_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace cube {

using NameFilter = std::function<bool(const std::string &)>;

class StagedOutput {
 public:
  // Creates `folder` when it is missing (and removes it again when nothing is
  // committed) and a staging folder inside it, .corvane-cube-PID-XXXXXX.
  // Staging folders that runs left there before are removed first: those of
  // processes that are gone, or with `removeAllStale` (--force) all of them,
  // even those of runs still going. Throws Error.
  StagedOutput(const std::filesystem::path &folder, bool removeAllStale);
  ~StagedOutput();
  StagedOutput(const StagedOutput &) = delete;
  StagedOutput &operator=(const StagedOutput &) = delete;

  const std::filesystem::path &folder() const { return folder_; }
  const std::filesystem::path &staging() const { return staging_; }

  // Moves every file of the staging folder into the folder, csv files last.
  // Without `replace` it throws Error, before moving anything, when a file of
  // the same name is there already. With `replace`, files of the folder that
  // `stale` accepts and this commit does not bring are removed first, so that
  // no output of an earlier run is left beside the new one.
  void commit(bool replace, const NameFilter &stale = nullptr);

 private:
  std::filesystem::path folder_, staging_;
  std::vector<std::filesystem::path> created_;  // folders made here, innermost first
  bool committed_ = false;
};

// One file that appears whole or not at all: written under a hidden name
// beside `path` and renamed to it by commit(); removed when it goes
// uncommitted. Every failure throws Error naming `path`.
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path &path);
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;

  void write(const void *bytes, std::size_t count);
  void commit();

 private:
  std::filesystem::path path_, temporary_;
  int fd_ = -1;
};

// Whether `name` is that of a staging folder (of this run or any other).
bool isStagingName(const std::string &name);

// The names in `folder` that `filter` accepts, sorted; none when it is
// missing. Staging folders are never among them: they are no one's output.
std::vector<std::string> matchingFiles(const std::filesystem::path &folder,
                                       const NameFilter &filter);

// Throws Error naming the first few of `names` when there are any.
void refuseToOverwrite(const std::filesystem::path &folder, const std::vector<std::string> &names);

}  // namespace cube

#endif  // CORVANE_CUBE_STAGING_H_
