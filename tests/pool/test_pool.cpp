// The worker threads of the matrix builders: every task once, the phases in
// order, and worker names within the count asked for, each one thread's.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pool/pool.h"

namespace {

using corvane::pool::AffinityCpus;
using corvane::pool::AvailableCores;
using corvane::pool::ParallelPhases;
using corvane::pool::PlanCpus;
using corvane::pool::WorkersFor;

// A request of 0 stands for all available cores, so with a million tasks the answer is
// AvailableCores() itself. With no tasks the result is still 1: 7 workers for 0 tasks gives 1.
TEST(WorkersTest, WorkersForNeverExceedsTheTasksNorFallsBelowOne) {
  EXPECT_EQ(WorkersFor(5, 3), 3);
  EXPECT_EQ(WorkersFor(2, 100), 2);
  EXPECT_EQ(WorkersFor(7, 0), 1);
  EXPECT_EQ(WorkersFor(0, 1000000), AvailableCores());
  EXPECT_EQ(WorkersFor(-3, 1), 1);
  EXPECT_GE(AvailableCores(), 1);
}

// Thread counts run from one to far more than the tasks, and a first phase of 0 tasks must still
// let the second phase run. Its 3 extra tasks keep the two counts different.
TEST(WorkersTest, RunsEveryTaskOncePhaseAfterPhase) {
  for (int workers : {1, 2, 3, 16, 64}) {
    for (std::int64_t tasks : {0, 1, 7, 1000}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", tasks " + std::to_string(tasks));
      std::vector<std::atomic<int>> first(static_cast<std::size_t>(tasks));
      std::vector<std::atomic<int>> second(static_cast<std::size_t>(tasks) + 3);
      std::atomic<std::int64_t> firstDone{0};
      // Tasks run on several threads, so they only bump these atomics; the expectations are
      // checked after ParallelPhases has returned.
      std::atomic<int> early{0}, badWorker{0}, shared{0};
      // A worker name is one thread's: no two tasks run under it at once.
      std::vector<std::atomic<int>> busy(static_cast<std::size_t>(workers));
      const auto check = [&](int worker) {
        // This has to come before busy is indexed, since a name out of range would read past the
        // vector.
        if (worker < 0 || worker >= workers) {
          ++badWorker;
          return;
        }
        // exchange returns the old value: 1 means another task under the same name is still
        // between this line and the store below.
        if (busy[static_cast<std::size_t>(worker)].exchange(1) != 0) ++shared;
        // Giving up the CPU while the mark is set widens the window in which a second holder of
        // the name would be caught.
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
                                  // Counted only after the sleep, so a second phase that started
                                  // too soon would find firstDone below tasks.
                                  ++first[static_cast<std::size_t>(t)];
                                  ++firstDone;
                                }},
                               {tasks + 3, [&](std::int64_t t, int worker) {
                                  check(worker);
                                  // Every task of the first phase has ended by now.
                                  if (firstDone.load() != tasks) ++early;
                                  ++second[static_cast<std::size_t>(t)];
                                }}});
      // Exactly 1 rules out both a lost task (0) and a repeated one (2).
      for (std::int64_t t = 0; t < tasks; ++t) EXPECT_EQ(first[t].load(), 1) << "task " << t;
      for (std::int64_t t = 0; t < tasks + 3; ++t) EXPECT_EQ(second[t].load(), 1) << "task " << t;
      EXPECT_EQ(early.load(), 0);
      EXPECT_EQ(badWorker.load(), 0);
      EXPECT_EQ(shared.load(), 0);
    }
  }
}

