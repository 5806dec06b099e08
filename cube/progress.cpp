#include "cube/progress.h"

#include <unistd.h>

#include <cstdio>

namespace cube {

Progress::Progress(std::string what, long total)
    : what_(std::move(what)), total_(total), shown_(::isatty(STDERR_FILENO) == 1) {
  update(0);
}

Progress::~Progress() {
  if (shown_) std::fputc('\n', stderr);
}

void Progress::update(long done) {
  if (!shown_) return;
  std::fprintf(stderr, "\rcorvane-cube: %s %ld/%ld", what_.c_str(), done, total_);
  std::fflush(stderr);
}

}  // namespace cube
