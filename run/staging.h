// Output that appears whole or not at all: everything is written into a
// hidden staging folder beside its final place, and moved there by rename
// only once all of it has been written; a folder that did not exist comes
// into being whole, in one rename. A run killed outright cannot remove its
// staging folder, so the folder's name carries the run's process id and the
// next run staging in the same place removes those whose process is gone;
// a run holds its staging folder locked, so that no other run removes it.
#ifndef CORVANE_RUN_STAGING_H_
#define CORVANE_RUN_STAGING_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::run {

using NameFilter = std::function<bool(const std::string &)>;

class StagedOutput {
 public:
  // Stages the files of `folder` in .corvane-cube-PID-NAME-XXXXXX beside it
  // (in the nearest folder above it that exists), or inside it where it
  // exists and nothing can be written beside it. Staging folders that runs
  // left there before are removed first: those of processes that are gone,
  // or with `removeAllStale` all of those for the same folder, even where a
  // process of the id in their name is alive; never one that a run still
  // going holds locked. Throws FileError.
  StagedOutput(const std::filesystem::path &folder, bool removeAllStale);
  ~StagedOutput();
  StagedOutput(const StagedOutput &) = delete;
  StagedOutput &operator=(const StagedOutput &) = delete;

  const std::filesystem::path &folder() const { return folder_; }
  const std::filesystem::path &staging() const { return staging_; }

  // Moves what was staged into place: the whole staging folder where the
  // folder is not there, otherwise every file, csv files last. Without
  // `replace` it throws FileError (naming `replaceName`, what lets the user
  // write over) before moving anything when a file of the same name is there
  // already. With `replace`, files of the folder that `stale` accepts and
  // this commit does not bring are removed first, so that no output of an
  // earlier run is left beside the new one.
  void commit(bool replace, const NameFilter &stale = nullptr,
              const std::string &replaceName = "--force");

 private:
  void unlock();

  std::filesystem::path folder_, staging_;
  bool inside_ = false;  // staged inside the folder, which exists
  bool committed_ = false;
  int lock_ = -1;  // the staging folder, locked while this run holds it
};

// One file that appears whole or not at all: written under a hidden name
// beside `path` and renamed to it by commit(); removed when it goes
// uncommitted. Every failure throws FileError naming `path`.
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

// Throws FileError naming the first few of `names` when there are any, and
// `replaceName` as the way to write over them.
void refuseToOverwrite(const std::filesystem::path &folder, const std::vector<std::string> &names,
                       const std::string &replaceName = "--force");

}  // namespace corvane::run

#endif  // CORVANE_RUN_STAGING_H_
