#include "cube/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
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

#include "cube/errors.h"

namespace fs = std::filesystem;

namespace cube {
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

// Only "no such process" counts: EPERM means it is there under another user.
// kill(0, ...) would mean the whole process group, so 0 is never asked about.
bool ownerIsGone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

void removeLeftStaging(const fs::path &folder, bool all) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isStagingName(name) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (all || ownerIsGone(stagingOwner(name))) doomed.push_back(entry.path());
  }
  for (const auto &p : doomed) {
    fs::remove_all(p, ec);
    // Not worth failing the run over: it only means the leftover stays.
    if (ec)
      std::fprintf(stderr, "corvane-cube: warning: %s: cannot remove what a run left there: %s\n",
                   p.c_str(), ec.message().c_str());
  }
}

}  // namespace

bool isStagingName(const std::string &name) { return name.starts_with(kStagingPrefix); }

StagedOutput::StagedOutput(const fs::path &folder, bool removeAllStale)
    : folder_(folder.empty() ? "." : folder) {
  std::error_code ec;
  for (fs::path p = folder_; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    created_.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(folder_, ec);
  if (ec || !fs::is_directory(folder_, ec))
    throw Error(folder_.string() + ": cannot create the folder" +
                (ec ? ": " + ec.message() : std::string(": a file of that name is in the way")));
  // Before this run's own is made, so that --force cannot take that too.
  removeLeftStaging(folder_, removeAllStale);
  std::string pattern =
      (folder_ / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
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
    if (!isStagingName(name) && filter(name)) names.push_back(name);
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
      throw Error(path_.string() + ": cannot create it: " + std::strerror(errno));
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
    if (n <= 0) throw Error(path_.string() + ": cannot write it: " + std::strerror(errno));
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

void StagedFile::commit() {
  const int fd = fd_;
  fd_ = -1;
  // close() may be the first to report a full disk on some file systems.
  if (::close(fd) != 0) throw Error(path_.string() + ": cannot close it: " + std::strerror(errno));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw Error(path_.string() + ": cannot move it into place: " + std::strerror(errno));
  temporary_.clear();
}

}  // namespace cube
