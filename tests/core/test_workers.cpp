// The worker threads of the matrix builders: every task once, the phases in
// order, and worker names within the count asked for, each one thread's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/workers.h"

namespace {

using corvane::detail::AvailableCores;
using corvane::detail::ParallelPhases;
using corvane::detail::WorkersFor;

// The first argument is the count asked for, the second the number of tasks. The result is capped
// by the tasks (5 asked for 3 tasks gives 3) but stays at 1 when there are none. A count of 0
// means one worker for each available core, which shows here because a million tasks do not cap
// it.
TEST(WorkersTest, WorkersForNeverExceedsTheTasksNorFallsBelowOne) {
  EXPECT_EQ(WorkersFor(5, 3), 3);
  EXPECT_EQ(WorkersFor(2, 100), 2);
  EXPECT_EQ(WorkersFor(7, 0), 1);
  EXPECT_EQ(WorkersFor(0, 1000000), AvailableCores());
  EXPECT_EQ(WorkersFor(-3, 1), 1);
  EXPECT_GE(AvailableCores(), 1);
}

TEST(WorkersTest, RunsEveryTaskOncePhaseAfterPhase) {
  for (int workers : {1, 2, 3, 16, 64}) {
    for (std::int64_t tasks : {0, 1, 7, 1000}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", tasks " + std::to_string(tasks));
      // Atomics can be neither copied nor moved, so both vectors get their full size at
      // construction. Their counters start at 0.
      std::vector<std::atomic<int>> first(static_cast<std::size_t>(tasks));
      // Three tasks more than the first phase, so the second has work even when the first is
      // empty, and a count carried over from one phase to the other would show.
      std::vector<std::atomic<int>> second(static_cast<std::size_t>(tasks) + 3);
      std::atomic<std::int64_t> firstDone{0};
      std::atomic<int> early{0}, badWorker{0}, shared{0};
      // A worker name is one thread's: no two tasks run under it at once.
      std::vector<std::atomic<int>> busy(static_cast<std::size_t>(workers));
      // Run at the start of each task in both phases. The range is checked first because the name
      // indexes busy; a bad name is counted and goes no further.
      const auto check = [&](int worker) {
        if (worker < 0 || worker >= workers) {
          ++badWorker;
          return;
        }
        // exchange returns the old value, so a 1 means another task is running under this name
        // right now. The yield before the store gives such an overlap a chance to happen.
        if (busy[static_cast<std::size_t>(worker)].exchange(1) != 0) ++shared;
        std::this_thread::yield();
        busy[static_cast<std::size_t>(worker)].store(0);
      };
      ParallelPhases(workers, {{tasks,
                                [&](std::int64_t t, int worker) {
                                  check(worker);
                                  // The last task ends late, while the other
                                  // threads have nothing left of this phase.
                                  if (t == tasks - 1)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                  // Both counts rise after the sleep. With 7 tasks, a second phase
                                  // started too soon would read a firstDone of at most 6 and raise
                                  // early.
                                  ++first[static_cast<std::size_t>(t)];
                                  ++firstDone;
                                }},
                               {tasks + 3, [&](std::int64_t t, int worker) {
                                  check(worker);
                                  // Every task of the first phase has ended by now.
                                  if (firstDone.load() != tasks) ++early;
                                  ++second[static_cast<std::size_t>(t)];
                                }}});
      // Exactly 1 rules out both a skipped task (0) and one handed out twice (2).
      for (std::int64_t t = 0; t < tasks; ++t) EXPECT_EQ(first[t].load(), 1) << "task " << t;
      for (std::int64_t t = 0; t < tasks + 3; ++t) EXPECT_EQ(second[t].load(), 1) << "task " << t;
      EXPECT_EQ(early.load(), 0);
      EXPECT_EQ(badWorker.load(), 0);
      EXPECT_EQ(shared.load(), 0);
    }
  }
}

}  // namespace
