// The progress display: a line per tenth where the output is kept, a bar
// redrawn in place on a terminal, nothing when asked for quiet. The stream,
// "is a terminal" and the clock are the test's, so no terminal is needed and
// no time passes for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cube/progress.h"
#include "tests/cube/cube_helpers.h"

namespace {

using cube::Progress;
using cube::ProgressDisplay;
using cube::ProgressMode;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A stream in memory standing in for standard error.
class Captured {
 public:
  Captured() : stream_(::open_memstream(&data_, &size_)) {}
  ~Captured() {
    std::fclose(stream_);
    std::free(data_);
  }
  Captured(const Captured &) = delete;
  Captured &operator=(const Captured &) = delete;

  std::FILE *stream() const { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *stream_;
};

// A clock that moves only when the test moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  void advance(std::chrono::steady_clock::duration d) { t += d; }
};

ProgressDisplay displayOn(Captured &out, bool terminal, FakeClock &clock, int columns = 80) {
  ProgressDisplay d;
  d.stream = out.stream();
  d.terminal = terminal;
  d.columns = columns;
  d.now = [&clock] { return clock.t; };
  return d;
}

// The bar's states in the order drawn: what came after each carriage return,
// without the final line end.
std::vector<std::string> frames(const std::string &text) {
  std::vector<std::string> out;
  std::size_t at = text.find('\r');
  while (at != std::string::npos) {
    const std::size_t next = text.find('\r', at + 1);
    std::string frame = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    if (!frame.empty() && frame.back() == '\n') frame.pop_back();
    out.push_back(frame);
    at = next;
  }
  return out;
}

// One frame taken apart.
struct Bar {
  std::string what;
  std::size_t filled = 0, width = 0;
  int percent = -1;
  std::string left;  // "m:ss" or "h:mm:ss", "" when not shown
};

// "corvane-cube: WHAT [##...] NNN %", then "  T left" or not, then blanks.
Bar parseBar(const std::string &frame) {
  Bar b;
  const auto fail = [&] {
    ADD_FAILURE() << "not a bar: '" << frame << "'";
    return Bar{};
  };
  const std::string head = "corvane-cube: ";
  const std::size_t open = frame.find(" [");
  if (frame.compare(0, head.size(), head) != 0 || open == std::string::npos) return fail();
  b.what = frame.substr(head.size(), open - head.size());
  std::size_t at = open + 2;
  while (at < frame.size() && frame[at] == '#') ++at;
  b.filled = at - open - 2;
  while (at < frame.size() && frame[at] == '.') ++at;
  b.width = at - open - 2;
  if (at >= frame.size() || frame[at] != ']') return fail();
  ++at;
  while (at < frame.size() && frame[at] == ' ') ++at;
  const std::size_t digits = at;
  while (at < frame.size() && std::isdigit(static_cast<unsigned char>(frame[at]))) ++at;
  if (at == digits || frame.compare(at, 2, " %") != 0) return fail();
  b.percent = std::stoi(frame.substr(digits, at - digits));
  at += 2;
  if (frame.compare(at, 2, "  ") == 0 && at + 2 < frame.size() && frame[at + 2] != ' ') {
    const std::size_t end = frame.find(' ', at + 2);
    if (end == std::string::npos || frame.compare(end, 5, " left") != 0) return fail();
    b.left = frame.substr(at + 2, end - at - 2);
    at = end + 5;
  }
  if (frame.find_first_not_of(' ', at) != std::string::npos) return fail();
  return b;
}

TEST(ProgressLines, ALinePerTenthPassedAndOneAt100Percent) {
  struct Case {
    std::int64_t total;
    std::vector<std::int64_t> updates;  // as a caller makes them, repeats included
    std::vector<std::string> lines;     // after "corvane-cube: band: "
  };
  std::vector<std::int64_t> oneByOne1000;
  std::vector<std::string> tenths1000;
  for (std::int64_t i = 1; i <= 1000; ++i) oneByOne1000.push_back(i);
  for (int k = 1; k <= 10; ++k)
    tenths1000.push_back(std::to_string(k * 10) + " % (" + std::to_string(k * 100) + " of 1000)");
  const Case cases[] = {
      {1, {0, 1, 1}, {"100 % (1 of 1)"}},
      // A jump over a tenth shows where it landed, rounded down: 3 of 7 is 42 %.
      {7,
       {1, 1, 2, 3, 4, 5, 6, 7, 7},
       {"10 % (1 of 7)", "20 % (2 of 7)", "40 % (3 of 7)", "50 % (4 of 7)", "70 % (5 of 7)",
        "80 % (6 of 7)", "100 % (7 of 7)"}},
      {1000, oneByOne1000, tenths1000},
      // Nothing to do is all done at once, and nothing to divide by.
      {0, {0, 0}, {"100 % (0 of 0)"}},
      {1234,
       {123, 124, 617, 1233, 1234},
       {"10 % (124 of 1234)", "50 % (617 of 1234)", "90 % (1233 of 1234)", "100 % (1234 of 1234)"}},
      // Beyond the total counts as the total; a step back shows nothing.
      {10, {5, 3, 12}, {"50 % (5 of 10)", "100 % (10 of 10)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("total " + std::to_string(c.total));
    Captured out;
    FakeClock clock;
    {
      Progress p("band", c.total, ProgressMode::kLines, displayOn(out, false, clock));
      for (const std::int64_t done : c.updates) p.update(done);
    }
    std::vector<std::string> expected;
    for (const auto &l : c.lines) expected.push_back("corvane-cube: band: " + l);
    EXPECT_EQ(cubetest::lines(out.text()), expected);
  }
}

TEST(ProgressModes, EachModeShowsTheFormItPromises) {
  enum Form { kNothing, kBar, kLines };
  const struct {
    ProgressMode mode;
    bool terminal;
    Form form;
  } cases[] = {
      {ProgressMode::kAuto, true, kBar},      {ProgressMode::kAuto, false, kNothing},
      {ProgressMode::kLines, true, kBar},     {ProgressMode::kLines, false, kLines},
      {ProgressMode::kQuiet, true, kNothing}, {ProgressMode::kQuiet, false, kNothing},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.terminal ? " terminal" : " file"));
    Captured out;
    FakeClock clock;
    {
      Progress p("band", 4, c.mode, displayOn(out, c.terminal, clock));
      for (int i = 1; i <= 4; ++i) {
        clock.advance(seconds(1));
        p.update(i);
      }
    }
    const std::string text = out.text();
    switch (c.form) {
      case kNothing:
        EXPECT_EQ(text, "");
        break;
      case kLines:
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(cubetest::lines(text).back(), "corvane-cube: band: 100 % (4 of 4)");
        break;
      case kBar: {
        const auto f = frames(text);
        ASSERT_FALSE(f.empty()) << text;
        EXPECT_EQ(parseBar(f.front()).percent, 0);
        EXPECT_EQ(parseBar(f.back()).percent, 100);
        EXPECT_EQ(text.back(), '\n');  // the shell's prompt comes on a line of its own
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        break;
      }
    }
  }
}

TEST(ProgressBar, ShowsPercentAndTheTimeLeftAtTheRateSoFar) {
  Captured out;
  FakeClock clock;
  std::size_t seen = 0;
  // The frames drawn since the last look.
  const auto newFrames = [&] {
    auto all = frames(out.text());
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  };
  {
    Progress p("splitting band", 100, ProgressMode::kLines, displayOn(out, true, clock));
    auto f = newFrames();
    ASSERT_EQ(f.size(), 1u);
    Bar b = parseBar(f[0]);
    EXPECT_EQ(b.what, "splitting band");
    EXPECT_EQ(b.percent, 0);
    EXPECT_EQ(b.filled, 0u);
    EXPECT_EQ(b.left, "");

    // 1 % in a fifth of a second says too little to estimate from.
    clock.advance(milliseconds(200));
    p.update(1);
    f = newFrames();
    ASSERT_EQ(f.size(), 1u);
    b = parseBar(f[0]);
    EXPECT_EQ(b.percent, 1);
    EXPECT_EQ(b.left, "");

    // 20 % in a second: 80 % more take 4 s.
    clock.advance(milliseconds(800));
    p.update(20);
    f = newFrames();
    ASSERT_EQ(f.size(), 1u);
    b = parseBar(f[0]);
    EXPECT_EQ(b.percent, 20);
    EXPECT_EQ(b.filled, b.width / 5);
    EXPECT_EQ(b.left, "0:04");

    // Updates within a tenth of a second of the last drawing draw nothing.
    for (int done = 21; done <= 30; ++done) {
      clock.advance(milliseconds(5));
      p.update(done);
    }
    EXPECT_TRUE(newFrames().empty());
    // Then the next one does: 42 % after 1.2 s leaves 58 % for 1.657 s.
    clock.advance(milliseconds(150));
    p.update(42);
    f = newFrames();
    ASSERT_EQ(f.size(), 1u);
    b = parseBar(f[0]);
    EXPECT_EQ(b.percent, 42);
    EXPECT_EQ(b.left, "0:02");

    // The end is drawn at once, without a time left.
    p.update(100);
    f = newFrames();
    ASSERT_EQ(f.size(), 1u);
    b = parseBar(f[0]);
    EXPECT_EQ(b.percent, 100);
    EXPECT_EQ(b.filled, b.width);
    EXPECT_EQ(b.left, "");
  }
  const std::string text = out.text();
  EXPECT_EQ(text.back(), '\n');
  // Every frame covers the whole of the one before, or leftovers of it would show.
  const auto all = frames(text);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string &before = all[i - 1];
    EXPECT_GE(all[i].size(), before.find_last_not_of(' ') + 1) << all[i];
  }
}

