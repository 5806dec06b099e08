#include "clustering/workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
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
  std::vector<std::atomic<std::int64_t>> next(phases.size());
  for (auto &n : next) n.store(0, std::memory_order_relaxed);
  const int wanted = std::max(1, workers);
  // Every thread waits here after each phase; a thread that could not be
  // started gives up its place.
  std::barrier<> phaseDone(wanted);
  const auto work = [&](int worker) {
    for (std::size_t p = 0; p < phases.size(); ++p) {
      const ParallelPhase &phase = phases[p];
      for (std::int64_t t = next[p].fetch_add(1, std::memory_order_relaxed); t < phase.tasks;
           t = next[p].fetch_add(1, std::memory_order_relaxed))
        phase.task(t, worker);
      phaseDone.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(wanted - 1));
  int started = 1;
  for (int w = 1; w < wanted; ++w) {
    try {
      threads.emplace_back(work, w);
      ++started;
    } catch (const std::system_error &) {
      break;  // no more threads to be had: those running share the tasks
    }
  }
  for (int w = started; w < wanted; ++w) phaseDone.arrive_and_drop();
  work(0);
  for (std::thread &t : threads) t.join();
}
