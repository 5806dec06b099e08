#include "pool/pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane::pool {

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

std::vector<int> AffinityCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

namespace {
std::atomic<bool> bindThreads{true};
}  // namespace

void BindWorkerThreads(bool bind) { bindThreads.store(bind); }

std::vector<int> PlanCpus(const std::vector<int> &cpus, int workers, int callerCpu) {
  std::vector<int> plan;
  if (cpus.empty() || workers <= 0) return plan;
  // The set turned so that it starts at the caller's CPU.
  const auto at = std::find(cpus.begin(), cpus.end(), callerCpu);
  std::vector<int> order(at == cpus.end() ? cpus.begin() : at, cpus.end());
  order.insert(order.end(), cpus.begin(), at == cpus.end() ? cpus.begin() : at);
  const std::int64_t C = static_cast<std::int64_t>(order.size());
  for (std::int64_t w = 0; w < workers; ++w)
    plan.push_back(workers <= C ? order[static_cast<std::size_t>(w * C / workers)]
                                : order[static_cast<std::size_t>(w % C)]);
  return plan;
}

int WorkersFor(int requested, std::int64_t tasks) {
  const std::int64_t wanted = requested > 0 ? requested : AvailableCores();
  return static_cast<int>(std::max<std::int64_t>(1, std::min(wanted, tasks)));
}

RunControl::RunControl(std::function<bool(std::int64_t, std::int64_t)> progress,
                       const std::atomic<bool> *cancelled, std::int64_t total)
    : progress_(std::move(progress)), cancelled_(cancelled), total_(total) {}

void RunControl::report() {
  if (!progress_) return;
  const std::int64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  if (!progress_(done, total_)) requestStop();
}

namespace {

// How often the watching thread reports progress.
constexpr auto kReportEvery = std::chrono::milliseconds(20);

}  // namespace

bool ParallelPhases(int workers, const std::vector<ParallelPhase> &phases, RunControl *control) {
  const std::size_t count = phases.size();
  std::vector<std::atomic<std::int64_t>> next(count), done(count);
  for (std::size_t p = 0; p < count; ++p) {
    next[p].store(0, std::memory_order_relaxed);
    done[p].store(0, std::memory_order_relaxed);
  }
  std::atomic<bool> halted{false};
  std::mutex errorLock;
  std::exception_ptr error;

  // Stops handing out tasks and frees every thread waiting for a phase to
  // end: the tasks it waits for will never run.
  const auto halt = [&] {
    if (halted.exchange(true)) return;
    for (std::size_t p = 0; p < count; ++p) {
      done[p].fetch_add(phases[p].tasks, std::memory_order_acq_rel);
      done[p].notify_all();
    }
  };
  const auto mustStop = [&] {
    if (halted.load(std::memory_order_relaxed)) return true;
    if (control != nullptr && control->stopping()) {
      halt();
      return true;
    }
    return false;
  };

  // `tick` runs after each task on a thread that must also report progress.
  const auto work = [&](int worker, const std::function<void()> &tick) {
    try {
      for (std::size_t p = 0; p < count; ++p) {
        const ParallelPhase &phase = phases[p];
        for (std::int64_t t = next[p].fetch_add(1, std::memory_order_relaxed); t < phase.tasks;
             t = next[p].fetch_add(1, std::memory_order_relaxed)) {
          if (mustStop()) return;
          phase.task(t, worker);
          if (done[p].fetch_add(1, std::memory_order_acq_rel) + 1 == phase.tasks)
            done[p].notify_all();
          if (tick) tick();
        }
        // The next phase starts once every task of this one has ended. A
        // thread waits for the tasks still running, never for threads still
        // starting: one that comes late finds the phases it missed handed out.
        for (std::int64_t d = done[p].load(std::memory_order_acquire); d < phase.tasks;
             d = done[p].load(std::memory_order_acquire))
          done[p].wait(d, std::memory_order_acquire);
      }
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(errorLock);
        if (!error) error = std::current_exception();
      }
      halt();
    }
  };

  const bool watch = control != nullptr && control->reportsProgress();
  const int wanted = std::max(1, workers);
  // The watching thread sleeps between reports, so its CPU is free for a worker.
  const std::vector<int> cpus = wanted > 1
                                    ? PlanCpus(AffinityCpus(), wanted, watch ? -1 : sched_getcpu())
                                    : std::vector<int>();
  const auto bind = [&](int w) {
    if (static_cast<std::size_t>(w) >= cpus.size()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[static_cast<std::size_t>(w)], &one);
    // A CPU taken offline meanwhile refuses: the worker then runs where it may.
    sched_setaffinity(0, sizeof one, &one);
  };
  std::mutex endLock;
  std::condition_variable ended;
  int running = 0;
  std::vector<std::thread> threads;
  for (int w = watch ? 0 : 1; w < wanted; ++w) {
    {
      const std::lock_guard<std::mutex> lock(endLock);
      ++running;
    }
    try {
      threads.emplace_back([&, w] {
        bind(w);
        work(w, nullptr);
        const std::lock_guard<std::mutex> lock(endLock);
        --running;
        ended.notify_one();
      });
    } catch (const std::system_error &) {
      const std::lock_guard<std::mutex> lock(endLock);
      --running;
      break;  // no more threads to be had: those running share the tasks
    }
  }

  const auto report = [&] {
    try {
      control->report();
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(errorLock);
        if (!error) error = std::current_exception();
      }
      halt();
    }
  };
  if (!watch) {
    work(0, nullptr);
  } else if (threads.empty()) {
    // Not a single thread: this one does the work and reports between tasks.
    auto last = std::chrono::steady_clock::now();
    work(0, [&] {
      const auto now = std::chrono::steady_clock::now();
      if (now - last < kReportEvery) return;
      last = now;
      report();
    });
  } else {
    report();
    std::unique_lock<std::mutex> lock(endLock);
    while (!ended.wait_for(lock, kReportEvery, [&] { return running == 0; })) {
      lock.unlock();
      report();
      lock.lock();
    }
  }
  for (std::thread &t : threads) t.join();
  const bool complete = !halted.load();
  if (watch && complete) report();  // the figures at the end, total of total
  if (error) std::rethrow_exception(error);
  return complete;
}

}  // namespace corvane::pool
