/*
 * Starts another program by fork and exec, waits for it and turns its end into one number, and
 * finds executables for such calls. The caller passes a path, since execv does not look at PATH;
 * searchPath can supply one. Start failures in the child travel back over a pipe and become
 * exceptions in the parent.
 */
#include "cube/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "cube/errors.h"

namespace fs = std::filesystem;

namespace cube {

int runInFolder(const std::string &program, const std::vector<std::string> &args,
                const fs::path &folder) {
  // Everything the child needs is built before fork: it only calls chdir,
  // exec, write and _exit.
  std::vector<std::string> strings;
  // argv points into these strings, so the vector must be complete before the pointers are taken;
  // growing it later could leave them dangling.
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string dir = folder.string();

  // The child reports a failed chdir or exec through this pipe; a successful
  // exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw Error(std::string("cannot start ") + program + ": " + std::strerror(errno));
  // Text still buffered here comes out ahead of anything the child prints.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    // The closes below may change errno, so it is kept first.
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw Error(std::string("cannot start ") + program + ": " + std::strerror(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    // The step that failed (1 chdir, 2 exec), then its errno.
    int failure[2] = {0, 0};
    if (::chdir(dir.c_str()) != 0) {
      failure[0] = 1;
    } else {
      ::execv(program.c_str(), argv.data());
      failure[0] = 2;
    }
    failure[1] = errno;
    ssize_t ignored = ::write(report[1], failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int failure[2] = {0, 0};
  ssize_t got;
  // Blocks until the child writes or exec closes the last write end; 0 bytes therefore means the
  // program started.
  do {
    got = ::read(report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  bool stopped = false;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error(std::string("lost track of ") + program);
    // SIGTERM is sent once; the loop then goes on waiting, so the child is still reaped.
    if (interrupted() && !stopped) {
      ::kill(pid, SIGTERM);
      stopped = true;
    }
  }
  if (stopped || interrupted()) throw Interrupted();
  if (got == static_cast<ssize_t>(sizeof failure))
    throw Error(std::string("cannot ") + (failure[0] == 1 ? "enter " + dir + " to run " : "run ") +
                program + ": " + std::strerror(failure[1]));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by SIGTERM (15), it gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::string searchPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return "";
  std::string list = path;
  std::size_t start = 0;
  // The <= lets a trailing colon count as an empty entry: "/bin:" tries /bin, then the working
  // folder.
  while (start <= list.size()) {
    const std::size_t colon = std::min(list.find(':', start), list.size());
    // An empty entry means the working folder.
    const std::string dir = colon > start ? list.substr(start, colon - start) : std::string(1, '.');
    const std::string candidate = dir + '/' + name;
    std::error_code ec;
    // X_OK also holds for folders that may be entered, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec))
      return candidate;
    start = colon + 1;
  }
  return "";
}

std::string selfPath() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace cube
