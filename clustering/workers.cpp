#include "clustering/workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // More cores than the set can name, or no answer: what the library reports.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int WorkersFor(int requested, std::int64_t tasks) {
  const std::int64_t wanted = requested > 0 ? requested : AvailableCores();
  return static_cast<int>(std::max<std::int64_t>(1, std::min(wanted, tasks)));
}

void ParallelPhases(int workers, const std::vector<ParallelPhase> &phases) {
  const std::size_t count = phases.size();
  std::vector<std::atomic<std::int64_t>> next(count), done(count);
  for (std::size_t p = 0; p < count; ++p) {
    next[p].store(0, std::memory_order_relaxed);
    done[p].store(0, std::memory_order_relaxed);
  }
  const auto work = [&](int worker) {
    for (std::size_t p = 0; p < count; ++p) {
      const ParallelPhase &phase = phases[p];
      for (std::int64_t t = next[p].fetch_add(1, std::memory_order_relaxed); t < phase.tasks;
           t = next[p].fetch_add(1, std::memory_order_relaxed)) {
        phase.task(t, worker);
        if (done[p].fetch_add(1, std::memory_order_acq_rel) + 1 == phase.tasks)
          done[p].notify_all();
      }
      // The next phase starts once every task of this one has ended. A thread
      // waits for the tasks still running, never for threads still starting:
      // one that comes late finds the phases it missed handed out already.
      for (std::int64_t d = done[p].load(std::memory_order_acquire); d < phase.tasks;
           d = done[p].load(std::memory_order_acquire))
        done[p].wait(d, std::memory_order_acquire);
    }
  };
  const int wanted = std::max(1, workers);
  std::vector<std::thread> threads;
  for (int w = 1; w < wanted; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error &) {
      break;  // no more threads to be had: those running share the tasks
    }
  }
  work(0);
  for (std::thread &t : threads) t.join();
}
