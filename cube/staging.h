// Output that appears whole or not at all: everything is written into a
// hidden staging folder beside its final place, and moved there by rename
// only once all of it has been written.
#ifndef CORVANE_CUBE_STAGING_H_
#define CORVANE_CUBE_STAGING_H_

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace cube {

using NameFilter = std::function<bool(const std::string &)>;

class StagedOutput {
 public:
  // Creates `folder` when it is missing (and removes it again when nothing is
  // committed) and a staging folder inside it. Throws Error.
  explicit StagedOutput(const std::filesystem::path &folder);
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

// The names in `folder` that `filter` accepts, sorted; none when it is missing.
std::vector<std::string> matchingFiles(const std::filesystem::path &folder,
                                       const NameFilter &filter);

// Throws Error naming the first few of `names` when there are any.
void refuseToOverwrite(const std::filesystem::path &folder, const std::vector<std::string> &names);

}  // namespace cube

#endif  // CORVANE_CUBE_STAGING_H_
