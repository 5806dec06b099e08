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

void ParallelFor(int workers, std::int64_t tasks,
                 const std::function<void(std::int64_t task, int worker)> &task) {
  std::atomic<std::int64_t> next{0};
  const auto work = [&](int worker) {
    for (std::int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
         t = next.fetch_add(1, std::memory_order_relaxed))
      task(t, worker);
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(std::max(0, workers - 1)));
  for (int w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error &) {
      break;  // no more threads to be had: those running share the tasks
    }
  }
  work(0);
  for (std::thread &t : threads) t.join();
}
