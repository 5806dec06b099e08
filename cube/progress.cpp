#include "cube/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cube {
namespace {

using std::chrono::steady_clock;

// A redraw a tenth of a second after the last is as often as the eye follows.
constexpr steady_clock::duration kRedrawEvery = std::chrono::milliseconds(100);

// Room kept for "  h:mm:ss left", so that the bar does not jump when it comes.
constexpr std::size_t kTimeLeftWidth = 14;

constexpr std::size_t kMinBar = 10, kMaxBar = 40;

// floor(done * scale / total) for 0 <= done <= total, total > 0, without overflow.
std::int64_t scaled(std::int64_t done, std::int64_t total, std::int64_t scale) {
  if (done <= std::numeric_limits<std::int64_t>::max() / scale) return done * scale / total;
  return done / (total / scale);
}

std::string clockTime(long long seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  return text;
}

}  // namespace

ProgressDisplay ProgressDisplay::standardError() {
  ProgressDisplay d;
  const int fd = ::fileno(stderr);
  d.terminal = ::isatty(fd) == 1;
  struct winsize size {};
  if (d.terminal && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) d.columns = size.ws_col;
  return d;
}

Progress::Progress(std::string what, std::int64_t total, ProgressMode mode)
    : Progress(
          std::move(what), total, mode,
          mode == ProgressMode::kQuiet ? ProgressDisplay() : ProgressDisplay::standardError()) {}

Progress::Progress(std::string what, std::int64_t total, ProgressMode mode, ProgressDisplay display)
    : what_(std::move(what)),
      total_(std::max<std::int64_t>(total, 0)),
      display_(std::move(display)) {
  switch (mode) {
    case ProgressMode::kQuiet:
      form_ = Form::kNone;
      break;
    case ProgressMode::kAuto:
      form_ = display_.terminal ? Form::kBar : Form::kNone;
      break;
    case ProgressMode::kLines:
      form_ = display_.terminal ? Form::kBar : Form::kLines;
      break;
  }
  if (form_ == Form::kNone) return;
  start_ = lastDraw_ = display_.now();
  if (form_ == Form::kBar)
    drawBar();
  else
    update(0);  // with nothing to do, that is all of it
}

Progress::~Progress() {
  if (form_ != Form::kBar) return;
  lastDraw_ = display_.now();
  drawBar();  // the last state, however soon after the one before
  std::fputc('\n', display_.stream);
  std::fflush(display_.stream);
}

void Progress::update(std::int64_t done) {
  if (form_ == Form::kNone) return;
  done = std::clamp<std::int64_t>(done, 0, total_);
  if (form_ == Form::kLines) {
    const int step = total_ == 0 ? 10 : static_cast<int>(scaled(done, total_, 10));
    if (step <= linesStep_) return;
    linesStep_ = step;
    std::fprintf(display_.stream, "corvane-cube: %s: %d %% (%lld of %lld)\n", what_.c_str(),
                 step * 10, static_cast<long long>(done), static_cast<long long>(total_));
    std::fflush(display_.stream);
    return;
  }
  if (done == done_) return;
  done_ = done;
  const steady_clock::time_point now = display_.now();
  // The end is always shown; on the way there, only every so often.
  if (done < total_ && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  drawBar();
}

void Progress::drawBar() {
  std::string line = barLine();
  if (line == drawn_) return;
  // Blanks over whatever of a longer line before would still show.
  const std::size_t width = line.size();
  if (drawn_.size() > width) line.append(drawn_.size() - width, ' ');
  std::fprintf(display_.stream, "\r%s", line.c_str());
  std::fflush(display_.stream);
  drawn_ = line.substr(0, width);
}

std::string Progress::barLine() const {
  const std::int64_t percent = total_ == 0 ? 100 : scaled(done_, total_, 100);
  std::string timeLeft;
  const double elapsed = std::chrono::duration<double>(lastDraw_ - start_).count();
  // Too early the rate says nothing: wait for a second or a fiftieth of the work.
  if (done_ > 0 && done_ < total_ && elapsed > 0 && (elapsed >= 1 || done_ >= total_ / 50.0)) {
    // Rounded up: "0:00 left" while work remains would be a promise broken.
    const double left = elapsed * static_cast<double>(total_ - done_) / static_cast<double>(done_);
    if (left < 1e9) timeLeft = "  " + clockTime(std::llround(std::ceil(left))) + " left";
  }

  const std::string head = "corvane-cube: " + what_ + " [";
  char tail[32];
  std::snprintf(tail, sizeof tail, "] %3lld %%", static_cast<long long>(percent));
  // The last column is left free: some terminals wrap as soon as it is written.
  const std::size_t room = static_cast<std::size_t>(std::max(display_.columns - 1, 1));
  const std::size_t fixed = head.size() + std::char_traits<char>::length(tail) + kTimeLeftWidth;
  const std::size_t bar = std::clamp(room > fixed ? room - fixed : 0, kMinBar, kMaxBar);
  const std::size_t filled =
      total_ == 0 ? bar
                  : static_cast<std::size_t>(scaled(done_, total_, static_cast<std::int64_t>(bar)));

  std::string line =
      head + std::string(filled, '#') + std::string(bar - filled, '.') + tail + timeLeft;
  if (line.size() > room) line.resize(room);
  return line;
}

}  // namespace cube
