// Running another program without a shell: an argument vector handed to
// exec, so blanks and shell characters in paths are plain characters.
#ifndef CORVANE_CUBE_SPAWN_H_
#define CORVANE_CUBE_SPAWN_H_

#include <filesystem>
#include <string>
#include <vector>

namespace cube {

// Runs `program` (a path) with `args` after its own name, in `folder`, with
// this program's standard streams, and waits for it. Returns its exit status,
// or 128 + the signal that ended it. Throws Error when it cannot be started,
// and Interrupted (after stopping it) when this program is asked to stop.
int runInFolder(const std::string &program, const std::vector<std::string> &args,
                const std::filesystem::path &folder);

// The executable path of `name` as exec would find it on PATH, or "".
std::string searchPath(const std::string &name);

// The path of this program's own executable, or "".
std::string selfPath();

}  // namespace cube

#endif  // CORVANE_CUBE_SPAWN_H_
