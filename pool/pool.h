// A pool of worker threads for phases of parallel tasks, with progress reports
// and cancellation: the core measures its band pairs on it, the run layer reads
// and scales its bands on it.
#ifndef CORVANE_POOL_POOL_H_
#define CORVANE_POOL_POOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::pool {

// The number of cores this process may run on, at least 1.
int AvailableCores();

// The CPUs the calling thread may run on, in increasing order; empty when
// the set cannot be read.
std::vector<int> AffinityCpus();

// A CPU for each of `workers` workers out of `cpus`: worker 0 keeps
// `callerCpu` (where the calling thread runs, or -1 when unknown or not in
// the set), and the others are spread over the set, each on a CPU of its own
// while there are enough, otherwise as evenly shared as they can be. Empty
// when `cpus` is.
std::vector<int> PlanCpus(const std::vector<int> &cpus, int workers, int callerCpu);

// Whether ParallelPhases binds the threads it starts (on unless turned off);
// for the benchmark's figures without it. Process-wide.
void BindWorkerThreads(bool bind);

// The workers to use for `tasks` tasks when `requested` were asked for (0 or
// less: one per available core): never more than there are tasks, at least 1.
int WorkersFor(int requested, std::int64_t tasks);

// What the tasks of a run share with the thread that called it: how far the
// work has come, and whether it is to stop.
class RunControl {
 public:
  // `progress`, when set, is called on the calling thread with (done, total)
  // and returns false to cancel; `cancelled`, when set, is a flag that any
  // thread may raise.
  RunControl(std::function<bool(std::int64_t, std::int64_t)> progress,
             const std::atomic<bool> *cancelled, std::int64_t total);

  // Polled by the tasks, between pieces of work short enough that a stop is
  // seen within a few milliseconds.
  bool stopping() const {
    return stop_.load(std::memory_order_relaxed) ||
           (cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed));
  }
  void requestStop() { stop_.store(true, std::memory_order_relaxed); }
  // `units` more of the total are done.
  void advance(std::int64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
  std::int64_t done() const { return done_.load(std::memory_order_relaxed); }

  bool reportsProgress() const { return static_cast<bool>(progress_); }
  // Calls the progress callback with the current figures; a false answer
  // stops the run. Calling thread only.
  void report();

 private:
  std::function<bool(std::int64_t, std::int64_t)> progress_;
  const std::atomic<bool> *cancelled_;
  std::int64_t total_;
  std::atomic<std::int64_t> done_{0};
  std::atomic<bool> stop_{false};
};

// Tasks that must all have run before the next phase's start.
struct ParallelPhase {
  std::int64_t tasks;
  std::function<void(std::int64_t task, int worker)> task;
};

// Runs the phases one after another on up to `workers` threads: task(t,
// worker) once for every t in 0 .. tasks - 1 of a phase, handed out in
// increasing order as threads become free, and all of a phase's tasks before
// any of the next. worker (0 .. workers - 1) names the thread, so that each
// can keep its own scratch space. The threads are started once for all
// phases.
//
// Without a control, or with one that reports no progress, the calling thread
// is worker 0. With progress to report, the calling thread only watches: it
// reports every few hundredths of a second, and once more at the end.
//
// Each thread it starts is bound to one CPU of the calling thread's affinity
// set (see PlanCpus), so that the scheduler cannot stack two workers on one
// CPU for the length of a short run; the calling thread is left as it is.
//
// When the control is stopping, no further task starts and the call returns
// once the running ones have ended; it returns false then, true when every
// task has run. A task that throws stops the others, and the exception is
// thrown again here once every thread has ended.
bool ParallelPhases(int workers, const std::vector<ParallelPhase> &phases,
                    RunControl *control = nullptr);

}  // namespace corvane::pool

#endif  // CORVANE_POOL_POOL_H_
