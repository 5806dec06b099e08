#include "run/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "run/corvane_run.h"

namespace fs = std::filesystem;

namespace corvane::run {
namespace {

constexpr std::string_view kStagingPrefix = ".corvane-cube-";

// The process id that a staging folder's name carries, or 0 when it carries
// none (as in the names of older versions, .corvane-cube-XXXXXX).
pid_t stagingOwner(std::string_view name) {
  name.remove_prefix(kStagingPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return 0;
  long long pid = 0;
  const char *end = name.data() + dash;
  const auto [stop, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc() || stop != end || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
    return 0;
  return static_cast<pid_t>(pid);
}

// The folder a staging folder beside it is for: the name between the
// process id and the last six characters, "" for names that carry none.
std::string_view stagingTarget(std::string_view name) {
  name.remove_prefix(kStagingPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() < dash + 1 + 7) return {};
  return name.substr(dash + 1, name.size() - dash - 1 - 7);
}

// Only "no such process" counts: EPERM means it is there under another user.
// kill(0, ...) would mean the whole process group, so 0 is never asked about.
bool ownerIsGone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

// A folder locked with flock() for as long as this lives (its descriptor is
// not inherited by programs the run starts), or not at all where the file
// system takes no lock. The lock goes with the process, however it ends.
int lockFolder(const fs::path &folder, bool wait) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result;
  while ((result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR && !wait) {
  }
  if (result != 0 && wait && errno == EINTR) {
    // A signal ends the wait: the run was asked to stop.
    ::close(fd);
    throw Cancelled(folder.string() +
                    ": interrupted while waiting for another run to finish "
                    "writing there");
  }
  if (result != 0 && !wait && errno == EWOULDBLOCK) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// Held while files are moved into a folder that is there, so that two runs
// committing into it at once take turns: the second then finds the files of
// the first and refuses, or with replace replaces every one of them.
class FolderLock {
 public:
  explicit FolderLock(const fs::path &folder) : fd_(lockFolder(folder, true)) {}
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

 private:
  int fd_;
};

// Removes the staging folders in `where` whose process is gone, and with
// `all` those for `target` whatever their process (every one when `target`
// is empty, as inside the folder itself); never one that a run still going
// holds locked, which a process id reused by another process cannot fake.
void removeLeftStaging(const fs::path &where, bool all, const std::string &target) {
  std::error_code ec;
  // Each held locked until it is gone: a run that has just made its folder
  // and not yet locked it then finds it taken, and stages anew.
  std::vector<std::pair<fs::path, int>> doomed;
  for (const auto &entry : fs::directory_iterator(where, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isStagingName(name) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const bool mine = target.empty() || stagingTarget(name) == target;
    if (!((all && mine) || ownerIsGone(stagingOwner(name)))) continue;
    const int fd = lockFolder(entry.path(), false);
    if (fd == -2) continue;  // a run still going holds it
    doomed.emplace_back(entry.path(), fd);
  }
  for (const auto &[p, fd] : doomed) {
    fs::remove_all(p, ec);
    if (fd >= 0) ::close(fd);
    // Not worth failing the run over: it only means the leftover stays.
    if (ec)
      std::fprintf(stderr, "corvane-cube: warning: %s: cannot remove what a run left there: %s\n",
                   p.c_str(), ec.message().c_str());
  }
}

// The nearest folder at or above `p` that exists ("." for a relative path
// none of whose folders exist).
fs::path existingAncestor(const fs::path &p) {
  std::error_code ec;
  fs::path at = p;
  while (!at.empty() && !fs::exists(at, ec)) {
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  return at.empty() ? fs::path(".") : at;
}

dev_t deviceOf(const fs::path &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A new staging folder in `where`, locked into `lock`, or an empty path with
// `why` set.
fs::path makeStaging(const fs::path &where, const std::string &target, std::string &why,
                     int &lock) {
  // Another run clearing leftovers may take the folder between its making
  // and its locking: then it is made again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (where / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
                                    target + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      why = std::strerror(errno);
      return {};
    }
    lock = lockFolder(pattern, false);
    std::error_code ec;
    // Held by the run clearing it (-2), or gone: it will not stay.
    if (lock != -2 && fs::is_directory(pattern, ec)) return pattern;
    if (lock >= 0) ::close(lock);
    lock = -1;
  }
  why = "other runs kept taking its staging folder";
  return {};
}

}  // namespace

bool isStagingName(const std::string &name) { return name.starts_with(kStagingPrefix); }

StagedOutput::StagedOutput(const fs::path &folder, bool removeAllStale)
    : folder_(folder.empty() ? "." : folder) {
  std::error_code ec;
  if (fs::exists(folder_, ec) && !fs::is_directory(folder_, ec))
    throw FileError(folder_.string() +
                    ": cannot create the folder: a file of that name is in the way");
  fs::path normal = folder_.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  const std::string target = normal.filename().string();
  const bool exists = fs::is_directory(folder_, ec);
  // Beside the folder, so that a run killed before it is done leaves no
  // folder that was not there; inside it only where it exists and its
  // parent takes nothing, or is another file system.
  const fs::path beside = exists ? existingAncestor(fs::absolute(folder_, ec).parent_path())
                                 : existingAncestor(folder_);
  // Before this run's own is made, so that removeAllStale cannot take that too.
  if (exists) removeLeftStaging(folder_, removeAllStale, "");
  std::string why;
  const bool sameDevice = !exists || deviceOf(beside) == deviceOf(folder_);
  if (!target.empty() && target != "." && target != ".." && sameDevice) {
    removeLeftStaging(beside, removeAllStale, target);
    staging_ = makeStaging(beside, target, why, lock_);
  }
  if (staging_.empty() && exists) {
    staging_ = makeStaging(folder_, "", why, lock_);
    inside_ = !staging_.empty();
  }
  if (staging_.empty())
    throw FileError(folder_.string() + ": cannot write there: " +
                    (why.empty() ? std::string("no folder to stage in") : why));
}

StagedOutput::~StagedOutput() {
  std::error_code ec;
  if (!staging_.empty()) fs::remove_all(staging_, ec);
  unlock();
}

void StagedOutput::unlock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void StagedOutput::commit(bool replace, const NameFilter &stale, const std::string &replaceName) {
  std::error_code ec;
  if (!inside_ && !fs::exists(folder_, ec)) {
    // A new folder: made whole, by renaming the staging folder to it.
    if (folder_.has_parent_path()) fs::create_directories(folder_.parent_path(), ec);
    if (::rename(staging_.c_str(), folder_.c_str()) == 0) {
      // The lock went with the folder; another run waits on it to commit there.
      unlock();
      // mkdtemp's folder is for its owner alone; a run folder is like any other.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::chmod(folder_.c_str(), 0777 & ~mask);
      staging_.clear();
      committed_ = true;
      return;
    }
    // Another run made it meanwhile: its files are in the way, as below.
    if (errno != EEXIST && errno != ENOTEMPTY)
      throw FileError(folder_.string() + ": cannot move it into place: " + std::strerror(errno));
  }
  const FolderLock lock(folder_);
  std::vector<std::string> names =
      matchingFiles(staging_, [](const std::string &) { return true; });
  // The csv files index the others, so they come last.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string &n) { return !n.ends_with(".csv"); });
  if (!replace) {
    std::vector<std::string> taken;
    for (const auto &n : names)
      if (fs::exists(folder_ / n, ec)) taken.push_back(n);
    refuseToOverwrite(folder_, taken, replaceName);
  } else if (stale) {
    for (const auto &old : matchingFiles(folder_, stale)) {
      if (std::find(names.begin(), names.end(), old) != names.end()) continue;
      fs::remove(folder_ / old, ec);
      if (ec) throw FileError((folder_ / old).string() + ": cannot remove it: " + ec.message());
    }
  }
  for (const auto &n : names) {
    fs::rename(staging_ / n, folder_ / n, ec);
    if (ec)
      throw FileError((folder_ / n).string() + ": cannot move it into place: " + ec.message());
  }
  committed_ = true;
}

std::vector<std::string> matchingFiles(const fs::path &folder, const NameFilter &filter) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isStagingName(name) && filter(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void refuseToOverwrite(const fs::path &folder, const std::vector<std::string> &names,
                       const std::string &replaceName) {
  if (names.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) list += (i > 0 ? ", " : "") + names[i];
  if (names.size() > 3) list += ", ...";
  throw FileExists((folder / "").string() + " already holds " + list + "; add " + replaceName +
                   " to replace what an earlier run wrote");
}

StagedFile::StagedFile(const fs::path &path) : path_(path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string stem(1, '.');
  stem += path.filename().string();
  stem += '.';
  stem += std::to_string(::getpid());
  // O_EXCL: a name some other writer holds is never reused, only skipped.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temporary_ = folder / (stem + "." + std::to_string(attempt) + ".tmp");
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno != EEXIST || attempt >= 100))
      throw FileError(path_.string() + ": cannot create it: " + std::strerror(errno));
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::write(const void *bytes, std::size_t count) {
  const char *p = static_cast<const char *>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd_, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) throw FileError(path_.string() + ": cannot write it: " + std::strerror(errno));
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

void StagedFile::commit() {
  const int fd = fd_;
  fd_ = -1;
  // close() may be the first to report a full disk on some file systems.
  if (::close(fd) != 0)
    throw FileError(path_.string() + ": cannot close it: " + std::strerror(errno));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw FileError(path_.string() + ": cannot move it into place: " + std::strerror(errno));
  temporary_.clear();
}

}  // namespace corvane::run