TEST(WorkersTest, PlansDistinctCpusSpreadOverTheSetOrSharesThemEvenly) {
  // A caller of -1 is in no set, so that case leaves the first worker's CPU open.
  const struct {
    std::vector<int> cpus;
    int workers, caller;
  } cases[] = {{{0, 1, 2, 3, 4, 5, 6, 7}, 3, 5},
               {{0, 1, 2, 3, 4, 5, 6, 7}, 8, 0},
               {{3, 9, 12, 40}, 2, -1},
               {{2, 3}, 5, 3},
               {{7}, 4, 7},
               {{0, 2, 4, 6, 8, 10, 12}, 7, 11},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, 10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers on " + std::to_string(c.cpus.size()) +
                 " CPUs, caller on " + std::to_string(c.caller));
    const std::vector<int> plan = PlanCpus(c.cpus, c.workers, c.caller);
    ASSERT_EQ(plan.size(), static_cast<std::size_t>(c.workers));
    std::map<int, int> uses;
    for (int cpu : plan) {
      EXPECT_NE(std::find(c.cpus.begin(), c.cpus.end(), cpu), c.cpus.end()) << cpu;
      ++uses[cpu];
    }
    if (std::find(c.cpus.begin(), c.cpus.end(), c.caller) != c.cpus.end()) {
      EXPECT_EQ(plan[0], c.caller);
    }
    // 5 workers on 2 CPUs give fewest = 2, so a CPU takes 2 or 3 of them, and both must be used
    // because one can't take all 5. For 3 workers on 8 CPUs fewest is 0 and the bounds close to
    // exactly 1.
    const int fewest = c.workers / static_cast<int>(c.cpus.size());
    for (const auto &[cpu, n] : uses) {
      EXPECT_GE(n, std::max(fewest, 1)) << "CPU " << cpu;
      EXPECT_LE(n, fewest + 1) << "CPU " << cpu;
    }
    const int C = static_cast<int>(c.cpus.size());
    if (c.workers <= C) {
      // Spread: consecutive workers as far apart in the set as the count allows.
      const auto rank = [&](int cpu) {
        return static_cast<int>(std::find(c.cpus.begin(), c.cpus.end(), cpu) - c.cpus.begin());
      };
      for (std::size_t k = 1; k < plan.size(); ++k) {
        // Distance in positions within the set, not in CPU numbers; adding C keeps it from going
        // negative on wrapping round. From position 7 to 1 of 8: (1 - 7 + 8) % 8 = 2.
        const int gap = (rank(plan[k]) - rank(plan[k - 1]) + C) % C;
        // The even step rounded down or up: 3 workers on 8 CPUs step by 2 or 3. With as many
        // workers as CPUs both are 1, which also rules out a CPU used twice.
        EXPECT_TRUE(gap == C / c.workers || gap == (C + c.workers - 1) / c.workers)
            << "worker " << k << ": " << gap << " CPUs on";
      }
    }
  }
  EXPECT_TRUE(PlanCpus({}, 4, 0).empty());
}

TEST(WorkersTest, BindsEachWorkerThreadToOneCpuOfTheCallersSetWithFewerCpusThanWorkers) {
  const std::vector<int> all = AffinityCpus();
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(static_cast<int>(all.size()), AvailableCores());
  // On a thread of its own, so that narrowing its set leaves the test's alone.
  std::thread caller([&] {
    // On a machine with a single CPU this holds just that one, and the checks below still apply.
    const std::vector<int> two(all.begin(), all.begin() + std::min<std::size_t>(2, all.size()));
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : two) CPU_SET(c, &set);
    // Pid 0 means the calling thread alone. A failed ASSERT here returns from the lambda only, so
    // the join below is still reached.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    ASSERT_EQ(AffinityCpus(), two);
    constexpr int kWorkers = 5;
    std::mutex lock;
    std::map<int, std::set<std::vector<int>>> setsOf;  // worker -> the sets its tasks ran under
    // 200 tasks of at least 1 ms over 5 workers come to about 40 each, which leaves time for the
    // threads to start and take a share.
    ParallelPhases(kWorkers, {{200, [&](std::int64_t, int worker) {
                                 const std::vector<int> mine = AffinityCpus();
                                 // Long enough that every worker gets tasks.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 // Taken after the sleep; held during it, the lock would make the
                                 // tasks run one by one.
                                 const std::lock_guard<std::mutex> hold(lock);
                                 // A worker whose binding changed between tasks would leave two
                                 // sets here, which the size check below reports.
                                 setsOf[worker].insert(mine);
                               }}});
    std::set<int> used;
    for (const auto &[worker, sets] : setsOf) {
      ASSERT_EQ(sets.size(), 1u) << "worker " << worker;
      const std::vector<int> &mine = *sets.begin();
      // Worker 0 is the calling thread, which must keep its whole set, so it is left out of used.
      if (worker == 0) {
        EXPECT_EQ(mine, two) << "the calling thread was bound";
        continue;
      }
      ASSERT_EQ(mine.size(), 1u) << "worker " << worker;
      EXPECT_NE(std::find(two.begin(), two.end(), mine[0]), two.end());
      used.insert(mine[0]);
    }
    // Four threads on two CPUs: both are used.
    EXPECT_EQ(setsOf.size(), static_cast<std::size_t>(kWorkers));
    EXPECT_EQ(used.size(), two.size());
    // The caller's set must also be intact once the run has ended, not just during its tasks.
    EXPECT_EQ(AffinityCpus(), two);
  });
  // The lambda holds references to locals of this test, and destroying a joinable std::thread ends
  // the program.
  caller.join();
}

}  // namespace
