// How far a long step has come, on standard error: a bar redrawn in place on
// a terminal, or a line per tenth of the work where the output is kept.
#ifndef CORVANE_CUBE_PROGRESS_H_
#define CORVANE_CUBE_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace cube {

enum class ProgressMode {
  kAuto,   // a bar when standard error is a terminal, nothing otherwise
  kLines,  // a bar on a terminal, otherwise a line per 10 %
  kQuiet,  // nothing
};

// Where the progress goes and what it is: standard error as it is, unless a
// test puts a file, a terminal of its own width and a clock of its own there.
struct ProgressDisplay {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  std::FILE *stream = stderr;
  bool terminal = false;
  int columns = 80;
  Clock now = [] { return std::chrono::steady_clock::now(); };

  // stderr, whether it is a terminal and, if the terminal tells, its width.
  static ProgressDisplay standardError();
};

class Progress {
 public:
  Progress(std::string what, std::int64_t total, ProgressMode mode);
  Progress(std::string what, std::int64_t total, ProgressMode mode, ProgressDisplay display);
  ~Progress();  // ends the bar's line
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // `done` of the total are finished. Called often: it writes only when the
  // display changes, and the bar at most about ten times a second.
  void update(std::int64_t done);

 private:
  enum class Form { kNone, kBar, kLines };

  void drawBar();
  std::string barLine() const;

  std::string what_;
  std::int64_t total_;
  ProgressDisplay display_;
  Form form_;
  std::int64_t done_ = 0;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  std::string drawn_;  // the bar as last drawn
  int linesStep_ = 0;  // the last tenth printed as a line (none before the first)
};

}  // namespace cube

#endif  // CORVANE_CUBE_PROGRESS_H_