TEST(ProgressBar, TimesLeftReadAsMinutesOrHours) {
  const struct {
    std::int64_t total, done;
    std::chrono::steady_clock::duration after;
    std::string left;
  } cases[] = {
      {1000, 250, seconds(60), "3:00"},      // 3 times as much again
      {3, 1, seconds(3600), "2:00:00"},      // hours get their own field
      {1000, 999, seconds(999), "0:01"},     // the last second
      {100, 50, milliseconds(400), "0:01"},  // early, but half done; rounded up
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.left);
    Captured out;
    FakeClock clock;
    Progress p("band", c.total, ProgressMode::kLines, displayOn(out, true, clock));
    clock.advance(c.after);
    p.update(c.done);
    const auto f = frames(out.text());
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(parseBar(f[1]).left, c.left);
  }
}

TEST(ProgressBar, FitsTheTerminalWidth) {
  const struct {
    int columns;
    std::string what;
  } cases[] = {
      {80, "splitting band"},
      {60, "splitting band"},
      {200, "reading band"},
      {30, "a step whose name alone is wider than the terminal"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    Captured out;
    FakeClock clock;
    {
      Progress p(c.what, 1000, ProgressMode::kLines, displayOn(out, true, clock, c.columns));
      for (int done = 1; done <= 1000; done += 37) {
        clock.advance(seconds(2));
        p.update(done);
      }
    }
    const auto f = frames(out.text());
    ASSERT_FALSE(f.empty());
    for (const auto &frame : f)
      EXPECT_LT(frame.size(), static_cast<std::size_t>(c.columns)) << frame;
    if (c.what.size() < 20) {
      const Bar b = parseBar(f[f.size() / 2]);
      EXPECT_EQ(b.what, c.what);
      EXPECT_GE(b.width, 10u);
      EXPECT_NE(b.left, "");
    }
  }
}

TEST(ProgressBar, NothingToDoIsAFullBar) {
  Captured out;
  FakeClock clock;
  { Progress p("band", 0, ProgressMode::kAuto, displayOn(out, true, clock)); }
  const auto f = frames(out.text());
  ASSERT_EQ(f.size(), 1u);
  const Bar b = parseBar(f[0]);
  EXPECT_EQ(b.percent, 100);
  EXPECT_EQ(b.filled, b.width);
}

}  // namespace
