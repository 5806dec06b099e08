#include "cube/report.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cube/errors.h"

extern char **environ;

namespace cube {
namespace {

constexpr int kNotStarted = -1;

// Runs `args` (args[0] looked up on PATH when it has no slash) and returns its
// exit status, 128 + the signal that ended it, or kNotStarted with `error` set.
// With `quietOutput`, only the child's standard output goes to /dev/null.
int runAndWait(const std::vector<std::string> &args, bool quiet, int &error,
               bool quietOutput = false) {
  std::vector<std::string> strings(args);
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet || quietOutput)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // What this process printed comes before what the child prints.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return kNotStarted;
  int status = 0;
  bool stopped = false;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      return kNotStarted;
    }
    // Ctrl-C reaches the child too; a signal sent to this process alone is passed on.
    if (interrupted() && !stopped) {
      ::kill(pid, SIGTERM);
      stopped = true;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kNotStarted;
}

}  // namespace

std::string reportPython() {
  const char *python = std::getenv("CORVANE_PYTHON");
  // A variable set to nothing counts as unset.
  return python != nullptr && *python != '\0' ? python : "/usr/bin/python3";
}

bool writeReport(const std::filesystem::path &outDir, const std::string &cubePath, bool quiet) {
  const std::string python = reportPython();
  int error = 0;
  const int importable = runAndWait({python, "-c", "import corvane.report"}, true, error);
  if (importable == kNotStarted) {
    std::fprintf(stderr, "corvane-cube: the report was not written: %s could not be started (%s)\n",
                 python.c_str(), std::strerror(error));
    return false;
  }
  if (importable != 0) {
    std::fprintf(stderr,
                 "corvane-cube: the report was not written: the corvane Python package is not "
                 "installed for %s (make install puts it there; CORVANE_PYTHON names another "
                 "Python)\n",
                 python.c_str());
    return false;
  }
  const int status =
      runAndWait({python, "-m", "corvane", "report", outDir.string(), "--cube", cubePath}, false,
                 error, quiet);
  if (status == 0) return true;
  if (status == kNotStarted)
    std::fprintf(stderr, "corvane-cube: the report was not written: %s could not be started (%s)\n",
                 python.c_str(), std::strerror(error));
  else
    std::fprintf(stderr,
                 "corvane-cube: the report was not written (%s -m corvane report exited with "
                 "status %d)\n",
                 python.c_str(), status);
  return false;
}

}  // namespace cube
